// Which programmes a pass looks up, as series, and the small readings of
// their facts (categories, air dates, season lists) the pass decides by.
#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <unordered_map>

#include "base/text.h"
#include "enrich/enricher.h"
#include "enrich/text.h"
#include "parser/unicode.h"

namespace vc::enrich {

namespace {

// Compared with the whole category, not with its words: "shop" is refused, but "workshop" and
// "shop talk" pass. A phrase such as "mixed martial arts" can only match here, since kSportWords
// is checked one word at a time. Entries must be lower case.
constexpr std::array<std::string_view, 7> kExcludedCategories = {
    "news", "weather", "shop", "shopping", "consumer", "paid programming", "mixed martial arts"};

// Matched against single words, so "Sports talk" is excluded and "transport" is not. A compound
// such as "motorsports" needs its own entry.
constexpr std::array<std::string_view, 33> kSportWords = {
    "sport",   "sports",    "motorsports", "football", "soccer",    "basketball", "baseball",
    "hockey",  "golf",      "tennis",      "boxing",   "wrestling", "racing",     "olympics",
    "rugby",   "cricket",   "volleyball",  "softball", "lacrosse",  "bowling",    "cycling",
    "skiing",  "skating",   "gymnastics",  "rodeo",    "swimming",  "surfing",    "snowboarding",
    "curling", "billiards", "darts",       "polo",     "mma"};

// Letters of any script count as letters; ASCII digits, spaces and
// punctuation separate words.
bool letter(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up belong to multi-byte UTF-8 characters; taking them as letters keeps an
  // accented word in one piece.
  return u >= 0x80 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

bool excludes(std::string_view category) {
  const std::string c = parser::unicode::lower(parser::unicode::trim_space(category));
  if (std::ranges::find(kExcludedCategories, c) != kExcludedCategories.end()) return true;
  size_t i = 0;
  while (i < c.size()) {
    while (i < c.size() && !letter(c[i])) ++i;
    size_t j = i;
    while (j < c.size() && letter(c[j])) ++j;
    if (j > i &&
        std::ranges::find(kSportWords, std::string_view(c).substr(i, j - i)) != kSportWords.end())
      return true;
    i = j;
  }
  return false;
}

}  // namespace

std::optional<int64_t> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const std::pair<size_t, size_t> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int k = 0; k < 3; ++k) {
    for (size_t i = spans[k].first; i < spans[k].first + spans[k].second; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      parts[k] = parts[k] * 10 + (text[i] - '0');
    }
  }
  const std::chrono::year_month_day ymd{std::chrono::year(parts[0]),
                                        std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
  // An impossible date has no meaningful sys_days value, so 2023-02-29 must be refused before the
  // conversion. For a valid one, 1970-01-02 gives 1.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

int leading_year(std::string_view date) {
  if (date.size() < 4) return 0;
  int y = 0;
  for (char c : date.substr(0, 4)) {
    if (c < '0' || c > '9') return 0;
    y = y * 10 + (c - '0');
  }
  return y;
}

size_t characters(std::string_view text) {
  size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes of "é"
  // count once.
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool excluded(std::string_view categories) {
  auto v = json::parse(categories);
  // A list that cannot be read excludes the programme, as does an entry that is not a string; an
  // empty array excludes nothing.
  if (!v || !v->is_array()) return true;
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return true;
    if (excludes(std::string_view(item.as_string()))) return true;
  }
  return false;
}

// One excluded airing puts its whole series_key in the set, so the other airings of that series
// are dropped too, whatever their own categories say.
std::set<std::string, std::less<>> skipped(const std::vector<Row>& rows) {
  std::set<std::string, std::less<>> out;
  // Most programmes share a few category lists: each is read once.
  std::unordered_map<std::string_view, bool> seen;
  for (const auto& r : rows) {
    auto [it, fresh] = seen.try_emplace(r.categories, false);
    if (fresh) it->second = excluded(r.categories);
    if (it->second) out.insert(r.series_key);
  }
  return out;
}

// The series hold pointers into rows, so the caller must keep that vector alive and unchanged
// while using them.
std::vector<Series> group(const std::vector<Row>& rows, int64_t now) {
  const auto skip = skipped(rows);
  std::vector<Series> out;
  std::unordered_map<std::string_view, size_t> at;
  for (const auto& r : rows) {
    if (r.series_key.empty() || skip.contains(r.series_key)) continue;
    if (parser::unicode::trim_space(r.title).empty()) continue;
    // Stores an index rather than a reference, because push_back may move the elements of out. The
    // sort below makes these indexes stale, so they serve only inside this loop.
    auto [it, fresh] = at.try_emplace(r.series_key, out.size());
    if (fresh) out.push_back({.key = r.series_key, .kind = r.kind});
    Series& s = out[it->second];
    s.rows.push_back(&r);
    // An airing still running counts, with a start in the past. A series whose airings have all
    // ended keeps the initial value of next.
    if (r.end_at > now) s.next = std::min(s.next, r.start_at);
  }
  std::ranges::sort(out, [](const Series& a, const Series& b) {
    // Keys are unique in out, so the tie-break makes the order independent of that of rows.
    return a.next != b.next ? a.next < b.next : a.key < b.key;
  });
  return out;
}

int year_of(std::string_view air_date) {
  // Only the lengths of YYYY and YYYY-MM-DD are taken: "2019-05" gives 0, though leading_year
  // alone would read 2019.
  if (air_date.size() != 4 && air_date.size() != 10) return 0;
  return leading_year(air_date);
}

bool complete(const std::vector<Episode>& list, const std::vector<int64_t>& wanted, int64_t now) {
  for (int64_t number : wanted) {
    auto ep = std::ranges::find(list, number, &Episode::e);
    if (ep == list.end()) return false;
    // A listed episode with a still is settled, whatever its air date.
    if (!ep->still.empty()) continue;
    auto day = parse_date(ep->air);
    // The air date counts from midnight UTC, turned from days into seconds to match now. A missing
    // still is accepted only once kStillGrace has passed since then; without a readable date the
    // list stays incomplete.
    if (!day || now - *day * 86400 < kStillGrace) return false;
  }
  return true;
}

}  // namespace vc::enrich
