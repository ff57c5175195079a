#include "matching/service.h"

#include <fmt/format.h>

#include "auth/request_credentials.h"
#include "crypto/crypto.h"
#include "db/queries.h"
#include "db/time_text.h"

namespace vc::matching {
namespace {

const ContextKey<std::string> kBatchKey;
const ContextKey<By> kByKey;

constexpr std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};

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
  detail->words = words;
  return Error(ErrorKind::Conflict, std::move(words)).with_detail(std::move(detail));
}

const Conflict* conflict_of(const Error& err) {
  return err.as<Conflict>();
}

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

std::variant<Failure, Error> failure_of(const Error& err) {
  const ai::Error* e = ai::error_of(err);
  if (!e || not_ready(e->reason)) return err;
  return failure_from(*e);
}

std::string failure_words(const Failure& f) {
  if (f.reason == ai::kReasonLimit && f.until) {
    const Time u = f.until->utc();
    return fmt::format("The AI limit is reached until {} {}.", u.day(), kMonths[u.month() - 1]);
  }
  if (f.reason == ai::kReasonLimit) return "The AI limit is reached.";
  if (f.reason == ai::kReasonKeyRefused) return ai::sentence(f.provider_name + " refused the key.");
  if (!f.detail.empty()) return ai::sentence(f.detail);
  return "The AI provider can't be asked now.";
}

Context with_batch(const Context& ctx, std::string batch, std::optional<By> by) {
  Context out = ctx.with_value(kBatchKey, std::make_shared<const std::string>(std::move(batch)));
  if (by) out = out.with_value(kByKey, std::make_shared<const By>(std::move(*by)));
  return out;
}

std::string new_batch() {
  auto bytes = crypto::random_bytes(12);
  // The system's random source does not fail on Linux; a fallback keeps
  // batches apart all the same.
  if (!bytes) {
    static std::atomic<uint64_t> n{0};
    return fmt::format("{:024x}", ++n);
  }
  return crypto::hex_encode(*bytes);
}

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

Service::~Service() {
  wg_.join();
}

void Service::wait() {
  wg_.join();
}

bool Service::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(tasks_mu_);
  return tasks_cv_.wait_until(lock, deadline, [&] { return tasks_ == 0; });
}

std::string Service::stamp() const {
  return db::format_time(clock_.now());
}

