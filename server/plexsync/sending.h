// The records of the sending switches and status: per connection for
// admins, per person for their own settings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "plex/client.h"
#include "plexsync/json_keys.h"

namespace vc::plexsync {

struct PlexSendCounts {
  int64_t sent = 0;
  int64_t already_watched = 0;
  int64_t not_on_plex = 0;
  int64_t needs_closer_match = 0;
  int64_t no_access = 0;
  int64_t couldnt_send = 0;
  int64_t dropped = 0;
  friend bool operator==(const PlexSendCounts&, const PlexSendCounts&) = default;
};
BOOST_DESCRIBE_STRUCT(PlexSendCounts, (),
                      (sent, already_watched, not_on_plex, needs_closer_match, no_access,
                       couldnt_send, dropped))

struct PlexSendExample {
  std::string outcome;
  std::string kind;
  std::string item_type;
  int64_t item_id = 0;
  std::string title;
  std::string show;
  int64_t season = 0;
  int64_t episode = 0;
  Time at;
};
BOOST_DESCRIBE_STRUCT(PlexSendExample, (),
                      (outcome, kind, item_type, item_id, title, show, season, episode, at))

struct PlexSendingPerson {
  int64_t user_id = 0;
  std::string user_name;
  int64_t plex_user_id = 0;
  std::string kind;
  bool enabled = false;
  bool turned_off = false;
  bool sending = false;
  std::string status;  // "ready", "on_hold", "needs_pin", "access_refused", "retrying"
  int64_t waiting = 0;
  int64_t retryable = 0;
  PlexSendCounts last_week;
  PlexSendCounts total;
  std::vector<PlexSendExample> examples;
};
BOOST_DESCRIBE_STRUCT(PlexSendingPerson, (),
                      (user_id, user_name, plex_user_id, kind, enabled, turned_off, sending, status,
                       waiting, retryable, last_week, total, examples))

struct PlexSending {
  int64_t connection_id = 0;
  int64_t generation = 0;
  std::string status;  // the connection's
  int64_t waiting = 0;
  std::vector<PlexSendingPerson> people;
};
BOOST_DESCRIBE_STRUCT(PlexSending, (), (connection_id, generation, status, waiting, people))

struct MyPlexSending {
  bool available = false;
  bool on = true;
  bool sending = false;
  std::string server;
  std::string turned_on_by;
  std::string status;
  int64_t waiting = 0;
  PlexSendCounts last_week;
  std::vector<PlexSendExample> recent;
};
BOOST_DESCRIBE_STRUCT(MyPlexSending, (),
                      (available, on, sending, server, turned_on_by, status, waiting, last_week,
                       recent))

struct PlexSendingSwitch {
  int64_t user_id = 0;
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(PlexSendingSwitch, (), (user_id, enabled))

// The outcomes of a done row, in the order examples are gathered.
inline constexpr std::string_view kSendOutcomes[] = {
    "sent",      "already_watched", "not_on_plex", "needs_closer_match",
    "no_access", "couldnt_send",    "dropped"};

struct PlexSendCheckCounts {
  int64_t will_send = 0;
  int64_t already_watched = 0;
  int64_t not_on_plex = 0;
  int64_t needs_closer_match = 0;
  int64_t no_access = 0;
  int64_t from_plex = 0;
  friend bool operator==(const PlexSendCheckCounts&, const PlexSendCheckCounts&) = default;
};
BOOST_DESCRIBE_STRUCT(PlexSendCheckCounts, (),
                      (will_send, already_watched, not_on_plex, needs_closer_match, no_access,
                       from_plex))

struct PlexSendCheckExample {
  std::string category;
  std::string item_type;
  int64_t item_id = 0;
  std::string title;
  std::string show;
  int64_t season = 0;
  int64_t episode = 0;
};
BOOST_DESCRIBE_STRUCT(PlexSendCheckExample, (),
                      (category, item_type, item_id, title, show, season, episode))

struct PlexSendCheckPerson {
  int64_t user_id = 0;
  std::string user_name;
  int64_t plex_user_id = 0;
  std::string status;  // "complete", "incomplete", "failed"
  std::string reason;
  PlexSendCheckCounts counts;
  std::vector<PlexSendCheckExample> examples;
};
BOOST_DESCRIBE_STRUCT(PlexSendCheckPerson, (),
                      (user_id, user_name, plex_user_id, status, reason, counts, examples))

struct PlexSendCheck {
  std::string id;
  std::string status;  // "running", "complete", "failed", "stale", "sent"
  std::string reason;
  int64_t generation = 0;
  Time started_at;
  std::optional<Time> finished_at;
  std::optional<Time> expires_at;
  std::vector<PlexSendCheckPerson> people;
  static constexpr json::FieldOption json_options[] = {{"reason", json::kOmitEmpty},
                                                       {"finished_at", json::kOmitEmpty},
                                                       {"expires_at", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PlexSendCheck, (),
                      (id, status, reason, generation, started_at, finished_at, expires_at, people))

// A mark a check would send.
struct CheckedMark {
  int64_t user_id = 0;
  int64_t plex_user_id = 0;
  std::string item_type;
  int64_t item_id = 0;
  int64_t revision = 0;
};

// One usable index row of an item.
struct CheckEntry {
  int64_t section = 0;
  int64_t rating_key = 0;
  std::string match;
};

// Higher needs more doing; an unknown status is 0.
int send_status_severity(std::string_view status);
// A person's status on a connection from its state and the reasons their
// waiting and sending rows hold.
std::string send_status(bool clean, int64_t waiting, const std::vector<std::string>& reasons);
// The category of one local watched mark in a check: "fromPlex" under an
// import's guard, else by its index entries and the person's Plex items
// read by (section, rating key).
std::string check_item(std::string_view guard_owner, const std::set<int64_t>& visible,
                       const std::map<std::pair<int64_t, int64_t>, plex::Item>& read,
                       const std::vector<CheckEntry>& entries);

}  // namespace vc::plexsync
