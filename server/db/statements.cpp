/*
 * Forwards each call to the matching member of Queries and returns its Status unchanged, out of
 * line so that the templates in db/statements.h need only the declaration of Queries.
 */
#include "db/statements.h"

#include "db/queries.h"

namespace vc::db {

Status run_transaction(const Queries& q, const Context& ctx,
                       const std::function<Status(const Queries&)>& fn) {
  return q.transaction(ctx, fn);
}

Status run_read_transaction(const Queries& q, const Context& ctx,
                            const std::function<Status(const Queries&)>& fn) {
  return q.read_transaction(ctx, fn);
}

Status run_on_one_connection(const Queries& q, const Context& ctx,
                             const std::function<Status(const Queries&)>& fn) {
  return q.one_connection(ctx, fn);
}

}  // namespace vc::db
