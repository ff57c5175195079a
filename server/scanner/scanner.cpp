/*
 * Schedules library scans and runs them in background tasks, with at most one pass per library at
 * a time. Requests from the periodic loop in run and from changed paths meet in enqueue, which
 * starts run_loop or merges the request into the library's one queued scope. run_loop scans, then
 * takes up what was queued meanwhile, unless a hold or a stop intervenes. mu_ guards the state
 * shared by these threads, so methods that lock it must not be called with it held.
 */
#include "scanner/scanner.h"

#include <algorithm>
#include <set>

#include "base/path.h"
#include "db/errors.h"
#include "library/library.h"
#include "settings/store.h"

namespace vc::scanner {
namespace {

using namespace std::chrono_literals;

// A cancelled pass can surface as either of two errors; run_loop logs neither as a failed scan.
bool is_cancel(const Error& e) {
  return e.is(ErrorKind::Canceled) || e.is(kCanceled);
}

}  // namespace

// Drops duplicates and paths covered by another: "/m/a/b", "/m/a" and "/m/a" leave just "/m/a".
// Each path is compared with all others because sorting does not put a folder right before its
// contents: "/m/a b" falls between "/m/a" and "/m/a/c".
std::vector<std::string> collapse(std::vector<std::string> paths) {
  std::set<std::string> unique;
  for (const auto& p : paths) unique.insert(path::clean(p));
  std::vector<std::string> out;
  for (const auto& p : unique) {
    bool inside = false;
    for (const auto& other : unique) {
      if (other != p && path::is_within(p, other)) {
        inside = true;
        break;
      }
    }
    if (!inside) out.push_back(p);
  }
  return out;  // a std::set walks in ascending byte order
}

Scope Scope::of(std::vector<std::string> paths) {
  Scope s;
  // Going through merge applies the collapsing and the path limit to a fresh scope too.
  s.merge(Scope{false, std::move(paths)});
  return s;
}

// A full scope absorbs any other and carries no paths. The limit is checked after collapsing, so
// many files under one listed folder count as one path.
void Scope::merge(const Scope& other) {
  if (full || other.full) {
    full = true;
    paths.clear();
    return;
  }
  std::vector<std::string> all = paths;
  all.insert(all.end(), other.paths.begin(), other.paths.end());
  all = collapse(std::move(all));
  if (all.size() > kMaxScopePaths) {
    full = true;
    paths.clear();
    return;
  }
  paths = std::move(all);
}

// Accepts plain digits only: "90" builds 9, then 90, and gives ninety minutes. A failed read, an
// empty value, "0", "-5", "1h" or more than nine characters gives the fallback.
Duration scan_interval(const Context& ctx, const settings::Store& store, Duration fallback) {
  auto v = store.get(ctx, "scan.interval_minutes", "");
  if (!v || v->empty() || v->size() > 9) return fallback;
  int64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + (c - '0');
  }
  if (n < 1) return fallback;
  return std::chrono::minutes(n);
}

// The initialisers read opts_, as opts has been moved from, so opts_ must be declared before
// clock_, probes_ and interval_. ctx_ starts out under base_, which lets scans run before run() is
// called.
Scanner::Scanner(Statements q, probe::Interface& prober, events::Bus& bus, log::Logger log,
                 Options opts)
    : q_(q),
      probe_(prober),
      bus_(bus),
      log_(std::move(log)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : &system_clock()),
      probes_(std::max<int64_t>(opts_.workers, 1)),
      base_(Context{}),
      ctx_(base_.context()),
      interval_(opts_.interval) {
  if (opts_.workers < 1) opts_.workers = 1;
  if (opts_.debounce <= Duration::zero()) opts_.debounce = 5s;
}

Scanner::~Scanner() {
  stop();
}

Context Scanner::context() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

Duration Scanner::interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

void Scanner::set_interval(Duration d) {
  {
    std::lock_guard lock(mu_);
    interval_ = d;
    // Makes the run loop start a new period from now: with 50 of 60 minutes gone, a change to 30
    // puts the next scan 30 minutes ahead.
    retimed_ = true;
  }
  run_cv_.notify_all();
}

void Scanner::run(const Context& ctx) {
  Context run_ctx;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    run_src_ = std::make_unique<CancelSource>(ctx);
    ctx_ = run_src_->context();
    run_ctx = ctx_;
  }
  // Taking mu_ briefly before notifying keeps the wake-up from falling between the loop's check of
  // its condition and its sleep, where it would be lost.
  auto wake = run_ctx.on_done([this] {
    { std::lock_guard l(mu_); }
    run_cv_.notify_all();
  });
  Worker watcher = Worker::start(run_ctx, [this](const Context& c) { run_watcher(c); });
  if (!run_ctx.wait_for(1s)) {
    request_all();
    std::unique_lock lock(mu_);
    for (;;) {
      retimed_ = false;
      const Duration period = interval_;
      const auto fire = std::chrono::steady_clock::now() + period;
      auto woken = [&] { return run_ctx.done() || retimed_; };
      // A zero or negative period sets no deadline; the loop then sleeps until the interval
      // changes or the context ends.
      bool signalled = period > Duration::zero() ? run_cv_.wait_until(lock, fire, woken)
                                                 : (run_cv_.wait(lock, woken), true);
      if (run_ctx.done()) break;
      if (!signalled) {
        // request_all takes mu_ itself, through context() and enqueue.
        lock.unlock();
        request_all();
        lock.lock();
      }
    }
  }
  (void)watcher.join_until(Worker::SteadyTime::max());  // it ends with run_ctx, which has ended
  stop();
}

