// References to outside catalogues that people type or paste: TMDB pages and
// ids, TheTVDB pages and ids, IMDb ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::metadata {

struct ref {
  std::string source;  // "tmdb", "tvdb" or "imdb"
  std::string id;      // digits; for IMDb "tt" and digits, lower case
  std::string kind;    // "tv", "movie", or empty when the reference does not say

  bool operator==(const ref&) const = default;
};

// The reference the text holds, nothing when it is no reference, or a
// no-match reason a person can act on (a TheTVDB link by name, an id with
// more digits than any catalogue id).
Result<std::optional<ref>> parseRef(std::string_view text);

}  // namespace vc::metadata
