// The tray window's logic over the UI port: it runs the backend on a thread
// of its own, shows the backend's snapshot every second (icon, tooltip, the
// power request while the user's own server streams), queues balloons,
// builds and acts on the menu, and closes in order: the backend stops, then
// the icon goes.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tray/menu.h"
#include "tray/status.h"
#include "tray/ui.h"

namespace vc::tray {

struct Balloon {
  std::string title;
  std::string text;
};

inline constexpr size_t kBalloonQueue = 4;

struct AppOptions {
  std::string version;
  // Start at sign-in; absent: off and cannot be changed.
  std::function<bool()> login_enabled;
  std::function<Status(bool on)> set_login;
  // Opens a folder in the file manager (the logs), off the UI thread.
  std::function<void(const std::string& folder)> show_folder;
  // Keeps the system awake, or lets it sleep again.
  std::function<void(bool on)> keep_awake;
  // Runs this program as an administrator with args and gives its exit
  // code (126 or 127: the person declined); absent, nothing is elevated.
  std::function<Result<int>(const std::vector<std::string>& args)> elevate;
};

inline constexpr std::string_view kAccessRefused =
    "The system didn't let VellumCast give the service access to every folder. Run the setfacl "
    "command the server's Libraries page shows, as root.";

// The -service grant arguments for folders: -path with the read folders and
// -write with the recordings folders, each list joined with "|".
std::vector<std::string> give_access_args(const std::vector<Folder>& folders);

class App final : public UiEvents {
 public:
  App(Ui& ui, Backend& backend, AppOptions options);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shows the icon, starts the backend and runs the UI loop until the
  // tray has closed: when it returns the backend has stopped and the icon
  // is gone. Fails at once when the desktop refuses the icon.
  Status run();

  // Any thread: closing begins (once), as the menu's quit does.
  void request_close();
  // Any thread: the start page, as the icon's own action opens it.
  void request_open();
  // Any thread: queues a balloon, dropped (and nothing posted) when full.
  bool queue_balloon(Balloon b);
  // Gives the service access to folders through an elevated run of this
  // program, off the UI thread; ignored while one runs.
  void give_access(const std::vector<Folder>& folders);
  // Any thread: an access request runs.
  bool granting() const { return granting_.load(); }
  // Any thread: a mode switch runs; every state but running shows as
  // switching meanwhile.
  void set_switching(bool on) { switching_.store(on); }

  // The snapshot as the window shows it.
  Snapshot view() const;

  // UiEvents, on the UI thread.
  void tick() override;
  Menu menu() override;
  void choose(int id) override;
  void select() override { open(""); }
  void balloon_click() override;
  void close() override { begin_close(); }
  void end_session() override { begin_close(); }
  void panel_restarted() override { refresh_icon(); }

 private:
  bool refresh_icon();
  void open(const std::string& page);
  void sleep(bool on);
  void tell_unreadable(const Snapshot& s);
  void show_balloons();
  void begin_close();

  Ui& ui_;
  Backend& backend_;
  AppOptions options_;
  std::atomic<bool> switching_{false};
  CancelSource cancel_{Context::background()};
  std::thread backend_thread_;
  std::atomic<bool> granting_{false};
  std::thread access_thread_;

  std::mutex mu_;
  std::deque<Balloon> balloons_;  // guarded by mu_

  // The UI thread's own.
  bool closing_ = false;
  bool awake_ = false;
  std::set<std::string> notified_;
  bool access_balloon_ = false;  // the last balloon shown offers access
};

}  // namespace vc::tray
