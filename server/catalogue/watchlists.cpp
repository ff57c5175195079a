#include "catalogue/watchlists.h"

#include <fmt/format.h>

namespace vc::catalogue {

bool Watchlisted::has(std::string_view media_type, int64_t tmdb_id) const {
  if (tmdb_id <= 0 || keys.empty()) return false;
  return keys.contains(fmt::format("{}/{}", media_type, tmdb_id));
}

Result<Watchlisted> load_watchlisted(const Context&, int64_t) {
  return Watchlisted{};
}

Result<std::vector<int64_t>> watchlists_holding(const Context&, int64_t, std::string_view,
                                                int64_t) {
  return std::vector<int64_t>{};
}

}  // namespace vc::catalogue
