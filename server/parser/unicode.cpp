/*
 * Normalises, changes case and splits UTF-8 text with the help of utf8proc. The non-ASCII paths
 * that walk the text do so through next, which reports a bad byte and moves on, and each caller
 * decides what becomes of that byte. nfc and nfd replace it through repair, lower and upper copy
 * it, and squash drops it. Pure ASCII takes a short cut in the first four, as normalisation cannot
 * change it.
 */
#include "parser/unicode.h"

#include "base/text.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace vc::parser::unicode {
namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Reads one code point at s[i]; a negative result marks an invalid byte.
utf8proc_int32_t next(std::string_view s, size_t& i) {
  // i must be below s.size(). The length passed keeps a character cut off at the end from being
  // read past it.
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    // Moving on by a single byte keeps a valid character after a broken one, and guarantees that
    // the callers' loops end.
    i += 1;
    return -1;
  }
  i += static_cast<size_t>(n);
  return cp;
}

void append(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Two bad bytes in a row give two U+FFFD. Each takes three bytes, so the result can outgrow the
// reserved size.
std::string repair(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    auto cp = next(s, i);
    if (cp < 0)
      append(out, 0xFFFD);
    else
      out.append(s.substr(at, i - at));
  }
  return out;
}

// The result may differ in length from s, so offsets do not carry over: the Kelvin sign U+212A
// takes three bytes and its lower case "k" takes one.
template <class Map>
std::string map_chars(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    auto cp = next(s, i);
    if (cp < 0)
      out.append(s.substr(at, 1));
    else
      append(out, map(cp));
  }
  return out;
}

}  // namespace

std::string nfc(std::string_view s) {
  if (is_ascii(s)) return std::string(s);
  // utf8proc_map rejects the whole text on one invalid byte, so the repair has to come first.
  std::string valid = repair(s);
  utf8proc_uint8_t* dst = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                        static_cast<utf8proc_ssize_t>(valid.size()), &dst,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return valid;  // only on allocation failure: keep the repaired text
  // utf8proc_map allocates dst with malloc, so it is released with free, also when building the
  // string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(dst, &std::free);
  return std::string(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
}

std::string nfd(std::string_view s) {
  if (is_ascii(s)) return std::string(s);
  std::string valid = repair(s);
  utf8proc_uint8_t* dst = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                        static_cast<utf8proc_ssize_t>(valid.size()), &dst,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
  if (n < 0) return valid;
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(dst, &std::free);
  return std::string(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
}

std::string lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return map_chars(s, [](utf8proc_int32_t c) { return utf8proc_tolower(c); });
}

std::string upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  return map_chars(s, [](utf8proc_int32_t c) { return utf8proc_toupper(c); });
}

std::string squash(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto cp = next(s, i);
    if (cp < 0) continue;
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      if (c >= 'A' && c <= 'Z')
        out.push_back(static_cast<char>(c - 'A' + 'a'));
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        out.push_back(c);
      continue;
    }
    // Combining marks are in none of these categories: "e" followed by U+0301 becomes "e", while
    // the composed U+00E9 stays. The two spellings agree only if the text is normalised
    // beforehand.
    switch (utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
        append(out, utf8proc_tolower(cp));
        break;
      default:
        break;
    }
  }
  return out;
}

namespace {
// Length of the white-space character at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
  size_t j = i;
  auto cp = next(s, j);
  return cp >= 0 && is_unicode_space(static_cast<char32_t>(cp)) ? j - i : 0;
}
}  // namespace

std::string_view trim_space(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t start = e - 1;
    // Goes back over continuation bytes, at most four bytes in all, the longest UTF-8 character,
    // and never into the part already trimmed at the front.
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4)
      --start;
    size_t n = space_at(s, start);
    // The space must end exactly at e. With a stray continuation byte after a two-byte space,
    // start + 2 is one short of e, and the trimming stops there.
    if (n == 0 || start + n != e) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// word is the start of the current word, or npos between words. Invalid bytes count as part of a
// word. The views point into s, and text of nothing but spaces gives an empty list.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, word = std::string_view::npos;
  while (i < s.size()) {
    size_t n = space_at(s, i);
    if (n > 0) {
      if (word != std::string_view::npos) out.push_back(s.substr(word, i - word));
      word = std::string_view::npos;
      i += n;
    } else {
      if (word == std::string_view::npos) word = i;
      size_t j = i;
      next(s, j);
      i = j;
    }
  }
  // A last word with no space after it has not been stored by the loop.
  if (word != std::string_view::npos) out.push_back(s.substr(word));
  return out;
}

}  // namespace vc::parser::unicode
