// The server program's commands, chosen by the first argument.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace vc::cmd {

inline constexpr std::string_view kVersion = VC_VERSION;

// Where a command writes; tests pass string writers.
struct Streams {
  io::Writer& out;
  io::Writer& err;
};

// Runs the command named by args[0] (serve when args is empty) with the
// arguments after it.
Status run(std::span<const std::string> args, Streams streams);

}  // namespace vc::cmd
