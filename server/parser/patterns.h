// The name patterns, compiled once for the life of the program, and the few
// search forms the name rules use (first match, all matches, replace all).
#pragma once

#include <re2/re2.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vc::parser::detail {

// A number read from a pattern group (at most four digits); 0 when the
// group holds none.
int number(std::string_view digits);
// s without the leading and trailing bytes that are in cutset.
std::string_view trim_chars(std::string_view s, std::string_view cutset);

struct Patterns {
  Patterns();
  RE2 sample_or_trailer;
  RE2 sample;
  RE2 titled_trailer;
  RE2 id_tag;
  RE2 imdb_id;
  RE2 season_episode;
  RE2 cross;
  RE2 season_folder;
  RE2 year_first_date;
  RE2 compact_date;
  RE2 year_last_date;
  RE2 leading_number;
  RE2 episode_letter;
  RE2 worded_season_episode;
  RE2 episode_word;
  RE2 part;
  RE2 year;
  RE2 resolution_tag;
  RE2 source_tag;
  RE2 other_tag;
  RE2 group_suffix;
  RE2 bracket_group;
  RE2 country_code;
  RE2 strong_tag;
  RE2 edition_suffix;
};

// Built on first use; a pattern that does not compile ends the program.
const Patterns& patterns();

// One match: byte offsets into the searched text and up to four groups.
struct Match {
  size_t start = 0;
  size_t end = 0;
  std::array<std::string_view, 5> groups{};  // [0] is the whole match
  const char* base = nullptr;

  // An optional group that took no part in the match is absent.
  bool has(int i) const { return groups[static_cast<size_t>(i)].data() != nullptr; }
  std::string_view group(int i) const { return groups[static_cast<size_t>(i)]; }
  size_t group_start(int i) const { return static_cast<size_t>(group(i).data() - base); }
};

// The leftmost match at or after `from`; the text before `from` still counts
// for "^" and "\b".
std::optional<Match> find(const RE2& re, std::string_view text, size_t from = 0);
bool contains(const RE2& re, std::string_view text);
// Every non-overlapping match, left to right.
void for_each_match(const RE2& re, std::string_view text,
                    const std::function<void(const Match&)>& fn);
// Every match replaced by what `fn` gives for it.
std::string replace_all(const RE2& re, std::string_view text,
                        const std::function<std::string(const Match&)>& fn);

}  // namespace vc::parser::detail
