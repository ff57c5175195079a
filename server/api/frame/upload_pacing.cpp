/*
 * Holds media responses for remote clients to the server's upload limit. The middleware looks at
 * the method, path and client, joins a limiter flow keyed by who asks and for which item, and
 * hands the next handler a PacedWriter. That writer takes each piece from the limiter before
 * sending it and records what the inner writer accepted. Client facts and sign-in are read from
 * the request context, so the links that set them must run first; without the guard's facts a
 * client counts as remote.
 */
#include "api/frame/upload_pacing.h"

#include <utility>

#include "auth/request_credentials.h"
#include "netguard/guard.h"

namespace vc::api {
namespace {

constexpr std::string_view kImages = "/api/images/";
constexpr std::string_view kLiveArt = "/api/live-tv/art/";
constexpr std::string_view kFiles = "/api/files/";
constexpr std::string_view kPlayback = "/api/playback/";
constexpr std::string_view kLiveSessions = "/api/live-tv/sessions/";
constexpr std::string_view kOffline = "/api/offline/";

// The text before the first "/" of s, and what follows it (npos: no "/").
std::pair<std::string_view, std::string_view> cut_segment(std::string_view s, bool& had_slash) {
  const size_t slash = s.find('/');
  // The flag tells "abc" from "abc/", which both give an empty rest.
  had_slash = slash != std::string_view::npos;
  if (!had_slash) return {s, {}};
  return {s.substr(0, slash), s.substr(slash + 1)};
}

// "/api/offline/{id}/stream", ".../hls/{file}" or ".../subtitles/{file}".
bool offline_media_path(std::string_view path) {
  if (!path.starts_with(kOffline)) return false;
  bool slash = false;
  auto [id, rest] = cut_segment(path.substr(kOffline.size()), slash);
  // The word "downloads" can stand where an id would, so it is never taken for one.
  if (id.empty() || id == "downloads" || !slash) return false;
  if (rest == "stream") return true;
  for (std::string_view sub : {std::string_view("hls/"), std::string_view("subtitles/")}) {
    if (!rest.starts_with(sub)) continue;
    std::string_view file = rest.substr(sub.size());
    // Exactly one file name may follow: "hls/seg1.ts" passes, while "hls/" and "hls/a/b.ts" do
    // not.
    return !file.empty() && file.find('/') == std::string_view::npos;
  }
  return false;
}

// "/api/live-tv/sessions/{session}/hls/{file}".
bool live_media_path(std::string_view path) {
  if (!path.starts_with(kLiveSessions)) return false;
  bool slash = false;
  auto [session, rest] = cut_segment(path.substr(kLiveSessions.size()), slash);
  if (session.empty() || !slash) return false;
  // The flag is reused: the first cut has been checked by now, and from here it reports on the
  // second.
  auto [hls, file] = cut_segment(rest, slash);
  return hls == "hls" && slash && !file.empty() && file.find('/') == std::string_view::npos;
}

bool trickplay_sheet(std::string_view path) {
  return path.starts_with(kFiles) && path.find("/trickplay/") != std::string_view::npos &&
         path.ends_with(".jpg");
}

// Picks the flow kind for paths that upload_media_route has already accepted; the rest, such as
// playback segments, live segments and file streams, count as views.
bool download_path(std::string_view path) {
  return path.starts_with(kImages) || path.starts_with(kLiveArt) || trickplay_sheet(path) ||
         offline_media_path(path);
}

// Who is asking, for the flow key: the sign-in where there is one, else the
// address the connection came from (a proxy's own address when proxied).
std::string identity(const Request& req) {
  const auth::User* u = auth::user_from(req.context());
  // A user without a sign-in id falls through to the address, so such users do not share one empty
  // key.
  if (u && !u->sign_in_id.empty()) return "sign-in:" + u->sign_in_id;
  auto [info, found] = netguard::from(req.context());
  if (found && info.ip) return "address:" + info.ip->to_string();
  return "address:" + req.remote_addr();
}

}  // namespace

bool upload_media_route(std::string_view path) {
  if (offline_media_path(path) || live_media_path(path)) return true;
  if (path.starts_with(kImages) || path.starts_with(kLiveArt)) return true;
  if (trickplay_sheet(path)) return true;
  if (path.starts_with(kFiles) && path.ends_with("/stream")) return true;
  if (path.starts_with(kPlayback)) {
    bool slash = false;
    auto [first, rest] = cut_segment(path.substr(kPlayback.size()), slash);
    // Something must follow the play's own segment: "abc/a.m4s" counts, "abc" and "abc/" do not.
    return !first.empty() && slash && !rest.empty();
  }
  return path.find("/subtitles/") != std::string_view::npos &&
         (path.ends_with(".vtt") || path.ends_with(".ass"));
}

std::string media_flow_path(std::string_view path) {
  for (std::string_view prefix : {kPlayback, kLiveSessions, kOffline, kFiles}) {
    if (!path.starts_with(prefix)) continue;
    std::string_view rest = path.substr(prefix.size());
    // "/api/playback/abc/a.m4s" becomes "/api/playback/abc". With no further slash, find gives
    // npos and substr keeps the whole rest.
    return std::string(prefix) + std::string(rest.substr(0, rest.find('/')));
  }
  return std::string(path);
}

bool remote_upload(const Context& ctx) {
  auto [info, found] = netguard::from(ctx);
  return !(found && !info.proxied && netguard::classify(info.ip) == "local");
}

// The writer keeps plain references to inner and limiter, so both must outlive it.
PacedWriter::PacedWriter(http::ResponseWriter& inner, upload::Limiter& limiter, Context ctx,
                         upload::FlowTicket ticket)
    : WrappedWriter(inner), limiter_(limiter), ctx_(std::move(ctx)), ticket_(std::move(ticket)) {}

Status PacedWriter::write(std::string_view data) {
  while (!data.empty()) {
    std::string_view chunk = data.substr(0, upload::kChunkBytes);
    // Taken before sending, so a refusal ends the write with this piece unsent.
    TRY(limiter_.take(ctx_, ticket_.key(), chunk.size()));
    const uint64_t before = inner().bytes_written();
    Status st = inner().write(chunk);
    const uint64_t took = inner().bytes_written() - before;
    // Recorded before the status is checked, so bytes that left ahead of a failure still count.
    limiter_.record(static_cast<size_t>(took));
    TRY(std::move(st));
    // Success with fewer bytes must end here, as the loop would otherwise skip the unsent part of
    // the piece.
    if (took < chunk.size()) return fail(upload::kShortWrite);
    data.remove_prefix(chunk.size());
  }
  return {};
}

Status PacedWriter::send_file(int fd, uint64_t offset, uint64_t length) {
  while (length > 0) {
    const uint64_t piece = std::min<uint64_t>(length, upload::kChunkBytes);
    TRY(limiter_.take(ctx_, ticket_.key(), static_cast<size_t>(piece)));
    const uint64_t before = inner().bytes_written();
    Status st = inner().send_file(fd, offset, piece);
    const uint64_t took = inner().bytes_written() - before;
    limiter_.record(static_cast<size_t>(took));
    TRY(std::move(st));
    if (took < piece) return fail(upload::kShortWrite);
    offset += piece;
    length -= piece;
  }
  return {};
}

Handler LimiterPacing::middleware(Handler next) {
  // The handler holds its own share of the limiter, which therefore lives on even if this link is
  // destroyed first.
  return [limiter = limiter_, next = std::move(next)](Request& req, http::ResponseWriter& w) {
    const bool read = req.method() == "GET" || req.method() == "HEAD";
    if (!read || !upload_media_route(req.path()) || !remote_upload(req.context())) {
      next(req, w);
      return;
    }
    std::string key = identity(req) + ":" + media_flow_path(req.path());
    const auto kind =
        download_path(req.path()) ? upload::FlowKind::Download : upload::FlowKind::View;
    // The writer holds the flow until it goes, however the handler ends.
    PacedWriter paced(w, *limiter, req.context(), limiter->join(std::move(key), kind));
    next(req, paced);
  };
}

void mark_server_paced(const Context& ctx, std::string_view session_key, UploadPacing& upload,
                       PacedPlays& plays) {
  if (session_key.empty() || !upload.limiter()) return;
  if (!remote_upload(ctx)) return;
  upload::Snapshot s = upload.limiter()->snapshot();
  // Enforcement with a ceiling of zero or less holds nothing back, so it earns no mark.
  if (!s.enforcing || s.configured_bps <= 0) return;
  // The generation comes from the same snapshot as the checks, so the mark matches the settings it
  // was judged by.
  plays.mark_server_paced(session_key, s.generation);
}

}  // namespace vc::api
