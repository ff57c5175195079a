/*
 * Stores media lists and keeps them current from their sources. A refresh goes through fetch_with
 * whether a caller asks by fetch or the loop by run_once: it marks the list as being fetched,
 * reads its row, asks the source, then stores either the new entries or the failure. run sleeps
 * between passes until the next is due or want wakes it, and counts library events meanwhile. mu_
 * covers the short bookkeeping shared by these paths, while a pass keeps its own lock for its
 * slots.
 */
#include "lists/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <future>

#include "base/worker.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "events/events.h"
#include "lists/mdblist_source.h"
#include "lists/tmdb_source.h"
#include "lists/watchlists.h"
#include "mdblist/client.h"
#include "tmdb/client.h"

namespace vc::lists {

namespace {

constexpr std::string_view kOutsideOff =
    "Lists from outside services are turned off on this server";
constexpr std::string_view kNoTmdbKey =
    "This server has no TMDB key; an admin can add one in Settings";
// Want writes a list's wanted_at at most this often.
constexpr auto kWantEvery = std::chrono::hours(1);
constexpr size_t kMostWanted = 10000;

// The kinds the disabled option turns off; imports are not among them, though refreshing one asks
// TMDB.
bool outside(std::string_view kind) {
  return kind == "tmdb" || kind == "mdblist";
}

}  // namespace

// The answers of one pass's outside fetches, by what they asked: the first
// list to ask fetches, later ones wait for its answer. Nothing is held
// past the pass, so a list is never served an older fetch than its own
// pass made.
class Service::Shared {
 public:
  // The future goes into the map under the lock, so exactly one caller per key finds it missing
  // and becomes the fetcher. The fetch itself runs outside the lock, so different keys don't hold
  // each other up. A failure is shared just as a success is.
  Result<FetchResult> get(const std::string& key,
                          const std::function<Result<FetchResult>()>& fetch) {
    std::promise<Result<FetchResult>> made;
    std::shared_future<Result<FetchResult>> answer;
    {
      std::lock_guard lock(mu_);
      const auto it = m_.find(key);
      if (it != m_.end()) {
        answer = it->second;
      } else {
        m_.emplace(key, made.get_future().share());
      }
    }
    // Valid only for a caller that found an entry; it blocks here until the first caller sets the
    // value.
    if (answer.valid()) return answer.get();
    Result<FetchResult> got = fetch();
    made.set_value(got);
    return got;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_future<Result<FetchResult>>> m_;  // guarded by mu_
};

mdblist::Requests& mdblist_off() {
  static MdblistOff off;
  return off;
}

std::function<void(const db::MediaList&)> lists_changed_publisher(events::Bus* bus) {
  return [bus](const db::MediaList& list) { publish_list_changed(bus, list); };
}

// clock_ and log_ are set from o_, so o_ must stay declared before them.
Service::Service(db::Statements<db::BrowseQueries, db::MediaListQueries> q, ServiceOptions options)
    : q_(q),
      o_(std::move(options)),
      clock_(o_.clock ? *o_.clock : system_clock()),
      log_(o_.log ? *o_.log : log::default_logger()) {
  resolver_ = std::make_unique<Resolver>(o_.tmdb, clock_);
  sources_.emplace("tmdb", std::make_unique<TmdbSource>(o_.tmdb, clock_));
  sources_.emplace("mdblist", std::make_unique<MdblistSource>(o_.mdb, resolver_.get()));
  sources_.emplace("library", std::make_unique<LibrarySource>());
  auto importer = std::make_unique<Importer>(&q_.get<db::BrowseQueries>(), o_.tmdb, resolver_.get(),
                                             o_.import_workers);
  // Taken before the move; the pointer stays good because sources_ keeps the importer for the life
  // of the service.
  importer_ = importer.get();
  sources_.emplace("import", std::move(importer));
}

Service::~Service() = default;

const Source* Service::source(std::string_view kind) const {
  const auto it = sources_.find(kind);
  return it == sources_.end() ? nullptr : it->second.get();
}

std::string Service::source_name(const db::MediaList& list) const {
  const Source* s = source(list.source_kind);
  return s ? s->name(decode_params(list.params)) : list.source_kind;
}

Service::Readiness Service::ready(std::string_view kind) const {
  // An import counts as ready without a TMDB key; run_once asks for the key itself before it
  // refreshes imports.
  if (kind == "import" || kind == "library") return {.ready = true};
  if (kind == "tmdb") {
    if (o_.disabled) return {.reason = std::string(kOutsideOff)};
    if (o_.tmdb && !o_.tmdb->key().empty()) return {.ready = true};
    return {.reason = std::string(kNoTmdbKey)};
  }
  if (kind == "mdblist") {
    if (o_.disabled) return {.reason = std::string(kOutsideOff)};
    if (o_.mdb.configured()) return {.ready = true};
    return {.reason = std::string(kNoMdblistKeyReason)};
  }
  return {.reason = "This server doesn't know that source"};
}

Result<FetchResult> Service::collect(const Context& ctx, std::string_view kind,
                                     const Request& request) const {
  const Source* s = source(kind);
  if (!s) return fail(invalid("Choose a source: tmdb, mdblist, library or import"));
  // An outside kind that is turned off gives kErrDisabled, so callers can tell it from a missing
  // key, which is an invalid request with the reason as its text.
  if (const Readiness r = ready(kind); !r.ready) {
    if (outside(kind) && o_.disabled) return fail(kErrDisabled);
    return fail(invalid(r.reason));
  }
  TRY(s->validate(request));
  // Comes after validate, so a library list with bad options is still refused.
  if (kind == "library") return FetchResult{};
  return s->fetch(ctx, request);
}

namespace {

Status insert_entries(const Context& ctx, const db::Queries& q, int64_t list_id,
                      std::span<const Entry> entries) {
  for (const Entry& e : entries) TRY(q.insert_media_list_entry(ctx, list_id, to_row(e)));
  return ok();
}

}  // namespace

Result<db::MediaList> Service::create(
    const Context& ctx, const db::NewMediaList& row, std::span<const Entry> entries,
    const std::function<Status(const db::Queries&)>& check) const {
  db::MediaList made;
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // Runs on the same transaction as the inserts, so what it reads and what is then written
    // belong together.
    if (check) TRY(check(tx));
    made = TRY(tx.create_media_list(ctx, row));
    return insert_entries(ctx, tx, made.id, entries);
  }));
  return made;
}

