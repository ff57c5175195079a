// vellumcast-fake-systemd: a stand-in for the system's service manager and
// account tools, for tests and trials without root. Usage:
//   vellumcast-fake-systemd --root DIR systemctl <show|start|stop|kill|
//       daemon-reload|enable|disable|reset-failed> ...
//   vellumcast-fake-systemd --root DIR useradd [--groups G] ... NAME
//   vellumcast-fake-systemd --root DIR usermod --append --groups G NAME
//   vellumcast-fake-systemd --root DIR getent group G
//       (groups are DIR/etc/group's "name:x:gid:members" lines, when there)
//   vellumcast-fake-systemd --root DIR id -u NAME
//   vellumcast-fake-systemd --root DIR loginctl <list-sessions|show-session ID>
//       (DIR/etc/fake-sessions/list and DIR/etc/fake-sessions/ID, when there)
//   vellumcast-fake-systemd --root DIR --restart-sec N   (RestartSec override)
//   vellumcast-fake-systemd --root DIR sandbox PROGRAM ARGS...  (how a start runs it)
//   vellumcast-fake-systemd --root DIR notify READY=1 ...  (systemd-notify)
// Unit files are read from DIR/etc/systemd/system; the unit's state is kept
// in DIR/run/fake-systemd/state, and drop-ins in <unit>.d/*.conf are read
// after the unit. A start runs ExecStart, inside what the stand-in can
// apply of the unit's sandbox (see sandbox below), under a detached
// supervisor (this program's "supervise") with the unit's environment,
// VELLUMCAST_SYSTEM_ROOT and a notify socket; the supervisor applies
// Restart=on-failure, RestartSec and StartLimitBurst, and turns a stop into
// SIGTERM for the main process. Every account maps to the running uid.
#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/process.h"
#include "service/unit.h"

// Older kernel headers stop at Landlock's second version.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace {

using vc::service::kUnitName;
using State = std::map<std::string, std::string>;

// Set once by main from --root, before a tool runs. The paths of state, unit and accounts are
// built on it, so two roots keep separate units.
std::string g_root;

// The meeting place of the separate processes: the state file, the notify socket, output.log, the
// restart-sec override and the unit's tmp folder live here.
std::string run_dir() {
  return g_root + "/run/fake-systemd";
}
std::string state_file() {
  return run_dir() + "/state";
}
std::string unit_file() {
  return g_root + "/etc/systemd/system/" + std::string(kUnitName);
}
// One account name per line, written by useradd.
std::string accounts_file() {
  return g_root + "/etc/fake-accounts";
}
std::string group_file() {
  return g_root + "/etc/group";
}

// Microseconds, as the unit's start timestamp is given: 2 s and 5000 ns make 2000005.
int64_t monotonic_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The defaults describe a unit that never ran and make sure these keys exist, which the at() calls
// in start depend on. Lines from the file then replace them.
State read_state() {
  State s{{"ActiveState", "inactive"},
          {"SubState", "dead"},
          {"MainPID", "0"},
          {"SupervisorPID", "0"},
          {"ExecMainCode", "0"},
          {"ExecMainStatus", "0"},
          {"ExecMainStartTimestampMonotonic", "0"}};
  auto text = vc::io::read_file(state_file());
  if (!text) return s;
  for (const auto& line : vc::split(*text, '\n')) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) s[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return s;
}

// Replaces the whole file with one key=value line per entry. A caller's old copy therefore puts
// old values back, so commands read the state first and change it only while no supervisor is
// alive. The supervisor keeps one copy for its lifetime.
void write_state(const State& s) {
  std::string text;
  for (const auto& [k, v] : s) text += k + "=" + v + "\n";
  std::filesystem::create_directories(run_dir());
  (void)vc::io::write_file_atomic(state_file(), text, 0644);
}

// A missing key or a value that is no number gives 0, which alive takes for no process.
pid_t pid_of(const State& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? 0 : static_cast<pid_t>(vc::parse_int(it->second).value_or(0));
}

// Signal 0 only asks whether the process can be signalled. The test for pid > 0 comes first
// because kill gives 0 and negative numbers another meaning, that of process groups.
bool alive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

