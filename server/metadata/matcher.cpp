/*
 * Schedules and runs the match passes of each library. Timers and finished scans reach run(),
 * which turns them into requests; a request marks the library's LibraryState and, if the library
 * is idle and not held, spawns a run_loop task for it. The loop repeats match_library while
 * requests are pending, and each pass spreads its files over workers, counts the outcomes on its
 * own thread and publishes events on the bus. mu_ guards the states and the context new passes
 * start under, hooks_mu_ the installed hints and change log; both are released before matching or
 * publishing.
 */
#include "metadata/matcher.h"

#include <fmt/format.h>

#include <deque>

#include "base/path.h"
#include "library/library.h"
#include "metadata/no_match.h"
#include "metadata/show_locks.h"
#include "scanner/scanner.h"
#include "scanner/trailers.h"

namespace vc::metadata {
namespace {

using namespace std::chrono_literals;

// A hand-off without a buffer: put returns once a taker has the item, so
// no more items are in work than there are takers.
template <class T>
class Handoff {
 public:
  // False when the context ended or the hand-off closed before a taker came.
  bool put(const Context& ctx, T item) {
    // The callback locks mu_ so that a cancellation cannot fall between put's test of ctx and its
    // sleep, where the notification would be missed. It is registered before put takes mu_ itself.
    auto wake = ctx.on_done([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_ || closed_ || ctx.done(); });
    if (closed_ || ctx.done()) return false;
    slot_.emplace(std::move(item));
    // The ticket tells this item from a later one. If A puts ticket 1, it is taken, and B fills
    // the slot with ticket 2 before A wakes, A still sees 1 >= 1 and returns; a test for an empty
    // slot would keep it waiting on B's item.
    const uint64_t mine = ++put_count_;
    cv_.notify_all();
    // ctx plays no part from here on: an item in the slot may be taken at any moment, so put waits
    // for the taker or for close.
    cv_.wait(lock, [&] { return taken_count_ >= mine || closed_; });
    return taken_count_ >= mine;
  }
  // The next item; nothing once closed and empty.
  std::optional<T> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_ || closed_; });
    // The slot is tested before closed_ matters, so an item still in it at close is handed out
    // first.
    if (!slot_) return std::nullopt;
    std::optional<T> out = std::move(slot_);
    // A moved-from optional still counts as full; without the reset the slot would look occupied
    // to put and be taken twice.
    slot_.reset();
    ++taken_count_;
    // Putters awaiting their ticket, putters awaiting a free slot and takers share one condition
    // variable, so every waiter has to be woken.
    cv_.notify_all();
    return out;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;     // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  uint64_t put_count_ = 0;    // guarded by mu_
  uint64_t taken_count_ = 0;  // guarded by mu_
};

struct Outcome {
  db::MediaFile file;
  FileOutcome result;
};

int64_t millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

Matcher::Matcher(Statements q, const tmdb::Client* tmdb, events::Bus& bus, log::Logger log,
                 MatcherOptions opts)
    : q_(q),
      tmdb_(tmdb),
      bus_(bus),
      log_(std::move(log)),
      opts_(opts),
      clock_(opts.clock ? *opts.clock : system_clock()),
      shows_(std::make_unique<ShowLocks>()),
      tvs_(10min, 500, clock_),
      refetched_(6h, 10000, clock_),
      season_lists_(10min, 500, clock_),
      orders_(10min, 200, clock_),
      flight_(60s) {
  if (opts_.workers <= 0) opts_.workers = 4;
  if (opts_.startup_delay <= Duration::zero()) opts_.startup_delay = 2s;
  if (opts_.daily <= Duration::zero()) opts_.daily = 24h;
  if (opts_.busy_wait <= Duration::zero()) opts_.busy_wait = 60s;
  // Until run() installs its own context, requested passes run under stop_, which the destructor
  // cancels.
  ctx_ = stop_.context();
  // The search exists whenever there is a client, even one without a key, because configured()
  // reads the key anew on each call.
  if (tmdb_) {
    search_ = std::make_unique<CandidateSearch>(
        *tmdb_, [this](const Context& c, int64_t id) { return get_tv(c, id); }, log_, clock_);
  }
}

