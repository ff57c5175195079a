// Watching a recording from its first byte while it is still being
// captured, and keeping the viewer's place until it becomes a library
// title. A growing recording always plays through an HLS event session
// that reads the transport stream as it grows; a finished library file
// plays as any other file.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "api/frame/auth_guards.h"
#include "api/frame/limits_checks.h"
#include "api/frame/problem.h"
#include "api/frame/recording_answers.h"
#include "api/frame/viewer_link.h"
#include "api/playback/playback_routes.h"
#include "api/playback/recording_playback_records.h"
#include "api/playback/recording_playback_routes.h"
#include "db/queries.h"
#include "dvr/service.h"
#include "growing/growing.h"
#include "livetv/service.h"
#include "playback/sessions/manager.h"
#include "playstart/recordings.h"
#include "playstart/refusals.h"

namespace vc::api {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUnavailable = "Live TV recording is unavailable";
constexpr std::string_view kFinishing = "The recording is finishing; try again in a moment";

// Also the mark by which the playback handler knows these answers: it compares an error's wait
// with this value and then writes the header as the literal "2", so the two must change together.
constexpr Duration kRetryAfter = 2s;

Error recording_not_ready(std::string_view detail) {
  return problem(409, std::string(detail)).with_retry_after(kRetryAfter);
}

// Signed in, the recorder and live TV present, and live TV open to them.
Result<auth::User> guard(const Context& ctx, const PlaybackDeps& d) {
  auth::User user = TRY(current_user(ctx));
  // Must come before the access check, which dereferences the queries pointer.
  if (!d.recorder.usable() || !d.tuners.available() || !d.start.queries)
    return fail(problem(503, std::string(kUnavailable)));
  auto allowed = d.tuners.allows(ctx, live_admin(ctx, *d.start.queries, user), viewer_param(ctx));
  // An access check that fails with an error refuses the person just as a plain no does.
  if (!allowed || !*allowed) return fail(problem(403, "Live TV is unavailable to this account"));
  return user;
}

// The recording as the person may see it; hidden ones are not found.
Result<dvr::Recording> seen_recording(const Context& ctx, const PlaybackDeps& d,
                                      const auth::User& user, std::string_view id) {
  auto r = d.recorder.get(ctx, id, recording_actor(ctx, user));
  if (!r) return fail(recording_error(r.error()));
  // The file's path is not known at this point, so "" is passed; the playback handler checks again
  // once it has the path. A hidden recording gets the same error as an unknown one, so the answer
  // does not tell that it exists.
  if (!recording_seen(ctx, *d.start.queries, RecordingRef{.media_file_id = r->media_file_id}, ""))
    return fail(recording_error(Error(dvr::kRecordingNotFound)));
  return r;
}

// Keeps errno in the error, by which recording_start_error can tell a file that is gone (ENOENT)
// from other failures.
Result<int64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(Error::from_errno(errno, "examine the recording"));
  return static_cast<int64_t>(st.st_size);
}

// Opens the recording anew at each call: a reader opened after the
// capture was published reads the published file.
playback::GrowingOpener growing_opener(dvr::Household& recorder, std::string id, Clock* clock) {
  // The recorder and the clock are held by reference and pointer and must outlive the opener; the
  // id is its own copy.
  return [&recorder, id = std::move(id), clock](const Context& ctx,
                                                int64_t wanted) -> Result<playback::GrowingInput> {
    const dvr::RecordingSource src = TRY(recorder.source(ctx, id));
    // Size and recorded time both grow during a capture, so they are taken afresh at each open:
    // the offset is worked out from the two together.
    const int64_t size = TRY(file_size(src.path));
    const int64_t recorded = dvr::recorded_ms(src.recording, clock->now());
    const int64_t start = playstart::recording_start_ms(wanted, recorded);
    const int64_t offset = recording_offset(size, start, recorded);
    auto reader = TRY(growing::open(ctx, src.path, offset, src.finished));
    // Carries the place really opened, which can differ from the one wanted, for example when that
    // lies beyond what is recorded so far.
    return playback::GrowingInput{.reader = std::move(reader), .start_ms = start};
  };
}

}  // namespace

