// The activity tracker: every running play of a library file, in memory,
// from the playback request that starts it until the player stops, goes
// silent or the server stops it; and the store that keeps each recorded
// play as a row of `plays` with its device, history item and daily and
// monthly totals.
//
// Locks: user_mu_ (shared by begin, exclusive by forget_user) is taken
// before mu_. Under mu_ only the tables and the live records are touched;
// statements, the playback manager, on_end and the bus are called after
// release, on values copied under the lock. Whoever removes a play from
// the live table ends it, once.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "activity/history.h"
#include "activity/records.h"
#include "activity/stats.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "db/activity_queries.h"
#include "db/activity_stats_queries.h"
#include "db/history_queries.h"
#include "db/statements.h"
namespace vc::events {
class Bus;
}

namespace vc::activity {

// The playback manager as the tracker sees it.
class Sessions {
 public:
  virtual ~Sessions() = default;
  // The converting session serving a stream, when it exists.
  virtual std::optional<Transcode> get(const std::string& session_id) = 0;
  // Drops the conversion claim of that person's sessions of the play.
  virtual void release_play(const std::string& play_id, int64_t user_id) = 0;
  virtual void stop(const std::string& session_id) = 0;
  // Stops every session of the play that belongs to that person.
  virtual void stop_play(const std::string& play_id, int64_t user_id) = 0;
};

// The statements the tracker reads and writes.
using TrackerStatements =
    db::Statements<db::ActivityQueries, db::ActivityStatsQueries, db::HistoryQueries>;

struct TrackerOptions {
  // Absent: no person is checked and nothing is stored.
  std::optional<TrackerStatements> queries;
  events::Bus* bus = nullptr;  // absent: nothing is published
  std::optional<log::Logger> log;
  Sessions* sessions = nullptr;  // absent: the session steps are skipped
  Clock* clock = nullptr;        // the system clock when absent
  // Called once for every play that leaves the live table (the upload
  // limiter's release of the booking under the play id), except a play
  // replaced by a new begin of the same id: the id's booking then belongs
  // to the new play.
  std::function<void(const std::string& play_id)> on_end;
  // Whether a play may step up now to a stream needing need_bps (the upload
  // limiter's check; remote: the client is away from home). Absent: always.
  std::function<bool(const std::string& play_id, bool remote, int64_t need_bps)> upgrade_ready;
  Config config;
};

// What the play start asks of a running play's automatic quality.
struct AutoHint {
  std::string step;  // empty: let the rules choose the start step
  std::string reason;
  int64_t estimate = 0;
  int64_t proven = 0;
};

// The watched point and length of a live play.
struct WatchedPoint {
  int64_t watched_at_ms = 0;
  int64_t duration_ms = 0;
};

struct LiveView {
  std::vector<LivePlay> plays;  // oldest start first
  Summary summary;
};

// End reasons, as stored in plays.end_reason and sent in activity.stopped.
inline constexpr std::string_view kEndStopped = "stopped";
inline constexpr std::string_view kEndEnded = "ended";
inline constexpr std::string_view kEndClosed = "closed";
inline constexpr std::string_view kEndTimeout = "timeout";
inline constexpr std::string_view kEndTerminated = "terminated";

// The stop message of a play whose title a limit change took away.
inline constexpr std::string_view kTitleGone = "This title isn't available any more.";

// The tracker as the activity pages reach it: now playing, stopping a play,
// the history and the statistics; an Off form on a server without it.
class Records {
 public:
  virtual ~Records() = default;
  // ok while activity is tracked; the refusal to answer when it is not.
  virtual Status usable() const = 0;
  // Stops a live play from the server's side; kNoSuchPlay when not live.
  virtual Status terminate(const Context& ctx, const std::string& play_id, std::string message) = 0;
  // The now-playing view: everybody's plays when all or in household mode
  // (other people's addresses then hidden unless all), else the person's.
  virtual LiveView live(int64_t user_id, bool all) const = 0;
  // An admin's delete of finished plays by id and whole groups by group id;
  // the number deleted.
  virtual Result<int64_t> Delete(const Context& ctx, std::span<const int64_t> play_ids,
                                 std::span<const int64_t> group_ids) = 0;
  // One page, newest first; kInvalidCursor for a cursor that does not read.
  virtual Result<Page> history(const Context& ctx, const Filter& f) const = 0;
  // Every finished play of a group, oldest first, with stream detail;
  // person_id 0 for anyone's.
  virtual Result<std::vector<HistoryRow>> history_group(const Context& ctx, int64_t group_id,
                                                        int64_t person_id) const = 0;
  // Every row the filter matches, newest first, at most max_rows; stops at
  // the first error of fn.
  virtual Status each(const Context& ctx, Filter f, int64_t max_rows,
                      const std::function<Status(const HistoryRow&)>& fn) const = 0;
  // The files of the person's plays of unmatched files.
  virtual Result<std::vector<int64_t>> played_files(const Context& ctx,
                                                    int64_t person_id) const = 0;
  virtual Result<Cards> cards(const Context& ctx, const StatsQuery& q) const = 0;
  virtual Result<Series> series(const Context& ctx, const SeriesQuery& q) const = 0;
  // Seven rows (Sunday first) of 24 hours of finished plays.
  virtual Result<Heatmap> heatmap(const Context& ctx, int days, bool by_time, int64_t user_id,
                                  const std::optional<Visible>& visible) const = 0;
  // Every account with its all-time totals and what it played last.
  virtual Result<std::vector<UserSummary>> users(const Context& ctx) const = 0;
  // One person in detail; db::kNoRows when no account has the id.
  virtual Result<UserDetail> user_for(const Context& ctx, int64_t person_id,
                                      const std::optional<Visible>& visible) const = 0;
};

// The tracker as a play's start reaches it (the play start, the tray's
// local status, the automatic subtitle route's check that the play still
// runs); Off on a server that tracks no plays.
class LivePlays {
 public:
  virtual ~LivePlays() = default;
  // Whether plays are tracked. Without: a start only makes its play's id,
  // books no upload and gives no file stream a play to count.
  virtual bool tracks() const = 0;
  // Starts tracking a play and gives its id (Tracker::begin).
  virtual Result<std::string> begin(const Context& ctx, PlayStart start) = 0;
  // The same play goes on with a new stream (Tracker::continue_with_switch).
  virtual Status continue_with_switch(const Context& ctx, const std::string& play_id,
                                      int64_t user_id, int64_t file_id, int64_t duration_ms,
                                      int64_t watched_at_ms, Stream stream,
                                      uint64_t generation) = 0;
  // Whether a new stream with this switch generation is the switch the
  // tracker proposed to that person's play of that file.
  virtual bool validate_switch(const std::string& play_id, int64_t user_id, int64_t file_id,
                               uint64_t generation) const = 0;
  // The step a new stream of the play should start at, and the device
  // link's measurements; empty when nothing is known.
  virtual AutoHint auto_hint(const std::string& play_id, int64_t user_id, int64_t file_id,
                             std::string_view device_key, uint64_t generation,
                             std::string_view address) const = 0;
  // TerminatedError for a stopped id; ok for the same play; kNoSuchPlay
  // otherwise.
  virtual Status known(const std::string& play_id, int64_t user_id, int64_t file_id) const = 0;
  // The now-playing view (Records::live).
  virtual LiveView live(int64_t user_id, bool all) const = 0;
};

// A play's media bytes as the file stream and the session media serve
// them; Off on a server that tracks no plays.
class Streams {
 public:
  virtual ~Streams() = default;
  // Whether bytes sent are counted; without, a response only passes its
  // writes on.
  virtual bool counts() const = 0;
  // While serving file bytes (Tracker::check_stream).
  virtual Status check_stream(const std::string& play_id, int64_t user_id,
                              int64_t file_id) const = 0;
  // Bytes sent for a play. False only for a stopped play: stop sending.
  virtual bool add_bytes(std::string_view play_id, int64_t n) = 0;
};

// The tracker's settings and stored plays as Settings and a library's
// removal reach them; Off on a server that tracks no plays.
class Upkeep {
 public:
  virtual ~Upkeep() = default;
  // Saved activity settings, taken at once.
  virtual void set_config(Config cfg) = 0;
  // The finished plays a trim keeping `days` days would delete now.
  virtual Result<int64_t> count_older_than(const Context& ctx, int days) const = 0;
  // The plays of a library, open ones included.
  virtual Result<int64_t> count_library_plays(const Context& ctx, int64_t library_id) const = 0;
};

// Every face of the tracker, as the server's composition holds it: the
// tracker, or an Off form on a server that tracks no plays. The live faces
// are virtual bases, so an Off form of the activity pages can take them
// from activity::Off.
class Faces : public Records,
              public virtual LivePlays,
              public virtual Streams,
              public virtual Upkeep {};

// The live faces of a server that tracks no plays: plays are not tracked,
// a play's id is only made, no switch is accepted and automatic quality
// starts from the network class alone; no byte is counted, no play is
// known, and every count is 0.
class Off : public virtual LivePlays, public virtual Streams, public virtual Upkeep {
 public:
  bool tracks() const override { return false; }
  Result<std::string> begin(const Context& ctx, PlayStart start) override;
  Status continue_with_switch(const Context& ctx, const std::string& play_id, int64_t user_id,
                              int64_t file_id, int64_t duration_ms, int64_t watched_at_ms,
                              Stream stream, uint64_t generation) override;
  bool validate_switch(const std::string&, int64_t, int64_t, uint64_t) const override {
    return false;
  }
  AutoHint auto_hint(const std::string&, int64_t, int64_t, std::string_view, uint64_t,
                     std::string_view) const override {
    return {};
  }
  Status known(const std::string& play_id, int64_t user_id, int64_t file_id) const override;
  LiveView live(int64_t, bool) const override { return {}; }
  bool counts() const override { return false; }
  Status check_stream(const std::string&, int64_t, int64_t) const override { return ok(); }
  bool add_bytes(std::string_view, int64_t) override { return true; }
  void set_config(Config) override {}
  Result<int64_t> count_older_than(const Context&, int) const override { return 0; }
  Result<int64_t> count_library_plays(const Context&, int64_t) const override { return 0; }
};

// The live faces of a server that tracks no plays, for a record that takes
// one of them; one for every such record.
Off& off();

class Tracker final : public Faces {
 public:
  explicit Tracker(TrackerOptions options);
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Starts tracking a play and gives its id (start.id, or a new one). With a
  // database the person must exist and a recorded play gets its row first
  // ("upsert device: …", "upsert history item: …", "insert play: …"); on
  // failure nothing is tracked. A live play of the same person with the
  // same id is ended ("stopped") before it is replaced; one of another
  // person goes on and the begin fails with kPlayIdInUse.
  Result<std::string> begin(const Context& ctx, PlayStart start) override;
  // The same play goes on with a new stream. TerminatedError for a stopped
  // play, kNoSuchPlay, kStaleSwitch for a generation the tracker did not
  // propose.
  Status continue_with_switch(const Context& ctx, const std::string& play_id, int64_t user_id,
                              int64_t file_id, int64_t duration_ms, int64_t watched_at_ms,
                              Stream stream, uint64_t generation) override;
  // One player report. A stopped play gets a "stop" directive; the only
  // error is kNoSuchPlay.
  Result<std::optional<Directive>> heartbeat(const Context& ctx, const std::string& play_id,
                                             int64_t user_id, int64_t file_id, const Beat& beat);
  // Whether a new stream with this switch generation is the switch the
  // tracker proposed to that person's play of that file (always for 0).
  bool validate_switch(const std::string& play_id, int64_t user_id, int64_t file_id,
                       uint64_t generation) const override;
  // The step a new stream of the play should start at, or for another play
  // id the last link measurements of the device at that address (6 hours).
  AutoHint auto_hint(const std::string& play_id, int64_t user_id, int64_t file_id,
                     std::string_view device_key, uint64_t generation,
                     std::string_view address) const override;
  // The watched point and length of that person's live play of that file.
  std::optional<WatchedPoint> watched_at(const std::string& play_id, int64_t user_id,
                                         int64_t file_id) const;
  // TerminatedError for a stopped id; ok for the same play; kNoSuchPlay
  // otherwise.
  Status known(const std::string& play_id, int64_t user_id, int64_t file_id) const override;
  // While serving file bytes: TerminatedError for a stopped id, kNoSuchPlay
  // when the id is live for another person or file, ok otherwise (an id the
  // tracker never saw is allowed).
  Status check_stream(const std::string& play_id, int64_t user_id, int64_t file_id) const override;
  // After an account is deleted: drops that person's plays without ending
  // their rows (they go with the account); their players are told
  // "Account deleted.".
  void forget_user(int64_t user_id);
  // Bytes sent for a play. False only for a stopped play: stop sending.
  bool add_bytes(std::string_view play_id, int64_t n) override;
  // The upload limiter paces this play (for the next 35 s).
  void mark_server_paced(std::string_view play_id, uint64_t generation);
  // The stop message when the id is among the stopped plays.
  std::optional<std::string> stopped(std::string_view play_id) const;
  // Stops a live play from the server's side; kNoSuchPlay when not live.
  Status terminate(const Context& ctx, const std::string& play_id, std::string message) override;

