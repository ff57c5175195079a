// The fetch loop of the review score service: the weekly sweep of titles
// that left the libraries, MDBList's scores in batches within the day's
// share, TMDB's own score, the schedule of each title and the pauses after
// failures.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "db/queries.h"
#include "db/retry.h"
#include "db/time_text.h"
#include "mdblist/client.h"
#include "ratings/service.h"
#include "tmdb/client.h"

namespace vc::ratings {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

constexpr Duration kWriteBudget = std::chrono::seconds(60);
constexpr Duration kSweepEvery = days(7);
// The wait for a title that MDBList's answer left out or that TMDB did not find.
constexpr Duration kMissingAgain = days(30);
// The wait postpone() gives a batch whose reply couldn't be read. Without it the same titles would
// stay due and could take up the next run's requests as well.
constexpr Duration kUnreadableAgain = hours(24);
// Failures must be consecutive to end a TMDB pass: a score or a not-found answer in between sets
// the count back to 0.
constexpr int kTmdbFailuresInRow = 5;

// The day's requests left are down to those kept for lists.
struct Reserved final : ErrorDetail {
  Time until;
};
const Sentinel kErrReserved{ErrorKind::Throttled, "MDBList requests left today are kept for lists"};

// The time travels inside the error so that failed() can read it back with as<Reserved>() and use
// it for both the message and the pause.
Error reserved_error(Time until) {
  auto detail = std::make_shared<Reserved>();
  detail->until = until;
  return Error(kErrReserved).with_detail(std::move(detail));
}

// The key of the daily cap: budget() starts a new cap when this value changes, so 23:59 and 00:01
// UTC fall on different days.
Time utc_day(Time t) {
  const Time u = t.utc();
  return Time::from_civil(u.year(), u.month(), u.day());
}

// Both halves are needed. A request that times out while the context is live is an ordinary
// failure and earns a pause; the same error after the context has ended must leave no message or
// pause behind.
bool cancelled(const Context& ctx, const Error& err) {
  return ctx.done() && (err.is(ErrorKind::Canceled) || err.is(ErrorKind::DeadlineExceeded));
}

}  // namespace

// Newer titles are fetched more often: an age of 59 days gives 2 days, 60 days gives 7, and 365
// days or more gives 30. An absent, short or malformed date also gets 30 days. Only the first ten
// characters are read, so a time after the date does no harm.
Time Service::next_at(std::string_view released, Time now) {
  Duration again = days(30);
  if (released.size() >= 10) {
    const std::string_view d = released.substr(0, 10);
    auto y = parse_int(d.substr(0, 4));
    auto m = parse_int(d.substr(5, 2));
    auto day = parse_int(d.substr(8, 2));
    const bool shaped = d[4] == '-' && d[7] == '-';
    if (shaped && y && m && day && *m >= 1 && *m <= 12 && *day >= 1 && *day <= 31) {
      const Time date = Time::from_civil(*y, static_cast<int>(*m), static_cast<int>(*day));
      // from_civil rolls 31 February over; such a date is not a real one.
      if (date.day() == *day) {
        // A release date still ahead counts as age zero, which puts the title in the 2-day group.
        const Duration age = now > date ? now.since(date) : Duration::zero();
        if (age < days(60))
          again = days(2);
        else if (age < days(365))
          again = days(7);
      }
    }
  }
  return now.add(again);
}

// Only an exact midnight gets the special wording; 00:00:30 is still written as "at 00:00 UTC".
std::string Service::after(Time t) {
  const Time u = t.utc();
  if (u.hour() == 0 && u.minute() == 0 && u.second() == 0 && u.nanosecond() == 0)
    return "after midnight UTC";
  return fmt::format("at {:02}:{:02} UTC", u.hour(), u.minute());
}

