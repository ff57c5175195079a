/*
 * Turns file and folder names into titles, years, dates, ids, episode numbers and release tags.
 * The title functions look for a cut point, a year or the first release tag, clean the text before
 * it and hand back the rest for further reading. Results are returned by value except in
 * read_ids(), which fills in the caller's Guess. The views from extension(), stem() and
 * components() point into the caller's text, which must outlive them.
 */
#include "parser/names.h"

#include <fmt/format.h>

#include <ctime>

#include "base/text.h"
#include "parser/patterns.h"
#include "parser/unicode.h"

namespace vc::parser {
namespace {

using detail::patterns;

using detail::number;
using detail::trim_chars;

// Text made up only of cutset characters gives an empty view.
std::string_view trim_left_chars(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

std::string remove_char(std::string_view s, char c) {
  std::string out;
  out.reserve(s.size());
  for (char x : s)
    if (x != c) out.push_back(x);
  return out;
}

// Century years are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool is_leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must already be within 1 to 12, since it indexes the table directly; valid_date()
// checks that first.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// A tag counts when it begins the text or follows one of these characters.
bool tag_start(std::string_view s, size_t at) {
  if (at == 0) return true;
  switch (s[at - 1]) {
    case ' ':
    case '.':
    case '_':
    case '-':
    case '(':
    case '[':
      return true;
    default:
      return false;
  }
}

// A release group that is itself a tag or a year is no group.
bool known_token(std::string_view word) {
  const auto& p = patterns();
  if (detail::contains(p.resolution_tag, word) || detail::contains(p.source_tag, word) ||
      detail::contains(p.other_tag, word))
    return true;
  // The word stands alone here, so a space is put on each side to let the year pattern see it as a
  // separate word inside a text.
  return detail::contains(p.year, fmt::format(" {} ", word));
}

}  // namespace

// The result includes the dot: "a.mkv" gives ".mkv". A slash after the last dot means the dot
// belongs to a folder, so "Show.2020/file" has no extension.
std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  return name.substr(dot);
}

std::string_view stem(std::string_view name) {
  return name.substr(0, name.size() - extension(name).size());
}

// Slashes at both ends are dropped, so "/a/b/" gives "a" and "b", but a doubled slash inside
// yields an empty component. The list is never empty: an empty path or one of only slashes gives a
// single empty view.
std::vector<std::string_view> components(std::string_view rel) {
  size_t b = rel.find_first_not_of('/');
  if (b == std::string_view::npos) return {std::string_view{}};
  size_t e = rel.find_last_not_of('/');
  rel = rel.substr(b, e - b + 1);
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(rel.substr(start));
      return out;
    }
    out.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string spaced(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '_') c = ' ';
  return out;
}

// Bracketed groups become a space, except a country code, which is kept in round brackets.
// "The.Big_Film" ends as "The Big Film", while "Mr. Big" keeps its dot because it already has a
// space. Rejoining the words with single spaces removes the gaps these replacements leave.
std::string clean_title(std::string_view s) {
  const auto& p = patterns();
  std::string t = detail::replace_all(p.bracket_group, s, [&](const detail::Match& m) {
    std::string_view inner = m.group(1);
    if (detail::contains(p.country_code, inner)) return fmt::format(" ({})", inner);
    return std::string(" ");
  });
  // Dots separate words only in names that have no spaces.
  if (t.find(' ') == std::string::npos)
    for (char& c : t)
      if (c == '.') c = ' ';
  for (char& c : t)
    if (c == '_') c = ' ';
  std::string joined;
  for (std::string_view w : unicode::fields(t)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(w);
  }
  // The closing bracket is not in this set, so a country code at the end keeps its ")".
  return std::string(trim_chars(joined, " -(["));
}

std::string squash(std::string_view s) {
  return unicode::squash(s);
}

std::string strip_ids(std::string_view s) {
  std::string t = detail::replace_all(patterns().id_tag, s,
                                      [](const detail::Match&) { return std::string(" "); });
  return std::string(unicode::trim_space(t));
}

// The first usable id of each kind wins, so callers put the name they trust most first. Ids
// already set in the Guess are kept too.
void read_ids(Guess& g, std::span<const std::string_view> names) {
  const auto& p = patterns();
  for (std::string_view name : names) {
    detail::for_each_match(p.id_tag, name, [&](const detail::Match& m) {
      std::string key = unicode::lower(m.group(1));
      std::string_view value = m.group(2);
      if (key == "tmdb" || key == "tvdb") {
        int64_t& slot = key == "tmdb" ? g.tmdb_id : g.tvdb_id;
        // An overlong digit string reads as no number, so it is ignored.
        auto n = parse_int(value);
        // Zero marks an id as not yet found, which is why values below 1 are refused.
        if (slot == 0 && n && *n >= 1) slot = *n;
      } else if (key == "imdb" && g.imdb_id.empty() && detail::contains(p.imdb_id, value)) {
        g.imdb_id = unicode::lower(value);
      }
    });
  }
}