bool supervisor_alive(const State& s) {
  return alive(pid_of(s, "SupervisorPID"));
}

bool unit_exists() {
  return ::access(unit_file().c_str(), F_OK) == 0;
}

// The unit with its drop-ins (<unit>.d/*.conf, in name order) after it.
vc::service::UnitKeys read_unit() {
  auto text = vc::io::read_file(unit_file());
  if (!text) return {};
  std::vector<std::string> drop_ins;
  std::error_code ec;
  // With ec, a missing drop-in folder gives an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(unit_file() + ".d", ec))
    if (e.path().extension() == ".conf") drop_ins.push_back(e.path().string());
  // Directory order is unspecified, and the order decides which value wins in first, so the names
  // are sorted.
  std::sort(drop_ins.begin(), drop_ins.end());
  for (const auto& f : drop_ins)
    if (auto more = vc::io::read_file(f)) *text += "\n" + *more;
  return vc::service::parse_unit(*text);
}

// Returns the last value despite its name, so a drop-in overrides the unit: Restart=no followed by
// Restart=on-failure gives on-failure. A missing key or an empty list gives the fallback.
std::string first(const vc::service::UnitKeys& u, const std::string& key, std::string fallback) {
  auto it = u.find(key);
  return it == u.end() || it->second.empty() ? fallback : it->second.back();
}

// Hands the code back so that a tool can report and return in one statement; main makes it the
// exit status.
int fail_with(const std::string& text, int code = 1) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return code;
}

// "Environment=" as the manager shows it: words quoted where they need it.
std::string shown_environment(const vc::service::UnitKeys& u) {
  std::string out;
  auto it = u.find("Environment");
  if (it == u.end()) return out;
  for (const auto& w : it->second) {
    if (!out.empty()) out += ' ';
    // A word such as A=b is shown as it is, while A=b c holds a space and goes through quote_word.
    const bool plain = w.find_first_of(" \t\"\\%'") == std::string::npos;
    out += plain ? w : vc::service::quote_word(w, false);
  }
  return out;
}

int show() {
  State s = read_state();
  // A supervisor that was killed leaves its last state behind, perhaps "active". Such a unit is
  // shown as failed; only this copy is changed, not the file.
  const bool stale =
      !supervisor_alive(s) && s["ActiveState"] != "inactive" && s["ActiveState"] != "failed";
  if (stale) {
    s["ActiveState"] = "failed";
    s["SubState"] = "failed";
    s["MainPID"] = "0";
  }
  const auto u = read_unit();
  std::printf("LoadState=%s\n", unit_exists() ? "loaded" : "not-found");
  for (const char* k : {"ActiveState", "SubState", "MainPID", "ExecMainCode", "ExecMainStatus",
                        "ExecMainStartTimestampMonotonic"})
    std::printf("%s=%s\n", k, s[k].c_str());
  std::printf("User=%s\n", first(u, "User", "").c_str());
  std::printf("Environment=%s\n", shown_environment(u).c_str());
  return 0;
}

