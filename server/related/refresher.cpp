/*
 * Runs a loop that sleeps until its next planned batch, or until a want or the end of the context
 * wakes it. A batch spends one budget in a fixed order: queued wants first, then movies and shows
 * lacking related data, then those lacking cast, then collections. Each title is fetched from TMDB
 * and stored on its own, and a failure that concerns one title is logged without ending the batch.
 * The queue, the wake flag and the planned time are shared with callers under mu_, which is not
 * held while a batch fetches.
 */
#include "related/refresher.h"

#include <fmt/format.h>

#include "base/json.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "people/people.h"
#include "related/scoring.h"
#include "related/tags.h"
#include "tmdb/client.h"

namespace vc::related {

namespace {

// A collection is fetched again after this long.
constexpr auto kCollectionAge = std::chrono::days(30);

}  // namespace

Refresher::Refresher(db::Statements<db::CastQueries, db::RelatedQueries> q, RefresherOptions o)
    : q_(q),
      tmdb_(o.tmdb),
      log_(std::move(o.log)),
      clock_(o.clock ? *o.clock : system_clock()),
      delay_(o.delay),
      soon_(o.soon),
      every_(o.every),
      batch_(o.batch) {}

void Refresher::want(std::string_view kind, int64_t id) {
  {
    std::lock_guard lock(mu_);
    Want w{std::string(kind), id};
    // wanted_ and order_ hold the same wants, one to find duplicates and one to keep arrival
    // order, so they must change together.
    if (!wanted_.contains(w) && wanted_.size() < kMaxWants) {
      wanted_.insert(w);
      order_.push_back(std::move(w));
    }
    // Set under mu_, so the loop cannot miss it between testing the flag and starting to wait.
    woken_ = true;
  }
  wake_.notify_all();
}

std::vector<Refresher::Want> Refresher::take(size_t n) {
  std::lock_guard lock(mu_);
  std::vector<Want> out;
  while (out.size() < n && !order_.empty()) {
    // Erase before the move below: a moved-from kind would no longer match its entry in the set.
    wanted_.erase(order_.front());
    out.push_back(std::move(order_.front()));
    order_.pop_front();
  }
  return out;
}

Time Refresher::next_run() const {
  std::lock_guard lock(mu_);
  return next_run_;
}

std::vector<std::pair<std::string, int64_t>> Refresher::queued() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& w : order_) out.emplace_back(w.kind, w.id);
  return out;
}

void Refresher::run(const Context& ctx) {
  // The end of the context wakes the wait below.
  auto on_done = ctx.on_done([this] {
    // Taking the lock keeps this notification from falling between the loop's ctx.done() test and
    // its wait, where it would be lost.
    std::lock_guard lock(mu_);
    wake_.notify_all();
  });
  Time next = clock_.now().add(delay_);
  {
    std::lock_guard lock(mu_);
    next_run_ = next;
  }
  while (!ctx.done()) {
    bool woke = false;
    {
      std::unique_lock lock(mu_);
      // Waits can end early for no reason, so the flag, the context and the clock are tested again
      // each time round.
      while (!ctx.done() && !woken_) {
        const Time now = clock_.now();
        if (now >= next) break;
        wake_.wait_for(lock, next.since(now));
      }
      woke = woken_;
      woken_ = false;
      if (ctx.done()) return;
      const Time now = clock_.now();
      // With the default options, a want at the start moves the batch from 2 minutes away to 10
      // seconds; another want 5 seconds later finds 5 seconds left and changes nothing. Once the
      // time has come, the wake falls through to the batch.
      if (woke && now < next) {
        // A want brings the batch forward, never back.
        if (next.since(now) > soon_) next_run_ = next = now.add(soon_);
        continue;
      }
    }
    auto [more, st] = run_once(ctx);
    // An error after the context ended is just the shutdown, so it is not logged.
    if (!st && !ctx.done())
      log_.warn("could not fetch related titles' data", {{"err", st.error().message()}});
    std::lock_guard lock(mu_);
    // Counted from the end of the batch, however long it took. A failed batch reports no work left
    // and so waits every_.
    next_run_ = next = clock_.now().add(more ? delay_ : every_);
  }
}

