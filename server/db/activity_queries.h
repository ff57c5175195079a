// Statements of the activity store: the plays rows of recorded plays, the
// devices and history items they point at, the grouping of resumed plays
// and the daily and monthly totals. Times are format_time text. Id lists
// travel as one JSON array read with json_each, so no list meets SQLite's
// limit on statement variables.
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

// A history item snapshot (history_items without id and updated_at).
struct HistoryItemRow {
  std::string item_type;
  int64_t item_id = 0;
  std::optional<int64_t> movie_id, show_id, library_id;
  std::string title, show_title;
  std::optional<int64_t> season_number, episode_number, year;
  std::string poster_path, art_path;
};

// The columns of a new plays row.
struct NewPlayRow {
  std::string public_id;
  int64_t user_id = 0;
  std::string user_name;
  std::optional<int64_t> device_id;
  int64_t history_item_id = 0;
  std::optional<int64_t> media_file_id;
  std::optional<int64_t> library_id;
  std::string item_type;
  std::optional<int64_t> show_id;
  std::string state;
  std::string started_at;
  int64_t start_position_ms = 0, end_position_ms = 0, max_position_ms = 0, duration_ms = 0;
  std::string mode, reasons, source, stream, encoder, quality;
  std::string ip, network;
  std::string local_day;
  int64_t local_hour = 0, local_weekday = 0;
};

// The changing columns of an open plays row.
struct PlayRowUpdate {
  int64_t id = 0;
  std::string state;
  std::string last_seen_at;
  int64_t played_ms = 0, paused_ms = 0, buffering_ms = 0;
  int64_t start_position_ms = 0, end_position_ms = 0, max_position_ms = 0, duration_ms = 0;
  bool completed = false;
  std::string mode, reasons, source, stream, encoder, quality;
  int64_t bytes_sent = 0;
  std::string auto_json;  // the automatic-quality record; "" for none
};

struct PlayKeepFacts {
  int64_t played_ms = 0;
  bool completed = false;
};
BOOST_DESCRIBE_STRUCT(PlayKeepFacts, (), (played_ms, completed))

struct OpenPlay {
  int64_t id = 0;
  std::string last_seen_at;
};
BOOST_DESCRIBE_STRUCT(OpenPlay, (), (id, last_seen_at))

// What grouping reads of a just-finished row.
struct PlayGroupFacts {
  std::optional<int64_t> user_id;
  int64_t history_item_id = 0;
  int64_t start_position_ms = 0;
  int64_t played_ms = 0;
  std::string started_at;
  std::string local_day;
};
BOOST_DESCRIBE_STRUCT(PlayGroupFacts, (),
                      (user_id, history_item_id, start_position_ms, played_ms, started_at,
                       local_day))

// The newest row of the group a resumed play may continue.
struct PreviousGroup {
  int64_t id = 0;
  int64_t group_id = 0;
  int64_t group_count = 0;
  std::string group_started_at;
  int64_t group_played_ms = 0;
  int64_t end_position_ms = 0;
  bool completed = false;
  std::string local_day;
};
BOOST_DESCRIBE_STRUCT(PreviousGroup, (),
                      (id, group_id, group_count, group_started_at, group_played_ms,
                       end_position_ms, completed, local_day))

struct GroupMember {
  int64_t id = 0;
  std::string started_at;
  int64_t played_ms = 0;
  std::string local_day;
};
BOOST_DESCRIBE_STRUCT(GroupMember, (), (id, started_at, played_ms, local_day))

struct GroupDay {
  std::optional<int64_t> group_id;
  std::string local_day;
};
BOOST_DESCRIBE_STRUCT(GroupDay, (), (group_id, local_day))

// The stream columns of a stored play.
struct StoredStream {
  std::string mode, reasons, source, stream, encoder, quality;
};
BOOST_DESCRIBE_STRUCT(StoredStream, (), (mode, reasons, source, stream, encoder, quality))

class ActivityQueries {
 public:
  // kNoRows when the person does not exist.
  Result<int64_t> user_exists(const Context& ctx, int64_t user_id) const;
  // The devices row of (user, key), made or refreshed; its id.
  Result<int64_t> upsert_device(const Context& ctx, int64_t user_id, std::string_view key,
                                std::string_view name, std::string_view product,
                                std::string_view platform, std::string_view version,
                                std::string_view last_ip, std::string_view seen_at) const;
  Result<int64_t> upsert_history_item(const Context& ctx, const HistoryItemRow& item,
                                      std::string_view updated_at) const;
  Result<int64_t> insert_play(const Context& ctx, const NewPlayRow& row) const;
  // The person's earlier row of a play id that comes back gives the id up
  // to the new row, keeping a form no play id has (the id, "~", its row
  // id), so the id's log and stream follow the play that carries it now.
  // Another person's row keeps it: nobody takes over someone else's play.
  Status release_play_public_id(const Context& ctx, std::string_view public_id,
                                int64_t user_id) const;
  // Changes only an open row; a finished one is never touched.
  Status update_play(const Context& ctx, const PlayRowUpdate& u) const;
  Result<PlayKeepFacts> play_keep_facts(const Context& ctx, int64_t id) const;
  Status delete_play(const Context& ctx, int64_t id) const;
  // Stops the row and raises its device's last_seen_at to the end time.
  Status stop_play_row(const Context& ctx, int64_t id, std::string_view stopped_at,
                       std::string_view reason) const;
  Result<PlayGroupFacts> play_group_facts(const Context& ctx, int64_t id) const;
  // kNoRows when the person has no earlier group of the item.
  Result<PreviousGroup> previous_group(const Context& ctx, int64_t id, int64_t user_id,
                                       int64_t history_item_id, std::string_view started_at) const;
  Status join_group(const Context& ctx, int64_t id, const PreviousGroup& prev,
                    int64_t played_ms) const;
  Status own_group(const Context& ctx, int64_t id) const;
  // The finished rows of a group, oldest start first.
  Result<std::vector<GroupMember>> group_members(const Context& ctx, int64_t group_id) const;
  // Every row of the list joins the group of the first; the last is newest.
  Status set_group(const Context& ctx, const std::vector<GroupMember>& members) const;
  Status rebuild_day(const Context& ctx, std::string_view day) const;
  Status rebuild_month(const Context& ctx, std::string_view month) const;
  Result<std::vector<OpenPlay>> open_plays(const Context& ctx) const;
  // kNoRows when the person has no play with that public id.
  Result<StoredStream> stored_stream(const Context& ctx, std::string_view public_id,
                                     int64_t user_id) const;
  // The finished rows named by id or by group id (JSON arrays of ids).
  Result<std::vector<GroupDay>> selected_group_days(const Context& ctx, std::string_view ids_json,
                                                    std::string_view groups_json) const;
  Result<int64_t> delete_selected(const Context& ctx, std::string_view ids_json,
                                  std::string_view groups_json) const;
  Result<std::vector<int64_t>> groups_before(const Context& ctx, std::string_view day) const;
  Result<int64_t> delete_finished_before(const Context& ctx, std::string_view day) const;
  Status delete_totals_before(const Context& ctx, std::string_view day) const;
  // The finished plays of days before `day`: what a trim at that cut-off
  // deletes. Counted in indexes only.
  Result<int64_t> count_finished_before(const Context& ctx, std::string_view day) const;
  // The plays of a library, open ones included, counted in the covering
  // statistics index.
  Result<int64_t> count_library_plays(const Context& ctx, int64_t library_id) const;
};

}  // namespace vc::db