void Service::go_background(std::function<void(const Context&)> fn) {
  {
    std::lock_guard lock(tasks_mu_);
    ++tasks_;
  }
  wg_.spawn([this, fn = std::move(fn)] {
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
  if (!batch_of(ctx).empty()) return ctx;
  return ctx.with_value(kBatchKey, std::make_shared<const std::string>(new_batch()));
}

void Service::forget(const std::string& batch, int64_t file_id) {
  std::lock_guard lock(mu_);
  pending_.erase(PendingKey{batch, file_id});
}

namespace {

By by_of(const Context& ctx, const std::string& server) {
  if (const By* by = ctx.value(kByKey)) return *by;
  if (!server.empty()) return By{.kind = server};
  if (const auth::User* u = auth::user_from(ctx))
    return By{.kind = "hand", .user_id = u->id, .name = u->name};
  return By{.kind = "scan"};
}

template <class T>
std::optional<T> nonzero(T v) {
  if (v == T{}) return std::nullopt;
  return v;
}

}  // namespace

Status Service::record(const Context& ctx, const db::Queries& tx,
                       const metadata::FileChange& change) {
  const std::string ctx_batch = batch_of(ctx);
  // A retried transaction leaves only its last attempt's entry.
  forget(ctx_batch, change.file_id);
  const metadata::FileMatch& b = change.before;
  if (b.status == "pending" && !b.movie_id && b.episode_ids.empty()) return ok();
  const FileState before = TRY(describe(ctx, tx, change.before));
  const FileState after = TRY(describe(ctx, tx, change.after));
  if (before.identity() == after.identity()) return ok();

  const By by = by_of(ctx, change.server);
  const std::string batch = ctx_batch.empty() ? new_batch() : ctx_batch;
  const std::string group = by.kind + "|" + after.match_class();
  int64_t change_id = 0;
  auto found = tx.find_match_change(ctx, batch, group);
  if (found) {
    change_id = *found;
  } else if (found.error().is(db::kNoRows)) {
    change_id = TRY(tx.insert_match_change(ctx, {.at = stamp(),
                                                 .by_kind = by.kind,
                                                 .user_id = nonzero(by.user_id),
                                                 .user_name = by.name,
                                                 .whose = by.whose,
                                                 .run_id = nonzero(by.run_id),
                                                 .batch = batch,
                                                 .group_key = group,
                                                 .undoes = nonzero(by.undoes)}));
  } else {
    return fail(std::move(found).error());
  }
  TRY(tx.put_match_change_file(ctx, change_id, change.file_id, json::encode(before),
                               json::encode(after)));
  TRY(tx.delete_match_check(ctx, change.file_id));
  auto [item_type, moves] = mark_moves(before, after);
  std::vector<watchstate::Followed> followed;
  if (!moves.empty())
    followed = TRY(watchstate::follow_file(ctx, tx, item_type, change.file_id, moves));
  for (const auto& f : followed)
    TRY(tx.put_match_change_mark(ctx, change_id, change.file_id, f.user_id, f.item_type, f.from,
                                 f.to));
  const auto state = TRY(tx.get_file_match_state(ctx, change.file_id));
  std::lock_guard lock(mu_);
  pending_[PendingKey{ctx_batch, change.file_id}] = {state.library_id, std::move(followed)};
  return ok();
}

void Service::done(const Context& ctx, int64_t file_id, bool committed) {
  std::optional<PendingMarks> entry;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(PendingKey{batch_of(ctx), file_id});
    if (it == pending_.end()) return;
    entry = std::move(it->second);
    pending_.erase(it);
  }
  if (!committed) return;
  if (o_.watch && !entry->followed.empty()) o_.watch->announce(entry->followed);
  if (entry->library != 0) run_checks(entry->library);
}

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

std::vector<watchstate::ItemMove> chain_order(std::vector<watchstate::ItemMove> work) {
  std::vector<watchstate::ItemMove> out;
  while (!work.empty()) {
    size_t pick = work.size();
    for (size_t i = 0; i < work.size() && pick == work.size(); ++i) {
      bool blocked = false;
      for (size_t j = 0; j < work.size(); ++j) {
        if (j == i) continue;
        if (work[j].from == work[i].from && work[j].to == work[i].to) continue;
        if (work[j].from == work[i].to) blocked = true;
      }
      if (!blocked) pick = i;
    }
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
  FileState s{.status = m.status, .locked = m.locked};
  if (m.movie_id) {
    auto mv = q.get_movie_target(ctx, *m.movie_id);
    if (mv) {
      s.movie = TitleRef{.id = mv->id,
                         .tmdb = mv->tmdb_id,
                         .title = mv->title,
                         .year = mv->year.value_or(0),
                         .runtime = mv->runtime_min.value_or(0),
                         .date = mv->release_date.value_or("")};
    } else if (!mv.error().is(db::kNoRows)) {
      return fail(std::move(mv).error());
    }
  }
  if (!m.episode_ids.empty()) {
    auto rows = TRY(q.list_episode_targets(ctx, m.episode_ids));
    for (const auto& r : rows) {
      if (!s.show)
        s.show = TitleRef{
            .tmdb = r.show_tmdb_id, .title = r.show_title, .year = r.show_year.value_or(0)};
      s.episodes.push_back(EpRef{.id = r.id,
                                 .season = r.season_number,
                                 .number = r.episode_number,
                                 .title = r.episode_title,
                                 .aired = r.air_date.value_or(""),
                                 .runtime = r.runtime_min.value_or(0),
                                 .named = r.file_named != 0});
    }
  }
  return s;
}

Result<FileState> current_state(const Context& ctx, StateReads q, int64_t file_id) {
  const metadata::FileMatch m = TRY(metadata::file_match(ctx, q, file_id));
  return describe(ctx, q, m);
}

}  // namespace vc::matching
