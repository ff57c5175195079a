/*
 * Cleans and shortens text by Unicode code point, so a cut never splits a UTF-8 sequence. Text is
 * decoded to UTF-32, worked on there and encoded again. The core is plain_text: first_words and
 * crew_names pass their text through it before picking words or names. Case folding goes through
 * ICU's own string type instead.
 */
#include "aiviewing/text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "people/people.h"

namespace vc::aiviewing {

namespace {

void append(std::string& out, char32_t c) {
  char buf[4];
  int32_t len = 0;
  UBool bad = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, static_cast<UChar32>(c), bad);
  // ICU flags values that are no valid code point, such as surrogates; they are dropped.
  if (!bad) out.append(buf, static_cast<size_t>(len));
}

}  // namespace

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    // U8_NEXT gives a negative value for ill-formed bytes, so bad input turns into replacement
    // characters and decoding goes on.
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

std::string utf8_text(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append(out, c);
  return out;
}

namespace {

bool control_made_space(char32_t c) {
  // The newline is spared because plain_text splits lines on it afterwards.
  return (c <= 0x1F && c != 0x0A) || c == 0x7F || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::u32string_view trim32(std::u32string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

size_t utf8_length(std::u32string_view s) {
  size_t n = 0;
  for (char32_t c : s) n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  return n;
}

}  // namespace

std::string plain_text(std::string_view text, size_t n) {
  std::u32string all = code_points(text);
  for (char32_t& c : all)
    if (control_made_space(c)) c = U' ';
  // Each line's white space collapsed; runs of empty lines kept as one.
  std::u32string joined;
  bool previous_empty = false, first = true;
  size_t start = 0;
  // With <=, text ending in a newline still yields its last empty line; the pass that reaches the
  // end sets start past size() and stops the loop.
  while (start <= all.size()) {
    size_t end = all.find(U'\n', start);
    if (end == std::u32string::npos) end = all.size();
    std::u32string line;
    bool in_space = false;
    for (char32_t c : std::u32string_view(all).substr(start, end - start)) {
      if (space(c)) {
        in_space = true;
        continue;
      }
      // A space is written only once a visible character follows, so "  a   b " becomes "a b".
      if (in_space && !line.empty()) line.push_back(U' ');
      in_space = false;
      line.push_back(c);
    }
    const bool empty = line.empty();
    // Only the first empty line of a run is kept: "a\n\n\nb" becomes "a\n\nb".
    if (!empty || !previous_empty || first) {
      if (!first) joined.push_back(U'\n');
      joined += line;
      first = false;
    }
    previous_empty = empty;
    start = end + 1;
  }
  std::u32string_view result = trim32(joined);
  // n counts code points without the ellipsis, so a shortened result can hold n + 1.
  if (result.size() <= n) return utf8_text(result);
  std::u32string_view cut = result.substr(0, n);
  size_t last = std::u32string_view::npos;
  for (size_t i = cut.size(); i-- > 0;)
    if (space(cut[i])) {
      last = i;
      break;
    }
  // Backs up to a word end only if that keeps over half the bytes. "ab cdefghi" with n = 8 cuts to
  // "ab cdefg"; the space at 2 gives 4 <= 8, so the word is split.
  if (last == std::u32string_view::npos || utf8_length(cut.substr(0, last)) * 2 <= utf8_length(cut))
    return utf8_text(cut) + "…";
  std::u32string_view kept = cut.substr(0, last);
  while (!kept.empty() && (space(kept.back()) || u_ispunct(static_cast<UChar32>(kept.back()))))
    kept.remove_suffix(1);
  return utf8_text(kept) + "…";
}

std::string first_words(std::string_view text, size_t n) {
  // Words beyond the first 400 code points are neither returned nor counted.
  const std::u32string clean = code_points(plain_text(text, 400));
  std::vector<std::u32string_view> words;
  const std::u32string_view all(clean);
  size_t i = 0;
  while (i < all.size()) {
    while (i < all.size() && space(all[i])) ++i;
    const size_t s = i;
    while (i < all.size() && !space(all[i])) ++i;
    if (i > s) words.push_back(all.substr(s, i - s));
  }
  std::string out;
  const size_t take = std::min(n, words.size());
  for (size_t k = 0; k < take; ++k) {
    if (k) out += ' ';
    out += utf8_text(words[k]);
  }
  if (words.size() <= n) return out;
  // Keeps the ellipsis off a separator: "Yes, we can" with n = 1 gives "Yes…".
  while (!out.empty() && (out.back() == ',' || out.back() == ';' || out.back() == ':'))
    out.pop_back();
  return out + "…";
}

std::string fold_case(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  // Full folding can change the length, as "ß" becomes "ss", so offsets into the result don't fit
  // the input.
  u.foldCase();
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string crew_names(std::string_view stored, std::string_view job) {
  // Unreadable stored text is no crew.
  auto crew = json::decode<std::vector<people::CrewMember>>(stored);
  if (!crew) return {};
  std::vector<std::string> names;
  for (const people::CrewMember& m : *crew) {
    if (m.job != job) continue;
    std::string n = plain_text(m.name, 100);
    // Compared after cleaning, so names differing only in spacing count once.
    if (n.empty() || std::find(names.begin(), names.end(), n) != names.end()) continue;
    names.push_back(std::move(n));
    if (names.size() == 4) break;
  }
  return join(names, ", ");
}

}  // namespace vc::aiviewing
