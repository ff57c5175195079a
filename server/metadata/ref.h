// References to outside catalogues that people type or paste: TMDB pages and
// ids, TheTVDB pages and ids, IMDb ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "parser/guess.h"

namespace vc::metadata {

struct Ref {
  std::string source;  // "tmdb", "tvdb" or "imdb"
  std::string id;      // digits; for IMDb "tt" and digits, lower case
  std::string kind;    // "tv", "movie", or empty when the reference does not say

  bool operator==(const Ref&) const = default;
};

// The reference the text holds, nothing when it is no reference, or a
// no-match reason a person can act on (a TheTVDB link by name, an id with
// more digits than any catalogue id).
Result<std::optional<Ref>> parse_ref(std::string_view text);

// The references a parsed name carries, in the order they are looked up:
// its TMDB id, then its IMDb id, then its TheTVDB id.
std::vector<Ref> name_refs(const parser::Guess& guess);

// "tv" for a library of type "tv", else "movie".
std::string_view library_kind(std::string_view library_type);

// A no-match reason when a reference says it is a movie in a TV library,
// or a TV show in a movie library.
Status check_ref_kind(std::string_view library_type, const Ref& r);

}  // namespace vc::metadata