  // The background loop: closes the rows an earlier run left open, trims,
  // then reaps every 15 s and trims every 6 hours until ctx ends.
  void run(const Context& ctx);
  // One reaper pass at the clock's time: plays silent for more than 120 s
  // end at their last report ("timeout"); stops older than 1 hour are
  // forgotten.
  void reap_once();

  Status usable() const override { return ok(); }
  bool tracks() const override { return true; }
  bool counts() const override { return true; }
  // The number of live plays.
  int playing() const;
  // The now-playing view: everybody's plays when all or in household mode
  // (other people's addresses then hidden unless all), else the person's.
  LiveView live(int64_t user_id, bool all) const override;

  Config config() const;
  // Replaces the settings and raises version().
  void set_config(Config cfg) override;
  // The statistics generation: raised after every change to finished
  // history and every settings change.
  int64_t version() const { return version_.load(); }

  // The store. Without a database each does nothing and gives zero.
  // Closes every open row at its last_seen_at ("timeout").
  Status recover(const Context& ctx);
  // Deletes finished plays older than the retention; the number deleted.
  Result<int64_t> trim(const Context& ctx);
  // The finished plays a trim keeping `days` days would delete now; 0 for
  // days of 0 or less.
  Result<int64_t> count_older_than(const Context& ctx, int days) const override;
  // The plays of a library, open ones included.
  Result<int64_t> count_library_plays(const Context& ctx, int64_t library_id) const override;
  // An admin's delete of finished plays by id and whole groups by group id;
  // the number deleted.
  Result<int64_t> Delete(const Context& ctx, std::span<const int64_t> play_ids,
                         std::span<const int64_t> group_ids) override;

