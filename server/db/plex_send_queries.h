// Statements that queue a person's local watched marks for the Plex servers
// they are linked to, and take waiting ones back when the mark is undone.
// They run inside the transaction of the mark itself, so a mark that rolls
// back queues nothing and one that commits cannot lose its rows.
//
// A link is sendable when its send switch is on and its person has not
// turned sending off for themselves. At most one waiting row exists per
// person, item and server (a partial unique index): a later change replaces
// the waiting one with a new row. Rows being sent or done are never touched
// here.
//
// A single item's change is kept as one pending mark naming the sendable
// links it goes to, on the person's guard of the item (watch_guards, the
// view plex_send_marks), so the mark writes no page beyond those the same
// mark with no link writes, whatever the number of servers;
// spread_plex_send_marks turns the pending marks into waiting rows, one per
// link, in the order they were made. Whatever reads or changes waiting rows
// spreads them first (the send worker at every pass) or counts them as
// waiting too. A guard that goes (its item moved or deleted) takes its
// pending mark with it, as its watch state goes too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

// One local change to queue: the change's revision and times (database
// time text) and the person who made it.
struct QueuePlexSendParams {
  std::string_view item_type;  // "movie" or "episode"
  int64_t item_id = 0;
  std::string_view kind;  // "play" or "mark"
  int64_t revision = 0;
  std::string_view changed_at;
  std::string_view queued_at;
  std::string_view due_at;
  int64_t user_id = 0;
};

class PlexSendQueries {
 public:
  // One pending mark naming every sendable link of the person, replacing
  // a pending one of the item; none when the person has none. A queued
  // mark has claimed the person's guard of the item for the change, as
  // claim_watch_guard with the revision does; true then.
  Result<bool> queue_plex_send(const Context& ctx, const QueuePlexSendParams& p) const;
  // Every pending mark becomes a waiting row on each link it names whose
  // connection still exists (replacing the waiting row of the same person,
  // item and server, oldest mark first), and the pending marks are gone.
  // Reads only a count when no mark was queued since the last spread; its
  // statements write together: run it inside a transaction.
  Status spread_plex_send_marks(const Context& ctx) const;
  // A "mark" row per sendable link for every episode of the season (show)
  // that has aired by today (a yyyy-mm-dd text; absent: none has) or has a
  // present file, and that the person has not completed; so it must run
  // before the marks are written. `now` is both the change and queue time.
  Status queue_plex_sends_for_season(const Context& ctx, int64_t revision, std::string_view now,
                                     std::string_view due_at, int64_t user_id, int64_t season_id,
                                     std::optional<std::string_view> today) const;
  Status queue_plex_sends_for_show(const Context& ctx, int64_t revision, std::string_view now,
                                   std::string_view due_at, int64_t user_id, int64_t show_id,
                                   std::optional<std::string_view> today) const;
  // The person's waiting rows and pending marks of those items on every
  // server; an empty list matches nothing. The ids travel as one JSON array, so any number fits.
  Status drop_waiting_plex_sends(const Context& ctx, int64_t user_id, std::string_view item_type,
                                 std::span<const int64_t> item_ids) const;
  Status drop_waiting_plex_sends_for_season(const Context& ctx, int64_t user_id,
                                            int64_t season_id) const;
  Status drop_waiting_plex_sends_for_show(const Context& ctx, int64_t user_id,
                                          int64_t show_id) const;
};

}  // namespace vc::db
