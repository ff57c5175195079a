// What the apps say of one library title, for its pages: which Radarr or
// Sonarr holds it, what they monitor and what is downloading. The pages
// reach it through TitleStates, which the integrations service implements
// over its library index and short-lived caches of the apps' queues and
// episode lists.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/arr_records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace vc::integrations {

// One entry of an app's download queue, as this server words it.
struct Download {
  std::string state;    // "queued", "downloading", "importing" or "failed"
  double progress = 0;  // 0 to 1
  std::optional<Time> finishes_at;
  std::string message;  // why it failed or is stuck, in the app's words
  static constexpr json::FieldOption json_options[] = {{"finishes_at", json::kOmitEmpty},
                                                       {"message", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Download, (), (state, progress, finishes_at, message))

Download download_from(const apps::QueueItem& item);

struct MovieState {
  std::string connection;  // the connection's name
  bool monitored = false;
  std::optional<Download> download;
};

struct EpisodeState {
  bool monitored = false;
  std::optional<Download> download;
};

struct SeriesState {
  std::string connection;
  bool monitored = false;
  std::map<int64_t, bool> seasons;                               // by season number
  std::map<std::pair<int64_t, int64_t>, EpisodeState> episodes;  // by (season, episode)
};

// The Sonarr that holds a show and what it monitors of each season, from
// the index alone.
struct SeasonFlags {
  std::string connection;  // empty: no Sonarr holds the show
  std::map<int64_t, bool> seasons;
};

// A title as its pages name it: the roots of its library, its TMDB id and
// some of its files (paths on this server).
struct LocalTitle {
  std::vector<std::string> roots;
  int64_t tmdb_id = 0;
  std::vector<std::string> paths;
};

class TitleStates {
 public:
  virtual ~TitleStates() = default;
  // ok while the apps can be asked; an error on a server without them,
  // whose pages then carry nothing of the apps.
  virtual Status available() const = 0;
  // The Radarr that holds the movie, with its download; none when no
  // Radarr does. A down app is not called: its last lists answer.
  virtual std::optional<MovieState> movie(const Context& ctx, const LocalTitle& title) = 0;
  // The Sonarr that holds the show, with its seasons and episodes.
  virtual std::optional<SeriesState> series(const Context& ctx, const LocalTitle& title) = 0;
  // Never calls an app.
  virtual SeasonFlags series_seasons(const LocalTitle& title) const = 0;
};

}  // namespace vc::integrations
