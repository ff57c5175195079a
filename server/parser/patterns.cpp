/*
 * Compiles the name patterns and runs searches with them. The constructor builds and checks the
 * patterns, and patterns() hands out the one shared set. find turns an RE2 result into a Match;
 * for_each_match calls it repeatedly, and replace_all builds its output on top of that. The groups
 * of a Match are views into the searched text, so that text has to outlive them.
 */
#include "parser/patterns.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace vc::parser::detail {

// A 0 can mean either a written zero or text that is no number, so callers that care must look at
// the group itself. The cast to int relies on short groups; the id in id_tag has no length limit
// and does not belong here.
int number(std::string_view digits) {
  auto n = parse_int(digits);
  return n ? static_cast<int>(*n) : 0;
}

// The result is a view into s, empty when every byte is in cutset. e is the index of the last byte
// kept, hence the + 1: "--ab-" cut by "-" has b = 2 and e = 3, which gives the two bytes "ab".
std::string_view trim_chars(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(cutset);
  return s.substr(b, e - b + 1);
}
namespace {

RE2::Options options() {
  RE2::Options o;
  // RE2's own logging is off because the constructor of Patterns reports a failed pattern itself.
  o.set_log_errors(false);
  return o;
}

}  // namespace

// Each pattern is RE2 syntax, character for character: "(?i)" ignores case
// for the whole pattern, "\b", "\d" and "\s" are ASCII.
Patterns::Patterns()
    : sample_or_trailer(R"((?i)(^sample$|^sample[ ._-]|[ ._-](sample|trailer)$))", options()),
      sample(R"((?i)(^sample$|^sample[ ._-]|[ ._-]sample$))", options()),
      titled_trailer(R"((?i)^(.*[^ ._-])[ ._-]+trailer$)", options()),
      id_tag(R"((?i)[\[({]\s*(tmdb|tvdb|imdb)(?:id)?\s*[-=]\s*([a-z0-9]+)\s*[\])}])", options()),
      imdb_id(R"((?i)^tt\d{6,10}$)", options()),
      season_episode(R"((?i)\bS(\d{1,2}|(?:19|20)\d{2})[ ._-]?E(\d{1,3})((?:[ ._-]?-?E\d{1,3})*))",
                     options()),
      cross(R"((?i)\b(\d{1,2})x(\d{2,3})\b)", options()),
      season_folder(R"((?i)^(?:season|series|s)[ ._-]*(\d{1,3}|(?:19|20)\d{2})$)", options()),
      year_first_date(R"(\b((?:19|20)\d{2})[-. _](\d{1,2})[-. _](\d{1,2})\b)", options()),
      compact_date(R"(\b((?:19|20)\d{2})(\d{2})(\d{2})\b)", options()),
      year_last_date(R"(\b(\d{2})[-. _](\d{2})[-. _]((?:19|20)\d{2})\b)", options()),
      leading_number(R"(^(\d{1,3})\b)", options()),
      episode_letter(R"((?i)E(\d{1,3}))", options()),
      worded_season_episode(
          R"((?i)\bseason[ ._-]*(\d{1,3})[ ._-]*(?:episode|ep|e)[ ._-]*(\d{1,3})\b)", options()),
      episode_word(R"((?i)(?:^|[ ._-])(?:episode|ep|e)[ ._-]?(\d{1,3})(?:$|[ ._-]))", options()),
      part(
          R"((?i)(?:^|[ ._-])(?:part|pt)[ ._-]?(\d{1,2})(?:[ ._]*-[ ._]*(?:part|pt)?[ ._]?(\d{1,2}))?(?:$|[ ._-]))",
          options()),
      year(R"(\b((?:19|20)\d{2})\b)", options()),
      resolution_tag(R"((?i)\b(2160p|1080p|1080i|720p|576p|480p|4k|uhd)\b)", options()),
      source_tag(
          R"((?i)\b(blu-?ray|bdrip|brrip|bdremux|remux|web-?dl|webrip|web|hdtv|dvdrip|dvd|hdrip|cam|ts|telesync|hdcam)\b)",
          options()),
      other_tag(
          R"((?i)\b(x264|x265|h\.?264|h\.?265|hevc|avc|av1|xvid|divx|10bit|8bit|hdr10\+?|hdr|dv|dovi|dolby[ .]?vision|sdr|aac|ac3|eac3|dd5\.1|ddp5\.1|dts(?:-?hd)?(?:[ .]?ma)?|truehd|atmos|flac|proper|repack|extended|unrated|remastered|imax|multi|dual|dubbed|subbed|amzn|nf|dsnp|hmax|atvp|internal|limited|complete)\b)",
          options()),
      group_suffix(R"(-([A-Za-z0-9]+)$)", options()),
      bracket_group(R"([\[({]([^\])}]*)[\])}])", options()),
      country_code(R"(^[A-Z]{2,3}$)", options()),
      strong_tag(
          R"((?i)\b(2160p|1080p|1080i|720p|576p|480p|x26[45]|h\.?26[45]|hevc|xvid|blu-?ray|web-?dl|webrip|hdtv|bdrip|brrip|remux)\b)",
          options()),
      edition_suffix(
          R"((?i)(?:\s+the)?(?:\s+(?:unrated|uncut|remastered|(?:theatrical|international|ultimate|final|special|extended|directors|director'?s|collectors|collector'?s|imax)\s+(?:cut|edition|version)))+$)",
          options()) {
  // A pattern added to Patterns must be added to this list too. Otherwise a mistake in it goes
  // unreported, and an RE2 that failed to compile simply matches nothing.
  for (const RE2* re : {&sample_or_trailer,
                        &sample,
                        &titled_trailer,
                        &id_tag,
                        &imdb_id,
                        &season_episode,
                        &cross,
                        &season_folder,
                        &year_first_date,
                        &compact_date,
                        &year_last_date,
                        &leading_number,
                        &episode_letter,
                        &worded_season_episode,
                        &episode_word,
                        &part,
                        &year,
                        &resolution_tag,
                        &source_tag,
                        &other_tag,
                        &group_suffix,
                        &bracket_group,
                        &country_code,
                        &strong_tag,
                        &edition_suffix}) {
    if (!re->ok()) {
      // The patterns are constants: a failure is a programming error.
      std::fprintf(stderr, "parser: pattern %s does not compile: %s\n", re->pattern().c_str(),
                   re->error().c_str());
      std::abort();
    }
  }
}

