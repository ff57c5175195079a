/*
 * Turns the files, segment bodies, subtitles and errors of the media routes into HTTP answers.
 * Names are matched whole before use, and playlists get the access token added to their URIs so
 * that follow-up requests carry it. Opened files go through http::serve_content, which handles
 * ranges, while VOD bodies are sent whole by send_body. Refusals end in plain_media_answer, which
 * clears headers meant for the media. A subtitle request passes from name parsing through the
 * library path check to the converter, and its status is written after the whole text is ready.
 */
#include "api/frame/media_delivery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "activity/count_bytes.h"
#include "api/frame/library_rows.h"
#include "api/frame/limits_checks.h"
#include "api/frame/problem.h"
#include "api/frame/upload_pacing.h"
#include "auth/request_credentials.h"
#include "base/log.h"
#include "base/text.h"
#include "db/queries.h"
#include "http/content.h"
#include "library/library_files.h"
#include "playback/container/fragments.h"
#include "playback/container/iframes.h"
#include "playback/container/subtitle_shift.h"
#include "playback/container/webvtt.h"
#include "playback/decision/records.h"
#include "playback/decision/sidecar_files.h"
#include "playback/sessions/ladder.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/playlist_files.h"
#include "playback/vod/rendition_cache.h"
#include "playback/vod/vod.h"
#include "probe/probe.h"

namespace vc::api {
namespace {

void plain(http::ResponseWriter& w, int status, std::string_view text,
           std::string_view retry_after = {}) {
  plain_media_answer(w, status, text, retry_after);
}

// An empty string fails, and so does a sign, so a number that passed here is never negative. The
// length is not limited, so parsing it can still fail on overflow.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// prefix, five digits, suffix.
bool numbered(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  // The exact length keeps prefix and suffix from overlapping and makes the substr below valid:
  // seg00012.m4s is 3 + 5 + 4 = 12 characters.
  if (name.size() != prefix.size() + 5 + suffix.size()) return false;
  return all_digits(name.substr(prefix.size(), 5));
}

// The suffix must already be escaped. With access_token=T, init.mp4 becomes
// init.mp4?access_token=T, and a.m4s?x=1 becomes a.m4s?x=1&access_token=T.
void add_token(std::string& uri, std::string_view suffix) {
  uri += uri.find('?') == std::string::npos ? '?' : '&';
  uri += suffix;
}

// A tag line with the suffix added inside every quoted URI attribute.
std::string tokenize_tag(std::string_view line, std::string_view suffix) {
  constexpr std::string_view kAttr = "URI=\"";
  std::string out;
  while (true) {
    auto at = line.find(kAttr);
    if (at == std::string_view::npos) break;
    auto close = line.find('"', at + kAttr.size());
    // An attribute without its closing quote ends the search, and the rest of the line is copied
    // unchanged below.
    if (close == std::string_view::npos) break;
    out += line.substr(0, at + kAttr.size());
    std::string uri(line.substr(at + kAttr.size(), close - at - kAttr.size()));
    add_token(uri, suffix);
    out += uri;
    out += '"';
    // The search goes on behind the closing quote, so a tag with several URI attributes gets the
    // token in each, once.
    line.remove_prefix(close + 1);
  }
  out += line;
  return out;
}

// A ContentSource over an opened segment; its size is fixed at the open.
class SegmentSource final : public http::ContentSource {
 public:
  explicit SegmentSource(playback::SegmentFile& f) : f_(f) {}
  uint64_t size() override { return static_cast<uint64_t>(f_.size); }
  Result<size_t> read_at(uint64_t offset, std::span<char> buf) override {
    return f_.reader->read_at(static_cast<int64_t>(offset), buf);
  }

