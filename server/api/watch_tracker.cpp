// The activity tracker as the watch routes see it.
#include "activity/device.h"
#include "api/watch_routes.h"
#include "base/path.h"
#include "db/queries.h"

namespace vc::api {
namespace {

// What a file plays as, for the history row: its movie, else its first
// episode with the show, else the file itself.
activity::Item item_of(const Context& ctx, const db::Queries& q, const db::MediaFile& f) {
  // Filled in as a plain file first, so that a file matched to nothing, or a failed lookup, still
  // gives a usable item named after the last part of its path.
  activity::Item item{.type = "file", .item_id = f.id, .library_id = f.library_id};
  item.title = std::string(path::base(f.path));
  auto row = q.get_file_item(ctx, f.id);
  if (!row) return item;
  // The movie is asked about first, so a row with both ids plays as the movie.
  if (row->movie_id) {
    item.type = "movie";
    item.item_id = *row->movie_id;
    item.movie_id = row->movie_id;
    // A movie without a title keeps the file name set above.
    item.title = row->movie_title.value_or(item.title);
    item.year = row->movie_year;
    item.poster_path = row->movie_poster_path.value_or("");
    item.art_path = row->movie_backdrop_path.value_or("");
  } else if (row->episode_id) {
    item.type = "episode";
    item.item_id = *row->episode_id;
    item.episode_id = row->episode_id;
    item.show_id = row->show_id;
    // Unlike a movie, an episode without a title gets an empty one and not the file name; the
    // show's title and the numbers still tell which it is.
    item.title = row->episode_title.value_or("");
    item.show_title = row->show_title.value_or("");
    item.season_number = row->season_number;
    item.episode_number = row->episode_number;
    item.year = row->show_year;
    // The poster and the year are the show's, while the art is the episode's own still.
    item.poster_path = row->show_poster_path.value_or("");
    item.art_path = row->episode_still_path.value_or("");
  }
  return item;
}

// Passes most calls straight to the tracker; only restart does work of its own, building the new
// play's start from what the caller still knows.
class TrackerPlays final : public PlayTracking {
 public:
  TrackerPlays(activity::Tracker& t, const db::Queries& q) : t_(t), q_(q) {}

  std::optional<activity::WatchedPoint> watched_at(const std::string& play_id, int64_t user_id,
                                                   int64_t file_id) const override {
    return t_.watched_at(play_id, user_id, file_id);
  }
  Result<std::optional<activity::Directive>> heartbeat(const Context& ctx,
                                                       const std::string& play_id, int64_t user_id,
                                                       int64_t file_id,
                                                       const activity::Beat& beat) override {
    return t_.heartbeat(ctx, play_id, user_id, file_id, beat);
  }
  Result<std::string> restart(const Context& ctx, const PlayRestart& p) override {
    // Of the device only the user agent is known here, so the other texts are passed empty. An
    // unknown duration becomes 0.
    activity::PlayStart start{
        .user_id = p.user_id,
        .user_name = p.user_name,
        .device = activity::device_from("", "", "", "", "", p.user_agent),
        .file_id = p.file.id,
        .item = item_of(ctx, q_, p.file),
        .duration_ms = p.file.duration_ms.value_or(0),
        .watched_at_ms = p.watched_at_ms,
        .position_ms = p.position_ms,
        .previous_id = p.previous_id,
    };
    if (p.ip) start.ip = netguard::unmap(*p.ip);
    // An extra is played but never kept in history; nor is anything of a
    // person who turned history off.
    if (p.file.extra_kind) start.record = false;
    // If the user cannot be read, record stays as it was and the play still begins. Turning record
    // off does not stop the play either.
    if (auto u = q_.get_user(ctx, p.user_id); u && u->record_history == 0) start.record = false;
    return t_.begin(ctx, std::move(start));
  }
  std::optional<std::string> stopped(std::string_view play_id) const override {
    return t_.stopped(play_id);
  }
  Status known(const std::string& play_id, int64_t user_id, int64_t file_id) const override {
    return t_.known(play_id, user_id, file_id);
  }
  Status terminate(const Context& ctx, const std::string& play_id, std::string message) override {
    return t_.terminate(ctx, play_id, std::move(message));
  }

 private:
  activity::Tracker& t_;
  const db::Queries& q_;
};

}  // namespace

// The returned pointer owns the adapter alone; the tracker and the queries are held by reference
// and must outlive it.
std::shared_ptr<PlayTracking> tracker_plays(activity::Tracker& tracker, const db::Queries& q) {
  return std::make_shared<TrackerPlays>(tracker, q);
}

}  // namespace vc::api
