// The background worker that keeps the TMDB data behind related titles and
// people current without making a page wait: in small batches it fetches
// again the titles pages found stale (want), the titles whose tags or cast
// were never stored, and the TMDB collections that are missing or old, and
// stores each title's tags, collection and cast in one transaction.
//
//   related::Refresher r(*queries, {.tmdb = tmdb, .log = log});
//   Worker w = Worker::start(root, [&](const Context& c) { r.run(c); });
//   r.want("movie", 12);  // from a request: never blocks
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "db/cast_queries.h"
#include "db/related_queries.h"
#include "db/statements.h"

namespace vc::tmdb {
class Client;
}

namespace vc::related {

// Marks a TMDB error of one title (a 500 for that id, a reply that does not
// decode): the batch logs it and goes on.
struct TitleFailure final : ErrorDetail {};

// The most distinct wants queued at once.
inline constexpr size_t kMaxWants = 256;

struct RefresherOptions {
  tmdb::Client* tmdb = nullptr;  // absent or without a key: batches do nothing
  log::Logger log = log::default_logger();
  Clock* clock = nullptr;  // absent: the system clock
  // First batch, and the next after a batch that left work.
  Duration delay = std::chrono::minutes(2);
  // How soon a want brings the next batch.
  Duration soon = std::chrono::seconds(10);
  // After a batch that finished all work, or failed.
  Duration every = std::chrono::hours(1);
  // Titles and collections handled per batch.
  int64_t batch = 200;
};

class Refresher {
 public:
  Refresher(db::Statements<db::CastQueries, db::RelatedQueries> q, RefresherOptions o);
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Asks for one title ("movie" or "show") to be refreshed soon. Safe from
  // any thread; never blocks or fails. A title already queued, or a want
  // past kMaxWants, is not queued again, but the loop is still woken.
  void want(std::string_view kind, int64_t id);

  // The loop; returns when ctx ends.
  void run(const Context& ctx);
  // One batch: whether work is left, and the error that ended it.
  std::pair<bool, Status> run_once(const Context& ctx);

  // When the loop plans its next batch (zero before it runs).
  Time next_run() const;
  // The wants queued, in order.
  std::vector<std::pair<std::string, int64_t>> queued() const;

 private:
  struct Want {
    std::string kind;
    int64_t id = 0;
    auto operator<=>(const Want&) const = default;
  };
  std::vector<Want> take(size_t n);
  // A TMDB error that belongs to one title is logged and passed over;
  // any other error ends the batch.
  Status passed_over(const Context& ctx, Status st, std::string_view kind, int64_t id) const;
  Status wanted(const Context& ctx, const Want& w) const;
  Status refresh_movie(const Context& ctx, int64_t id, int64_t tmdb_id) const;
  Status refresh_show(const Context& ctx, int64_t id, int64_t tmdb_id) const;
  Status refresh_collection(const Context& ctx, int64_t id) const;

  db::Statements<db::CastQueries, db::RelatedQueries> q_;
  tmdb::Client* const tmdb_;
  const log::Logger log_;
  Clock& clock_;
  const Duration delay_, soon_, every_;
  const int64_t batch_;

  mutable std::mutex mu_;
  std::set<Want> wanted_;   // guarded by mu_
  std::deque<Want> order_;  // guarded by mu_
  bool woken_ = false;      // guarded by mu_
  Time next_run_;           // guarded by mu_
  std::condition_variable wake_;
};

}  // namespace vc::related