 private:
  // Borrowed: the SegmentFile has to outlive this source, for the whole of the serve_content call
  // that reads from it.
  playback::SegmentFile& f_;
};

// The response as a body's writer: heads go through write(), the pieces'
// file spans through send_file, so the media bytes take the server's
// zero-copy path and every wrapper still sees (or counts) them.
class ResponseFileWriter final : public playback::FileRangeWriter {
 public:
  explicit ResponseFileWriter(http::ResponseWriter& w) : w_(w) {}
  Status write(std::string_view data) override { return w_.write(data); }
  Status send_file(int fd, int64_t offset, int64_t length) override {
    // Checked before the casts, because -1 as a uint64_t would turn into an enormous offset or
    // length.
    if (offset < 0 || length < 0) return fail(Error::invalid("negative file range"));
    return w_.send_file(fd, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
  }

 private:
  http::ResponseWriter& w_;
};

// The letter picks the source: s an embedded stream, x a file beside the video, d a stored
// download. The number is a view into the requested track name, so that string must live as long
// as this record.
struct TrackName {
  char kind = 0;
  std::string_view number;
  std::string_view format;  // "webvtt" or "ass"
};

// "s3.vtt" → {s, 3, webvtt}; none unless the whole name has the form.
std::optional<TrackName> parse_track(std::string_view track) {
  std::string_view format;
  if (track.ends_with(".vtt")) {
    format = "webvtt";
  } else if (track.ends_with(".ass")) {
    format = "ass";
  } else {
    return std::nullopt;
  }
  // Both endings are four characters long. The stem needs a letter and at least one digit, so
  // s.vtt is refused.
  std::string_view stem = track.substr(0, track.size() - 4);
  if (stem.size() < 2 || (stem[0] != 's' && stem[0] != 'x' && stem[0] != 'd')) return std::nullopt;
  if (!all_digits(stem.substr(1))) return std::nullopt;
  return TrackName{stem[0], stem.substr(1), format};
}

// Tells a track that does not exist from a conversion that failed: missing turns true just when a
// case breaks out of the switch, while the converter's own results return directly with it false.
// The error kind alone would not do, since a converter may answer NotFound as well.
Result<std::string> convert(const Context& ctx, const SessionMediaDeps& d, const db::MediaFile& f,
                            const TrackName& t, int64_t n, bool& missing) {
  SubtitleConverter& conv = *d.subtitles;
  missing = false;
  switch (t.kind) {
    case 'd': {
      std::optional<DownloadedSubtitle> dl;
      dl = d.downloads(ctx, f.id, n);
      if (!dl) break;
      return conv.downloaded(ctx, dl->id, dl->path, t.format);
    }
    case 's': {
      if (!f.probe) break;
      Result<probe::MediaInfo> info = probe::parse(*f.probe);
      if (!info) break;
      for (const probe::SubtitleStream& st : info->subtitles) {
        // The number is the stream's index in the whole file, not its place among the subtitles.
        // With video at 0, audio at 1 and text subtitles at 2 and 3, the first subtitle is s2.
        // Picture subtitles are passed over and so count as missing.
        if (st.index != n || st.image || probe::subtitle_kind(st.codec) != "text") continue;
        return conv.embedded(ctx, f.id, f.path, n, t.format);
      }
      break;
    }
    default: {
      const std::vector<playback::Sidecar> files = playback::sidecars_for(d.sidecars, f.path);
      // Here the number is a position in the sidecar list, from 0: with two files, x0 and x1 are
      // found and x2 is missing. It cannot be negative, since parse_track took digits only.
      if (n >= static_cast<int64_t>(files.size())) break;
      return conv.sidecar(ctx, f.id, n, t.format, files[static_cast<size_t>(n)]);
    }
  }
  missing = true;
  return fail(ErrorKind::NotFound, "no such subtitle track");
}

}  // namespace

void plain_media_answer(http::ResponseWriter& w, int status, std::string_view text,
                        std::string_view retry_after) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().remove("Cache-Control");
  // A length set for the media would not fit the short text written here.
  w.headers().remove("Content-Length");
  if (!retry_after.empty()) w.headers().set("Retry-After", retry_after);
  w.write_header(status);
  // The client may have left; nobody is left to tell.
  (void)w.write(std::string(text) + "\n");
}

void write_media_answer(http::ResponseWriter& w, const MediaAnswer& a) {
  plain_media_answer(w, a.status, a.text, a.retry_after);
}

bool session_media_name(std::string_view name) {
  static constexpr std::string_view kFixed[] = {"index.m3u8",   "init.mp4",    "master.m3u8",
                                                "video.m3u8",   "audio.m3u8",  "audio-init.mp4",
                                                "iframes.m3u8", "iframes.mp4", "lead-init.mp4"};
  for (std::string_view f : kFixed)
    if (name == f) return true;
  if (numbered(name, "seg", ".m4s") || numbered(name, "v", ".m4s") || numbered(name, "a", ".m4s") ||
      playback::is_event_init(name))
    return true;
  if (!name.starts_with("sub-")) return false;
  std::string_view rest = name.substr(4);
  if (rest.empty() || (rest[0] != 's' && rest[0] != 'x' && rest[0] != 'd')) return false;
  rest.remove_prefix(1);
  if (rest.ends_with(".m3u8")) return all_digits(rest.substr(0, rest.size() - 5));
  if (!rest.ends_with(".vtt")) return false;
  rest.remove_suffix(4);
  // A subtitle piece has a track number and a five-digit piece number: sub-s3-00012.vtt is down to
  // 3-00012 at this point, which splits into 3 and 00012.
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view piece = rest.substr(dash + 1);
  return all_digits(rest.substr(0, dash)) && piece.size() == 5 && all_digits(piece);
}

std::string tokenize_playlist(std::string_view playlist, std::string_view token) {
  // Escaped once for the whole playlist; a raw & or + in the token would change the query's
  // meaning.
  const std::string suffix = "access_token=" + form_escape(token);
  std::string out;
  out.reserve(playlist.size() + 64);
  bool first = true;
  while (true) {
    auto nl = playlist.find('\n');
    std::string_view line = playlist.substr(0, nl);
    while (line.ends_with('\r')) line.remove_suffix(1);
    // The line feed goes before every line but the first, so the ending is kept as it was: a
    // playlist that ends in a line feed yields a last empty line, which writes the feed and
    // nothing more.
    if (!first) out += '\n';
    first = false;
    if (line.starts_with('#')) {
      out += tokenize_tag(line, suffix);
    } else if (!line.empty()) {
      std::string uri(line);
      add_token(uri, suffix);
      out += uri;
    }
    if (nl == std::string_view::npos) break;
    playlist.remove_prefix(nl + 1);
  }
  return out;
}

void DeliveryWriter::write_header(int status) {
  // The first status is the one recorded; later calls are still passed on.
  if (status_ == 0) status_ = status;
  WrappedWriter::write_header(status);
}

Status DeliveryWriter::write(std::string_view data) {
  const uint64_t before = WrappedWriter::bytes_written();
  Status st = WrappedWriter::write(data);
  // A body written without write_header has its status set by the inner writer, so it is picked up
  // after the write.
  if (status_ == 0) status_ = WrappedWriter::status();
  const uint64_t after = WrappedWriter::bytes_written();
  // What the inner writer took; a writer that does not count takes all.
  bytes_ += after > before ? static_cast<int64_t>(after - before)
                           : (st ? static_cast<int64_t>(data.size()) : 0);
  return st;
}

bool delivered_to_end(bool cancelled, int status, std::string_view content_range, int64_t bytes,
                      int64_t size) {
  if (cancelled || status >= 400) return false;
  // An empty file counts as delivered without a single byte, provided the answer was neither
  // cancelled nor refused.
  if (bytes >= size) return true;
  if (status != 206) return false;
  constexpr std::string_view kUnit = "bytes ";
  if (!content_range.starts_with(kUnit)) return false;
  std::string_view spec = content_range.substr(kUnit.size());
  auto slash = spec.find('/');
  if (slash == std::string_view::npos) return false;
  std::optional<int64_t> total = parse_int(spec.substr(slash + 1));
  // The digit check also refuses signed totals, and a total of * fails too. The total must equal
  // the size the caller opened.
  if (!total || *total != size || !all_digits(spec.substr(slash + 1))) return false;
  std::string_view range = spec.substr(0, slash);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view first_text = range.substr(0, dash);
  std::string_view last_text = range.substr(dash + 1);
  if (!all_digits(first_text) || !all_digits(last_text)) return false;
  std::optional<int64_t> first = parse_int(first_text);
  std::optional<int64_t> last = parse_int(last_text);
  if (!first || !last || *last < *first) return false;
  // For size 1000, bytes 600-999/1000 with 400 bytes sent passes: 999 + 1 is 1000 and 999 - 600 +
  // 1 is 400. A range of 0-499 fails however completely it was sent, because it stops before the
  // end.
  return *last + 1 == size && bytes == *last - *first + 1;
}

void serve_iframes(const http::Request& req, http::ResponseWriter& w, playback::Session& s) {
  Result<std::shared_ptr<const playback::IFrameTrack>> track = s.iframe_track(req.context());
  if (!track) {
    if (track.error().sys_errno() == ENOENT) return plain(w, 404, kPageNotFound);
    log::warn("seek thumbnails as I-frames", {{"session", s.id}, {"err", track.error()}});
    return plain(w, 503, "seek thumbnails failed: " + track.error().message());
  }
  io::Fd fd(::open((*track)->path.c_str(), O_RDONLY | O_CLOEXEC));
  // Asking the open descriptor, not the path, keeps size and time those of the file being served
  // even if the path is replaced meanwhile.
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return plain(w, 404, kPageNotFound);
  http::FileSource src(std::move(fd), static_cast<uint64_t>(st.st_size));
  w.headers().set("Cache-Control", kPrivateHour);
  // The I-frame playlist names each frame as a byte range of this file. A
  // client that left has already ended the answer.
  (void)http::serve_content(
      req, w, src,
      {.content_type = "video/mp4", .last_modified = Time::from_unix(st.st_mtim.tv_sec, 0)});
}

bool serve_shared(const http::Request& req, http::ResponseWriter& w, const std::string& path) {
  Result<playback::SegmentFile> file = playback::open_segment(path);
  if (!file) {
    plain(w, 500, file.error().message());
    return false;
  }
  SegmentSource src(*file);
  DeliveryWriter delivery(w);
  // A failed write means the client left: the count below says so.
  (void)http::serve_content(req, delivery, src, {.last_modified = file->mod_time});
  // Content-Range is read after the serve, when the range has been settled. The size is the one
  // taken at the open, so a file that grows during the answer does not change the verdict.
  return delivered_to_end(req.context().done(), delivery.written_status(),
                          w.headers().get("Content-Range"), delivery.bytes(), file->size);
}

void serve_segment_file(const http::Request& req, http::ResponseWriter& w,
                        playback::SegmentFile& file) {
  SegmentSource src(file);
  // A failed write means the client left; the writer already knows.
  (void)http::serve_content(req, w, src, {});
}

Status send_body(http::ResponseWriter& w, playback::Body& body, std::string_view content_type) {
  w.headers().set("Content-Type", content_type);
  w.headers().set("Content-Length", std::to_string(body.len()));
  // Status and length are out before the first body byte, so a failure from here on can no longer
  // become an error answer. It ends in the abort, and the error goes back to the caller.
  w.write_header(200);
  ResponseFileWriter out(w);
  Result<int64_t> sent = body.send_to(out);
  if (!sent) {
    // Never let a body cut short look complete.
    w.abort();
    return fail(sent.error());
  }
  return ok();
}

MediaAnswer vod_error_answer(const Error& err, bool* logged) {
  // Cleared first, so the caller's flag holds a definite value on each return path.
  if (logged) *logged = false;
  // Tested ahead of the missing-name case, so a stopped session gets its own text and not the
  // general page one.
  if (err.is(playback::kErrSessionStopped)) return {404, std::string(kSessionNotFound), ""};
  // A name the play does not have, or a file of it that is gone.
  if (err.is(playback::kVodNotFound) || err.sys_errno() == ENOENT)
    return {404, std::string(kPageNotFound), ""};
  // Refused for now: limits that clear by themselves.
  if (err.is(playback::kErrTooManySessions) || err.is(playback::kErrRenditionBusy) ||
      err.is(playback::kErrLadderBudget))
    return {503, "playback failed: " + err.message(), "5"};
  if (logged) *logged = true;
  return {503, "playback failed: " + err.message(), ""};
}

Result<VodFile> vod_body(const Context& ctx, playback::Session& session, std::string_view name) {
  return session.vod_body(ctx, name);
}

void write_subtitle(const http::Request& req, http::ResponseWriter& w, std::string_view track,
                    const SessionMediaDeps& d, const db::MediaFile& file) {
  const Context& ctx = req.context();
  std::optional<TrackName> t = parse_track(track);
  // The name is checked first, so a malformed one costs no database read.
  if (!t || !d.queries) return plain(w, 404, kPageNotFound);
  Result<db::Library> lib = d.queries->get<db::LibraryQueries>().get_library(ctx, file.library_id);
  if (!lib) return plain(w, 404, kPageNotFound);
  Result<db::Library> root = library_at(ctx, *d.queries, file.path, std::move(*lib));
  // The file's path must lie validly under the library's root before a converter gets to open it.
  // Failures up to here share one 404 text, so the answer does not tell which check refused.
  if (!root || !library::validate_library_path(root->path, file.path))
    return plain(w, 404, kPageNotFound);
  std::optional<int64_t> n = parse_int(t->number);
  // The digits are known to be good, so this catches a number too large to hold.
  if (!n) return plain(w, 404, kPageNotFound);

  bool missing = false;
  Result<std::string> text = convert(ctx, d, file, *t, *n, missing);
  if (!text) {
    if (missing || text.error().is(kNoSubtitleConversion)) return plain(w, 404, kPageNotFound);
    if (text.error().is(playback::kErrTooManySubtitleConversions))
      return plain(w, 503, playback::kErrTooManySubtitleConversions.message, "2");
    // The file itself is at fault (and known to be): not the server's.
    if (text.error().is(playback::kSubtitleUnconvertible))
      return plain(w, 422, playback::kSubtitleUnconvertible.message);
    // What is left is a failed conversion with no more specific answer; its own message is passed
    // on.
    return plain(w, 502, text.error().message());
  }
  std::optional<int64_t> shift = parse_int(req.query().get("shift"));
  // A shift that is absent, unreadable, zero or negative leaves the times alone. Unshifted WebVTT
  // then goes through clean_vtt, while unshifted ASS is sent as the converter gave it.
  if (shift && *shift > 0)
    *text = playback::shift_subtitle(*text, t->format, *shift);
  else if (t->format == "webvtt")
    *text = playback::clean_vtt(*text);
  w.headers().set("Content-Type",
                  t->format == "ass" ? "text/x-ssa; charset=utf-8" : "text/vtt; charset=utf-8");
  w.headers().set("Cache-Control", kPrivateHour);
  // The converted text is complete in memory by now, so each earlier failure could still choose
  // its status.
  w.write_header(200);
  (void)w.write(*text);
}

std::vector<SubtitleJob> subtitle_jobs(const playback::Decision& decision) {
  std::vector<SubtitleJob> jobs;
  // The tracks are taken by non-const reference so that each format string can be moved into its
  // job; their order is kept.
  for (playback::SubtitleTrackJob& t : playback::prepared_tracks(decision))
    jobs.push_back({t.index, std::move(t.format)});
  return jobs;
}

// Meant to run before the player asks for a track. Nothing is returned, so a conversion that fails
// here goes unreported to the caller, and write_subtitle still converts or answers the error on
// request.
void prepare_subtitles(SubtitleConverter* converter, const db::MediaFile& file,
                       const playback::Decision& decision) {
  if (!converter) return;
  converter->prepare(file.id, file.path, subtitle_jobs(decision));
}

}  // namespace vc::api