Status Refresher::passed_over(const Context& ctx, Status st, std::string_view kind,
                              int64_t id) const {
  if (st || ctx.done() || !st.error().as<TitleFailure>()) return st;
  log_.warn("could not fetch a title's TMDB details; it is tried again later",
            {{"kind", kind}, {"id", id}, {"err", st.error().message()}});
  return ok();
}

std::pair<bool, Status> Refresher::run_once(const Context& ctx) {
  // Returns before take, so wants stay queued while there is no key.
  if (!tmdb_ || tmdb_->key().empty()) return {false, ok()};
  int64_t budget = batch_;
  // The clamp matters because a negative budget cast to size_t would become a huge count.
  for (const Want& w : take(static_cast<size_t>(std::max<int64_t>(budget, 0)))) {
    if (auto st = passed_over(ctx, wanted(ctx, w), w.kind, w.id); !st) return {false, st};
    // A want uses up a slot even if its title was not due or is gone.
    --budget;
  }
  int64_t titles = 0, casts = 0;
  auto report = [&] {
    if (titles > 0) log_.info("related titles' data filled in", {{"titles", titles}});
    if (casts > 0) log_.info("cast person IDs filled in", {{"titles", casts}});
  };
  // The member pointer lets the four title lists share one loop. TRY leaves only this lambda,
  // handing the error to steps.
  auto each = [&](auto rows, std::string_view kind, int64_t& counter,
                  Status (Refresher::*refresh)(const Context&, int64_t, int64_t) const) -> Status {
    for (const auto& r : rows) {
      TRY(passed_over(ctx, (this->*refresh)(ctx, r.id, r.tmdb_id), kind, r.id));
      ++counter;
    }
    budget -= static_cast<int64_t>(rows.size());
    return ok();
  };
  // A lambda, so that an error returns here and report still logs what was done before it.
  auto steps = [&]() -> Status {
    if (budget > 0)
      TRY(each(TRY(q_.get<db::RelatedQueries>().list_movies_for_related(ctx, budget)), "movie",
               titles, &Refresher::refresh_movie));
    if (budget > 0)
      TRY(each(TRY(q_.get<db::RelatedQueries>().list_shows_for_related(ctx, budget)), "show",
               titles, &Refresher::refresh_show));
    // A title that failed above can be listed again here, since its cast is still missing.
    if (budget > 0)
      TRY(each(TRY(q_.get<db::CastQueries>().list_movies_for_cast(ctx, budget)), "movie", casts,
               &Refresher::refresh_movie));
    if (budget > 0)
      TRY(each(TRY(q_.get<db::CastQueries>().list_shows_for_cast(ctx, budget)), "show", casts,
               &Refresher::refresh_show));
    // Collections come last, so one first named by a movie refreshed above can be fetched in the
    // same batch.
    if (budget > 0) {
      const std::string cutoff = db::format_time(clock_.now().add(-kCollectionAge));
      const auto ids =
          TRY(q_.get<db::RelatedQueries>().list_collections_to_fetch(ctx, cutoff, budget));
      for (const auto& id : ids) {
        if (!id) continue;
        TRY(passed_over(ctx, refresh_collection(ctx, *id), "collection", *id));
      }
      budget -= static_cast<int64_t>(ids.size());
    }
    return ok();
  };
  Status st = steps();
  report();
  if (!st) return {false, st};
  bool queued;
  {
    std::lock_guard lock(mu_);
    queued = !order_.empty();
  }
  // A spent budget counts as work left without looking: a batch of 200 that handles exactly the
  // last 200 still returns true. The queue is read again because wants may arrive during the
  // batch.
  return {budget <= 0 || queued, ok()};
}