  // History (history.cpp). Without a database: an empty page or list.
  // One page, newest first; kInvalidCursor for a cursor that does not read.
  Result<Page> history(const Context& ctx, const Filter& f) const override;
  // Every finished play of a group, oldest first, with stream detail;
  // person_id 0 for anyone's.
  Result<std::vector<HistoryRow>> history_group(const Context& ctx, int64_t group_id,
                                                int64_t person_id) const override;
  // Every row the filter matches, newest first, at most max_rows; stops at
  // the first error of fn.
  Status each(const Context& ctx, Filter f, int64_t max_rows,
              const std::function<Status(const HistoryRow&)>& fn) const override;
  // The files of the person's plays of unmatched files.
  Result<std::vector<int64_t>> played_files(const Context& ctx, int64_t person_id) const override;

  // Statistics (stats.cpp). Without a viewer's reach the results come from
  // the cache while version() stays.
  Result<Cards> cards(const Context& ctx, const StatsQuery& q) const override;
  Result<Series> series(const Context& ctx, const SeriesQuery& q) const override;
  // Seven rows (Sunday first) of 24 hours of finished plays.
  Result<Heatmap> heatmap(const Context& ctx, int days, bool by_time, int64_t user_id,
                          const std::optional<Visible>& visible) const override;
  // Every account with its all-time totals and what it played last.
  Result<std::vector<UserSummary>> users(const Context& ctx) const override;
  // One person in detail; db::kNoRows when no account has the id.
  Result<UserDetail> user_for(const Context& ctx, int64_t person_id,
                              const std::optional<Visible>& visible) const override;

