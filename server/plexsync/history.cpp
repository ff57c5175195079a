// Imported history as its person sees it (listing, deleting, clearing),
// the cut-offs that bound it, the hourly clean-up that follows the
// activity retention, and the pure rules of the import: work order,
// windows, event fingerprints and the cross-check of two reads.
#include "plexsync/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "crypto/crypto.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "plexsync/history_retention.h"
#include "plexsync/matcher.h"
#include "plexsync/service.h"

namespace vc::plexsync {
namespace {

// Rows one clean-up statement deletes at a time, so no transaction of it
// holds the database for long.
constexpr int64_t kCleanupSlice = 5000;

// Drops the fraction, so 12:00:07.950 becomes 12:00:07.000 and a window that ends there does not
// reach past the present.
Time whole_second(Time t) {
  return Time::from_unix(t.unix());
}

}  // namespace

// Starts with the first pair of person and section after the cursor and wraps round, so an
// interrupted import goes on with those still waiting. For persons 1 and 2, sections 10 and 20 and
// the cursor at (1, 10), the order is person 1 with 20, person 2 with 10 and 20, then person 1
// with 10. The starting person can thus appear twice.
std::vector<HistoryWork> history_work_order(std::vector<db::PlexUserLink> users,
                                            std::vector<db::ListPlexLibraryLinksRow> libraries,
                                            int64_t cursor_user, int64_t cursor_section) {
  std::vector<HistoryWork> out;
  if (users.empty() || libraries.empty()) return out;
  std::stable_sort(users.begin(), users.end(),
                   [](const auto& a, const auto& b) { return a.plex_user_id < b.plex_user_id; });
  std::stable_sort(libraries.begin(), libraries.end(),
                   [](const auto& a, const auto& b) { return a.section_id < b.section_id; });
  size_t start_user = 0, start_lib = 0;
  bool found = false;
  for (size_t u = 0; u < users.size() && !found; ++u)
    for (size_t l = 0; l < libraries.size() && !found; ++l) {
      const int64_t p = users[u].plex_user_id, s = libraries[l].section_id;
      // When no pair lies after the cursor, both start positions stay 0 and the round begins again
      // at the front.
      if (p > cursor_user || (p == cursor_user && s > cursor_section)) {
        start_user = u;
        start_lib = l;
        found = true;
      }
    }
  auto libs_from = [&](size_t from, size_t to) {
    return std::vector<db::ListPlexLibraryLinksRow>(libraries.begin() + static_cast<long>(from),
                                                    libraries.begin() + static_cast<long>(to));
  };
  out.push_back({users[start_user], libs_from(start_lib, libraries.size())});
  for (size_t u = start_user + 1; u < users.size(); ++u) out.push_back({users[u], libraries});
  for (size_t u = 0; u < start_user; ++u) out.push_back({users[u], libraries});
  if (start_lib > 0) out.push_back({users[start_user], libs_from(0, start_lib)});
  return out;
}

// Has three results: an unfinished window goes on, a recent full pass is followed by a short
// catch-up, and anything else starts a full pass from the cut-off. That last case covers a first
// import, a new generation and a full pass that is missing or too old.
db::PlexHistoryCheckpoint next_history_window(
    const std::optional<db::PlexHistoryCheckpoint>& stored, int64_t generation, Time cutoff,
    Time now) {
  db::PlexHistoryCheckpoint cp;
  if (stored) cp = *stored;
  const std::string until = stamp(whole_second(now));
  if (stored && stored->generation == generation && !stored->until_time.empty()) {
    // Returned exactly as stored, because offset counts into the results between these two times
    // and moving either end would shift what it points at.
    if (stored->complete == 0) return cp;
    const Time last_full = db::parse_time(stored->last_full);
    if (!last_full.is_zero() && now.since(last_full) < kFullPassEvery) {
      // Steps back a little before the end of the last window, so that views Plex reported late
      // are still caught. If that reaches behind the cut-off, the cut-off wins.
      const Time from = db::parse_time(stored->until_time).add(-kCatchUpOverlap);
      cp.since_time = stamp(std::max(cutoff, from));
      cp.until_time = until;
      cp.offset = 0;
      // Not a possible count, so a window whose total is still unread differs from an empty one.
      cp.total = -1;
      cp.complete = 0;
      cp.full_pass = 0;
      return cp;
    }
  }
  cp.generation = generation;
  cp.since_time = stamp(cutoff);
  cp.until_time = until;
  cp.offset = 0;
  cp.total = -1;
  cp.complete = 0;
  cp.full_pass = 1;
  return cp;
}

// The viewing time is part of the hash, so watching the same item twice gives two fingerprints,
// while the same view read twice gives one.
std::string event_fingerprint(const plex::HistoryEvent& e) {
  return crypto::sha256_hex(
      fmt::format("{}:{}:{}", item_fingerprint(e.item), e.account_id, stamp(e.viewed_at)));
}

// Matches events by history key, so their order does not matter. The sizes are compared first:
// with distinct keys, finding each of the owner's events among the person's then proves that
// neither side has an extra one.
bool same_history_page(const plex::HistoryPage& owner, const plex::HistoryPage& person) {
  if (owner.total != person.total || owner.next_offset != person.next_offset ||
      owner.events.size() != person.events.size())
    return false;
  std::map<std::string, std::string> theirs;
  for (const auto& e : person.events) theirs[e.history_key] = event_fingerprint(e);
  for (const auto& e : owner.events) {
    auto it = theirs.find(e.history_key);
    if (it == theirs.end() || it->second != event_fingerprint(e)) return false;
  }
  return true;
}

// ---- Cut-offs ----------------------------------------------------------------

Time Service::retention_cutoff(const Context& ctx, const db::SettingsQueries& q) {
  // A setting that cannot be read is passed on as empty text and not as an error, so callers get a
  // time in either case.
  auto setting = q.get_setting(ctx, "activity.retention_days");
  return history_retention_cutoff(setting ? *setting : "", clock_.now());
}

// The later of the two times wins: with a cut-off of the person's own at 1 May and retention
// reaching back to 10 April, history starts at 1 May. A longer retention therefore does not bring
// back what the person cleared.
Result<Time> Service::history_cutoff(const Context& ctx, CutoffReads q, int64_t user_id) {
  auto stored = TRY(db::get_plex_history_cutoff(q, ctx, user_id));
  if (stored.type != "text") return fail(sync_error(Kind::Upstream, "history_policy_invalid"));
  auto own = TRY(parse_rfc3339(stored.value));
  return std::max(own, retention_cutoff(ctx, q));
}

// ---- The person's own history ----------------------------------------------

void Service::publish_history(int64_t user_id, json::value payload) {
  if (!bus_) return;
  bus_->publish(events::kPlexHistoryChanged, std::move(payload),
                events::Audience{.user_id = user_id, .private_ = true});
}

Result<PlexHistoryList> Service::history(const Context& ctx, int64_t user_id, int64_t limit,
                                         int64_t before) {
  // Nobody's history is no empty list: the person is not found, as when
  // clearing it.
  TRY(q_.get<db::UserQueries>().get_user(ctx, user_id));
  const Time cutoff = TRY(history_cutoff(ctx, q_, user_id));
  if (before <= 0) before = std::numeric_limits<int64_t>::max();
  // Out of range means the default, not the nearest bound: 500 becomes 50, not 200.
  if (limit < 1 || limit > 200) limit = 50;
  // Asks for one row too many to learn whether another page exists. With a limit of 50, a 51st row
  // is dropped and next becomes the id of the 50th; with 50 rows or fewer next is left alone.
  auto rows = TRY(db::list_plex_history(q_, ctx, user_id, before, stamp(cutoff), limit + 1));
  PlexHistoryList out;
  if (static_cast<int64_t>(rows.size()) > limit) {
    rows.resize(static_cast<size_t>(limit));
    out.next = rows.back().id;
  }
  out.items.reserve(rows.size());
  for (const auto& r : rows)
    out.items.push_back({.id = r.id,
                         .user_id = user_id,
                         .item_type = r.item_type,
                         .item_id = r.item_id,
                         .title = r.title,
                         .show = r.show_title,
                         .season = r.season,
                         .episode = r.episode,
                         .viewed_at = r.viewed_at,
                         .imported_at = r.imported_at});
  return out;
}

Status Service::delete_history(const Context& ctx, int64_t user_id, int64_t id) {
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // Looked up by id and person together, so the id of somebody else's entry gives the same
    // answer as one that does not exist.
    auto row = db::get_plex_history(tx, ctx, id, user_id);
    if (!row) {
      if (row.error().is(db::kNoRows)) return fail(sync_error(Kind::NotFound, "history_not_found"));
      return fail(row.error());
    }
    // Comes before the deletion, while the row that the two ids name is still there to be read.
    TRY(db::suppress_plex_history(tx, ctx, id, user_id));
    return db::delete_plex_history(tx, ctx, id, user_id);
  }));
  // Sent after the transaction has succeeded, so a client that reloads on the event no longer
  // finds the entry.
  publish_history(user_id, json::object{{"deletedIds", json::array{id}}});
  return ok();
}

