// What the tray and the status action know of the service: one reading of
// the manager's state, the unit's environment and the machine's listening
// sockets, and the server's own /api/server reply.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "service/control.h"

namespace vc::service {

struct StatusReport {
  bool installed = false;
  std::string state;  // "stopped", "starting", "stopping", "running"
  uint32_t pid = 0;
  std::string account;
  int port = 0;
  bool listening = false;
  bool conflict = false;
  std::string data_dir;
  // Whether the account is in the render group, which hardware transcoding
  // needs to open the GPU; nothing where the machine has no such group.
  std::optional<bool> render_group;
  bool failed = false;
  std::optional<Time> failed_at;
  uint32_t exit_code = 0;
  uint32_t specific = 0;
  std::string server;  // the JSON reply of /api/server
  std::string server_err;
};

// One listening TCP socket from the system's tables.
struct Listener {
  uint16_t port = 0;
  uid_t uid = 0;
  uint64_t inode = 0;
};
// The LISTEN rows of one /proc/net/tcp or tcp6 table, in table order.
std::vector<Listener> parse_listeners(std::string_view table);

// The machine's listening ports, IPv4 rows first: by process where its
// descriptors can be read, and by port (a later row wins).
struct Listeners {
  std::map<pid_t, std::vector<uint16_t>> by_pid;
  std::map<uint16_t, pid_t> by_port;
  // Sockets of processes whose descriptors could not be read, by owner.
  std::map<uid_t, std::vector<uint16_t>> by_uid;
  // The processes whose descriptors were read.
  std::set<pid_t> readable;
};
Listeners listeners();
// The ports the process listens on, read from its own descriptors alone
// (without the whole machine's); nothing when they cannot be read.
std::vector<uint16_t> own_ports(pid_t pid);

// The ports the service's process listens on: its own sockets, or, only
// when its descriptors were unreadable to this user, those of the service
// account that no readable process holds.
std::vector<uint16_t> service_ports(const Listeners& l, pid_t pid, std::optional<uid_t> account);

// GET http://127.0.0.1:<port>/api/server within 3 s, at most 1 MiB kept.
Result<std::string> server_info(uint16_t port);

Result<StatusReport> query_status(const Service& service);
// The status action: the status as JSON indented by two spaces.
Status print_status(const Service& service, std::FILE* out);
std::string status_json(const StatusReport& st);

}  // namespace vc::service
