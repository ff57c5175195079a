// The tool commands: the GPU adapter inventory (and its isolated worker),
// the library folders for the tray, and the transcoder probe.
#pragma once

#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "config/config.h"
#include "hwdevice/inventory.h"

namespace vc::cmd {

// The inventory scanner over this program's own executable (every namespace
// fails with "server executable is unavailable" when it cannot be found).
hwdevice::Scanner new_adapter_scanner();

Status gpu_adapters_command(const Context& ctx, std::span<const std::string> args, io::Writer& out,
                            const hwdevice::Scanner* scanner);

// Prints the library folders of an existing server's database (never
// migrated) as JSON, marking the libraries recordings go to.
Status folders_command(const Context& ctx, const config::Env& env, io::Writer& out);

// Tests an FFmpeg build and a hardware backend and prints the transcoder
// capabilities as JSON; fails when no usable H.264 encoder results.
Status probe_command(const Context& ctx, std::span<const std::string> args, io::Writer& out,
                     io::Writer& err, const hwdevice::Scanner* scanner);

}  // namespace vc::cmd
