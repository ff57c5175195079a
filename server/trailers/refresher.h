// The background worker that keeps each movie's YouTube trailers fresh:
// in batches it asks TMDB again for the videos of movies whose list is 30
// days old (7 while the movie is less than six months old) and stores the
// new choice. It owns the YouTube switch: while YouTube trailers are off it
// asks nothing, and turning them on brings the next batch to 5 minutes.
//
//   trailers::Refresher r(*queries, {.tmdb = tmdb, .on = true});
//   Worker w = Worker::start(root, [&](const Context& c) { r.run(c); });
//   settings_deps.you_tube = &r.you_tube();
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "db/match_queries.h"
#include "trailers/you_tube_switch.h"

namespace vc::tmdb {
class Client;
}

namespace vc::trailers {

struct RefresherOptions {
  tmdb::Client* tmdb = nullptr;  // absent or without a key: batches do nothing
  bool on = true;                // YouTube trailers at start
  log::Logger log = log::default_logger();
  Clock* clock = nullptr;  // absent: the system clock
  // First batch, after a full batch and after YouTube trailers turn on.
  Duration delay = std::chrono::minutes(5);
  // After a batch that was not full, or failed.
  Duration every = std::chrono::hours(6);
  int64_t batch = 250;  // movies per batch
};

class Refresher {
 public:
  Refresher(const db::MatchQueries& q, RefresherOptions o);
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // The switch Settings flips and pages read.
  YouTubeSwitch& you_tube() { return you_tube_; }
  const YouTubeSwitch& you_tube() const { return you_tube_; }

  // The loop; returns when ctx ends.
  void run(const Context& ctx);
  // One batch: whether it was full, and the error that ended it.
  std::pair<bool, Status> run_once(const Context& ctx);
  // When the loop plans its next batch (zero before it runs).
  Time next_run() const;

 private:
  void wake();

  const db::MatchQueries& q_;
  tmdb::Client* const tmdb_;
  const log::Logger log_;
  Clock& clock_;
  const Duration delay_, every_;
  const int64_t batch_;

  mutable std::mutex mu_;
  bool woken_ = false;  // guarded by mu_
  Time next_run_;       // guarded by mu_
  std::condition_variable wake_;
  YouTubeSwitch you_tube_;  // last: its hook wakes the members above
};

}  // namespace vc::trailers
