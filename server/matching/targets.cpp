/*
 * Turns the match states of files into one Target and the words that name it. summarize puts the
 * states into groups by match_class, has group_target build the record from the largest group and
 * adds the rest to its words; for a show, group_target gathers the distinct episodes and
 * episodes_target fills in the facts. The wording helpers build on one another, from a season name
 * or an episode range up to a whole title. match_class and group_target both test for a movie
 * first, then for a show with a listed episode, so the two have to change together.
 */
#include "matching/targets.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace vc::matching {
namespace {

bool has_real_episode(const FileState& s) {
  return std::any_of(s.episodes.begin(), s.episodes.end(), [](const EpRef& e) { return !e.named; });
}

Target unmatched() {
  return {.kind = "unmatched", .words = "Unmatched"};
}

std::string lower_first(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

// A movie wins when both movie and show are set. Episodes are written in the order they are held,
// so S1E1 and S1E2 of show 42 give "show:42:1.1:1.2", and the same two in reverse order give a
// different string.
std::string FileState::identity() const {
  if (movie) return fmt::format("movie:{}", movie->tmdb);
  if (show && has_real_episode(*this)) {
    std::string out = fmt::format("show:{}", show->tmdb);
    for (const EpRef& e : episodes)
      if (!e.named) out += fmt::format(":{}.{}", e.season, e.number);
    return out;
  }
  return "";
}

std::string FileState::match_class() const {
  if (movie) return fmt::format("movie:{}", movie->tmdb);
  if (show && has_real_episode(*this)) return fmt::format("show:{}", show->tmdb);
  return "none";
}

std::string season_name(int64_t season) {
  return season == 0 ? std::string("Specials") : fmt::format("Season {}", season);
}

std::string titled(std::string_view title, int64_t year) {
  return year > 0 ? fmt::format("{} ({})", title, year) : std::string(title);
}

// Sorts and drops repeats first, because the test for an unbroken run needs distinct ascending
// numbers. {3, 1, 2, 2} becomes 1, 2, 3, and 3 == 3 - 1 + 1 gives "Episodes 1 to 3"; {1, 2, 5} has
// 3 numbers over a span of 5 and gives "3 episodes from 1 to 5".
std::string episode_range(std::vector<int64_t> n) {
  std::sort(n.begin(), n.end());
  n.erase(std::unique(n.begin(), n.end()), n.end());
  if (n.size() == 1) return fmt::format("Episode {}", n[0]);
  if (n.size() == 2) return fmt::format("Episodes {} and {}", n[0], n[1]);
  const auto count = static_cast<int64_t>(n.size());
  if (count == n.back() - n.front() + 1) return fmt::format("Episodes {} to {}", n[0], n.back());
  return fmt::format("{} episodes from {} to {}", count, n[0], n.back());
}

std::string seasons_words(std::span<const int64_t> all) {
  std::vector<int64_t> s(all.begin(), all.end());
  // Ascending input puts season 0 at the front, so one look there is enough. It is taken out
  // before counting: {0, 1, 2, 3} leaves a run of three and reads "Specials and seasons 1 to 3".
  const bool specials = !s.empty() && s.front() == 0;
  if (specials) s.erase(s.begin());
  std::string words;
  const auto count = static_cast<int64_t>(s.size());
  if (count == 1)
    words = fmt::format("Season {}", s[0]);
  else if (count == 2)
    words = fmt::format("Seasons {} and {}", s[0], s[1]);
  else if (count == s.back() - s.front() + 1)
    words = fmt::format("Seasons {} to {}", s.front(), s.back());
  else
    words = fmt::format("{} seasons", count);
  if (specials) return "Specials and " + lower_first(words);
  return words;
}

std::string episode_words(std::string_view title, std::span<const metadata::EpisodeNumber> eps) {
  if (eps.empty()) return std::string(title);
  // The map yields its keys distinct and ascending, which is what seasons_words needs.
  std::map<int64_t, std::vector<int64_t>> by_season;
  for (const auto& e : eps) by_season[e.season].push_back(e.number);
  if (by_season.size() > 1) {
    std::vector<int64_t> seasons;
    for (const auto& [s, _] : by_season) seasons.push_back(s);
    return fmt::format("{}, {}", title, seasons_words(seasons));
  }
  const auto& [season, numbers] = *by_season.begin();
  return fmt::format("{}, {}, {}", title, season_name(season), episode_range(numbers));
}

Target episodes_target(const TitleRef& show, std::vector<EpRef> eps) {
  std::stable_sort(eps.begin(), eps.end(), [](const EpRef& a, const EpRef& b) {
    return std::pair(a.season, a.number) < std::pair(b.season, b.number);
  });
  Target t{.kind = "episodes", .tmdb_id = show.tmdb, .title = show.title, .year = show.year};
  std::vector<metadata::EpisodeNumber> numbers;
  for (const auto& e : eps) numbers.push_back({e.season, e.number});
  t.words = episode_words(show.title, numbers);
  if (!eps.empty()) {
    const bool one_season = std::all_of(eps.begin(), eps.end(),
                                        [&](const EpRef& e) { return e.season == eps[0].season; });
    // Episode numbers start again in each season, so over several seasons the season stays unset
    // and both numbers stay 0. For a single episode last_episode stays 0 too.
    if (one_season) {
      t.season = eps[0].season;
      t.first_episode = eps[0].number;
      if (eps.size() > 1) t.last_episode = eps.back().number;
    }
    if (eps.size() == 1) {
      t.episode_title = eps[0].title;
      t.runtime_min = eps[0].runtime;
    }
  }
  for (const auto& e : eps) {
    // An empty string sorts before any date, so without this skip an undated episode would wipe
    // aired_from.
    if (e.aired.empty()) continue;
    if (t.aired_from.empty() || e.aired < t.aired_from) t.aired_from = e.aired;
    if (t.aired_to.empty() || e.aired > t.aired_to) t.aired_to = e.aired;
  }
  // When all dates are the same, the date is held in aired_from alone.
  if (t.aired_to == t.aired_from) t.aired_to.clear();
  return t;
}

Target group_target(std::span<const FileState> states) {
  if (states.empty()) return unmatched();
  const FileState& first = states[0];
  if (first.movie) {
    const TitleRef& m = *first.movie;
    return {.kind = "movie",
            .words = titled(m.title, m.year),
            .tmdb_id = m.tmdb,
            .title = m.title,
            .year = m.year,
            .aired_from = m.date,
            .runtime_min = m.runtime};
  }
  if (first.show && has_real_episode(first)) {
    std::vector<EpRef> eps;
    // Two files of the same episode count once, with the details of the first state that names it.
    std::set<std::pair<int64_t, int64_t>> seen;
    for (const auto& s : states)
      for (const auto& e : s.episodes)
        if (!e.named && seen.insert({e.season, e.number}).second) eps.push_back(e);
    return episodes_target(*first.show, std::move(eps));
  }
  return unmatched();
}

Target summarize(std::span<const FileState> states) {
  if (states.empty()) return unmatched();
  std::vector<std::pair<std::string, std::vector<FileState>>> groups;
  for (const auto& s : states) {
    const std::string c = s.match_class();
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == c; });
    if (it == groups.end()) {
      groups.push_back({c, {}});
      it = groups.end() - 1;
    }
    it->second.push_back(s);
  }
  // The sort is stable, so among groups of equal size the class met first in states stays ahead
  // and supplies the facts.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  Target t = group_target(groups[0].second);
  if (groups.size() == 2) {
    Target second = group_target(groups[1].second);
    std::string w = second.kind == "unmatched" ? std::string("unmatched") : second.words;
    t.words = fmt::format("{} and {}", t.words, w);
  } else if (groups.size() > 2) {
    // The number counts classes, not files: with four classes the words end in "and 3 others",
    // however many files those hold.
    t.words = fmt::format("{} and {} others", t.words, groups.size() - 1);
  }
  return t;
}

}  // namespace vc::matching
