#include "metadata/normalize.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace vc::metadata {
namespace {

// Calls fn for each code point; an invalid byte comes as -1.
template <class Fn>
void each_char(std::string_view s, Fn fn) {
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      fn(-1, s.substr(i, 1));
      i += 1;
    } else {
      fn(cp, s.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    }
  }
}

void append(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  each_char(s, [&](utf8proc_int32_t cp, std::string_view raw) {
    if (cp < 0)
      out.append(raw);
    else
      append(out, utf8proc_tolower(cp));
  });
  return out;
}

bool is_apostrophe(utf8proc_int32_t cp) {
  return cp == '\'' || cp == 0x2019 || cp == 0x2018 || cp == '`';
}

// Canonical decomposition with the non-spacing marks left out, so accented
// letters lose their accents. An invalid byte becomes a space first (the
// next step would make it one anyway), so the rest still decomposes.
std::string strip_marks(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  each_char(in, [&](utf8proc_int32_t cp, std::string_view raw) {
    if (cp < 0)
      s.push_back(' ');
    else
      s.append(raw);
  });
  utf8proc_uint8_t* dst = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                        static_cast<utf8proc_ssize_t>(s.size()), &dst,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
  std::string decomposed;
  if (n < 0) {
    decomposed = s;  // only on allocation failure
  } else {
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(dst, &std::free);
    decomposed.assign(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
  }
  std::string out;
  out.reserve(decomposed.size());
  each_char(decomposed, [&](utf8proc_int32_t cp, std::string_view raw) {
    if (cp >= 0 && utf8proc_category(cp) == UTF8PROC_CATEGORY_MN) return;
    out.append(raw);
  });
  return out;
}

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Everything but a–z and 0–9 separates words; words are joined by single
// spaces, and a leading "the " goes. Bytes of other characters are all
// above 0x7F, so a byte scan is a character scan here.
std::string words(std::string_view bare) {
  std::string out;
  out.reserve(bare.size());
  bool gap = false;
  for (char c : bare) {
    if (plain(c)) {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.push_back(c);
    } else {
      gap = true;
    }
  }
  if (out.size() > 3 && out.starts_with("the ")) out.erase(0, 4);
  return out;
}

bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The same steps in one pass, for text of plain ASCII (nearly every
// title): no case but ASCII's to fold and no marks to strip.
std::string normalize_ascii(std::string_view title) {
  std::string s;
  s.reserve(title.size() + 8);
  char before = 0;  // the character before, as the dollar rule sees it
  for (char c : title) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '&') {
      s += " and ";
      before = ' ';
      continue;
    }
    const char was = before;
    before = c;
    if (c == '\'' || c == '`') continue;
    s.push_back(c == '$' && was >= 'a' && was <= 'z' ? 's' : c);
  }
  return words(s);
}

}  // namespace

std::string normalize(std::string_view title) {
  if (ascii(title)) return normalize_ascii(title);
  std::string s = lower(title);

  std::string anded;
  anded.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '&')
      anded += " and ";
    else
      anded.push_back(c);
  }

  // A dollar sign written for an s: Ke$ha.
  static const RE2 dollar(R"(([a-z])\$)");
  RE2::GlobalReplace(&anded, dollar, R"(\1s)");

  std::string no_apostrophes;
  no_apostrophes.reserve(anded.size());
  each_char(anded, [&](utf8proc_int32_t cp, std::string_view raw) {
    if (!is_apostrophe(cp)) no_apostrophes.append(raw);
  });

  return words(strip_marks(no_apostrophes));
}

}  // namespace vc::metadata
