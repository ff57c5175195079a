// Child processes without a shell: the program and its arguments go to
// execve as a list. Every child runs in its own process group (so a kill
// reaches whatever it started too) and carries a parent-death signal, so no
// child outlives the server however the server ends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vc::platform {

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code; -1 when the child was ended by a signal
  int signal = 0;  // the ending signal, 0 when it exited
  bool core_dumped = false;

  bool success() const { return signal == 0 && code == 0; }
  // "exit status 1", "signal: killed".
  std::string text() const;
};

struct ProcessSpec {
  std::string program;            // full path, or a bare name looked up on PATH
  std::vector<std::string> args;  // without the program name
  std::string dir;                // working directory; empty keeps the server's
  bool low_priority = false;      // niceness raised by 10 (at most 19)
  // Descriptors the child gets as its standard streams; -1 means /dev/null.
  // They are duplicated, the caller keeps (and closes) its own.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child's whole environment ("NAME=value" each); unset keeps the
  // server's own.
  std::optional<std::vector<std::string>> env;
  // A program that is to outlive this one: it starts in a session of its
  // own and carries no parent-death signal.
  bool detached = false;
};

// Raises the calling thread's niceness by 10 (at most 19), for background
// work that must give way to requests; threads it starts inherit it. Child
// processes do not: they are forked at the server's own priority, lowered
// only when their spec asks (low_priority).
void lower_thread_priority();

// The full path execve would run for a bare name (the first executable file
// of that name on PATH); a name with a slash is returned as it is.
Result<std::string> look_path(std::string_view name);

// One started child. Move-only; destroying a child that was not waited for
// kills its group and reaps it, so no zombie is left behind.
class Process {
 public:
  // Starts the child from the layer's long-lived spawner thread (the
  // parent-death signal fires when the spawning thread ends, so that thread
  // never ends). Errors: program not found, not executable, bad folder.
  static Result<Process> spawn(const ProcessSpec& spec);

  Process(Process&&) noexcept = default;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const;
  // SIGKILL to the child's whole process group; does nothing once reaped.
  // Safe from any thread, also while another thread waits.
  void kill_group() const;
  // Blocks until the child exits and reaps it; later calls return the same.
  // When kill_rest (asked once the leader has exited, before it is reaped)
  // says so, the rest of the child's group is killed too: grandchildren that
  // still hold its pipes.
  ExitStatus wait(const std::function<bool()>& kill_rest = {});
  // Lets a detached child go on alone: it is neither killed nor waited for
  // (this program is about to end, and the system reaps it then).
  void disown() { state_.reset(); }

 private:
  struct State;
  explicit Process(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vc::platform
