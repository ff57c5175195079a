// The scanner: the one writer of media files' presence, probe fields and
// parsed names. One scan task per library (libraries side by side, the
// folders of one library one after another); requests that arrive while a
// library is scanned fold into one queued scope; FFprobe runs of all scans
// together share the probe slots.
//
//   scanner::Scanner sc(q, prober, bus, log, opts);
//   Worker w = Worker::start(root, [&](const Context& ctx) { sc.run(ctx); });
//   sc.enqueue(lib_id, scanner::Scope::whole());   // a library, now
//   sc.request_paths(lib_id, {"/films/New (2024)"});
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "base/worker.h"
#include "db/library_queries.h"
#include "db/media_file_queries.h"
#include "db/statements.h"
#include "events/events.h"
#include "platform/notifier.h"
#include "probe/probe.h"
#include "scanner/sync.h"
#include "sidecars/index.h"

namespace vc::settings {
class Store;
}

namespace vc::scanner {

constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

inline constexpr std::string_view kScanStarted = "scan.started";
inline constexpr std::string_view kScanProgress = "scan.progress";
inline constexpr std::string_view kScanFinished = "scan.finished";
inline constexpr std::string_view kScanFailed = "scan.failed";

struct ScanStarted {
  int64_t library_id = 0;
  int64_t total = 0;
};
BOOST_DESCRIBE_STRUCT(ScanStarted, (), (library_id, total))

struct ScanProgress {
  int64_t library_id = 0;
  int64_t scanned = 0;
  int64_t total = 0;
  std::string current;  // relative to the folder root, "/"-separated
  static constexpr json::FieldOption json_options[] = {{"current", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(ScanProgress, (), (library_id, scanned, total, current))

struct ScanFinished {
  int64_t library_id = 0;
  int64_t added = 0;
  int64_t updated = 0;
  int64_t unchanged = 0;
  int64_t reparsed = 0;
  int64_t missing = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
  int64_t restored = 0;
  bool partial = false;
  int64_t duration_ms = 0;
  // The scan published "library.changed" itself; never in the JSON (the
  // matcher reads it from the event's in-process record).
  bool announced = false;
};
BOOST_DESCRIBE_STRUCT(ScanFinished, (),
                      (library_id, added, updated, unchanged, reparsed, missing, skipped, failed,
                       restored, partial, duration_ms))

struct ScanFailed {
  int64_t library_id = 0;
  std::string folder;
  std::string error;
  static constexpr json::FieldOption json_options[] = {{"folder", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(ScanFailed, (), (library_id, folder, error))

struct LibraryChanged {
  int64_t library_id = 0;
};
BOOST_DESCRIBE_STRUCT(LibraryChanged, (), (library_id))

// The keep-alive payload of the event stream's "ping".
struct Ping {
  std::string time;
};
BOOST_DESCRIBE_STRUCT(Ping, (), (time))

// How far the watcher covers a library or one of its folders.
struct WatchStatus {
  std::string state = "off";  // "watching", "partial" or "off"
  int64_t folders = 0;        // directories watched
  int64_t unwatched = 0;      // directories found but not watched
  friend bool operator==(const WatchStatus&, const WatchStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(WatchStatus, (), (state, folders, unwatched))

// A path scope never holds more than this many paths; more make it whole.
inline constexpr size_t kMaxScopePaths = 256;

// Cleans, drops duplicates and paths below another of the list, sorts.
std::vector<std::string> collapse(std::vector<std::string> paths);

// What one scan covers: the whole library, or some paths of it.
struct Scope {
  bool full = false;
  std::vector<std::string> paths;  // only when !full

  static Scope whole() { return {true, {}}; }
  static Scope of(std::vector<std::string> paths);
  void merge(const Scope& other);
};

struct Options {
  int64_t workers = 4;                  // probe slots across all scans; below 1 becomes 1
  Duration stable_for{0};               // files changed this recently are left for later
  Duration interval{0};                 // scheduled full scans; 0 or less: none
  Duration debounce{0};                 // the watcher's quiet time; 0 becomes 5 s
  std::function<bool()> matches_after;  // whether matching follows a change
  sidecars::Index* sidecars = nullptr;
  std::function<Status(const Context&, const std::string&)> reach;  // may be absent
  Clock* clock = nullptr;                                           // the system clock when absent
  // Runs fn once after d on a task the scanner joins when stopped; tests
  // pass their own. Absent: a timer of the scanner's own.
  std::function<void(Duration, std::function<void()>)> after;
  // Makes the watcher's notifier; absent: the system's.
  std::function<Result<std::unique_ptr<platform::Notifier>>()> notifier;
  int64_t watch_limit = 0;  // most directories watched; 0: no limit of ours
};

// The scheduled-scan period: the setting "scan.interval_minutes" when it is
// a whole number of at least 1, else fallback.
Duration scan_interval(const Context& ctx, const settings::Store& store, Duration fallback);

// A scan asked of a server that runs no scanner; tested by identity.
inline const Sentinel kErrNotRunning{ErrorKind::Unavailable, "scanner not running"};

// A scan's failure the database could not keep (a full disk refuses that
// write too): the library's last scan error all the same, until an error
// or a whole scan of the library is stored again.
struct UnsavedScanError {
  std::string text;
  Time at;
};

// What the rest of the server asks of the scanner: the Scanner, or
// ScannerOff on a server that runs none.
class ScanRequests {
 public:
  virtual ~ScanRequests() = default;
  // Queues a whole scan of the library.
  virtual Status scan_whole(int64_t library_id) = 0;
  // The library's progress, true only while an announced scan of it runs.
  virtual std::pair<ScanProgress, bool> progress(int64_t library_id) const = 0;
  virtual WatchStatus watch_status(int64_t library_id) const = 0;
  virtual WatchStatus folder_watch_status(std::string_view folder) const = 0;
  // The library's last scan error when storing it failed; none otherwise.
  virtual std::optional<UnsavedScanError> unsaved_error(int64_t library_id) const = 0;
  // The scheduled-scan period, and a new one from now on.
  virtual Duration interval() const = 0;
  virtual void set_interval(Duration d) = 0;
  // Holds a library while its folders change (Scanner::hold).
  virtual Status hold(const Context& ctx, int64_t library_id) = 0;
  virtual void release(int64_t library_id) = 0;
};

// The scanner of a server that runs none: a scan asked for is
// kErrNotRunning, nothing is scanned or watched (every status "off", the
// period 0), and holds hold nothing back.
class ScannerOff final : public ScanRequests {
 public:
  Status scan_whole(int64_t) override { return fail(Error(kErrNotRunning)); }
  std::pair<ScanProgress, bool> progress(int64_t) const override { return {}; }
  WatchStatus watch_status(int64_t) const override { return {}; }
  WatchStatus folder_watch_status(std::string_view) const override { return {}; }
  std::optional<UnsavedScanError> unsaved_error(int64_t) const override { return std::nullopt; }
  Duration interval() const override { return Duration{0}; }
  void set_interval(Duration) override {}
  Status hold(const Context&, int64_t) override { return ok(); }
  void release(int64_t) override {}
};

class Scanner final : public ScanRequests {
 public:
  using Statements = db::Statements<db::LibraryQueries, db::MediaFileQueries>;
  Scanner(Statements q, probe::Interface& prober, events::Bus& bus, log::Logger log, Options opts);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The main loop: scans every library 1 s after it starts and then on the
  // schedule; returns when ctx ends, after every task it started has ended.
  void run(const Context& ctx);
  Duration interval() const override;
  void set_interval(Duration d) override;

  void request_all();
  void request_paths(int64_t library_id, std::vector<std::string> paths);
  void enqueue(int64_t library_id, Scope scope);
  Status scan_whole(int64_t library_id) override {
    enqueue(library_id, Scope::whole());
    return ok();
  }
  std::pair<ScanProgress, bool> progress(int64_t library_id) const override;

  // The watcher's loop, run by run() on a task of its own (tests run it
  // alone); returns when ctx ends.
  void run_watcher(const Context& ctx);
  WatchStatus watch_status(int64_t library_id) const override;
  WatchStatus folder_watch_status(std::string_view folder) const override;
  std::optional<UnsavedScanError> unsaved_error(int64_t library_id) const override;

  // Holds a library while its folders change: a running scan of it is
  // stopped and awaited, and no scan of it starts until the last hold is
  // released; requests made meanwhile queue and run after that. Fails with
  // ctx's error (and holds nothing) when ctx ends first.
  Status hold(const Context& ctx, int64_t library_id) override;
  void release(int64_t library_id) override;

  // Ends every scan and joins every task and timer the scanner started.
  void stop();
  // Waits until no library is being scanned or ctx ends (tests, tools).
  bool wait_idle(const Context& ctx) const;

  // One folder of a library for one scope (other_roots: the cleaned paths
  // of the library's other folders, whose files this scan never touches).
  Result<ScanFinished> scan_folder(const Context& ctx, const std::vector<std::string>& other_roots,
                                   const Scope& scope, const db::Library& lib,
                                   const db::LibraryFolder& folder);
  // Every folder of a library, one after another.
  Status scan(const Context& ctx, const Scope& scope, const db::Library& lib);

 private:
  struct State : PassHolds {
    std::optional<Scope> queued;
    ScanProgress progress;
  };

  // Starts the library's task with scope.
  void start_locked(int64_t library_id, Scope scope);

  Context context() const;
  void run_loop(int64_t library_id, Scope scope);
  void set_progress(int64_t library_id, int64_t scanned, int64_t total, std::string current);
  void clear_progress(int64_t library_id);
  void start_timer(Duration d, std::function<void()> fn);
  void set_scan_error(const Context& ctx, int64_t library_id, int64_t folder_id,
                      const std::string& text);
  // The library's scan error is in the database again (stored, or cleared
  // by a whole scan): nothing of it is kept here.
  void forget_unsaved(int64_t library_id);
  // Whether a failed folder scan logs "scan skipped" with its reason.
  enum class FailLog { Warn, Quiet };
  // Whether the folder's scan error is stored even when the scan's context
  // ended (the root was seen missing before the stop) or only when it did not.
  enum class FailRecord { Always, UnlessStopped };
  Result<ScanFinished> fail_scan(const Context& ctx, const log::Logger& flog,
                                 const db::Library& lib, const db::LibraryFolder& folder,
                                 const std::string& root, const Error& err, FailLog logging,
                                 FailRecord record);
  Time now() const { return clock_->now(); }

  friend class Watcher;
  // Whether a whole walk of the folder (cleaned) began within the last
  // `within`, or a whole scan of its library waits to start: a folder the
  // watcher has just begun to watch then needs no scan of the watcher's.
  bool walked_within(int64_t library_id, std::string_view root, Duration within) const;
  void set_watch(int64_t library_id, const WatchStatus& status,
                 const std::vector<std::string>& gone_roots,
                 const std::vector<std::pair<std::string, WatchStatus>>& roots);

  Statements q_;
  probe::Interface& probe_;
  events::Bus& bus_;
  log::Logger log_;
  Options opts_;
  Clock* clock_;
  Slots probes_;
  CancelSource base_;  // never ends until stop(): scans before run() use it

  mutable std::mutex mu_;
  mutable std::condition_variable idle_cv_;
  Context ctx_;                                                   // guarded by mu_
  std::map<int64_t, State> states_;                               // guarded by mu_
  std::map<int64_t, WatchStatus> watch_;                          // guarded by mu_
  std::map<int64_t, UnsavedScanError> unsaved_;                   // guarded by mu_
  std::map<std::string, WatchStatus, std::less<>> folder_watch_;  // guarded by mu_
  Duration interval_;                                             // guarded by mu_
  bool retimed_ = false;                                          // guarded by mu_
  bool stopping_ = false;                                         // guarded by mu_
  std::unique_ptr<CancelSource> run_src_;                         // guarded by mu_
  // When the last whole walk of each folder (cleaned) that listed it
  // began; guarded by mu_.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> walked_;
  std::condition_variable run_cv_;
  TaskSet tasks_;   // the libraries' scan tasks (one running per library)
  TaskSet timers_;  // the timers of start_timer; they end with base_
};

}  // namespace vc::scanner
