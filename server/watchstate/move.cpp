// Moving watch state from items that are replaced to their successors: a
// rematch to another title, a file-named episode retired for a listed one,
// and the folds of a library merge.
#include "db/queries.h"
#include "watchstate/rows.h"
#include "watchstate/service.h"

namespace vc::watchstate {
namespace {

// What a successor's own decision is worth against the moving state.
enum class Successor {
  Keeps,         // a replaced item: the successor's decision always stays
  TakesFurther,  // a fold: the state further along wins either way
};

bool further(const db::WatchState& a, const db::WatchState& b) {
  if (a.completed != b.completed) return a.completed != 0;
  return a.updated_at > b.updated_at;
}

// One person's state on m.from goes to m.to unless m.to already carries
// the person's own decision (a local guard, or a state no import left) that
// the rule keeps.
Status move_person(const Context& ctx, const db::Queries& tx, std::string_view type,
                   const ItemMove& m, int64_t user, int64_t revision, Successor rule) {
  const auto from_state = TRY(row_if_any(tx.get_watch_state(ctx, user, type, m.from)));
  const auto from_guard = TRY(row_if_any(tx.get_watch_guard(ctx, user, type, m.from)));
  const auto to_state = TRY(row_if_any(tx.get_watch_state(ctx, user, type, m.to)));
  const auto to_guard = TRY(row_if_any(tx.get_watch_guard(ctx, user, type, m.to)));
  const bool to_decided = (to_guard && to_guard->owner == "local") || (to_state && !to_guard);
  const bool overruled =
      rule == Successor::TakesFurther && from_state && to_state && further(*from_state, *to_state);
  if (to_decided && !overruled) return ok();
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

Status move_items(const Context& ctx, const db::Queries& tx, std::string_view item_type,
                  std::span<const ItemMove> moves, int64_t revision, Successor rule) {
  for (const auto& m : moves) {
    if (m.from == m.to) continue;
    if (m.to != 0) {
      TRY(tx.move_plex_exclusions(ctx, item_type, m.from, m.to));
      const auto users = TRY(tx.list_item_watch_users(ctx, item_type, m.from));
      for (int64_t user : users) TRY(move_person(ctx, tx, item_type, m, user, revision, rule));
    }
    TRY(tx.delete_watch_states_for_item(ctx, item_type, m.from));
    TRY(tx.delete_watch_guards_for_item(ctx, item_type, m.from));
  }
  return ok();
}

}  // namespace

Status Service::move(const Context& ctx, std::string_view item_type,
                     std::span<const ItemMove> moves) const {
  if (moves.empty()) return ok();
  return change(ctx, [&](const db::Queries& tx, int64_t revision) -> Status {
    return move_items(ctx, tx, item_type, moves, revision, Successor::Keeps);
  });
}

Status fold(const Context& ctx, const db::Queries& tx, std::string_view item_type,
            std::span<const ItemMove> moves) {
  if (moves.empty()) return ok();
  const int64_t revision = TRY(tx.next_watch_revision(ctx));
  return move_items(ctx, tx, item_type, moves, revision, Successor::TakesFurther);
}

}  // namespace vc::watchstate
