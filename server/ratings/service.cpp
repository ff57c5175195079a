/*
 * Keeps the switch, the chosen sources and the stored lead scores in step, answers title pages,
 * queues titles for fetching and builds the admin's status. A settings change writes the setting
 * and the rewritten leads in one transaction under mu_ and updates the atomics only after it
 * succeeds, so readers take no lock and a failed write changes nothing in memory. for_title and
 * refresh put titles in the queue and wake the loop; take_wanted empties the queue and put_back
 * returns what was not sent. The overview joins database counts, the client's quota and a copy of
 * the loop's state.
 */
#include "ratings/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "db/change_counters.h"
#include "db/queries.h"
#include "db/retry.h"
#include "db/time_text.h"
#include "mdblist/client.h"
#include "ratings/sources.h"
#include "tmdb/client.h"

namespace vc::ratings {
namespace {

// The time retry_busy is given for a settings transaction. mu_ is held meanwhile, so other
// settings changes wait behind it.
constexpr Duration kWriteBudget = std::chrono::seconds(60);

// Forgiving where set_sources is strict: blanks are trimmed, unknown and repeated keys dropped,
// the first place kept. " imdb,nope,imdb ,trakt" gives imdb, trakt. An empty result tells load to
// keep the default choice.
std::vector<std::string> parse_sources(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& part : split(text, ',')) {
    std::string key(trim(part));
    if (known(key) && std::ranges::find(out, key) == out.end()) out.push_back(std::move(key));
  }
  return out;
}

// The note stored as ratings.leads, saying what the lead scores were computed from. load compares
// it with the present settings to see whether a rewrite is due.
std::string leads_made_with(bool on, const std::vector<std::string>& chosen) {
  return on ? join(chosen, ",") : "off";
}

}  // namespace

// The clients, the clock and the change counters are held by pointer or reference, so those passed
// in must outlive the service. A logger without a handler counts as none given.
Service::Service(db::Statements<db::RatingQueries, db::SettingsQueries> q, ServiceOptions o)
    : q_(q),
      mdb_(o.mdb),
      tmdb_(o.tmdb),
      changed_(std::move(o.changed)),
      fetched_(std::move(o.fetched)),
      log_(o.log && o.log->handler() ? *o.log : log::default_logger()),
      clock_(o.clock ? *o.clock : system_clock()),
      delay_(o.delay),
      soon_(o.soon),
      every_(o.every),
      changes_(o.changes) {
  if (!mdb_) {
    own_mdb_ = mdblist::Client::create({.clock = &clock_});
    mdb_ = own_mdb_.get();
  }
  // Set before anyone can call in, because sources() and chosen() readers dereference the pointer
  // unchecked.
  chosen_.store(std::make_shared<const std::vector<std::string>>(default_sources()));
}

// Defined here, where mdblist::Client is a complete type; the header only declares it, and
// own_mdb_ needs the full type to delete it.
Service::~Service() = default;

std::vector<std::string> Service::sources() const {
  return *chosen();
}

// The flag outlasts the notification, so a waiter that checks it under wake_mu_ also sees a
// wake-up sent before it began to wait.
void Service::wake() {
  std::lock_guard lock(wake_mu_);
  woken_ = true;
  wake_cv_.notify_all();
}

void Service::notify() const {
  if (changed_) changed_();
}

// Lifts only the wait. last_error_ stays, so the overview goes on showing it.
void Service::clear_pause() {
  std::lock_guard lock(state_mu_);
  paused_until_ = Time();
}

// Runs inside the caller's transaction so that leads and their note commit together. The switch
// and the choice are parameters because the atomics still hold the old values while a change is
// being written.
Status Service::sync_leads(const Context& ctx, const db::Queries& tx, bool on,
                           const std::vector<std::string>& chosen) const {
  if (on)
    TRY(tx.recompute_rating_leads(ctx, "," + join(chosen, ",") + ","));
  else
    TRY(tx.clear_rating_leads(ctx));
  return tx.set_setting(ctx, "ratings.leads", leads_made_with(on, chosen));
}

Status Service::load(const Context& ctx) {
  auto read = [&](std::string_view key) {
    auto v = q_.get<db::SettingsQueries>().get_setting(ctx, key);
    return v ? *v : std::string();
  };
  const std::string on = read("ratings.enabled");
  const std::string sources = read("ratings.sources");
  const std::string leads = read("ratings.leads");
  std::lock_guard lock(mu_);
  if (auto parsed = parse_sources(sources); !parsed.empty())
    chosen_.store(std::make_shared<const std::vector<std::string>>(std::move(parsed)));
  // Without a key the stored switch stays "1" and only the running state is off, so a later start
  // with a key turns scores on again.
  enabled_.store(on == "1" && mdb_->configured());
  const auto chosen = this->chosen();
  // On a first start the note is missing and read as "", which differs from "off", so the leads
  // are rewritten once and the note is stored.
  if (leads == leads_made_with(enabled(), *chosen)) return ok();
  return db::retry_busy(ctx, kWriteBudget, [&] {
    return q_.transaction(
        ctx, [&](const db::Queries& tx) { return sync_leads(ctx, tx, enabled(), *chosen); });
  });
}

