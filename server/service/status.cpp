/*
 * Works out what the service is doing by joining the unit's state with the kernel's socket tables
 * and the descriptors under /proc. Rows of the tables carry a socket inode but no process, so
 * socket_inodes reads each process's descriptor links and group matches the two. query_status
 * builds the report from this, trying the service's own process before the whole machine.
 * print_status then adds the server's HTTP reply when a port is listening, and writes everything
 * as JSON.
 */
#include "service/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "httpx/httpx.h"

namespace vc::service {
namespace {

constexpr int64_t kServerInfoCap = 1048576;

std::string state_name(State s) {
  switch (s) {
    case State::Stopped:
      return "stopped";
    case State::Starting:
      return "starting";
    case State::Stopping:
      return "stopping";
    case State::Running:
      return "running";
  }
  // Reached only by a value outside the enumerators; status_json leaves an empty state out.
  return "";
}

// Keeps the first cap bytes and drops the rest.
class CutWriter final : public io::Writer {
 public:
  explicit CutWriter(size_t cap) : cap_(cap) {}
  Status write(std::string_view data) override {
    // With 1048570 bytes held and 100 arriving, only 6 are taken. Later writes still return ok, so
    // reaching the cap doesn't make the writer fail the transfer.
    if (text.size() < cap_) text.append(data.substr(0, cap_ - text.size()));
    return ok();
  }
  std::string text;

 private:
  size_t cap_;
};

}  // namespace

std::vector<Listener> parse_listeners(std::string_view table) {
  std::vector<Listener> out;
  bool header = true;
  for (const auto& line : split(table, '\n')) {
    // The first line holds the column titles, so it is dropped whatever it says.
    if (header) {
      header = false;
      continue;
    }
    // Columns are padded with runs of spaces, which split into empty strings; dropping those keeps
    // the column numbers below steady.
    std::vector<std::string> cols;
    for (auto& w : split(line, ' '))
      if (!w.empty()) cols.push_back(std::move(w));
    // sl local rem st queues timer retr uid timeout inode
    if (cols.size() < 10 || cols[3] != "0A") continue;
    const size_t colon = cols[1].rfind(':');
    if (colon == std::string::npos) continue;
    Listener l;
    // The port is hexadecimal after the last colon: "0100007F:6BC3" gives 6BC3, which is 27587.
    // The uid and inode columns are decimal.
    l.port = static_cast<uint16_t>(std::stoul(cols[1].substr(colon + 1), nullptr, 16));
    l.uid = static_cast<uid_t>(parse_int(cols[7]).value_or(-1));
    l.inode = static_cast<uint64_t>(parse_int(cols[9]).value_or(0));
    out.push_back(l);
  }
  return out;
}

namespace {

// The socket inodes among one process's descriptors; nothing when they
// cannot be read (another user's process, or one gone).
std::optional<std::vector<uint64_t>> socket_inodes(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
  // Nothing and an empty list mean different things to the callers: unreadable descriptors allow a
  // fallback to the account's sockets, while a readable process without sockets rules it out.
  if (ec) return std::nullopt;
  std::vector<uint64_t> out;
  for (const auto& fd : fds) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(fd.path(), lec).string();
    // Descriptors for files and pipes have other targets, and one closed since the listing fails
    // to read; both are skipped.
    if (lec || !target.starts_with("socket:[")) continue;
    // The prefix is 8 characters and the closing bracket one more, so "socket:[4242]", 13 long,
    // gives 4 characters from position 8: "4242".
    if (auto inode = parse_int(std::string_view(target).substr(8, target.size() - 9)))
      out.push_back(static_cast<uint64_t>(*inode));
  }
  return out;
}

std::vector<Listener> listen_rows() {
  std::vector<Listener> rows;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = io::read_file(table);
    // A table that cannot be read is passed over, so the other one still counts.
    if (!text) continue;
    auto got = parse_listeners(*text);
    rows.insert(rows.end(), got.begin(), got.end());
  }
  return rows;
}

