/*
 * Takes the tray program from its command line to its exit code. tray_main parses the flags,
 * mode_of picks one mode, and run either does a short action and returns or goes on to run_tray,
 * which builds the tray and stays in the app's loop until it closes. Order matters there: the
 * signals are blocked before the tray's threads start, the instance lock is taken before the
 * backend is built, and it is let go before a relaunch. A Reporter turns a failure into a shown or
 * printed text and the exit code.
 */
#include "tray/entry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/io.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/process.h"
#include "service/control.h"
#include "tray/controller.h"
#include "tray/environment.h"
#include "tray/installer.h"
#include "tray/instance.h"
#include "tray/login.h"
#include "tray/mode_switch.h"
#include "tray/platform_check.h"
#include "tray/ports.h"
#include "tray/power.h"
#include "tray/text_ui.h"
#include "tray/watcher.h"
#include "tray/window.h"

namespace vc::tray {

// Set by the mode switch when a new tray should follow this one, and read by relaunch after the
// app's loop has ended.
std::atomic<bool> relaunch_requested{false};

namespace {

constexpr std::string_view kNoDesktop =
    "no desktop session: set DISPLAY or WAYLAND_DISPLAY, or VELLUMCAST_TRAY_UI=text";

// How a failure reaches the user: one line on standard error in unattended
// runs (or when no UI layer could start), else the layer's error box.
struct Reporter {
  bool no_browser = false;
  Ui* ui = nullptr;
  // Hands the code back so that a caller can report and return in one statement.
  int operator()(const std::string& text, int code = 1) const {
    if (no_browser || ui == nullptr) {
      std::fprintf(stderr, "%s\n", text.c_str());
    } else {
      ui->error(text);
    }
    return code;
  }
};

Result<std::string> self_path() {
  std::error_code ec;
  // The kernel's link names the real file, whatever symlink or relative name started it, so the
  // server can be looked for in the same folder.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_errno(ec.value(), "find the running program"));
  return p.string();
}

// The end of SIGTERM or SIGINT, as the session's end: the tray begins to
// close. The signals are blocked before any thread starts.
class StopSignals {
 public:
  // A blocked signal stays pending instead of ending the process, so one that arrives before watch
  // is called is still read from the signalfd later.
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  ~StopSignals() { stop(); }
  void watch(std::function<void()> on_signal) {
    fd_.reset(::signalfd(-1, &set_, SFD_CLOEXEC));
    int p[2];
    if (!fd_ || ::pipe2(p, O_CLOEXEC) != 0) return;
    wake_r_.reset(p[0]);
    wake_w_.reset(p[1]);
    thread_ = std::thread([this, on_signal = std::move(on_signal)] {
      for (;;) {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_r_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // The wake pipe is looked at before the signals, so stop wins when both are ready, and
        // on_signal is not called again.
        if (fds[1].revents != 0) return;
        signalfd_siginfo info{};
        if (::read(fd_.get(), &info, sizeof info) == sizeof info) on_signal();
      }
    });
  }
  // May be called twice, as happens when run_tray stops the thread and the destructor follows:
  // after the join the thread is no longer joinable.
  void stop() {
    if (thread_.joinable()) {
      (void)!::write(wake_w_.get(), "x", 1);
      thread_.join();
    }
  }