Result<std::vector<Entry>> Service::entries(const Context& ctx, int64_t list_id) const {
  return from_rows(TRY(q_.get<db::MediaListQueries>().list_media_list_entries(ctx, list_id)));
}

Result<bool> Service::replace(const Context& ctx, const db::MediaList& list,
                              const FetchResult& result, Time fetched_at) const {
  bool changed = false;
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    const std::vector<Entry> old = from_rows(TRY(tx.list_media_list_entries(ctx, list.id)));
    // The comparison goes by position, so the same titles in a new order count as a change and are
    // written again.
    changed = old != result.entries;
    if (changed) {
      TRY(tx.delete_media_list_entries(ctx, list.id));
      TRY(insert_entries(ctx, tx, list.id, result.entries));
    }
    // Runs even when the entries are equal: the fetch time and the next due time must move on, or
    // the list would stay due. An empty result URL keeps the stored one.
    return tx.set_media_list_fetched(
        ctx, list.id, fetched_at,
        next_fetch(list.source_kind, fetched_at, decode_params(list.params)),
        result.url.empty() ? list.source_url : result.url);
  }));
  return changed;
}

bool Service::begin(int64_t id) {
  std::lock_guard lock(mu_);
  // insert reports false when the id is already there, which means another caller is fetching that
  // list.
  return fetching_.insert(id).second;
}

void Service::end(int64_t id) {
  std::lock_guard lock(mu_);
  fetching_.erase(id);
}

bool Service::fetching(int64_t id) const {
  std::lock_guard lock(mu_);
  return fetching_.contains(id);
}

// Imports never go through shared, since each is refreshed from its own stored entries.
Result<FetchResult> Service::fetch_source(const Context& ctx, const db::MediaList& row,
                                          Shared* shared) const {
  const Params params = decode_params(row.params);
  if (row.source_kind == "import") {
    // The pasted text is gone: the stored titles are read again from TMDB.
    auto stored = TRY(entries(ctx, row.id));
    auto fresh = TRY(importer_->refresh(ctx, std::move(stored)));
    return FetchResult{.entries = std::move(fresh), .url = row.source_url, .format = params.format};
  }
  const Source* s = source(row.source_kind);
  if (!s) return fail(invalid("Choose a source: tmdb, mdblist, library or import"));
  const auto ask = [&] {
    return s->fetch(
        ctx, Request{.params = params, .media_type = row.media_type, .limit = row.entry_limit});
  };
  if (!shared) return ask();
  // The key holds all that goes into the request. Params are compared as stored text, so equal
  // options written differently are fetched separately.
  return shared->get(
      fmt::format("{}\n{}\n{}\n{}", row.source_kind, row.media_type, row.entry_limit, row.params),
      ask);
}

