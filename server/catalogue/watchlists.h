// A person's watchlists as browsing reads them. Watchlists are not built
// yet: until they are, these links answer that nothing is on one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::catalogue {

// The titles on a person's watchlists, keyed "movie/<tmdb id>" or
// "tv/<tmdb id>".
struct Watchlisted {
  std::unordered_set<std::string> keys;
  // media_type "movie" or "tv"; never for a TMDB id of 0 or less.
  bool has(std::string_view media_type, int64_t tmdb_id) const;
};

Result<Watchlisted> load_watchlisted(const Context& ctx, int64_t person);
// The ids of the person's watchlists that hold the title, by list id.
Result<std::vector<int64_t>> watchlists_holding(const Context& ctx, int64_t person,
                                                std::string_view media_type, int64_t tmdb_id);

}  // namespace vc::catalogue
