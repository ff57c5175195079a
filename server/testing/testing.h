// Test support shared by every package's tests: temporary folders, a fake
// clock and small helpers. Linked into test programs only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace vc::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// A clock that only moves when told to, or when something sleeps on it:
// sleep() advances time by the asked duration at once and records it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::from_civil(2026, 3, 5, 7, 8, 9)) : now_(start) {}

  Time now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  bool sleep(const Context& ctx, Duration d) override;

  void advance(Duration d);
  std::vector<Duration> sleeps() const;

 private:
  mutable std::mutex mu_;
  Time now_;                      // guarded by mu_
  Duration steady_offset_{0};     // guarded by mu_
  std::vector<Duration> sleeps_;  // guarded by mu_
};

// The system's wall clock and sleeps, with a steady clock that moves one
// fixed step at every reading: a span measured between two readings is one
// step (and one more for each reading taken meanwhile), however loaded the
// machine is.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(Duration step) : step_(step) {}
  Time now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  bool sleep(const Context& ctx, Duration d) override;

 private:
  const Duration step_;
  std::mutex mu_;
  Duration steady_{0};  // guarded by mu_
};

// Keeps every log record handed to it, for tests that check what a
// component logged (or that it logged nothing).
class LogRecorder final : public log::Handler {
 public:
  bool enabled(int) const override { return true; }
  void handle(const log::Record& record) override;
  // The messages logged so far, in order.
  std::vector<std::string> messages() const;
  std::vector<log::Record> records() const;
  // How many records carry this message.
  int count(std::string_view message) const;
  // A logger writing here.
  static std::pair<log::Logger, std::shared_ptr<LogRecorder>> make();

 private:
  mutable std::mutex mu_;
  std::vector<log::Record> records_;  // guarded by mu_
};

// The whole text of one gzip stream, of any size. A damaged or cut-off
// stream, or bytes after its end, is an error, so a test never compares
// against half a body.
Result<std::string> gunzip(std::string_view in);

// Waits for a state another thread or process reaches without telling
// anyone: true once pred() holds, false when limit passes first, so a fault
// fails the test instead of hanging it. Code that can signal (a latch, a
// promise, a done signal) is awaited directly instead.
bool eventually(const std::function<bool()>& pred, Duration limit = std::chrono::seconds(20));

// The source tree's root (set by the test runner), for fixture files.
std::string source_dir();

// Puts at path the file make writes, making it once for every test process
// of a run: ctest runs each test of the FFmpeg-heavy packages in a process
// of its own, and a fixture film made "once a program" was made again for
// each of them. The first process to ask for key makes it in the run's
// shared folder (VC_TEST_SHARED_DIR, which ctest sets to one in the build
// folder), under a lock, so a process asking meanwhile waits for it; every
// ask copies it from there, so a test may change its own copy. The key
// names all the file depends on (command_key). Without the folder, make
// writes path itself.
Status made_once(const std::string& path, std::string_view key,
                 const std::function<Status(const std::string&)>& make);

// A key for made_once: the program as found on PATH (its path, size and
// change time, so a new FFmpeg makes the files again) and its arguments.
std::string command_key(std::string_view program, const std::vector<std::string>& args);

}  // namespace vc::testing
