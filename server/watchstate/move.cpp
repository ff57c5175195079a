// Moving watch state from items that are replaced to their successors: a
// rematch to another title, a file-named episode retired for a listed one.
#include "db/errors.h"
#include "db/queries.h"
#include "watchstate/service.h"

namespace vc::watchstate {
namespace {

template <class T>
Result<std::optional<T>> maybe(Result<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (r.error().is(db::kNoRows)) return std::optional<T>();
  return fail(std::move(r.error()));
}

// One person's state on m.from goes to m.to unless m.to already carries
// the person's own decision (a local guard, or a state no import left).
Status move_person(const Context& ctx, const db::Queries& tx, std::string_view type,
                   const ItemMove& m, int64_t user, int64_t revision) {
  const auto from_state = TRY(maybe(tx.get_watch_state(ctx, user, type, m.from)));
  const auto from_guard = TRY(maybe(tx.get_watch_guard(ctx, user, type, m.from)));
  const auto to_state = TRY(maybe(tx.get_watch_state(ctx, user, type, m.to)));
  const auto to_guard = TRY(maybe(tx.get_watch_guard(ctx, user, type, m.to)));
  if ((to_guard && to_guard->owner == "local") || (to_state && !to_guard)) return ok();
  if (from_state) {
    db::WatchState s = *from_state;
    s.item_id = m.to;
    TRY(tx.replace_watch_state(ctx, s));
  } else if (from_guard && from_guard->owner == "local") {
    // The person unwatched the old item here: the successor is unwatched too.
    TRY(tx.delete_watch_state(ctx, user, type, m.to));
  } else {
    return ok();
  }
  return tx.claim_watch_guard(ctx, user, type, m.to, revision);
}

}  // namespace

Status Service::move(const Context& ctx, std::string_view item_type,
                     std::span<const ItemMove> moves) const {
  if (moves.empty()) return ok();
  return change(ctx, [&](const db::Queries& tx, int64_t revision) -> Status {
    for (const auto& m : moves) {
      if (m.from == m.to) continue;
      if (m.to != 0) {
        TRY(tx.move_plex_exclusions(ctx, item_type, m.from, m.to));
        const auto users = TRY(tx.list_item_watch_users(ctx, item_type, m.from));
        for (int64_t user : users) TRY(move_person(ctx, tx, item_type, m, user, revision));
      }
      TRY(tx.delete_watch_states_for_item(ctx, item_type, m.from));
      TRY(tx.delete_watch_guards_for_item(ctx, item_type, m.from));
    }
    return ok();
  });
}

}  // namespace vc::watchstate
