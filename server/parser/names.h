// The building blocks of name reading: title cleaning, years, dates, release
// tags, ids and episode lists. Pure functions of their arguments.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parser/guess.h"

namespace vc::parser {

// From the last "." to the end, unless a "/" follows that dot; else empty.
std::string_view extension(std::string_view name);
// The name without its extension.
std::string_view stem(std::string_view name);
// Leading and trailing "/" trimmed, then split on "/" (never empty).
std::vector<std::string_view> components(std::string_view rel);
// Every "_" as a space.
std::string spaced(std::string_view s);

// Brackets dropped (a country code kept as " (US)"), dots as spaces in
// names without spaces, underscores as spaces, single spaces, trimmed.
std::string clean_title(std::string_view s);
// Letters and digits only, lower-cased: titles with equal squashed forms
// count as the same.
std::string squash(std::string_view s);
// Id tags such as [tmdbid-42] replaced by a space, then trimmed.
std::string strip_ids(std::string_view s);
// Fills TMDBID, TVDBID and IMDBID from id tags; the first valid one of
// each kind wins, earlier names before later ones.
void read_ids(Guess& g, std::span<const std::string_view> names);

// Start of the first release tag that begins the text or follows one of
// " ._-([", or none.
std::optional<size_t> first_tag_index(std::string_view s);

struct ReleaseTags {
  std::string resolution;
  std::string source;
  std::vector<std::string> tags;
};
ReleaseTags release_tags(std::string_view s);
// A source word through the table of known sources, else as written.
std::string normalize_source(std::string_view word);

struct TitleYear {
  std::string title;
  std::optional<int> year;
  std::string rest;
};
// Title before the last plausible year (1900 up to next year), the year,
// and the rest after it; without a year, the title ends at the first tag.
TitleYear split_title_year(std::string_view s, int current_year);
// splitTitleYear for movies: the year and edition words (Directors Cut…)
// cut off the title.
TitleYear split_movie_title(std::string_view s, int current_year);

struct OtherName {
  std::string title;
  std::optional<int> year;
};
// A file's own title and year, each kept only where it differs from the
// folder's.
OtherName other_name(std::string_view title, std::optional<int> year, std::string_view file_title,
                     std::optional<int> file_year);

// A name with spaces and without strong release tags (a show's real name).
bool plain_name(std::string_view s);

// y-m-d as a real calendar date written 2020-03-05, or empty.
std::string valid_date(std::string_view year, std::string_view month, std::string_view day);

struct FoundDate {
  std::string date;  // empty when none was found
  std::string alt;   // the month-day reading of an ambiguous day-month date
  size_t start = 0;
  size_t end = 0;
};
FoundDate find_date(std::string_view s);

// The name of one release's folder (season-episode marker or a date),
// not of a show.
bool is_release_name(std::string_view name);

// Episode numbers from the first one and the marker text after it:
// E01E02E03, E01 E05 and ranges E01-E04 (at most 50 apart).
std::vector<int> expand_episodes(int first, std::string_view tail);

struct EpisodeTitle {
  std::string title;
  ReleaseTags tags;
};
// The words after an episode marker up to the first release tag, and the
// tags from there on.
EpisodeTitle split_episode_title(std::string_view s);

// The calendar year now, in local time.
int current_year();

}  // namespace vc::parser
