// Library cards of given movies and shows, in any library, for rows that
// name their titles by id (lists, related titles). A title without a
// present file has no card.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/browse_cards.h"
#include "db/browse_queries.h"

namespace vc::catalogue {

// Cards by id, without the person's marks; ids may repeat and each is read
// once, in one statement. now decides isNew.
using CardsById = std::unordered_map<int64_t, BrowseItem>;
Result<CardsById> movie_cards_by_id(const Context& ctx, const db::BrowseQueries& q,
                                    std::span<const int64_t> movie_ids, Time now);
Result<CardsById> show_cards_by_id(const Context& ctx, const db::BrowseQueries& q,
                                   std::span<const int64_t> show_ids, Time now);

}  // namespace vc::catalogue
