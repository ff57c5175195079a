/*
 * Drives the tray from the UI loop, with one thread for the backend and another for an elevated
 * access run. Requests from other threads that touch closing_, awake_, notified_ or
 * access_balloon_ are posted to the loop, so those fields have no lock; balloons_ has mu_, and
 * switching_ and granting_ are atomic. Closing only cancels the context: the backend's thread then
 * posts the quit that ends the loop, and run cleans up after it.
 */
#include "tray/window.h"

#include "base/path.h"
#include "base/text.h"

namespace vc::tray {

App::App(Ui& ui, Backend& backend, AppOptions options)
    : ui_(ui), backend_(backend), options_(std::move(options)) {}

App::~App() {
  // Both threads use this object, so they are joined before its members go. An elevated run still
  // open holds the destructor until elevate returns.
  cancel_.cancel();
  if (backend_thread_.joinable()) backend_thread_.join();
  if (access_thread_.joinable()) access_thread_.join();
}

namespace {
constexpr std::string_view kUnreadableTitle = "VellumCast can't read a library folder";
}  // namespace

// Each folder goes into one list only: /a and /b to read and /rec to write give -service grant
// -path /a|/b -write /rec. An empty list leaves out its flag as well.
std::vector<std::string> give_access_args(const std::vector<Folder>& folders) {
  std::vector<std::string> reads, writes;
  for (const auto& f : folders) (f.write ? writes : reads).push_back(f.path);
  std::vector<std::string> args{"-service", "grant"};
  if (!reads.empty()) args.insert(args.end(), {"-path", join(reads, "|")});
  if (!writes.empty()) args.insert(args.end(), {"-write", join(writes, "|")});
  return args;
}

void App::give_access(const std::vector<Folder>& folders) {
  // The exchange comes last, so a call turned away for either of the other reasons doesn't leave
  // granting_ set. Of two calls at once, only one gets false back and goes on.
  if (!options_.elevate || folders.empty() || granting_.exchange(true)) return;
  if (access_thread_.joinable()) access_thread_.join();  // the last one, ended
  access_thread_ = std::thread([this, args = give_access_args(folders)] {
    auto code = options_.elevate(args);
    if (!code) {
      ui_.error(code.error().message());
    } else if (*code == 126 || *code == 127) {
      // Declined at the password prompt: nothing to say.
    } else if (*code != 0) {
      ui_.error(std::string(kAccessRefused));
    } else {
      queue_balloon(
          {.title = "Access given", .text = "The server checks the folder again within a minute."});
    }
    // Cleared last: whoever sees false knows that the outcome has been told or queued, and the
    // join in the next give_access has next to nothing left to wait for.
    granting_.store(false);
  });
}

void App::balloon_click() {
  if (!access_balloon_) return;
  const Snapshot s = view();
  if (s.service && s.status) give_access(s.status->unreadable_folders);
}

Snapshot App::view() const {
  Snapshot s = backend_.snapshot();
  // During a switch Stopped or Failed shows as Switching, but Running stays Running.
  if (switching_.load() && s.state != State::Running) s.state = State::Switching;
  return s;
}

bool App::refresh_icon() {
  return ui_.show_icon(tooltip_text(label(view())), ui_.dark_panel() ? Icon::Dark : Icon::Light);
}

Status App::run() {
  // A refused icon returns before the thread is made, so there is no backend to stop.
  if (!refresh_icon()) return fail(Error::internal("the desktop could not add the tray icon"));
  backend_thread_ = std::thread([this] {
    backend_.run(cancel_.context());
    // The backend has stopped: the loop may end now.
    ui_.post([this] { ui_.quit(); });
  });
  Status looped = ui_.run(*this);
  // On the way out in this order: the backend stops, the system may sleep
  // again, the icon goes.
  cancel_.cancel();
  if (backend_thread_.joinable()) backend_thread_.join();
  sleep(false);
  ui_.remove_icon();
  return looped;
}

void App::begin_close() {
  if (closing_) return;
  closing_ = true;
  // The icon stays while the server stops; the backend's thread ends the
  // loop once it has.
  cancel_.cancel();
}

void App::request_close() {
  ui_.post([this] { begin_close(); });
}

void App::request_open() {
  ui_.post([this] { open(""); });
}

void App::tick() {
  refresh_icon();
  const Snapshot s = view();
  const bool streaming = s.state == State::Running && s.status &&
                         (!s.status->plays.empty() || !s.status->sessions.empty());
  // A server that runs as a service is not kept awake by the tray.
  sleep(streaming && !s.service);
  tell_unreadable(s);
}

void App::sleep(bool on) {
  // Acts on changes only, so the repeated ticks don't repeat the power request.
  if (on == awake_) return;
  awake_ = on;
  if (options_.keep_awake) options_.keep_awake(on);
  ui_.power(on);
}

void App::tell_unreadable(const Snapshot& s) {
  if (!s.service || !s.status) return;
  // With /a and /b both new, one tick tells /a; the next skips it and tells /b.
  for (const auto& f : s.status->unreadable_folders) {
    if (notified_.contains(f.path)) continue;
    notified_.insert(f.path);
    queue_balloon({.title = std::string(kUnreadableTitle),
                   .text = f.path + "\nSelect this to give the VellumCast service access."});
    return;  // one new folder a tick
  }
}

bool App::queue_balloon(Balloon b) {
  {
    std::lock_guard lock(mu_);
    if (balloons_.size() >= kBalloonQueue) return false;
    balloons_.push_back(std::move(b));
  }
  ui_.post([this] { show_balloons(); });
  return true;
}

void App::show_balloons() {
  std::deque<Balloon> take;
  {
    std::lock_guard lock(mu_);
    // Takes the whole queue under the lock and shows it without. A later post for a balloon
    // already taken finds nothing and leaves access_balloon_ as it was.
    take.swap(balloons_);
  }
  for (const auto& b : take) {
    ui_.balloon(b.title, b.text);
    access_balloon_ = b.title == kUnreadableTitle;
  }
}

void App::open(const std::string& page) {
  const Snapshot s = backend_.snapshot();
  if (s.state != State::Running) return;
  ui_.open_url("http://127.0.0.1:" + std::to_string(s.port) + "/" + page);
}

Menu App::menu() {
  return build_menu({.snapshot = view(),
                     .version = options_.version,
                     .switching = switching_.load(),
                     .login_enabled = options_.login_enabled && options_.login_enabled(),
                     .service_backend = dynamic_cast<ServiceBackend*>(&backend_) != nullptr});
}

void App::choose(int id) {
  switch (id) {
    case kOpen:
      open("");
      break;
    case kFinishSetup:
      open("setup");
      break;
    case kOpenActivity:
      open("activity");
      break;
    case kShowLogs:
      if (options_.show_folder) options_.show_folder(std::string(path::dir(backend_.log_path())));
      break;
    case kRestart:
      backend_.restart(false);
      break;
    case kCheckUpdates:
      // No desktop updater on this system: the server's own page tells.
      open("settings");
      break;
    case kAnotherPort:
      backend_.restart(true);
      break;
    case kStartServer:
    case kStopServer:
      // Only a ServiceBackend can start and stop; with any other backend both choices do nothing.
      if (auto* service = dynamic_cast<ServiceBackend*>(&backend_)) {
        if (id == kStartServer)
          service->start();
        else
          service->stop();
      }
      break;
    case kQuit:
      begin_close();
      break;
    case kGiveAccess:
      if (const Snapshot s = view(); s.service && s.status)
        give_access(s.status->unreadable_folders);
      break;
    case kStartOnOpen:
    case kStartOnSignIn:
      // One callback serves both choices: kStartOnSignIn passes true and kStartOnOpen false.
      if (options_.set_login) {
        if (auto st = options_.set_login(id == kStartOnSignIn); !st)
          ui_.error(st.error().message());
      }
      break;
    default:
      break;
  }
}

}  // namespace vc::tray
