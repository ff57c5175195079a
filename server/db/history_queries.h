// Statements of play history: pages of finished plays (one row per group of
// resumed plays, or one per play) narrowed by filters and a typed search,
// with a capped count; the plays of one group; the unmatched files a person
// played. The search text reaches SQL only as bound values: words become
// quoted full-text phrases or escaped LIKE patterns, never statement text.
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

// The columns one history row is read from, in statement order.
struct HistoryRowColumns {
  int64_t id = 0;
  int64_t group_id = 0;
  int64_t group_count = 1;
  std::string started_at, group_started_at, stopped_at;
  std::optional<int64_t> user_id;
  std::string user_name;
  std::optional<int64_t> device_id;
  std::string device_name, device_product, device_platform;
  std::string ip, network;
  std::optional<int64_t> media_file_id;
  std::string mode;
  int64_t played_ms = 0, group_played_ms = 0, paused_ms = 0;
  int64_t end_position_ms = 0, max_position_ms = 0, duration_ms = 0;
  bool completed = false;
  std::string end_reason;
  std::string item_type;
  int64_t item_id = 0;
  std::optional<int64_t> movie_id, show_id, library_id;
  std::string title, show_title;
  std::optional<int64_t> season_number, episode_number, year;
  std::string poster_path, art_path;
  std::string reasons, source, stream, encoder, quality, auto_json;
  int64_t bytes_sent = 0, buffering_ms = 0, start_position_ms = 0;
};
BOOST_DESCRIBE_STRUCT(HistoryRowColumns, (),
                      (id, group_id, group_count, started_at, group_started_at, stopped_at, user_id,
                       user_name, device_id, device_name, device_product, device_platform, ip,
                       network, media_file_id, mode, played_ms, group_played_ms, paused_ms,
                       end_position_ms, max_position_ms, duration_ms, completed, end_reason,
                       item_type, item_id, movie_id, show_id, library_id, title, show_title,
                       season_number, episode_number, year, poster_path, art_path, reasons, source,
                       stream, encoder, quality, auto_json, bytes_sent, buffering_ms,
                       start_position_ms))

// A limited viewer's reach over plays: titles by their visible titles, and
// the unmatched files in `files_json` (a JSON array of media file ids).
struct HistoryReach {
  int64_t user_id = 0;
  std::string files_json = "[]";
};

// What a history page asks. Times are format_time text; empty for no bound.
struct HistoryQuery {
  std::string q;  // typed search; empty for none
  int64_t user_id = 0;
  int64_t device_id = 0;
  std::string type;
  int64_t library_id = 0;
  std::string mode, network;
  std::string started_from, started_before;
  std::optional<bool> completed;
  int64_t movie_id = 0, show_id = 0, episode_id = 0;  // the episode wins, then the movie
  bool ungrouped = false;
  // The page after this row (its started_at text and play id).
  std::optional<std::pair<std::string, int64_t>> after;
  int limit = 50;
  std::optional<HistoryReach> reach;
  bool no_total = false;
};

// Matching rows are counted up to this many.
inline constexpr int64_t kHistoryCountCap = 10'000;

struct HistoryRows {
  std::vector<HistoryRowColumns> rows;  // at most limit
  bool more = false;                    // another page follows the last row
  int64_t total = 0;
  bool total_capped = false;
  int64_t played_ms = 0;  // 0 when the total is capped
};

// The visibility test of a limited viewer over `plays p`, with its two
// bound values (the viewer's id, then the JSON list of files).
std::string history_reach_condition();

class HistoryQueries {
 public:
  // One page, newest start first (ties by the higher play id). A search that
  // yields nothing to look for gives an empty page.
  Result<HistoryRows> history_page(const Context& ctx, const HistoryQuery& query) const;
  // The finished plays of a group, oldest first; user_id 0 for anyone's.
  Result<std::vector<HistoryRowColumns>> history_group(const Context& ctx, int64_t group_id,
                                                       int64_t user_id) const;
  // The files of a person's plays of unmatched files that are still there.
  Result<std::vector<int64_t>> played_unmatched_files(const Context& ctx, int64_t user_id) const;
};

// The LIKE pattern text with its wildcards and the escape itself escaped
// (for "ESCAPE '\'").
std::string like_escape(std::string_view text);

}  // namespace vc::db