Matcher::~Matcher() {
  stop_.cancel();
  {
    // Runs started under run()'s context end with it; those started before
    // (or after) it end with the matcher's own.
    std::lock_guard lock(mu_);
    ctx_ = stop_.context();
  }
  // mu_ is free again here, which the join needs: each loop locks it on its way out, where the
  // cancelled ctx_ makes it end instead of taking up a pending request.
  join_tasks();
}

Context Matcher::context() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

bool Matcher::configured() const {
  return tmdb_ && !tmdb_->key().empty();
}

Status Matcher::ready() const {
  if (!configured()) return fail(Error(kErrNoTmdbKey));
  return ok();
}

void Matcher::set_hints(Hints hints) {
  std::lock_guard lock(hooks_mu_);
  hints_ = std::move(hints);
}
void Matcher::set_changes(std::shared_ptr<ChangeLog> changes) {
  std::lock_guard lock(hooks_mu_);
  changes_ = std::move(changes);
}
Hints Matcher::hints() const {
  std::lock_guard lock(hooks_mu_);
  return hints_;
}
// Hands out a shared copy, so the caller uses the log without holding hooks_mu_ and keeps it alive
// if set_changes replaces it meanwhile.
std::shared_ptr<ChangeLog> Matcher::changes() const {
  std::lock_guard lock(hooks_mu_);
  return changes_;
}

Status Matcher::remembered(const Context& ctx, const Remembered& what) const {
  if (auto log = changes()) return log->remembered(ctx, what);
  return ok();
}

void Matcher::join_tasks() {
  tasks_.join();
}

void Matcher::run(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
  }
  if (!configured()) log_.warn("TMDB API key not configured; metadata matching is disabled");
  events::Subscription sub = bus_.subscribe();
  auto start = clock_.steady_now();
  std::optional<std::chrono::steady_clock::time_point> first = start + opts_.startup_delay;
  auto next_daily = start + opts_.daily;
  while (!ctx.done()) {
    auto now = clock_.steady_now();
    if (first && now >= *first) {
      first.reset();
      request_all(Rematch::No);
      continue;
    }
    if (now >= next_daily) {
      // Advances from the planned time, not from now, so the passes don't drift. With a 24 h
      // period and a wake-up at 50 h, it steps from 24 to 48 to 72 and asks twice; the requests
      // fold together while a pass is running.
      next_daily += opts_.daily;
      request_all(Rematch::Yes);
      continue;
    }
    // Both times lie ahead of now at this point, so the wait is positive: 0.5 s after the start,
    // with the first pass due at 2 s, it is 1.5 s at most.
    auto until = first ? std::min(*first, next_daily) : next_daily;
    auto ev = sub.next(ctx, std::chrono::duration_cast<Duration>(until - now));
    if (!ev || ev->type != scanner::kScanFinished) continue;
    const auto* fin = ev->local_as<scanner::ScanFinished>();
    // A scan that has not announced its change leaves that to the run, which then publishes even
    // if it matches nothing.
    if (fin && fin->added + fin->updated + fin->reparsed > 0)
      request(fin->library_id, Rematch::No, !fin->announced);
  }
  sub.cancel();
  join_tasks();
}

void Matcher::request_all(Rematch rematch) {
  auto libs = q_.get<db::LibraryQueries>().list_libraries(context());
  if (!libs) {
    log_.error("list libraries", {{"err", libs.error()}});
    return;
  }
  for (const auto& lib : *libs) request(lib.id, rematch);
}

