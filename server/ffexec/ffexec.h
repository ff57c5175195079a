// The one runner of child programs (ffmpeg, ffprobe, the GPU inventory
// worker): each run is bound to a context and killed with its whole process
// group when that ends, optionally runs at low priority, keeps the last 4 KiB
// of the child's standard error, and turns a failed exit into an ExitError
// that names the tool and quotes the end of its error output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "platform/process.h"

namespace vc::ffexec {

// The newest bytes (at most 4096) of a child's standard error. Safe to write
// from the copying thread while others read it.
class Tail final : public io::Writer {
 public:
  static constexpr size_t kSize = 4096;

  // Keeps the newest kSize bytes; always takes every byte, never fails.
  size_t append(std::string_view data);
  Status write(std::string_view data) override {
    append(data);
    return ok();
  }
  // The last n bytes (all when fewer are kept), white space trimmed.
  std::string last(size_t n) const;
  std::string string() const { return last(kSize); }

 private:
  mutable std::mutex mu_;
  std::string buf_;  // guarded by mu_
};

// The detail record of a child that ran and ended unsuccessfully, found with
// err.as<ffexec::ExitError>(); the error's message is Error().
struct ExitError final : ErrorDetail {
  std::string name;          // base name of the program, without ".exe"
  platform::ExitStatus err;  // the platform's exit status
  std::string tail;          // last 2000 bytes of standard error, trimmed

  // "ffprobe exited: exit status 1: <tail>", or without ": <tail>" when empty.
  std::string error() const;
};

// Bytes written to standard output together with the outcome of the run.
struct Captured {
  std::string out;
  Status status;
};

// One run of one child program: made by Command, configured through the
// public fields, optionally given pipes, started once and waited for once.
class Cmd {
 public:
  Cmd(const Context& ctx, std::string bin, std::vector<std::string> args);
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;
  // A child still running is killed and reaped.
  ~Cmd();

  std::string dir;               // working folder; empty keeps the server's
  io::Writer* Stdout = nullptr;  // not owned; absent discards the output
  io::Reader* Stdin = nullptr;   // not owned; absent gives an empty input. It
                                 // must end or fail on its own: a read that
                                 // blocks forever also blocks Wait.
  bool low_priority = false;     // niceness 10 in the child
  bool awaited = false;          // callers' own bookkeeping; not read here

  // A pipe from the child's standard output / to its standard input, owned by
  // the caller. Called before Start; refused when the stream is already set.
  // Read the output to its end before Wait; close the input when done.
  Result<std::unique_ptr<io::FdReader>> stdout_pipe();
  Result<std::unique_ptr<io::FdWriter>> stdin_pipe();

  Status start();
  // Waits for the child and for the copying of its output (at most 5 s more
  // once the context has ended or the child has exited). A failure exit
  // gives an ExitError; copy failures and other errors come unchanged.
  Status wait();
  Status run();
  Captured output();

  const ffexec::Tail& tail() const { return *tail_; }
  const std::string& bin() const { return bin_; }
  const std::vector<std::string>& args() const { return args_; }
  // The child's pid once started, else -1.
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }

  // How long Wait gives the output copying after exit or cancellation.
  static constexpr auto kWaitDelay = std::chrono::seconds(5);

 private:
  struct Copier;
  Status prepare_fds();
  void finish_copier();

  Context ctx_;
  std::string bin_;
  std::vector<std::string> args_;
  std::shared_ptr<ffexec::Tail> tail_ = std::make_shared<ffexec::Tail>();

  bool started_ = false;
  bool waited_ = false;
  bool stdout_piped_ = false;
  bool stdin_piped_ = false;
  io::Fd child_stdin_, child_stdout_;  // the child's ends of caller pipes
  std::optional<platform::Process> proc_;
  Context::Callback cancel_hook_;
  std::unique_ptr<Copier> copier_;
};

// Makes the record; nothing is started.
std::unique_ptr<Cmd> command(const Context& ctx, std::string bin, std::vector<std::string> args);

// "-nostdin", "-hide_banner", "-loglevel", "error", then args.
std::vector<std::string> ffmpeg_args(const std::vector<std::string>& args);

// Milliseconds as seconds with three decimals: 1500 → "1.500".
std::string seconds(int64_t milliseconds);

// A tool's error output as one line for a message: trimmed, cut before its
// first line break, trimmed again.
std::string first_line(std::string_view text);

// True when a failed run is the input file's fault rather than the tool's.
bool ran_on_file(const Error& err, std::string_view tail);

}  // namespace vc::ffexec