WatchStatus Scanner::watch_status(int64_t library_id) const {
  std::lock_guard lock(mu_);
  auto it = watch_.find(library_id);
  return it == watch_.end() ? WatchStatus{} : it->second;
}

WatchStatus Scanner::folder_watch_status(std::string_view folder) const {
  const std::string key = path::clean(folder);
  std::lock_guard lock(mu_);
  auto it = folder_watch_.find(key);
  return it == folder_watch_.end() ? WatchStatus{} : it->second;
}

bool Scanner::walked_within(int64_t library_id, std::string_view root, Duration within) const {
  std::lock_guard lock(mu_);
  // A whole scan still waiting in the queue counts as a recent walk.
  if (auto st = states_.find(library_id);
      st != states_.end() && st->second.queued && st->second.queued->full)
    return true;
  auto w = walked_.find(root);
  return w != walked_.end() && clock_->steady_now() - w->second <= within;
}

// Roots are stored as given, while folder_watch_status looks up a cleaned path, so callers must
// pass cleaned roots. Erasing comes first, so a root in both lists ends with its new status.
void Scanner::set_watch(int64_t library_id, const WatchStatus& status,
                        const std::vector<std::string>& gone_roots,
                        const std::vector<std::pair<std::string, WatchStatus>>& roots) {
  std::lock_guard lock(mu_);
  watch_[library_id] = status;
  for (const auto& g : gone_roots) folder_watch_.erase(g);
  for (const auto& [r, st] : roots) folder_watch_[r] = st;
}

void Scanner::request_all() {
  const Context ctx = context();
  auto libs = q_.get<db::LibraryQueries>().list_libraries(ctx);
  if (!libs) {
    log_.error("list libraries", {{"err", libs.error()}});
    return;
  }
  for (const auto& lib : *libs) enqueue(lib.id, Scope::whole());
}

void Scanner::request_paths(int64_t library_id, std::vector<std::string> paths) {
  if (paths.empty()) return;
  enqueue(library_id, Scope::of(std::move(paths)));
}

void Scanner::enqueue(int64_t library_id, Scope scope) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  State& st = states_[library_id];
  if (st.running || st.holds > 0) {
    if (!st.queued)
      st.queued = std::move(scope);
    else
      st.queued->merge(scope);
    return;
  }
  start_locked(library_id, std::move(scope));
}

void Scanner::start_locked(int64_t library_id, Scope scope) {
  // Needs mu_ held. Setting running before the task starts makes the next enqueue queue its scope
  // instead of starting a second pass.
  states_[library_id].running = true;
  tasks_.spawn(
      [this, library_id, s = std::move(scope)]() mutable { run_loop(library_id, std::move(s)); });
}

Status Scanner::hold(const Context& ctx, int64_t library_id) {
  return hold_pass(
      ctx, mu_, idle_cv_, [&]() -> PassHolds& { return states_[library_id]; },
      [&] { release(library_id); });
}

void Scanner::release(int64_t library_id) {
  std::lock_guard lock(mu_);
  State& st = states_[library_id];
  if (st.holds > 0) --st.holds;
  // Only the last release starts the queued scan; with two holds, the first leaves one and
  // returns. If a pass is still running, run_loop picks up the queue itself.
  if (st.holds > 0 || st.running || !st.queued || stopping_) return;
  Scope scope = std::move(*st.queued);
  st.queued.reset();
  start_locked(library_id, std::move(scope));
}

