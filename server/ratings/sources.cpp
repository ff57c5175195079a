/*
 * Answers lookups on the header's fixed source tables and checks a chosen list against them,
 * stopping at the first fault.
 */
#include "ratings/sources.h"

#include <fmt/format.h>
#include <algorithm>

#include "base/text.h"

namespace vc::ratings {

bool known(std::string_view key) {
  return std::ranges::find(kSourceKeys, key) != kSourceKeys.end();
}

std::vector<std::string> all() {
  return {kSourceKeys.begin(), kSourceKeys.end()};
}

std::vector<std::string> default_sources() {
  return {kDefaultSources.begin(), kDefaultSources.end()};
}

Status validate(const std::vector<std::string>& keys) {
  if (keys.empty()) return fail(ErrorKind::Invalid, "choose at least one source");
  // This also bounds the pairwise search below: 20 names need at most 190 comparisons.
  if (keys.size() > kMaxChosenSources)
    return fail(ErrorKind::Invalid, fmt::format("choose at most {} sources", kMaxChosenSources));
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!known(keys[i]))
      return fail(ErrorKind::Invalid,
                  fmt::format("{} isn't a source the server knows", quote(keys[i])));
    // Looks only at the names before i, so a name never matches itself; {"imdb", "trakt", "imdb"}
    // is refused at i = 2.
    if (std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i), keys[i]) !=
        keys.begin() + static_cast<std::ptrdiff_t>(i))
      return fail(ErrorKind::Invalid, fmt::format("{} is chosen twice", quote(keys[i])));
  }
  return ok();
}

}  // namespace vc::ratings
