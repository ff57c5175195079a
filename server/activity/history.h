// Play history as people read it: the query (Filter), one row per group of
// resumed plays or per play (HistoryRow), a page with its capped count and
// cursor, and a limited viewer's reach (Visible). The statements are
// db/history_queries.h; the Tracker's history methods map between the two.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/device.h"
#include "activity/records.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace vc::db {
struct HistoryReach;
}

namespace vc::activity {

// What history keeps of a play's automatic quality.
struct PlayAuto {
  bool on = false;
  std::string step;
  bool floor = false;
  std::vector<AutoSwitch> switches;
};
BOOST_DESCRIBE_STRUCT(PlayAuto, (), (on, step, floor, switches))

// A limited viewer's reach: titles by their visible titles, and the files
// of unmatched plays they may still see.
struct Visible {
  int64_t user_id = 0;
  std::vector<int64_t> files;
  db::HistoryReach reach() const;
};

struct Filter {
  std::string q;
  int64_t user_id = 0;  // 0 everyone; no person has -1
  int64_t device_id = 0;
  std::string type;  // movie, episode, file; "" all
  int64_t library_id = 0;
  std::string mode, network;
  std::string from, to;  // "YYYY-MM-DD" local days; unreadable: no bound
  std::optional<bool> completed;
  int64_t movie_id = 0, show_id = 0, episode_id = 0;
  bool ungrouped = false;
  std::string cursor;
  int limit = 50;  // 1..500, anything else 50
  std::optional<Visible> visible;
  bool no_total = false;
};

// The stream detail of a play in a group listing.
struct PlayExtra {
  Stream stream;
  std::optional<PlayAuto> auto_quality;
  int64_t bytes_sent = 0;
  int64_t buffering_ms = 0;
  int64_t start_position_ms = 0;
  static constexpr json::FieldOption json_options[] = {{"auto_quality", json::kOmitEmpty, "auto"}};
};
BOOST_DESCRIBE_STRUCT(PlayExtra, (),
                      (stream, auto_quality, bytes_sent, buffering_ms, start_position_ms))

struct HistoryRow {
  int64_t id = 0;
  int64_t group_id = 0;
  int64_t group_count = 1;
  Time started_at, group_started_at, stopped_at;
  UserRef user;
  std::optional<Device> device;
  std::string ip;
  std::string network;
  Item item;
  std::optional<int64_t> file_id;
  std::string mode;
  int64_t played_ms = 0, paused_ms = 0, position_ms = 0, duration_ms = 0;
  int percent = 0;
  bool completed = false;
  std::string end_reason;
  std::optional<PlayExtra> detail;
  static constexpr json::FieldOption json_options[] = {
      {"device", json::kOmitEmpty},
      {"file_id", json::kOmitEmpty},
      {"detail", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(HistoryRow, (),
                      (id, group_id, group_count, started_at, group_started_at, stopped_at, user,
                       device, ip, network, item, file_id, mode, played_ms, paused_ms, position_ms,
                       duration_ms, percent, completed, end_reason, detail))

struct Page {
  std::vector<HistoryRow> items;
  std::string next_cursor;  // "" on the last page
  int64_t total = 0;
  bool total_capped = false;
  int64_t played_ms = 0;
  static constexpr json::FieldOption json_options[] = {{"next_cursor", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Page, (), (items, next_cursor, total, total_capped, played_ms))

// A cursor that does not read.
inline const Sentinel kInvalidCursor{ErrorKind::Invalid, "invalid cursor"};

// URL-safe base64 (no padding) of "start|id".
std::string encode_cursor(std::string_view started_at, int64_t play_id);
std::optional<std::pair<std::string, int64_t>> decode_cursor(std::string_view cursor);

// The stored text of the local midnight that starts `day` ("YYYY-MM-DD")
// plus extra_days; none when the day does not read.
std::optional<std::string> day_start(std::string_view day, int extra_days);

}  // namespace vc::activity
