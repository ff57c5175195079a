// Content ratings of titles stored before they were looked up: each title
// whose rating is still null gets TMDB's United States certification.
#include <fmt/format.h>

#include <atomic>

#include "metadata/matcher.h"

namespace vc::metadata {

int64_t Matcher::fill_content_ratings(const Context& ctx, const db::Library& lib) {
  using Title = db::ListMoviesWithoutContentRatingRow;
  const bool tv = lib.type == "tv";
  if (!tv && lib.type != "movie") return 0;
  auto titles = tv ? q_.get<db::MatchQueries>().list_shows_without_content_rating(ctx, lib.id)
                   : q_.get<db::MatchQueries>().list_movies_without_content_rating(ctx, lib.id);
  if (!titles || titles->empty()) return 0;

  CancelSource group(ctx);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;                 // guarded by mu
  std::optional<Error> first_err;  // guarded by mu
  std::atomic<int64_t> written{0};
  TaskSet tasks;  // joined before the count is returned

  auto one = [&](const Title& t) -> Status {
    const Context& gctx = group.context();
    std::string rating;
    if (tv) {
      auto r = tmdb_->get_tv_content_ratings(gctx, t.tmdb_id);
      if (r)
        rating = tmdb::certification(*r, "US");
      else if (!r.error().is(tmdb::kErrNotFound))
        return fail(r.error().wrap(fmt::format("tmdb {}", t.tmdb_id)));
    } else {
      auto r = tmdb_->get_movie_release_dates(gctx, t.tmdb_id);
      if (r)
        rating = tmdb::certification(*r, "US");
      else if (!r.error().is(tmdb::kErrNotFound))
        return fail(r.error().wrap(fmt::format("tmdb {}", t.tmdb_id)));
    }
    // The write runs under the caller's context: another task's failure
    // does not cut it short.
    TRY(tv ? q_.get<db::MatchQueries>().set_show_content_rating(ctx, rating, t.id)
           : q_.get<db::MatchQueries>().set_movie_content_rating(ctx, rating, t.id));
    ++written;
    return ok();
  };

  for (const Title& t : *titles) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return running < 4 || group.context().done(); });
      if (group.context().done()) break;
      ++running;
    }
    tasks.spawn([&, t] {
      Status st = one(t);
      std::lock_guard lock(mu);
      if (!st && !first_err) {
        first_err = st.error();
        group.cancel();
      }
      --running;
      cv.notify_all();
    });
  }
  tasks.join();
  if (first_err && !ctx.done())
    log_.warn("content ratings stopped", {{"library", lib.id}, {"err", *first_err}});
  if (written > 0)
    log_.info("content ratings filled", {{"library", lib.id}, {"titles", written.load()}});
  return written;
}

}  // namespace vc::metadata
