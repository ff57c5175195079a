// Watch state that follows a media file when hand matching links it to
// other items: each person's position on the old item, taken while playing
// this very file, goes to the new item unless the person already decided
// something about that one here.
#include <algorithm>

#include "db/queries.h"
#include "watchstate/rows.h"
#include "watchstate/service.h"

namespace vc::watchstate {

Result<std::vector<Followed>> follow_file(const Context& ctx, const db::Queries& tx,
                                          std::string_view item_type, int64_t file_id,
                                          std::span<const ItemMove> moves) {
  std::vector<Followed> out;
  std::optional<int64_t> revision;  // one for the whole call, taken when first needed
  for (const auto& m : moves) {
    if (m.from == m.to || m.from == 0 || m.to == 0) continue;
    const auto rows = TRY(tx.list_watch_states_from_file(ctx, item_type, m.from, file_id));
    for (const auto& row : rows) {
      const int64_t user = row.user_id;
      const auto to_guard = TRY(row_if_any(tx.get_watch_guard(ctx, user, item_type, m.to)));
      const auto to_state = TRY(row_if_any(tx.get_watch_state(ctx, user, item_type, m.to)));
      const bool follows = to_guard ? to_guard->owner == "import" : !to_state;
      if (!follows) continue;
      if (!revision) revision = TRY(tx.next_watch_revision(ctx));
      db::WatchState moved = row;
      moved.item_id = m.to;
      TRY(tx.replace_watch_state(ctx, moved));
      TRY(tx.delete_watch_state(ctx, user, item_type, m.from));
      TRY(tx.delete_followed_watch_guard(ctx, user, item_type, m.from));
      TRY(tx.claim_watch_guard(ctx, user, item_type, m.to, *revision));
      out.push_back({user, std::string(item_type), m.from, m.to});
    }
  }
  return out;
}

void Service::announce(std::span<const Followed> followed) const {
  // Grouped by person and item type in the order each first occurs.
  std::vector<std::pair<std::pair<int64_t, std::string>, std::vector<int64_t>>> groups;
  for (const auto& f : followed) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
      return g.first.first == f.user_id && g.first.second == f.item_type;
    });
    if (it == groups.end()) it = groups.insert(groups.end(), {{f.user_id, f.item_type}, {}});
    it->second.push_back(f.from);
    it->second.push_back(f.to);
  }
  for (const auto& [key, ids] : groups) publish(key.first, key.second, ids);
}

}  // namespace vc::watchstate