// The link leads to this very program whatever the working folder or argv[0], so that start and
// supervise can run it again under another tool name.
std::string self_exe() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// Polls the state file while a start or stop the caller waits on goes on.
template <class Pred>
bool wait_state(Pred done, std::chrono::seconds limit) {
  // The steady clock keeps the limit right when the system time is changed. False means that the
  // limit passed without done being true.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done(read_state())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Starts a detached supervisor and waits for it in two stages: first until it has put its pid into
// the state, then, unless --no-block was given, until the unit has settled. A living supervisor
// makes this a success at once, even if the unit is not active yet.
int start(bool block) {
  if (!unit_exists())
    return fail_with("Failed to start " + std::string(kUnitName) + ": Unit " +
                         std::string(kUnitName) + " not found.",
                     5);
  State s = read_state();
  if (supervisor_alive(s)) return 0;
  // Written before the spawn for two reasons. An old "failed" or "inactive" would count as settled
  // in the wait below, and a write after the spawn could wipe out the pid that the supervisor
  // enters.
  s["ActiveState"] = "activating";
  s["SubState"] = "start";
  s["SupervisorPID"] = "0";
  write_state(s);
  auto p = vc::platform::Process::spawn(
      {.program = self_exe(), .args = {"--root", g_root, "supervise"}, .detached = true});
  if (!p) return fail_with("start the supervisor: " + p.error().message());
  const pid_t sup = p->pid();
  p->disown();
  // Until the supervisor has taken the unit, a reader would find it gone.
  wait_state([&](const State& st) { return pid_of(st, "SupervisorPID") == sup || !alive(sup); },
             std::chrono::seconds(10));
  // Even a start that does not block gets here only after the first wait, so a show that follows
  // does not take the unit for stale.
  if (!block) return 0;
  bool settled = false;
  wait_state(
      [&](const State& st) {
        const std::string a = st.at("ActiveState"), sub = st.at("SubState");
        // "auto-restart" counts as settled, so a start whose first run fails reports the failure
        // while the supervisor goes on to try again.
        settled = a == "active" || a == "failed" || a == "inactive" || sub == "auto-restart";
        return settled;
      },
      std::chrono::seconds(90));
  if (read_state()["ActiveState"] == "active") return 0;
  return fail_with("Job for " + std::string(kUnitName) +
                   " failed because the control process exited with error code.");
}

// Only signals the supervisor, which passes the SIGTERM on to the main process and writes the
// final state itself.
int stop(bool block) {
  State s = read_state();
  const pid_t sup = pid_of(s, "SupervisorPID");
  if (!alive(sup)) {
    // Without a supervisor there is nothing to end. A failed unit stays failed until reset-failed;
    // other states are put right to inactive.
    if (s["ActiveState"] != "failed") {
      s["ActiveState"] = "inactive";
      s["SubState"] = "dead";
      s["MainPID"] = "0";
      write_state(s);
    }
    return 0;
  }
  ::kill(sup, SIGTERM);
  // The wait is for the supervisor's end and not for a state, because it writes its last state
  // just before it returns.
  if (block) wait_state([&](const State&) { return !alive(sup); }, std::chrono::seconds(90));
  return 0;
}

// Takes the signal from the word after -s or --signal; the last one given counts, and a name other
// than the three compared here means SIGTERM.
int kill_main(const std::vector<std::string>& args) {
  int sig = SIGTERM;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-s" && args[i] != "--signal") continue;
    const std::string& n = args[i + 1];
    sig = n == "SIGUSR1" ? SIGUSR1 : n == "SIGKILL" ? SIGKILL : n == "SIGHUP" ? SIGHUP : SIGTERM;
  }
  // The signal goes to the main process directly. The supervisor is not told and sees only how its
  // child ends, so a SIGKILL here can lead to a restart.
  const pid_t pid = pid_of(read_state(), "MainPID");
  if (!alive(pid))
    return fail_with("Failed to kill unit " + std::string(kUnitName) + ": No main process to kill");
  if (::kill(pid, sig) != 0) return fail_with(std::string("kill: ") + std::strerror(errno));
  return 0;
}

int systemctl(const std::vector<std::string>& args) {
  if (args.empty()) return fail_with("systemctl: no verb");
  const std::string& verb = args[0];
  bool no_block = false;
  // The flag may stand anywhere among the words. The unit name in them is not looked at: the verbs
  // act on kUnitName.
  for (const auto& a : args) no_block = no_block || a == "--no-block";
  if (verb == "show") return show();
  if (verb == "start") return start(!no_block);
  if (verb == "stop") return stop(!no_block);
  if (verb == "kill") return kill_main(args);
  // There is nothing to reload, as show and the supervisor read the unit files afresh. A
  // supervisor that is already running keeps what it read at its start.
  if (verb == "enable" || verb == "disable" || verb == "daemon-reload") {
    if (verb != "daemon-reload" && !unit_exists())
      return fail_with("Failed to " + verb + " unit: Unit file " + std::string(kUnitName) +
                       " does not exist.");
    return 0;
  }
  if (verb == "reset-failed") {
    State s = read_state();
    // Only a failure that is over is cleared. The ExecMain values of the last run stay in the
    // state.
    if (s["ActiveState"] == "failed" && !supervisor_alive(s)) {
      s["ActiveState"] = "inactive";
      s["SubState"] = "dead";
      write_state(s);
    }
    return 0;
  }
  return fail_with("Unknown command verb " + verb + ".");
}