// The callbacks hold the recorder by reference but copy the user and recording ids, so the facts
// may outlive user and src, though not the recorder.
playstart::RecordingFacts recording_facts(const PlaybackDeps& d, const auth::User& user,
                                          const dvr::RecordingSource& src) {
  const dvr::Recording& rec = src.recording;
  playstart::RecordingFacts facts{.id = rec.id,
                                  .path = src.path,
                                  .recorded_ms = dvr::recorded_ms(rec, d.start.clock.now()),
                                  .resume_ms = [&recorder = d.recorder, user = user.id,
                                                id = rec.id](const Context& c) -> Result<int64_t> {
                                    // Read when the callback is called, so it gives the place kept
                                    // at that moment and not when the facts were built.
                                    return TRY(recorder.progress(c, user, id)).position_ms;
                                  },
                                  .opener = growing_opener(d.recorder, rec.id, &d.start.clock)};
  // Set only while the capture runs; a finished recording that is not yet in the library is
  // described without it.
  if (rec.state == dvr::kRecording) {
    const Time begin = rec.started_at.value_or(rec.start);
    // Until a real end is known, the planned end plus the padding counts: 21:00 with a pad_after
    // of 5 gives 21:05.
    const Time end =
        rec.ended_at ? *rec.ended_at : rec.end.add(std::chrono::minutes(rec.pad_after));
    facts.growing = playback::Growing{.started_at = begin, .ends_at = end};
  }
  return facts;
}

namespace {

// The play start's refusals as the recording's answers: a capture not yet
// readable is 409 with Retry-After 2, as one finishing.
Error recording_answer(const Error& err) {
  // Unwrapped first, because recording_start_error judges the cause of the failed session and not
  // the error around it.
  if (const auto* failed = err.as<playstart::SessionNotStarted>())
    return recording_start_error(failed->cause);
  if (err.is(playstart::kRecordingStarting) || err.is(playstart::kRecordingNotReady))
    return recording_not_ready(err.message());
  return start_answer(err);
}

Result<playback::Decision> growing_playback(const Context& ctx, const PlaybackDeps& d,
                                            playstart::RecordingProbes& probes,
                                            const auth::User& user, const dvr::RecordingSource& src,
                                            playback::Request req) {
  auto decision = playstart::start_recording_play(ctx, d.start, probes, viewer_param(ctx), user.id,
                                                  recording_facts(d, user, src), std::move(req));
  if (!decision) return fail(recording_answer(decision.error()));
  return decision;
}

}  // namespace

// A session start that met the capture's file moving on is the
// recording finishing; anything else is an ordinary start failure.
Error recording_start_error(const Error& err) {
  const std::string text = err.message();
  // The cause may arrive as the recorder's own error, as an errno, or only as text inside another
  // error: "start: recording is unavailable" is recognised by its words alone. Rewording those
  // messages would turn this 409 into an ordinary start failure.
  if (err.is(dvr::kRecordingUnavailable) || err.sys_errno() == ENOENT ||
      text.find(dvr::kRecordingUnavailable.message) != std::string::npos ||
      text.find("does not exist") != std::string::npos)
    return recording_not_ready(kFinishing);
  return start_error(err);
}

// Finds the byte for a time by its share of the recording, in whole 188-byte packets. With 1880
// bytes and 29 of 100 ms the share is 545 bytes, which rounds down to 2 packets, 376. An empty
// file or no recorded time gives the file's start.
int64_t recording_offset(int64_t size, int64_t start_ms, int64_t recorded_ms) {
  if (size <= 0 || recorded_ms <= 0) return 0;
  return growing::seek_offset(size, recorded_ms, start_ms);
}

