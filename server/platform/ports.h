// Who listens on a TCP port: the system's listener tables, read from
// /proc/net/tcp and /proc/net/tcp6, with each socket's inode traced to the
// processes holding it through /proc/<pid>/fd.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace vc::platform {

enum class AddressFamily { IPv4, IPv6 };

// The process ids with a listening TCP socket on the local port; empty when
// the tables cannot be read.
std::vector<pid_t> listener_pids(AddressFamily family, uint16_t port);

// True when a process other than this one listens on the port, IPv4 first.
bool port_held_by_other(uint16_t port);

// The socket inodes in LISTEN state on the port, from the text of one table.
std::vector<uint64_t> listening_inodes(std::string_view table, uint16_t port);

}  // namespace vc::platform