bool account_known(const std::string& name) {
  auto text = vc::io::read_file(accounts_file());
  if (!text) return false;
  for (const auto& line : vc::split(*text, '\n'))
    if (line == name) return true;
  return false;
}

// The group file's lines, and the index of group's line (npos without one).
std::vector<std::string> group_lines() {
  auto text = vc::io::read_file(group_file());
  std::vector<std::string> lines;
  if (!text) return lines;
  for (auto& line : vc::split(*text, '\n'))
    if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}
// The colon is part of the match, so that looking for "video" does not find the line of "video2".
size_t group_line(const std::vector<std::string>& lines, const std::string& group) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with(group + ":")) return i;
  return std::string::npos;
}

// The value after --groups (or -G) in args; empty without one.
std::string groups_arg(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--groups" || args[i] == "-G") return args[i + 1];
  return "";
}

// Adds name to group's members, as useradd and usermod do; 6 (their code)
// when the group does not exist.
int join_group(const std::string& tool, const std::string& group, const std::string& name) {
  auto lines = group_lines();
  const size_t at = group_line(lines, group);
  if (at == std::string::npos) return fail_with(tool + ": group '" + group + "' does not exist", 6);
  auto fields = vc::split(lines[at], ':');
  // A line cut short, such as video:x:44, is filled up to the four fields so that fields[3]
  // exists. Adding ana then gives video:x:44:ana, and adding her again changes nothing.
  if (fields.size() < 4) fields.resize(4);
  // An empty field is handled apart, so that no empty name gets into the list and shows up as a
  // leading comma.
  auto members = fields[3].empty() ? std::vector<std::string>{} : vc::split(fields[3], ',');
  if (std::find(members.begin(), members.end(), name) == members.end()) members.push_back(name);
  fields[3] = vc::join(members, ",");
  lines[at] = vc::join(fields, ":");
  (void)vc::io::write_file_atomic(group_file(), vc::join(lines, "\n") + "\n");
  return 0;
}

int useradd(const std::vector<std::string>& args) {
  if (args.empty()) return fail_with("useradd: no name");
  const std::string& name = args.back();
  if (account_known(name)) return fail_with("useradd: user '" + name + "' already exists", 9);
  const std::string group = groups_arg(args);
  // The group is checked before the account is written, so a refused useradd leaves no account
  // behind. The codes 9 and 6 are those of the real tool.
  if (!group.empty() && group_line(group_lines(), group) == std::string::npos)
    return fail_with("useradd: group '" + group + "' does not exist", 6);
  std::filesystem::create_directories(g_root + "/etc");
  auto text = vc::io::read_file(accounts_file());
  (void)vc::io::write_file_atomic(accounts_file(), (text ? *text : "") + name + "\n");
  return group.empty() ? 0 : join_group("useradd", group, name);
}

int usermod(const std::vector<std::string>& args) {
  const std::string group = groups_arg(args);
  // --append is required because without it the real usermod replaces the user's supplementary
  // groups, which this one does not do.
  if (args.empty() || group.empty() ||
      std::find(args.begin(), args.end(), "--append") == args.end())
    return fail_with("usermod: usage: usermod --append --groups G NAME", 2);
  const std::string& name = args.back();
  if (!account_known(name)) return fail_with("usermod: user '" + name + "' does not exist", 6);
  return join_group("usermod", group, name);
}

int getent(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "group") return fail_with("getent: usage: getent group G");
  const auto lines = group_lines();
  const size_t at = group_line(lines, args[1]);
  if (at == std::string::npos) return 2;  // getent's "not found"
  std::printf("%s\n", lines[at].c_str());
  return 0;
}

int id(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "-u") return fail_with("id: usage: id -u NAME");
  if (!account_known(args[1])) return fail_with("id: '" + args[1] + "': no such user");
  std::printf("%u\n", ::getuid());
  return 0;
}

// --- the sandbox ---