// With nothing left to fetch the wait is the full every_. Otherwise it is what remains of
// MDBList's pause, at most every_ and at least delay_, so no pause at all gives delay_. The bound
// delay_ is applied last and wins if the two conflict.
Duration Service::wait_after(bool more) const {
  if (!more) return every_;
  Time paused;
  {
    std::lock_guard lock(state_mu_);
    paused = paused_until_;
  }
  const Time now = clock_.now();
  Duration d = paused > now ? paused.since(now) : Duration::zero();
  return std::max(std::min(d, every_), delay_);
}

Time Service::next_run() const {
  std::lock_guard lock(state_mu_);
  return next_run_;
}

void Service::set_next_run(Time t) {
  std::lock_guard lock(state_mu_);
  next_run_ = t;
}

// Blocks until ctx ends. Each turn waits for next or a wake, does one run, then plans the
// following one from the time that run finished. A failed run is logged and does not end the loop.
void Service::run(const Context& ctx) {
  // The end of the context wakes the wait below.
  auto on_done = ctx.on_done([this] {
    // Taking the mutex closes the gap between the waiter's check of ctx.done() and its going to
    // sleep. A notify in that gap would be lost, and shutdown would have to wait for the timeout.
    std::lock_guard lock(wake_mu_);
    wake_cv_.notify_all();
  });
  Time next = clock_.now().add(delay_);
  set_next_run(next);
  while (!ctx.done()) {
    bool woke = false;
    {
      std::unique_lock lock(wake_mu_);
      // The conditions are checked again after every return of wait_for, so a spurious wakeup only
      // leads to a shorter wait.
      while (!ctx.done() && !woken_) {
        const Time now = clock_.now();
        if (now >= next) break;
        wake_cv_.wait_for(lock, next.since(now));
      }
      woke = woken_;
      // Cleared under the same lock that read it; a wake that arrives later, even during the run,
      // sets it again and is seen on the next turn.
      woken_ = false;
    }
    if (ctx.done()) return;
    const Time now = clock_.now();
    // A wake brings the run forward to soon_ from now but does not start it at once. If the run is
    // already nearer than that, next stays, so repeated wakes cannot keep pushing it back.
    if (woke && now < next) {
      if (next.since(now) > soon_) {
        next = now.add(soon_);
        set_next_run(next);
      }
      continue;
    }
    auto [more, err] = run_once(ctx);
    if (!err && !ctx.done()) log_.warn("could not fetch review scores", {{"err", err.error()}});
    next = clock_.now().add(wait_after(more));
    set_next_run(next);
  }
}

// One run: sweep, MDBList, then TMDB, all with the same now. A failed sweep ends the run before
// any request, but a failure at MDBList does not keep TMDB from its turn. The bool says whether
// work is left, which wait_after() turns into a shorter wait.
std::pair<bool, Status> Service::run_once(const Context& ctx) {
  const Time now = clock_.now();
  if (auto st = sweep(ctx, now); !st) return {false, st};
  auto [more_scores, scores_err] = fetch_scores(ctx, now);
  {
    std::lock_guard lock(state_mu_);
    left_ = more_scores;
  }
  auto [more_tmdb, tmdb_err] = fetch_tmdb(ctx, now);
  const bool more = more_scores || more_tmdb;
  if (!scores_err && !tmdb_err) {
    // Both parts failed: the result is built from the MDBList error, with the two messages joined.
    Error joined = scores_err.error();
    return {more, fail(std::move(joined).with_message(scores_err.error().message() + "; " +
                                                      tmdb_err.error().message()))};
  }
  if (!scores_err) return {more, scores_err};
  return {more, tmdb_err};
}

// Does its work on the first run, when swept_ is still zero, and then at most once per
// kSweepEvery. Both deletes share a transaction, so scores and their fetch records go together or
// not at all.
Status Service::sweep(const Context& ctx, Time now) {
  {
    std::lock_guard lock(state_mu_);
    if (!swept_.is_zero() && now.since(swept_) < kSweepEvery) return ok();
  }
  TRY(db::retry_busy(ctx, kWriteBudget, [&] {
    return q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
      TRY(tx.delete_ratings_outside_libraries(ctx));
      return tx.delete_ratings_fetches_outside_libraries(ctx);
    });
  }));
  std::lock_guard lock(state_mu_);
  // Set only after the transaction succeeded, so a failed sweep is tried again at the next run.
  swept_ = now;
  return ok();
}

