/*
 * Serves seek thumbnails in two ways. The manifest, status and reset are typed operations, whose
 * refusals are problem answers. The sheets are a raw route that streams a JPEG from disk and
 * refuses in plain text. A client reads the manifest first, which gives it the sheet URL with the
 * version in it. Both ways check that the caller may see the file before they ask the generator
 * for anything.
 */
#include "api/playback/trickplay_routes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "api/frame/auth_guards.h"
#include "api/frame/file_records.h"
#include "api/frame/limits_checks.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "base/text.h"
#include "http/content.h"
#include "playback/decision/records.h"
#include "settings/store.h"
#include "trickplay/generator.h"

namespace vc::api {
namespace {

constexpr std::string_view kPageNotFound = "404 page not found";

// Every refusal of the sheet route reads the same, so a wrong version, a
// sheet number or a hidden file tells nothing more.
void not_found_text(ResponseWriter& w) {
  auto& h = w.headers();
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.write_header(404);
  // A client that left cannot be told.
  (void)w.write(std::string(kPageNotFound) + "\n");
}

void serve_sheet(const TrickplayDeps& d, Request& req, ResponseWriter& w) {
  const Context& ctx = req.context();
  const std::optional<int64_t> id = parse_int(path_param(req, "id"));
  const std::string_view name = path_param(req, "sheet");
  std::optional<int64_t> sheet;
  // A name without .jpg leaves the sheet unset and is refused below. Leading zeros are accepted:
  // 001.jpg is sheet 1, and since the ETag is built from the number, it has the same tag as 1.jpg.
  if (name.ends_with(".jpg")) sheet = parse_int(name.substr(0, name.size() - 4));
  if (!id || !sheet || *sheet > INT32_MAX) return not_found_text(w);
  // Comes before the generator is asked, so a hidden file gets the same 404 whether or not it has
  // sheets.
  if (!file_seen_by_id(ctx, d.queries, *id)) return not_found_text(w);
  const std::optional<std::string> path =
      d.generator.sheet_path(ctx, *id, path_param(req, "version"), *sheet);
  if (!path) return not_found_text(w);
  // The path is built from the row; a link in its place is not followed.
  io::Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // Looks at the opened file and not at the path again, so type and size belong to what is sent
  // even if the path is replaced meanwhile.
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found_text(w);
  http::FileSource src(std::move(fd), static_cast<uint64_t>(st.st_size));
  // A year in the cache is right because the version is part of the URL: new thumbnails get a new
  // address. It is private because not everyone may see the file.
  w.headers().set("Cache-Control", "private, max-age=31536000, immutable");
  // A client that left has already ended the answer.
  (void)http::serve_content(req, w, src,
                            {.content_type = "image/jpeg",
                             .etag = fmt::format("\"{}-{}\"", path_param(req, "version"), *sheet),
                             .last_modified = Time::from_unix(st.st_mtim.tv_sec, 0)});
}

}  // namespace

// The handlers copy d, but its generator is a reference, so the generator must outlive the routes.
void register_trickplay(Api& api, Router& router, const TrickplayDeps& d) {
  api.op<FileIdInput, playback::Trickplay>(
      {.method = "GET",
       .path = "/api/files/{id}/trickplay",
       .id = "getTrickplay",
       .summary = "A file's seek thumbnails",
       .description = "The manifest of the file's seek thumbnails, as the playback decision "
                      "carries it; 404 until the server has made them for this version of the "
                      "file.",
       .tags = {"playback"},
       .errors = {404}},
      [d](Call& call, const FileIdInput& in) -> Result<playback::Trickplay> {
        const Context& ctx = call.ctx();
        auto f = d.queries.get<db::MediaFileQueries>().get_media_file(ctx, in.id);
        // A missing file and a hidden one get the same answer, so an id does not reveal that a
        // hidden file exists.
        if (!f || !file_seen(ctx, d.queries, *f)) return fail(problem(404, "file not found"));
        // Size and time tell which version of the file is meant: once either changes, the old
        // thumbnails no longer count and this is a 404 until new ones are made.
        auto m = d.generator.manifest(ctx, f->id, f->size, f->mtime);
        if (!m) return fail(problem(404, "no seek thumbnails for this file yet"));
        return std::move(*m);
      });
  api.op<NoInput, trickplay::TrickplayStatus>(
      admin_op({.method = "GET",
                .path = "/api/trickplay",
                .id = "getTrickplayStatus",
                .summary = "How far seek thumbnails have got (admin)",
                .description = "The same as Settings.trickplay, without the rest of the "
                               "settings, for following the job.",
                .tags = {"settings"},
                .errors = {503}}),
      [d](Call& call, const NoInput&) -> Result<trickplay::TrickplayStatus> {
        // Asked first, so that a server without a generator answers 503 before anything else is
        // tried.
        TRY(d.generator.usable());
        return d.generator.status(call.ctx());
      });
  api.op<NoInput, NoBody>(
      admin_op({.method = "DELETE",
                .path = "/api/trickplay",
                .id = "deleteTrickplay",
                .summary = "Delete every file's seek thumbnails (admin)",
                .description = "Frees the space now. While seek thumbnails are on they are made "
                               "again, newest files first.",
                .tags = {"settings"},
                .errors = {503}}),
      [d](Call& call, const NoInput&) -> Result<NoBody> {
        TRY(d.generator.usable());
        TRY(d.generator.delete_all(call.ctx()));
        return NoBody{};
      });
  // HEAD is answered by the same handler.
  router.handle("GET", "/api/files/{id}/trickplay/{version}/{sheet}", {.media = true, .cast = true},
                [d](Request& req, ResponseWriter& w) { serve_sheet(d, req, w); });
}

}  // namespace vc::api
