// The pieces every media route (a play's session media, an offline
// download's, a live TV session's) delivers with: the name pattern, the
// playlist tokenizer, the shared-file and segment delivery, the body
// sender, the plain-text answers, and the subtitle track answer with the
// converter behind it. Media answers errors as plain text, never as
// problem details.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/frame/deps.h"
#include "base/context.h"
#include "base/error.h"
#include "db/statements.h"
#include "http/http.h"
#include "playback/container/layout.h"
#include "playback/sessions/session.h"
#include "playback/subtitles/converter.h"

namespace vc::db {
class LibraryQueries;
class MediaFileQueries;
class TitleQueries;
struct MediaFile;
}  // namespace vc::db
namespace vc::playback {
class Transcoder;
class Session;
class SidecarNames;
struct Sidecar;
struct Decision;
struct SegmentFile;
}  // namespace vc::playback
namespace vc::activity {
class Streams;
}

namespace vc::api {

// The plain-text answers of media routes, and their cache rule.
inline constexpr std::string_view kPageNotFound = "404 page not found";
inline constexpr std::string_view kSessionNotFound = "playback session not found";
inline constexpr std::string_view kPrivateHour = "private, max-age=3600";

// Answers a media error as plain text. A cache header set for the media
// must not make a refusal cacheable, so it goes.
void plain_media_answer(http::ResponseWriter& w, int status, std::string_view text,
                        std::string_view retry_after = {});

// Whether a name is one a playback session serves, matched whole: the event
// files (index.m3u8, init.mp4, segNNNNN.m4s), the VOD masters, variants,
// inits and segments, subtitle renditions and the I-frame track. Nothing
// else ever reaches a session lookup or a path.
bool session_media_name(std::string_view name);

// Adds "access_token=<token>" to every URI of a playlist: each line that is
// not a tag or empty, and each double-quoted URI attribute of a tag. Lines
// end in line feeds (carriage returns dropped); "?" or "&" as the URI
// already has a query.
std::string tokenize_playlist(std::string_view playlist, std::string_view token);

// Counts what a response delivered: the status written and the body bytes
// that passed through it.
class DeliveryWriter final : public http::WrappedWriter {
 public:
  explicit DeliveryWriter(http::ResponseWriter& inner) : WrappedWriter(inner) {}
  void write_header(int status) override;
  Status write(std::string_view data) override;
  int64_t bytes() const { return bytes_; }
  int written_status() const { return status_; }

