#include "sorting/sorting.h"

#include <utf8proc.h>

#include <array>

namespace vc::sorting {
namespace {

constexpr std::array<std::string_view, 3> kArticles = {"the ", "a ", "an "};

// One code point from the front of s; false on invalid UTF-8.
bool next_rune(std::string_view& s, utf8proc_int32_t& cp) {
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0) return false;
  s.remove_prefix(static_cast<size_t>(n));
  return true;
}

// Simple case folding: the lower case of the upper case maps every member of
// a case orbit (K, k and the Kelvin sign; S, s and long s) to one value.
utf8proc_int32_t fold(utf8proc_int32_t cp) {
  return utf8proc_tolower(utf8proc_toupper(cp));
}

bool equal_fold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    utf8proc_int32_t ca, cb;
    if (!next_rune(a, ca) || !next_rune(b, cb)) return false;
    if (ca != cb && fold(ca) != fold(cb)) return false;
  }
  return a.empty() && b.empty();
}

}  // namespace

std::string title(std::string_view title, bool skip) {
  if (!skip) return std::string(title);
  for (std::string_view article : kArticles) {
    if (title.size() >= article.size() && equal_fold(title.substr(0, article.size()), article))
      return std::string(title.substr(article.size()));
  }
  return std::string(title);
}

std::string key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    utf8proc_int32_t cp;
    std::string_view before = text;
    if (!next_rune(text, cp)) {
      out += before.front();
      text = before.substr(1);
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

std::string letter(std::string_view sort_title) {
  std::string k = key(sort_title);
  if (!k.empty() && k[0] >= 'a' && k[0] <= 'z')
    return std::string(1, static_cast<char>(k[0] - 'a' + 'A'));
  return "#";
}

std::unique_ptr<Articles> new_articles(bool skip) {
  return std::make_unique<Articles>(skip);
}

}  // namespace vc::sorting
