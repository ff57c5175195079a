#include "api/playback/session_media.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <utility>

#include "activity/count_bytes.h"
#include "api/frame/limits_checks.h"
#include "api/frame/problem.h"
#include "api/frame/upload_pacing.h"
#include "auth/request_credentials.h"
#include "base/log.h"
#include "base/text.h"
#include "db/queries.h"
#include "http/content.h"
#include "playback/commands/ffmpeg_args.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/playlist_files.h"
#include "playback/sessions/session.h"

namespace vc::api {
namespace {

constexpr std::string_view kStorageGone = "temporary storage unavailable";
constexpr std::string_view kSessionEnded = "playback session ended";
constexpr std::string_view kSessionEnding = "playback session is ending; try again in a moment";
constexpr std::string_view kServerStopping = "the server is stopping; try again in a moment";
constexpr std::string_view kPlaylistType = "application/vnd.apple.mpegurl";
constexpr std::string_view kNoStore = "no-store";
constexpr std::string_view kNoCache = "no-cache";
constexpr std::string_view kNotReady = "not ready yet";

// A plain answer; a server error's text is the cause its log line gives.
void plain(const Context& ctx, http::ResponseWriter& w, int status, std::string_view text,
           std::string_view retry_after = {}) {
  if (status >= 500) note_failure(ctx, std::string(text));
  plain_media_answer(w, status, text, retry_after);
}
void plain(http::ResponseWriter& w, int status, std::string_view text) {
  plain_media_answer(w, status, text);
}

// A server error that is no fault of the server's (its storage ran out, the
// session is ending, the server stopping, a limit that clears by itself):
// its sentence goes to the player and, as a warning, to the log.
void refused(const Context& ctx, http::ResponseWriter& w, int status, std::string_view text,
             std::string_view retry_after) {
  note_refusal(ctx);
  plain(ctx, w, status, text, retry_after);
}

// How a request for a session no longer running is answered, from the
// manager's record of its end: stopped for storage or by the server's stop,
// or still ending, it is refused for now (503, which a player tries again);
// ended, it is told so. A session of which no end is known, or not the
// person's, is one never known; one the request found running a moment ago
// is ending, whatever the record says.
void answer_stopped(const SessionMediaDeps& d, const Context& ctx, http::ResponseWriter& w,
                    const std::string& id, bool found_running) {
  const auth::User* u = auth::user_from(ctx);
  auto end = d.playback.session_end(id);
  if (!end && found_running) return refused(ctx, w, 503, kSessionEnding, "1");
  if (!end || !u || u->id != end->user_id ||
      (end->file_id != 0 && (!d.queries || !file_seen_by_id(ctx, *d.queries, end->file_id))))
    return plain(w, 404, kSessionNotFound);
  using Cause = playback::SessionEnd::Cause;
  if (end->cause == Cause::Storage) return refused(ctx, w, 503, kStorageGone, "10");
  if (end->cause == Cause::ServerStop) return refused(ctx, w, 503, kServerStopping, "5");
  if (end->ending) return refused(ctx, w, 503, kSessionEnding, "1");
  return plain(w, 410, kSessionEnded);
}

bool owns_session(const Context& ctx, const playback::Session& s) {
  const auth::User* u = auth::user_from(ctx);
  return u && u->id == s.user_id;
}

// A file of an event session that holds something: FFmpeg moves a segment
// into place whole and the session its init, so an empty one is one not
// ready yet.
bool file_ready(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Serves a playlist or master held in memory, with the media token of the
// request on every URI when one admitted it.
void serve_playlist(const http::Request& req, http::ResponseWriter& w, std::string text,
                    std::string_view cache) {
  const std::string token = auth::media_token_from(req.context());
  if (!token.empty()) text = tokenize_playlist(text, token);
  w.headers().set("Content-Type", kPlaylistType);
  w.headers().set("Cache-Control", cache);
  http::StringSource src(std::move(text));
  // A failed write means the client left; the writer already knows.
  (void)http::serve_content(req, w, src, {});
}

void serve_event(const SessionMediaDeps& d, const http::Request& req, http::ResponseWriter& w,
                 playback::Session& s, std::string_view name) {
  if (name == "master.m3u8") {
    if (s.event_master().empty()) return plain(w, 404, kPageNotFound);
    return serve_playlist(req, w, s.event_master(), kNoStore);
  }
  const Context& ctx = req.context();
  const std::string path = s.dir + "/" + std::string(name);
  const auto deadline = std::chrono::steady_clock::now() + d.event_wait;
  while (true) {
    if (auto storage = s.resource_error()) return refused(ctx, w, 503, storage->message(), "10");
    if (name == "index.m3u8") {
      if (auto failed = s.err()) return plain(ctx, w, 500, "playback failed: " + failed->message());
      Result<std::string> playlist = s.event_playlist();
      if (playlist) return serve_playlist(req, w, std::move(*playlist), kNoStore);
      // Not written yet: wait for it.
      if (!playlist.error().is(ErrorKind::NotFound))
        return plain(ctx, w, 500, playlist.error().message());
    } else if (file_ready(path)) {
      w.headers().set("Content-Type", "video/mp4");
      // Each run's init is put in place whole and kept under its own
      // name; a cache between still asks again before using it.
      w.headers().set("Cache-Control", playback::is_event_init(name) ? kNoCache : kPrivateHour);
      if (serve_shared(req, w, path)) s.event_segment_requested(name);
      return;
    }
    // Stopped while the request waited: its FFmpeg was ended, not done.
    if (!d.playback.get(s.id)) return answer_stopped(d, ctx, w, s.id, true);
    if (auto failed = s.err()) return plain(ctx, w, 500, "playback failed: " + failed->message());
    if (s.finished()) return plain(w, 404, kPageNotFound);
    if (std::chrono::steady_clock::now() >= deadline) {
      // The init comes with the first segment of a play that goes on: its
      // player asks again. A segment never listed may never come.
      if (playback::is_event_init(name)) return refused(ctx, w, 503, kNotReady, "1");
      return plain(w, 404, kPageNotFound);
    }
    // A request that ended gets no answer.
    if (ctx.wait_for(d.event_poll)) return;
  }
}

void serve_vod(const SessionMediaDeps& d, const http::Request& req, http::ResponseWriter& w,
               playback::Session& s, std::string_view name) {
  const Context& ctx = req.context();
  if (auto storage = s.resource_error()) return refused(ctx, w, 503, storage->message(), "10");
  if (name == "iframes.mp4") return serve_iframes(req, w, s);
  Result<VodFile> file = vod_body(ctx, s, name);
  if (!file) {
    // Stopped while the request was on its way: as it ended (the storage
    // check sets its failure before it stops a session).
    if (file.error().is(playback::kErrSessionStopped)) {
      if (auto storage = s.resource_error()) return refused(ctx, w, 503, storage->message(), "10");
      return answer_stopped(d, ctx, w, s.id, true);
    }
    bool worth_a_warning = false;
    MediaAnswer a = vod_error_answer(file.error(), &worth_a_warning);
    if (worth_a_warning && !ctx.done()) {
      log::warn("vod file", {{"session", s.id}, {"name", name}, {"err", file.error().message()}});
    }
    // The limits that clear by themselves are refusals; any other failure
    // was warned of above, and its text is the request's cause.
    if (a.status >= 500 && !a.retry_after.empty()) note_refusal(ctx);
    if (a.status >= 500) note_failure(ctx, a.text);
    return write_media_answer(w, a);
  }
  playback::Body& body = file->body;
  const std::string token = auth::media_token_from(req.context());
  if (name.ends_with(".m3u8")) {
    w.headers().set("Cache-Control", kNoCache);
    if (!token.empty()) {
      Result<std::string> text = body.bytes();
      if (!text) {
        (void)body.close();
        return plain(ctx, w, 503, "playback failed: " + text.error().message());
      }
      playback::Body tokenized = playback::Body::from_bytes(tokenize_playlist(*text, token));
      (void)body.close();
      (void)send_body(w, tokenized, file->content_type);
      return;
    }
  } else {
    w.headers().set("Cache-Control", kPrivateHour);
  }
  // A failed send has already ended the response; the body closes anyway.
  (void)send_body(w, body, file->content_type);
  // The close error is the file system's; the bytes are out.
  (void)body.close();
}

void serve_session_media(const SessionMediaDeps& d, http::Request& req, http::ResponseWriter& w) {
  const std::string_view name = path_param(req, "name");
  // A server without a transcoder serves no session's names.
  if (!d.playback.available() || !session_media_name(name)) return plain(w, 404, kPageNotFound);
  const std::string id(path_param(req, "session"));
  // Downloads are served by their own routes.
  if (id.starts_with("o-")) return plain(w, 404, kSessionNotFound);
  auto found = d.playback.get(id);
  // A play stopped a moment ago is told how it ended, for a while: a play
  // the storage check or the server's stop ended may go on once there is
  // room or the server is back.
  if (!found) return answer_stopped(d, req.context(), w, id, false);
  if ((*found)->download || !owns_session(req.context(), **found))
    return plain(w, 404, kSessionNotFound);
  playback::Session& s = **found;
  if (s.file_id != 0 && (!d.queries || !file_seen_by_id(req.context(), *d.queries, s.file_id)))
    return plain(w, 404, kSessionNotFound);

  d.playback.touch(s);
  activity::CountingWriter counted(w, *d.tracker, s.play_id);
  struct Flush {
    activity::CountingWriter& w;
    ~Flush() { w.finish(); }
  } flush{counted};
  mark_server_paced(req.context(), s.play_id, *d.upload, *d.paced);

  if (s.is_vod()) return serve_vod(d, req, counted, s, name);
  serve_event(d, req, counted, s, name);
}

void serve_subtitle(const SessionMediaDeps& d, http::Request& req, http::ResponseWriter& w) {
  const Context& ctx = req.context();
  std::optional<int64_t> id = parse_int(path_param(req, "id"));
  if (!id || !d.queries) return plain(w, 404, kPageNotFound);
  Result<db::MediaFile> f = d.queries->get<db::MediaFileQueries>().get_media_file(ctx, *id);
  if (!f || f->status != "present" || !file_seen(ctx, *d.queries, *f))
    return plain(w, 404, kPageNotFound);
  write_subtitle(req, w, path_param(req, "track"), d, *f);
}

}  // namespace

void register_session_media(Router& router, const SessionMediaDeps& deps) {
  router.handle(
      "GET", "/api/playback/{session}/{name}", {.media = true, .cast = true, .streamed = true},
      [deps](http::Request& req, http::ResponseWriter& w) { serve_session_media(deps, req, w); });
  router.handle(
      "GET", "/api/files/{id}/subtitles/{track}", {.media = true, .cast = true},
      [deps](http::Request& req, http::ResponseWriter& w) { serve_subtitle(deps, req, w); });
}

}  // namespace vc::api