// Every write-like access is refused outside the folders given (those that
// exist); reads are left alone.
vc::Status confine_writes(const std::vector<std::string>& writable) {
  // With the version flag the call returns the Landlock version the kernel supports instead of a
  // rule set, and fails where Landlock is absent or switched off.
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return vc::fail(vc::Error::from_errno(errno, "Landlock"));
  uint64_t writes = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                    LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                    LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                    LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  // A kernel refuses a rule set that names a right it does not know, so the later rights are added
  // only from the version that brought them.
  if (abi >= 2) writes |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) writes |= LANDLOCK_ACCESS_FS_TRUNCATE;
  landlock_ruleset_attr attr{};
  // A handled right is denied wherever no rule grants it. With an empty list of folders, writes
  // would be refused everywhere.
  attr.handled_access_fs = writes;
  vc::io::Fd rules(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!rules) return vc::fail(vc::Error::from_errno(errno, "make a Landlock rule set"));
  for (const auto& folder : writable) {
    vc::io::Fd at(::open(folder.c_str(), O_PATH | O_CLOEXEC));
    if (!at) continue;  // a folder that may be missing
    landlock_path_beneath_attr beneath{.allowed_access = writes, .parent_fd = at.get()};
    // The rule also asks for rights that exist only on folders, so a plain file among the paths
    // makes this call fail with EINVAL, and the whole confinement with it.
    if (::syscall(SYS_landlock_add_rule, rules.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0)
      return vc::fail(vc::Error::from_errno(errno, "allow writes in " + folder));
  }
  // The order matters: without extra privileges the kernel accepts restrict_self only once
  // no_new_privs is set. Neither can be undone, and both carry over into the program started by
  // execv.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_landlock_restrict_self, rules.get(), 0) != 0)
    return vc::fail(vc::Error::from_errno(errno, "confine the unit"));
  return vc::ok();
}

// Accepts the unit file's four spellings of true; other values, and a missing key, count as no.
bool yes(const vc::service::UnitKeys& u, const std::string& key) {
  const std::string v = first(u, key, "no");
  return v == "yes" || v == "true" || v == "1" || v == "on";
}

