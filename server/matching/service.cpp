/*
 * Logs how the matches of files change and carries watch marks along to the new titles. A caller
 * puts a batch on the context, records changes inside its database transaction, then reports the
 * outcome through done or done_all with the same batch. Recording writes the log rows and parks
 * the followed marks in pending_, guarded by mu_; reporting takes them out and, after a commit,
 * announces them and starts checks for the libraries touched. Alongside are the wording of AI
 * failures, the counting of background tasks, and the reading of a match into a FileState, which
 * recording uses to compare before with after.
 */
#include "matching/service.h"

#include <fmt/format.h>

#include "auth/request_credentials.h"
#include "crypto/crypto.h"
#include "db/id_slices.h"
#include "db/queries.h"
#include "db/time_text.h"

namespace vc::matching {
namespace {

// An absent batch and an empty one mean the same, because batch_of turns both into an empty
// string.
const ContextKey<std::string> kBatchKey;
const ContextKey<By> kByKey;

constexpr std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};

// Errors with one of these reasons are not turned into a Failure by failure_of; the caller gets
// the original error back.
bool not_ready(std::string_view reason) {
  for (std::string_view r :
       {ai::kReasonOff, ai::kReasonNoKey, ai::kReasonNoAccess, ai::kReasonAdminOnly,
        ai::kReasonTurnedOff, ai::kReasonFeatureOff, ai::kReasonUnsupported, ai::kReasonOwnKeysOff})
    if (reason == r) return true;
  return false;
}

std::string batch_of(const Context& ctx) {
  const std::string* b = ctx.value(kBatchKey);
  return b ? *b : std::string();
}

}  // namespace

Error conflict(std::string words) {
  auto detail = std::make_shared<Conflict>();
  // Copied here because the next statement moves words into the error itself.
  detail->words = words;
  return Error(ErrorKind::Conflict, std::move(words)).with_detail(std::move(detail));
}

const Conflict* conflict_of(const Error& err) {
  return err.as<Conflict>();
}

// The error's own detail wins; the stock words for the reason fill in only when that detail is
// empty. Provider fields stay at their defaults when the error carries no key, and until stays
// unset when its time is zero.
Failure failure_from(const ai::Error& e) {
  Failure f{.reason = e.reason, .detail = ai::sentence(e.detail)};
  // AI turned off and the like come without words of their own.
  if (f.detail.empty())
    if (auto words = ai::unavailable_words(e.reason)) f.detail = ai::sentence(*words);
  if (e.key) {
    f.whose = e.key->whose;
    f.provider = e.key->provider;
    f.provider_name = ai::provider_name(e.key->provider);
  }
  if (!e.until.is_zero()) f.until = e.until.utc();
  return f;
}

// Yields a Failure only for AI errors that not_ready does not list. Other errors come back
// unchanged, so the caller must look at which alternative it holds.
std::variant<Failure, Error> failure_of(const Error& err) {
  const ai::Error* e = ai::error_of(err);
  if (!e || not_ready(e->reason)) return err;
  return failure_from(*e);
}

// The order of the tests matters: a limit or a refused key gets its fixed sentence even when a
// detail is present, and the detail is used for the remaining reasons.
std::string failure_words(const Failure& f) {
  if (f.reason == ai::kReasonLimit && f.until) {
    const Time u = f.until->utc();
    // The month counts from 1 and the table from 0. An until of 5 March in UTC gives "The AI limit
    // is reached until 5 March."; the year and the hour are left out.
    return fmt::format("The AI limit is reached until {} {}.", u.day(), kMonths[u.month() - 1]);
  }
  if (f.reason == ai::kReasonLimit) return "The AI limit is reached.";
  if (f.reason == ai::kReasonKeyRefused) return ai::sentence(f.provider_name + " refused the key.");
  if (!f.detail.empty()) return ai::sentence(f.detail);
  return "The AI provider can't be asked now.";
}