// The rows by the process holding each: owner maps a socket inode to its
// process, and a row no process of owner holds goes by its owner's uid.
Listeners group(const std::vector<Listener>& rows, const std::map<uint64_t, pid_t>& owner,
                std::set<pid_t> readable) {
  Listeners l;
  l.readable = std::move(readable);
  // A server listening on one port over both IPv4 and IPv6 has two rows but gets one entry. The
  // order of first appearance is kept, and query_status relies on it when it takes the front.
  auto add = [](std::vector<uint16_t>& ports, uint16_t p) {
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  };
  for (const auto& r : rows) {
    auto it = owner.find(r.inode);
    if (it == owner.end()) {
      add(l.by_uid[r.uid], r.port);
      // Process 0 marks a port that is in use by a process not known here; the entry must exist
      // for the conflict check in query_status.
      l.by_port[r.port] = 0;
      continue;
    }
    add(l.by_pid[it->second], r.port);
    l.by_port[r.port] = it->second;
  }
  return l;
}

}  // namespace

Listeners listeners() {
  const std::vector<Listener> rows = listen_rows();
  // Socket inode → the process holding it, where its descriptors can be read.
  std::map<uint64_t, pid_t> owner;
  std::set<pid_t> readable;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    auto pid = parse_int(proc.path().filename().string());
    // /proc also holds entries that are not processes, such as "self" and "net".
    if (!pid) continue;
    auto inodes = socket_inodes(static_cast<pid_t>(*pid));
    if (!inodes) continue;
    readable.insert(static_cast<pid_t>(*pid));
    // Processes can share a socket, for example after a fork; emplace leaves it with the first one
    // read.
    for (uint64_t inode : *inodes) owner.emplace(inode, static_cast<pid_t>(*pid));
  }
  return group(rows, owner, std::move(readable));
}

std::vector<uint16_t> own_ports(pid_t pid) {
  auto inodes = socket_inodes(pid);
  if (!inodes || inodes->empty()) return {};
  std::map<uint64_t, pid_t> owner;
  for (uint64_t inode : *inodes) owner.emplace(inode, pid);
  // Rows of other processes land in by_uid here, but they cannot leak into the result: pid is
  // marked readable and no account is passed below.
  Listeners l = group(listen_rows(), owner, {pid});
  return service_ports(l, pid, std::nullopt);
}

std::vector<uint16_t> service_ports(const Listeners& l, pid_t pid, std::optional<uid_t> account) {
  if (auto it = l.by_pid.find(pid); it != l.by_pid.end()) return it->second;
  // Must come before the account check: a process that was read and holds no listening socket
  // would otherwise be credited with ports of other processes of the same account.
  if (l.readable.contains(pid)) return {};
  if (account)
    if (auto it = l.by_uid.find(*account); it != l.by_uid.end()) return it->second;
  return {};
}

Result<std::string> server_info(uint16_t port) {
  httpx::Client client;
  CutWriter body(kServerInfoCap);
  // The body limit given to the client lies far above kServerInfoCap, so CutWriter does the
  // cutting. A longer reply is then usually refused below, because its cut text no longer parses.
  auto res = TRY(client.send_to(Context{},
                                {.url = "http://127.0.0.1:" + std::to_string(port) + "/api/server",
                                 .timeout = std::chrono::seconds(3),
                                 .max_body = int64_t{1} << 40,
                                 .max_redirects = 0},
                                body));
  if (res.status != 200)
    return fail(Error::internal(fmt::format("/api/server: HTTP {}", res.status)));
  if (!json::parse(body.text)) return fail(Error::internal("/api/server did not reply with JSON"));
  return std::move(body.text);
}