Result<Service::Fetched> Service::fetch(const Context& ctx, int64_t list_id) {
  return fetch_with(ctx, list_id, nullptr);
}

Result<Service::Fetched> Service::fetch_with(const Context& ctx, int64_t list_id, Shared* shared) {
  if (!begin(list_id)) return fail(kErrFetching);
  // Declared only after begin succeeded, so a refused second caller can't clear the first one's
  // mark. The destructor clears it on every return below, the early ones from TRY included.
  struct End {
    Service* s;
    int64_t id;
    ~End() { s->end(id); }
  } end_guard{this, list_id};

  // Read after the mark is set, so the row holds what an earlier fetch of this list stored.
  db::MediaList row = TRY(q_.get<db::MediaListQueries>().get_media_list(ctx, list_id));
  const std::string& kind = row.source_kind;
  if (kind != "tmdb" && kind != "mdblist" && kind != "import") return fail(kErrNotFetched);
  if (outside(kind) && o_.disabled) return fail(kErrDisabled);

  auto got = fetch_source(ctx, row, shared);
  const Time now = clock_.now();
  if (!got) {
    // A fetch ended by shutdown or a cancelled request records nothing.
    if (ctx.done()) return Fetched{.list = row, .error = got.error()};
    // The failure is stored and also handed back inside Fetched: the Result itself succeeds, so
    // callers must look at error too.
    record_failure(ctx, got.error(), now, row);
    // Read again to return the new failure count and times; if that read fails, the earlier copy
    // is returned.
    if (auto again = q_.get<db::MediaListQueries>().get_media_list(ctx, list_id))
      row = std::move(*again);
    return Fetched{.list = row, .error = got.error()};
  }
  const bool changed = TRY(replace(ctx, row, *got, now));
  if (auto again = q_.get<db::MediaListQueries>().get_media_list(ctx, list_id))
    row = std::move(*again);
  if (changed && o_.changed) o_.changed(row);
  return Fetched{.list = row};
}

void Service::record_failure(const Context& ctx, const Error& err, Time now,
                             const db::MediaList& row) {
  const int64_t failures = row.failures + 1;
  std::optional<Time> next;
  // A source with no next fetch for these options gets none after a failure either. Otherwise the
  // delay comes from back_off, with this failure counted: a row at 2 passes 3.
  if (next_fetch(row.source_kind, now, decode_params(row.params)))
    next = now.add(back_off(failures, err));
  if (auto st = q_.get<db::MediaListQueries>().set_media_list_failed(ctx, row.id, describe(err),
                                                                     now, failures, next);
      !st)
    log_.warn("could not note a list's failed fetch", {{"list", row.id}, {"err", st.error()}});
  log_.info("list fetch failed",
            {{"list", row.id}, {"source", row.source_kind}, {"failures", failures}, {"err", err}});
}

void Service::want(const Context& ctx, std::span<const db::MediaList> rows) {
  const Time now = clock_.now();
  const std::string now_text = db::format_time(now);
  std::vector<int64_t> ids;
  bool due = false;
  {
    std::lock_guard lock(mu_);
    for (const db::MediaList& l : rows) {
      const auto it = wanted_.find(l.id);
      // A list noted at 10:00 is skipped at 10:59 and noted again at 11:00, as exactly one hour is
      // no longer under the limit.
      if (it != wanted_.end() && now.since(it->second) < kWantEvery) continue;
      wanted_[l.id] = now;
      ids.push_back(l.id);
      // Compared as text, so the stored time must have the form db::format_time writes.
      if (l.next_fetch_at && *l.next_fetch_at <= now_text) due = true;
    }
    // Forgetting everything bounds the memory and costs only some earlier repeat writes.
    if (wanted_.size() > kMostWanted) wanted_.clear();
  }
  if (ids.empty()) return;
  if (auto st = q_.get<db::MediaListQueries>().set_media_lists_wanted(ctx, now, ids); !st) {
    log_.warn("could not note lists shown", {{"err", st.error()}});
    return;
  }
  // Only after the write, so the woken pass sees these lists as wanted.
  if (due) wake();
}

