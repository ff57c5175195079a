#include "tray/window.h"

#include "base/path.h"

namespace vc::tray {

App::App(Ui& ui, Backend& backend, AppOptions options)
    : ui_(ui), backend_(backend), options_(std::move(options)) {}

App::~App() {
  cancel_.cancel();
  if (backend_thread_.joinable()) backend_thread_.join();
}

Snapshot App::view() const {
  Snapshot s = backend_.snapshot();
  if (switching_.load() && s.state != State::Running) s.state = State::Switching;
  return s;
}

bool App::refresh_icon() {
  return ui_.show_icon(tooltip_text(label(view())), ui_.dark_panel() ? Icon::Dark : Icon::Light);
}

Status App::run() {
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
  if (on == awake_) return;
  awake_ = on;
  if (options_.keep_awake) options_.keep_awake(on);
  ui_.power(on);
}

void App::tell_unreadable(const Snapshot& s) {
  if (!s.service || !s.status) return;
  for (const auto& f : s.status->unreadable_folders) {
    if (notified_.contains(f.path)) continue;
    notified_.insert(f.path);
    queue_balloon({.title = "VellumCast can't read a library folder",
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
    take.swap(balloons_);
  }
  for (const auto& b : take) ui_.balloon(b.title, b.text);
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
    case kStartOnOpen:
    case kStartOnSignIn:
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
