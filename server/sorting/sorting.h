// How titles sort in every listing: the sort form (optionally without a
// leading English article), the case-free key, the A–Z index letter, and the
// one server-wide switch that says whether leading articles are skipped.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace vc::sorting {

// The sort form: with skip, one leading "the ", "a " or "an " (any case) is
// removed; nothing else changes.
std::string title(std::string_view title, bool skip);

// The comparison key: the text lower-cased by Unicode's simple mappings.
// Bytes that are not valid UTF-8 stay as they are.
std::string key(std::string_view text);

// The index group of a sort title: "A" to "Z", or "#" for anything else
// (digits, signs, accented or non-Latin letters, the empty title).
std::string letter(std::string_view sort_title);

// The switch, kept as "articles kept" so that a zero value means skip.
class Articles {
 public:
  explicit Articles(bool skip) : kept_(!skip) {}
  bool skip() const { return !kept_.load(std::memory_order_relaxed); }
  void set(bool skip) { kept_.store(!skip, std::memory_order_relaxed); }

 private:
  std::atomic<bool> kept_;
};

std::unique_ptr<Articles> new_articles(bool skip);

// Skip for a switch that may be missing: missing means skip.
inline bool skip(const Articles* a) {
  return a == nullptr || a->skip();
}

}  // namespace vc::sorting