// Sets the batch outright, unlike Service::batch, which keeps one that is already there. When by
// is given, by_of prefers it to the server and the signed-in user.
Context with_batch(const Context& ctx, std::string batch, std::optional<By> by) {
  Context out = ctx.with_value(kBatchKey, std::make_shared<const std::string>(std::move(batch)));
  if (by) out = out.with_value(kByKey, std::make_shared<const By>(std::move(*by)));
  return out;
}

// Both paths give 24 hex digits: 12 random bytes encoded, or a counter padded with zeros.
std::string new_batch() {
  auto bytes = crypto::random_bytes(12);
  // The system's random source does not fail on Linux; a fallback keeps
  // batches apart all the same.
  if (!bytes) {
    // Shared by all callers and atomic, so two threads can't draw the same number. It starts again
    // with each process.
    static std::atomic<uint64_t> n{0};
    return fmt::format("{:024x}", ++n);
  }
  return crypto::hex_encode(*bytes);
}

// queries must be set, since it is dereferenced here. The log, clock and gateway fall back to
// defaults, and watch may stay empty because done_all tests it.
Service::Service(const Context& root, Options o)
    : o_(std::move(o)),
      q_(*o_.queries),
      log_(o_.log ? *o_.log : log::default_logger()),
      clock_(o_.clock ? *o_.clock : system_clock()),
      ctx_(root) {
  if (!o_.gateway) o_.gateway = std::make_shared<ai::Off>();
}

std::shared_ptr<Service> Service::New(const Context& root, Options o) {
  return std::shared_ptr<Service>(new Service(root, std::move(o)));
}

// Background tasks hold a plain pointer to this object, so they must end before its members go.
Service::~Service() {
  wg_.join();
}

void Service::wait() {
  wg_.join();
}

// Returns false if tasks still run at the deadline, and leaves them running. It watches the tasks_
// count because the join used by wait takes no deadline.
bool Service::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(tasks_mu_);
  return tasks_cv_.wait_until(lock, deadline, [&] { return tasks_ == 0; });
}

std::string Service::stamp() const {
  return db::format_time(clock_.now());
}

void Service::go_background(std::function<void(const Context&)> fn) {
  {
    // Counted before the spawn, so that a wait_until called straight afterwards can't see zero
    // while the task has yet to start.
    std::lock_guard lock(tasks_mu_);
    ++tasks_;
  }
  wg_.spawn([this, fn = std::move(fn)] {
    // The task gets the service's root context rather than that of the request that started it.
    fn(ctx_);
    std::lock_guard lock(tasks_mu_);
    --tasks_;
    tasks_cv_.notify_all();
  });
}

Status Service::tx(const Context& ctx, const std::function<Status(const db::Queries&)>& fn) const {
  return q_.transaction(ctx, fn);
}

// ---- the change log ----

Context Service::batch(const Context& ctx) {
  // A nested call keeps the outer batch, so its changes are logged together with those of its
  // caller.
  if (!batch_of(ctx).empty()) return ctx;
  return ctx.with_value(kBatchKey, std::make_shared<const std::string>(new_batch()));
}

Status Service::remembered(const Context& ctx, const metadata::Remembered& what) {
  const std::string batch = batch_of(ctx);
  // Without a batch there is no logged change to tie this to, so nothing is stored and the call
  // succeeds.
  if (batch.empty()) return ok();
  return q_.get<db::MatchChangeQueries>().insert_match_remembered(
      ctx, batch, what.library_id, what.folder, what.tmdb_id, what.from_season, what.from_episode);
}

void Service::forget(const std::string& batch, int64_t file_id) {
  std::lock_guard lock(mu_);
  pending_.erase(PendingKey{batch, file_id});
}

namespace {

// The first source that applies wins: a By set on the context, then the server named by the
// change, then the signed-in user as "hand", and last "scan".
By by_of(const Context& ctx, const std::string& server) {
  if (const By* by = ctx.value(kByKey)) return *by;
  if (!server.empty()) return By{.kind = server};
  if (const auth::User* u = auth::user_from(ctx))
    return By{.kind = "hand", .user_id = u->id, .name = u->name};
  return By{.kind = "scan"};
}

// Turns a zero id into no value, so the row stores an absent user, run or undone change rather
// than the number 0.
template <class T>
std::optional<T> nonzero(T v) {
  if (v == T{}) return std::nullopt;
  return v;
}

}  // namespace