void Scanner::run_loop(int64_t library_id, Scope scope) {
  for (;;) {
    Context ctx;
    {
      std::lock_guard lock(mu_);
      // Each pass gets its own source under ctx_, so one library's pass can be cancelled without
      // touching the others.
      auto pass = std::make_shared<CancelSource>(ctx_);
      ctx = pass->context();
      states_[library_id].pass = std::move(pass);
    }
    auto lib = q_.get<db::LibraryQueries>().get_library(ctx, library_id);
    if (!lib) {
      if (lib.error().is(db::kNoRows))
        log_.debug("scan: library no longer exists", {{"library", library_id}});
      else
        log_.error("scan: read library", {{"library", library_id}, {"err", lib.error()}});
    } else if (auto st = scan(ctx, scope, *lib); !st && !is_cancel(st.error()) && !ctx.done()) {
      log_.error("scan failed", {{"library", library_id}, {"err", st.error()}});
    }
    // The pass ends once the lock is let go: ending it waits for the
    // callbacks of a stop under way, and the run loop's wake-up takes mu_.
    std::shared_ptr<CancelSource> ended;
    // Declared after ended on purpose: locals are destroyed in reverse order, so the lock goes
    // first and the pass second.
    std::lock_guard lock(mu_);
    State& s = states_[library_id];
    ended = std::move(s.pass);
    // A held library keeps its queued scans for the release; a scanner that
    // is stopping drops them.
    if (s.holds > 0 && ctx.done() && !ctx_.done()) {
      // Stopped by a hold: the scan runs again once the library is released.
      if (!s.queued)
        s.queued = std::move(scope);
      else
        s.queued->merge(scope);
    }
    // The queue check and the clearing of running share one lock, so a concurrent enqueue either
    // is seen here or finds running false and starts a new task.
    if (!s.queued || ctx_.done() || s.holds > 0) {
      s.running = false;
      if (s.holds == 0) s.queued.reset();
      idle_cv_.notify_all();
      return;
    }
    scope = std::move(*s.queued);
    s.queued.reset();
  }
}

Status Scanner::scan(const Context& ctx, const Scope& scope, const db::Library& lib) {
  auto folders = TRY(library::folders(ctx, q_, lib));
  if (folders.size() == 1) {
    TRY(scan_folder(ctx, {}, scope, lib, folders[0]));
    return ok();
  }
  std::vector<std::string> cleaned;
  for (const auto& f : folders) cleaned.push_back(path::clean(f.path));
  std::optional<Error> first;
  bool any = false;
  for (size_t i = 0; i < folders.size(); ++i) {
    std::vector<std::string> others;
    for (size_t j = 0; j < cleaned.size(); ++j)
      if (j != i) others.push_back(cleaned[j]);
    auto r = scan_folder(ctx, others, scope, lib, folders[i]);
    // Checked before the result is counted, so a cancelled pass is not reported as a success
    // because an earlier folder went through.
    if (ctx.done()) return ctx.check();
    if (r)
      any = true;
    else if (!first)
      first = r.error();
  }
  // One readable folder is enough: if only the second of three fails, the scan is ok. The first
  // error is returned when none succeeded.
  if (any || !first) return ok();
  return fail(*first);
}

std::pair<ScanProgress, bool> Scanner::progress(int64_t library_id) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(library_id);
  // A library_id of 0 marks progress that is not set, as clear_progress leaves it.
  if (it == states_.end() || !it->second.running || it->second.progress.library_id == 0)
    return {ScanProgress{}, false};
  return {it->second.progress, true};
}

void Scanner::set_progress(int64_t library_id, int64_t scanned, int64_t total,
                           std::string current) {
  ScanProgress p{library_id, scanned, total, std::move(current)};
  {
    std::lock_guard lock(mu_);
    states_[library_id].progress = p;
  }
  // Published without mu_, so a handler run on this thread could call progress() without deadlock.
  bus_.publish(kScanProgress, p);
}

void Scanner::clear_progress(int64_t library_id) {
  std::lock_guard lock(mu_);
  states_[library_id].progress = ScanProgress{};
}

void Scanner::start_timer(Duration d, std::function<void()> fn) {
  if (opts_.after) {
    opts_.after(d, std::move(fn));
    return;
  }
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // base_ ends in stop(), which then joins the timers.
  timers_.spawn([stop = base_.context(), d, fn = std::move(fn)] {
    // wait_for returns true when base_ ended first, and fn is then dropped.
    if (!stop.wait_for(d)) fn();
  });
}

void Scanner::stop() {
  CancelSource* run_src = nullptr;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    run_src = run_src_.get();
  }
  // Outside the lock: cancelling runs callbacks that take it.
  base_.cancel();
  // Passes begun before run() hang on base_, later ones on run_src_, so both are cancelled before
  // joining. The joins wait for tasks and timers, so none of those may call stop().
  if (run_src) run_src->cancel();
  run_cv_.notify_all();
  // No task or timer starts once stopping_ is set; a timer that fires now
  // finds it set too.
  timers_.join();
  tasks_.join();
}

bool Scanner::wait_idle(const Context& ctx) const {
  auto wake = ctx.on_done([this] {
    { std::lock_guard l(mu_); }
    idle_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Idle means no pass is running; scans queued behind a hold do not count. An ended ctx also
  // stops the wait, and the result is then false.
  idle_cv_.wait(lock, [&] {
    if (ctx.done()) return true;
    return std::none_of(states_.begin(), states_.end(),
                        [](const auto& kv) { return kv.second.running; });
  });
  return !ctx.done();
}

}  // namespace vc::scanner