Status Refresher::wanted(const Context& ctx, const Want& w) const {
  if (w.kind == "movie") {
    auto info = q_.get<db::RelatedQueries>().get_movie_related_info(ctx, w.id);
    // A title deleted since it was queued is finished, not failed.
    if (!info && info.error().is(db::kNoRows)) return ok();
    if (!info) return fail(std::move(info).error());
    if (!due(info->related_checked_at, info->release_date.value_or(""), clock_.now())) return ok();
    return refresh_movie(ctx, info->id, info->tmdb_id);
  }
  if (w.kind == "show") {
    auto info = q_.get<db::RelatedQueries>().get_show_related_info(ctx, w.id);
    if (!info && info.error().is(db::kNoRows)) return ok();
    if (!info) return fail(std::move(info).error());
    if (!due(info->related_checked_at, info->first_air_date.value_or(""), clock_.now()))
      return ok();
    return refresh_show(ctx, info->id, info->tmdb_id);
  }
  return ok();
}

namespace {

// TMDB's answer for one title: the details, none when TMDB no longer knows
// it, or its error, marked as the title's own unless TMDB failed as a whole.
template <class T>
Result<std::optional<T>> details(const Context& ctx, Result<T> got) {
  if (got) return std::optional<T>(std::move(*got));
  // Not found is an answer, not an error: the empty result lets the callers record that the title
  // was checked.
  if (got.error().is(tmdb::kErrNotFound)) return std::optional<T>();
  // Must come before the marking below; a marked outage would be passed over title by title
  // instead of ending the batch.
  if (ctx.done() || tmdb::outage(got.error())) return fail(std::move(got).error());
  return fail(std::move(got).error().with_detail(std::make_shared<TitleFailure>()));
}

}  // namespace

Status Refresher::refresh_movie(const Context& ctx, int64_t id, int64_t tmdb_id) const {
  // Fetched before the transaction opens, so none is held during the request.
  const auto mv = TRY(details(ctx, tmdb_->get_movie(ctx, tmdb_id)));
  const tmdb::Movie* d = mv ? &*mv : nullptr;
  // One reply serves both stores. d is null when TMDB no longer knows the title, and both still
  // run.
  return q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    TRY(store_movie(ctx, tx, id, d, clock_.now()));
    return people::store_movie(ctx, tx, id, d, clock_.now());
  });
}

Status Refresher::refresh_show(const Context& ctx, int64_t id, int64_t tmdb_id) const {
  // As for movies, a failed fetch returns here with nothing stored.
  const auto tv = TRY(details(ctx, tmdb_->get_tv(ctx, tmdb_id)));
  const tmdb::TVShow* d = tv ? &*tv : nullptr;
  return q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    TRY(store_show(ctx, tx, id, d, clock_.now()));
    return people::store_show(ctx, tx, id, d, clock_.now());
  });
}

Status Refresher::refresh_collection(const Context& ctx, int64_t id) const {
  const auto c = TRY(details(ctx, tmdb_->get_collection(ctx, id)));
  const std::string now = db::format_time(clock_.now());
  if (!c) {
    // A vanished collection keeps the name its movies carry.
    auto name = q_.get<db::RelatedQueries>().get_collection_name(ctx, id);
    if (!name && !name.error().is(db::kNoRows)) return fail(std::move(name).error());
    // Both a missing row and a null name end up as an empty name. Marking it fetched at now keeps
    // it from being asked for again until it passes kCollectionAge.
    return q_.get<db::RelatedQueries>().mark_tmdb_collection_fetched(
        ctx, id, name ? name->value_or("") : "", now);
  }
  // The view points into c, which outlives the call below; an empty path is passed as no value.
  auto opt = [](const std::string& s) -> std::optional<std::string_view> {
    if (s.empty()) return std::nullopt;
    return s;
  };
  return q_.get<db::RelatedQueries>().upsert_tmdb_collection(
      ctx, id, c->name, opt(c->poster_path), opt(c->backdrop_path), json::encode(c->parts), now);
}

}  // namespace vc::related
