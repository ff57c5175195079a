#include "api/playback/file_stream.h"

#include <sys/stat.h>

#include <string>

#include "activity/count_bytes.h"
#include "activity/tracker.h"
#include "api/frame/library_rows.h"
#include "api/frame/limits_checks.h"
#include "api/frame/problem.h"
#include "api/frame/upload_pacing.h"
#include "auth/request_credentials.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "db/queries.h"
#include "http/content.h"
#include "library/library_files.h"
#include "playback/decision/codecs.h"
#include "playback/sessions/manager.h"

namespace vc::api {
namespace {

constexpr std::string_view kPageNotFound = "404 page not found";
constexpr std::string_view kFileNotReadable = "file not readable";

// Raw media routes answer errors as a line of text: players show it, and
// they never parse problem documents from a stream URL.
void plain_error(ResponseWriter& w, int status, std::string_view text) {
  auto& h = w.headers();
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  h.remove("Content-Length");
  w.write_header(status);
  // A client that left cannot be told.
  (void)w.write(std::string(text) + "\n");
}

// The file row, only when it is present and the viewer may see it: a hidden
// file is answered exactly as a missing one.
std::optional<db::MediaFile> visible_file(
    const Request& req, db::Statements<db::MediaFileQueries, db::TitleQueries> q) {
  auto id = parse_int(path_param(req, "id"));
  if (!id) return std::nullopt;
  auto f = q.get<db::MediaFileQueries>().get_media_file(req.context(), *id);
  if (!f || f->status != "present" || !file_seen(req.context(), q, *f)) return std::nullopt;
  return std::move(*f);
}

void serve(const FileStreamDeps& d, Request& req, ResponseWriter& w) {
  const Context& ctx = req.context();
  auto file = visible_file(req, d.queries);
  if (!file) return plain_error(w, 404, kPageNotFound);

  const std::string play(req.query().get("play"));
  const auth::User* person = auth::user_from(ctx);
  const int64_t person_id = person ? person->id : 0;
  if (!play.empty()) {
    if (Status st = d.activity->check_stream(play, person_id, file->id); !st)
      return plain_error(w, 403, st.error().message());
  }

  // Every byte sent counts for the play, whichever way the answer ends.
  activity::CountingWriter counted(w, *d.activity, play);
  struct Finish {
    activity::CountingWriter& w;
    ~Finish() { w.finish(); }
  } finish{counted};
  if (!play.empty()) {
    if (auto session = d.playback.get(play)) d.playback.touch(**session);
  }
  mark_server_paced(ctx, play, *d.upload, *d.paced_plays);

  auto lib = d.queries.get<db::LibraryQueries>().get_library(ctx, file->library_id);
  if (!lib) return plain_error(w, 404, kPageNotFound);
  auto at = library_at(ctx, d.queries, file->path, std::move(*lib));
  if (!at) return plain_error(w, 404, kPageNotFound);

  // The path comes from the row alone, and opens only inside its folder.
  auto fd = library::open_library_file(at->path, file->path);
  if (!fd) {
    // A row or link leading out of its library is worth an admin's look.
    log::warn("direct play: file not readable", {{"file", file->id}, {"err", fd.error()}});
    return plain_error(w, 404, kFileNotReadable);
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return plain_error(w, 404, kFileNotReadable);
  http::FileSource src(std::move(*fd), static_cast<uint64_t>(st.st_size));

  auto& h = counted.headers();
  h.set("Accept-Ranges", "bytes");
  h.set("Cache-Control", "private, max-age=3600");
  const Time modified = Time::from_unix(st.st_mtim.tv_sec, 0);
  // A client that left, or a file that shrank, has already ended the answer.
  (void)http::serve_content(
      req, counted, src,
      {.content_type = std::string(playback::mime_type(path::ext(file->path))),
       .last_modified = modified});
}

}  // namespace

void register_file_stream(Api&, Router& router, const FileStreamDeps& d) {
  router.handle("GET", "/api/files/{id}/stream", {.media = true, .cast = true, .streamed = true},
                [d](Request& req, ResponseWriter& w) { serve(d, req, w); });
}

}  // namespace vc::api