Result<StatusReport> query_status(const Service& service) {
  UnitStatus u = TRY(service.query());
  StatusReport st;
  // The defaults stand for a service that isn't installed, and the JSON then holds only
  // "installed": false.
  if (!u.installed) return st;
  st.installed = true;
  st.state = state_name(u.state);
  st.pid = static_cast<uint32_t>(u.pid);
  st.account = u.user;
  st.exit_code = u.exit_code;
  st.specific = u.specific;
  st.port = u.port();
  st.data_dir = u.data_dir();
  if (auto render = service.system().in_render_group()) st.render_group = *render;
  if (u.state == State::Running && u.pid != 0) {
    // The service's own descriptors answer a running server at once; the
    // whole machine is read only when they hold no listening socket (not
    // yet listening, another user's, or a conflict to name), and the
    // account is looked up only for descriptors that could not be read.
    std::vector<uint16_t> ports = own_ports(u.pid);
    Listeners l;
    if (ports.empty()) {
      l = listeners();
      std::optional<uid_t> account;
      if (!l.readable.contains(u.pid))
        if (auto uid = service.account_uid()) account = *uid;
      ports = service_ports(l, u.pid, account);
    }
    if (!ports.empty()) {
      st.listening = true;
      // The unit's port is kept if the process listens on it; otherwise the first real one
      // replaces it. With 27587 configured and only 27590 open, the report says 27590.
      if (std::find(ports.begin(), ports.end(), st.port) == ports.end()) st.port = ports.front();
    } else if (st.port != 0 && l.by_port.contains(static_cast<uint16_t>(st.port))) {
      // Reached only when no port was found for the service, so l has been filled by listeners()
      // and the configured port is in use by something not identified as the service.
      st.conflict = true;
    }
  }
  // A stop with exit code 0 is an ordinary one, and kExitNeverStarted is no failure either.
  if (u.state == State::Stopped && u.exit_code != 0 && u.exit_code != kExitNeverStarted) {
    st.failed = true;
    if (!st.data_dir.empty()) {
      struct stat sb {};
      // The log's last modification stands in for the time of the failure; without a log,
      // failed_at stays unset.
      const std::string log = path::join(path::join(st.data_dir, "Logs"), "server.log");
      if (::stat(log.c_str(), &sb) == 0)
        st.failed_at = Time::from_unix(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
    }
  }
  return st;
}

std::string status_json(const StatusReport& st) {
  json::object o;
  o["installed"] = st.installed;
  if (!st.state.empty()) o["state"] = st.state;
  if (st.pid != 0) o["pid"] = st.pid;
  if (!st.account.empty()) o["account"] = st.account;
  if (st.port != 0) o["port"] = st.port;
  if (st.listening) o["listening"] = true;
  if (st.conflict) o["conflict"] = true;
  if (!st.data_dir.empty()) o["dataDir"] = st.data_dir;
  if (st.render_group) o["renderGroup"] = *st.render_group;
  if (st.failed) o["failed"] = true;
  if (st.failed_at) o["failedAt"] = format_rfc3339_nano(st.failed_at->local());
  if (st.exit_code != 0) o["exitCode"] = st.exit_code;
  if (st.specific != 0) o["serviceExitCode"] = st.specific;
  if (!st.server.empty()) {
    // Parsed again so the reply is nested as JSON instead of as a quoted string; text that doesn't
    // parse is left out.
    if (auto v = json::parse(st.server)) o["server"] = *v;
  }
  if (!st.server_err.empty()) o["serverError"] = st.server_err;
  return json::serialize_indented(o, 2) + "\n";
}

Status print_status(const Service& service, std::FILE* out) {
  StatusReport st = TRY(query_status(service));
  if (st.listening) {
    // A server that doesn't answer is part of the report, as serverError, and the action still
    // succeeds. Only a failing query_status returns an error, before anything is written.
    if (auto info = server_info(static_cast<uint16_t>(st.port)))
      st.server = std::move(*info);
    else
      st.server_err = info.error().message();
  }
  const std::string text = status_json(st);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return ok();
}

}  // namespace vc::service