// Sends queued titles first, then those due by schedule, one request per batch. The checks for an
// absent key and a running pause come before take_wanted(), so a run that cannot fetch leaves the
// queue as it is.
std::pair<bool, Status> Service::fetch_scores(const Context& ctx, Time now) {
  if (!enabled() || !mdb_->configured()) return {false, ok()};
  {
    std::lock_guard lock(state_mu_);
    if (now < paused_until_) return {false, ok()};
  }
  std::vector<Batch> batches;
  // Walks titles in order: each joins the newest batch of its kind while it
  // has room, else opens a new one at the end.
  auto add = [&](size_t first, const Want& w, bool queued) {
    // Searches from the newest batch back to first. Only the newest batch of the same kind is
    // considered; if it is full the search stops, since filling an older one would break the
    // order.
    for (size_t i = batches.size(); i > first; --i) {
      Batch& b = batches[i - 1];
      if (b.kind != w.kind) continue;
      if (b.titles.size() < static_cast<size_t>(kBatch)) {
        b.titles.push_back(w);
        return;
      }
      break;
    }
    batches.push_back({.kind = w.kind, .titles = {w}, .queued = queued});
  };
  const std::vector<Want> queued = take_wanted();
  for (const Want& w : queued) add(0, w, true);
  // Due titles may only join batches from here on, so no batch mixes queued and due titles and the
  // queued flag holds for all of its titles.
  const size_t first_due = batches.size();

  // Asks for no more titles than one run's requests could carry; a full page is then taken as a
  // sign that more are due.
  const int64_t limit = std::max<int64_t>(kRequests, 1) * kBatch;
  auto due = q_.get<db::RatingQueries>().list_ratings_to_fetch(ctx, db::format_time(now), limit);
  if (!due) {
    put_back(batches, 0);
    return {false, fail(std::move(due).error())};
  }
  // A queued title may be due as well; without this set it would be sent twice in one run. The
  // kind is part of the key because ids are compared within a kind.
  std::set<std::pair<std::string, int64_t>> in_queue;
  for (const Want& w : queued) in_queue.insert({w.kind, w.tmdb_id});
  for (const auto& row : *due) {
    if (in_queue.contains({row.media_type, row.tmdb_id})) continue;
    add(first_due, {row.media_type, row.tmdb_id, row.released, false}, false);
  }
  if (batches.empty()) return {false, ok()};

  // Asked for only once there is something to send, because budget() may itself make a request.
  auto n = budget(ctx, now);
  if (!n) {
    put_back(batches, 0);
    return {false, failed(ctx, n.error(), now)};
  }
  // With 7 batches and a budget of 5, two batches stay behind, so more is true even if the page of
  // due titles was not full.
  const bool more =
      static_cast<int64_t>(due->size()) == limit || *n < static_cast<int64_t>(batches.size());

  running_.store(true);
  int64_t processed = 0;
  // The destructor covers every return below. running_ is cleared before fetched_ is called, and
  // fetched_ is called only if at least one batch was stored.
  struct Finish {
    Service& s;
    int64_t& processed;
    ~Finish() {
      s.running_.store(false);
      if (processed > 0) {
        s.log_.info("review scores fetched", {{"titles", processed}});
        if (s.fetched_) s.fetched_();
      }
    }
  } finish{*this, processed};

  int unreadable = 0;
  std::optional<Error> last_unreadable;
  for (size_t j = 0; j < batches.size(); ++j) {
    const Batch& batch = batches[j];
    // enabled() is asked again before each batch, so switching the sources off during a run takes
    // effect at the next request.
    if (static_cast<int64_t>(j) >= *n || !enabled()) {
      put_back(batches, j);
      return {true, ok()};
    }
    if (auto err = reserved(now)) {
      put_back(batches, j);
      return {false, failed(ctx, *err, now)};
    }
    std::vector<int64_t> ids;
    for (const Want& w : batch.titles) ids.push_back(w.tmdb_id);
    auto answer = mdb_->scores(ctx, batch.kind, ids);
    // Not found for the whole batch is treated as an empty answer, so store() marks each of its
    // titles as missing.
    if (!answer && answer.error().is(mdblist::kErrNotFound)) answer = std::vector<mdblist::Title>{};
    if (!answer && answer.error().is(mdblist::kErrUnreadable)) {
      // An unreadable reply still used up a request, so it is counted before the loop moves on to
      // the next batch.
      spent(now);
      log_.warn("could not read MDBList's review scores",
                {{"titles", static_cast<int64_t>(batch.titles.size())}, {"err", answer.error()}});
      if (auto st = postpone(ctx, batch, now); !st) return {false, st};
      ++unreadable;
      last_unreadable = answer.error();
      continue;
    }
    if (!answer) {
      put_back(batches, j);
      return {false, failed(ctx, answer.error(), now)};
    }
    spent(now);
    if (auto st = store(ctx, batch, *answer, now); !st) return {false, st};
    processed += static_cast<int64_t>(batch.titles.size());
  }
  // Unreadable replies count as a service failure only if no batch got through; otherwise just the
  // postponed titles wait.
  if (unreadable > 0 && processed == 0) return {more, failed(ctx, *last_unreadable, now)};
  clear_error();
  return {more, ok()};
}