Status Service::record(const Context& ctx, const db::Queries& tx,
                       const metadata::FileChange& change) {
  return record_all(ctx, tx, std::span(&change, 1));
}

// Must run inside the caller's transaction, with done or done_all called afterwards under the same
// context batch. An error from any step is returned so that the transaction can be given up, and
// pending_ then holds nothing for these files.
Status Service::record_all(const Context& ctx, const db::Queries& tx,
                           std::span<const metadata::FileChange> changes) {
  const std::string ctx_batch = batch_of(ctx);
  // A retried transaction leaves only its last attempt's entries.
  for (const auto& c : changes) forget(ctx_batch, c.file_id);
  std::vector<const metadata::FileChange*> kept;
  std::vector<const metadata::FileMatch*> matches;
  for (const auto& c : changes) {
    const metadata::FileMatch& b = c.before;
    // A file that was pending with no movie and no episodes had no match to change from, so its
    // first match is not logged.
    if (b.status == "pending" && !b.movie_id && b.episode_ids.empty()) continue;
    kept.push_back(&c);
    matches.push_back(&c.before);
    matches.push_back(&c.after);
  }
  if (kept.empty()) return ok();
  // Takes before and after in turn, so kept[i] owns states 2i and 2i+1; kept[1] has states[2] and
  // states[3]. The entries below point into this vector, which must not change while they are in
  // use.
  const std::vector<FileState> states = TRY(describe_all(ctx, tx, matches));

  struct Entry {
    const metadata::FileChange* change;
    int64_t change_id;
    const FileState* before;
    const FileState* after;
  };
  std::vector<Entry> entries;
  // Saves asking the database again for a group already met. With one batch and one kind, two
  // files of one match class and a third of another share two change rows.
  std::map<std::pair<std::string, std::string>, int64_t> change_ids;  // by (batch, group)
  json::array rows, file_ids;
  for (size_t i = 0; i < kept.size(); ++i) {
    const FileState& before = states[2 * i];
    const FileState& after = states[2 * i + 1];
    // A change that leaves the identity the same gets no log row, moves no marks and starts no
    // check.
    if (before.identity() == after.identity()) continue;
    const By by = by_of(ctx, kept[i]->server);
    // Without a context batch each file gets its own, so such files never share a change row.
    const std::string batch = ctx_batch.empty() ? new_batch() : ctx_batch;
    std::string group = by.kind + "|" + after.match_class();
    auto [at, fresh] = change_ids.try_emplace({batch, std::move(group)}, 0);
    if (fresh) {
      // An earlier call in the same batch may have made the row already; its id is then reused.
      // The user, name and run stored are those of the file that first created it.
      auto found = tx.find_match_change(ctx, batch, at->first.second);
      if (found) {
        at->second = *found;
      } else if (found.error().is(db::kNoRows)) {
        at->second = TRY(tx.insert_match_change(ctx, {.at = stamp(),
                                                      .by_kind = by.kind,
                                                      .user_id = nonzero(by.user_id),
                                                      .user_name = by.name,
                                                      .whose = by.whose,
                                                      .run_id = nonzero(by.run_id),
                                                      .batch = batch,
                                                      .group_key = at->first.second,
                                                      .undoes = nonzero(by.undoes)}));
      } else {
        return fail(std::move(found).error());
      }
    }
    rows.push_back(
        json::array{at->second, kept[i]->file_id, json::encode(before), json::encode(after)});
    file_ids.push_back(kept[i]->file_id);
    entries.push_back({kept[i], at->second, &before, &after});
  }
  if (entries.empty()) return ok();
  TRY(tx.put_match_change_files(ctx, json::serialize(rows)));
  TRY(tx.delete_match_checks(ctx, json::serialize(file_ids)));
  std::map<int64_t, int64_t> library_of;
  for (const auto& r : TRY(tx.list_file_matches(ctx, json::serialize(file_ids))))
    library_of[r.id] = r.library_id;
  std::map<PendingKey, PendingMarks> pending;
  for (const auto& e : entries) {
    const int64_t file_id = e.change->file_id;
    auto lib = library_of.find(file_id);
    // A file no longer listed fails the whole call, so its log rows don't stay without a library
    // to check.
    if (lib == library_of.end()) return fail(db::kNoRows);
    auto [item_type, moves] = mark_moves(*e.before, *e.after);
    std::vector<watchstate::Followed> followed;
    if (!moves.empty()) followed = TRY(watchstate::follow_file(ctx, tx, item_type, file_id, moves));
    for (const auto& f : followed)
      TRY(tx.put_match_change_mark(ctx, e.change_id, file_id, f.user_id, f.item_type, f.from,
                                   f.to));
    // Kept even when no marks were followed, because done_all still needs the library. The key
    // uses the context batch, not one made up above, since that is what done_all looks up.
    pending[PendingKey{ctx_batch, file_id}] = {lib->second, std::move(followed)};
  }
  // Filled only after every database step has succeeded, and the lock is not held during the
  // queries.
  std::lock_guard lock(mu_);
  for (auto& [key, marks] : pending) pending_[key] = std::move(marks);
  return ok();
}