// What of the unit's sandbox an unprivileged stand-in can apply before it
// runs the program: NoNewPrivileges=, PrivateTmp= as a temporary folder of
// the unit's own (TMPDIR), and ProtectSystem=strict with its
// ReadWritePaths= (and /dev and /proc as the manager leaves them) by a
// Landlock rule set, so a write anywhere else fails as it would under the
// real unit. A kernel without Landlock runs the program unconfined, and
// says so.
int sandbox(const std::vector<std::string>& args) {
  if (args.empty()) return fail_with("sandbox: no program", 2);
  const auto u = read_unit();
  // Set here as well as in confine_writes, because a unit may ask for it without
  // ProtectSystem=strict.
  if (yes(u, "NoNewPrivileges") && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return fail_with(std::string("sandbox: no_new_privs: ") + std::strerror(errno));
  if (first(u, "ProtectSystem", "no") == "strict") {
    std::vector<std::string> writable = {"/dev", "/proc"};
    if (yes(u, "PrivateTmp")) {
      // Created before confine_writes runs, which skips folders that do not exist and would then
      // leave TMPDIR without write access.
      const std::string tmp = run_dir() + "/tmp";
      std::filesystem::create_directories(tmp);
      ::setenv("TMPDIR", tmp.c_str(), 1);
      writable.push_back(tmp);
    }
    // A leading '-' marks a path that may be missing, so -/srv/x is added as /srv/x;
    // confine_writes passes over missing folders in any case.
    if (auto it = u.find("ReadWritePaths"); it != u.end())
      for (const auto& w : it->second) writable.push_back(w.starts_with('-') ? w.substr(1) : w);
    // Under the supervisor stderr is output.log, so that is where this message ends up.
    if (auto st = confine_writes(writable); !st)
      std::fprintf(stderr, "fake-systemd: the unit runs unconfined: %s\n",
                   st.error().message().c_str());
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // execv needs the closing null pointer and does not search PATH, so the program must be given as
  // a path. It replaces this process and keeps its pid, which is why the MainPID noted by the
  // supervisor is that of the real program.
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  // Reached only when execv has failed. 203 is the status systemd uses for a program it could not
  // execute.
  return fail_with("sandbox: run " + args[0] + ": " + std::strerror(errno), 203);
}

// systemd-notify's part: the words given, sent to $NOTIFY_SOCKET.
int notify(const std::vector<std::string>& args) {
  const char* to = std::getenv("NOTIFY_SOCKET");
  if (to == nullptr || *to == '\0') return fail_with("notify: no NOTIFY_SOCKET");
  // All words go out as one datagram, one per line, the form in which the supervisor splits them
  // again.
  std::string text;
  for (const auto& a : args) text += a + "\n";
  vc::io::Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", to);
  if (!sock || ::sendto(sock.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                        sizeof addr) < 0)
    return fail_with(std::string("notify: ") + std::strerror(errno));
  return 0;
}

// --- the supervisor ---

int g_wake = -1;  // write end of the self-pipe

// Does no more than write one byte, since write is among the few calls allowed in a signal
// handler. The thread that waits for the child calls it as a plain function, so both kinds of
// event arrive through the same pipe.
void on_signal(int sig) {
  const char c = static_cast<char>(sig);
  (void)!::write(g_wake, &c, 1);
}

// Runs the unit for its whole life. Each round of the outer loop starts the program and polls the
// self-pipe and the notify socket until the child has ended, then either records the final state
// and returns or waits and starts again. The state s is changed only on this thread and written
// out at each step, so that systemctl calls in other processes can follow it.
int supervise() {
  int p[2];
  // Close-on-exec keeps the pipe out of the unit's program. Non-blocking lets the read loops below
  // stop when the pipe is empty and keeps the signal handler from hanging on a full one.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  // Set before the handler is installed, which writes to it.
  g_wake = p[1];
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGTERM, &sa, nullptr);

  State s = read_state();
  // The pid is made known only after the SIGTERM handler is in place. A stop that found it earlier
  // could kill the supervisor before it is able to pass the signal on.
  s["SupervisorPID"] = std::to_string(::getpid());
  write_state(s);
  const auto u = read_unit();
  auto exec = u.find("ExecStart");
  // For failures before the first run: the pid is cleared along with the state, so that the
  // waiting start sees "failed".
  auto give_up = [&] {
    s["ActiveState"] = "failed";
    s["SubState"] = "failed";
    s["SupervisorPID"] = "0";
    write_state(s);
    return 1;
  };
  if (exec == u.end() || exec->second.empty()) return give_up();
  std::vector<std::string> env = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "VELLUMCAST_SYSTEM_ROOT=" + g_root};
  if (auto e = u.find("Environment"); e != u.end())
    env.insert(env.end(), e->second.begin(), e->second.end());
  int restart_sec = static_cast<int>(vc::parse_int(first(u, "RestartSec", "0")).value_or(0));
  // The override wins over the unit and its drop-ins. If it holds no number, the unit's value
  // stays.
  if (auto o = vc::io::read_file(run_dir() + "/restart-sec"))
    restart_sec = static_cast<int>(vc::parse_int(vc::trim(*o)).value_or(restart_sec));
  const bool restart_on_failure = first(u, "Restart", "no") == "on-failure";
  const int burst = static_cast<int>(vc::parse_int(first(u, "StartLimitBurst", "5")).value_or(5));
  const int stop_sec =
      static_cast<int>(vc::parse_int(first(u, "TimeoutStopSec", "90")).value_or(90));

  // A socket file left by an earlier supervisor would make bind fail, so it is removed first.
  const std::string sock_path = run_dir() + "/notify";
  ::unlink(sock_path.c_str());
  vc::io::Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  if (!sock || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return give_up();
  env.push_back("NOTIFY_SOCKET=" + sock_path);

  const int out =
      ::open((run_dir() + "/output.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  bool stopping = false;
  for (int starts = 1;; ++starts) {
    // The child is this program again as "sandbox", which confines itself and then becomes the
    // ExecStart program. The supervisor stays unconfined and can go on writing its state.
    std::vector<std::string> sandboxed = {"--root", g_root, "sandbox"};
    sandboxed.insert(sandboxed.end(), exec->second.begin(), exec->second.end());
    auto child = vc::platform::Process::spawn({.program = self_exe(),
                                               .args = std::move(sandboxed),
                                               .stdout_fd = out,
                                               .stderr_fd = out,
                                               .env = env});
    // Only a failure to start this program itself ends up here, and it is not retried. An
    // ExecStart that cannot be run shows as an exit with 203 from the sandbox child instead.
    if (!child) {
      s["ActiveState"] = "failed";
      s["SubState"] = "failed";
      s["ExecMainCode"] = "1";
      s["ExecMainStatus"] = "203";
      s["ExecMainStartTimestampMonotonic"] = std::to_string(monotonic_us());
      write_state(s);
      return 1;
    }
    // The unit stays "activating" until the program sends READY=1. A program that never does so
    // keeps a blocking start waiting for its full 90 seconds.
    s["ActiveState"] = "activating";
    s["SubState"] = "start";
    s["MainPID"] = std::to_string(child->pid());
    s["ExecMainCode"] = "0";
    s["ExecMainStatus"] = "0";
    s["ExecMainStartTimestampMonotonic"] = std::to_string(monotonic_us());
    write_state(s);
    // A thread waits for the child and says so through the pipe.
    vc::platform::ExitStatus ended;
    // wait() blocks, so it gets its own thread, and poll learns of the child's end through the
    // pipe. No handler for the real SIGCHLD is installed; the number only serves as a mark.
    std::thread waiter([&] {
      ended = child->wait();
      on_signal(SIGCHLD);
    });
    std::optional<std::chrono::steady_clock::time_point> kill_at;
    bool exited = false;
    while (!exited) {
      pollfd fds[2] = {{p[0], POLLIN, 0}, {sock.get(), POLLIN, 0}};
      // -1 lets poll wait without limit, which is right until a stop sets kill_at. The time left
      // is held at 0 or above because a negative number would again mean no limit.
      int timeout = -1;
      if (kill_at) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        *kill_at - std::chrono::steady_clock::now())
                        .count();
        timeout = static_cast<int>(std::max<int64_t>(0, left));
      }
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      // The program has outlasted TimeoutStopSec, so its whole group is killed. Clearing kill_at
      // keeps this from repeating while the waiter reports the end.
      if (n == 0 && kill_at) {
        child->kill_group();
        kill_at.reset();
        continue;
      }
      // The socket comes before the pipe, so messages that arrive in the same round as the child's
      // end are still taken in.
      if (fds[1].revents & POLLIN) {
        char buf[4096];
        ssize_t got;
        while ((got = ::recv(sock.get(), buf, sizeof buf, 0)) > 0) {
          for (const auto& line : vc::split(std::string_view(buf, size_t(got)), '\n')) {
            // A late READY=1 is ignored during a stop; it would turn "deactivating" back into
            // "active".
            if (line == "READY=1" && !stopping) {
              s["ActiveState"] = "active";
              s["SubState"] = "running";
              write_state(s);
            } else if (line == "STOPPING=1") {
              s["ActiveState"] = "deactivating";
              s["SubState"] = "stop";
              write_state(s);
            }
          }
        }
      }
      if (fds[0].revents & POLLIN) {
        char c;
        while (::read(p[0], &c, 1) == 1) {
          if (c == SIGCHLD) {
            exited = true;
          } else if (c == SIGTERM && !stopping) {
            stopping = true;
            s["ActiveState"] = "deactivating";
            s["SubState"] = "stop-sigterm";
            write_state(s);
            ::kill(child->pid(), SIGTERM);
            kill_at = std::chrono::steady_clock::now() + std::chrono::seconds(stop_sec);
          }
        }
      }
    }
    // Only after the join may ended be read, as the thread writes it without a lock.
    waiter.join();
    s["MainPID"] = "0";
    // The numbers are those of CLD_EXITED, CLD_KILLED and CLD_DUMPED. An exit with 1 gives code 1
    // and status 1; death by SIGKILL without a core dump gives 2 and 9.
    s["ExecMainCode"] = ended.signal != 0 ? (ended.core_dumped ? "3" : "2") : "1";
    s["ExecMainStatus"] = std::to_string(ended.signal != 0 ? ended.signal : ended.code);
    // Death by SIGTERM is clean only when a stop was asked for. The same signal from elsewhere
    // counts as a failure and can lead to a restart.
    const bool clean = ended.success() || (stopping && ended.signal == SIGTERM);
    // starts includes the first run and is not reset after a long good one: with a burst of 5, the
    // fifth failure is final. A stop ends the loop in any case, but a program that answers it with
    // exit code 1 leaves the unit failed.
    if (stopping || !restart_on_failure || clean || starts >= burst) {
      s["ActiveState"] = clean ? "inactive" : "failed";
      s["SubState"] = clean ? "dead" : "failed";
      s["SupervisorPID"] = "0";
      write_state(s);
      return 0;
    }
    // SupervisorPID stays set during the pause, so show does not call the unit stale and a stop
    // still reaches this process.
    s["ActiveState"] = "activating";
    s["SubState"] = "auto-restart";
    write_state(s);
    // Wait out RestartSec; a stop meanwhile ends it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(restart_sec);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      until - std::chrono::steady_clock::now())
                      .count();
      // A RestartSec of 0 leaves here at once. After a wakeup that was no stop, the loop works out
      // the time left again instead of starting the pause anew.
      if (left <= 0) break;
      pollfd fd{p[0], POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left)) > 0) {
        char c;
        bool term = false;
        while (::read(p[0], &c, 1) == 1) term = term || c == SIGTERM;
        // No child is running at this point, so a stop needs no signal or kill time and the unit
        // goes straight to inactive.
        if (term) {
          s["ActiveState"] = "inactive";
          s["SubState"] = "dead";
          s["SupervisorPID"] = "0";
          write_state(s);
          return 0;
        }
      }
    }
  }
}

