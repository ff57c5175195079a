// Linking a parsed name to the episodes of a known show: by air date (daily
// shows), by a season numbered by its year, or by season and numbers.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <sstream>

#include "base/text.h"
#include "db/errors.h"
#include "metadata/matcher.h"
#include "metadata/no_match.h"
#include "metadata/normalize.h"
#include "metadata/show_locks.h"
#include "metadata/similarity.h"

namespace vc::metadata {
namespace {

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

// Zero padding keeps text order equal to date order, which link_by_date relies on when it compares
// dates as strings.
std::string date_text(Time t) {
  return fmt::format("{:04}-{:02}-{:02}", t.year(), t.month(), t.day());
}

}  // namespace

// The number after "part" or "pt", in either case, as in "Pt. 2", which gives 2. The closing word
// boundary turns down three digits, so "Part 123" gives 0, the same as a title with no part.
int part_number(std::string_view title) {
  static const RE2 kPart(R"((?i)\b(?:part|pt)[ ._-]*(\d{1,2})\b)");
  int n = 0;
  if (!RE2::PartialMatch(title, kPart, &n)) return 0;
  return n;
}

// Gives an index into rows, or nothing when the name has no words, the best score is below 0.8 or
// two rows tie for best. The caller then has to decide some other way.
std::optional<size_t> pick_by_title(std::string_view episode_title,
                                    std::span<const db::Episode> rows) {
  const auto name_words = words(normalize(episode_title));
  if (name_words.empty()) return std::nullopt;
  // Starting below zero lets the first row become the pick even with a score of 0, and lets a lone
  // row pass the tie check at the end.
  double best = -1, second = -1;
  std::optional<size_t> pick;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto row_words = words(normalize(rows[i].title));
    size_t shared = 0;
    for (const auto& w : name_words)
      shared += std::find(row_words.begin(), row_words.end(), w) != row_words.end();
    // The share counts the name's words found in the row, so extra words in the row's title cost
    // nothing there. Four of five words found gives 0.8, which is enough; three of four gives
    // 0.75, which needs title_similarity to lift it.
    const double score =
        std::max(title_similarity(episode_title, rows[i].title),
                 static_cast<double>(shared) / static_cast<double>(name_words.size()));
    // A score equal to best falls to the other branch and raises second to the same value, which
    // is how the final test sees a tie.
    if (score > best) {
      second = best;
      best = score;
      pick = i;
    } else if (score > second) {
      second = score;
    }
  }
  if (best >= 0.8 && best != second) return pick;
  return std::nullopt;
}

// An air date wins over season and episode numbers. Without a date both a season and at least one
// episode are needed, otherwise the result is a no-match error.
Result<std::vector<int64_t>> Matcher::link_guess(const Context& ctx, int64_t show_tmdb_id,
                                                 const parser::Guess& guess,
                                                 const db::Library& lib) {
  if (!guess.air_date.empty()) return link_by_date(ctx, show_tmdb_id, lib, guess);
  if (!guess.season || guess.episodes.empty())
    return fail(no_match("could not read a season and episode number from the file name"));
  int64_t season = *guess.season;
  // A season from 1900 up is taken as a year and turned into the show's real season number before
  // the episodes are looked up.
  if (season >= 1900) season = TRY(season_for_year(ctx, show_tmdb_id, *guess.season, lib));
  return link_episodes(ctx, show_tmdb_id, season, guess.episodes, lib);
}

// The lock for this library and show is held from the lookup through store_show, so two callers
// that take it cannot both find the show absent and store it.
Result<db::Show> Matcher::ensure_show(const Context& ctx, int64_t tmdb_id, const db::Library& lib) {
  auto held = shows_->lock(lib.id, tmdb_id);
  if (auto got = q_.get<db::TitleQueries>().get_show_by_tmdb(ctx, lib.id, tmdb_id))
    return std::move(*got);
  return store_show(ctx, tmdb_id, lib);
}

// Stored seasons are tried first and TMDB's list after them. Year 2019 gives the first season
// whose air date starts with "2019"; season 0 is skipped in both lists.
Result<int64_t> Matcher::season_for_year(const Context& ctx, int64_t tmdb_id, int year,
                                         const db::Library& lib) {
  const db::Show show = TRY(ensure_show(ctx, tmdb_id, lib));
  const std::string y = std::to_string(year);
  for (const auto& row : TRY(q_.get<db::TitleQueries>().list_seasons(ctx, show.id))) {
    const auto& s = row.season;
    if (s.number >= 1 && s.air_date && s.air_date->starts_with(y)) return s.number;
  }
  const auto tv = TRY(get_tv(ctx, tmdb_id));
  for (const auto& s : tv->seasons)
    if (s.season_number >= 1 && s.air_date.starts_with(y)) return s.season_number;
  return fail(
      no_match(fmt::format("{} has no season that aired in {} on TMDB", quote(show.title), year)));
}

