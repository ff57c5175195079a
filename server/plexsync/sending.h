// The records of the sending switches and status: per connection for
// admins, per person for their own settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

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

struct PlexSending {
  int64_t connection_id = 0;
  int64_t generation = 0;
  std::string status;  // the connection's
  int64_t waiting = 0;
  std::vector<PlexSendingPerson> people;
};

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

struct PlexSendingSwitch {
  int64_t user_id = 0;
  bool enabled = false;
};

// The outcomes of a done row, in the order examples are gathered.
inline constexpr std::string_view kSendOutcomes[] = {
    "sent",      "already_watched", "not_on_plex", "needs_closer_match",
    "no_access", "couldnt_send",    "dropped"};

// Higher needs more doing; an unknown status is 0.
int send_status_severity(std::string_view status);
// A person's status on a connection from its state and the reasons their
// waiting and sending rows hold.
std::string send_status(bool clean, int64_t waiting, const std::vector<std::string>& reasons);

}  // namespace vc::plexsync