void Matcher::request(int64_t library_id, Rematch rematch, bool announce) {
  if (!configured()) {
    // No run will follow without a key, so a change owed to listeners is published at once.
    if (announce) publish_changed(library_id);
    return;
  }
  std::lock_guard lock(mu_);
  LibraryState& st = states_[library_id];
  // The flags only accumulate: a plain request after a rematch does not weaken it. run_loop clears
  // them as it takes them, so what arrives during a pass counts for the next one.
  st.rematch = st.rematch || rematch == Rematch::Yes;
  st.announce = st.announce || announce;
  if (st.running || st.holds > 0) {
    st.pending = true;
    return;
  }
  start_locked(library_id);
}

// Call with mu_ held. running is set before the task exists, so a second request arriving before
// the loop starts becomes pending instead of starting another loop.
void Matcher::start_locked(int64_t library_id) {
  states_[library_id].running = true;
  tasks_.spawn([this, library_id] { run_loop(library_id); });
}

// Waiting for a pass to end relies on run_loop, which notifies idle_cv_ whenever it clears
// running.
Status Matcher::hold(const Context& ctx, int64_t library_id) {
  return hold_pass(
      ctx, mu_, idle_cv_, [&]() -> PassHolds& { return states_[library_id]; },
      [&] { release(library_id); });
}

// Holds are counted: with two, the first release only lowers the count to 1, and the second starts
// the pending run, if there is one. A release without a hold leaves the count at 0.
void Matcher::release(int64_t library_id) {
  std::lock_guard lock(mu_);
  LibraryState& st = states_[library_id];
  if (st.holds > 0) --st.holds;
  if (st.holds > 0 || st.running || !st.pending) return;
  st.pending = false;
  start_locked(library_id);
}

std::pair<MatchProgress, bool> Matcher::progress(int64_t library_id) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(library_id);
  if (it == states_.end() || !it->second.running) return {MatchProgress{}, false};
  return {it->second.progress, true};
}

void Matcher::publish_changed(int64_t library_id) {
  bus_.publish(events::kLibraryChanged, scanner::LibraryChanged{library_id});
}

void Matcher::set_progress(int64_t library_id, int64_t done, int64_t total, std::string current) {
  MatchProgress p{library_id, done, total, std::move(current)};
  {
    std::lock_guard lock(mu_);
    states_[library_id].progress = p;
  }
  // Published after the state is stored and mu_ released, so a listener that calls progress() in
  // response finds these numbers or newer ones and does not block on this thread.
  bus_.publish(kMatchProgress, p);
}

void Matcher::run_loop(int64_t library_id) {
  for (;;) {
    Context ctx;
    bool rematch = false;
    bool announce = false;
    {
      std::lock_guard lock(mu_);
      // Each pass gets a source of its own below ctx_, so one pass can be cancelled while the
      // matcher's other passes go on.
      auto pass = std::make_shared<CancelSource>(ctx_);
      ctx = pass->context();
      LibraryState& st = states_[library_id];
      st.pass = std::move(pass);
      rematch = std::exchange(st.rematch, false);
      announce = std::exchange(st.announce, false);
    }
    auto lib = q_.get<db::LibraryQueries>().get_library(ctx, library_id);
    if (!lib) {
      log_.error("match: load library", {{"library", library_id}, {"err", lib.error()}});
    } else {
      auto res = match_library(ctx, rematch ? Rematch::Yes : Rematch::No, announce, *lib);
      if (!res && !ctx.done()) {
        log_.error("match failed", {{"library", library_id}, {"err", res.error()}});
        // A failed pass returned before its own announcement, so the one owed is made here.
        if (announce) publish_changed(library_id);
      }
    }
    std::lock_guard lock(mu_);
    LibraryState& st = states_[library_id];
    st.pass.reset();
    // A held library keeps its pending request for the release; a matcher
    // that is stopping drops it.
    if (st.holds > 0 && !ctx_.done()) {
      // Stopped by a hold: the pass runs again once the library is released,
      // as it was asked (a rematch, an announcement) with whatever came since.
      if (ctx.done()) {
        st.pending = true;
        st.rematch = st.rematch || rematch;
        st.announce = st.announce || announce;
      }
      st.running = false;
      idle_cv_.notify_all();
      return;
    }
    // Tested and cleared under the lock request() takes, so no request is lost: it either sets
    // pending before this test, or finds running false and starts a new loop.
    if (!st.pending || ctx_.done()) {
      st.running = st.pending = st.rematch = st.announce = false;
      idle_cv_.notify_all();
      return;
    }
    st.pending = false;
  }
}

