// The content rules of the reader: times, episode numbers, cleaning.
#include <re2/re2.h>
#include <utf8proc.h>

#include <array>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "xmltv/xmltv.h"

namespace vc::xmltv {

namespace {

// Decodes the code point at s[i], advancing i; invalid bytes read as U+FFFD.
char32_t next_code_point(std::string_view s, size_t& i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // utf8proc_iterate returns the sequence length, or a negative value for malformed UTF-8.
  // Stepping one byte then keeps the callers' loops moving: a lone 0xFF yields one U+FFFD.
  if (n <= 0) {
    i += 1;
    return 0xFFFD;
  }
  i += static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

void append_code_point(std::string& out, char32_t c) {
  std::array<utf8proc_uint8_t, 4> buf{};
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf.data());
  out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Checks nothing itself: callers have already run all_digits and tested the length. With at most
// five digits the int cannot overflow.
int digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in(int64_t y, int m) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table, so it must be 1 to 12; valid_date tests that before calling here.
  return m == 2 && leap(y) ? 29 : kDays[static_cast<size_t>(m - 1)];
}

bool valid_date(int64_t y, int m, int d) {
  return m >= 1 && m <= 12 && d >= 1 && d <= days_in(y, m);
}

std::string nfc(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s)
    if (c >= 0x80) ascii = false;
  if (ascii) return std::string(s);
  utf8proc_uint8_t* dst = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                        static_cast<utf8proc_ssize_t>(s.size()), &dst,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // A text utf8proc cannot map is returned unchanged rather than lost.
  if (n < 0) return std::string(s);
  std::string out(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
  // utf8proc_map allocated dst with malloc, and out holds its own copy by now.
  std::free(dst);
  return out;
}

const RE2& markup_pattern() {
  // A letter must follow "<" or "</", so "a < b and c > d" has no match and keeps both signs.
  static const RE2 re(R"(</?[A-Za-z][A-Za-z0-9:-]*(?:\s[^<>]*)?/?>)");
  return re;
}

bool inline_tag(std::string_view name) {
  static constexpr std::array<std::string_view, 17> kInline{
      "a", "abbr", "b",     "big",  "cite",   "em",  "font", "i", "mark",
      "q", "s",    "small", "span", "strong", "sub", "sup",  "u"};
  for (auto n : kInline)
    if (n == name) return true;
  return false;
}

// Copies the text between tags and leaves a space where a tag that is not inline stood:
// "News<br/>at Ten" becomes "News at Ten". Doubled spaces may result; clean() collapses them
// afterwards.
std::string strip_markup(std::string_view s) {
  std::string out;
  size_t at = 0;
  re2::StringPiece m;
  while (at <= s.size() && markup_pattern().Match(s, at, s.size(), RE2::UNANCHORED, &m, 1)) {
    // The match points into s, so the pointer difference is its offset. A match is never empty, so
    // at moves forward each round and the loop ends.
    const size_t begin = static_cast<size_t>(m.data() - s.data());
    out.append(s.substr(at, begin - at));
    std::string_view tag(m.data(), m.size());
    size_t i = 0;
    while (i < tag.size() && (tag[i] == '<' || tag[i] == '/')) ++i;
    size_t j = i;
    while (j < tag.size() && tag[j] != '/' && tag[j] != '>' && tag[j] != ' ' && tag[j] != '\t' &&
           tag[j] != '\n' && tag[j] != '\r' && tag[j] != '\f' && tag[j] != '\v')
      ++j;
    if (!inline_tag(to_lower_ascii(tag.substr(i, j - i)))) out.push_back(' ');
    at = begin + m.size();
  }
  if (at < s.size()) out.append(s.substr(at));
  return out;
}

}  // namespace

std::optional<Time> parse_time(std::string_view text) {
  std::string_view t = trim(text);
  std::string_view when = t;
  std::string_view zone;
  // "2024-01-31" is split at its first dash, which leaves a four-digit time that fails the length
  // test below.
  if (auto sign = t.find_first_of("+-"); sign != std::string_view::npos) {
    when = trim(t.substr(0, sign));
    zone = t.substr(sign);
  }
  if ((when.size() != 12 && when.size() != 14) || !all_digits(when)) return std::nullopt;
  const int64_t year = digits(when, 0, 4);
  const int month = digits(when, 4, 2), day = digits(when, 6, 2);
  const int hour = digits(when, 8, 2), minute = digits(when, 10, 2);
  const int second = when.size() == 14 ? digits(when, 12, 2) : 0;
  if (!valid_date(year, month, day) || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  int offset = 0;
  if (!zone.empty()) {
    if (zone.size() != 5 || !all_digits(zone.substr(1))) return std::nullopt;
    const int zh = digits(zone, 1, 2), zm = digits(zone, 3, 2);
    if (zh > 24 || zm > 59) return std::nullopt;
    // The zone is how far local time is ahead of UTC: 23:59:59 at -0530 has an offset of -19800
    // seconds and becomes 05:29:59 the next day.
    offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
  }
  return Time::from_civil(year, month, day, hour, minute, second, 0, offset).utc();
}

namespace {

std::optional<int64_t> number(std::string_view text, int64_t offset) {
  // The length limit keeps digits() within an int; 99999 with offset 1 gives 100000.
  if (text.empty() || text.size() > 5 || !all_digits(text)) return std::nullopt;
  return static_cast<int64_t>(digits(text, 0, text.size())) + offset;
}

}  // namespace

// "1.4/10." gives season 2, episode 5: the total after the slash is cut off, and the third part is
// never looked at.
std::optional<EpisodeNumber> parse_ns(std::string_view value) {
  auto parts = split(value, '.');
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  EpisodeNumber out;
  for (size_t i = 0; i < 2; ++i) {
    std::string_view p = parts[i];
    if (auto slash = p.find('/'); slash != std::string_view::npos) p = p.substr(0, slash);
    p = trim(p);
    // An empty part means the number is unknown, not wrong: ".4." gives episode 5 and no season. A
    // part that is not a number refuses the whole value.
    if (p.empty()) continue;
    auto n = number(p, 1);
    if (!n) return std::nullopt;
    (i == 0 ? out.season : out.episode) = n;
  }
  if (!out.season && !out.episode) return std::nullopt;
  return out;
}

namespace {

// What a text is made of. Plain: printable ASCII and ASCII white space
// alone, with no markup, most of a guide's text, which then has nothing to
// decode, drop or normalise, only its white space to collapse. Tidy: plain
// and already its own clean_ascii, single spaces between words and none at
// either end (nearly every title and description).
enum class Form { Tidy, Plain, Other };

// One pass over the text for both questions.
Form form_of(std::string_view text) {
  unsigned char bad = 0, untidy = 0;
  char before = ' ';  // a leading space is untidy
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool breaking = c >= '\t' && c <= '\r';
    bad |= static_cast<unsigned char>((c < 0x20 && !breaking) || c >= 0x7F || c == '<');
    untidy |= static_cast<unsigned char>(breaking || (c == ' ' && before == ' '));
    before = ch;
  }
  if (bad != 0) return Form::Other;
  // The loop misses a single space at the end, hence the look at the last character. The text must
  // not be empty here; clean() returns before that.
  return untidy != 0 || text.back() == ' ' ? Form::Plain : Form::Tidy;
}

// clean() of a plain text: each run of white space one space, none at
// either end.
std::string clean_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (const char c : text) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      // White space before the first word is never pending, and a run at the end stays pending and
      // is never written.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// The order of the steps matters. Control characters go first, since one inside a tag would hide
// it from the markup pattern; tags go next, as they may leave spaces; then white space is
// collapsed and the result composed.
std::string clean(std::string_view text) {
  if (text.empty()) return {};
  if (const Form f = form_of(text); f != Form::Other)
    return f == Form::Tidy ? std::string(text) : clean_ascii(text);
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    const char32_t c = next_code_point(text, i);
    // U+0085 also lies in the control range dropped below, so it is tested here first and
    // separates words instead of joining them.
    if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85) {
      plain.push_back(' ');
    } else if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      continue;
    } else if (c == 0xFFFD) {
      // An invalid byte also reads as U+FFFD, so the character is encoded anew; copying the source
      // would let the bad byte through.
      append_code_point(plain, c);
    } else {
      plain.append(text.substr(at, i - at));
    }
  }
  if (plain.find('<') != std::string::npos) plain = strip_markup(plain);
  std::string joined;
  joined.reserve(plain.size());
  bool pending_space = false;
  for (size_t i = 0; i < plain.size();) {
    const size_t at = i;
    const char32_t c = next_code_point(plain, i);
    if (is_unicode_space(c)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    joined.append(plain, at, i - at);
  }
  // Composing comes last because dropping a control character or a tag can bring a letter and its
  // combining accent together.
  return nfc(joined);
}

std::string cap_description(std::string_view text) {
  // No more bytes than the cap has characters: nothing to count.
  if (text.size() <= 4000) return std::string(text);
  size_t count = 0;
  size_t cut = std::string_view::npos;  // the byte after the 3999th character
  for (size_t i = 0; i < text.size();) {
    next_code_point(text, i);
    ++count;
    if (count == 3999) cut = i;
    // The 4001st character already proves the text too long, so the rest is not decoded.
    if (count > 4000) break;
  }
  if (count <= 4000) return std::string(text);
  std::string_view prefix = text.substr(0, cut);
  // A text without a space is cut at 3999 characters, which with the ellipsis makes 4000. A space
  // at position 0 is no cut point, as it would leave nothing.
  if (auto sp = prefix.rfind(' '); sp != std::string_view::npos && sp > 0)
    prefix = prefix.substr(0, sp);
  while (!prefix.empty() && prefix.back() == ' ') prefix.remove_suffix(1);
  std::string out(prefix);
  out += "\u2026";
  return out;
}

}  // namespace vc::xmltv
