// The tray's side of moving its server into the system service and back:
// it asks, gathers what moves, holds its child stopped, runs itself as an
// administrator for the move, follows it in the progress dialog, tells the
// outcome and, on success, starts again in the new mode.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/process.h"
#include "service/control.h"
#include "tray/status.h"
#include "tray/ui.h"
#include "tray/window.h"

namespace vc::tray {

struct ModeSwitchOptions {
  std::string server;       // the server program, for its folders command
  std::string data_dir;     // the user's own server's folder
  std::string service_dir;  // the service's data folder
  // Starts this program as an administrator with args, without waiting.
  std::function<Result<platform::Process>(const std::vector<std::string>&)> start_elevated;
  std::function<Result<service::UnitStatus>()> query;
  std::function<bool()> login_enabled;
  std::function<Status(bool on)> set_login;
  std::function<void(bool held)> hold;  // the child held stopped, or let go
  std::function<Snapshot()> child;
  std::function<void(bool on)> switching;
  std::function<bool(Balloon)> balloon;
  // Quits and starts again, now in the other mode.
  std::function<void()> relaunch;
  Duration hold_wait = std::chrono::seconds(30);
};

class ModeSwitch {
 public:
  ModeSwitch(Ui& ui, ModeSwitchOptions o) : ui_(ui), o_(std::move(o)) {}
  ~ModeSwitch();
  ModeSwitch(const ModeSwitch&) = delete;
  ModeSwitch& operator=(const ModeSwitch&) = delete;

  // Starts the move into the service on a task of its own; nothing while a
  // switch runs.
  void to_service();
  // Starts the move out of the service into the user's own folder
  // (data_dir), to start at sign-in or when the tray opens.
  void to_user(bool at_sign_in);
  // Any thread: a switch runs.
  bool busy() const { return busy_.load(); }

 private:
  // One attempt; true when the person chose "Try again".
  bool attempt_to_service();
  bool attempt_to_user(bool at_sign_in);
  void start(std::function<bool()> attempt);
  // A failed move's dialog; true for "Try again".
  bool failed(const std::string& title, const std::string& how, const std::string& progress_file);
  std::string starts_words() const;

  Ui& ui_;
  ModeSwitchOptions o_;
  std::atomic<bool> busy_{false};
  std::thread task_;
};

}  // namespace vc::tray
