// probe-live: reads an MPEG-TS sample as a live session would, inspects it,
// chooses the live output for a player and prints what the server would
// run, optionally running it or trying the encoder.
#pragma once

#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "config/config.h"

namespace vc::cmd {

inline constexpr std::string_view kProbeLiveArgs =
    "[--profile FILE] [--quality 1080|720|480|360] [--effects dialogue=LEVEL,loudness=LEVEL] "
    "[--run SECONDS --out DIR] [--trial] SAMPLE|-";

// in is the standard input, read for the sample "-".
Status probe_live_command(const Context& ctx, std::span<const std::string> args,
                          const config::Env& env, io::Reader& in, io::Writer& out);

}  // namespace vc::cmd
