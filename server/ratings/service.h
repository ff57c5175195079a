// The one owner of review scores: the admin's switch and chosen sources,
// each title's lead score kept in step with them, a title page's scores,
// the queue of titles to fetch soon, the admin's status overview, and the
// background loop that fetches scores from MDBList (within a share of the
// key's daily requests that leaves the rest for lists) and TMDB's own score.
//
// Locks: mu_ covers settings changes, lead rewrites and score writes (each
// with its transaction); want_mu_ (the queue) and state_mu_ (pause, error,
// schedule, daily share) cover only in-memory work, never a database or
// network call; no two of the three are held at once.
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
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "db/rating_queries.h"
#include "db/settings_queries.h"
#include "db/statements.h"
#include "ratings/format.h"
#include "ratings/sources.h"

namespace vc::db {
class ChangeCounters;
class Queries;
struct CountRatingSourcesRow;
struct GetRatingsOverviewRow;
}  // namespace vc::db
namespace vc::mdblist {
class Client;
struct Title;
}  // namespace vc::mdblist
namespace vc::tmdb {
class Client;
}

namespace vc::ratings {

inline const Sentinel kErrOff{ErrorKind::Conflict, "review scores are off"};
inline const Sentinel kErrStoredKeyRefused{ErrorKind::Conflict, "MDBList refused the stored key"};
inline const Sentinel kErrNeedKey{ErrorKind::Invalid,
                                  "add an MDBList key before turning review scores on"};
// A refresh asked for while fetching waits; the message is the reason in
// words and the detail says until when.
inline const Sentinel kErrPaused{ErrorKind::Conflict, "review score fetching waits"};
struct Paused final : ErrorDetail {
  Time until;
};

// One source on the admin's settings screen.
struct SourceInfo {
  Rating example;
  std::string note;
  bool chosen = false;
  int64_t titles = 0;  // titles in the libraries with a score from it
};

struct Overview {
  std::vector<SourceInfo> sources;  // chosen first in the admin's order, then the rest
  int64_t titles = 0;
  int64_t titles_with_scores = 0;
  std::optional<Time> last_fetch_at;
  std::optional<Time> next_fetch_at;  // only while on with a key
  std::optional<int64_t> requests_left;
  std::string last_error;
  std::string last_error_kind;  // refused, limit, unreachable, other
  std::optional<Time> last_error_at;
  bool fetching = false;
  int64_t requests_per_day = 0;
  int64_t last_fetch_titles = 0;
  int64_t next_fetch_titles = 0;
  int64_t titles_missing = 0;
};

struct ServiceOptions {
  // Shared with the lists; absent: one without a key.
  mdblist::Client* mdb = nullptr;
  // Absent: TMDB's own score is never refreshed.
  tmdb::Client* tmdb = nullptr;
  std::function<void()> changed;  // scores turned on or off, or the shown sources changed
  std::function<void()> fetched;  // a fetch stored scores
  std::optional<log::Logger> log;
  Clock* clock = nullptr;  // absent: the system clock
  // The pool's change counters; set, the overview's counts are kept while
  // the tables they come from are unchanged. Absent: counted every time.
  const db::ChangeCounters* changes = nullptr;
  // The loop's pace; tests shorten them.
  Duration delay = std::chrono::minutes(2);  // first run, and between runs while titles are left
  Duration soon = std::chrono::seconds(10);  // after a wake-up
  Duration every = std::chrono::hours(1);    // between runs when nothing is left
};

// The review scores as the API reaches them; Off on a server without them.
class Scores {
 public:
  virtual ~Scores() = default;
  // ok while the scores can be changed and fetched; the refusal when not.
  virtual Status usable() const = 0;
  virtual bool enabled() const = 0;
  virtual std::vector<std::string> sources() const = 0;
  virtual Status set_enabled(const Context& ctx, bool on) = 0;
  virtual Status set_sources(const Context& ctx, const std::vector<std::string>& keys) = 0;
  // After the settings stored a new MDBList key (or removed it) and set it
  // on the client: no key turns scores off, a key lifts the pause.
  virtual Status key_changed(const Context& ctx) = 0;
  // The title's chosen scores in the admin's order; a title never fetched
  // is queued.
  virtual Result<std::vector<Rating>> for_title(const Context& ctx, std::string_view kind,
                                                int64_t tmdb_id, std::string_view released) = 0;
  // Asks for the title to be fetched again soon.
  virtual Status refresh(std::string_view kind, int64_t tmdb_id, std::string_view released) = 0;
  virtual Result<Overview> overview(const Context& ctx) = 0;
};

// The scores of a server without them: off, with the default sources; a
// changed key changes nothing, and every other call is the refusal the
// API made it with.
class Off final : public Scores {
 public:
  explicit Off(Error refusal) : refusal_(std::move(refusal)) {}
  Status usable() const override { return fail(refusal_); }
  bool enabled() const override { return false; }
  std::vector<std::string> sources() const override { return default_sources(); }
  Status set_enabled(const Context&, bool) override { return fail(refusal_); }
  Status set_sources(const Context&, const std::vector<std::string>&) override {
    return fail(refusal_);
  }
  Status key_changed(const Context&) override { return ok(); }
  // A title page without scores: none of its own.
  Result<std::vector<Rating>> for_title(const Context&, std::string_view, int64_t,
                                        std::string_view) override {
    return std::vector<Rating>{};
  }
  Status refresh(std::string_view, int64_t, std::string_view) override { return fail(refusal_); }
  Result<Overview> overview(const Context&) override { return fail(refusal_); }

