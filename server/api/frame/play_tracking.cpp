// The server's activity tracker behind PlayTracking.
#include "api/frame/play_tracking.h"
#include "activity/play_start.h"
#include "db/queries.h"

namespace vc::api {
namespace {

// Adapts activity::Tracker to the PlayTracking interface. Apart from restart, the methods hand
// their arguments to the tracker and return its answer or error unchanged. restart first builds a
// PlayStart from the report, using the stored statements and log, then begins it as a new play.
class TrackerPlays final : public PlayTracking {
 public:
  TrackerPlays(activity::Tracker& t,
               db::Statements<db::FileItemQueries, db::TitleQueries, db::UserQueries> q,
               log::Logger log)
      : t_(t), q_(q), log_(std::move(log)) {}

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
    // As a playback request starts a play, without its client description:
    // the device from the User-Agent, the address from the request's facts.
    activity::PlayStart start = activity::play_start(ctx, q_, log_, p.user_id, p.user_name,
                                                     std::nullopt, p.user_agent, p.file);
    // These fields are set after play_start has built the record, so the reported values replace
    // whatever it put there.
    start.previous_id = p.previous_id;
    start.position_ms = p.position_ms;
    // The reported watched point is taken only when the start has a known duration; with
    // duration_ms at 0 the field stays as play_start left it.
    if (start.duration_ms > 0) start.watched_at_ms = p.watched_at_ms;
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
  // Held by reference, not owned: the tracker must outlive this object, and so every shared_ptr
  // that tracker_plays hands out.
  activity::Tracker& t_;
  db::Statements<db::FileItemQueries, db::TitleQueries, db::UserQueries> q_;
  log::Logger log_;
};

}  // namespace

std::shared_ptr<PlayTracking> tracker_plays(
    activity::Tracker& tracker,
    db::Statements<db::FileItemQueries, db::TitleQueries, db::UserQueries> q, log::Logger log) {
  return std::make_shared<TrackerPlays>(tracker, q, std::move(log));
}

}  // namespace vc::api