// How many requests this run may make, or an error that says when to try again. The first call on
// a UTC day fixes the cap at half of what remains then: 1000 left gives 500, and spent() counts it
// down from there.
Result<int64_t> Service::budget(const Context& ctx, Time now) {
  auto [quota, current] = mdb_->quota();
  if (!current) quota = TRY(mdb_->usage(ctx));
  const Time day = utc_day(now);
  int64_t cap = 0;
  {
    std::lock_guard lock(state_mu_);
    if (day != cap_day_) {
      cap_day_ = day;
      cap_left_ = std::max<int64_t>(quota.remaining / 2, 0);
    }
    cap = cap_left_;
  }
  if (quota.remaining <= kReserve) return fail(reserved_error(quota.reset));
  if (cap <= 0) return fail(reserved_error(mdblist::next_midnight_utc(now)));
  // The smallest of the three limits wins, and none can be below 1 through the cap or the reserve,
  // as both were checked above.
  return std::min({kRequests, cap, quota.remaining - kReserve});
}

// Repeats the reserve check between batches, since other use of the key can lower the quota during
// a run. Without a current quota it lets the batch go ahead.
std::optional<Error> Service::reserved(Time) const {
  auto [quota, current] = mdb_->quota();
  if (current && quota.remaining <= kReserve) return reserved_error(quota.reset);
  return std::nullopt;
}

// now is the start of the run, so a run that crosses midnight keeps charging the day on which
// budget() set the cap.
void Service::spent(Time now) {
  std::lock_guard lock(state_mu_);
  if (cap_day_ == utc_day(now) && cap_left_ > 0) --cap_left_;
}

// The order of chosen() decides, not the order of scores: the first chosen key that has a score
// wins. Both parts are empty when no chosen source has one.
std::pair<std::optional<std::string>, std::optional<double>> Service::lead_of(
    const std::vector<std::pair<std::string, double>>& scores) const {
  if (!enabled()) return {};
  for (const std::string& key : *chosen()) {
    for (const auto& [source, value] : scores)
      if (source == key) return {source, value};
  }
  return {};
}