void Service::done(const Context& ctx, int64_t file_id, bool committed) {
  done_all(ctx, std::span(&file_id, 1), committed);
}

// Entries are taken out whether or not the transaction committed, so a rollback leaves none
// behind. Ids with nothing pending, or repeated in the list, are passed over.
void Service::done_all(const Context& ctx, std::span<const int64_t> file_ids, bool committed) {
  std::vector<PendingMarks> entries;
  {
    const std::string batch = batch_of(ctx);
    // The lock covers only the lookup; announcing and starting checks happen after it is released.
    std::lock_guard lock(mu_);
    for (int64_t id : file_ids) {
      auto it = pending_.find(PendingKey{batch, id});
      if (it == pending_.end()) continue;
      entries.push_back(std::move(it->second));
      pending_.erase(it);
    }
  }
  if (!committed) return;
  // A set, so many files from one library start its checks once.
  std::set<int64_t> libraries;
  for (const auto& e : entries) {
    if (o_.watch && !e.followed.empty()) o_.watch->announce(e.followed);
    if (e.library != 0) libraries.insert(e.library);
  }
  for (int64_t id : libraries) run_checks(id);
}

// Works out which title's marks go to which. Episodes pair up by position in the sorted lists, and
// those beyond the shorter list get no move. A change between a movie and episodes finds no pairs
// and gives an empty list.
std::pair<std::string, std::vector<watchstate::ItemMove>> mark_moves(const FileState& before,
                                                                     const FileState& after) {
  if (before.movie && after.movie && before.movie->id != 0 && after.movie->id != 0)
    return {"movie", {{before.movie->id, after.movie->id}}};
  std::vector<watchstate::ItemMove> moves;
  const size_t n = std::min(before.episodes.size(), after.episodes.size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t from = before.episodes[i].id;
    const int64_t to = after.episodes[i].id;
    if (from != 0 && to != 0) moves.push_back({from, to});
  }
  return {"episode", chain_order(std::move(moves))};
}

// Orders moves so that a title's marks leave before others arrive; otherwise both sets would
// travel on together. For 10 to 11 and 11 to 12, the first is blocked because 11 is still a
// source, so 11 to 12 goes out first and 10 to 11 follows.
std::vector<watchstate::ItemMove> chain_order(std::vector<watchstate::ItemMove> work) {
  std::vector<watchstate::ItemMove> out;
  while (!work.empty()) {
    size_t pick = work.size();
    for (size_t i = 0; i < work.size() && pick == work.size(); ++i) {
      bool blocked = false;
      for (size_t j = 0; j < work.size(); ++j) {
        if (j == i) continue;
        // Identical moves don't block each other. This matters for a repeated move from a title to
        // itself, which would otherwise look like a cycle.
        if (work[j].from == work[i].from && work[j].to == work[i].to) continue;
        if (work[j].from == work[i].to) blocked = true;
      }
      if (!blocked) pick = i;
    }
    // Each remaining move waits on another, as with 10 to 11 and 11 to 10. No order can free them,
    // so they go out as they stand and the loop ends.
    if (pick == work.size()) {
      out.insert(out.end(), work.begin(), work.end());
      break;
    }
    out.push_back(work[pick]);
    work.erase(work.begin() + static_cast<std::ptrdiff_t>(pick));
  }
  return out;
}

