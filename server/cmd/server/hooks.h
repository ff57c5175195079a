// The small functions serve hands to services that do not know each other.
#pragma once

#include <string_view>

#include "backup/backup.h"
#include "config/config.h"

namespace vc::settings {
class Store;
}

namespace vc::cmd {

// True for "localhost" and loopback IP addresses; false for the empty host
// (all interfaces) and any other name.
bool loopback_only(std::string_view host);

// True only when VELLUMCAST_EXIT_ON_STDIN_EOF is exactly "1": the end of
// standard input then stops the server (how the tray stops its child).
bool exit_on_stdin_eof(const config::Env& env);

// How many nightly archives to keep: the setting "backup.keep" (default 7);
// text that is not a whole number is an error.
backup::KeepFunc backup_keep_count(const settings::Store& store);

}  // namespace vc::cmd
