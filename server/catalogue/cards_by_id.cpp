/*
 * Turns title ids into a map of cards: repeats are dropped, one query fetches the rows, and a
 * failed query's error is returned instead of a partial map.
 */
#include "catalogue/cards_by_id.h"

#include <algorithm>
#include <vector>

#include "db/queries.h"

namespace vc::catalogue {
namespace {

std::vector<int64_t> distinct(std::span<const int64_t> ids) {
  std::vector<int64_t> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  // unique drops only neighbouring repeats, hence the sort: 7, 3, 7 becomes 3, 7, 7 and then 3, 7.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Result<CardsById> movie_cards_by_id(const Context& ctx, const db::BrowseQueries& q,
                                    std::span<const int64_t> movie_ids, Time now) {
  CardsById out;
  const std::vector<int64_t> ids = distinct(movie_ids);
  // No ids is a success with an empty map, without a query.
  if (ids.empty()) return out;
  for (const auto& row : TRY(q.list_movie_cards_by_ids(ctx, ids)))
    out.emplace(row.id, movie_item(row, now));
  return out;
}

Result<CardsById> show_cards_by_id(const Context& ctx, const db::BrowseQueries& q,
                                   std::span<const int64_t> show_ids, Time now) {
  CardsById out;
  const std::vector<int64_t> ids = distinct(show_ids);
  if (ids.empty()) return out;
  // Should an id come back in two rows, emplace keeps the first.
  for (const auto& row : TRY(q.list_show_cards_by_ids(ctx, ids)))
    out.emplace(row.id, show_item(row, now));
  return out;
}

}  // namespace vc::catalogue
