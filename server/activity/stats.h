// Activity statistics and per-person activity as the API sends them: the
// cards of a period (totals, top lists, peak streams, recent plays, why
// plays were converted), the series per day or month, the weekday-by-hour
// map, and each person's summary and detail. Computed by the Tracker
// (stats.cpp, people.cpp); results for people without viewer limits are
// cached until the statistics generation moves.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "activity/device.h"
#include "activity/history.h"
#include "base/json.h"
#include "base/time.h"

namespace vc::activity {

struct StatsQuery {
  int days = 30;  // 0 or less: all time
  bool by_time = false;
  int64_t user_id = 0;
  int64_t library_id = 0;
  bool conversions = false;
  std::optional<Visible> visible;
};

struct SeriesQuery {
  int days = 30;
  bool by_time = false;
  std::string split = "type";
  std::string bucket = "day";
  int64_t user_id = 0;
  std::optional<Visible> visible;
};

struct StatItem {
  std::string title;
  std::string subtitle;
  std::string poster_path;
  std::optional<int64_t> movie_id, show_id, user_id, device_id;
  int64_t plays = 0;
  int64_t played_ms = 0;
  int64_t users = 0;
  Time last_at;
  static constexpr json::FieldOption json_options[] = {
      {"subtitle", json::kOmitEmpty}, {"poster_path", json::kOmitEmpty},
      {"movie_id", json::kOmitEmpty}, {"show_id", json::kOmitEmpty},
      {"user_id", json::kOmitEmpty},  {"device_id", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(StatItem, (),
                      (title, subtitle, poster_path, movie_id, show_id, user_id, device_id, plays,
                       played_ms, users, last_at))

struct Peak {
  int count = 0;
  std::optional<Time> at;
  std::optional<int> converted;
  static constexpr json::FieldOption json_options[] = {{"at", json::kOmitEmpty},
                                                       {"converted", json::kOmitEmpty}};
  friend bool operator==(const Peak&, const Peak&) = default;
};
BOOST_DESCRIBE_STRUCT(Peak, (), (count, at, converted))

struct Peaks {
  Peak all{.converted = 0};
  Peak direct, remux, transcode;
};
BOOST_DESCRIBE_STRUCT(Peaks, (), (all, direct, remux, transcode))

struct ConversionReason {
  std::string reason;
  int64_t plays = 0;
  friend bool operator==(const ConversionReason&, const ConversionReason&) = default;
};
BOOST_DESCRIBE_STRUCT(ConversionReason, (), (reason, plays))

struct Conversions {
  int64_t plays = 0;
  std::vector<ConversionReason> reasons;
};
BOOST_DESCRIBE_STRUCT(Conversions, (), (plays, reasons))

struct Cards {
  int64_t plays = 0;
  int64_t played_ms = 0;
  std::vector<StatItem> top_shows, top_movies, popular_shows, popular_movies, top_users,
      top_devices;
  Peaks peak;
  std::vector<HistoryRow> recent;
  std::optional<Conversions> conversions;
  static constexpr json::FieldOption json_options[] = {{"conversions", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Cards, (),
                      (plays, played_ms, top_shows, top_movies, popular_shows, popular_movies,
                       top_users, top_devices, peak, recent, conversions))

struct SeriesLine {
  std::string key;
  std::string label;
  std::vector<int64_t> values;
};
BOOST_DESCRIBE_STRUCT(SeriesLine, (), (key, label, values))

struct Series {
  std::vector<std::string> buckets;
  std::vector<SeriesLine> lines;
};
BOOST_DESCRIBE_STRUCT(Series, (), (buckets, lines))

struct Heatmap {
  std::vector<std::vector<int64_t>> values;  // seven rows, Sunday first, of 24 hours
  int64_t max = 0;
};
BOOST_DESCRIBE_STRUCT(Heatmap, (), (values, max))

struct UserSummary {
  UserRef user;
  bool is_admin = false;
  bool record_history = true;
  int playing = 0;
  std::optional<Time> last_seen_at;
  std::optional<HistoryRow> last_played;
  int64_t plays = 0;
  int64_t played_ms = 0;
  int64_t devices = 0;
  static constexpr json::FieldOption json_options[] = {{"last_seen_at", json::kOmitEmpty},
                                                       {"last_played", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(UserSummary, (),
                      (user, is_admin, record_history, playing, last_seen_at, last_played, plays,
                       played_ms, devices))

struct Window {
  std::string label;
  int days = 0;
  int64_t plays = 0;
  int64_t played_ms = 0;
};
BOOST_DESCRIBE_STRUCT(Window, (), (label, days, plays, played_ms))

struct DeviceSummary {
  Device device;
  std::string last_ip;
  std::string network;
  Time first_seen_at, last_seen_at;
  int64_t plays = 0;
  static constexpr json::FieldOption json_options[] = {{"network", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(DeviceSummary, (),
                      (device, last_ip, network, first_seen_at, last_seen_at, plays))

// The summary's keys, then the detail's own.
struct UserDetail {
  UserRef user;
  bool is_admin = false;
  bool record_history = true;
  int playing = 0;
  std::optional<Time> last_seen_at;
  std::optional<HistoryRow> last_played;
  int64_t plays = 0;
  int64_t played_ms = 0;
  int64_t devices = 0;
  std::optional<Time> first_play_at;
  std::vector<Window> windows;
  std::vector<DeviceSummary> device_list;
  std::vector<StatItem> top_shows, top_movies;
  static constexpr json::FieldOption json_options[] = {{"last_seen_at", json::kOmitEmpty},
                                                       {"last_played", json::kOmitEmpty},
                                                       {"first_play_at", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(UserDetail, (),
                      (user, is_admin, record_history, playing, last_seen_at, last_played, plays,
                       played_ms, devices, first_play_at, windows, device_list, top_shows,
                       top_movies))

// The conversion kinds of one play from its stored reasons, quality and
// automatic-quality record.
std::vector<std::string> conversion_kinds(std::string_view reasons, std::string_view quality,
                                          std::string_view auto_json);

// The results computed for people without viewer limits, kept until the
// tracker's statistics generation moves; emptied past 500 entries. A
// result computed across a change of generation is not kept.
class StatsCache {
 public:
  template <class T>
  std::optional<T> get(int64_t version, const std::string& key) {
    std::lock_guard lk(mu_);
    if (version_ != version || entries_.size() > kMost) {
      entries_.clear();
      version_ = version;
    }
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (const T* v = std::any_cast<T>(&it->second)) return *v;
    return std::nullopt;
  }
  template <class T>
  void put(int64_t version, const std::string& key, T value) {
    std::lock_guard lk(mu_);
    if (version_ == version) entries_[key] = std::move(value);
  }

 private:
  static constexpr size_t kMost = 500;
  std::mutex mu_;
  int64_t version_ = -1;                     // guarded by mu_
  std::map<std::string, std::any> entries_;  // guarded by mu_
};

}  // namespace vc::activity
