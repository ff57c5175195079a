/*
 * Finds the session at the desktop through loginctl and runs steps of the tray program as that
 * session's user. desktop_session lists the sessions and lets parse_session judge one reading
 * after another; run_in_session then either spawns the tray directly or goes through start_as,
 * which builds environment and command, and wait_within, which bounds the wait.
 * prepare_as_desktop_user adds a way back for data: the other user's step writes a JSON file into
 * a temporary folder, and this process reads and decodes it.
 */
#include "service/desktop.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/process.h"
#include "service/remove.h"

namespace vc::service {
namespace {

constexpr auto kStepWait = std::chrono::minutes(2);
constexpr std::string_view kStandardPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A server at /opt/vc/vellumcast-server gives /opt/vc/vellumcast-tray, so the two programs must be
// installed in the same folder.
std::string tray_beside(const std::string& server) {
  return path::join(std::string(path::dir(server)), "vellumcast-tray");
}

// The signal is tested before the exit code, so a step ended by a signal is reported as such and
// not by an exit number.
Status step_outcome(const platform::ExitStatus& st) {
  if (st.success()) return ok();
  if (st.signal != 0)
    return fail(Error::internal(fmt::format("the desktop user's step failed ({})", st.text())));
  return fail(Error::internal(fmt::format("the desktop user's step failed (exit {})", st.code)));
}

Status run_in_session(const std::optional<DesktopSession>& s, const std::string& tray,
                      const std::vector<std::string>& args) {
  // This path has no time limit: wait() blocks until the step ends, and kStepWait bounds only the
  // other user's step below.
  if (!s || s->uid == ::geteuid()) {
    auto proc = TRY(platform::Process::spawn({.program = tray, .args = args}));
    return step_outcome(proc.wait());
  }
  auto proc = start_as(*s, tray, args, false);
  if (!proc) return fail(std::move(proc).error().wrap("run as the desktop's user"));
  auto ended = wait_within(*proc, kStepWait);
  if (!ended) return fail(Error(ErrorKind::Timeout, "the desktop user's step didn't finish"));
  return step_outcome(*ended);
}

}  // namespace

Result<platform::Process> start_as(const DesktopSession& s, const std::string& program,
                                   const std::vector<std::string>& args, bool detached) {
  std::string environ;
  // An environ that cannot be read leaves the text empty, and the step then starts without the
  // session's display and bus. That is also the outcome for leader 0, parse_session's value for a
  // missing Leader, as there is no /proc/0.
  if (auto text = io::read_file(fmt::format("/proc/{}/environ", s.leader))) environ = *text;
  std::vector<std::string> env = session_environment(environ);
  // Added by hand because session_environment passes on only its fixed list of names, and the step
  // has to work on the same system root as this process.
  if (const char* root = std::getenv("VELLUMCAST_SYSTEM_ROOT"); root != nullptr && *root != '\0')
    env.push_back(std::string("VELLUMCAST_SYSTEM_ROOT=") + root);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  // runuser is root's; the same user starts the program itself.
  if (s.uid != ::geteuid()) argv = desktop_command(s, program, args);
  return platform::Process::spawn({.program = argv[0],
                                   .args = {argv.begin() + 1, argv.end()},
                                   .env = env,
                                   .detached = detached});
}

std::optional<platform::ExitStatus> wait_within(platform::Process& proc, Duration limit) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  platform::ExitStatus ended;
  // proc.wait() takes no limit, so it runs on a thread of its own and reports through done and cv.
  std::thread waiter([&] {
    platform::ExitStatus st = proc.wait();
    std::lock_guard lock(mu);
    ended = st;
    done = true;
    cv.notify_all();
  });
  bool in_time;
  {
    std::unique_lock lock(mu);
    // The predicate covers a child that ends before this wait begins, as well as spurious wakeups.
    in_time = cv.wait_for(lock, limit, [&] { return done; });
  }
  // A child of this process cannot outlive it (its parent-death signal),
  // so one past its time is ended here rather than left half-done.
  if (!in_time) proc.kill_group();
  // The thread uses this function's locals by reference, so it must be joined on both paths. After
  // a timeout the join depends on kill_group having made wait() return. Reading ended afterwards
  // needs no lock.
  waiter.join();
  if (!in_time) return std::nullopt;
  return ended;
}

