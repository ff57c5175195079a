#include "db/queries.h"

#include "base/log.h"

namespace vc::db {

Status Queries::transaction(const Context& ctx,
                            const std::function<Status(const Queries&)>& fn) const {
  Pool* pool = db().pool();
  if (pool == nullptr)
    return fail(ErrorKind::Internal, "queries do not own a transaction-capable connection");
  // The Tx rolls itself back when destroyed while still open, which covers an
  // exception thrown by fn: it unwinds through here and goes on to the caller.
  auto tx = TRY(pool->begin(ctx));
  const Queries in_tx(*tx);
  Status st = fn(in_tx);
  if (!st) {
    // fn's error is the one returned; a failed rollback is logged.
    if (auto rb = tx->rollback(); !rb) log::warn("transaction: roll back", {{"err", rb.error()}});
    return st;
  }
  return tx->commit();
}

Status Queries::read_transaction(const Context& ctx,
                                 const std::function<Status(const Queries&)>& fn) const {
  Pool* pool = db().pool();
  if (pool == nullptr) return fn(*this);
  auto tx = TRY(pool->begin_read(ctx));
  const Queries in_tx(*tx);
  Status st = fn(in_tx);
  if (auto rb = tx->rollback(); !rb) {
    if (st) return rb;
    log::warn("read transaction: roll back", {{"err", rb.error()}});
  }
  return st;
}

Status Queries::one_connection(const Context& ctx,
                               const std::function<Status(const Queries&)>& fn) const {
  Pool* pool = db().pool();
  if (pool == nullptr) return fn(*this);
  OneConnection one(*pool);
  return fn(Queries(one));
}

}  // namespace vc::db