// Writes a batch in one transaction. The answer is converted before the lock and the retries, so a
// repeated attempt works from the same prepared rows.
Status Service::store(const Context& ctx, const Batch& batch,
                      const std::vector<mdblist::Title>& answer, Time now) {
  struct Stored {
    std::string source;
    double value;
    int64_t score;
    int64_t votes;
    std::string url;
  };
  std::map<int64_t, std::vector<Stored>> by_title;
  for (const mdblist::Title& t : answer) {
    // Creates the entry even when the title has no usable score. That separates "answered without
    // scores", which clears the old rows below, from "not in the answer", which keeps them.
    auto& list = by_title[t.tmdb_id];
    for (const mdblist::Score& s : t.scores) {
      auto value = normalize(s.source, s.value, s.score);
      if (!value) continue;
      // The first usable score of a source wins; a later duplicate is dropped.
      if (std::ranges::any_of(list, [&](const Stored& x) { return x.source == s.source; }))
        continue;
      list.push_back(
          {s.source, *value, comparison_score(s.source, s.score, *value), s.votes, s.url});
    }
  }
  std::lock_guard lock(mu_);
  return db::retry_busy(ctx, kWriteBudget, [&] {
    return q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
      const std::string fetched = db::format_time(now);
      for (const Want& w : batch.titles) {
        std::vector<std::pair<std::string, double>> leads;
        std::string next;
        int64_t missing = 0;
        if (auto it = by_title.find(w.tmdb_id); it != by_title.end()) {
          TRY(tx.delete_title_ratings(ctx, batch.kind, w.tmdb_id));
          for (const Stored& s : it->second) {
            TRY(tx.insert_title_rating(ctx, batch.kind, w.tmdb_id, s.source, s.value, s.score,
                                       s.votes, s.url));
            leads.emplace_back(s.source, s.value);
          }
          next = db::format_time(next_at(w.released, now));
        } else {
          // The title was left out of the answer, so its stored scores stay and the lead is worked
          // out from them again.
          for (const auto& r : TRY(tx.list_title_ratings(ctx, batch.kind, w.tmdb_id)))
            leads.emplace_back(r.source, r.value);
          next = db::format_time(now.add(kMissingAgain));
          missing = 1;
        }
        auto [lead_source, lead_value] = lead_of(leads);
        TRY(tx.set_ratings_fetched(ctx, batch.kind, w.tmdb_id, fetched, next, missing, lead_source,
                                   lead_value));
      }
      return ok();
    });
  });
}

Status Service::postpone(const Context& ctx, const Batch& batch, Time now) {
  const std::string next = db::format_time(now.add(kUnreadableAgain));
  return db::retry_busy(ctx, kWriteBudget, [&] {
    return q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
      for (const Want& w : batch.titles) TRY(tx.postpone_ratings(ctx, batch.kind, w.tmdb_id, next));
      return ok();
    });
  });
}

// The caller must hold state_mu_. The pause doubles with each failure: 5, 10, 20, 40, 80, 160 and
// 320 minutes, then 6 hours, since 640 minutes is over the limit. Capping the doublings keeps the
// shift small however long the failures last.
Duration Service::backoff() {
  const int doublings = std::min(failures_, 10);
  ++failures_;
  const Duration d = minutes(5) * (int64_t{1} << doublings);
  return std::min<Duration>(d, hours(6));
}

// Turns an error into the stored message, its kind and a pause. Known conditions return ok,
// because the message already tells of them; cancellation and the last, general case return the
// error, which run_once() passes on.
Status Service::failed(const Context& ctx, const Error& err, Time now) {
  if (cancelled(ctx, err)) return fail(err);
  std::lock_guard lock(state_mu_);
  std::string words, kind;
  std::optional<Time> until;
  Status returned = ok();
  if (const auto* r = err.as<Reserved>(); r && err.is(kErrReserved)) {
    words = "MDBList requests left today are kept for lists; scores are fetched again " +
            after(r->until);
    kind = "limit";
    until = r->until;
  } else if (const mdblist::LimitError* limit = mdblist::limit_of(err)) {
    until = now.add(limit->retry_after);
    words = limit->daily
                ? "MDBList's daily limit is used up; scores are fetched again " + after(*until)
                : "MDBList asked for fewer requests; scores are fetched again shortly";
    kind = "limit";
  } else if (err.is(mdblist::kErrRefused)) {
    words = "MDBList refused the key";
    kind = "refused";
    until = now.add(hours(6));
  } else if (err.is(mdblist::kErrRefusedList)) {
    words = "MDBList refused to look up scores with this key";
    kind = "refused";
    until = now.add(hours(24));
  } else if (err.is(mdblist::kErrNoKey)) {
    // No pause is set here, so fetching can go on as soon as a key is there.
    words = "Add an MDBList key to fetch review scores";
    kind = "other";
  } else if (err.is(mdblist::kErrUnreadable)) {
    until = now.add(backoff());
    words = "MDBList's replies couldn't be read; scores are fetched again " + after(*until);
    kind = "unreachable";
  } else {
    until = now.add(backoff());
    words = "Couldn't reach MDBList; scores are fetched again " + after(*until);
    kind = "unreachable";
    returned = fail(err);
  }
  last_error_ = std::move(words);
  error_kind_ = std::move(kind);
  error_at_ = now;
  // A pause is only ever lengthened here, so a short one cannot cut off a longer one already
  // running.
  if (until && *until > paused_until_) paused_until_ = *until;
  return returned;
}

