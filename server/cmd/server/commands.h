// The server program's commands, chosen by the first argument.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "cmd/server/runtime.h"
#include "config/config.h"

namespace vc::cmd {

inline constexpr std::string_view kVersion = VC_VERSION;

// Where a command writes and what it reads its settings from; tests pass
// string writers and a fixed environment.
struct Streams {
  io::Writer& out;
  io::Writer& err;
  config::Env env = config::process_env();
};

// A command line the program did not understand (an unknown flag): the
// program exits with status 2 for it, 1 for every other failure.
inline const Sentinel kUsageError{ErrorKind::Invalid, "usage error"};
Error usage_error(std::string message);
int exit_status(const Error& err);

// Runs the command named by args[0] (serve when args is empty) with the
// arguments after it. "-h" or "--help" as the command prints the program's
// usage; among a command's arguments, its own usage, and nothing runs.
Status run(std::span<const std::string> args, Streams streams, ProcessValues& process);
Status run(std::span<const std::string> args, Streams streams);

// `backup [FILE]`: writes an archive to FILE, or into the backups folder
// (printing its path), from the database as it is (never migrated). It has
// no flags: a first argument beginning with "-" is a usage error (help is
// answered by run before it).
Status backup_command(std::span<const std::string> args, Streams streams);

// `openapi [-3.0]`: the API document, 3.1 unless exactly -3.0 follows.
Status openapi_command(std::span<const std::string> args, Streams streams);

}  // namespace vc::cmd
