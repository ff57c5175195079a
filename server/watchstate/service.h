// The one writer of per-person watch state: resume positions and watched
// marks of movies and episodes, the marks that take items off Continue
// watching, the guards that record that the last decision on an item was
// made here, and the queue rows that later send local marks to Plex.
//
// Every change is one transaction that first takes the next watch revision;
// the guards and queue rows it writes carry that revision, and a rollback
// leaves none of them (nor the revision) behind. Events and the removal of
// finished titles from watchlists come after the commit and never undo it.
// The service holds no lock and no state beyond its references.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "db/continue_watching_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"
#include "db/user_queries.h"
#include "db/watch_state_queries.h"

namespace vc::events {
class Bus;
}

namespace vc::watchstate {

constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// One progress report of a play. Callers pass position 0 when completed.
struct ProgressReport {
  int64_t user_id = 0;
  std::string item_type;          // "movie" or "episode"
  std::vector<int64_t> item_ids;  // one movie, or every episode the file holds
  int64_t file_id = 0;
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  bool completed = false;  // the play reached the watched point
  bool ongoing = false;    // a heartbeat of a play that is still running
};

// The payload of watch.changed.
struct WatchChanged {
  std::string item_type;
  std::vector<int64_t> item_ids;
};
BOOST_DESCRIBE_STRUCT(WatchChanged, (), (item_type, item_ids))

enum class Mark { Watched, Unwatched };

// Takes the person's finished titles of those items off the watchlists that
// drop watched titles; absent until the lists service exists.
using LeaveWatchlists =
    std::function<Status(const Context& ctx, int64_t user_id, std::string_view item_type,
                         std::span<const int64_t> item_ids)>;

struct ServiceOptions {
  events::Bus* bus = nullptr;  // absent: nothing is published
  Clock* clock = nullptr;      // the system clock when absent
  std::optional<log::Logger> log;
  LeaveWatchlists leave_watchlists;
};

// One item whose watch state goes to another: to 0 means it has no
// successor, and its state is only removed.
struct ItemMove {
  int64_t from = 0;
  int64_t to = 0;
};

inline const Sentinel kNoItem{ErrorKind::Invalid, "watchstate: a report needs an item"};

// Watch state from elsewhere: imports from another server, changes made at
// another time (an offline device), and state that follows a re-linked file.
// Each import target and offline item gets one outcome, in this order of
// precedence; none of them is an error.
enum class Outcome {
  Applied,         // written (evaluated: would be written)
  AlreadyWatched,  // watched here already; nothing written
  LocalKept,       // the person's own progress or a guard; nothing written
  Unavailable,     // missing here, or no longer the title the import planned with
  Newer,           // offline only: the stored decision is at least as recent
};
// "applied", "already_watched", "local_kept", "unavailable", "newer".
std::string_view outcome_text(Outcome o);

// The item as an import saw it when it planned (season and episode 0 for a movie).
struct Identity {
  int64_t library_id = 0;
  int64_t tmdb_id = 0;
  int64_t season = 0;
  int64_t episode = 0;
};
// What an import wants marked watched.
struct Target {
  std::string item_type;
  int64_t item_id = 0;
  Identity identity;
};
struct UndoTarget {
  Target target;
  int64_t revision = 0;  // the one the import guarded the item with
};
struct UndoRequest {
  int64_t user_id = 0;
  std::vector<UndoTarget> targets;
};
struct UndoCounts {
  int64_t undone = 0;
  int64_t kept = 0;
};
// One person's state that followed a re-linked file from one item to another.
struct Followed {
  int64_t user_id = 0;
  std::string item_type;
  int64_t from = 0;
  int64_t to = 0;
  friend bool operator==(const Followed&, const Followed&) = default;
};
// Run inside an import's transaction: the check first, the hook last; an
// error from either rolls the whole import back.
using ImportCheck = std::function<Status(const db::Queries& tx)>;
using ImportHook = std::function<Status(const db::Queries& tx, std::span<const Outcome> outcomes)>;
inline const Sentinel kNoUser{ErrorKind::NotFound, "watchstate: user does not exist"};
inline const Sentinel kNoRun{ErrorKind::Invalid, "watchstate: an import needs its run"};

// Carries every person's state on a re-linked file's old item to its new
// one, inside the caller's transaction, where the new item has no decision
// of the person's own (no guard and no state, or an import's guard). One
// revision for the whole call. The caller announces the result afterwards.
Result<std::vector<Followed>> follow_file(const Context& ctx, const db::Queries& tx,
                                          std::string_view item_type, int64_t file_id,
                                          std::span<const ItemMove> moves);

// Carries people's watch marks from folded items (titles a library merge
// held twice) to their survivors inside the caller's transaction: where a
// person has a state on both, the one further along stays (finished over
// unfinished, then the later), even over the survivor's own decision; each
// survivor written is claimed for the person at one fresh revision. The
// folded items' marks and guards are deleted afterwards.
Status fold(const Context& ctx, const db::Queries& tx, std::string_view item_type,
            std::span<const ItemMove> moves);

class Service {
 public:
  using Statements = db::Statements<db::ContinueWatchingQueries, db::TitleQueries, db::UserQueries,
                                    db::WatchStateQueries>;
  explicit Service(Statements q, ServiceOptions options = {});

