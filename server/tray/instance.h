// One tray per user: a lock on instance.lock in the user's runtime folder,
// held while the tray runs, and its control socket there, on which another
// run of the tray sends "quit" or "open" as a line. Only the same user may
// send: the folder is the user's alone (0700, not a link), the socket 0600,
// and every peer's credentials are checked.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace vc::tray {

// $XDG_RUNTIME_DIR/vellumcast-tray (an absolute value only), else
// /tmp/vellumcast-tray-<uid>; made when missing, refused ("unsafe runtime
// folder %s") unless it is a folder of this user's, not a link, that no
// one else may enter.
Result<std::string> runtime_dir();
// The same check for a given folder.
Status private_dir(const std::string& dir);

class Instance {
 public:
  // The lock when no other tray of this user holds it; nullptr when one
  // does.
  static Result<std::unique_ptr<Instance>> acquire(const std::string& dir);
  // Stops listening, removes the socket and releases the lock.
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Listens on control.sock (a stale one is removed first: the lock says
  // no tray owns it); each line a peer of this user sends goes to on_line,
  // on the listener's thread.
  Status listen(std::function<void(std::string_view line)> on_line);

 private:
  Instance(std::string dir, io::Fd lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}
  void serve();

  const std::string dir_;
  io::Fd lock_;
  io::Fd listener_;
  io::Fd wake_r_, wake_w_;
  std::function<void(std::string_view)> on_line_;
  std::thread thread_;
};

// Whether a tray of this user holds the lock now.
bool running(const std::string& dir);
// Sends one line to the running tray.
Status send_line(const std::string& dir, std::string_view line);
// Sends "open", trying again for up to retry while the first tray sets up.
Status send_open(const std::string& dir, Duration retry = std::chrono::seconds(2));
// Asks the running tray to quit and waits (up to 10 s, looking every
// 50 ms) until it has let go of the lock; success at once when no tray
// runs.
Status quit_existing(const std::string& dir, Duration limit = std::chrono::seconds(10));

}  // namespace vc::tray
