#include "tray/installer.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/io.h"
#include "base/path.h"
#include "base/text.h"
#include "service/desktop.h"

namespace vc::tray {
namespace {

constexpr auto kActionWait = std::chrono::seconds(15);

Status action_outcome(const platform::ExitStatus& st) {
  if (st.success()) return ok();
  if (st.signal != 0)
    return fail(Error::internal(fmt::format("desktop action failed ({})", st.text())));
  return fail(Error::internal(fmt::format("desktop action failed (exit {})", st.code)));
}

}  // namespace

Result<std::vector<std::string>> desktop_action_args(std::string_view action, bool enable_login) {
  if (action == "stop") return std::vector<std::string>{"-no-browser", "-quit"};
  if (action == "start")
    return enable_login ? std::vector<std::string>{"-enable-login"} : std::vector<std::string>{};
  if (action == "startup")
    return std::vector<std::string>{"-no-browser", "-configure-login",
                                    enable_login ? "-enable-login" : "-disable-login"};
  if (action == "uninstall")
    return std::vector<std::string>{"-no-browser", "-disable-login", "-quit"};
  if (action == "remove-data")
    return std::vector<std::string>{"-no-browser", "-disable-login", "-quit", "-remove-data"};
  return fail(Error::invalid(fmt::format("unknown desktop action {}", quote(action))));
}

Status desktop_action(std::string_view action, bool enable_login, const service::System& sys,
                      const std::string& tray) {
  const std::vector<std::string> args = TRY(desktop_action_args(action, enable_login));
  const auto session = service::desktop_session(sys);
  if (!session)
    return fail(Error::not_found(
        "no signed-in desktop session; start VellumCast from the applications menu"));
  const bool start = action == "start";
  // The server must never run with root's rights.
  if (start && session->uid == 0)
    return fail(Error::invalid(
        "the desktop session runs as root; refusing to start an administrator server"));
  if (!start && session->uid == ::geteuid()) {
    auto proc = TRY(platform::Process::spawn({.program = tray, .args = args}));
    return action_outcome(proc.wait());
  }
  auto proc = service::start_as(*session, tray, args, start);
  if (!proc) return fail(std::move(proc).error().wrap("launch as desktop user"));
  if (start) {
    // It belongs to the desktop now, not to the maintainer script.
    proc->disown();
    return ok();
  }
  auto ended = service::wait_within(*proc, kActionWait);
  if (!ended) return fail(Error(ErrorKind::Timeout, "desktop action timed out"));
  return action_outcome(*ended);
}

Status check_install_idle(const std::string& install_dir, pid_t self) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return fail(Error::from_errno(errno, "list /proc"));
  std::vector<pid_t> pids;
  while (dirent* e = ::readdir(d)) {
    auto pid = parse_int(e->d_name);
    if (pid && *pid > 0 && *pid != self) pids.push_back(static_cast<pid_t>(*pid));
  }
  ::closedir(d);
  for (pid_t pid : pids) {
    // The name first: readable for every process, so only ours are asked
    // for their program (the kernel keeps 15 characters of it).
    auto comm = io::read_file(fmt::format("/proc/{}/comm", pid));
    if (!comm) continue;  // ended meanwhile
    const std::string name(trim(*comm));
    if (name != "vellumcast-tray" && name != "vellumcast-serv") continue;
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
    if (ec) {
      if (ec.value() == ENOENT || ec.value() == ESRCH) continue;
      return fail(Error::from_errno(ec.value(), "cannot check a running VellumCast path"));
    }
    // A program replaced by an update reads "<path> (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    const std::string_view base = path::base(exe);
    if (base != "vellumcast-tray" && base != "vellumcast-server") continue;
    if (path::dir(exe) == install_dir)
      return fail(Error::invalid(
          "VellumCast is still running in another signed-in session; quit it there before "
          "continuing"));
  }
  return ok();
}

}  // namespace vc::tray