void Service::clear_error() {
  std::lock_guard lock(state_mu_);
  last_error_.clear();
  error_kind_.clear();
  error_at_ = Time();
  failures_ = 0;
}

// Collects the answers first and writes them in one transaction afterwards, so no transaction is
// open during the requests.
std::pair<bool, Status> Service::fetch_tmdb(const Context& ctx, Time now) {
  if (!tmdb_ || tmdb_->key().empty() || kTmdbBatch <= 0) return {false, ok()};
  auto due =
      q_.get<db::RatingQueries>().list_tmdb_scores_to_fetch(ctx, db::format_time(now), kTmdbBatch);
  if (!due) return {false, fail(std::move(due).error())};
  struct Answer {
    std::string kind;
    int64_t tmdb_id;
    std::optional<tmdb::Score> score;
    Time next;
  };
  std::vector<Answer> answers;
  int failures = 0, in_row = 0;
  std::optional<Error> last;
  for (const auto& row : *due) {
    // Leaving the loop early still lets the answers gathered so far be written below.
    if (ctx.done() || in_row >= kTmdbFailuresInRow) break;
    auto score = tmdb_->get_score(ctx, row.media_type, row.tmdb_id);
    if (score) {
      answers.push_back({row.media_type, row.tmdb_id, *score, next_at(row.released, now)});
      in_row = 0;
    } else if (score.error().is(tmdb::kErrNotFound)) {
      answers.push_back({row.media_type, row.tmdb_id, std::nullopt, now.add(kMissingAgain)});
      in_row = 0;
    } else {
      // Nothing is recorded for this title, so its schedule is unchanged and it is still due at
      // the next run.
      ++failures;
      ++in_row;
      last = score.error();
    }
  }
  auto st = db::retry_busy(ctx, kWriteBudget, [&] {
    return q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
      const std::string fetched = db::format_time(now);
      for (const Answer& a : answers) {
        if (a.score) {
          if (a.kind == "show")
            TRY(tx.set_show_tmdb_score(ctx, a.score->vote_average, a.score->vote_count, a.tmdb_id));
          else
            TRY(tx.set_movie_tmdb_score(ctx, a.score->vote_average, a.score->vote_count,
                                        a.tmdb_id));
        }
        // Also written for a title that was not found: its stored score stays and only the
        // schedule moves on.
        TRY(tx.set_tmdb_score_fetched(ctx, a.kind, a.tmdb_id, fetched, db::format_time(a.next)));
      }
      return ok();
    });
  });
  if (!st) return {false, st};
  if (auto c = ctx.check(); !c) return {false, c};
  // Comes after the write, so the good answers are kept although the pass ends as failed.
  if (in_row >= kTmdbFailuresInRow) return {false, fail(last->wrap("TMDB score"))};
  if (failures > 0)
    log_.warn("could not refresh TMDB's score of some titles; they are tried again at the next run",
              {{"titles", static_cast<int64_t>(failures)}, {"err", httpx::redact(*last)}});
  return {static_cast<int64_t>(due->size()) == kTmdbBatch, ok()};
}

}  // namespace vc::ratings