Status Service::clear_history(const Context& ctx, int64_t user_id) {
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // A person who does not exist (or was removed) has no policy to write:
    // their missing row is the answer, not the policy's foreign key.
    TRY(tx.get_user(ctx, user_id));
    // Moving the cut-off to the present goes with the deletion: if an older view is imported again
    // later, history_cutoff still keeps it out of the list.
    TRY(db::set_plex_history_cutoff(tx, ctx, user_id, stamp(clock_.now())));
    return db::clear_plex_history(tx, ctx, user_id);
  }));
  publish_history(user_id, json::object{{"cleared", true}});
  return ok();
}

// ---- Retention -------------------------------------------------------------

Status Service::cleanup(const Context& ctx) {
  const Time now = clock_.now();
  {
    std::lock_guard lock(mu_);
    // A last clean-up later than now means the clock was set back. Without that test its age would
    // be negative, hence under an hour, and nothing would be cleaned until the clock caught up.
    if (!last_cleanup_.is_zero() && !(last_cleanup_ > now) &&
        now.since(last_cleanup_) < std::chrono::hours(1))
      return ok();
  }
  const std::string cutoff = stamp(retention_cutoff(ctx, q_));
  // A full slice means more may be left: 12000 old rows go as 5000, 5000 and 2000, and the short
  // one ends the loop.
  while (TRY(db::delete_plex_old_history(q_, ctx, cutoff, kCleanupSlice)) == kCleanupSlice) {
  }
  while (TRY(db::delete_plex_old_suppressions(q_, ctx, cutoff, kCleanupSlice)) == kCleanupSlice) {
  }
  TRY(cleanup_scope(ctx, q_));
  // Recorded only when everything above succeeded, so a failed clean-up is tried again at the next
  // call and not an hour later.
  std::lock_guard lock(mu_);
  last_cleanup_ = now;
  return ok();
}

