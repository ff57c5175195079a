// Statements of the activity statistics and per-person activity: the card
// scan over the covering index, the conversion rows over their partial
// index, the daily and monthly series, the weekday-by-hour counts and the
// per-person summaries. Every statement is fixed text; the split column is
// chosen from a fixed table and everything else is a bound value.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "db/history_queries.h"

namespace vc::db {

// Which plays a statistic reads: started at or after `since` (format_time
// text; "" for all), of one person and one library when not 0, within a
// limited viewer's reach when set.
struct StatsScope {
  std::string since;
  int64_t user_id = 0;
  int64_t library_id = 0;
  std::optional<HistoryReach> reach;
};

struct StatsScanRow {
  std::optional<int64_t> user_id;
  int64_t history_item_id = 0;
  std::optional<int64_t> show_id;
  std::optional<int64_t> device_id;
  bool movie = false;
  int64_t mode_class = 0;  // 0 direct, 1 remux, 2 audio or transcode
  int64_t played_ms = 0;
  int64_t group_latest = 0;
  Time started_at;
  std::optional<Time> stopped_at;
};
BOOST_DESCRIBE_STRUCT(StatsScanRow, (),
                      (user_id, history_item_id, show_id, device_id, movie, mode_class, played_ms,
                       group_latest, started_at, stopped_at))

struct ConversionRow {
  std::string reasons, quality, auto_json;
};
BOOST_DESCRIBE_STRUCT(ConversionRow, (), (reasons, quality, auto_json))

struct StatShow {
  std::string show_title, poster_path;
};
BOOST_DESCRIBE_STRUCT(StatShow, (), (show_title, poster_path))

struct StatMovie {
  std::optional<int64_t> movie_id;
  std::string title;
  std::optional<int64_t> year;
  std::string poster_path;
};
BOOST_DESCRIBE_STRUCT(StatMovie, (), (movie_id, title, year, poster_path))

struct StatDevice {
  std::string name, platform;
  std::optional<std::string> owner;
};
BOOST_DESCRIBE_STRUCT(StatDevice, (), (name, platform, owner))

struct SeriesCell {
  std::string bucket;
  std::string key;
  int64_t value = 0;
};
BOOST_DESCRIBE_STRUCT(SeriesCell, (), (bucket, key, value))

struct HeatCell {
  int64_t weekday = 0, hour = 0, value = 0;
};
BOOST_DESCRIBE_STRUCT(HeatCell, (), (weekday, hour, value))

struct PersonTotals {
  int64_t id = 0;
  std::string name;
  bool is_admin = false;
  bool record_history = true;
  int64_t plays = 0, played_ms = 0, devices = 0;
  std::optional<std::string> last_seen_at;
};
BOOST_DESCRIBE_STRUCT(PersonTotals, (),
                      (id, name, is_admin, record_history, plays, played_ms, devices, last_seen_at))

struct PlaySums {
  int64_t plays = 0, played_ms = 0;
};
BOOST_DESCRIBE_STRUCT(PlaySums, (), (plays, played_ms))

struct PersonDevice {
  int64_t id = 0;
  std::string name, product, platform, version, last_ip, first_seen_at, last_seen_at;
  int64_t plays = 0;
};
BOOST_DESCRIBE_STRUCT(PersonDevice, (),
                      (id, name, product, platform, version, last_ip, first_seen_at, last_seen_at,
                       plays))

// The series splits and their plays columns.
enum class SeriesSplit { Type, Mode, User, Network };
SeriesSplit series_split(std::string_view name);  // anything unknown: Type

struct SeriesQuery {
  bool months = false;
  std::string start_day;  // YYYY-MM-DD
  SeriesSplit split = SeriesSplit::Type;
  bool by_time = false;
  int64_t user_id = 0;
  std::optional<HistoryReach> reach;  // set: read plays rather than the totals
};

class ActivityStatsQueries {
 public:
  Status stats_scan(const Context& ctx, const StatsScope& s,
                    const std::function<Status(const StatsScanRow&)>& fn) const;
  Status conversion_rows(const Context& ctx, const StatsScope& s,
                         const std::function<Status(const ConversionRow&)>& fn) const;
  // kNoRows when the thing is gone.
  Result<StatShow> stat_show(const Context& ctx, int64_t show_id) const;
  Result<StatMovie> stat_movie(const Context& ctx, int64_t history_item_id) const;
  Result<StatDevice> stat_device(const Context& ctx, int64_t device_id) const;
  Result<std::string> stat_user_name(const Context& ctx, int64_t user_id) const;
  // The first local day of the daily totals; kNoRows when there are none.
  Result<std::string> first_total_day(const Context& ctx) const;
  Result<std::vector<SeriesCell>> series_cells(const Context& ctx, const SeriesQuery& q) const;
  Result<std::vector<HeatCell>> heat_cells(const Context& ctx, std::string_view since, bool by_time,
                                           int64_t user_id,
                                           const std::optional<HistoryReach>& reach) const;

  // Per person: every account with its all-time totals, its devices and
  // their newest sighting, by name without regard to case.
  Result<std::vector<PersonTotals>> person_totals(const Context& ctx) const;
  // Plays (group_latest) and time of the person's plays since `since`
  // ("" all), finished only when asked, within the reach when set.
  Result<PlaySums> person_sums(const Context& ctx, int64_t user_id, std::string_view since,
                               bool finished_only, const std::optional<HistoryReach>& reach) const;
  Result<std::vector<PersonDevice>> person_devices(const Context& ctx, int64_t user_id,
                                                   const std::optional<HistoryReach>& reach) const;
  // The start of the person's first play; "" with none.
  Result<std::string> first_play_at(const Context& ctx, int64_t user_id) const;
};

}  // namespace vc::db
