// Statements over each person's watch state (progress and watched marks on
// movies and episodes) and the watch guards beside it, which remember
// whether the last decision on an item was the person's own ("local") or an
// import's, so that imported history never overrides a local choice.
//
// Every local change takes next_watch_revision first, writes the state and
// then claims the guard of every item it touched with that revision, all in
// one transaction; an import fills only an item with neither a guard nor a
// state row, and its two inserts have no conflict clause, so a local decision
// that got in first makes the import fail instead of being overwritten.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

// A whole watch_state row, in column order.
struct WatchState {
  int64_t user_id = 0;
  std::string item_type;  // "movie" or "episode"
  int64_t item_id = 0;
  std::optional<int64_t> media_file_id;
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  int64_t completed = 0;
  std::string updated_at;
  std::optional<std::string> hidden_at;  // removed from Continue watching
};
BOOST_DESCRIBE_STRUCT(WatchState, (),
                      (user_id, item_type, item_id, media_file_id, position_ms, duration_ms,
                       completed, updated_at, hidden_at))

// A whole watch_guards row, in column order.
struct WatchGuard {
  int64_t user_id = 0;
  std::string item_type;
  int64_t item_id = 0;
  std::string owner;  // "local" or "import"
  int64_t revision = 0;
  std::optional<int64_t> import_run;  // set exactly when owner is "import"
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(WatchGuard, (),
                      (user_id, item_type, item_id, owner, revision, import_run, updated_at))

struct GetEpisodeIdentityRow {
  int64_t library_id = 0;
  int64_t tmdb_id = 0;
  int64_t season_number = 0;
  int64_t episode_number = 0;
};
BOOST_DESCRIBE_STRUCT(GetEpisodeIdentityRow, (),
                      (library_id, tmdb_id, season_number, episode_number))

// A progress report or a mark.
struct UpsertWatchStateParams {
  int64_t user_id = 0;
  std::string item_type;
  int64_t item_id = 0;
  std::optional<int64_t> media_file_id;
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  bool completed = false;
};

class WatchStateQueries {
 public:
  Result<WatchState> get_watch_state(const Context& ctx, int64_t user_id,
                                     std::string_view item_type, int64_t item_id) const;
  Result<std::vector<WatchState>> list_watch_states_by_type(const Context& ctx, int64_t user_id,
                                                            std::string_view item_type) const;
  // The person's "episode" rows of the show's episodes.
  Result<std::vector<WatchState>> list_show_watch_states(const Context& ctx, int64_t user_id,
                                                         int64_t show_id) const;
  // Those of the episodes the person has completed; an empty list gives none.
  Result<std::vector<int64_t>> list_watched_episode_ids(const Context& ctx, int64_t user_id,
                                                        std::span<const int64_t> episode_ids) const;
  // Everyone with a state row or a guard on the item, each once, ascending.
  Result<std::vector<int64_t>> list_item_watch_users(const Context& ctx, std::string_view item_type,
                                                     int64_t item_id) const;
  // The show's episodes over all seasons, ascending.
  Result<std::vector<int64_t>> list_show_episode_ids(const Context& ctx, int64_t show_id) const;
  // The library, show TMDB id, season and episode number an episode id
  // stands for, so an import can check it still means what it meant.
  Result<GetEpisodeIdentityRow> get_episode_identity(const Context& ctx, int64_t episode_id) const;
  Result<WatchGuard> get_watch_guard(const Context& ctx, int64_t user_id,
                                     std::string_view item_type, int64_t item_id) const;

  // Inserts or overwrites the report, shows the title again on Continue
  // watching and stamps the current time; returns the stored row.
  Result<WatchState> upsert_watch_state(const Context& ctx, const UpsertWatchStateParams& p) const;
  // The same with the time the report was made (offline), on insert and update.
  Status upsert_watch_state_at(const Context& ctx, const UpsertWatchStateParams& p,
                               std::string_view updated_at) const;
  // Every column as given, to carry a state to another item unchanged.
  Status replace_watch_state(const Context& ctx, const WatchState& s) const;
  Status delete_watch_state(const Context& ctx, int64_t user_id, std::string_view item_type,
                            int64_t item_id) const;
  Status delete_watch_states_for_item(const Context& ctx, std::string_view item_type,
                                      int64_t item_id) const;
  // A watched row without a file; an existing row is a unique violation.
  Status insert_imported_watch(const Context& ctx, int64_t user_id, std::string_view item_type,
                               int64_t item_id) const;
  // Marks watched every episode of the season that aired by cut_off (a
  // yyyy-mm-dd text) or has a present file; an episode in progress keeps its
  // file, duration and hidden mark. Absent cut_off marks by files alone.
  Status mark_season_watched(const Context& ctx, int64_t user_id, int64_t season_id,
                             std::optional<std::string_view> cut_off) const;
  Status mark_show_watched(const Context& ctx, int64_t user_id, int64_t show_id,
                           std::optional<std::string_view> cut_off) const;
  Status unmark_season_watched(const Context& ctx, int64_t user_id, int64_t season_id) const;
  Status unmark_show_watched(const Context& ctx, int64_t user_id, int64_t show_id) const;

  // The next revision of the server-wide counter.
  Result<int64_t> next_watch_revision(const Context& ctx) const;
  // Makes the item's guard local with the revision, whoever owned it.
  Status claim_watch_guard(const Context& ctx, int64_t user_id, std::string_view item_type,
                           int64_t item_id, int64_t revision) const;
  Status claim_watch_guard_at(const Context& ctx, int64_t user_id, std::string_view item_type,
                              int64_t item_id, int64_t revision, std::string_view updated_at) const;
  // Claims every episode of the season or show, aired or not (after an unmark).
  Status claim_season_watch_guards(const Context& ctx, int64_t user_id, int64_t revision,
                                   int64_t season_id) const;
  Status claim_show_watch_guards(const Context& ctx, int64_t user_id, int64_t revision,
                                 int64_t show_id) const;
  // Claims exactly the episodes the mark of the same cut-off marks.
  Status claim_marked_season_watch_guards(const Context& ctx, int64_t user_id, int64_t revision,
                                          int64_t season_id,
                                          std::optional<std::string_view> cut_off) const;
  Status claim_marked_show_watch_guards(const Context& ctx, int64_t user_id, int64_t revision,
                                        int64_t show_id,
                                        std::optional<std::string_view> cut_off) const;
  // An import's guard; any existing guard is a unique violation.
  Status insert_import_watch_guard(const Context& ctx, int64_t user_id, std::string_view item_type,
                                   int64_t item_id, int64_t revision, int64_t import_run) const;
  Status delete_watch_guards_for_item(const Context& ctx, std::string_view item_type,
                                      int64_t item_id) const;

  // Every person's state on the item that plays the file, ascending by
  // person, for carrying it along when the file is linked elsewhere.
  Result<std::vector<WatchState>> list_watch_states_from_file(const Context& ctx,
                                                              std::string_view item_type,
                                                              int64_t item_id,
                                                              int64_t media_file_id) const;
  Status delete_followed_watch_guard(const Context& ctx, int64_t user_id,
                                     std::string_view item_type, int64_t item_id) const;
};

}  // namespace vc::db
