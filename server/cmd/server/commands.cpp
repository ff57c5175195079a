#include "cmd/server/commands.h"

#include "api/frame.h"
#include "api/operation.h"
#include "backup/backup.h"
#include "base/text.h"
#include "cmd/server/serve.h"
#include "cmd/server/service_host.h"
#include "cmd/server/tools.h"
#include "db/pool.h"
#include "platform/service.h"

namespace vc::cmd {
namespace {

Status version_command(Streams s) {
  return s.out.write(std::string(kVersion) + "\n");
}

Status serve_command(Streams s, ProcessValues& process) {
  ServeOptions opts;
  opts.env = s.env;
  if (platform::running_as_service())
    return run_service(process, [&](const Context& ctx) { return serve(ctx, process, opts); });
  return serve(Context{}, process, opts);
}

// A context that ends on an interrupt or a termination request, for the
// tool commands; the signal handling is released when it goes away.
struct InterruptContext {
  CancelSource cancel{Context{}};
  StopSignals signals{[this] { cancel.cancel(); }};
  const Context& ctx() const { return cancel.context(); }
};

}  // namespace

Status backup_command(std::span<const std::string> args, Streams streams) {
  // The command has no flags: "--help" would otherwise become an archive
  // of that name. A file whose name begins with "-" is written as "./-name".
  if (!args.empty() && args[0].starts_with("-"))
    return fail(ErrorKind::Invalid,
                "backup: unknown flag " + quote(args[0]) + " (usage: backup [FILE])");
  auto cfg = TRY(config::load(streams.env));
  auto pool = TRY(db::open_busy(cfg.layout().database(), std::chrono::seconds(5)));
  Status st;
  if (!args.empty()) {
    st = backup::write_file(Context{}, *pool, cfg.data_dir, cfg.file, args[0]);
  } else {
    auto saved = backup::save(Context{}, *pool, cfg.data_dir, cfg.file, 0);
    if (saved)
      st = streams.out.write(*saved + "\n");
    else
      st = fail(saved.error());
  }
  pool->close();
  return st;
}

Status openapi_command(std::span<const std::string> args, Streams streams) {
  api::Frame frame = api::New({.version = std::string(kVersion)}, api::Areas());
  std::string doc;
  if (!args.empty() && args[0] == "-3.0")
    doc = TRY(api::open_ap_i30(*frame.api));
  else
    doc = api::open_ap_i31(*frame.api);
  return streams.out.write(doc + "\n");
}

Status run(std::span<const std::string> args, Streams streams, ProcessValues& process) {
  const std::string command = args.empty() ? "serve" : args[0];
  std::span<const std::string> rest = args.empty() ? args : args.subspan(1);
  if (command == "serve") return serve_command(streams, process);
  if (command == "backup") return backup_command(rest, streams);
  if (command == "openapi") return openapi_command(rest, streams);
  if (command == "version") return version_command(streams);
  if (command == "folders") return folders_command(Context{}, streams.env, streams.out);
  if (command == "gpu-adapters") {
    InterruptContext ic;
    auto scanner = new_adapter_scanner();
    return gpu_adapters_command(ic.ctx(), rest, streams.out, &scanner);
  }
  if (command == "probe-transcoder") {
    InterruptContext ic;
    auto scanner = new_adapter_scanner();
    return probe_command(ic.ctx(), rest, streams.out, streams.err, &scanner);
  }
  return fail(ErrorKind::Invalid,
              "unknown command " + quote(command) +
                  " (expected serve, backup, openapi, probe-transcoder, gpu-adapters, folders or "
                  "version)");
}

Status run(std::span<const std::string> args, Streams streams) {
  ProcessValues process;
  return run(args, streams, process);
}

}  // namespace vc::cmd
