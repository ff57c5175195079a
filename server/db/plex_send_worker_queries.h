// Statements of the Plex send worker over the queue that watch state fills
// (db/plex_send_queries.h): picking the next person to send for, leasing
// their rows, reading a row's facts just before it goes, finishing or
// holding it, and the expiry and purge of old rows. Every one that ends a
// row acts only on rows still in the state it expects and says how many it
// changed, so a worker racing a switch, a retry or another lease counts
// each row once.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

// One whole plex_send_queue row.
struct PlexSendQueue {
  int64_t id = 0;
  int64_t connection_id = 0;
  int64_t user_id = 0;
  int64_t plex_user_id = 0;
  std::string item_type;
  int64_t item_id = 0;
  std::string kind;
  int64_t revision = 0;
  std::string changed_at;
  std::string queued_at;
  std::string due_at;
  int64_t attempts = 0;
  std::string attempted_at;
  std::string attempt_views;
  std::string lease_until;
  std::string status;
  std::string outcome;
  std::string plex_keys;
  std::string sent_at;
  std::string finished_at;
};
BOOST_DESCRIBE_STRUCT(PlexSendQueue, (),
                      (id, connection_id, user_id, plex_user_id, item_type, item_id, kind, revision,
                       changed_at, queued_at, due_at, attempts, attempted_at, attempt_views,
                       lease_until, status, outcome, plex_keys, sent_at, finished_at))

// The connection and person a batch is for.
struct PlexSendPick {
  int64_t connection_id = 0;
  int64_t user_id = 0;
};
BOOST_DESCRIBE_STRUCT(PlexSendPick, (), (connection_id, user_id))

// What decides whether a row is still worth sending, read at that moment.
struct GetPlexSendFactsRow {
  int64_t sending_on = 0;
  int64_t turned_off = 0;
  int64_t watched = 0;
  std::string guard_owner;
  int64_t guard_revision = 0;
};
BOOST_DESCRIBE_STRUCT(GetPlexSendFactsRow, (),
                      (sending_on, turned_off, watched, guard_owner, guard_revision))

class PlexSendWorkerQueries {
 public:
  // The (connection, person) of the earliest due waiting row (then lowest
  // id); kNoRows when nothing is due.
  Result<PlexSendPick> next_due_plex_send(const Context& ctx, std::string_view now) const;
  // The same for the earliest "sending" row whose lease ran out (an empty
  // lease has run out).
  Result<PlexSendPick> next_expired_plex_send(const Context& ctx, std::string_view now) const;
  // Leases the person's due waiting rows of the connection (at most limit,
  // earliest due first): "sending", attempts + 1, the new lease. Answers
  // the leased rows as they are now, in no set order.
  Result<std::vector<PlexSendQueue>> lease_plex_sends(const Context& ctx,
                                                      std::string_view lease_until, int64_t user_id,
                                                      std::string_view now, int64_t connection_id,
                                                      int64_t limit) const;
  // Leases again the person's "sending" rows whose lease ran out.
  Result<std::vector<PlexSendQueue>> lease_stale_plex_sends(const Context& ctx,
                                                            std::string_view lease_until,
                                                            int64_t user_id, std::string_view now,
                                                            int64_t connection_id,
                                                            int64_t limit) const;
  // Empties every lease, so rows left by a stopped process go again at once.
  Status release_plex_send_leases(const Context& ctx) const;
  // kNoRows when the row is gone.
  Result<GetPlexSendFactsRow> get_plex_send_facts(const Context& ctx, int64_t id) const;
  // Keeps the first attempt's time and replaces the views; only while the
  // row is "sending".
  Status mark_plex_send_attempted(const Context& ctx, std::string_view now,
                                  std::string_view attempt_views, int64_t id) const;
  // Done with the outcome, only from "waiting" or "sending"; 0 when the row
  // is gone or was done already.
  Result<int64_t> finish_plex_send(const Context& ctx, std::string_view outcome,
                                   std::string_view plex_keys, std::string_view sent_at,
                                   std::string_view finished_at, int64_t id) const;
  // Waiting again with the hold reason and due time, only from "sending".
  Result<int64_t> wait_plex_send(const Context& ctx, std::string_view due_at,
                                 std::string_view reason, int64_t id) const;
  Result<bool> has_waiting_plex_send(const Context& ctx, int64_t user_id,
                                     std::string_view item_type, int64_t item_id,
                                     int64_t connection_id) const;
  Status delete_plex_send(const Context& ctx, int64_t id) const;
  // At most 500 waiting rows queued before the cut-off, earliest due first.
  Result<std::vector<PlexSendQueue>> list_expired_plex_sends(const Context& ctx,
                                                             std::string_view cutoff) const;
  // Done rows finished before the cut-off; the counts stay.
  Status delete_finished_plex_sends(const Context& ctx, std::string_view cutoff) const;
  Result<PlexSendQueue> get_plex_send(const Context& ctx, int64_t id) const;
};

}  // namespace vc::db