  // One running play, and the changing columns of its row (tracker.cpp).
  struct Play;
  struct RowValues;

 private:
  struct Termination {
    std::string message;
    Time at;
  };
  struct Ending;

  Time now() const;
  Ending ending_of(const Play& p, std::string_view reason, Time at, std::string message) const;
  void end_play(const Context& ctx, Ending e);
  void publish(std::string_view topic, const PlayEvent& ev, bool household);
  void trim_logged(const Context& ctx);

  // The period start `days` calendar days ago; "" for 0 or less.
  std::string since(int days) const;
  Result<Cards> compute_cards(const Context& ctx, const StatsQuery& q) const;
  Result<Series> compute_series(const Context& ctx, const SeriesQuery& q) const;
  Result<Heatmap> compute_heatmap(const Context& ctx, int days, bool by_time, int64_t user_id,
                                  const std::optional<Visible>& visible) const;

  // Automatic quality (auto_quality.cpp); all under mu_.
  struct DeviceLink {
    int64_t estimate = 0;
    int64_t proven = 0;
    Time at;
  };
  DeviceLink link_locked(const std::string& key, Time t) const;
  void continue_auto_locked(Play& p, Time t, uint64_t generation, const Stream& old);
  // The switch outcomes a report names; sessions to stop go to stop.
  bool switch_report_locked(Play& p, const Beat& b, Time t, std::vector<std::string>& stop);
  std::optional<Directive> auto_beat_locked(Play& p, Time t, double speed, const Beat& b,
                                            bool& changed);