// Takes the earliest start over the three tag patterns. Within one pattern, a match in the middle
// of a word is passed over and the search goes on behind it.
std::optional<size_t> first_tag_index(std::string_view s) {
  const auto& p = patterns();
  std::optional<size_t> best;
  for (const RE2* re : {&p.resolution_tag, &p.source_tag, &p.other_tag}) {
    size_t from = 0;
    while (auto m = detail::find(*re, s, from)) {
      if (tag_start(s, m->start)) {
        if (!best || m->start < *best) best = m->start;
        break;
      }
      // An empty match would leave the position unchanged and loop forever, so it moves on by one
      // byte.
      from = m->end > m->start ? m->end : m->start + 1;
    }
  }
  return best;
}

// Lowering the case and removing hyphens brings spellings together: "Blu-Ray" becomes "bluray" and
// gives "BluRay". A word not in the table is returned as written.
std::string normalize_source(std::string_view word) {
  std::string key = remove_char(unicode::lower(word), '-');
  struct Entry {
    std::string_view key, source;
  };
  static constexpr Entry kSources[] = {
      {"ts", "CAM"},        {"cam", "CAM"},      {"hdcam", "CAM"},   {"telesync", "CAM"},
      {"dvd", "DVD"},       {"dvdrip", "DVD"},   {"web", "WEB-DL"},  {"webdl", "WEB-DL"},
      {"webrip", "WEBRip"}, {"hdtv", "HDTV"},    {"hdrip", "HDRip"}, {"bluray", "BluRay"},
      {"brrip", "BluRay"},  {"bdrip", "BluRay"}, {"remux", "Remux"}, {"bdremux", "Remux"},
  };
  for (const auto& e : kSources)
    if (e.key == key) return std::string(e.source);
  return std::string(word);
}

// Resolution and source come from their first match, while the other tags are all collected in
// order, with repeats. The group is added last because the stored guess promises that order.
ReleaseTags release_tags(std::string_view s) {
  const auto& p = patterns();
  ReleaseTags r;
  if (auto m = detail::find(p.resolution_tag, s)) {
    r.resolution = unicode::lower(m->group(1));
    if (r.resolution == "4k" || r.resolution == "uhd") r.resolution = "2160p";
  }
  if (auto m = detail::find(p.source_tag, s)) r.source = normalize_source(m->group(1));
  detail::for_each_match(p.other_tag, s, [&](const detail::Match& m) {
    r.tags.push_back(unicode::upper(remove_char(m.group(0), '.')));
  });
  std::string_view trimmed = unicode::trim_space(s);
  // Without the known_token() test, a name ending in "-1080p" could report its resolution as a
  // group.
  if (auto m = detail::find(p.group_suffix, trimmed); m && !known_token(m->group(1)))
    r.tags.push_back(fmt::format("group:{}", m->group(1)));
  return r;
}

// Tries years from the right, because a title may itself contain one. If both years in
// "1917.2019.1080p" match, 2019 is the release year and "1917" the title. Without a usable year
// the title ends at the first tag, and without a tag the whole text is the title.
TitleYear split_title_year(std::string_view s, int current_year) {
  const auto& p = patterns();
  std::vector<detail::Match> years;
  detail::for_each_match(p.year, s, [&](const detail::Match& m) { years.push_back(m); });
  for (auto it = years.rbegin(); it != years.rend(); ++it) {
    int y = number(it->group(1));
    // Next year is allowed for coming releases: with a current year of 2025, 2026 passes and 2027
    // does not.
    if (y < 1900 || y > current_year + 1) continue;
    std::string before = clean_title(s.substr(0, it->start));
    // A name that is only a year-like number (1917, 2012) keeps it as its title.
    if (years.size() == 1 && before.empty()) continue;
    return {std::move(before), y, std::string(s.substr(it->end))};
  }
  if (auto tag = first_tag_index(s))
    return {clean_title(s.substr(0, *tag)), std::nullopt, std::string(s.substr(*tag))};
  return {clean_title(s), std::nullopt, {}};
}

TitleYear split_movie_title(std::string_view s, int current_year) {
  TitleYear t = split_title_year(s, current_year);
  // When the name starts with its cut point nothing is left before it, so the whole cleaned name
  // serves as the title.
  if (t.title.empty()) t.title = clean_title(s);
  if (t.year) {
    // The leading space matters: "Film 2019" with year 2019 becomes "Film", but a title that is
    // just "2019" stays.
    std::string suffix = fmt::format(" {}", *t.year);
    if (t.title.size() >= suffix.size() &&
        std::string_view(t.title).substr(t.title.size() - suffix.size()) == suffix)
      t.title.resize(t.title.size() - suffix.size());
  }
  std::string cut = detail::replace_all(patterns().edition_suffix, t.title,
                                        [](const detail::Match&) { return std::string(); });
  // A title consisting only of an edition suffix would vanish, so it is kept uncut.
  if (!cut.empty()) t.title = std::move(cut);
  return t;
}