Result<MatchFinished> Matcher::match_library(const Context& parent, Rematch rematch, bool announce,
                                             const db::Library& lib) {
  if (!configured()) return fail(tmdb::kErrNoApiKey);
  Context ctx = parent;
  if (auto log = changes()) ctx = log->batch(parent);
  const auto start = clock_.steady_now();
  auto files =
      TRY(rematch == Rematch::Yes ? q_.get<db::MatchQueries>().list_files_to_rematch(ctx, lib.id)
                                  : q_.get<db::MatchQueries>().list_pending_matches(ctx, lib.id));
  MatchFinished fin{.library_id = lib.id};
  if (files.empty()) {
    // With no files to match, listeners get a finished event with zero counts and no started event
    // before it.
    bus_.publish(kMatchFinished, fin);
    int64_t ratings = fill_content_ratings(ctx, lib);
    bool swept = sweep_file_named(ctx, lib);
    int64_t trailers = link_trailers(ctx, lib);
    if (ratings > 0 || trailers > 0 || swept || announce) publish_changed(lib.id);
    return fin;
  }
  const auto total = static_cast<int64_t>(files.size());
  log_.info("matching started", {{"library", lib.id}, {"files", total}});
  std::vector<std::string> roots;
  if (auto r = library::roots(ctx, q_, lib); r && !r->empty()) roots = std::move(*r);
  // library::at picks each file's root from this list, so the library's own path stands in when no
  // roots could be read.
  if (roots.empty()) roots.push_back(path::clean(lib.path));
  set_progress(lib.id, 0, total, "");
  bus_.publish(kMatchStarted, MatchStarted{lib.id, total});

  Handoff<db::MediaFile> work;
  Handoff<Outcome> outcomes;
  // The run's own tasks, all joined before it returns.
  TaskSet workers;
  for (int i = 0; i < opts_.workers; ++i) {
    workers.spawn([&] {
      while (auto f = work.take()) {
        db::Library at = library::at(lib, roots, f->path);
        FileOutcome res = match_file(ctx, at, *f);
        // The run takes every outcome until the feeder closes the hand-off,
        // which it does only after the workers have ended.
        (void)outcomes.put(Context::background(), Outcome{std::move(*f), std::move(res)});
      }
    });
  }
  TaskSet feeder;
  // Feeding needs its own task. Neither hand-off has a buffer, so a thread that both fed and
  // collected would block in work.put while all the workers blocked in outcomes.put.
  feeder.spawn([&] {
    for (auto& f : files) {
      if (ctx.done() || !work.put(ctx, f)) break;
    }
    // The order matters: closing work lets idle workers leave, the join waits for the last
    // outcomes to be handed over, and only then may outcomes close and end the loop below.
    work.close();
    workers.join();
    outcomes.close();
  });

  std::vector<db::MediaFile> second;
  int64_t done = 0;
  std::optional<std::chrono::steady_clock::time_point> last_progress;
  auto last_announce = start;
  int64_t announced_matched = 0;
  auto count_failed = [&](const db::MediaFile& f, const FileOutcome& r) {
    ++fin.failed;
    if (r.err) log_.warn("match error", {{"file", f.path}, {"err", *r.err}});
  };
  // Only this thread touches the counters and the second list, so they need no lock.
  while (auto o = outcomes.take()) {
    const FileOutcome& r = o->result;
    if (r.status == "matched") {
      ++fin.matched;
    } else if (r.status == "unmatched") {
      ++fin.unmatched;
      const NoMatchError* nm = r.err ? as_no_match(*r.err) : nullptr;
      // Files for which no show was found wait for a second try, since a neighbour matched later
      // in this run may reveal their folder's show.
      if (nm && nm->no_show) second.push_back(o->file);
    } else {
      count_failed(o->file, r);
    }
    ++done;
    auto now = clock_.steady_now();
    // Progress goes out for the first file, the last one, and in between only when more than 200
    // ms have passed.
    if (!last_progress || now - *last_progress > 200ms || done == total) {
      last_progress = now;
      set_progress(lib.id, done, total, o->file.path);
    }
    // Lets listeners see new matches during a long run, at most every 5 s and only if the matched
    // count rose. The last file is left to the final announcement.
    if (fin.matched > announced_matched && now - last_announce >= 5s && done < total) {
      publish_changed(lib.id);
      announced_matched = fin.matched;
      last_announce = now;
    }
  }
  feeder.join();
  // A cancelled run returns its error without a finished event; run_loop recognises the
  // cancellation and does not log it.
  if (ctx.done()) return fail(ctx.err().value_or(Error(kCanceled)));

  for (const auto& f : second) {
    db::Library at = library::at(lib, roots, f.path);
    // Without a matched file in the same title folder, nothing has changed for this one, and a
    // second lookup is spared.
    if (!folder_show(ctx, at, f)) continue;
    FileOutcome r = match_file(ctx, at, f);
    if (ctx.done()) return fail(ctx.err().value_or(Error(kCanceled)));
    if (r.status == "matched") {
      // The file was already counted as unmatched, so it moves between counters and the sum stays:
      // 7 matched and 3 unmatched become 8 and 2.
      --fin.unmatched;
      ++fin.matched;
    } else if (r.status != "unmatched") {
      --fin.unmatched;
      count_failed(f, r);
    }
  }

  const Duration took = clock_.steady_now() - start;
  fin.duration_ms = millis(took);
  log_.info("matching finished",
            {{"matched", fin.matched},
             {"unmatched", fin.unmatched},
             {"failed", fin.failed},
             {"dur", format_duration(std::chrono::milliseconds(fin.duration_ms))}});
  bus_.publish(kMatchFinished, fin);
  int64_t ratings = fill_content_ratings(ctx, lib);
  int64_t trailers = link_trailers(ctx, lib);
  bool swept = sweep_file_named(ctx, lib);
  // Announced after the ratings, trailers and removals, so a listener that reloads the library
  // sees their results too.
  if (announce || fin.matched + fin.unmatched + fin.failed > 0 || ratings > 0 || trailers > 0 ||
      swept)
    publish_changed(lib.id);
  return fin;
}

