/*
 * Looks a list up for the signed-in person and deletes lists, publishing the change events only
 * once the database call has succeeded.
 */
#include "api/frame/list_access.h"

#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "db/queries.h"
#include "events/rows_changed.h"
#include "lists/watchlists.h"

namespace vc::api {

Result<db::MediaList> visible_list(const Context& ctx, const db::MediaListQueries& q,
                                   int64_t list_id) {
  const auth::User user = TRY(current_user(ctx));
  auto l = q.get_media_list(ctx, list_id);
  if (!l) {
    if (l.error().is(db::kNoRows)) return fail(problem(404, "list not found"));
    return l;
  }
  if (!l->owner_id) return l;
  // Someone else's list gets the same answer as a missing one, so the reply doesn't reveal that it
  // exists. Household lists, which have no owner, have already returned above.
  if (*l->owner_id != user.id || seeing_as(ctx) != 0) return fail(problem(404, "list not found"));
  return l;
}

void publish_watchlist_moved(events::Bus* bus, const db::MediaList& list) {
  events::publish_rows_changed(bus, "home", list.owner_id);
  lists::publish_list_changed(bus, list);
}

Status delete_list(const Context& ctx, const db::MediaListQueries& q, events::Bus* bus,
                   const db::MediaList& list) {
  // A failure returns here, before any event is sent.
  TRY(q.delete_media_list(ctx, list.id));
  if (list.source_kind == "watchlist")
    publish_watchlist_moved(bus, list);
  else
    lists::publish_list_changed(bus, list);
  return ok();
}

}  // namespace vc::api