void Service::wake() {
  std::lock_guard lock(mu_);
  // The flag serves a loop that is busy or not yet waiting, the cancel one that is already asleep;
  // both are needed for no wake to be lost.
  wake_pending_ = true;
  if (waiting_) waiting_->cancel();
}

Result<int> Service::run_once(const Context& ctx) {
  std::vector<std::string> kinds;
  for (std::string_view k : {"tmdb", "mdblist"})
    if (ready(k).ready) kinds.emplace_back(k);
  // Imports are matched on TMDB again, so they need its key; and a source
  // to refetch them with.
  if (o_.tmdb && !o_.tmdb->key().empty() && source("import")) kinds.emplace_back("import");
  if (kinds.empty()) return 0;

  const Time now = clock_.now();
  // Lists last wanted before the cutoff are left out, by default fourteen days back.
  std::vector<db::MediaList> due = TRY(q_.get<db::MediaListQueries>().list_due_media_lists(
      ctx, now, now.add(-o_.wanted_for), kinds));
  const size_t batch = static_cast<size_t>(std::max(o_.batch, 1));
  // With 35 due and a batch of 20, the other 15 are left for a later pass.
  if (due.size() > batch) due.resize(batch);
  const int parallel = std::max(o_.parallel, 1);

  Shared shared;
  std::mutex mu;
  std::condition_variable cv;
  int busy = 0, good = 0;
  // Taking mu before notifying closes the gap between the wait's check of ctx and its sleep;
  // without it the end of ctx could go unnoticed there.
  const auto cb = ctx.on_done([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  {
    TaskSet tasks;
    for (const db::MediaList& l : due) {
      {
        std::unique_lock lock(mu);
        // With parallel at 3, the fourth list waits here until a task lowers busy.
        cv.wait(lock, [&] { return busy < parallel || ctx.done(); });
        if (ctx.done()) break;
        ++busy;
      }
      // The tasks use shared, mu and the counters by reference, so they must be joined before this
      // function returns.
      tasks.spawn([&, id = l.id] {
        auto got = fetch_with(ctx, id, &shared);
        std::lock_guard lock(mu);
        // A list that another caller is already fetching comes back as an error and isn't counted.
        if (got && !got->error) ++good;
        --busy;
        cv.notify_all();
      });
    }
    tasks.join();
  }
  if (good > 0)
    log_.info("lists refreshed", {{"lists", good}, {"due", static_cast<int64_t>(due.size())}});
  // A pass cut short reports the ending of ctx, even when some lists were already stored.
  TRY(ctx.check());
  return good;
}

void Service::run(const Context& ctx) {
  std::optional<events::Subscription> sub;
  if (o_.bus) sub = o_.bus->subscribe();
  running_ = true;
  auto next = clock_.steady_now() + o_.delay;
  while (!ctx.done()) {
    bool woke = false;
    {
      std::lock_guard lock(mu_);
      // Takes the flag and clears it in one step, so a wake that arrives during the pass stays set
      // for the next round.
      std::swap(woke, wake_pending_);
    }
    if (woke || clock_.steady_now() >= next) {
      if (auto n = run_once(ctx); !n && !ctx.done())
        log_.warn("could not refresh lists", {{"err", n.error()}});
      // Counted from the end of the pass, and a woken pass moves the timetable as well.
      next = clock_.steady_now() + o_.every;
      continue;
    }
    auto waiter = std::make_shared<CancelSource>(ctx);
    {
      std::lock_guard lock(mu_);
      // Checked again under the lock that publishes waiting_: a wake since the swap above found no
      // waiter to cancel, and would otherwise be slept through.
      if (wake_pending_) continue;
      waiting_ = waiter;
    }
    const Duration wait = std::chrono::duration_cast<Duration>(next - clock_.steady_now());
    if (sub) {
      // An event ends this wait early, but the next round works out the wait from the unchanged
      // next, so a stream of events doesn't put off the pass.
      if (auto ev = sub->next(waiter->context(), wait)) {
        const std::string& t = ev->type;
        if (t == events::kLibraryChanged || t == "scan.finished" || t == "match.finished" ||
            t == events::kRatingsChanged)
          lib_gen_.fetch_add(1);
      }
    } else {
      waiter->context().wait_for(wait);
    }
    std::lock_guard lock(mu_);
    waiting_.reset();
  }
  if (sub) sub->cancel();
  running_ = false;
}

}  // namespace vc::lists