Result<FileState> describe(const Context& ctx, const db::MatchChangeQueries& q,
                           const metadata::FileMatch& m) {
  const metadata::FileMatch* one[] = {&m};
  auto states = TRY(describe_all(ctx, q, one));
  return std::move(states.front());
}

// Returns one state per match, in the order given; record_all relies on that to find its pairs.
// Titles are loaded first for all matches together, then the states are built from those maps.
Result<std::vector<FileState>> describe_all(const Context& ctx, const db::MatchChangeQueries& q,
                                            std::span<const metadata::FileMatch* const> matches) {
  // An empty value marks a movie that was looked up and not found, so it isn't asked for twice.
  // The state then has no movie, and the call still succeeds.
  std::map<int64_t, std::optional<TitleRef>> movies;
  std::vector<int64_t> episode_ids;
  for (const auto* m : matches) {
    if (m->movie_id && !movies.contains(*m->movie_id)) {
      auto mv = q.get_movie_target(ctx, *m->movie_id);
      if (mv)
        movies[*m->movie_id] = TitleRef{.id = mv->id,
                                        .tmdb = mv->tmdb_id,
                                        .title = mv->title,
                                        .year = mv->year.value_or(0),
                                        .runtime = mv->runtime_min.value_or(0),
                                        .date = mv->release_date.value_or("")};
      else if (mv.error().is(db::kNoRows))
        movies[*m->movie_id] = std::nullopt;
      else
        return fail(std::move(mv).error());
    }
    episode_ids.insert(episode_ids.end(), m->episode_ids.begin(), m->episode_ids.end());
  }
  // Sorted so that unique drops every repeat, and episodes shared by several matches are fetched
  // once.
  std::sort(episode_ids.begin(), episode_ids.end());
  episode_ids.erase(std::unique(episode_ids.begin(), episode_ids.end()), episode_ids.end());
  std::map<int64_t, db::ListEpisodeTargetsRow> episodes;
  TRY(db::in_chunks(episode_ids, [&](std::span<const int64_t> slice) -> Status {
    for (auto& r : TRY(q.list_episode_targets(ctx, slice))) episodes[r.id] = std::move(r);
    return ok();
  }));

  std::vector<FileState> out;
  out.reserve(matches.size());
  for (const auto* m : matches) {
    FileState s{.status = m->status, .locked = m->locked};
    if (m->movie_id) s.movie = movies[*m->movie_id];
    std::vector<const db::ListEpisodeTargetsRow*> rows;
    // Episodes whose rows are gone are left out of the state without an error.
    for (int64_t id : m->episode_ids)
      if (auto e = episodes.find(id); e != episodes.end()) rows.push_back(&e->second);
    // Ordered by season number, then episode number, as the titles are read.
    std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
      return std::pair(a->season_number, a->episode_number) <
             std::pair(b->season_number, b->episode_number);
    });
    for (const auto* r : rows) {
      // The show comes from the first episode after sorting. Its id and runtime are not filled in
      // here.
      if (!s.show)
        s.show = TitleRef{
            .tmdb = r->show_tmdb_id, .title = r->show_title, .year = r->show_year.value_or(0)};
      s.episodes.push_back(EpRef{.id = r->id,
                                 .season = r->season_number,
                                 .number = r->episode_number,
                                 .title = r->episode_title,
                                 .aired = r->air_date.value_or(""),
                                 .runtime = r->runtime_min.value_or(0),
                                 .named = r->file_named != 0});
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<FileState> current_state(const Context& ctx, StateReads q, int64_t file_id) {
  // The stored match has only ids; describe adds the titles, as it does for logged changes.
  const metadata::FileMatch m = TRY(metadata::file_match(ctx, q, file_id));
  return describe(ctx, q, m);
}

}  // namespace vc::matching
