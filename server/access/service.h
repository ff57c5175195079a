// The limits service: the one owner of people's limits. It validates and
// stores them, works out what each limited person may see (decide) and
// keeps the result in two places from the same Decision: a Viewer per
// person cached in memory, and the user_visible_titles rows that other
// areas' SQL joins to cut their lists. A person without a user_limits row
// has no limits; admins never have any.
//
// Locks: rebuild_mu_ (a whole rebuild, database work included) is taken
// before mu_ (the cache); mu_ is held only for single look-ups and stores,
// never while touching the database or taking rebuild_mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "access/decide.h"
#include "access/viewer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "db/library_queries.h"
#include "db/statements.h"
#include "db/user_queries.h"
#include "db/viewer_limit_queries.h"
namespace vc::events {
class Bus;
struct Event;
}  // namespace vc::events

namespace vc::access {

inline const Sentinel kAdminLimited{ErrorKind::Conflict, "admins can't be limited"};
inline const Sentinel kLimitsChanged{
    ErrorKind::Conflict, "these limits were changed by someone else since you opened them"};

// Checks limits before they are stored and puts them in their stored form:
// a known quality; the band's own lists (none without a band, the lists as
// sent for "custom", each rating on its scale); title rules of kind movie or
// show, those without a positive TMDB id dropped, and of two rules for one
// title the first kept. Failures are invalid-input errors.
Status normalize(Limits& limits);

// Reads the snapshot a decision is made over: folders, present non-extra
// files (once per linked episode), movies and shows with normalised ratings.
using LibraryReads = db::Statements<db::LibraryQueries, db::ViewerLimitQueries>;
Result<Library> load_library(const Context& ctx, LibraryReads q);

// Whether a library event makes the watcher rebuild: "scan.finished",
// "match.finished" or "library.changed" addressed to no one in particular.
bool rebuild_trigger(const events::Event& ev);

class Service {
 public:
  using Statements = db::Statements<db::LibraryQueries, db::UserQueries, db::ViewerLimitQueries>;
  using LibraryLoader = std::function<Result<Library>(const Context&, LibraryReads)>;

  // loader reads the snapshot; tests give one that can be made to fail.
  Service(Statements q, log::Logger log, LibraryLoader loader = load_library);

  // The person's viewer: the absent one for an admin (nothing is read) or a
  // person without limits, else the cached viewer, built on first use.
  // Concurrent first requests for one person share one rebuild.
  Result<Viewer> viewer_for(const Context& ctx, int64_t user_id, bool is_admin);

  // The person's stored limits; nothing when they have none.
  Result<std::optional<Limits>> get(const Context& ctx, int64_t user_id) const;
  // Every limited person's limits.
  Result<std::map<int64_t, Limits>> all(const Context& ctx) const;

  // Stores limits from the version the admin's editor opened (0: it showed
  // a person without limits) and rebuilds the person; the limits as now
  // stored. kAdminLimited for an admin; kLimitsChanged when the stored
  // version is not expected_version or another save came first. When the
  // rebuild after the commit fails, the error is returned and the person's
  // cache entry is dropped, so no older (possibly wider) viewer goes on.
  Result<Limits> save(const Context& ctx, int64_t user_id, int64_t saved_by, Limits limits,
                      int64_t expected_version);
  // Removes the person's limits and visible rows; a person without limits
  // is no error. Waits for a running rebuild, so none can restore them.
  Status remove(const Context& ctx, int64_t user_id);
  // Allows ("allow"), hides ("hide") or clears ("") one title by name and
  // saves; a person without limits gets open limits with that one rule.
  Result<Limits> set_title(const Context& ctx, int64_t user_id, int64_t saved_by,
                           std::string_view kind, int64_t tmdb_id, std::string_view action);

  // Rebuilds every limited person from one snapshot; cached people without
  // limits are set to none. The first error ends it.
  Status rebuild_all(const Context& ctx);
  // Drops the person's cache entry (account deletion): the next request
  // reads the database again. Waits for a running rebuild.
  void forget(int64_t user_id);

  // Until ctx ends: one rebuild_all `delay` after the first rebuild trigger;
  // triggers while it waits change nothing. Returns at once without a bus.
  void watch(const Context& ctx, events::Bus* bus, Duration delay);

  // How many rebuild_all runs have finished (for the watcher's tests).
  int64_t rebuild_runs() const { return rebuild_runs_.load(); }

 private:
  Result<Viewer> rebuild_locked(const Context& ctx, int64_t user_id);
  Result<Viewer> store_locked(const Context& ctx, int64_t user_id, const Limits& limits,
                              Library& lib);
  std::optional<Viewer> cached(int64_t user_id) const;
  void cache(int64_t user_id, Viewer v);

  Statements q_;
  log::Logger log_;
  LibraryLoader loader_;
  std::mutex rebuild_mu_;  // held for a whole rebuild; taken before mu_
  mutable std::mutex mu_;
  // Present without limits(): the person has no limits.
  std::unordered_map<int64_t, Viewer> viewers_;  // guarded by mu_
  std::atomic<int64_t> rebuild_runs_{0};
};

}  // namespace vc::access