  // Stores a report against every item; the stored row of the last item.
  // A running play's heartbeat announces only a first row or a flip of the
  // watched mark; any other report always announces.
  Result<db::WatchState> report(const Context& ctx, const ProgressReport& r) const;
  // Makes the items' guards local (a play start), so an import running
  // meanwhile cannot fill them.
  Status claim(const Context& ctx, int64_t user_id, std::string_view item_type,
               std::span<const int64_t> item_ids) const;
  Status mark_watched(const Context& ctx, int64_t user_id, std::string_view item_type,
                      int64_t item_id) const;
  // Deletes progress and the mark; the local guard remembers the unwatch.
  Status mark_unwatched(const Context& ctx, int64_t user_id, std::string_view item_type,
                        int64_t item_id) const;
  // Off and back on Continue watching; no revision, no guard.
  Status hide(const Context& ctx, int64_t user_id, std::string_view item_type,
              int64_t item_id) const;
  Status unhide(const Context& ctx, int64_t user_id, std::string_view item_type,
                int64_t item_id) const;
  // Marks the aired or present episodes (unmarks every episode) of a season
  // or a whole show, specials included for a show.
  Status mark_season(const Context& ctx, int64_t user_id, int64_t season_id, Mark mark) const;
  Status mark_show(const Context& ctx, int64_t user_id, int64_t show_id, Mark mark) const;

  // Carries every person's state and guards from each old item to its
  // successor in one transaction, then deletes the old item's rows; a
  // successor the person decided on here keeps its own state. Publishes
  // nothing: the callers announce the change of their titles.
  Status move(const Context& ctx, std::string_view item_type,
              std::span<const ItemMove> moves) const;

  // What an import would do to each target, reading only.
  Result<std::vector<Outcome>> evaluate(const Context& ctx, int64_t user_id,
                                        std::span<const Target> targets) const;
  // Marks the applicable targets watched under import guards of the run;
  // never overwrites, queues or brings back anything.
  Result<std::vector<Outcome>> import_checked(const Context& ctx, int64_t user_id, int64_t run_id,
                                              std::span<const Target> targets,
                                              const ImportCheck& check = {},
                                              const ImportHook& hook = {}) const;
  // Takes back the run's marks that are still exactly as it left them; the
  // undone items become the person's own unwatched decision.
  Result<UndoCounts> undo_imports(const Context& ctx, int64_t run_id,
                                  std::span<const UndoRequest> requests,
                                  const ImportCheck& check = {}) const;
  // A report made at another time (an offline device's), one outcome per
  // item; applied only where nothing stored is as recent. `ongoing` is unused.
  Result<std::vector<Outcome>> report_at(const Context& ctx, Time at,
                                         const ProgressReport& r) const;
  // A watched or unwatched mark made at another time, the same way.
  Result<std::vector<Outcome>> mark_at(const Context& ctx, int64_t user_id,
                                       std::string_view item_type,
                                       std::span<const int64_t> item_ids, Mark mark, Time at) const;
  // One watch.changed per person and item type of what follow_file moved,
  // naming both the old and the new items.
  void announce(std::span<const Followed> followed) const;

 private:
  enum class Scope { Season, Show };
  Status change(const Context& ctx,
                const std::function<Status(const db::Queries&, int64_t revision)>& fn) const;
  Status mark_scope(const Context& ctx, int64_t user_id, Scope scope, int64_t id, Mark mark) const;
  void publish(int64_t user_id, std::string_view item_type,
               std::span<const int64_t> item_ids) const;
  void leave_watchlists(const Context& ctx, int64_t user_id, std::string_view item_type,
                        std::span<const int64_t> item_ids) const;
  // (now, now + 120 s) as database time text.
  std::pair<std::string, std::string> send_times() const;

  Statements q_;
  events::Bus* bus_;
  Clock& clock_;
  log::Logger log_;
  LeaveWatchlists leave_;
};

}  // namespace vc::watchstate