// The sessions a test wrote: list-sessions prints the list file, and
// show-session the session's own file; none when they are missing.
int loginctl(const std::vector<std::string>& args) {
  if (args.empty()) return fail_with("loginctl: no command", 2);
  const std::string dir = g_root + "/etc/fake-sessions/";
  std::string file;
  // Other words, such as --no-legend or --property=, are ignored, so the files must already hold
  // the text in the form the caller expects. An id with a slash is refused, which keeps it an
  // entry of the sessions folder itself.
  if (args[0] == "list-sessions") {
    file = dir + "list";
  } else if (args[0] == "show-session" && args.size() >= 2 &&
             args[1].find('/') == std::string::npos) {
    file = dir + args[1];
  } else {
    return fail_with("loginctl: unknown command " + args[0], 2);
  }
  auto text = vc::io::read_file(file);
  // A missing list means that nobody is signed in, which is no error; a missing session file is
  // one, as for an id that does not exist.
  if (!text) return args[0] == "list-sessions" ? 0 : fail_with("Failed to get session", 1);
  std::fwrite(text->data(), 1, text->size(), stdout);
  return 0;
}

}  // namespace

// Strips --root DIR and the tool's name, so that a handler sees the words the real tool would get:
// "--root /t systemctl stop" calls systemctl with just "stop".
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2 || args[0] != "--root")
    return fail_with("usage: vellumcast-fake-systemd --root DIR <tool> ...", 2);
  g_root = args[1];
  args.erase(args.begin(), args.begin() + 2);
  // Kept in a file because the supervisor is a separate process started later. It reads the value
  // once at its start, so a change does not reach one that is already running.
  if (args.size() == 2 && args[0] == "--restart-sec") {
    std::filesystem::create_directories(run_dir());
    return vc::io::write_file_atomic(run_dir() + "/restart-sec", args[1]) ? 0 : 1;
  }
  if (args.empty()) return fail_with("vellumcast-fake-systemd: no tool", 2);
  const std::string tool = args[0];
  args.erase(args.begin());
  if (tool == "systemctl") return systemctl(args);
  if (tool == "useradd") return useradd(args);
  if (tool == "usermod") return usermod(args);
  if (tool == "getent") return getent(args);
  if (tool == "id") return id(args);
  if (tool == "loginctl") return loginctl(args);
  // supervise and sandbox stand for no system tool; start and the supervisor use them to run this
  // program in its other roles.
  if (tool == "supervise") return supervise();
  if (tool == "sandbox") return sandbox(args);
  if (tool == "notify") return notify(args);
  return fail_with("vellumcast-fake-systemd: unknown tool " + tool, 2);
}