// A local static is initialised once even when several threads call this first, and matching on a
// const RE2 may be shared between threads.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::optional<Match> find(const RE2& re, std::string_view text, size_t from) {
  if (from > text.size()) return std::nullopt;
  // The whole match plus its groups, capped at the five slots of sub and Match::groups.
  int n = std::min(re.NumberOfCapturingGroups() + 1, 5);
  re2::StringPiece sub[5];
  if (!re.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, sub,
                n))
    return std::nullopt;
  Match m;
  m.base = text.data();
  // A group that took no part keeps its null data, which is what Match::has tests; one that
  // matched empty text is not null. With the part pattern, "Part 1" leaves group 2 absent, while
  // "Part 1-3" sets it to "3".
  for (int i = 0; i < n; ++i)
    if (sub[i].data() != nullptr) m.groups[static_cast<size_t>(i)] = {sub[i].data(), sub[i].size()};
  m.start = static_cast<size_t>(sub[0].data() - text.data());
  m.end = m.start + sub[0].size();
  return m;
}

// Asking for no groups lets RE2 stop at yes or no without working out where the match lies.
bool contains(const RE2& re, std::string_view text) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                  nullptr, 0);
}

void for_each_match(const RE2& re, std::string_view text,
                    const std::function<void(const Match&)>& fn) {
  size_t pos = 0;
  // Unset until the first match, so an empty match at 0 is still reported. For "a*" over "ba" the
  // calls are the empty match at 0 and "a" at 1 to 2; the empty match at 2 touches the end of "a"
  // and is dropped.
  std::optional<size_t> last_end;
  while (pos <= text.size()) {
    auto m = find(re, text, pos);
    if (!m) break;
    if (m->end == m->start) {
      // An empty match right after the previous one is no new match; step
      // over one character so the search moves on.
      if (!last_end || *last_end != m->start) fn(*m);
      size_t step = 1;
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so the next search does not start
      // inside one.
      while (m->start + step < text.size() &&
             (static_cast<unsigned char>(text[m->start + step]) & 0xC0) == 0x80)
        ++step;
      pos = m->start + step;
    } else {
      fn(*m);
      pos = m->end;
    }
    last_end = m->end;
  }
}

// What fn returns is not searched again, and the text around a match stays as it is: removing the
// year from "a 1999 b" leaves both spaces.
std::string replace_all(const RE2& re, std::string_view text,
                        const std::function<std::string(const Match&)>& fn) {
  std::string out;
  size_t copied = 0;
  for_each_match(re, text, [&](const Match& m) {
    out.append(text.substr(copied, m.start - copied));
    out += fn(m);
    copied = m.end;
  });
  out.append(text.substr(copied));
  return out;
}

}  // namespace vc::parser::detail