Status Service::set_enabled(const Context& ctx, bool on) {
  {
    std::lock_guard lock(mu_);
    if (on == enabled()) return ok();
    if (on && !mdb_->configured()) return fail(kErrNeedKey);
    const auto chosen = this->chosen();
    TRY(db::retry_busy(ctx, kWriteBudget, [&] {
      return q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
        TRY(tx.set_setting(ctx, "ratings.enabled", on ? "1" : "0"));
        return sync_leads(ctx, tx, on, *chosen);
      });
    }));
    // Reached only after the transaction succeeded; on failure TRY has returned and the old state
    // still holds.
    enabled_.store(on);
  }
  // Done after mu_ is released: clear_pause takes state_mu_, which must not be held together with
  // mu_, and a changed_ callback may call back into the service.
  if (on) {
    clear_pause();
    wake();
  }
  notify();
  return ok();
}

Status Service::set_sources(const Context& ctx, const std::vector<std::string>& keys) {
  TRY(validate(keys));
  bool on = false;
  {
    std::lock_guard lock(mu_);
    if (keys == *chosen()) return ok();
    on = enabled();
    TRY(db::retry_busy(ctx, kWriteBudget, [&] {
      return q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
        TRY(tx.set_setting(ctx, "ratings.sources", join(keys, ",")));
        return sync_leads(ctx, tx, on, keys);
      });
    }));
    // Swaps in a new list instead of editing the old one, so a reader still walking its snapshot
    // is not disturbed.
    chosen_.store(std::make_shared<const std::vector<std::string>>(keys));
  }
  if (on) notify();
  return ok();
}

Status Service::key_changed(const Context& ctx) {
  if (!mdb_->configured()) return set_enabled(ctx, false);
  clear_pause();
  wake();
  return ok();
}

Result<std::vector<Rating>> Service::for_title(const Context& ctx, std::string_view kind,
                                               int64_t tmdb_id, std::string_view released) {
  std::vector<Rating> out;
  if (!enabled()) return out;
  auto rows = TRY(q_.get<db::RatingQueries>().list_title_scores(ctx, kind, tmdb_id));
  // One row with a fetch time is enough to count as fetched. No rows at all also passes none_of,
  // so an unknown title is queued.
  if (std::ranges::none_of(rows, [](const auto& r) { return r.fetched_at.has_value(); }))
    want(kind, tmdb_id, released, false);
  // The outer loop over the choice gives the admin's order; the rows may come in another. A row
  // without a value proves a fetch but shows nothing.
  for (const std::string& key : *chosen()) {
    for (const auto& r : rows) {
      if (r.source != key || !r.value) continue;
      if (auto rating = format_score(key, r.votes.value_or(0), r.url.value_or(""), *r.value))
        out.push_back(std::move(*rating));
      break;
    }
  }
  return out;
}

Status Service::refresh(std::string_view kind, int64_t tmdb_id, std::string_view released) {
  if (!enabled()) return fail(kErrOff);
  if (mdb_->refused()) return fail(kErrStoredKeyRefused);
  const Time now = clock_.now();
  Time until;
  std::string words;
  {
    // Copies the state and lets the lock go before the error is built or the queue is touched, as
    // want_mu_ must not be taken under state_mu_.
    std::lock_guard lock(state_mu_);
    until = paused_until_;
    words = last_error_;
  }
  if (now < until) {
    auto detail = std::make_shared<Paused>();
    detail->until = until;
    return fail(Error(kErrPaused).with_message(words).with_detail(std::move(detail)));
  }
  want(kind, tmdb_id, released, true);
  return ok();
}

// ---- Queue -------------------------------------------------------------------

void Service::want(std::string_view kind, int64_t tmdb_id, std::string_view released, bool asked) {
  // The title is queued before the wake-up, so a woken loop finds it.
  requeue({std::string(kind), tmdb_id, std::string(released), asked});
  wake();
}

// Joins requests for the same kind and id. A repeat can only raise the asked flag, even when the
// queue is full; a new title is dropped once kQueueSize are waiting.
void Service::requeue(const Want& w) {
  std::lock_guard lock(want_mu_);
  auto key = std::make_pair(w.kind, w.tmdb_id);
  if (auto it = wanted_.find(key); it != wanted_.end()) {
    if (w.asked) it->second = true;
    return;
  }
  if (wanted_.size() >= kQueueSize) return;
  wanted_.emplace(std::move(key), w.asked);
  order_.push_back(w);
}

std::vector<Service::Want> Service::take_wanted() {
  std::lock_guard lock(want_mu_);
  std::vector<Want> out = std::move(order_);
  // A later request raises the flag in wanted_ only, so the copy in order_ is brought up to date
  // here.
  for (Want& w : out) w.asked = wanted_[{w.kind, w.tmdb_id}];
  order_.clear();
  wanted_.clear();
  return out;
}