 private:
  Error refusal_;
};

class Service final : public Scores {
 public:
  // MDBList look-ups a run sends at most, titles each, and the requests of
  // the day never used for scores (kept for lists).
  static constexpr int64_t kRequests = 50;
  static constexpr int64_t kBatch = 100;
  static constexpr int64_t kReserve = 200;
  static constexpr int64_t kTmdbBatch = 200;
  static constexpr size_t kQueueSize = 512;

  Service(db::Statements<db::RatingQueries, db::SettingsQueries> q, ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Reads the settings and brings the lead scores in step; fails only on
  // that rewrite (an unreadable setting counts as missing).
  Status load(const Context& ctx);
  Status usable() const override { return ok(); }
  bool enabled() const override { return enabled_.load(); }
  std::vector<std::string> sources() const override;
  void wake();

  Status set_enabled(const Context& ctx, bool on) override;
  Status set_sources(const Context& ctx, const std::vector<std::string>& keys) override;
  // After the settings stored a new MDBList key (or removed it) and set it
  // on the client: no key turns scores off, a key lifts the pause.
  Status key_changed(const Context& ctx) override;

  Result<std::vector<Rating>> for_title(const Context& ctx, std::string_view kind, int64_t tmdb_id,
                                        std::string_view released) override;
  // Asks for the title to be fetched again soon.
  Status refresh(std::string_view kind, int64_t tmdb_id, std::string_view released) override;
  Result<Overview> overview(const Context& ctx) override;

  // The loop; returns when ctx ends.
  void run(const Context& ctx);
  // One run: whether titles are left for a run soon, and the steps' errors.
  std::pair<bool, Status> run_once(const Context& ctx);
  // When a title released then is due again.
  static Time next_at(std::string_view released, Time now);
  // "after midnight UTC" or "at HH:MM UTC".
  static std::string after(Time t);

  // The wait before the next run after one that left titles (more) or not.
  Duration wait_after(bool more) const;
  // When the loop runs next (zero before it started).
  Time next_run() const;

 private:
  struct Want {
    std::string kind;
    int64_t tmdb_id = 0;
    std::string released;
    bool asked = false;
  };
  struct Batch {
    std::string kind;
    std::vector<Want> titles;
    bool queued = false;
  };

  void want(std::string_view kind, int64_t tmdb_id, std::string_view released, bool asked);
  void requeue(const Want& w);  // requires !want_mu_
  std::vector<Want> take_wanted();
  void put_back(const std::vector<Batch>& batches, size_t from);
  Status sync_leads(const Context& ctx, const db::Queries& tx, bool on,
                    const std::vector<std::string>& chosen) const;
  std::shared_ptr<const std::vector<std::string>> chosen() const { return chosen_.load(); }
  void notify() const;
  void clear_pause();
  std::pair<std::optional<std::string>, std::optional<double>> lead_of(
      const std::vector<std::pair<std::string, double>>& scores) const;

  // The fetch loop's steps.
  Status sweep(const Context& ctx, Time now);
  std::pair<bool, Status> fetch_scores(const Context& ctx, Time now);
  Result<int64_t> budget(const Context& ctx, Time now);
  std::optional<Error> reserved(Time now) const;
  void spent(Time now);
  Status store(const Context& ctx, const Batch& batch, const std::vector<mdblist::Title>& answer,
               Time now);
  Status postpone(const Context& ctx, const Batch& batch, Time now);
  Status failed(const Context& ctx, const Error& err, Time now);
  Duration backoff();  // requires state_mu_
  void clear_error();
  std::pair<bool, Status> fetch_tmdb(const Context& ctx, Time now);
  void set_next_run(Time t);

  db::Statements<db::RatingQueries, db::SettingsQueries> q_;
  std::unique_ptr<mdblist::Client> own_mdb_;
  mdblist::Client* mdb_;
  tmdb::Client* tmdb_;
  std::function<void()> changed_;
  std::function<void()> fetched_;
  log::Logger log_;
  Clock& clock_;
  const Duration delay_, soon_, every_;

  std::mutex mu_;  // settings changes, lead rewrites and score writes
  std::atomic<bool> enabled_{false};
  std::atomic<std::shared_ptr<const std::vector<std::string>>> chosen_;
  std::atomic<bool> running_{false};

  std::mutex want_mu_;
  std::map<std::pair<std::string, int64_t>, bool> wanted_;  // guarded by want_mu_
  std::vector<Want> order_;                                 // guarded by want_mu_

  mutable std::mutex state_mu_;
  Time paused_until_;       // guarded by state_mu_
  std::string last_error_;  // guarded by state_mu_
  std::string error_kind_;  // guarded by state_mu_
  Time error_at_;           // guarded by state_mu_
  int failures_ = 0;        // guarded by state_mu_
  Time next_run_;           // guarded by state_mu_
  Time swept_;              // guarded by state_mu_
  Time cap_day_;            // guarded by state_mu_
  int64_t cap_left_ = 0;    // guarded by state_mu_
  bool left_ = false;       // guarded by state_mu_

  // The overview's counts, kept while their tables' counters stand.
  struct Counts;
  Result<std::shared_ptr<const Counts>> counts(const Context& ctx);
  const db::ChangeCounters* changes_;
  std::mutex counts_mu_;
  std::shared_ptr<const Counts> counts_;  // guarded by counts_mu_

  // The wake channel: one pending wake-up absorbs further ones.
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool woken_ = false;  // guarded by wake_mu_
};

}  // namespace vc::ratings
