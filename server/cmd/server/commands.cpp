#include "cmd/server/commands.h"

#include <fmt/format.h>
#include <unistd.h>

#include "api/frame.h"
#include "api/frame/operation.h"
#include "backup/backup.h"
#include "base/text.h"
#include "cmd/server/api_records.h"
#include "cmd/server/probe_live.h"
#include "cmd/server/serve.h"
#include "cmd/server/service_host.h"
#include "cmd/server/tools.h"
#include "db/pool.h"
#include "db/queries.h"
#include "platform/service.h"

namespace vc::cmd {
namespace {

struct CommandUsage {
  std::string_view name;
  std::string_view args;
  std::string_view about;
};
constexpr CommandUsage kCommands[] = {
    {"serve", "", "Run the server (the default when no command is given)"},
    {"backup", "[FILE]",
     "Write a backup archive to FILE, or into the backups folder and print its path"},
    {"openapi", "[-3.0]", "Print the API document: OpenAPI 3.1, or 3.0 with -3.0"},
    {"probe-transcoder", "[flags]",
     "Test FFmpeg and a hardware backend and print the transcoder capabilities"},
    {"probe-live", kProbeLiveArgs,
     "Inspect an MPEG-TS sample as a live session would and print the live output chosen for it"},
    {"gpu-adapters", "", "Print the GPU adapter inventory"},
    {"folders", "", "Print the library folders as JSON"},
    {"version", "", "Print the version"},
};

std::string synopsis(const CommandUsage& c) {
  return c.args.empty() ? std::string(c.name) : fmt::format("{} {}", c.name, c.args);
}

std::string program_usage() {
  std::string text = "Usage: vellumcast-server [command [arguments]]\n\nCommands:\n";
  for (const auto& c : kCommands) text += fmt::format("  {:<26}{}\n", synopsis(c), c.about);
  text += "\nRun \"vellumcast-server COMMAND --help\" for a command's usage.\n";
  // A newcomer tries the features without real services through the fakes
  // the build makes beside this program.
  text +=
      "To try live TV, Plex, the apps and AI without real services, see \"Try it with the "
      "built-in fakes\" in README.md: stand-ins built as build/bin/vellumcast-fake-*.\n";
  return text;
}

std::string command_usage(const CommandUsage& c) {
  return fmt::format("Usage: vellumcast-server {}\n\n{}.\n", synopsis(c), c.about);
}

bool is_help(std::string_view arg) {
  return arg == "-h" || arg == "-help" || arg == "--help";
}

// Flags end at "--"; help among them wins over anything else on the line.
bool asks_help(std::span<const std::string> args) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (is_help(a)) return true;
  }
  return false;
}

// For the commands that take no flags: their other arguments are ignored,
// but a flag is a mistake worth stopping for.
Status no_flags(const CommandUsage& c, std::span<const std::string> args) {
  for (const auto& a : args) {
    if (a == "--") return ok();
    if (a.size() > 1 && a[0] == '-')
      return fail(usage_error(
          fmt::format("{}: unknown flag {} (usage: {})", c.name, quote(a), synopsis(c))));
  }
  return ok();
}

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
    return fail(usage_error("backup: unknown flag " + quote(args[0]) + " (usage: backup [FILE])"));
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
  // The same records the server builds, so that every area it serves is
  // declared and the document is the one it serves; built without services,
  // every area still declares all of its operations.
  Services s;
  api::Frame frame = api::New(service_set(s));
  if (!args.empty() && args[0] == "-3.0")
    return streams.out.write(TRY(api::openapi30(*frame.api)) + "\n");
  // The served bytes exactly, so a saved copy compares equal to a download.
  return streams.out.write(api::openapi31(*frame.api));
}

Error usage_error(std::string message) {
  return Error(kUsageError).with_message(std::move(message));
}

int exit_status(const Error& err) {
  return err.is(kUsageError) ? 2 : 1;
}

Status run(std::span<const std::string> args, Streams streams, ProcessValues& process) {
  const std::string command = args.empty() ? "serve" : args[0];
  std::span<const std::string> rest = args.empty() ? args : args.subspan(1);
  if (is_help(command)) return streams.out.write(program_usage());
  // probe-transcoder reads its own flags and prints its own usage.
  for (const auto& c : kCommands) {
    if (c.name != command || c.name == "probe-transcoder") continue;
    if (asks_help(rest)) return streams.out.write(command_usage(c));
    if (c.name == "serve" || c.name == "version" || c.name == "folders") TRY(no_flags(c, rest));
  }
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
  if (command == "probe-live") {
    InterruptContext ic;
    io::FdReader in{io::Fd(::dup(STDIN_FILENO))};
    return probe_live_command(ic.ctx(), rest, streams.env, in, streams.out);
  }
  if (command == "probe-transcoder") {
    InterruptContext ic;
    auto scanner = new_adapter_scanner();
    return probe_command(ic.ctx(), rest, streams.out, streams.err, &scanner);
  }
  return fail(ErrorKind::Invalid,
              "unknown command " + quote(command) +
                  " (expected serve, backup, openapi, probe-transcoder, probe-live, gpu-adapters, "
                  "folders or version)");
}

Status run(std::span<const std::string> args, Streams streams) {
  ProcessValues process;
  return run(args, streams, process);
}

}  // namespace vc::cmd