std::optional<DesktopSession> parse_session(std::string_view id, std::string_view show) {
  std::map<std::string, std::string, std::less<>> kv;
  for (const auto& line : split(show, '\n')) {
    const size_t eq = line.find('=');
    // Only the first '=' splits the line, and a repeated key keeps its last value.
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  auto get = [&](std::string_view k) {
    auto it = kv.find(k);
    return it == kv.end() ? std::string() : it->second;
  };
  const std::string type = get("Type");
  // A missing key reads as empty, so a reading without Seat, Active, Class or Type is refused,
  // while one without Remote passes as local.
  if (get("Seat") != "seat0" || get("Active") != "yes" || get("Remote") == "yes" ||
      get("Class") != "user" || (type != "x11" && type != "wayland" && type != "mir"))
    return std::nullopt;
  auto uid = parse_int(get("User"));
  auto leader = parse_int(get("Leader"));
  // A negative number is refused because it would wrap in the cast to the unsigned uid_t. The
  // leader may be missing, since it only serves to find the environment.
  if (!uid || *uid < 0 || get("Name").empty()) return std::nullopt;
  return DesktopSession{.id = std::string(id),
                        .user = get("Name"),
                        .uid = static_cast<uid_t>(*uid),
                        .leader = static_cast<pid_t>(leader.value_or(0))};
}

std::optional<DesktopSession> desktop_session(const System& sys) {
  auto list = sys.run("loginctl", {"list-sessions", "--no-legend"});
  if (!list) return std::nullopt;
  for (const auto& line : split(*list, '\n')) {
    const std::string id(trim(line.substr(0, line.find(' '))));
    if (id.empty()) continue;
    auto show = sys.run("loginctl", {"show-session", id,
                                     "--property=Name,User,Seat,Active,Remote,Type,Class,Leader"});
    // A session can end between the listing and this call, so a failed reading moves on to the
    // next one. The first session that parse_session accepts wins.
    if (!show) continue;
    if (auto s = parse_session(id, *show)) return s;
  }
  return std::nullopt;
}

std::vector<std::string> session_environment(std::string_view environ) {
  static constexpr std::string_view kCarried[] = {
      "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "HOME", "DISPLAY", "WAYLAND_DISPLAY",
      "XDG_DATA_HOME",   "XDG_CONFIG_HOME"};
  std::vector<std::string> out{"PATH=" + std::string(kStandardPath)};
  for (const auto& line : split(environ, '\0')) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The whole name up to the first '=' is compared, so
    // DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus is recognised despite the second '='
    // in its value. The session's own PATH is not in the list and is dropped.
    const std::string_view name = std::string_view(line).substr(0, eq);
    for (auto want : kCarried)
      if (name == want) out.push_back(line);
  }
  return out;
}

std::vector<std::string> desktop_command(const DesktopSession& s, const std::string& program,
                                         const std::vector<std::string>& args) {
  // The "--" ends runuser's own options, so that words such as -service reach the program.
  std::vector<std::string> argv{"runuser", "-u", s.user, "--", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Status run_as_desktop_user(const System& sys, const std::string& server,
                           const std::vector<std::string>& args) {
  return run_in_session(desktop_session(sys), tray_beside(server), args);
}

// own_data_dir matters only when this process does the work itself; the other user's tray finds
// its own. In that second case out is filled at the very end, so a failure leaves it empty.
Status prepare_as_desktop_user(const System& sys, const std::string& server,
                               const std::string& own_data_dir, Prep* out) {
  *out = Prep{};
  const auto s = desktop_session(sys);
  if (!s || s->uid == ::geteuid()) {
    if (own_data_dir.empty())
      return fail(
          Error::not_found("the system did not provide a data folder (XDG_DATA_HOME or HOME)"));
    return prepare(own_data_dir, server, out);
  }
  // A folder of our own (never a guessable name in the shared temporary
  // folder) that only the desktop user may write into.
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "VellumCast-prep-XXXXXX").string();
  if (ec) tmpl = "/tmp/VellumCast-prep-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr)
    return fail(Error::from_errno(errno, "make a folder for the prep file"));
  const std::string dir = tmpl;
  // Declared before the chown, so that each later return, failed or not, removes the folder. The
  // file opened below is closed first, as locals are destroyed in reverse order.
  struct Removed {
    std::string dir;
    ~Removed() { (void)force_remove_all(dir, ""); }
  } removed{dir};
  if (::chown(dir.c_str(), s->uid, static_cast<gid_t>(-1)) != 0)
    return fail(Error::from_errno(errno, "give " + dir + " to " + s->user));
  const std::string file = path::join(dir, "prep.json");
  TRY(run_in_session(s, tray_beside(server), {"-service", "prep", "-prep", file}));
  // The folder belongs to the other user by now, so a symbolic link under this name is not
  // followed with this process's rights; open fails with ELOOP instead.
  io::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno, "open " + file));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno, "read " + file));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // Checked first, because the result of decode_prep is assigned without a check of its own.
  if (!json::parse(text)) return fail(Error::invalid(file + " holds no JSON"));
  *out = decode_prep(text);
  return ok();
}

}  // namespace vc::service