 private:
  int64_t bytes_ = 0;
  int status_ = 0;
};

// Whether an answer delivered a file of `size` bytes through its last byte:
// never when cancelled or refused (400 and above); yes when the body held
// the whole size; for a 206, when its Content-Range ("bytes F-L/size") ends
// at the last byte and the body carried exactly that range.
bool delivered_to_end(bool cancelled, int status, std::string_view content_range, int64_t bytes,
                      int64_t size);

// Serves a file FFmpeg may still be writing, with ranges and conditional
// requests; true when the answer delivered it through its last byte. An
// open failure answers 500 with its text.
bool serve_shared(const http::Request& req, http::ResponseWriter& w, const std::string& path);

// Serves an opened segment file as seekable content without a
// modification time (ranges honoured; HEAD gets the headers only). The
// caller sets the content type.
void serve_segment_file(const http::Request& req, http::ResponseWriter& w,
                        playback::SegmentFile& file);

// The session's I-frame track file ("iframes.mp4") with ranges: 404 when the
// play has none, 503 "seek thumbnails failed: …" when it cannot be made.
void serve_iframes(const http::Request& req, http::ResponseWriter& w, playback::Session& s);

// Writes a segment body whole with status 200: Content-Type, Content-Length
// from the body's layout, then the body. No ranges.
Status send_body(http::ResponseWriter& w, playback::Body& body, std::string_view content_type);

// A plain-text media answer.
struct MediaAnswer {
  int status = 0;
  std::string text;
  std::string retry_after;  // "" for none
  bool operator==(const MediaAnswer&) const = default;
};
// How a failed VOD body is answered, by the error's identity through
// wrapping: a missing name or file 404, a stopped session 404 "playback
// session not found", the busy limits (sessions, rendition cache, ladder
// budget) 503 with Retry-After "5", anything else 503. `logged` is set for
// the errors worth a warning (the last kind).
MediaAnswer vod_error_answer(const Error& err, bool* logged = nullptr);

// A named file of a VOD session: its body and content type.
using VodFile = playback::VodFile;
// The one place VOD names reach the session's VOD state, with the
// request's context: a wait for a segment ends with the request.
Result<VodFile> vod_body(const Context& ctx, playback::Session& session, std::string_view name);

// One embedded stream to convert ahead of the player's request.
struct SubtitleJob {
  int64_t index = 0;   // ffprobe stream index
  std::string format;  // "webvtt" or "ass"
  bool operator==(const SubtitleJob&) const = default;
};

// The subtitle converter as the media routes use it: each conversion gives
// the whole converted text in `format` ("webvtt" or "ass") or an error
// (playback::kErrTooManySubtitleConversions when it is at its limit).
class SubtitleConverter {
 public:
  virtual ~SubtitleConverter() = default;
  // Schedules background conversions of a file's streams; returns at once.
  virtual void prepare(int64_t file_id, const std::string& path, std::vector<SubtitleJob> jobs) = 0;
  // An embedded stream at its ffprobe index.
  virtual Result<std::string> embedded(const Context& ctx, int64_t file_id, const std::string& path,
                                       int64_t stream_index, std::string_view format) = 0;
  // The n-th subtitle file beside the video.
  virtual Result<std::string> sidecar(const Context& ctx, int64_t file_id, int64_t n,
                                      std::string_view format, const playback::Sidecar& file) = 0;
  // A subtitle downloaded from the online service, stored at path.
  virtual Result<std::string> downloaded(const Context& ctx, int64_t download_id,
                                         const std::string& path, std::string_view format) = 0;
};

// The conversion of a server without a converter (SubtitleConverterOff):
// the track is answered as missing.
inline const Sentinel kNoSubtitleConversion{ErrorKind::NotFound,
                                            "subtitles are not converted on this server"};

// A stored download of the online subtitle service, as the route needs it.
struct DownloadedSubtitle {
  int64_t id = 0;
  std::string path;
};
// Looks a download up by id for one file; none when it is not that file's
// (and always none on a server without online subtitles).
using DownloadedSubtitles = Always<std::optional<DownloadedSubtitle>(
    const Context& ctx, int64_t file_id, int64_t download_id)>;

// What the two routes use.
struct SessionMediaDeps {
  // TranscoderOff (no transcoder): every session name answers 404.
  playback::Transcoder& playback;
  // The file a name or track is of, whether the viewer sees it and the
  // library it lies in. Absent: the routes answer 404.
  std::optional<db::Statements<db::MediaFileQueries, db::TitleQueries, db::LibraryQueries>> queries;
  // Counts a play's bytes; activity::Off, bytes are only passed on.
  Always<activity::Streams> tracker;
  // Upload pacing and the plays it marks (UploadPacingOff, PacedPlaysOff
  // on a server without them).
  Always<UploadPacing> upload;
  Always<PacedPlays> paced;
  // The subtitle converter; SubtitleConverterOff, whose tracks are all
  // missing (404), on a server without one.
  Always<SubtitleConverter> subtitles;
  // Stored online downloads; a "d" track none finds answers 404.
  DownloadedSubtitles downloads;
  // The scanner's sidecar names; absent, the video's folder is read.
  const playback::SidecarNames* sidecars = nullptr;
  // How long an event name waits for FFmpeg, and how often it looks.
  Duration event_wait = std::chrono::seconds(20);
  Duration event_poll = std::chrono::milliseconds(100);
};

// The embedded text tracks of a decision worth converting ahead, in order:
// not a picture, not the one burned in; a VOD play also gets each one that
// is not WebVTT as WebVTT, which its renditions carry.
std::vector<SubtitleJob> subtitle_jobs(const playback::Decision& decision);
// Hands the decision's jobs to the converter; nothing without one.
void prepare_subtitles(SubtitleConverter* converter, const db::MediaFile& file,
                       const playback::Decision& decision);

// Answers one track ("s3.vtt", "x0.ass", "d12.vtt") of a file row the caller
// has read and found present and visible.
void write_subtitle(const http::Request& req, http::ResponseWriter& w, std::string_view track,
                    const SessionMediaDeps& deps, const db::MediaFile& file);

// Writes a media answer as plain text.
void write_media_answer(http::ResponseWriter& w, const MediaAnswer& a);

}  // namespace vc::api
