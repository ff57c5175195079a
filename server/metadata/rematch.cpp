// Moving a whole show or movie to another TMDB title: every file is
// re-linked and locked, each person's watch state follows to the item with
// the same numbers, and the old title goes last. A run is not one
// transaction, so a run that stopped after its files moved leaves the old
// title holding only watch state; the next run carries that over too.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "db/errors.h"
#include "library/library.h"
#include "metadata/matcher.h"
#include "metadata/no_match.h"

namespace vc::metadata {

// Folds one row per linked episode into one entry per file. Only the last entry is compared, so
// the query must return a file's rows next to each other. Rows for file 7 with 1x1 and 1x2, then
// file 9 with 2x3, give two entries, the first holding season 1 with episodes 1 and 2.
Result<std::vector<Matcher::ShowFile>> Matcher::show_files(const Context& ctx, int64_t show_id) {
  std::vector<ShowFile> out;
  for (const auto& r : TRY(q_.get<db::MatchQueries>().list_show_file_episodes(ctx, show_id))) {
    if (out.empty() || out.back().file_id != r.media_file_id)
      out.push_back(ShowFile{.file_id = r.media_file_id});
    out.back().seasons[r.season_number].push_back(static_cast<int>(r.episode_number));
  }
  return out;
}

// Episodes belong to a season row, so the season number is turned into that row's id before the
// episode number is looked up.
std::optional<int64_t> Matcher::episode_by_number(const Context& ctx, int64_t show_id,
                                                  int64_t season, int64_t number) {
  auto s = q_.get<db::TitleQueries>().get_season_by_number(ctx, show_id, season);
  if (!s) return std::nullopt;
  auto e = q_.get<db::TitleQueries>().get_episode_by_number(ctx, s->id, number);
  if (!e) return std::nullopt;
  return e->id;
}

// Estimates a rematch without writing, by holding the old numbers against the episode counts of
// the new show's seasons. Episode names play no part.
Result<RematchPlan> Matcher::preview_show_rematch(const Context& ctx, int64_t tmdb_id,
                                                  const db::Show& show) {
  const auto files = TRY(show_files(ctx, show.id));
  if (!tmdb_) return fail(tmdb::kErrNoApiKey);
  const auto tv = TRY(get_tv(ctx, tmdb_id));
  std::map<int64_t, int64_t> sizes;  // specials included: they keep their numbers too
  for (const auto& s : tv->seasons) sizes[s.season_number] = s.episode_count;
  // A season of 13 episodes takes numbers 1 to 13; 0, 14 and any number in a season the show lacks
  // do not fit.
  auto fits = [&](int64_t season, int64_t n) {
    auto it = sizes.find(season);
    return n >= 1 && it != sizes.end() && n <= it->second;
  };
  RematchPlan plan;
  plan.files = static_cast<int64_t>(files.size());
  for (const auto& f : files) {
    bool all = true;
    for (const auto& [season, numbers] : f.seasons)
      for (int n : numbers) all = all && fits(season, n);
    // Adds 0 or 1. A file counts only when all its episodes fit, while rematch_show also moves a
    // file that fits in part, so a run can move more files than found promises.
    plan.found += all;
  }
  const auto watched = TRY(q_.get<db::MatchQueries>().list_show_watched_episodes(ctx, show.id));
  plan.watched = static_cast<int64_t>(watched.size());
  for (const auto& w : watched) plan.watched_kept += fits(w.season_number, w.episode_number);
  return plan;
}

// Gives the counts together with the status, because a run that fails midway has already changed
// files and the caller can still see how many. The old show's files, watch state and guards are
// all read before the first write, since relinking the files changes what the old show holds.
std::pair<RematchResult, Status> Matcher::rematch_show(const Context& parent, int64_t tmdb_id,
                                                       bool remember, const db::Library& stored,
                                                       const db::Show& show) {
  RematchResult res;
  Context ctx = parent;
  if (auto log = changes()) ctx = log->batch(parent);
  auto files = show_files(ctx, show.id);
  if (!files) return {res, fail(files.error())};
  auto watched = q_.get<db::MatchQueries>().list_show_watched_episodes(ctx, show.id);
  if (!watched) return {res, fail(watched.error())};
  auto guarded = q_.get<db::MatchQueries>().list_show_guarded_episodes(ctx, show.id);
  if (!guarded) return {res, fail(guarded.error())};
  // Only a title with nothing left to carry has nothing to move.
  if (files->empty() && watched->empty() && guarded->empty())
    return {res, fail(no_match(fmt::format("{} has no files to move", quote(show.title))))};
  if (!tmdb_) return {res, fail(tmdb::kErrNoApiKey)};
  // Checked before anything is written, so files do not move while their watch state has no way to
  // follow. The move near the end relies on this check when it uses opts_.watch.
  if (!opts_.watch && !(watched->empty() && guarded->empty()))
    return {res, fail(Error::internal("rematch: no watch-state service to move the state"))};

  // Runs parallel to files: rows[i] is the stored row of (*files)[i], and the linking loop below
  // indexes both.
  std::vector<db::MediaFile> rows;
  for (const auto& f : *files) {
    auto row = q_.get<db::MediaFileQueries>().get_media_file(ctx, f.file_id);
    if (!row) return {res, fail(row.error())};
    rows.push_back(std::move(*row));
  }
  const Rooted r = rooted(ctx, rows, stored);
  if (remember) {
    std::string folder = shared_folder(r.roots, rows, r.lib);
    // An empty folder means the files share no single one. Then no override is written and
    // res.folder stays empty.
    if (!folder.empty()) {
      if (auto st =
              q_.get<db::MatchQueries>().upsert_match_override(ctx, r.lib.id, folder, tmdb_id);
          !st)
        return {res, st};
      if (auto st = remembered(ctx, {.library_id = r.lib.id, .folder = folder, .tmdb_id = tmdb_id});
          !st)
        return {res, st};
      res.folder = std::move(folder);
    }
  }
  for (size_t i = 0; i < files->size(); ++i) {
    const db::Library at = library::at(r.lib, r.roots, rows[i].path);
    std::vector<int64_t> ids;
    std::optional<Error> missed;
    for (const auto& [season, numbers] : (*files)[i].seasons) {
      auto got = link_episodes(ctx, tmdb_id, season, numbers, at);
      if (got) {
        ids.insert(ids.end(), got->begin(), got->end());
      } else if (as_no_match(got.error())) {
        // One season without a match does not end the file: its other seasons are still tried and
        // the reason is kept. Any other error ends the run.
        missed = got.error();
      } else {
        return {res, fail(got.error())};
      }
    }
    const int64_t file_id = (*files)[i].file_id;
    // One linked episode is enough to count the file as matched and lock it. A double episode 1x1
    // and 1x2 moved to a show with a one-episode season 1 keeps just 1x1.
    if (!ids.empty()) {
      if (auto st =
              record(ctx, file_id, "matched", std::nullopt, std::nullopt, true, std::move(ids), {});
          !st)
        return {res, st};
      ++res.moved;
    } else {
      // Nothing could be linked, so the file is recorded as unmatched and unlocked, with the last
      // reason found.
      std::optional<std::string> why;
      if (missed) why = missed->message();
      if (auto st = record(ctx, file_id, "unmatched", std::nullopt, std::move(why), false, {}, {});
          !st)
        return {res, st};
      ++res.need_episodes;
    }
  }
  // Also stores the new show when no file reached it (a run finishing the
  // watch state of an earlier one).
  auto target = ensure_show(ctx, tmdb_id, r.lib);
  if (!target) return {res, fail(target.error())};
  res.show_id = target->id;

  std::vector<watchstate::ItemMove> moves;
  // An episode can have both watch state and a guard. The set keeps the second loop from listing
  // it again.
  std::set<int64_t> moved;
  for (const auto& w : *watched) {
    const auto to = episode_by_number(ctx, target->id, w.season_number, w.episode_number);
    // An id of 0 means that the new show has no episode with these numbers, and the state is
    // cleared.
    moves.push_back({w.id, to.value_or(0)});
    moved.insert(w.id);
    if (to)
      ++res.watched_kept;
    else
      ++res.watched_cleared;
  }
  for (const auto& g : *guarded) {
    if (!moved.insert(g.id).second) continue;
    const auto to = episode_by_number(ctx, target->id, g.season_number, g.episode_number);
    moves.push_back({g.id, to.value_or(0)});
  }
  // The state moves before the old show is deleted. If the move fails, the old show is still there
  // with its marks, and the next run can pick them up.
  if (!moves.empty())
    if (auto st = opts_.watch->move(ctx, "episode", moves); !st) return {res, st};
  // When the title is rematched to its own TMDB id, target and show are the same row, and deleting
  // it would remove what was just linked.
  if (target->id != show.id)
    if (auto st = q_.get<db::TitleQueries>().delete_show(ctx, show.id); !st) return {res, st};
  return {res, ok()};
}

namespace {

// A movie's own files: trailers follow their movie and are never matched.
std::vector<db::MediaFile> own_files(std::vector<db::MediaFile> files) {
  std::erase_if(files, [](const db::MediaFile& f) { return f.extra_kind.has_value(); });
  return files;
}

}  // namespace

// A movie has no episode numbers that could be missing, so every file and every watch state counts
// as carried over.
Result<RematchPlan> Matcher::preview_movie_rematch(const Context& ctx, const db::Movie& movie) {
  const auto files = own_files(TRY(q_.get<db::TitleQueries>().list_movie_files(ctx, movie.id)));
  RematchPlan plan;
  plan.files = plan.found = static_cast<int64_t>(files.size());
  plan.watched = plan.watched_kept =
      TRY(q_.get<db::MatchQueries>().count_movie_watch_states(ctx, movie.id));
  return plan;
}

// Works like rematch_show with a single item. The new movie is stored before the override is
// written, so a title that cannot be stored ends the run with the override and the files
// untouched.
std::pair<RematchResult, Status> Matcher::rematch_movie(const Context& parent, int64_t tmdb_id,
                                                        bool remember, const db::Library& stored,
                                                        const db::Movie& movie) {
  RematchResult res;
  Context ctx = parent;
  if (auto log = changes()) ctx = log->batch(parent);
  auto listed = q_.get<db::TitleQueries>().list_movie_files(ctx, movie.id);
  if (!listed) return {res, fail(listed.error())};
  const auto files = own_files(std::move(*listed));
  auto states = q_.get<db::MatchQueries>().count_movie_watch_states(ctx, movie.id);
  if (!states) return {res, fail(states.error())};
  auto guards = q_.get<db::MatchQueries>().count_movie_watch_guards(ctx, movie.id);
  if (!guards) return {res, fail(guards.error())};
  if (files.empty() && *states == 0 && *guards == 0)
    return {res, fail(no_match(fmt::format("{} has no files to move", quote(movie.title))))};
  if (!tmdb_) return {res, fail(tmdb::kErrNoApiKey)};
  if (!opts_.watch && *states + *guards > 0)
    return {res, fail(Error::internal("rematch: no watch-state service to move the state"))};

  const Rooted r = rooted(ctx, files, stored);
  auto movie_id = store_movie(ctx, tmdb_id, r.lib);
  if (!movie_id) return {res, fail(movie_id.error())};
  res.movie_id = *movie_id;
  if (remember) {
    std::string folder = shared_folder(r.roots, files, r.lib);
    if (!folder.empty()) {
      if (auto st =
              q_.get<db::MatchQueries>().upsert_match_override(ctx, r.lib.id, folder, tmdb_id);
          !st)
        return {res, st};
      if (auto st = remembered(ctx, {.library_id = r.lib.id, .folder = folder, .tmdb_id = tmdb_id});
          !st)
        return {res, st};
      res.folder = std::move(folder);
    }
  }
  for (const auto& f : files) {
    if (auto st = record(ctx, f.id, "matched", *movie_id, std::nullopt, true, {}, {}); !st)
      return {res, st};
    ++res.moved;
  }
  // On its own row there is nothing to carry and nothing to delete, so watched_kept stays 0
  // although the marks are still there.
  if (*movie_id != movie.id) {
    res.watched_kept = *states;
    const watchstate::ItemMove m{movie.id, *movie_id};
    if (*states + *guards > 0)
      if (auto st = opts_.watch->move(ctx, "movie", std::span(&m, 1)); !st) return {res, st};
    if (auto st = q_.get<db::TitleQueries>().delete_movie(ctx, movie.id); !st) return {res, st};
    // own_files left the trailers out of the loop above, so they are linked here, after the old
    // movie is gone.
    link_trailers(ctx, r.lib);
  }
  return {res, ok()};
}

}  // namespace vc::metadata
