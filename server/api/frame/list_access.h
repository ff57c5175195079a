// Who may see a media list, and deleting one with the events it owes: the
// checks every list and watchlist route starts from.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "db/media_list_queries.h"

namespace vc::events {
class Bus;
}

namespace vc::api {

// The list of that id when the signed-in person may see it: a household
// list, or their own while they are not seeing the server as someone else.
// Otherwise the 404 "list not found", as for a list that does not exist.
Result<db::MediaList> visible_list(const Context& ctx, const db::MediaListQueries& q,
                                   int64_t list_id);

// Deletes the list with its entries; then, for a watchlist, rows.changed
// for Home and lists.changed to its owner, else lists.changed alone.
Status delete_list(const Context& ctx, const db::MediaListQueries& q, events::Bus* bus,
                   const db::MediaList& list);

// A watchlist made, renamed, switched or deleted: Home's rows changed, then
// the list itself.
void publish_watchlist_moved(events::Bus* bus, const db::MediaList& list);

}  // namespace vc::api