// Without refetch this just reads the database. With it, an empty answer leads to storing the
// season that was running on the date again and reading once more.
Result<std::vector<db::Episode>> Matcher::episodes_on(const Context& ctx, int64_t tmdb_id,
                                                      const std::string& date, bool refetch,
                                                      const db::Show& show) {
  auto stored = TRY(q_.get<db::TitleQueries>().list_show_episodes_by_air_date(ctx, show.id, date));
  if (!stored.empty() || !refetch) return stored;
  const auto tv = TRY(get_tv(ctx, tmdb_id));
  int64_t running = 0;
  // Picks the highest season number that had started by the date. With season 1 from 2022-01-10
  // and season 2 from 2023-01-09, the date 2023-03-01 gives 2. Zero means no season had started,
  // so there is nothing to fetch.
  for (const auto& s : tv->seasons)
    if (s.season_number >= 1 && !s.air_date.empty() && s.air_date <= date)
      running = std::max(running, s.season_number);
  if (running == 0) return stored;
  if (!refetch_season(show.tmdb_id, running)) return stored;
  {
    // Takes the lock ensure_show uses, which has been released by now, and drops it before the
    // read below. A no-match from store_season is let through and the read decides; other errors
    // end the lookup.
    auto held = shows_->lock(show.library_id, show.tmdb_id);
    auto st = store_season(ctx, running, show);
    if (!st && !as_no_match(st.error())) return fail(st.error());
  }
  return q_.get<db::TitleQueries>().list_show_episodes_by_air_date(ctx, show.id, date);
}

// Drops episodes of season 0, unless that would leave none: a date with nothing but specials keeps
// them.
Result<std::vector<db::Episode>> Matcher::without_specials(const Context& ctx,
                                                           std::vector<db::Episode> rows,
                                                           const db::Show& show) {
  const auto seasons = TRY(q_.get<db::TitleQueries>().list_seasons(ctx, show.id));
  std::vector<db::Episode> kept;
  for (auto& e : rows) {
    const bool special = std::any_of(seasons.begin(), seasons.end(), [&](const auto& s) {
      return s.season.id == e.season_id && s.season.number == 0;
    });
    // Copied rather than moved, because rows may still be returned whole below.
    if (!special) kept.push_back(e);
  }
  if (kept.empty()) return rows;
  return kept;
}

Result<std::vector<int64_t>> Matcher::link_by_date(const Context& ctx, int64_t tmdb_id,
                                                   const db::Library& lib,
                                                   const parser::Guess& guess) {
  const db::Show show = TRY(ensure_show(ctx, tmdb_id, lib));
  // Dates up to 14 days past the local day are accepted, the last day included: on 2024-03-01 the
  // limit is 2024-03-15.
  const std::string limit = date_text(clock_.now().local().add_date(0, 0, 14));
  std::vector<std::string> dates;
  // A date that can be read two ways loses the reading beyond the limit, which may settle it
  // without asking the user.
  for (const auto* d : {&guess.air_date, &guess.air_date_alt})
    if (!d->empty() && *d <= limit) dates.push_back(*d);
  if (dates.empty())
    return fail(no_match(fmt::format("{} is in the future, so no episode of {} has aired on it",
                                     guess.air_date, quote(show.title))));
  std::vector<db::Episode> rows;
  std::vector<std::string> gave;
  // Both readings are looked up in the database before either may cause a fetch, so a stored
  // episode for one date spares the request for the other.
  for (bool refetch : {false, true}) {
    for (const auto& d : dates) {
      auto found = TRY(episodes_on(ctx, tmdb_id, d, refetch, show));
      if (!found.empty()) gave.push_back(d);
      rows.insert(rows.end(), found.begin(), found.end());
    }
    if (!rows.empty()) break;
  }
  if (rows.size() > 1) rows = TRY(without_specials(ctx, std::move(rows), show));
  if (rows.size() > 1) {
    if (auto pick = pick_by_title(guess.episode_title, rows)) return std::vector{rows[*pick].id};
    // The part number is a position in rows, so part 2 gives rows[1]. That makes sense only when
    // the rows come from one date; with two dates the list is two days joined together.
    const int part = part_number(guess.episode_title);
    if (gave.size() == 1 && part >= 1 && static_cast<size_t>(part) <= rows.size())
      return std::vector{rows[part - 1].id};
  }
  if (rows.size() == 1) return std::vector{rows.front().id};
  if (rows.empty()) {
    if (dates.size() == 2)
      return fail(no_match(fmt::format("no episode of {} aired on {} or {} on TMDB",
                                       quote(show.title), dates[0], dates[1])));
    return fail(
        no_match(fmt::format("no episode of {} aired on {} on TMDB", quote(show.title), dates[0])));
  }
  if (gave.size() == 2)
    return fail(no_match(fmt::format(
        "the date in the name could be {} or {}, and {} aired on both; pick the right one", gave[0],
        gave[1], quote(show.title))));
  return fail(no_match(fmt::format("{} episodes of {} aired on {}; pick the right one", rows.size(),
                                   quote(show.title), gave.front())));
}

}  // namespace vc::metadata
