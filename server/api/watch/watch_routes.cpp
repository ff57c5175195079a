#include "api/watch/watch_routes.h"

#include <fmt/format.h>

#include <cstdlib>

#include "api/frame/auth_guards.h"
#include "api/frame/limits_checks.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "dvr/service.h"
#include "playback/decision/watched_point.h"
#include "playback/sessions/manager.h"
#include "segments/segment_store.h"
#include "watchstate/service.h"

namespace vc::api {
namespace {

constexpr std::string_view kTag = "watch";
constexpr std::string_view kPlayIdPattern = "^[0-9a-f]{16}$";
// A tracked watched point holds while the lengths differ by at most this.
constexpr int64_t kSameLengthMs = 2000;
// Cards of the Continue watching route.
constexpr int64_t kContinueLimit = 20;

bool is_play_id(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The frame checks the length; the digits are checked here, answered the
// way the frame answers any other rule.
Status check_play_id(const std::optional<std::string>& id) {
  if (!id || is_play_id(*id)) return ok();
  return fail(
      problem(422, "validation failed",
              {{.message = fmt::format("expected string to match pattern {}", kPlayIdPattern),
                .location = "body.playId",
                .value = json::value(*id)}}));
}

int64_t segment_watched_point(const Context& ctx, const db::FileExtraQueries& q, int64_t file_id,
                              int64_t duration_ms, const log::Logger& log) {
  return playback::watched_at(segments::active_segments(ctx, q, file_id, duration_ms, log),
                              duration_ms);
}

bool ongoing_state(const std::optional<std::string>& state) {
  return !state || *state == "playing" || *state == "buffering";
}

activity::Beat beat_of(const ProgressInputBody& b, std::string_view state) {
  return {
      .rendition_height = static_cast<int>(b.rendition_height.value_or(0)),
      .rendition_bitrate = b.rendition_bitrate.value_or(0),
      .position_ms = b.position_ms,
      .state = std::string(state),
      .buffered_ms = b.buffered_ms.value_or(0),
      .throughput_bps = b.throughput_bps.value_or(0),
      .stalls = b.stalls ? static_cast<int>(*b.stalls) : -1,
      .stall_ms = b.stall_ms.value_or(0),
      .startup_ms = b.startup_ms.value_or(0),
      .throughput_age_ms = b.throughput_age_ms,
      .switch_generation = static_cast<uint64_t>(b.switch_generation.value_or(0)),
      .switch_failed_generation = static_cast<uint64_t>(b.switch_failed_generation.value_or(0))};
}

// What the report's request told us, read before the work leaves it.
struct ReportFacts {
  auth::User user;
  std::string user_agent;
};

struct BeatAnswer {
  std::optional<activity::Directive> directive;
  std::string new_id;
};

// The report as a heartbeat of its play; a play the tracker forgot while
// the player goes on is begun again under a new id.
BeatAnswer heartbeat(const Context& ctx, const WatchDeps& d, const ReportFacts& facts,
                     const ProgressInputBody& body, const db::MediaFile& file) {
  const std::string& play_id = *body.play_id;
  const std::string state = body.state.value_or("playing");
  const activity::Beat beat = beat_of(body, state);
  auto r = d.plays->heartbeat(ctx, play_id, facts.user.id, file.id, beat);
  if (r) return {std::move(*r), ""};
  if (r.error().is(activity::kNoSuchPlay) && state != "stopped" && state != "closed") {
    PlayRestart again{.user_id = facts.user.id,
                      .user_name = facts.user.name,
                      .user_agent = facts.user_agent,
                      .file = file,
                      .previous_id = play_id,
                      .position_ms = body.position_ms};
    const int64_t length = file.duration_ms.value_or(0);
    if (length > 0)
      again.watched_at_ms = segment_watched_point(ctx, d.queries, file.id, length, d.log);
    auto id = d.plays->restart(ctx, again);
    if (!id) {
      d.log.warn("could not restart play", {{"play", play_id}, {"err", id.error()}});
      return {};
    }
    auto next = d.plays->heartbeat(ctx, *id, facts.user.id, file.id, beat);
    return {next ? std::move(*next) : std::nullopt, std::move(*id)};
  }
  d.log.warn("could not record heartbeat", {{"play", play_id}, {"err", r.error()}});
  return {};
}

// A report for a file the viewer may no longer see: its play is stopped
// once; later reports hear the stop again; anything else is a missing file.
Result<Progress> hidden_play_stop(const Context& ctx, const WatchDeps& d, int64_t user_id,
                                  const ProgressInputBody& body, int64_t file_id) {
  std::optional<activity::Directive> stop;
  if (body.play_id) {
    if (auto message = d.plays->stopped(*body.play_id)) {
      stop = activity::Directive{.action = "stop", .message = std::move(*message)};
    } else if (d.plays->known(*body.play_id, user_id, file_id) &&
               d.plays->terminate(ctx, *body.play_id, std::string(activity::kTitleGone))) {
      stop = activity::Directive{.action = "stop", .message = std::string(activity::kTitleGone)};
    }
  }
  if (!stop) return fail(problem(404, "file not found"));
  Progress p;
  p.directive = std::move(stop);
  return p;
}

// The report's work, on the context of its own write budget.
Result<Progress> record_report(const WatchDeps& d, const Context& ctx, const ReportFacts& facts,
                               const db::MediaFile& file_row, const ProgressInput& in) {
  const WatchReads& q = d.queries;
  const db::MediaFile* file = &file_row;
  const ProgressInputBody& body = in.body;
  if (!file_seen(ctx, q, *file)) return hidden_play_stop(ctx, d, facts.user.id, body, file->id);

  activity::WatchedPoint tracked;
  BeatAnswer beat;
  if (body.play_id) {
    tracked = d.plays->watched_at(*body.play_id, facts.user.id, file->id).value_or(tracked);
    beat = heartbeat(ctx, d, facts, body, *file);
    if (!beat.new_id.empty())
      tracked = d.plays->watched_at(beat.new_id, facts.user.id, file->id).value_or(tracked);
  }
  // A player that seeks back a little or fetches again what it dropped
  // finds its event session's segments still there.
  d.manager.note_viewer(body.play_id.value_or(""), facts.user.id, body.position_ms);

  const FileItems items = TRY(items_for_file(ctx, q, *file));
  if (!items.item_ids.empty()) {
    int64_t length = body.duration_ms.value_or(0);
    if (length == 0) length = file->duration_ms.value_or(0);
    const bool completed =
        length > 0 && body.position_ms >= watched_point(ctx, q, file->id, length, tracked, d.log);
    const db::WatchState row =
        TRY(d.watch->report(ctx, {.user_id = facts.user.id,
                                  .item_type = items.item_type,
                                  .item_ids = items.item_ids,
                                  .file_id = file->id,
                                  .position_ms = completed ? 0 : body.position_ms,
                                  .duration_ms = length,
                                  .completed = completed,
                                  .ongoing = body.play_id && ongoing_state(body.state)}));
    return Progress{.position_ms = row.position_ms,
                    .duration_ms = row.duration_ms,
                    .completed = row.completed == 1,
                    .file_id = row.media_file_id,
                    .updated_at = db::parse_time(row.updated_at),
                    .directive = std::move(beat.directive),
                    .play_id = std::move(beat.new_id)};
  }
  // A recording's file that is no title yet (a recording by time never is)
  // keeps the place with its recording, which the recordings list offers
  // to resume from and hands on to the title once it is matched.
  auto recording = d.recordings.recording_of_file(ctx, file->id);
  if (!recording && !recording.error().is(dvr::kRecordingNotFound)) return fail(recording.error());
  if (recording) {
    TRY(d.recordings.report_progress(ctx, facts.user.id, *recording, body.position_ms,
                                     body.duration_ms));
    return Progress{.position_ms = body.position_ms,
                    .duration_ms = body.duration_ms.value_or(0),
                    .completed = false,
                    .file_id = file->id,
                    .updated_at = d.clock->now(),
                    .directive = std::move(beat.directive),
                    .play_id = std::move(beat.new_id)};
  }
  if (body.play_id || file->extra_kind) {
    return Progress{.position_ms = body.position_ms,
                    .duration_ms = body.duration_ms.value_or(0),
                    .completed = false,
                    .updated_at = d.clock->now(),
                    .directive = std::move(beat.directive),
                    .play_id = std::move(beat.new_id)};
  }
  return fail(problem(409, "file is not matched to a movie or episode yet"));
}

Result<Progress> report_progress(const WatchDeps& d, const Context& request_ctx,
                                 const ProgressInput& in) {
  TRY(check_play_id(in.body.play_id));
  ReportFacts facts{.user = TRY(current_user(request_ctx)), .user_agent = in.user_agent};
  auto file = d.queries.get<db::MediaFileQueries>().get_media_file(request_ctx, in.id);
  if (!file) return fail(not_found(file.error(), "file not found"));
  // The client may leave as soon as it has sent the report (a closing page
  // sends its last one so): the write goes on, on a context of its own that
  // keeps the request's values; only the answer may be lost.
  CancelSource work(request_ctx.detach(), d.write_budget);
  Result<Progress> out = record_report(d, work.context(), facts, *file, in);
  // Only the budget ends the work's context. Spent while the request still
  // waits, it went on waiting for a database another writer holds: that is
  // a busy refusal the player tries again, as any other write's is.
  if (!out && work.context().done() && !request_ctx.done())
    return fail(Error(ErrorKind::Busy, "the database stayed locked past the report's write budget")
                    .with_retry_after(std::chrono::seconds(1)));
  return out;
}

// Whether the request's viewer sees the item (without a viewer everything).
bool item_seen(const Context& ctx, std::string_view type, int64_t id) {
  return viewer_param(ctx).sees(type, id);
}

// The mark check: seen and existing, else "<type> not found".
Status watchable(const Context& ctx, const db::TitleQueries& q, const std::string& type,
                 int64_t id) {
  const std::string missing = type + " not found";
  if (!item_seen(ctx, type, id)) return fail(problem(404, missing));
  if (type == "movie") {
    if (auto m = q.get_movie(ctx, id); !m) return fail(not_found(m.error(), missing));
  } else {
    if (auto e = q.get_episode(ctx, id); !e) return fail(not_found(e.error(), missing));
  }
  return ok();
}

Operation watch_op(std::string method, std::string path, std::string id, std::string summary,
                   std::vector<int> errors, std::string description = "") {
  // A change of watch state is a small write a player or a page often sends
  // as it is left: it is kept although nobody stays for the answer.
  const bool write = method != "GET";
  return {.method = std::move(method),
          .path = std::move(path),
          .id = std::move(id),
          .summary = std::move(summary),
          .description = std::move(description),
          .tags = {std::string(kTag)},
          .outlives_client = write,
          .errors = std::move(errors)};
}

using ItemAction = Status (watchstate::Service::*)(const Context&, int64_t, std::string_view,
                                                   int64_t) const;

// Unwatch, hide and unhide: an item the viewer may not see is answered as
// done, and nothing is.
void register_item_action(Api& api, const WatchDeps& d, Operation op, ItemAction action) {
  api.op<WatchItemInput, NoBody>(
      std::move(op), [d, action](Call& call, const WatchItemInput& in) -> Result<NoBody> {
        const auth::User user = TRY(current_user(call.ctx()));
        if (!item_seen(call.ctx(), in.type, in.id)) return NoBody{};
        TRY(((*d.watch).*action)(call.ctx(), user.id, in.type, in.id));
        return NoBody{};
      });
}

void register_scope_marks(Api& api, const WatchDeps& d, watchstate::Mark mark) {
  const bool watched = mark == watchstate::Mark::Watched;
  const std::string method = watched ? "POST" : "DELETE";
  api.op<WatchSeasonInput, NoBody>(
      watch_op(method, "/api/shows/{id}/seasons/{number}/watched",
               watched ? "markSeasonWatched" : "markSeasonUnwatched",
               watched ? "Mark every episode of a season watched"
                       : "Clear the watched marks of a season",
               {404}),
      [d, mark](Call& call, const WatchSeasonInput& in) -> Result<NoBody> {
        const auth::User user = TRY(current_user(call.ctx()));
        if (!item_seen(call.ctx(), "show", in.id)) return fail(problem(404, "season not found"));
        auto season =
            d.queries.get<db::TitleQueries>().get_season_by_number(call.ctx(), in.id, in.number);
        if (!season) return fail(not_found(season.error(), "season not found"));
        TRY(d.watch->mark_season(call.ctx(), user.id, season->id, mark));
        return NoBody{};
      });
  api.op<WatchShowInput, NoBody>(
      watch_op(method, "/api/shows/{id}/watched", watched ? "markShowWatched" : "markShowUnwatched",
               watched ? "Mark every episode of a show watched"
                       : "Clear the watched marks and progress of a whole show",
               {404}),
      [d, mark](Call& call, const WatchShowInput& in) -> Result<NoBody> {
        const auth::User user = TRY(current_user(call.ctx()));
        TRY(writable_show(call.ctx(), d.queries, in.id));
        TRY(d.watch->mark_show(call.ctx(), user.id, in.id, mark));
        return NoBody{};
      });
}

}  // namespace

int64_t watched_point(const Context& ctx, const db::FileExtraQueries& q, int64_t file_id,
                      int64_t duration_ms, activity::WatchedPoint tracked, const log::Logger& log) {
  if (tracked.watched_at_ms >= 1 && std::llabs(tracked.duration_ms - duration_ms) <= kSameLengthMs)
    return tracked.watched_at_ms;
  return segment_watched_point(ctx, q, file_id, duration_ms, log);
}

void register_watch(Api& api, const WatchDeps& d) {
  Operation progress = watch_op(
      "PUT", "/api/files/{id}/progress", "reportProgress", "Report the playback position of a file",
      {404, 409},
      "Stores the position against the movie or episode(s) the file belongs to. Past the start of "
      "the final credits, or 92% of the duration without them, the item is marked watched. A "
      "trailer's reports are taken and not stored: it has no watch state.");
  // A Cast receiver reports the position of what it plays.
  progress.cast = true;
  api.op<ProgressInput, Progress>(std::move(progress), [d](Call& call, const ProgressInput& in) {
    return report_progress(d, call.ctx(), in);
  });

  api.op<WatchItemInput, NoBody>(watch_op("POST", "/api/watch/{type}/{id}/watched", "markWatched",
                                          "Mark a movie or episode watched", {404}),
                                 [d](Call& call, const WatchItemInput& in) -> Result<NoBody> {
                                   const auth::User user = TRY(current_user(call.ctx()));
                                   TRY(watchable(call.ctx(), d.queries, in.type, in.id));
                                   TRY(d.watch->mark_watched(call.ctx(), user.id, in.type, in.id));
                                   return NoBody{};
                                 });
  register_item_action(api, d,
                       watch_op("DELETE", "/api/watch/{type}/{id}/watched", "markUnwatched",
                                "Clear progress and the watched mark of a movie or episode", {}),
                       &watchstate::Service::mark_unwatched);
  register_scope_marks(api, d, watchstate::Mark::Watched);
  register_scope_marks(api, d, watchstate::Mark::Unwatched);
  register_item_action(
      api, d,
      watch_op("PUT", "/api/watch/{type}/{id}/hidden", "hideFromContinueWatching",
               "Take a movie or episode off Continue watching, keeping its place", {},
               "The position and watched mark stay. Playing the item again brings it back. From "
               "API level 40, an episode Continue watching offers as a show's next one "
               "(nextUp=true) takes its show off the row until the person plays one of the "
               "show's episodes. Nothing happens for an item that is neither. From API level 34."),
      &watchstate::Service::hide);
  register_item_action(
      api, d,
      watch_op("DELETE", "/api/watch/{type}/{id}/hidden", "showInContinueWatching",
               "Put a movie or episode taken off Continue watching back on it", {},
               "Undoes hideFromContinueWatching, for a show's next episode too (API level 40). "
               "From API level 34."),
      &watchstate::Service::unhide);

  Operation continue_op =
      watch_op("GET", "/api/watch/continue", "listContinueWatching",
               "Items the user is partway through, newest first", {},
               "With nextUp=true (API level 40), also the next episode of each show the person "
               "is watching, one item a show.");
  continue_op.etag = true;  // players poll it
  api.op<ContinueInput, ContinueList>(
      std::move(continue_op), [d](Call& call, const ContinueInput& in) -> Result<ContinueList> {
        TRY(current_user(call.ctx()));
        // An admin seeing the server as someone reads no one's own row.
        if (seeing_as(call.ctx()) != 0) return ContinueList{};
        return ContinueList{TRY(catalogue::continue_watching(
            call.ctx(), d.queries, viewing(call.ctx()), d.clock->now(), kContinueLimit,
            in.next_up.value_or(false) ? catalogue::NextUp::On : catalogue::NextUp::Off))};
      });
}

}  // namespace vc::api