 private:
  sigset_t set_{};
  io::Fd fd_, wake_r_, wake_w_;
  std::thread thread_;
};

// Starts this program again, unwaited, in a session of its own and without
// a parent-death signal (it must outlive this run), on the same streams.
void relaunch(const std::string& exe, const std::vector<std::string>& args) {
  if (!relaunch_requested.load()) return;
  // The new run gets the same arguments, so it parses the same flags as this one did.
  auto p = platform::Process::spawn({.program = exe,
                                     .args = args,
                                     .stdin_fd = 0,
                                     .stdout_fd = 1,
                                     .stderr_fd = 2,
                                     .detached = true});
  if (p) p->disown();
}

// The text layer is taken whenever the variable asks for it, whatever display there is. Otherwise
// the desktop layer needs a display variable that is set and not empty. A null result goes with
// the reason in why.
std::unique_ptr<Ui> make_ui(const DesktopUi& desktop, std::string& why) {
  const char* kind = std::getenv("VELLUMCAST_TRAY_UI");
  if (kind != nullptr && std::string_view(kind) == "text")
    return std::make_unique<TextUi>(0, stdout);
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool display = (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
  // Without a display, or without the desktop layer in this build.
  why = std::string(kNoDesktop);
  if (!display || !desktop) return nullptr;
  return desktop(why);
}

// Runs the tray at exe as an administrator: pkexec asks for the password
// (and keeps no environment, so every path in args is absolute). The
// stand-in manager needs no root, so with it the tray runs directly.
Result<platform::Process> start_elevated(const std::string& exe,
                                         const std::vector<std::string>& args) {
  platform::ProcessSpec spec{.program = exe, .args = args};
  // An unset root and an empty one both mean the real system. The program then becomes pkexec and
  // exe moves to the front of its arguments, so exe with a and b runs as "pkexec exe a b".
  if (const char* root = std::getenv("VELLUMCAST_SYSTEM_ROOT"); root == nullptr || *root == '\0') {
    spec.program = "pkexec";
    spec.args.insert(spec.args.begin(), exe);
  }
  return platform::Process::spawn(spec);
}

// Blocks until the elevated run has ended. A run ended by a signal gives 128 plus the signal's
// number, as a shell reports it: SIGTERM, 15, becomes 143.
Result<int> elevate(const std::string& exe, const std::vector<std::string>& args) {
  auto proc = TRY(start_elevated(exe, args));
  const platform::ExitStatus st = proc.wait();
  return st.signal != 0 ? 128 + st.signal : st.code;
}

int run_tray(const Flags& f, const std::vector<std::string>& args, Reporter report,
             std::unique_ptr<Ui> ui, const std::string& no_ui) {
  // First, before any thread of the tray starts: they all inherit the mask.
  StopSignals signals;
  std::string data_dir = f.data_dir;
  if (data_dir.empty()) {
    auto d = default_data_dir();
    if (!d) return report(d.error().message());
    data_dir = *d;
  }
  std::error_code ec;
  // Gives the folder one absolute spelling: "/srv/x/../y/" becomes "/srv/y", while a lone "/"
  // keeps its slash.
  data_dir = std::filesystem::absolute(data_dir, ec).lexically_normal().string();
  if (ec) return report("find the data folder: " + ec.message());
  while (data_dir.size() > 1 && data_dir.back() == '/') data_dir.pop_back();
  auto port = choose_port(f.port, std::getenv("VELLUMCAST_PORT"), data_dir);
  if (!port) return report(port.error().message());
  auto exe = self_path();
  if (!exe) return report(exe.error().message());

  // Reported only after the folder, the port and the program's path have been checked, so a
  // mistake in those is what the user hears of first.
  if (!ui) return report(no_ui);

  auto runtime = runtime_dir();
  if (!runtime) return report(runtime.error().message());
  auto instance = Instance::acquire(*runtime);
  if (!instance) return report(instance.error().message());
  // An empty value is not an error: it means that the lock is held elsewhere, and the run still
  // ends with 0 once its message has been sent.
  if (!*instance) {
    // Another tray of this user runs: it opens its page instead.
    if (auto sent = send_open(*runtime); !sent) return report(sent.error().message());
    return 0;
  }

  // The system service, when it is installed and this user has no server
  // of their own, is watched instead of run.
  std::optional<service::Service> svc;
  std::unique_ptr<Watcher> watcher;
  httpx::Client watch_client(status_client_options());
  // A -data-dir flag or a database in the default folder counts as a server of their own. If the
  // manager cannot be reached or the service is not installed, watcher stays null and the
  // controller is the backend.
  if (f.data_dir.empty() && ::access(path::join(data_dir, "vellumcast.db").c_str(), F_OK) != 0) {
    if (auto system = service::System::from_env()) {
      svc.emplace(std::move(*system), system_clock());
      if (auto q = svc->query(); q && q->installed)
        watcher = std::make_unique<Watcher>(service_ops(*svc, watch_client));
    }
  }
  // Built even when the service is watched, because the mode switch's hold and child callbacks
  // refer to it either way.
  Controller controller({.executable = path::join(path::dir(*exe), "vellumcast-server"),
                         .data_dir = data_dir,
                         .port = *port,
                         .open_setup = f.no_browser
                                           ? std::function<void(const std::string&)>()
                                           : [&ui](const std::string& url) { ui->open_url(url); },
                         .tray_exe = *exe});
  PowerRequest power;
  Backend& backend = watcher ? static_cast<Backend&>(*watcher) : controller;
  // Made once the window exists; ended (its task joined) before it goes.
  std::unique_ptr<ModeSwitch> mode_switch;
  // Just one of to_service and to_user is set, depending on whether the service is watched. Both
  // callbacks test mode_switch because it is null until it is made below, and again after its
  // reset.
  App app(*ui, backend,
          {.version = VC_VERSION,
           .login_enabled = [&] { return login_enabled(*exe); },
           .set_login = [&](bool on) { return set_login(on, *exe); },
           .show_folder = [&ui](const std::string& folder) { ui->open_url(folder); },
           .keep_awake = [&power](bool on) { power.set(on); },
           .elevate = [&](const std::vector<std::string>& args) { return elevate(*exe, args); },
           .to_service = watcher ? std::function<void()>()
                                 : [&mode_switch] {
                                     if (mode_switch) mode_switch->to_service();
                                   },
           .to_user = !watcher ? std::function<void(bool)>()
                               : [&mode_switch](bool at_sign_in) {
                                   if (mode_switch) mode_switch->to_user(at_sign_in);
                                 }});
  {
    auto system = service::System::from_env();
    const std::string service_dir = system ? system->default_data_dir() : "/var/lib/vellumcast";
    mode_switch = std::make_unique<ModeSwitch>(
        *ui,
        ModeSwitchOptions{
            .server = path::join(path::dir(*exe), "vellumcast-server"),
            .data_dir = data_dir,
            .service_dir = service_dir,
            .start_elevated =
                [&](const std::vector<std::string>& args) { return start_elevated(*exe, args); },
            .query = []() -> Result<service::UnitStatus> {
              // Asks the manager anew on each call. svc could not serve here, as it stays empty
              // when this user has a server of their own.
              auto system = TRY(service::System::from_env());
              service::Service s(std::move(system), system_clock());
              return s.query();
            },
            .login_enabled = [&] { return login_enabled(*exe); },
            .set_login = [&](bool on) { return set_login(on, *exe); },
            .hold = [&controller](bool on) { controller.hold(on); },
            .child = [&controller] { return controller.snapshot(); },
            .switching = [&app](bool on) { app.set_switching(on); },
            .balloon = [&app](Balloon b) { return app.queue_balloon(std::move(b)); },
            .relaunch =
                [&app] {
                  // Stored before the close is requested, so the flag is already set when the loop
                  // ends and relaunch looks at it.
                  relaunch_requested.store(true);
                  app.request_close();
                }});
  }
  // Starts only now because its lines call into app, which has to exist first. Lines other than
  // these two are ignored.
  auto listening = (*instance)->listen([&app](std::string_view line) {
    if (line == "quit") app.request_close();
    if (line == "open") app.request_open();
  });
  if (!listening) return report(listening.error().message());
  // A signal only asks the app to close, so it leaves through the same steps below as a quit line
  // does.
  signals.watch([&app] { app.request_close(); });

  Status ran = app.run();
  // The switch's callbacks use app, but it was declared earlier and would be destroyed later, so
  // it is ended by hand while app still exists.
  mode_switch.reset();
  // The signal thread also calls into app and would outlive it, since signals was declared first.
  signals.stop();
  // The lock goes only now: the server has stopped and the icon is gone.
  instance->reset();
  if (!ran) return report(ran.error().message());
  // Comes after the lock is released: started sooner, the new tray could find it held, take this
  // one for the running tray and exit.
  relaunch(*exe, args);
  return 0;
}

// One -service action against the system's manager (or the stand-in that
// VELLUMCAST_SYSTEM_ROOT names).
int run_service_action(const Flags& f, Reporter report) {
  auto system = service::System::from_env();
  if (!system) return report(system.error().message());
  auto exe = self_path();
  if (!exe) return report(exe.error().message());
  service::Options o{.executable = path::join(path::dir(*exe), "vellumcast-server"),
                     .data_dir = f.data_dir,
                     .port = f.port,
                     .migrate_from = f.migrate_from,
                     .paths = split_folders(f.path),
                     .write = split_folders(f.write),
                     .prep_file = f.prep,
                     .from_desktop = f.from_desktop,
                     .to = f.to,
                     .progress_file = f.progress,
                     .remove_data = f.remove_data};
  // cleanup keeps an empty folder as it is; the other actions fall back to the service's own
  // folder.
  if (o.data_dir.empty() && f.service != "cleanup") o.data_dir = system->default_data_dir();
  // A default folder that cannot be found is let pass here and leaves user_data_dir unset, while
  // prep below cannot go on without one.
  if (f.service == "switch" && o.prep_file.empty()) {
    // Without another user at the desktop, this user's own server moves.
    if (auto mine = default_data_dir()) o.user_data_dir = *mine;
  }
  if (f.service == "prep" && o.migrate_from.empty()) {
    // The desktop user's own folder.
    auto mine = default_data_dir();
    if (!mine) return report(mine.error().message());
    o.migrate_from = *mine;
  }
  // An empty folder, possible with cleanup, must stay empty instead of being resolved against the
  // working directory.
  if (!o.data_dir.empty()) {
    std::error_code ec;
    o.data_dir = std::filesystem::absolute(o.data_dir, ec).lexically_normal().string();
    if (ec) return report("find the data folder: " + ec.message());
    while (o.data_dir.size() > 1 && o.data_dir.back() == '/') o.data_dir.pop_back();
  }
  // Takes system over, so everything the options need from it has been read above.
  service::Service svc(std::move(*system), system_clock());
  if (auto st = service::run(f.service, o, svc); !st) return report(st.error().message());
  return 0;
}

int run(const Flags& f, const std::vector<std::string>& args, const DesktopUi& desktop) {
  Reporter report{.no_browser = f.no_browser};
  const Mode mode = mode_of(f);
  // The layer shows failures in its error box from the start; without one
  // they go to standard error. The desktop layer is the tray's alone: the
  // elevated and installer runs have a tray (or a script) that tells their
  // failure already.
  std::string no_ui;
  // The platform check starts no layer. The other short modes pass an empty DesktopUi, so they get
  // the text layer if it was asked for, or none.
  std::unique_ptr<Ui> ui =
      mode == Mode::Platform ? nullptr : make_ui(mode == Mode::Tray ? desktop : DesktopUi(), no_ui);
  // The pointer stays good when ui is moved into run_tray, as the move passes on the same object.
  report.ui = ui.get();
  switch (mode) {
    case Mode::Platform: {
      const Report r = inspect();
      if (!f.platform_report.empty()) {
        // A report that cannot be written gives 1, even on a platform that is allowed.
        if (auto st = write_report(r, f.platform_report); !st) {
          std::fprintf(stderr, "%s\n", st.error().message().c_str());
          return 1;
        }
      }
      return r.allowed ? 0 : kExitPlatform;
    }
    case Mode::Service:
      return run_service_action(f, report);
    case Mode::InstallIdle: {
      auto exe = self_path();
      if (!exe) return report(exe.error().message());
      if (auto st = check_install_idle(std::string(path::dir(*exe)), ::getpid()); !st)
        return report(st.error().message());
      return 0;
    }
    case Mode::DesktopAction: {
      auto system = service::System::from_env();
      if (!system) return report(system.error().message());
      auto exe = self_path();
      if (!exe) return report(exe.error().message());
      if (auto st = desktop_action(f.desktop_action, f.enable_login, *system, *exe); !st)
        return report(st.error().message());
      return 0;
    }
    case Mode::Tray:
      break;
  }
  // Quitting and switching off the start at sign-in skip the check, so both still work on a
  // platform that is not allowed.
  if (!f.quit && !(f.configure_login && f.disable_login)) {
    const Report r = inspect();
    if (!r.allowed) return report(r.reason, kExitPlatform);
  }
  if (f.enable_login || f.disable_login) {
    auto exe = self_path();
    if (!exe) return report(exe.error().message());
    // Disabling wins when both flags are given: the value is true for enable_login alone.
    if (auto st = set_login(f.enable_login && !f.disable_login, *exe); !st)
      return report(st.error().message());
  }
  if (f.configure_login) return 0;
  if (f.quit) {
    auto runtime = runtime_dir();
    if (!runtime) return report(runtime.error().message());
    // The running tray has to be gone before its data is removed, so a failed quit returns before
    // remove_all is reached.
    if (auto st = quit_existing(*runtime); !st) return report(st.error().message());
    if (f.remove_data) {
      // Always the default folder, whatever -data-dir says.
      auto d = default_data_dir();
      if (!d) return report(d.error().message());
      std::error_code ec;
      // A folder that does not exist counts as removed, since remove_all sets no error for it.
      std::filesystem::remove_all(*d, ec);
      if (ec) return report("remove " + *d + ": " + ec.message());
    }
    return 0;
  }
  return run_tray(f, args, report, std::move(ui), no_ui);
}

}  // namespace

// The order decides when several flags are given: a platform report beats a service action. Flags
// not tested here, such as quit, leave the mode at Tray, and run handles them.
Mode mode_of(const Flags& f) {
  if (f.check_platform || !f.platform_report.empty()) return Mode::Platform;
  if (f.check_install_idle) return Mode::InstallIdle;
  if (!f.desktop_action.empty()) return Mode::DesktopAction;
  if (!f.service.empty()) return Mode::Service;
  return Mode::Tray;
}

// The flag wins, then the environment, then load_port, with 0 meaning not set. The environment
// counts only if all of it is a number that fits: "8080" is used and "8080x" is passed over, but
// "70000" parses and then fails the range check.
Result<int> choose_port(int flag, const char* env, const std::string& data_dir) {
  int port = flag;
  if (port == 0 && env != nullptr) {
    const std::string_view t = env;
    int v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && end == t.data() + t.size()) port = v;
  }
  if (port == 0) port = load_port(data_dir);
  if (port < 1 || port > 65535) return fail(Error::invalid("port must be between 1 and 65535"));
  return port;
}

int tray_main(const std::vector<std::string>& args, const DesktopUi& desktop) {
  const Parsed p = parse_flags(args);
  // Help is looked at before errors and ends with 0, while bad flags end with 2.
  if (p.help) {
    std::fputs(usage().c_str(), stderr);
    return 0;
  }
  if (!p.error.empty()) {
    std::fprintf(stderr, "%s\n%s", p.error.c_str(), usage().c_str());
    return 2;
  }
  return run(p.flags, args, desktop);
}

}  // namespace vc::tray