// Returns the batches from index from onwards, but only those that came from the queue. Titles
// queued in the meantime keep their earlier place, and what no longer fits is dropped.
void Service::put_back(const std::vector<Batch>& batches, size_t from) {
  for (size_t i = from; i < batches.size(); ++i) {
    if (!batches[i].queued) continue;
    for (const Want& w : batches[i].titles) requeue(w);
  }
}

// ---- Overview ----------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 4> kCountedTables = {"movies", "shows", "title_ratings",
                                                            "title_ratings_fetches"};

// Without counters this is all zeros, which counts() never compares because it tests changes_
// first.
std::array<uint64_t, 4> versions(const db::ChangeCounters* changes) {
  std::array<uint64_t, 4> v{};
  if (!changes) return v;
  for (size_t i = 0; i < v.size(); ++i) v[i] = changes->version(kCountedTables[i]);
  return v;
}

}  // namespace

// Shared between callers as const once built; only due still changes, under its own lock.
struct Service::Counts {
  std::array<uint64_t, 4> versions{};
  std::vector<db::CountRatingSourcesRow> sources;
  db::GetRatingsOverviewRow row;
  // Titles due by a time, for the last time asked.
  mutable std::mutex due_mu;
  mutable std::optional<std::pair<Time, int64_t>> due;  // guarded by due_mu
};

Result<std::shared_ptr<const Service::Counts>> Service::counts(const Context& ctx) {
  // Noted before reading, so a write during the read makes the next caller
  // count again.
  const auto noted = versions(changes_);
  if (changes_) {
    std::lock_guard lock(counts_mu_);
    if (counts_ && counts_->versions == noted) return counts_;
  }
  auto fresh = std::make_shared<Counts>();
  fresh->versions = noted;
  fresh->sources = TRY(q_.get<db::RatingQueries>().count_rating_sources(ctx));
  fresh->row = TRY(q_.get<db::RatingQueries>().get_ratings_overview(ctx));
  // The queries ran without the lock, so two callers may both count. If the older result lands
  // last, its versions no longer match and the next caller counts again.
  if (changes_) {
    std::lock_guard lock(counts_mu_);
    counts_ = fresh;
  }
  return std::shared_ptr<const Counts>(std::move(fresh));
}

Result<Overview> Service::overview(const Context& ctx) {
  const auto kept = TRY(this->counts(ctx));
  const auto& counts = kept->sources;
  const auto& row = kept->row;
  Overview o;
  const auto chosen = this->chosen();
  std::vector<std::string> order = *chosen;
  for (const std::string& key : all())
    if (std::ranges::find(order, key) == order.end()) order.push_back(key);
  for (const std::string& key : order) {
    SourceInfo info;
    if (auto e = example(key)) info.example = std::move(*e);
    // Dereferenced unchecked, so each key here must be one find_source knows.
    info.note = std::string(find_source(key)->note);
    info.chosen = std::ranges::find(*chosen, key) != chosen->end();
    for (const auto& c : counts)
      if (c.source == key) info.titles = c.titles;
    o.sources.push_back(std::move(info));
  }
  o.titles = row.titles;
  o.titles_with_scores = row.with_scores;
  o.titles_missing = row.missing;
  o.last_fetch_titles = row.last_fetch_titles;
  if (!row.last_fetch.empty()) o.last_fetch_at = db::parse_time(row.last_fetch);
  o.requests_per_day = mdb_->per_day();
  if (auto [q, current] = mdb_->quota(); current) o.requests_left = q.remaining;

  const Time now = clock_.now();
  Time paused, next_run;
  bool left = false;
  {
    std::lock_guard lock(state_mu_);
    o.last_error = last_error_;
    o.last_error_kind = error_kind_;
    if (!error_at_.is_zero()) o.last_error_at = error_at_;
    paused = paused_until_;
    next_run = next_run_;
    left = left_;
  }
  if (!enabled() || !mdb_->configured()) return o;
  // Titles left over count as fetching only while neither a pause nor an error holds them back.
  const bool held = now < paused || !o.last_error.empty();
  o.fetching = running_.load() || (left && !held);
  // The next fetch is the latest of three times: the next run, the first due time once every title
  // has been fetched, and the end of the pause. With a run in an hour and the first title due in
  // 30 days, it is the 30 days.
  Time next = next_run;
  if (row.fetched >= row.titles && !row.next_due.empty()) {
    const Time due = db::parse_time(row.next_due);
    if (due > next) next = due;
  }
  if (paused > next) next = paused;
  if (!next.is_zero()) {
    o.next_fetch_at = next;
    std::optional<std::pair<Time, int64_t>> due;
    {
      std::lock_guard lock(kept->due_mu);
      due = kept->due;
    }
    // The count depends on next as well as on the tables, so a kept one serves only for the same
    // time. due_mu is not held during the query.
    if (!changes_ || !due || due->first != next) {
      due = std::pair{
          next, TRY(q_.get<db::RatingQueries>().count_ratings_due(ctx, db::format_time(next)))};
      std::lock_guard lock(kept->due_mu);
      kept->due = due;
    }
    o.next_fetch_titles = due->second;
  }
  return o;
}

}  // namespace vc::ratings
