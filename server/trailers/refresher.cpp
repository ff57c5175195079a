/*
 * Keeps the stored trailers of movies up to date. run() waits until the next run is due, wake() is
 * called or the context ends, and then run_once() takes one batch of due movies, asks TMDB for
 * their videos and stores what choose() picks. The mutex guards woken_ and next_run_, which wake()
 * and next_run() touch from outside the loop.
 */
#include "trailers/refresher.h"

#include <fmt/format.h>

#include "db/queries.h"
#include "db/time_text.h"
#include "tmdb/client.h"
#include "trailers/choose.h"

namespace vc::trailers {

Refresher::Refresher(const db::MatchQueries& q, RefresherOptions o)
    : q_(q),
      tmdb_(o.tmdb),
      log_(std::move(o.log)),
      clock_(o.clock ? *o.clock : system_clock()),
      delay_(o.delay),
      every_(o.every),
      batch_(o.batch),
      you_tube_(o.on, [this] { wake(); }) {}

void Refresher::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  wake_.notify_all();
}

Time Refresher::next_run() const {
  std::lock_guard lock(mu_);
  return next_run_;
}

void Refresher::run(const Context& ctx) {
  // The end of the context wakes the wait below.
  auto on_done = ctx.on_done([this] {
    // Taking the lock keeps this notification from falling between run()'s done check and its
    // wait, where it would be lost.
    std::lock_guard lock(mu_);
    wake_.notify_all();
  });
  std::unique_lock lock(mu_);
  Time next = next_run_ = clock_.now().add(delay_);
  while (!ctx.done()) {
    const Time now = clock_.now();
    if (woken_) {
      // YouTube trailers were just turned on.
      woken_ = false;
      // Replaces whatever wait was left, so the new run comes after the short delay.
      next = next_run_ = now.add(delay_);
      continue;
    }
    if (now < next) {
      wake_.wait_for(lock, next.since(now));
      continue;
    }
    // Released during the batch, so wake() and next_run() do not block on database and network
    // calls.
    lock.unlock();
    auto [full, st] = run_once(ctx);
    if (!st && !ctx.done())
      log_.warn("could not refresh movie trailers", {{"err", st.error().message()}});
    lock.lock();
    // A full batch suggests more movies are due, so the next follows after delay_; a short or
    // failed one waits every_.
    next = next_run_ = clock_.now().add(full && st ? delay_ : every_);
  }
}

std::pair<bool, Status> Refresher::run_once(const Context& ctx) {
  if (!you_tube_.on() || !tmdb_ || tmdb_->key().empty()) return {false, ok()};
  const Time now = clock_.now();
  // Calendar months, not a count of days: 15 July gives "01-15" of the same year.
  const Time half_year = now.local().add_date(0, -6, 0);
  auto due = q_.list_movies_for_trailers(
      ctx, db::format_time(now.add(-std::chrono::days(30))),
      fmt::format("{:04}-{:02}-{:02}", half_year.year(), half_year.month(), half_year.day()),
      db::format_time(now.add(-std::chrono::days(7))), batch_);
  if (!due) return {false, fail(std::move(due).error())};
  int64_t movies = 0, with_trailers = 0;
  auto report = [&] {
    if (movies > 0)
      log_.info("movie trailers refreshed", {{"movies", movies}, {"with_trailers", with_trailers}});
  };
  for (const auto& m : *due) {
    auto videos = tmdb_->get_movie_videos(ctx, m.tmdb_id);
    std::vector<Trailer> chosen;
    if (videos) {
      chosen = choose(videos->results);
    } else if (!videos.error().is(tmdb::kErrNotFound)) {
      // TMDB failing as a whole ends the batch; one movie's own failure
      // (a 500 for that id, a reply that does not decode) stops no other.
      if (ctx.done() || tmdb::outage(videos.error())) {
        report();
        return {false, fail(std::move(videos).error())};
      }
      log_.warn("could not fetch a movie's trailers; it is tried again later",
                {{"id", m.id}, {"err", videos.error().message()}});
      continue;
    }
    // A movie TMDB does not know also gets here, with nothing chosen: it is stored as "[]" with
    // the current time.
    if (auto st = q_.set_movie_trailers(ctx, encode(chosen), db::format_time(clock_.now()), m.id);
        !st)
      return {false, st};
    ++movies;
    if (!chosen.empty()) ++with_trailers;
  }
  report();
  return {static_cast<int64_t>(due->size()) == batch_, ok()};
}

}  // namespace vc::trailers
