// The raw media routes of offline downloads: the original file of a direct
// download, the VOD files of every other one (made by a download session
// found or made on demand) and text subtitles. Errors are plain text.
#include <sys/stat.h>

#include <fmt/format.h>

#include <memory>

#include "activity/count_bytes.h"
#include "api/frame/library_rows.h"
#include "api/frame/problem.h"
#include "api/frame/viewer_link.h"
#include "api/offline/offline_routes.h"
#include "auth/request_credentials.h"
#include "base/path.h"
#include "base/text.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "http/content.h"
#include "library/library_files.h"
#include "playback/decision/codecs.h"
#include "playback/keyframes/keyframes.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/temp_storage.h"
#include "playback/subtitles/converter.h"
#include "playback/vod/vod_playlists.h"
#include "playstart/downloads.h"
#include "playstart/playable_file.h"
#include "playstart/start.h"
#include "playstart/vod_options.h"

namespace vc::api {
namespace {

// Answers three GET routes, each of which starts with offline_fetch: it hands back the record, the
// user and the file, or has already written the refusal, and then the handler just returns.
// serve_stream sends the library file by ranges. serve_hls finds or remakes a session under an id
// derived from the download's public id, so later requests share it, and checks the session's init
// hash against the stored one before init or media segments go out. Both send through
// OfflineCount, which reports batches while sending and adds the total to the row at the end.
constexpr std::string_view kOfflinePrefix = "/api/offline/";
constexpr Duration kSlotWait = std::chrono::seconds(30);
// Half a second between tries gives about 60 tries in the 30 seconds of kSlotWait.
constexpr Duration kSlotPoll = std::chrono::milliseconds(500);

void plain(ResponseWriter& w, int status, std::string_view text, std::string_view retry = "") {
  auto& h = w.headers();
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  // A length set earlier would describe another body than this text and its newline.
  h.remove("Content-Length");
  if (!retry.empty()) h.set("Retry-After", std::string(retry));
  w.write_header(status);
  // A client that left cannot be told.
  (void)w.write(std::string(text) + "\n");
}

// Both bounds are inclusive, so equal ones ask for an exact length. Signs and spaces fail too, not
// just letters.
bool digits(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "sub-" + s|x|d + digits, then what follows them.
bool sub_prefix(std::string_view& s) {
  // Six is the shortest match: the four characters of the prefix, the letter and one digit, as in
  // sub-s3. The check also keeps s[4] in range.
  if (!s.starts_with("sub-") || s.size() < 6) return false;
  if (s[4] != 's' && s[4] != 'x' && s[4] != 'd') return false;
  s.remove_prefix(5);
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  // By now s has lost its first five characters, so a caller must not go on with it after false.
  if (n == 0) return false;
  s.remove_prefix(n);
  return true;
}

// The names a download session serves, matched whole; the index of a
// media segment.
bool offline_hls_name(std::string_view name) {
  if (name == "master.m3u8" || name == "video.m3u8" || name == "audio.m3u8" || name == "init.mp4" ||
      name == "audio-init.mp4")
    return true;
  // Ten characters are the letter, five digits and .m4s: v00012.m4s passes, v12.m4s does not.
  if (name.size() == 10 && (name[0] == 'v' || name[0] == 'a') && name.ends_with(".m4s"))
    return digits(name.substr(1, 5), 5, 5);
  // sub_prefix cuts this copy down to what follows the number: sub-s3.m3u8 leaves .m3u8, and
  // sub-s3-00012.vtt leaves -00012.vtt, again ten characters.
  std::string_view rest = name;
  if (!sub_prefix(rest)) return false;
  if (rest == ".m3u8") return true;
  return rest.size() == 10 && rest[0] == '-' && rest.ends_with(".vtt") &&
         digits(rest.substr(1, 5), 5, 5);
}

// a00012.m4s gives 12. Init files, playlists and subtitle segments give none; serve_hls uses the
// result both to choose the init hash check and to work out the progress.
std::optional<int64_t> media_segment(std::string_view name) {
  if (name.size() != 10 || (name[0] != 'v' && name[0] != 'a') || !name.ends_with(".m4s") ||
      !digits(name.substr(1, 5), 5, 5))
    return std::nullopt;
  return parse_int(name.substr(1, 5));
}

// Holds its own values, so a handler can use them without keeping the context's user or the lookup
// results of offline_fetch.
struct Target {
  db::OfflineDownload row;
  auth::User user;
  db::MediaFile file;
};

// The check every offline media request passes; none when it answered.
std::optional<Target> offline_fetch(Request& req, ResponseWriter& w, const OfflineDeps& d) {
  const Context& ctx = req.context();
  const std::string id(path_param(req, "id"));
  const auth::User* user = auth::user_from(ctx);
  if (user == nullptr) {
    plain(w, 401, "sign in required");
    return std::nullopt;
  }
  // A request signed in with an offline token is bound to one download; another id in the path is
  // refused like a missing sign-in. Without such a token this check is skipped and the owner check
  // below decides.
  if (const auth::Offline* off = auth::offline_from(ctx); off != nullptr && off->record != id) {
    plain(w, 401, "sign in required");
    return std::nullopt;
  }
  auto row = d.queries.get<db::OfflineDownloadQueries>().get_offline_download(ctx, id);
  // Only the owner fetches a download; an admin is no exception.
  if (!row || row->user_id != user->id) {
    // A failed lookup and another person's download get the same answer, so it does not tell
    // whether the id exists.
    plain(w, 404, kPageNotFound);
    return std::nullopt;
  }
  const bool may = person_may_download(ctx, d, user->is_admin);
  // row was read before this call and is not read again, which is why may is also passed to
  // download_state.
  if (!may) revoke_for_access(ctx, d, user->id);
  auto st = offline::download_state(ctx, d.queries, may, viewer_param(ctx), *row);
  if (!st) {
    d.log.warn("offline download", {{"download", id}, {"err", st.error()}});
    plain(w, 500, "download failed");
    return std::nullopt;
  }
  if (auto refusal = offline_state_error(*st)) {
    // A refusal that carries a Problem keeps its own status and detail; one that does not becomes
    // a 403 with its message.
    const Problem* p = as_problem(*refusal);
    plain(w, p != nullptr ? p->status : 403, p != nullptr ? p->detail : refusal->message());
    return std::nullopt;
  }
  // Once the row has left queued, the many segment requests that follow skip this write.
  if (row->device_state == "queued") {
    // The state is the device's to correct at its next sync.
    (void)d.queries.get<db::OfflineDownloadQueries>().mark_offline_downloading(ctx, row->id);
  }
  // The file is dereferenced unchecked, which relies on offline_state_error having refused each
  // state that comes without one.
  return Target{std::move(*row), *user, std::move(*st->file)};
}

// The counting of one response: batches into the registry, the total into
// the row once the response is done, on a context of its own so a client
// that left still counts.
class OfflineCount {
 public:
  // d is kept by reference and w is wrapped, so both must outlive this object. progress gets the
  // running total with each batch and returns the position to report.
  OfflineCount(ResponseWriter& w, const Context& ctx, const OfflineDeps& d,
               const db::OfflineDownload& row, offline::Info info,
               std::function<double(int64_t total)> progress)
      : ctx_(ctx.detach()),
        d_(d),
        row_id_(row.id),
        public_id_(row.public_id),
        info_(std::move(info)),
        progress_(std::move(progress)),
        w_(w, [this](int64_t n) {
          // Added first, so that progress_ sees a total with this batch already in it.
          total_ += n;
          d_.transfers->add(n, progress_(total_), info_);
          return true;
        }) {}
  // The callback inside w_ holds this; a copy's writer would still report to the old object.
  OfflineCount(const OfflineCount&) = delete;
  OfflineCount& operator=(const OfflineCount&) = delete;
  // Covers the handlers, which do not call finish themselves: the count is written when the object
  // goes out of scope.
  ~OfflineCount() { finish(); }

  activity::CountingWriter& writer() { return w_; }

  // Runs once, however often it is called. The writer is finished before total_ is read, because a
  // last batch it hands over still adds to total_. A failed write is logged and goes no further,
  // as the response is already over.
  void finish() {
    if (done_) return;
    done_ = true;
    w_.finish();
    // An answer that sent no bytes costs no database write.
    if (total_ <= 0) return;
    if (Status st =
            d_.queries.get<db::OfflineDownloadQueries>().add_offline_bytes(ctx_, total_, row_id_);
        !st)
      d_.log.warn("could not count a download's bytes",
                  {{"download", public_id_}, {"err", st.error()}});
  }

 private:
  Context ctx_;
  const OfflineDeps& d_;
  int64_t row_id_;
  std::string public_id_;
  offline::Info info_;
  std::function<double(int64_t)> progress_;
  int64_t total_ = 0;
  bool done_ = false;
  // Declared last, so it is built after the members its callback uses and destroyed before them.
  activity::CountingWriter w_;
};

void serve_stream(const OfflineDeps& d, Request& req, ResponseWriter& w) {
  auto t = offline_fetch(req, w, d);
  if (!t) return;
  const Context& ctx = req.context();
  // serve_hls has the opposite check, so a record is answered by one of the two routes, according
  // to its mode.
  if (t->row.mode != "direct") return plain(w, 404, kPageNotFound);
  auto lib = d.queries.get<db::LibraryQueries>().get_library(ctx, t->file.library_id);
  if (!lib) return plain(w, 404, kPageNotFound);
  auto at = library_at(ctx, d.queries, t->file.path, std::move(*lib));
  if (!at) return plain(w, 404, kPageNotFound);
  auto fd = library::open_library_file(at->path, t->file.path);
  if (!fd) return plain(w, 404, "file not readable");
  // Size and time come from the open descriptor and not from the path, so they describe the very
  // file that is sent, even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return plain(w, 404, "file not readable");
  // Nanoseconds are kept for the comparison with the stored text. The Last-Modified header below
  // uses whole seconds, since HTTP dates have no finer unit.
  const Time modified = Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // A device may resume with a range, so sending a changed file would join parts of two versions
  // into one copy.
  if (st.st_size != t->row.file_size || db::format_time(modified) != t->row.file_mtime)
    return plain(w, 410, "the file of this download changed");
  const int64_t start = range_start(req.header("Range"));
  // At least 1, so that an empty file does not divide by zero in the progress below.
  const int64_t size = std::max<int64_t>(1, st.st_size);
  http::FileSource src(std::move(*fd), static_cast<uint64_t>(st.st_size));
  // Progress counts from where the range starts: for a file of 1000 bytes and a range from 400,
  // 300 bytes sent give (300 + 400) / 1000 = 0.7. The null argument stands where serve_hls passes
  // its session.
  OfflineCount count(w, ctx, d, t->row,
                     transfer_info(ctx, t->row, t->user.id, t->user.name, t->file.id, nullptr),
                     [start, size](int64_t total) {
                       return static_cast<double>(total + start) / static_cast<double>(size);
                     });
  auto& h = count.writer().headers();
  h.set("Accept-Ranges", "bytes");
  h.set("Cache-Control", "private, max-age=3600");
  // A client that left has already ended the answer; its bytes still count.
  (void)http::serve_content(
      req, count.writer(), src,
      {.content_type = std::string(playback::mime_type(path::ext(t->file.path))),
       .last_modified = Time::from_unix(st.st_mtim.tv_sec, 0)});
}

// Runs op again while it fails for want of a session slot, up to `wait`.
template <class Fn>
auto until_slot(const Context& ctx, Duration wait, Fn op) -> decltype(op()) {
  // The deadline is fixed before the first try, so the time op itself takes counts against the
  // wait. op runs at least once, even with a wait of zero.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto r = op();
    // Success and errors other than a missing slot go straight back; waiting would not help them.
    if (r || !r.error().is(playback::kErrTooManySessions)) return r;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return r;
    // The pause is cut to what is left: with 200 ms to go it sleeps 200 ms and not 500, and op
    // then gets one more try.
    const Duration left = std::chrono::duration_cast<Duration>(deadline - now);
    // The wait was cut short, so the context's error is returned, or the slot error if the context
    // has none.
    if (!ctx.wait_for(std::min(kSlotPoll, left)))
      return fail(ctx.err().value_or(Error(playback::kErrTooManySessions)));
  }
}

void hls_error(Request& req, ResponseWriter& w, std::string_view public_id, std::string_view name,
               const Error& err, const OfflineDeps& d) {
  // A warning is written only for errors offline_hls_answer has no case for, and not when the
  // request is already done, where a failure is to be expected.
  bool logged = false;
  MediaAnswer a = offline_hls_answer(err, logged);
  if (logged && !req.context().done())
    d.log.warn("offline download", {{"download", public_id}, {"name", name}, {"err", err}});
  plain(w, a.status, a.text, a.retry_after);
}

Result<std::shared_ptr<playback::Session>> offline_session(const Context& ctx, const OfflineDeps& d,
                                                           const Target& t) {
  // The id follows from the download alone, so parallel requests for playlists and segments find
  // the same session.
  const std::string sid = offline_session_id(t.row.public_id);
  if (auto s = d.start.manager.get(sid)) return *s;
  auto request = json::decode<playback::Request>(t.row.request);
  if (!request) return fail(std::move(request).error().wrap("read the download's request"));
  const access::Viewer viewer = viewer_param(ctx);
  const playstart::PlayableFile pf = TRY(playstart::playable_file(ctx, t.file.id, viewer, d.start));
  // The decision is made again from the stored request, with today's file and viewer, so it can
  // come out differently from the one at creation. If it is no longer hls, the error below ends as
  // a 410.
  playstart::OfflineDecision od =
      playstart::offline_decide(ctx, pf.info, d.start, viewer, pf.file, *request);
  if (od.decision.protocol != "hls") return fail(playstart::kNoVodPlaylist);
  playback::VodOptions vod =
      TRY(playstart::vod_options(ctx, playstart::VodInputs{.info = pf.info,
                                                           .file = pf.file,
                                                           .decision = od.decision,
                                                           .request = *request,
                                                           .keyframes = d.start.keyframes,
                                                           .log = d.log}));
  playback::Spec spec =
      playstart::session_spec(t.user.id, request->profile.max_bitrate, od.sidecars, pf.file,
                              pf.info.container, od.decision);
  spec.vod = std::make_shared<const playback::VodOptions>(std::move(vod));
  // This must be the id looked up at the top, or the next request would not find the session.
  spec.session_id = sid;
  spec.start_ms = 0;
  spec.download = true;
  return d.start.manager.open_download(std::move(spec));
}

void serve_hls(const OfflineDeps& d, Request& req, ResponseWriter& w) {
  const std::string name(path_param(req, "name"));
  // A server without a transcoder makes no download's segments.
  if (!d.start.manager.available() || !offline_hls_name(name)) return plain(w, 404, kPageNotFound);
  // The name was checked first, so an unknown one costs no lookup and does not mark the download
  // as started.
  auto t = offline_fetch(req, w, d);
  if (!t) return;
  const Context& ctx = req.context();
  const std::string& pid = t->row.public_id;
  if (t->row.mode == "direct") return plain(w, 404, kPageNotFound);
  auto session = offline_session(ctx, d, *t);
  if (!session) return hls_error(req, w, pid, name, session.error(), d);
  playback::Session& s = **session;
  d.start.manager.touch(s);

  const std::optional<int64_t> segment = media_segment(name);
  // Segments fit only the init segment they were made with, so both wait for its hash. Playlists
  // and subtitle segments skip this block.
  if (name == "init.mp4" || name == "audio-init.mp4" || segment) {
    auto hash = until_slot(ctx, kSlotWait, [&] { return s.init_hash(ctx); });
    if (!hash) return hls_error(req, w, pid, name, hash.error(), d);
    // The state as it was when the request came in. A request that finds the difference itself
    // must still get the 409.
    const bool restart_at_check = t->row.state == "restart";
    bool restart = restart_at_check;
    bool found_now = false;
    Status written = ok();
    // Example: the row holds hash A and the remade session gives B. The row becomes B with state
    // restart, and this request gets 409. Later requests match B but still see restart, so they
    // get 409 too, until init.mp4 is asked for.
    if (!t->row.init_hash.empty() && t->row.init_hash != *hash) {
      d.log.warn("download session's init segment differs; the device must start over",
                 {{"download", pid}});
      written = d.queries.get<db::OfflineDownloadQueries>().set_offline_init_hash(
          ctx, *hash, "restart", t->row.id);
      restart = true;
      found_now = true;
    } else if (t->row.init_hash.empty()) {
      // The first hash seen is stored as the one to compare with; the state stays as it was.
      written = d.queries.get<db::OfflineDownloadQueries>().set_offline_init_hash(
          ctx, *hash, t->row.state, t->row.id);
    }
    // Without a stored hash a later change would go unnoticed, so nothing is sent if the write
    // failed.
    if (!written) return hls_error(req, w, pid, name, written.error(), d);
    if (restart) {
      // Asking for init.mp4 again is taken as the device starting over: the restart is recorded
      // and the file is sent. audio-init.mp4 does not count as that and gets the 409.
      if (name == "init.mp4" && restart_at_check && !found_now) {
        if (Status st = d.queries.get<db::OfflineDownloadQueries>().restart_offline_download(
                ctx, t->row.id);
            !st)
          return hls_error(req, w, pid, name, st.error(), d);
      } else {
        return plain(w, 409, "this download must start over");
      }
    }
  }

  // This wait has its own 30 seconds, on top of any spent on the init hash.
  auto file = until_slot(ctx, kSlotWait, [&] { return s.vod_body(ctx, name); });
  if (!file) return hls_error(req, w, pid, name, file.error(), d);
  playback::Body body = std::move(file->body);
  // Holds a reference, so on each way out it closes whatever body contains then, including the
  // rewritten playlist.
  struct Close {
    playback::Body& b;
    ~Close() { (void)b.close(); }
  } close{body};

  const auth::Offline* off = auth::offline_from(ctx);
  if (name.ends_with(".m3u8")) {
    // A playlist may carry the token of the request that fetched it, so a cache has to ask again
    // before reusing it.
    w.headers().set("Cache-Control", "no-cache");
    if (off != nullptr) {
      auto text = body.bytes();
      if (!text) return hls_error(req, w, pid, name, text.error(), d);
      (void)body.close();
      // Players fetch the listed URLs as they stand, so the token is written into them. With
      // another sign-in the playlist goes out unchanged.
      body = playback::Body::from_bytes(tokenize_playlist(*text, off->token));
    }
  } else {
    w.headers().set("Cache-Control", "private, max-age=3600");
  }
  // Stays -1 for names without a position. Segment 9 of 40 gives (9 + 1) / 40 = 0.25, the same
  // value for each batch of that segment.
  double progress = -1;
  if (segment && s.segments() > 0)
    progress = static_cast<double>(*segment + 1) / static_cast<double>(s.segments());
  OfflineCount count(w, ctx, d, t->row,
                     transfer_info(ctx, t->row, t->user.id, t->user.name, t->file.id, &s),
                     [progress](int64_t) { return progress; });
  // A client that left has already ended the answer; its bytes still count.
  (void)send_body(count.writer(), body, file->content_type);
}

// There is no mode check, so subtitles work for direct and made downloads alike. Their bytes do
// not pass through OfflineCount.
void serve_subtitle(const OfflineDeps& d, Request& req, ResponseWriter& w) {
  auto t = offline_fetch(req, w, d);
  if (!t) return;
  write_subtitle(req, w, path_param(req, "track"), d.media, t->file);
}

}  // namespace

// Known errors come first and leave logged false. The third value is the Retry-After in seconds;
// it is empty for the 410, the 404 and a Problem, where plain then sends no such header. What is
// left becomes a 503 that the caller may log.
MediaAnswer offline_hls_answer(const Error& err, bool& logged) {
  logged = false;
  if (err.is(playback::kKeyframeScanInProgress))
    return {503, "preparing: the file's keyframes are being read", "10"};
  if (err.is(playback::kErrTooManySessions)) return {503, "the transcoder is busy", "30"};
  if (err.is(playback::kErrStorageUnavailable))
    return {503, "playback temporary storage is unavailable", "10"};
  if (err.is(playback::kErrTooManySubtitleConversions))
    return {503, "the subtitle is being read", "2"};
  if (err.is(playback::kErrSessionStopped)) return {503, "the download session restarted", "5"};
  if (err.is(playstart::kNoVodPlaylist)) return {410, "this file no longer downloads as HLS", ""};
  if (err.is(playback::kVodNotFound) || err.sys_errno() == ENOENT)
    return {404, std::string(kPageNotFound), ""};
  if (const Problem* p = as_problem(err)) return {p->status, p->detail, ""};
  logged = true;
  return {503, "download failed: " + err.message(), "5"};
}

// Feeds the progress figure alone; serve_content gets the request and handles the range itself.
// bytes=400-999 gives 400, and of several ranges the first one counts. No header, another unit or
// an unreadable number gives 0.
int64_t range_start(std::string_view range) {
  if (!range.starts_with("bytes=")) return 0;
  std::string_view rest = range.substr(6);
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return 0;
  auto n = parse_int(trim(rest.substr(0, dash)));
  return n && *n >= 0 ? *n : 0;
}

// Returns the download's id and true for a media path: /api/offline/abc/hls/v00001.m4s gives abc.
// The last part may hold no further slash. The word downloads in the id's place is turned away, as
// it is not an id. The names are not checked here; serve_hls does that.
std::pair<std::string, bool> offline_route(std::string_view path) {
  if (!path.starts_with(kOfflinePrefix)) return {"", false};
  std::string_view rest = path.substr(kOfflinePrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {"", false};
  const std::string_view id = rest.substr(0, slash);
  const std::string_view tail = rest.substr(slash + 1);
  if (id.empty() || id == "downloads") return {"", false};
  auto one_name = [&](std::string_view prefix) {
    return tail.starts_with(prefix) &&
           tail.substr(prefix.size()).find('/') == std::string_view::npos;
  };
  if (tail == "stream" || one_name("hls/") || one_name("subtitles/"))
    return {std::string(id), true};
  return {"", false};
}

// Each handler captures its own copy of d, which is what the references in the handlers and in
// OfflineCount point to during a request.
void register_offline_media(Router& router, const OfflineDeps& d) {
  const RouteFacts facts{.offline = true, .streamed = true, .plain_refusals = true};
  router.handle("GET", "/api/offline/{id}/stream", facts,
                [d](Request& req, ResponseWriter& w) { serve_stream(d, req, w); });
  router.handle("GET", "/api/offline/{id}/hls/{name}", facts,
                [d](Request& req, ResponseWriter& w) { serve_hls(d, req, w); });
  router.handle("GET", "/api/offline/{id}/subtitles/{track}", facts,
                [d](Request& req, ResponseWriter& w) { serve_subtitle(d, req, w); });
}

}  // namespace vc::api
