// Statements of the switches and status of sending watched marks to Plex:
// the admin's switch on a link, the person's own switch, Send again, the
// counts and examples the status records are built from, and the rows a
// check of earlier marks queues to go at once.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

// A link of the connection with the person's name and own switch.
struct ListPlexSendLinksRow {
  int64_t user_id = 0;
  std::string user_name;
  int64_t plex_user_id = 0;
  std::string kind;
  int64_t send_watched = 0;
  int64_t turned_off = 0;
};
BOOST_DESCRIBE_STRUCT(ListPlexSendLinksRow, (),
                      (user_id, user_name, plex_user_id, kind, send_watched, turned_off))

// A person's link on one connection, with the server's name and the name
// of the admin who last set the switch ('' when gone or never).
struct ListPlexUserSendLinksRow {
  int64_t connection_id = 0;
  std::string server_name;
  int64_t send_watched = 0;
  std::string set_by_name;
};
BOOST_DESCRIBE_STRUCT(ListPlexUserSendLinksRow, (),
                      (connection_id, server_name, send_watched, set_by_name))

struct CountPlexSendsByOutcomeRow {
  std::string status;
  std::string outcome;
  int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(CountPlexSendsByOutcomeRow, (), (status, outcome, count))

struct PlexSendCountsRow {
  int64_t sent = 0;
  int64_t already_watched = 0;
  int64_t not_on_plex = 0;
  int64_t needs_closer_match = 0;
  int64_t no_access = 0;
  int64_t couldnt_send = 0;
  int64_t dropped = 0;
};
BOOST_DESCRIBE_STRUCT(PlexSendCountsRow, (),
                      (sent, already_watched, not_on_plex, needs_closer_match, no_access,
                       couldnt_send, dropped))

// A done row with the local item's title ('' and zeros when it is gone).
struct ListPlexSendExamplesRow {
  int64_t id = 0;
  std::string outcome;
  std::string kind;
  std::string item_type;
  int64_t item_id = 0;
  std::string title;
  std::string show;
  int64_t season = 0;
  int64_t episode = 0;
  std::string finished_at;
};
BOOST_DESCRIBE_STRUCT(ListPlexSendExamplesRow, (),
                      (id, outcome, kind, item_type, item_id, title, show, season, episode,
                       finished_at))

struct CountRetryablePlexSendsRow {
  int64_t user_id = 0;
  int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(CountRetryablePlexSendsRow, (), (user_id, count))

// One mark a check found to send at once.
struct InsertPlexSendNowParams {
  int64_t connection_id = 0;
  int64_t user_id = 0;
  int64_t plex_user_id = 0;
  std::string item_type;
  int64_t item_id = 0;
  int64_t revision = 0;
  std::string now;
};

// A local watched item of a person with its guard ('' and 0 without one).
struct ListLocalWatchedRow {
  std::string item_type;
  int64_t item_id = 0;
  std::string guard_owner;
  int64_t guard_revision = 0;
};
BOOST_DESCRIBE_STRUCT(ListLocalWatchedRow, (), (item_type, item_id, guard_owner, guard_revision))

// The local titles of an item ('' and zeros for what is gone).
struct GetPlexSendItemTitleRow {
  std::string title;
  std::string show;
  int64_t season = 0;
  int64_t episode = 0;
};
BOOST_DESCRIBE_STRUCT(GetPlexSendItemTitleRow, (), (title, show, season, episode))

class PlexSendStatusQueries {
 public:
  // Every link of the connection, by Plex user id.
  Result<std::vector<ListPlexSendLinksRow>> list_plex_send_links(const Context& ctx,
                                                                 int64_t connection_id) const;
  // The person's links on every connection, by connection id.
  Result<std::vector<ListPlexUserSendLinksRow>> list_plex_user_send_links(const Context& ctx,
                                                                          int64_t user_id) const;
  // The person's waiting and sending rows, and done ones finished at or
  // after the cut-off, by status and outcome.
  Result<std::vector<CountPlexSendsByOutcomeRow>> count_plex_sends_by_outcome(
      const Context& ctx, int64_t connection_id, int64_t user_id, std::string_view cutoff) const;
  // kNoRows before anything was counted.
  Result<PlexSendCountsRow> get_plex_send_counts(const Context& ctx, int64_t connection_id,
                                                 int64_t user_id) const;
  // Latest finished first, then highest id.
  Result<std::vector<ListPlexSendExamplesRow>> list_plex_send_examples(
      const Context& ctx, int64_t connection_id, int64_t user_id, std::string_view outcome,
      std::string_view cutoff, int64_t limit) const;
  // Per person (user 0: everyone) the "couldnt_send" rows with no waiting
  // row of the same item.
  Result<std::vector<CountRetryablePlexSendsRow>> count_retryable_plex_sends(const Context& ctx,
                                                                             int64_t connection_id,
                                                                             int64_t user_id) const;
  // Those rows wait again from now, attempts 0; the first try's time and
  // views stay.
  Result<int64_t> retry_plex_sends(const Context& ctx, std::string_view now, int64_t connection_id,
                                   int64_t user_id) const;
  // The admin's switch on the link; set_by and the time change only with
  // the value. Answers 1 while the link exists, whether or not it changed.
  Result<int64_t> set_plex_send_switch(const Context& ctx, bool on, std::optional<int64_t> set_by,
                                       std::string_view now, int64_t connection_id,
                                       int64_t user_id) const;
  // Whether the person turned sending off for themselves.
  Result<bool> plex_send_turned_off(const Context& ctx, int64_t user_id) const;
  Status set_plex_send_preference(const Context& ctx, int64_t user_id, bool off,
                                  std::string_view now) const;
  // A "mark" row due at once; 0 (and nothing written) where a waiting row
  // of the person, item and connection exists.
  Result<int64_t> insert_plex_send_now(const Context& ctx, const InsertPlexSendNowParams& p) const;
  // The person's completed movies and episodes of the library.
  Result<std::vector<ListLocalWatchedRow>> list_local_watched(const Context& ctx, int64_t user_id,
                                                              int64_t library_id) const;
  // Always one row.
  Result<GetPlexSendItemTitleRow> get_plex_send_item_title(const Context& ctx,
                                                           std::string_view item_type,
                                                           int64_t item_id) const;
};

}  // namespace vc::db
