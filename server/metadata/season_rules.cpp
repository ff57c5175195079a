// Season rules: where a show folder's seasons start in a TMDB show's
// numbering, placing files by them, and the cached TMDB reads that every
// season line-up uses.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "db/errors.h"
#include "metadata/matcher.h"
#include "metadata/no_match.h"

namespace vc::metadata {

// Keeps seasons numbered 1 and up, so season 0 takes no part in placing files or in the season
// count that show_ref reports. If a number is listed twice, the later count wins.
SeasonSizes season_sizes(const tmdb::TVShow& show) {
  SeasonSizes sizes;
  for (const auto& s : show.seasons)
    if (s.season_number >= 1) sizes[s.season_number] = s.episode_count;
  return sizes;
}

namespace {

// Where one file episode number lands: (season, episode), or none.
std::optional<std::pair<int64_t, int64_t>> place(const SeasonRule& rule, const SeasonSizes& sizes,
                                                 int64_t n) {
  // The rule says nothing about episodes before its own start.
  if (n < rule.from_episode) return std::nullopt;
  // The rule's first episode lands on to_episode and later ones keep their distance. With
  // from_episode 13 and to_episode 1, file episode 15 gives k = 1 + 2 = 3.
  int64_t k = rule.to_episode + (n - rule.from_episode);
  int64_t s = rule.to_season;
  for (;;) {
    auto it = sizes.find(s);
    // A season number that isn't in the map ends the walk, be it past the last season or a gap in
    // the numbering.
    if (it == sizes.end()) return std::nullopt;
    // What doesn't fit carries over into the next season. With 10 episodes in season 1 and 12 in
    // season 2, k = 14 from season 1 becomes 4, so the result is season 2, episode 4.
    if (k <= it->second) return std::pair{s, k};
    k -= it->second;
    ++s;
  }
}

}  // namespace

// All or nothing: every number must land, and all in the same season, because link_episodes takes
// a single season number. If season 1 has 10 episodes and the rule maps it onto itself, a file
// holding 10 and 11 would straddle seasons 1 and 2 and gets no placing.
std::optional<Placed> place_all(const SeasonRule& rule, const SeasonSizes& sizes,
                                std::span<const int> episodes) {
  if (episodes.empty()) return std::nullopt;
  Placed out;
  for (size_t i = 0; i < episodes.size(); ++i) {
    auto at = place(rule, sizes, episodes[i]);
    if (!at || (i > 0 && at->first != out.season)) return std::nullopt;
    out.season = at->first;
    out.episodes.push_back(static_cast<int>(at->second));
  }
  return out;
}

ShowRef show_ref(const tmdb::TVShow& show) {
  ShowRef r{.tmdb_id = show.id, .title = show.name, .poster_path = show.poster_path};
  // A date shorter than four characters, or one that doesn't start with a number, leaves the year
  // unset.
  if (show.first_air_date.size() > 3)
    if (auto y = parse_int(std::string_view(show.first_air_date).substr(0, 4))) r.year = *y;
  r.seasons = static_cast<int64_t>(season_sizes(show).size());
  return r;
}

// Looks up the line-up stored for this library, title folder, season and lowest episode. None
// means the file has no usable rule, and a failed read ends the same way.
std::optional<SeasonRule> Matcher::season_rule(const Context& ctx, const db::Library& lib,
                                               const db::MediaFile& file,
                                               const parser::Guess& guess) {
  // Files named by air date have no numbers to shift. The season is tested for presence before its
  // value is read, and the episodes for emptiness before min_element's result is used below.
  if (!guess.air_date.empty() || !guess.season || *guess.season < 1 || *guess.season > 1899 ||
      guess.episodes.empty())
    return std::nullopt;
  const int lowest = *std::min_element(guess.episodes.begin(), guess.episodes.end());
  if (lowest < 1) return std::nullopt;
  const std::string folder = title_folder(lib, file);
  if (folder.empty()) return std::nullopt;
  auto row =
      q_.get<db::SeasonMapQueries>().get_season_map(ctx, lib.id, folder, *guess.season, lowest);
  if (!row) {
    // Finding no row is ordinary and stays quiet; other errors are logged.
    if (!row.error().is(db::kNoRows))
      log_.warn("read season line-up", {{"folder", folder}, {"err", row.error()}});
    return std::nullopt;
  }
  return SeasonRule{row->from_season, row->from_episode, row->tmdb_id, row->to_season,
                    row->to_episode};
}

// Places the file's episodes with the show's current season sizes, then hands them to
// link_episodes. A vanished show or a number past the end becomes a no-match, while other TMDB
// errors pass through unchanged.
Result<std::vector<int64_t>> Matcher::link_by_rule(const Context& ctx, const SeasonRule& rule,
                                                   const db::Library& lib,
                                                   const parser::Guess& guess) {
  if (!tmdb_) return fail(tmdb::kErrNoApiKey);
  auto show = get_tv(ctx, rule.tmdb_id);
  if (!show) {
    if (show.error().is(tmdb::kErrNotFound))
      return fail(no_match("the show this season was lined up with is no longer on TMDB"));
    return fail(show.error());
  }
  const auto placed = place_all(rule, season_sizes(**show), guess.episodes);
  if (!placed)
    return fail(no_match(fmt::format(
        "season {}, episode {} is past the end of {} on TMDB, where this season was lined up "
        "to start at season {}, episode {}",
        guess.season.value_or(0),
        format_list(std::vector<int64_t>(guess.episodes.begin(), guess.episodes.end())),
        quote((*show)->name), rule.to_season, rule.to_episode)));
  return link_episodes(ctx, rule.tmdb_id, placed->season, placed->episodes, lib);
}

Result<std::shared_ptr<const tmdb::Season>> Matcher::season_list(const Context& ctx,
                                                                 int64_t tmdb_id, int64_t season) {
  if (!tmdb_) return fail(tmdb::kErrNoApiKey);
  const tmdb::Client* client = tmdb_;
  // The key joins both numbers, so season 3 of show 42 is "42/3". The loader captures the client
  // pointer and ids by value and fetches with the context it is given, not the caller's.
  return memo::load(
      season_lists_, ctx, flight_, fmt::format("{}/{}", tmdb_id, season),
      [client, tmdb_id, season](const Context& c) -> Result<std::shared_ptr<const tmdb::Season>> {
        auto s = TRY(client->get_season(c, tmdb_id, season));
        return std::make_shared<const tmdb::Season>(std::move(s));
      });
}

Result<std::shared_ptr<const std::vector<tmdb::EpisodeGroup>>> Matcher::episode_orders(
    const Context& ctx, int64_t tmdb_id) {
  using Orders = std::shared_ptr<const std::vector<tmdb::EpisodeGroup>>;
  if (!tmdb_) return fail(tmdb::kErrNoApiKey);
  const tmdb::Client* client = tmdb_;
  return memo::load(
      orders_, ctx, flight_, tmdb_id, [client, tmdb_id](const Context& c) -> Result<Orders> {
        std::vector<tmdb::EpisodeGroup> out;
        auto listed = client->get_episode_groups(c, tmdb_id);
        if (!listed) {
          // A show without episode groups yields an empty list, not an error.
          if (listed.error().is(tmdb::kErrNotFound))
            return std::make_shared<const std::vector<tmdb::EpisodeGroup>>();
          return fail(listed.error());
        }
        for (const auto& summary : *listed) {
          // The limit counts groups kept, so one that is not found uses up no place.
          if (out.size() >= 6) break;
          auto group = client->get_episode_group(c, summary.id);
          if (!group) {
            if (group.error().is(tmdb::kErrNotFound)) continue;
            return fail(group.error());
          }
          // Puts each part's episodes in their stated order; equal order values keep the sequence
          // TMDB sent.
          for (auto& part : group->groups)
            std::stable_sort(part.episodes.begin(), part.episodes.end(),
                             [](const auto& a, const auto& b) { return a.order < b.order; });
          out.push_back(std::move(*group));
        }
        return std::make_shared<const std::vector<tmdb::EpisodeGroup>>(std::move(out));
      });
}

}  // namespace vc::metadata