  // The store (store.cpp).
  Stream last_stream(const Context& ctx, const std::string& public_id, int64_t user_id);
  Result<std::pair<int64_t, int64_t>> insert(const Context& ctx, const Play& play);
  void write(const Context& ctx, const RowValues& v);
  Status finish_row(const Context& ctx, int64_t row, const RowValues* values, Time end,
                    std::string_view reason);
  std::string trim_cutoff(int days) const;

  std::optional<TrackerStatements> queries_;
  events::Bus* bus_;
  log::Logger log_;
  Sessions* sessions_;
  Clock& clock_;
  std::function<void(const std::string&)> on_end_;

  std::shared_mutex user_mu_;  // taken before mu_
  mutable std::mutex mu_;
  Config cfg_;                                                       // guarded by mu_
  std::map<std::string, std::unique_ptr<Play>, std::less<>> plays_;  // guarded by mu_
  std::map<std::string, Termination, std::less<>> terminated_;       // guarded by mu_
  std::map<std::string, DeviceLink, std::less<>> links_;             // guarded by mu_
  Time next_upgrade_at_;  // guarded by mu_: one step up server-wide per 15 s
  std::function<bool(const std::string&, bool, int64_t)> upgrade_ready_;
  std::atomic<int64_t> version_{0};
  mutable StatsCache cache_;
};

}  // namespace vc::activity
