// Episodes named after files while TMDB does not list them yet: made for a
// file of a known show, shared by every file of the same episode, retired
// with their watch state moved when their last file is matched elsewhere.
#include <fmt/format.h>

#include <algorithm>

#include "db/errors.h"
#include "db/queries.h"
#include "metadata/matcher.h"
#include "metadata/no_match.h"
#include "metadata/show_locks.h"

namespace vc::metadata {

// Tries the normal link first. When that fails but file_named supplies episodes, the lookup's
// error is returned beside them; when it supplies none, that error is the result.
Result<Matcher::Linked> Matcher::link_or_name(const Context& ctx, int64_t tmdb_id,
                                              const db::Library& lib, const db::MediaFile& file,
                                              const parser::Guess& guess) {
  auto linked = link_guess(ctx, tmdb_id, guess, lib);
  if (linked) return Linked{std::move(*linked), std::nullopt};
  auto named = TRY(file_named(ctx, tmdb_id, linked.error(), lib, file, guess));
  if (named.empty()) return fail(linked.error());
  return Linked{std::move(named), linked.error()};
}

// An empty list means that naming does not apply, and the caller keeps its lookup error. It
// applies to an unlisted no-match without an air date, with episodes from 1 up and a season from 1
// to 1899. Specials are left out, as are the seasons link_guess reads as years.
Result<std::vector<int64_t>> Matcher::file_named(const Context& ctx, int64_t tmdb_id,
                                                 const Error& lookup, const db::Library& lib,
                                                 const db::MediaFile& file,
                                                 const parser::Guess& guess) {
  const NoMatchError* why = as_no_match(lookup);
  if (!why || !why->unlisted || !guess.air_date.empty() || !guess.season || *guess.season < 1 ||
      *guess.season > 1899 || guess.episodes.empty() ||
      *std::min_element(guess.episodes.begin(), guess.episodes.end()) < 1)
    return std::vector<int64_t>{};
  return link_file_named(ctx, tmdb_id, {{*guess.season, guess.episodes}}, file.path, lib);
}

// The numbers are checked before anything is written, so one bad season gives an empty list and no
// rows. The show must already be stored. Ids come back by ascending season, then in the order the
// episodes were given.
Result<std::vector<int64_t>> Matcher::link_file_named(
    const Context& ctx, int64_t tmdb_id, const std::map<int64_t, std::vector<int>>& seasons,
    std::string_view file_path, const db::Library& lib) {
  for (const auto& [season, numbers] : seasons)
    if (season < 1 || numbers.empty() || *std::min_element(numbers.begin(), numbers.end()) < 1)
      return std::vector<int64_t>{};
  auto held = shows_->lock(lib.id, tmdb_id);
  const db::Show show = TRY(q_.get<db::TitleQueries>().get_show_by_tmdb(ctx, lib.id, tmdb_id));
  const std::string title = file_title(file_path);
  std::vector<int64_t> ids;
  TRY(write(ctx, [&](const db::Queries& tx) -> Status {
    // Starts the list afresh, so ids from an earlier run of this function cannot remain if the
    // write is run again.
    ids.clear();
    for (const auto& [number, episodes] : seasons) {
      TRY(tx.insert_file_named_season(ctx, show.id, number, fmt::format("Season {}", number)));
      const db::Season season = TRY(tx.get_season_by_number(ctx, show.id, number));
      for (int e : episodes) {
        TRY(tx.insert_file_named_episode(ctx, season.id, show.id, e, title));
        // The id is read back by season and number, since the insert's result carries none here.
        ids.push_back(TRY(tx.get_episode_by_number(ctx, season.id, e)).id);
      }
    }
    return ok();
  }));
  return ids;
}

// Episodes pair up by position in before and after. With before {11, 12} and after {40}, watch
// state of 11 goes to 40 and 12 gets 0, meaning no successor. The order of both lists therefore
// matters.
Status Matcher::retire_file_named(const Context& ctx, std::span<const int64_t> before,
                                  std::span<const int64_t> after) {
  const auto gone = TRY(q_.get<db::MatchQueries>().list_fileless_file_named_episodes(ctx, before));
  if (gone.empty()) return ok();
  std::vector<watchstate::ItemMove> moves;
  std::vector<int64_t> ids, seasons;
  for (const auto& g : gone) {
    const auto at = std::find(before.begin(), before.end(), g.id) - before.begin();
    const int64_t to = static_cast<size_t>(at) < after.size() ? after[at] : 0;
    moves.push_back({g.id, to});
    ids.push_back(g.id);
    seasons.push_back(g.season_id);
  }
  // The move comes before the delete, while the old episodes still exist. If it fails, the
  // function returns with nothing deleted.
  if (opts_.watch) TRY(opts_.watch->move(ctx, "episode", moves));
  TRY(q_.get<db::MatchQueries>().delete_fileless_file_named_episodes(ctx, ids));
  // Several episodes may share a season, and unique drops only neighbouring repeats, hence the
  // sort. Seasons go last because they can be empty only once their episodes are gone.
  std::sort(seasons.begin(), seasons.end());
  seasons.erase(std::unique(seasons.begin(), seasons.end()), seasons.end());
  return q_.get<db::MatchQueries>().delete_empty_file_named_seasons(ctx, seasons);
}

}  // namespace vc::metadata
