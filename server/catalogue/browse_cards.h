// The one card of every movie and show list (grids, rows, collections,
// search), built from a catalogue row, and the signed-in person's watch
// marks laid onto a whole list. Every caller builds the cards, loads the
// marks once per request and applies them to the whole list; marks cost four
// queries whatever the number of cards.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/json_keys.h"
#include "catalogue/review_scores.h"
#include "catalogue/watchlists.h"
#include "db/browse_queries.h"
#include "db/continue_watching_queries.h"
#include "db/statements.h"
#include "db/watch_state_queries.h"
#include "db/watchlist_queries.h"

namespace vc::catalogue {

// What a recently added show's card stands for.
struct AddedShow {
  int64_t episodes = 0;
  std::optional<int64_t> season_number;  // the one season they were all added to
  bool season_complete = false;
  bool new_show = false;
  static constexpr json::FieldOption json_options[] = {{"season_number", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(AddedShow, (), (episodes, season_number, season_complete, new_show))

// A movie, show or unmatched card. Keys marked always present are written
// even when zero; the rest are left out when empty.
struct BrowseItem {
  std::string kind;  // "movie", "show" or "unmatched"
  int64_t id = 0;
  int64_t tmdb_id = 0;
  bool watchlisted = false;
  int64_t library_id = 0;
  std::string title;
  std::string sort_title;  // filled by the library items listing only
  int64_t year = 0;
  std::string overview;             // always present
  std::vector<std::string> genres;  // always a list
  double rating = 0;
  std::optional<TitleRating> lead_rating;
  std::string content_rating;
  std::string poster_path;
  std::string backdrop_path;
  std::string quality;
  bool hdr = false;  // always present
  Time added_at;     // always present; the zero time when no file
  bool is_new = false;
  int64_t total_size = 0;
  std::string subtitle;
  int64_t episode_id = 0;
  std::optional<int64_t> season_number;
  bool watched = false;
  double progress = 0;
  int64_t file_count = 0;
  int64_t runtime_min = 0;
  std::string release_date;
  int64_t episode_count = 0;
  std::string status;
  std::string last_air_date;
  std::string next_air_date;
  std::optional<int64_t> unwatched_count;  // set on every show card apply marks
  int64_t new_episode_count = 0;
  int64_t season_count = 0;
  std::optional<AddedShow> added;
  std::string file_name;
  std::string library_type;
  std::string reason;

  static constexpr json::FieldOption json_options[] = {
      {"tmdb_id", json::kOmitEmpty},
      {"watchlisted", json::kOmitEmpty},
      {"sort_title", json::kOmitEmpty},
      {"year", json::kOmitEmpty},
      {"rating", json::kOmitEmpty},
      {"lead_rating", json::kOmitEmpty},
      {"content_rating", json::kOmitEmpty},
      {"poster_path", json::kOmitEmpty},
      {"backdrop_path", json::kOmitEmpty},
      {"quality", json::kOmitEmpty},
      {"subtitle", json::kOmitEmpty},
      {"episode_id", json::kOmitEmpty},
      {"season_number", json::kOmitEmpty},
      {"progress", json::kOmitEmpty},
      {"file_count", json::kOmitEmpty},
      {"runtime_min", json::kOmitEmpty},
      {"release_date", json::kOmitEmpty},
      {"episode_count", json::kOmitEmpty},
      {"status", json::kOmitEmpty},
      {"last_air_date", json::kOmitEmpty},
      {"next_air_date", json::kOmitEmpty},
      {"unwatched_count", json::kOmitEmpty},
      {"new_episode_count", json::kOmitEmpty},
      {"season_count", json::kOmitEmpty},
      {"added", json::kOmitEmpty},
      {"file_name", json::kOmitEmpty},
      {"library_type", json::kOmitEmpty},
      {"reason", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(BrowseItem, (),
                      (kind, id, tmdb_id, watchlisted, library_id, title, sort_title, year,
                       overview, genres, rating, lead_rating, content_rating, poster_path,
                       backdrop_path, quality, hdr, added_at, is_new, total_size, subtitle,
                       episode_id, season_number, watched, progress, file_count, runtime_min,
                       release_date, episode_count, status, last_air_date, next_air_date,
                       unwatched_count, new_episode_count, season_count, added, file_name,
                       library_type, reason))

// One episode on a row.
struct EpisodeCard {
  int64_t episode_id = 0;
  int64_t show_id = 0;
  std::string show_title;
  int64_t season_number = 0;
  int64_t episode_number = 0;
  std::string title;
  std::string overview;
  std::string air_date;
  std::string still_path;
  std::string show_poster_path;
  std::string show_backdrop_path;
  bool has_file = false;
  std::optional<int64_t> file_id;
  std::optional<Time> added_at;
  bool is_new = false;
  bool watched = false;
  int64_t runtime_min = 0;
  int64_t show_tmdb_id = 0;
  static constexpr json::FieldOption json_options[] = {
      {"air_date", json::kOmitEmpty},         {"still_path", json::kOmitEmpty},
      {"show_poster_path", json::kOmitEmpty}, {"show_backdrop_path", json::kOmitEmpty},
      {"file_id", json::kOmitEmpty},          {"added_at", json::kOmitEmpty},
      {"runtime_min", json::kOmitEmpty},      {"show_tmdb_id", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(EpisodeCard, (),
                      (episode_id, show_id, show_title, season_number, episode_number, title,
                       overview, air_date, still_path, show_poster_path, show_backdrop_path,
                       has_file, file_id, added_at, is_new, watched, runtime_min, show_tmdb_id))

// How long an arrival counts as new.
inline constexpr int64_t kNewArrivalSeconds = 7 * 24 * 3600;

// "4K", "1080p", "720p" or "SD" by a video height in pixels; "" for 0 or less.
std::string quality_label(int64_t height);
// A stored JSON list of genre names; anything else (null, "", an object,
// a list holding a non-text) is the empty list.
std::vector<std::string> genres(std::string_view stored);
// An aggregate column as a whole number: integers as they are, reals cut
// towards zero, anything else 0.
int64_t aggregate_int(const db::Value& v);
// An aggregate time column: text through db::parse_time, anything else the zero time.
Time aggregate_time(const db::Value& v);
// Whether something that arrived at added_at is new at now: less than 7
// days ago (a time in the future is new); the zero time never is.
bool arrived_lately(Time added_at, Time now);

// The card of a movie or show catalogue row; now decides isNew.
BrowseItem movie_item(const db::ListMovieItemsRow& row, Time now);
BrowseItem show_item(const db::ListShowItemsRow& row, Time now);

class CatalogueSnapshots;
struct Viewing;

// The signed-in person's marks, loaded once per request and owned by it.
// A person's movie watch states as cards read them, by movie id. One is
// kept for each person who browses, with a state for every movie they
// started: 32 bytes a state in one block, where whole rows in a hash map
// took over 200 each.
class MovieStates {
 public:
  struct State {
    int64_t id = 0;
    int64_t position_ms = 0;
    int64_t duration_ms = 0;
    bool completed = false;  // the row's completed is 1
  };
  MovieStates() = default;
  // From the person's movie rows; of an id listed twice the first counts.
  explicit MovieStates(std::span<const db::WatchState> rows);
  // The state of the movie, or null.
  const State* find(int64_t id) const;
  // Every state, by id.
  std::span<const State> all() const { return states_; }

 private:
  std::vector<State> states_;
};

struct WatchMarks {
  // Shared with other requests of the person while nobody's watch state
  // changes; null reads as none.
  std::shared_ptr<const MovieStates> movies;
  // The movie watch states, empty when there are none.
  const MovieStates& movie_states() const;
  std::unordered_map<int64_t, int64_t> shows;      // finished episodes with a present file
  std::unordered_map<int64_t, int64_t> new_shows;  // unfinished episodes added lately
  Watchlisted watchlisted;

  // Lays the marks onto the cards, in place.
  void apply(std::span<BrowseItem> items) const;
  // Whether the card reads as watched once the marks are laid on, without
  // laying them.
  bool watched_of(const BrowseItem& item) const;
};

// Which cards a list holds: a list of one kind needs only its kind's marks
// (and the watchlist every card reads).
enum class MarkedKinds { All, Movies, Shows };

// The statements the marks are read with.
using MarkReads =
    db::Statements<db::WatchStateQueries, db::ContinueWatchingQueries, db::WatchlistQueries>;

// The marks of the signed-in person; none without one. The first failing
// query's error comes back, with no marks. With snapshots the
// watched-episode counts come from the person's kept counts.
Result<std::optional<WatchMarks>> load_watch_marks(const Context& ctx, MarkReads q,
                                                   const Viewing& viewing, Time now,
                                                   MarkedKinds kinds = MarkedKinds::All,
                                                   CatalogueSnapshots* snapshots = nullptr);
// apply on optional marks: nothing without them.
void apply_marks(const std::optional<WatchMarks>& marks, std::span<BrowseItem> items);

// Of the episode ids, those the person has finished; empty without a query
// when person is 0 (no one signed in) or the list is empty.
Result<std::unordered_set<int64_t>> watched_episodes(const Context& ctx,
                                                     const db::WatchStateQueries& q, int64_t person,
                                                     std::span<const int64_t> episode_ids);

}  // namespace vc::catalogue
