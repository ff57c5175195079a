#include "cmd/server/commands.h"

#include "base/text.h"

namespace vc::cmd {
namespace {

Status version_command(Streams s) {
  return s.out.write(std::string(kVersion) + "\n");
}

Status not_built(std::string_view name) {
  return fail(ErrorKind::Unsupported, std::string(name) + ": not available in this build");
}

}  // namespace

Status run(std::span<const std::string> args, Streams streams) {
  const std::string command = args.empty() ? "serve" : args[0];
  std::span<const std::string> rest = args.empty() ? args : args.subspan(1);
  (void)rest;
  if (command == "version") return version_command(streams);
  if (command == "serve") return not_built("serve");
  if (command == "backup") return not_built("backup");
  if (command == "openapi") return not_built("openapi");
  if (command == "probe-transcoder") return not_built("probe-transcoder");
  if (command == "gpu-adapters") return not_built("gpu-adapters");
  if (command == "folders") return not_built("folders");
  return fail(ErrorKind::Invalid,
              "unknown command " + quote(command) +
                  " (expected serve, backup, openapi, probe-transcoder, gpu-adapters, folders or "
                  "version)");
}

}  // namespace vc::cmd