// The horizon is the later of the two times, so a retention shorter than kFullPassEvery shortens
// the life of these rows, while a longer one does not extend it.
Status Service::cleanup_scope(const Context& ctx, CutoffReads q) {
  const Time week_ago = clock_.now().add(-kFullPassEvery);
  const std::string horizon = stamp(std::max(week_ago, retention_cutoff(ctx, q)));
  TRY(db::mark_plex_expired_scope(q, ctx, horizon));
  TRY(db::delete_plex_private_scope(q, ctx, horizon));
  return db::delete_plex_private_coverage(q, ctx, horizon);
}

// The counts are filled by position, so their order here must follow the order of the fields in
// PlexRun.
Result<PlexRun> Service::coverage(const Context& ctx, const db::PlexSyncRun& r) {
  PlexRun run{.id = r.id,
              .connection_id = r.connection_id.value_or(0),
              .generation = r.generation,
              .status = r.status,
              .phase = r.phase,
              .reason = r.reason,
              .started_at = r.started_at,
              .finished_at = r.finished_at.value_or(""),
              .counts = {r.marked, r.already_watched, r.local_kept, r.unmatched, r.ambiguous,
                         r.unavailable, r.history_imported, r.history_skipped},
              .history = r.history};
  for (const auto& c : TRY(db::list_plex_history_coverage(q_, ctx, r.id)))
    run.history_coverage.push_back(
        {c.user_id, c.section_id, c.from_time, c.through_time, c.complete == 1});
  return run;
}

}  // namespace vc::plexsync