void register_recording_playback(Api& api, Router&, const PlaybackDeps& d) {
  // One set of probes shared by all calls and kept alive by the handler, so a second play of the
  // same recording can reuse what the first one learned.
  auto probes = std::make_shared<playstart::RecordingProbes>();
  api.op<RecordingPlaybackInput, playback::Decision>(
      {.method = "POST",
       .path = "/api/live-tv/recordings/{id}/playback",
       .id = "startLiveTVRecordingPlayback",
       .summary = "Watch a recording from the start, including while it grows",
       .tags = {"live-tv"},
       .errors = {403, 404, 409, 422, 503}},
      [d, probes](Call& call, const RecordingPlaybackInput& in) -> Result<playback::Decision> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(guard(ctx, d));
        // Only the refusal matters here; the recording itself comes again with its source below.
        // It runs before the body is checked, so a bad request for a hidden recording is answered
        // 404 and not 422.
        TRY(seen_recording(ctx, d, user, in.id));
        TRY(check_playback_request(in.body));
        auto src = d.recorder.source(ctx, in.id);
        if (!src) return fail(recording_error(src.error()));
        // Checked a second time, now with the path and the media file id as source gives them: the
        // recording may have joined the library since the first look.
        if (!recording_seen(ctx, *d.start.queries,
                            RecordingRef{.media_file_id = src->recording.media_file_id}, src->path))
          return fail(recording_error(Error(dvr::kRecordingNotFound)));
        // Both conditions count. A recording with a media file plays as that file only once its
        // capture is over, and one that is over but has no media file yet still goes through
        // growing_playback.
        Result<playback::Decision> decision =
            src->recording.media_file_id && src->recording.state != dvr::kRecording
                ? file_playback(call, d, *src->recording.media_file_id, in.body)
                : growing_playback(ctx, d, *probes, user, *src, in.body);
        if (!decision) {
          // The frame writes the header only for busy answers.
          if (auto wait = decision.error().retry_after(); wait && *wait == kRetryAfter)
            call.response_headers().set("Retry-After", "2");
          return decision;
        }
        // Reached only with a decision in hand, since failures have returned above.
        add_media_token(ctx, d, *decision);
        return decision;
      });
  api.op<RecordingProgressInput, Progress>(
      {.method = "PUT",
       .path = "/api/live-tv/recordings/{id}/progress",
       .id = "reportLiveTVRecordingProgress",
       .summary = "Keep a viewer’s recording position as it grows and joins the library",
       .tags = {"live-tv"},
       .errors = {403, 404, 422, 503}},
      [d](Call& call, const RecordingProgressInput& in) -> Result<Progress> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(guard(ctx, d));
        TRY(seen_recording(ctx, d, user, in.id));
        const ProgressInputBody& b = in.body;
        // The place is saved before the play is touched, so a report that cannot be kept leaves
        // the play's sessions as they were.
        if (auto st = d.recorder.report_progress(ctx, user.id, in.id, b.position_ms, b.duration_ms);
            !st)
          return fail(recording_error(st.error()));
        // Read back because the recorder may keep another place than the one reported: 600000 ms
        // sent for a recording with 300000 ms captured is answered as 300000.
        const dvr::ViewerProgress place = TRY(d.recorder.progress(ctx, user.id, in.id));
        if (b.play_id) {
          // A report without a state counts as playing. "stopped" and "closed" end the play, and
          // any other value just notes the viewer at the position reported, not at the place read
          // back.
          const std::string state = b.state.value_or("playing");
          if (state == "stopped" || state == "closed")
            d.start.manager.stop_play(*b.play_id, user.id);
          else
            d.start.manager.note_viewer(*b.play_id, user.id, b.position_ms);
        }
        // completed is false whatever the position, even at the captured edge, and updated_at is
        // the time of this answer.
        return Progress{.position_ms = place.position_ms,
                        .duration_ms = place.duration_ms,
                        .completed = false,
                        .updated_at = d.start.clock.now()};
      });
}

}  // namespace vc::api
