// Statements over each play's own log: the lines the server wrote while
// serving it and the one explanation made of them. A play logs before its
// plays row exists, so its lines are kept under the play's public id and
// leave with the row by trigger; logs of plays that never got a row are
// pruned. The explanation is kept under the row's id, first writer wins.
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

// A play_log_plays row: the log's header.
struct PlayLogPlay {
  std::string play;
  std::string started_at;
  int64_t next_n = 1;  // the number the next line gets
  int64_t kept = 0;    // how many lines are stored
};
BOOST_DESCRIBE_STRUCT(PlayLogPlay, (), (play, started_at, next_n, kept))

// A play_log_lines row.
struct PlayLogLine {
  std::string play;
  int64_t n = 0;
  std::string at;
  int64_t level = 0;
  std::string area;
  std::string line;
  std::optional<std::string> data;  // a wait's JSON; NULL for every other line
};
BOOST_DESCRIBE_STRUCT(PlayLogLine, (), (play, n, at, level, area, line, data))

struct AddPlayLogLineParams {
  std::string play;
  int64_t n = 0;
  std::string at;
  int64_t level = 0;
  std::string area;
  std::string line;
  std::optional<std::string> data;
};

// A play_explanations row.
struct PlayExplanationRow {
  int64_t play_id = 0;
  std::string body;
  std::string made_at;
};
BOOST_DESCRIBE_STRUCT(PlayExplanationRow, (), (play_id, body, made_at))

// A play with what its explanation may send: its device's product, platform
// and name (empty without a device) and its file (empty path without one).
struct PlayForLog {
  int64_t id = 0;
  std::string public_id;
  std::string user_name;
  std::string item_type;
  std::string state;
  std::string started_at;
  std::optional<std::string> stopped_at;
  int64_t played_ms = 0;
  int64_t paused_ms = 0;
  int64_t buffering_ms = 0;
  int64_t start_position_ms = 0;
  int64_t end_position_ms = 0;
  int64_t max_position_ms = 0;
  int64_t duration_ms = 0;
  int64_t completed = 0;
  std::optional<std::string> end_reason;
  std::string mode;
  std::string reasons;
  std::string source;
  std::string stream;
  std::string encoder;
  std::string quality;
  int64_t bytes_sent = 0;
  std::string network;
  std::string auto_quality;  // the column auto
  std::string device_product;
  std::string device_platform;
  std::string device_name;
  std::string file_path;
  std::optional<std::string> file_probe;
  std::optional<std::string> file_container;
};
BOOST_DESCRIBE_STRUCT(PlayForLog, (),
                      (id, public_id, user_name, item_type, state, started_at, stopped_at,
                       played_ms, paused_ms, buffering_ms, start_position_ms, end_position_ms,
                       max_position_ms, duration_ms, completed, end_reason, mode, reasons, source,
                       stream, encoder, quality, bytes_sent, network, auto_quality, device_product,
                       device_platform, device_name, file_path, file_probe, file_container))

class PlayLogQueries {
 public:
  // Inserts the play's header (next_n 1, kept 0) or keeps the one there;
  // either way the stored header.
  Result<PlayLogPlay> start_play_log(const Context& ctx, std::string_view play,
                                     std::string_view started_at) const;
  // Fails on the primary key when the play already has that number.
  Status add_play_log_line(const Context& ctx, const AddPlayLogLineParams& p) const;
  // The play's smallest line number above n; 0 when there is none.
  Result<int64_t> first_play_log_line_after(const Context& ctx, std::string_view play,
                                            int64_t n) const;
  Status delete_play_log_line(const Context& ctx, std::string_view play, int64_t n) const;
  Status set_play_log_count(const Context& ctx, int64_t next_n, int64_t kept,
                            std::string_view play) const;
  // Every line of the play by number.
  Result<std::vector<PlayLogLine>> list_play_log(const Context& ctx, std::string_view play) const;
  // Deletes the logs started before the time whose play has no plays row;
  // how many went.
  Result<int64_t> prune_orphan_play_logs(const Context& ctx, std::string_view before) const;
  // kNoRows when there is no such play.
  Result<PlayForLog> get_play_for_log(const Context& ctx, int64_t play_id) const;
  // kNoRows when the play has none.
  Result<PlayExplanationRow> get_play_explanation(const Context& ctx, int64_t play_id) const;
  // Inserts; an explanation already kept stays as it is.
  Status put_play_explanation(const Context& ctx, int64_t play_id, std::string_view body,
                              std::string_view made_at) const;
  // Replaces whatever is kept (an explanation that no longer reads).
  Status replace_play_explanation(const Context& ctx, int64_t play_id, std::string_view body,
                                  std::string_view made_at) const;
};

}  // namespace vc::db
