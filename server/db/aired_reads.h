// The recently aired row's short walk: down the air-date index over the
// newest episodes of every library, as far as a given reach, kept for one
// library. It runs on any Queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/browse_queries.h"

namespace vc::db {

class QueryCore;

struct NewestAired {
  // The library's newest episodes aired by `to` no older than edge, at most
  // the limit, newest first (ties by show title, season and number).
  std::vector<ListRecentlyAiredEpisodesRow> rows;
  // The air date of the server's reach-th newest episode aired by `to`;
  // none when it has fewer. The rows are the whole answer when they are
  // full or when there is no edge: every older episode sorts after them.
  std::optional<std::string> edge;
};

// The library's newest `limit` episodes aired by `to`, looked for among the
// server's newest `reach` and those tied with the last of them.
Result<NewestAired> list_newest_aired_episodes(const QueryCore& q, const Context& ctx,
                                               int64_t library_id, std::string_view to,
                                               int64_t viewer, int64_t limit, int64_t reach);

}  // namespace vc::db