// A failure counts as 0 links and does not fail the run; one caused by cancellation is not logged.
int64_t Matcher::link_trailers(const Context& ctx, const db::Library& lib) {
  auto n = scanner::link_trailers(ctx, q_, lib);
  if (!n) {
    if (!ctx.done()) log_.error("link trailers", {{"library", lib.id}, {"err", n.error()}});
    return 0;
  }
  return *n;
}

bool Matcher::sweep_file_named(const Context& ctx, const db::Library& lib) {
  auto episodes = q_.get<db::MatchQueries>().sweep_file_named_episodes(ctx, lib.id);
  if (!episodes) {
    if (!ctx.done())
      log_.warn("remove file-named episodes without files",
                {{"library", lib.id}, {"err", episodes.error()}});
    return false;
  }
  // Seasons come after episodes, because removing the episodes is what can leave a season empty.
  auto seasons = q_.get<db::MatchQueries>().sweep_file_named_seasons(ctx, lib.id);
  if (!seasons) {
    if (!ctx.done())
      log_.warn("remove empty file-named seasons", {{"library", lib.id}, {"err", seasons.error()}});
    // The episodes are already gone even though the season step failed, so their removal still
    // counts as a change to announce.
    return *episodes > 0;
  }
  return *episodes > 0 || *seasons > 0;
}

}  // namespace vc::metadata
