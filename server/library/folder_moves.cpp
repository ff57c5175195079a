/*
 * Moves folders into another library, or takes one folder out of its library, and counts what that
 * changes. move_in groups the requested folders by the library they come from: a source of the
 * target's type goes to merge_library, which folds shared titles and moves the rest, and a source
 * of another type goes to reread_folders, which hands over the files and drops titles left without
 * any. remove_in deletes the file rows instead. All of them run inside run(), which commits or
 * rolls back. The counts are gathered in plain memory while the statements run, so a plan can
 * still return them after its writes are undone.
 */
#include "library/folder_moves.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "db/errors.h"
#include "db/queries.h"
#include "library/library.h"
#include "watchstate/service.h"

namespace vc::library {
namespace {

// Ends a plan's transaction so that it rolls back; never leaves this file.
const Sentinel kPlanOnly{ErrorKind::Internal, "plan only"};

// File ids go to the database in slices of this many.
constexpr size_t kBatch = 500;

// How run() ends a transaction whose work succeeded; an error from the work ends it as a failure
// in both modes.
enum class Commit { Yes, RollBack };

// Only the "no rows" error is translated, so a real database failure is not reported to the caller
// as a missing folder.
Error not_found(Error e) {
  if (e.is(db::kNoRows)) return Error(kFolderNotFound);
  return e;
}

// Lets a required lookup sit inside TRY: a missing row, whether folder or library, ends the
// operation with kFolderNotFound.
template <class T>
Result<T> found(Result<T> r) {
  if (!r) return fail(not_found(std::move(r.error())));
  return r;
}

// One library that folders move out of. stays starts as its folder count and falls by one for each
// distinct requested folder: two folders with one requested leave 1, and 0 means the library goes.
struct Source {
  db::Library lib;
  std::vector<db::LibraryFolder> folders;
  int64_t stays = 0;
};

// What re-read sources and removals drop, added up over one call.
struct DropTally {
  int64_t titles = 0;
  int64_t marks = 0;
  // A set, because one person can have marks on several dropped titles: marks on two titles add 2
  // to marks but one entry here.
  std::set<int64_t> people;
};

// Calls fn on consecutive slices and stops at the first error: 1200 ids give 500, 500 and 200, and
// an empty list never calls fn.
template <class Fn>
Status in_batches(std::span<const int64_t> ids, Fn fn) {
  for (size_t i = 0; i < ids.size(); i += kBatch) {
    // The last slice is cut to what remains, since a subspan past the end of ids is undefined
    // behaviour.
    TRY(fn(ids.subspan(i, std::min(kBatch, ids.size() - i))));
  }
  return ok();
}

// For lookups where a missing row is a normal answer: it becomes an empty optional, while other
// errors still fail.
template <class T>
Result<std::optional<T>> maybe(Result<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (r.error().is(db::kNoRows)) return std::optional<T>();
  return fail(std::move(r.error()));
}

// Reads through tx, so it sees what the same transaction has already deleted. A type other than
// "tv" is treated as movies.
Result<std::set<int64_t>> titles_without_files(const Context& ctx, const db::Queries& tx,
                                               const db::Library& lib) {
  const auto ids = TRY(lib.type == "tv" ? tx.list_shows_without_files(ctx, lib.id)
                                        : tx.list_movies_without_files(ctx, lib.id));
  return std::set<int64_t>(ids.begin(), ids.end());
}

// Drops the library's titles left without files, but not those in kept:
// titles that had no file before this operation (a rematch that stopped
// before its state moved, a store that failed) keep their marks for the
// repair that finishes them.
Status drop_titles_without_files(const Context& ctx, const db::Queries& tx, const db::Library& lib,
                                 const std::set<int64_t>& kept, DropTally& tally) {
  const bool tv = lib.type == "tv";
  for (int64_t id : TRY(titles_without_files(ctx, tx, lib))) {
    if (kept.contains(id)) continue;
    // Read before the delete below, because the marks go together with the title and could not be
    // counted afterwards.
    const auto users =
        TRY(tv ? tx.list_show_watch_users(ctx, id) : tx.list_movie_watch_users(ctx, id));
    // The length of the list goes into marks, while the set keeps each person once across all
    // titles and sources of the call.
    tally.marks += static_cast<int64_t>(users.size());
    tally.people.insert(users.begin(), users.end());
    TRY(tv ? tx.delete_show(ctx, id) : tx.delete_movie(ctx, id));
    ++tally.titles;
  }
  return ok();
}

// The library row has a path of its own, which must name a folder it still holds. Call this after
// the folder has left: when /tv/a leaves a library that also has /tv/b, the path becomes /tv/b.
Status name_first_folder(const Context& ctx, const db::Queries& tx, int64_t library_id) {
  const auto rows = TRY(tx.list_library_folders(ctx, library_id));
  if (rows.empty()) return fail(ErrorKind::Internal, "library left without a folder");
  return tx.set_library_path(ctx, rows.front().path, library_id);
}

// The history of one folded item follows it, and the fold is recorded for
// the tables that keep item ids without an index.
Status fold_item(const Context& ctx, const db::Queries& tx, std::string_view type, int64_t from,
                 int64_t to) {
  // An item without history has nothing to carry over, but its fold is still recorded below for
  // the other tables.
  const auto from_item = TRY(maybe(tx.get_history_item_id(ctx, type, from)));
  if (from_item) {
    const auto to_item = TRY(maybe(tx.get_history_item_id(ctx, type, to)));
    if (!to_item) {
      // With no history item on the target side, the source's row is re-pointed and keeps its id,
      // so its plays stay attached.
      TRY(tx.move_history_item(ctx, to, *from_item));
    } else {
      // Both sides have a history item: the plays go over to the target's first, and only then is
      // the source's item deleted.
      TRY(tx.fold_history_plays(ctx, *to_item, *from_item));
      TRY(tx.delete_history_item(ctx, *from_item));
    }
  }
  return tx.add_move_fold(ctx, type, from, to);
}

// Applies the folds that fold_item recorded, one call per table for all items together, then
// clears them so that the next source merged in this transaction starts with an empty list.
Status follow_folds(const Context& ctx, const db::Queries& tx) {
  TRY(tx.fold_problems(ctx));
  TRY(tx.fold_offline_downloads(ctx));
  TRY(tx.fold_plex_history(ctx));
  TRY(tx.fold_plex_run_scope(ctx));
  return tx.clear_move_folds(ctx);
}

// Everything pointing at a source copy is carried over before the copy is
// deleted: deleting a title also deletes its marks and cuts its Plex rows
// loose.
Result<int64_t> fold_movies(const Context& ctx, const db::Queries& tx, int64_t target,
                            int64_t source) {
  const auto pairs = TRY(tx.list_movie_pairs(ctx, target, source));
  std::vector<watchstate::ItemMove> moves;
  for (const auto& p : pairs) {
    TRY(tx.fold_movie_files(ctx, p.from_id, p.to_id));
    TRY(tx.fold_movie_sort_title(ctx, p.from_id, p.to_id));
    TRY(fold_item(ctx, tx, "movie", p.from_id, p.to_id));
    moves.push_back({p.from_id, p.to_id});
  }
  TRY(follow_folds(ctx, tx));
  TRY(watchstate::fold(ctx, tx, "movie", moves));
  // A loop of its own, because the two calls above work on all pairs at once and need the source
  // copies to be still there.
  for (const auto& p : pairs) TRY(tx.delete_movie(ctx, p.from_id));
  // The number of pairs is what merge_library subtracts from the source's titles to find how many
  // arrive as new.
  return static_cast<int64_t>(pairs.size());
}

// Matches episodes by number. If the source season has 1 and 2 and the target's has only 1,
// episode 1 is folded and added to moves, and episode 2 changes season. The caller folds the marks
// for everything in moves later.
Status fold_season(const Context& ctx, const db::Queries& tx, int64_t from_season,
                   int64_t to_season, int64_t to_show, std::vector<watchstate::ItemMove>& moves) {
  const auto from_eps = TRY(tx.list_episode_numbers(ctx, from_season));
  const auto to_eps = TRY(tx.list_episode_numbers(ctx, to_season));
  for (const auto& e : from_eps) {
    auto same = std::find_if(to_eps.begin(), to_eps.end(),
                             [&](const auto& t) { return t.number == e.number; });
    if (same == to_eps.end()) {
      // The episode keeps its id, so marks keyed by that id still fit and it must not be added to
      // moves.
      TRY(tx.move_episode_to_season(ctx, to_season, to_show, e.id));
      continue;
    }
    TRY(tx.fold_episode_files(ctx, same->id, e.id));
    TRY(tx.fold_episode_arrivals(ctx, same->id, e.id));
    TRY(fold_item(ctx, tx, "episode", e.id, same->id));
    moves.push_back({e.id, same->id});
  }
  return ok();
}

Result<int64_t> fold_shows(const Context& ctx, const db::Queries& tx, int64_t target,
                           int64_t source) {
  const auto pairs = TRY(tx.list_show_pairs(ctx, target, source));
  std::vector<watchstate::ItemMove> moves;
  for (const auto& p : pairs) {
    const auto from_seasons = TRY(tx.list_season_numbers(ctx, p.from_id));
    const auto to_seasons = TRY(tx.list_season_numbers(ctx, p.to_id));
    for (const auto& s : from_seasons) {
      auto same = std::find_if(to_seasons.begin(), to_seasons.end(),
                               [&](const auto& t) { return t.number == s.number; });
      if (same != to_seasons.end()) {
        TRY(fold_season(ctx, tx, s.id, same->id, p.to_id, moves));
      } else {
        // A season the target lacks moves whole under its own id. The season and its episodes are
        // re-pointed by separate statements, both before the source show is deleted.
        TRY(tx.move_season_to_show(ctx, p.to_id, s.id));
        TRY(tx.move_season_episodes_to_show(ctx, p.to_id, s.id));
      }
    }
    TRY(tx.fold_show_history(ctx, p.to_id, p.from_id));
    // The argument order differs here: this call takes the source first, its two neighbours the
    // target first. All are integer ids, so a swap would still compile.
    TRY(tx.fold_show_sort_title(ctx, p.from_id, p.to_id));
    TRY(tx.fold_continue_hidden_shows(ctx, p.to_id, p.from_id));
  }
  TRY(follow_folds(ctx, tx));
  // Marks are folded per episode, so moves holds episode pairs, while the returned count is of
  // shows.
  TRY(watchstate::fold(ctx, tx, "episode", moves));
  for (const auto& p : pairs) TRY(tx.delete_show(ctx, p.from_id));
  return static_cast<int64_t>(pairs.size());
}

// Groups the folders by library, in the order each library is first named, and refuses the request
// before anything is written.
Result<std::vector<Source>> moving_from(const Context& ctx, const db::Queries& tx,
                                        std::span<const int64_t> folder_ids,
                                        const db::Library& target) {
  std::vector<Source> sources;
  std::set<int64_t> seen;
  for (int64_t id : folder_ids) {
    // A repeated id must not lower stays twice: naming one folder of a two-folder library two
    // times would give 0 and pass as moving all of it.
    if (!seen.insert(id).second) continue;
    const auto folder = TRY(found(tx.get_library_folder(ctx, id)));
    // The first bad id in request order decides which error the caller gets.
    if (folder.library_id == target.id) return fail(kAlreadyInLibrary);
    auto src = std::find_if(sources.begin(), sources.end(),
                            [&](const Source& s) { return s.lib.id == folder.library_id; });
    if (src == sources.end()) {
      Source s;
      s.lib = TRY(found(tx.get_library(ctx, folder.library_id)));
      s.stays = static_cast<int64_t>(TRY(tx.list_library_folders(ctx, s.lib.id)).size());
      sources.push_back(std::move(s));
      // push_back may have reallocated the vector, so the iterator is taken afresh.
      src = std::prev(sources.end());
    }
    src->folders.push_back(folder);
    --src->stays;
  }
  // Reached only when folder_ids is empty, since any id either adds a source or has already
  // returned an error.
  if (sources.empty()) return fail(kFolderNotFound);
  // Checked after the loop because stays is final only once the whole request has been read.
  for (const auto& s : sources) {
    if (s.lib.type != target.type || s.stays <= 0) continue;
    auto detail = std::make_shared<SplitError>();
    detail->folder = s.folders.front().path;
    detail->library = s.lib.name;
    // The message reads detail before with_detail takes it over: the object of a member call is
    // evaluated before the call's arguments.
    return fail(Error(ErrorKind::Conflict,
                      fmt::format("{} can't be moved on its own: {} has other folders, and a "
                                  "title with files in both would have to be split. Move all "
                                  "of its folders together.",
                                  detail->folder, detail->library))
                    .with_detail(std::move(detail)));
  }
  return sources;
}

Status merge_library(const Context& ctx, const db::Queries& tx, const Source& src,
                     const db::Library& to, MovePlan& plan) {
  const int64_t from = src.lib.id;
  // Counted before the folds delete the shared source copies: two movies with one shared give 2 -
  // 1 = 1 arriving.
  const auto counts = TRY(tx.count_library_removal(ctx, from));
  plan.files += TRY(tx.count_library_files(ctx, from));
  int64_t folded = 0;
  if (to.type == "tv") {
    // Must come before the fold, after which the source copies and their marks are gone.
    plan.people_with_both += TRY(tx.count_people_with_both_episode_marks(ctx, to.id, from));
    folded = TRY(fold_shows(ctx, tx, to.id, from));
    plan.arrive += counts.shows - folded;
  } else {
    plan.people_with_both += TRY(tx.count_people_with_both_movie_marks(ctx, to.id, from));
    folded = TRY(fold_movies(ctx, tx, to.id, from));
    plan.arrive += counts.movies - folded;
  }
  plan.in_both += folded;
  // The folds have removed the shared titles from the source, so what moves here are the titles
  // the target did not have.
  TRY(tx.move_library_movies(ctx, to.id, from));
  TRY(tx.move_library_shows(ctx, to.id, from));
  TRY(tx.sync_library_play_shows(ctx, from));
  TRY(tx.move_library_files(ctx, to.id, from));
  TRY(tx.move_library_history(ctx, to.id, from));
  TRY(tx.move_library_plays(ctx, to.id, from));
  TRY(tx.move_library_plex_scope(ctx, to.id, from));
  TRY(tx.stale_library_plex_previews(ctx, from));
  TRY(tx.move_library_plex_links(ctx, to.id, from));
  TRY(tx.copy_match_overrides(ctx, to.id, from));
  TRY(tx.copy_season_maps(ctx, to.id, from));
  TRY(tx.move_library_recordings(ctx, to.id, from));
  TRY(tx.move_library_lists(ctx, to.id, from));
  for (const auto& f : src.folders) TRY(tx.move_library_folder(ctx, to.id, f.id));
  plan.removed.push_back(src.lib);
  // Last, once titles, files and folders belong to the target. The source has no folder left,
  // because moving_from refuses a same-type source that would keep one.
  return tx.delete_library(ctx, from);
}

Status reread_folders(const Context& ctx, const db::Queries& tx, const Source& src,
                      const db::Library& to, MovePlan& plan, DropTally& tally) {
  plan.reread = true;
  // A library that goes takes all its titles; one that stays keeps those
  // that had no file before.
  std::set<int64_t> kept;
  // Taken before the loop below cuts any link; afterwards, titles that were already empty could
  // not be told from those emptied by this move.
  if (src.stays > 0) kept = TRY(titles_without_files(ctx, tx, src.lib));
  for (const auto& f : src.folders) {
    const auto [low, high] = range(f.path);
    const auto ids = TRY(tx.list_folder_file_ids(ctx, src.lib.id, low, high));
    plan.files += static_cast<int64_t>(ids.size());
    TRY(in_batches(ids, [&](std::span<const int64_t> batch) -> Status {
      plan.episodes_gone += TRY(tx.delete_episode_files_for_files(ctx, batch));
      // The file rows survive under their ids, now in the target library and waiting to be matched
      // again.
      TRY(tx.unlink_files_for_other_type(ctx, to.id, batch));
      return ok();
    }));
    TRY(tx.move_library_folder(ctx, to.id, f.id));
    TRY(tx.set_library_folder_unscanned(ctx, f.id));
  }
  // Runs after all folders of the source, since a title with files in two moving folders is empty
  // only when both are done.
  TRY(drop_titles_without_files(ctx, tx, src.lib, kept, tally));
  if (src.stays > 0) return name_first_folder(ctx, tx, src.lib.id);
  plan.removed.push_back(src.lib);
  return tx.delete_library(ctx, src.lib.id);
}

// Runs fn in one transaction; a plan ends it with kPlanOnly so that it
// rolls back, and that ending is success for the caller.
Status run(const Context& ctx, db::Transactions q, Commit commit,
           const std::function<Status(const db::Queries&)>& fn) {
  auto st = q.transaction(ctx, [&](const db::Queries& tx) -> Status {
    TRY(fn(tx));
    // fn has succeeded in full by now, so a plan meets the same refusals and database errors as
    // the real call.
    if (commit == Commit::RollBack) return fail(kPlanOnly);
    return ok();
  });
  if (!st && st.error().is(kPlanOnly)) return ok();
  return st;
}

Result<MovePlan> move_in(const Context& ctx, db::Transactions q, int64_t target,
                         std::span<const int64_t> folder_ids, Commit commit) {
  MovePlan plan;
  TRY(run(ctx, q, commit, [&](const db::Queries& tx) -> Status {
    // Resets the result captured by reference, so that counts would not add up if the body ran
    // more than once.
    plan = MovePlan{};
    plan.to = TRY(found(tx.get_library(ctx, target)));
    const auto sources = TRY(moving_from(ctx, tx, folder_ids, plan.to));
    // Shared by all sources, so a person who loses marks in two libraries is counted once.
    DropTally tally;
    for (const auto& s : sources) {
      plan.folders.insert(plan.folders.end(), s.folders.begin(), s.folders.end());
      if (s.lib.type == plan.to.type) {
        TRY(merge_library(ctx, tx, s, plan.to, plan));
      } else {
        TRY(reread_folders(ctx, tx, s, plan.to, plan, tally));
      }
    }
    plan.titles_gone = tally.titles;
    plan.marks_gone = tally.marks;
    plan.people_losing_marks = static_cast<int64_t>(tally.people.size());
    return ok();
  }));
  return plan;
}

Result<Removal> remove_in(const Context& ctx, db::Transactions q, int64_t folder_id,
                          Commit commit) {
  Removal r;
  TRY(run(ctx, q, commit, [&](const db::Queries& tx) -> Status {
    r = Removal{};
    r.folder = TRY(found(tx.get_library_folder(ctx, folder_id)));
    r.library = TRY(found(tx.get_library(ctx, r.folder.library_id)));
    const auto all = TRY(tx.list_library_folders(ctx, r.library.id));
    // The list includes the folder being removed, so fewer than two means it is the last one.
    if (all.size() < 2) return fail(kLastFolder);
    const auto [low, high] = range(r.folder.path);
    const auto ids = TRY(tx.list_folder_file_ids(ctx, r.library.id, low, high));
    const auto kept = TRY(titles_without_files(ctx, tx, r.library));
    TRY(in_batches(ids, [&](std::span<const int64_t> batch) -> Status {
      r.episodes += TRY(tx.delete_episode_files_for_files(ctx, batch));
      r.files += TRY(tx.delete_files_by_id(ctx, batch));
      return ok();
    }));
    DropTally tally;
    TRY(drop_titles_without_files(ctx, tx, r.library, kept, tally));
    r.titles = tally.titles;
    r.marks = tally.marks;
    r.people = static_cast<int64_t>(tally.people.size());
    // The folder row goes first; otherwise name_first_folder could pick the path that is being
    // removed.
    TRY(tx.delete_library_folder(ctx, r.folder.id));
    return name_first_folder(ctx, tx, r.library.id);
  }));
  return r;
}

}  // namespace

Result<MovePlan> plan_move(const Context& ctx, db::Transactions q, int64_t target,
                           std::span<const int64_t> folder_ids) {
  return move_in(ctx, q, target, folder_ids, Commit::RollBack);
}
Result<MovePlan> move(const Context& ctx, db::Transactions q, int64_t target,
                      std::span<const int64_t> folder_ids) {
  return move_in(ctx, q, target, folder_ids, Commit::Yes);
}
Result<Removal> plan_remove_folder(const Context& ctx, db::Transactions q, int64_t folder_id) {
  return remove_in(ctx, q, folder_id, Commit::RollBack);
}
Result<Removal> remove_folder(const Context& ctx, db::Transactions q, int64_t folder_id) {
  return remove_in(ctx, q, folder_id, Commit::Yes);
}

}  // namespace vc::library