// Returns only what the file's name adds to the chosen title and year. Titles are compared in
// squashed form, and the file's year is dropped only when both years are known and equal.
OtherName other_name(std::string_view title, std::optional<int> year, std::string_view file_title,
                     std::optional<int> file_year) {
  OtherName o{std::string(file_title), file_year};
  if (squash(file_title) == squash(title)) o.title.clear();
  if (year && file_year && *year == *file_year) o.year.reset();
  return o;
}

bool plain_name(std::string_view s) {
  return s.find(' ') != std::string_view::npos && !detail::contains(patterns().strong_tag, s);
}

// Returns the date as "2020-03-05" for "2020", "3", "5", or an empty string when it is no real
// calendar date, such as 30 February.
std::string valid_date(std::string_view year, std::string_view month, std::string_view day) {
  if (year.size() != 4 || month.empty() || month.size() > 2 || day.empty() || day.size() > 2)
    return {};
  auto y = parse_int(year), m = parse_int(month), d = parse_int(day);
  if (!y || !m || !d) return {};
  // Only plain digits count: no signs.
  for (std::string_view part : {year, month, day})
    for (char c : part)
      if (c < '0' || c > '9') return {};
  // The month is tested before days_in_month() runs, because || stops at the first true part.
  if (*m < 1 || *m > 12 || *d < 1 || *d > days_in_month(static_cast<int>(*y), static_cast<int>(*m)))
    return {};
  return fmt::format("{:04}-{:02}-{:02}", *y, *m, *d);
}

// Tries the three layouts in a fixed order; one whose first match is no valid date falls through
// to the next. The start and end positions cover the whole match, so a caller can split the name
// around the date.
FoundDate find_date(std::string_view s) {
  const auto& p = patterns();
  if (auto m = detail::find(p.year_first_date, s)) {
    std::string d = valid_date(m->group(1), m->group(2), m->group(3));
    // If year-month-day fails, the last two parts are swapped: 2020.25.12 reads as 2020-12-25.
    if (d.empty()) d = valid_date(m->group(1), m->group(3), m->group(2));
    if (!d.empty()) return {std::move(d), {}, m->start, m->end};
  }
  if (auto m = detail::find(p.compact_date, s)) {
    std::string d = valid_date(m->group(1), m->group(2), m->group(3));
    if (!d.empty()) return {std::move(d), {}, m->start, m->end};
  }
  if (auto m = detail::find(p.year_last_date, s)) {
    std::string a = valid_date(m->group(3), m->group(2), m->group(1));  // day first
    std::string b = valid_date(m->group(3), m->group(1), m->group(2));  // month first
    // Both readings can be valid: 05.03.2020 gives 2020-03-05 and the alternative 2020-05-03. In
    // 03.25.2020 only month first works, and in 05.05.2020 the two agree, so neither has an
    // alternative.
    if (!a.empty() && !b.empty() && a != b) return {std::move(a), std::move(b), m->start, m->end};
    if (!a.empty()) return {std::move(a), {}, m->start, m->end};
    if (!b.empty()) return {std::move(b), {}, m->start, m->end};
  }
  return {};
}

bool is_release_name(std::string_view name) {
  const auto& p = patterns();
  std::string s = spaced(name);
  return detail::contains(p.season_episode, s) || detail::contains(p.cross, s) ||
         !find_date(s).date.empty();
}

// Splits at "-" so that piece 0 holds numbers listed one by one and later pieces hold range ends.
// With first = 1, the tail "E02E04" gives 1, 2, 4, and "-E03" gives 1, 2, 3. The list always
// rises: a repeated number is skipped, and a smaller one ends the reading.
std::vector<int> expand_episodes(int first, std::string_view tail) {
  std::vector<int> list{first};
  std::vector<std::string> pieces = split(tail, '-');
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::vector<int> numbers;
    detail::for_each_match(patterns().episode_letter, pieces[i],
                           [&](const detail::Match& m) { numbers.push_back(number(m.group(1))); });
    for (int n : numbers) {
      int last = list.back();
      if (n == last) continue;
      if (n < last) return list;
      if (i > 0) {
        // After a "-" the number ends a range.
        if (n - last > 50) return list;
        for (int k = last + 1; k < n; ++k) list.push_back(k);
      }
      list.push_back(n);
    }
  }
  return list;
}

EpisodeTitle split_episode_title(std::string_view s) {
  s = trim_left_chars(s, " ._-");
  // Without a tag the cut lies at the end, so the whole text is the title and the tags are read
  // from an empty view.
  size_t cut = first_tag_index(s).value_or(s.size());
  return {clean_title(s.substr(0, cut)), release_tags(s.substr(cut))};
}

// Uses the local time zone, so the year changes at local midnight. tm_year counts from 1900: 125
// means 2025.
int current_year() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

}  // namespace vc::parser
