// The play-log keeper: every play's own numbered, bounded log. Capture
// (keep) takes records at info or above that name a play or a playback
// session, scrubs them and puts them on a bounded queue without ever
// waiting; the writer stores them in batches, one transaction a batch, and
// the follower adds lines of its own from the tracker's activity events
// (starts, stops, jumps and waits). Lines are kept by the play's public id
// and leave with the play's row; logs of plays that never got a row are
// pruned after a day. Reading and explaining a play's log are below.
#pragma once

#include <atomic>
#include <boost/describe.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ai/gateway.h"
#include "base/context.h"
#include "base/log.h"
#include "base/log_handlers.h"
#include "base/time.h"
#include "db/play_log_queries.h"
#include "db/statements.h"
#include "events/events.h"
#include "playlog/queue.h"

namespace vc::playlog {

constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

inline const Sentinel kErrNoPlay{ErrorKind::NotFound, "no such play"};
inline const Sentinel kErrNoLines{ErrorKind::Conflict, "no log lines kept for the play"};

inline constexpr size_t kQueueSize = 4096;
// Lines of a record's converter output that are kept, the last ones.
inline constexpr size_t kConverterLines = 12;
inline constexpr size_t kBatchSize = 200;
inline constexpr size_t kCachedSessions = 1024;
// A play keeps its first kKeptHead lines and its latest ones, kKeptLines in all.
inline constexpr int64_t kKeptHead = 100;
inline constexpr int64_t kKeptLines = 300;

// One captured line on its way to the database.
struct Entry {
  Time at;
  int level = 0;
  std::string area;
  std::string line;
  std::string data;     // a wait's JSON; empty for every other line
  std::string session;  // the playback session the record names
  std::string play;     // the play's public id the record names
};

struct Options {
  std::optional<db::Statements<db::PlayLogQueries>> queries;
  // A playback session's play id, empty when unknown; may be absent.
  std::function<std::string(const std::string& session)> resolve;
  events::Bus* bus = nullptr;            // absent: no lines of its own
  std::shared_ptr<ai::Gateway> gateway;  // absent: Off
  std::optional<log::Logger> log;        // absent: the process logger
  Clock* clock = nullptr;                // absent: the system clock
  Duration batch_every = std::chrono::milliseconds(500);
};

// One kept line as read back.
struct Line {
  int64_t n = 0;
  Time at;
  std::string area;
  std::string text;
  bool marked = false;  // the kept explanation points at it
  int64_t level = 0;
  std::string data;
};

// A wait of the player, read from a wait line.
struct Wait {
  int64_t position_ms = 0;
  int64_t waited_ms = 0;
  std::optional<int64_t> after_seek_ms;
  static constexpr json::FieldOption json_options[] = {{"after_seek_ms", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Wait, (), (position_ms, waited_ms, after_seek_ms))

// A model's explanation of one play, kept once with the play.
struct Explanation {
  std::string summary;
  std::string cause;
  std::string to_try;
  std::string not_cause;
  std::vector<int64_t> lines;
  int64_t lines_in = 0;
  Time made_at;
  std::optional<ai::StatusKey> key;
  // "try" is a keyword, so the member has a name of its own.
  static constexpr json::FieldOption json_options[] = {
      {"to_try", 0, "try"}, {"not_cause", json::kOmitEmpty}, {"key", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Explanation, (),
                      (summary, cause, to_try, not_cause, lines, lines_in, made_at, key))

struct LogView {
  int64_t play_id = 0;
  std::vector<Line> lines;
  int64_t total = 0;
  std::vector<Wait> waits;
  std::optional<Explanation> explanation;
  std::string sends;
  std::string not_sent;
};

// A play's kept log as Activity's play page reads it: the keeper, or
// LogsOff on a server that keeps none.
class Logs {
 public:
  virtual ~Logs() = default;
  // The play's kept lines (all, or those worth reading first), its waits
  // and its kept explanation. kErrNoPlay for no such play.
  virtual Result<LogView> lines(const Context& ctx, int64_t play_id, bool all) const = 0;
  // The play's explanation: the kept one, else one model call whose answer
  // is kept. kErrNoPlay, kErrNoLines (before the gateway is asked), the
  // gateway's AI failures and AI failures of reason "provider" for an
  // answer that does not read or explains nothing.
  virtual Result<Explanation> explain(const Context& ctx, int64_t play_id, int64_t person_id,
                                      bool admin) const = 0;
};

// The play logs of a server that keeps none: every play's log is empty and
// explaining one is kErrNoLines; both read the play's row first, so a play
// that is not there is still kErrNoPlay.
class LogsOff final : public Logs {
 public:
  explicit LogsOff(const db::PlayLogQueries& plays) : plays_(plays) {}
  Result<LogView> lines(const Context& ctx, int64_t play_id, bool all) const override;
  Result<Explanation> explain(const Context& ctx, int64_t play_id, int64_t person_id,
                              bool admin) const override;

 private:
  const db::PlayLogQueries& plays_;
};

class Keeper final : public log::PlayLogKeeper, public Logs {
 public:
  Keeper();
  ~Keeper() override;
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Capture.
  bool attached() const override { return attached_.load(std::memory_order_acquire); }
  void keep(const log::Record& record) override;

  // Takes the options and switches capture on; run then subscribes to the
  // bus, stores and follows until its context ends. Called once.
  void start(Options options);
  // The writer and the follower, until ctx ends; then what is queued is
  // stored and capture goes off.
  void run(const Context& ctx);

  // Reading and explaining (Logs).
  Result<LogView> lines(const Context& ctx, int64_t play_id, bool all) const override;
  Result<Explanation> explain(const Context& ctx, int64_t play_id, int64_t person_id,
                              bool admin) const override;

  // The hourly prune: logs over a day old whose play never got a row.
  Status prune(const Context& ctx);
  // One activity event as the follower takes it; its thread calls this, and
  // tests do directly to order events against their clock.
  void activity(const events::Event& ev);

 private:
  struct Follow {
    std::string state;
    int64_t pos = 0;
    Time at;
    Time wait_from;  // zero: no wait open
    int64_t wait_pos = 0;
    int64_t seek_to = 0;
    Time seek_at;  // zero: no jump seen
  };

  void queue(Entry e);
  void write(const Context& ctx);
  void follow(const Context& ctx, events::Subscription& sub);
  void flush(std::vector<Entry>& batch);
  Status store(const Context& ctx, const std::vector<Entry>& batch);
  std::string play_of(const Entry& e);
  Time now() const;
  const log::Logger& logger() const;

  BoundedQueue<Entry, kQueueSize> ch_;
  std::atomic<bool> attached_{false};
  std::atomic<uint64_t> queued_{0};
  std::mutex wake_mu_;
  std::condition_variable wake_;  // the writer: a batch is full, or the end

  Options o_;  // set once by start, read-only afterwards

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> sessions_;  // guarded by mu_
  std::deque<std::string> order_;                          // guarded by mu_
  std::unordered_map<std::string, Follow> plays_;          // guarded by mu_
};

// The position of a play as people read it: "1:05", "1:02:05".
std::string position(int64_t ms);
// Control characters other than line feeds as spaces, trimmed, at most n
// code points (the last one "…" when cut).
std::string plain(std::string_view text, size_t n);
// How a play's stored network class is sent to a model: "at home", "away",
// "away, over Tailscale" or "unknown".
std::string network_word(std::string_view stored);

}  // namespace vc::playlog
