// One server child of the tray: started through the platform layer (its
// own process group, a parent-death signal, nothing inherited but its three
// streams), its standard input a pipe whose end asks it to shut down, both
// outputs one pipe copied into the log, its end result waited for on a
// thread of its own.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "platform/process.h"

namespace vc::tray {

struct ChildSpec {
  std::string executable;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string dir;
  io::Writer* output = nullptr;  // both streams, whole writes in order; not owned
  // Called once on the waiting thread when the child has ended.
  std::function<void()> on_end;
};

class ServerChild {
 public:
  static Result<std::unique_ptr<ServerChild>> start(ChildSpec spec);
  // Closes (see close).
  ~ServerChild();
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  pid_t pid() const { return process_.pid(); }
  // The end result once the child has ended.
  std::optional<platform::ExitStatus> ended() const;
  // Closes the child's input, waits up to timeout for its end, then kills
  // its group and waits; returns once it has ended.
  platform::ExitStatus stop(Duration timeout);
  // Kills the group if the child still runs, closes the input, waits for it
  // and for the output copy. The kill comes first: a child that saw its
  // input end first could take it for a clean stop and exit 0 instead.
  void close();

 private:
  ServerChild(platform::Process p, io::Fd input, io::Fd output, ChildSpec spec);
  void close_input();

  platform::Process process_;
  ChildSpec spec_;
  std::mutex mu_;
  io::Fd input_;  // guarded by mu_; the writing end of the child's input
  mutable std::mutex end_mu_;
  std::condition_variable end_cv_;
  std::optional<platform::ExitStatus> end_;  // guarded by end_mu_
  std::thread copier_;
  std::thread waiter_;
};

}  // namespace vc::tray
