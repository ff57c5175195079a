// The subtitle converter: text subtitles (a stream of a media file, a file
// beside it, a download of the online service) turned into WebVTT or ASS by
// FFmpeg and kept in the cache folder, so a track is converted once.
//
// A request never owns a conversion: jobs run under the converter's own
// context, so a caller that stops waiting leaves its job running and the
// next request finds the result cached. At most two jobs hold places at
// once (a delayed prepared job counts); a third is refused as busy. An
// embedded stream means reading the whole media file, so a player that
// wants a stretch now gets a quick window cut while the whole track
// converts behind it.
//
// A cache file counts only for the input it was made from: beside each one
// lies "<name>.src" with the input's path, size and modification time (ns),
// so a renumbered sidecar or a replaced file converts again.
//
// Locks: mu_ guards jobs_ and active_ and is never held while FFmpeg runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/worker.h"
#include "playback/decision/records.h"
#include "playback/subtitles/subtitle_cache.h"

namespace vc::playback {

// Recognised through wrapping: both conversion places are taken.
inline const Sentinel kErrTooManySubtitleConversions{
    ErrorKind::Busy, "too many subtitle conversions; try again shortly"};
// Recognised through wrapping: FFmpeg failed on the input (it exited with an
// error, stalled or ran past its time limit).
inline const Sentinel kErrSubtitleConversionFailed{ErrorKind::Internal, "convert subtitles"};
// An input, cache file or output over the size limit.
inline const Sentinel kSubtitleTooLarge{ErrorKind::TooLarge, "subtitle track too large"};

// Every subtitle file read or written here holds at most this many bytes.
inline constexpr int64_t kMaxSubtitleBytes = 64 << 20;

// A subtitle file that cannot be made into a track: over the limits below,
// holding nothing readable, or one whose conversion failed before. A failure
// is remembered by the file's identity, so it is answered at once until the
// file changes.
inline const Sentinel kSubtitleUnconvertible{ErrorKind::Invalid,
                                             "this subtitle file could not be converted"};
// The limits on a subtitle file beside a video (or downloaded), checked
// before FFmpeg reads it: its reader slows down sharply on very long lines.
inline constexpr int64_t kMaxSidecarBytes = 16 << 20;
inline constexpr size_t kMaxSubtitleLineBytes = 64 << 10;

// The text with every byte that is not part of a valid UTF-8 sequence
// (stray continuation bytes, overlong forms, encoded surrogates) replaced by
// U+FFFD and every NUL dropped.
std::string repair_utf8(std::string_view bytes);

// One embedded stream to convert ahead of the player.
struct SubtitleTrackJob {
  int64_t index = 0;   // the stream's index in the file
  std::string format;  // "webvtt" or "ass"
  bool operator==(const SubtitleTrackJob&) const = default;
};

// The embedded text tracks of a decision worth converting ahead, in order:
// not a picture, not the one burned in; a VOD play also gets each one that
// is not WebVTT as WebVTT, which its renditions carry.
std::vector<SubtitleTrackJob> prepared_tracks(const Decision& decision);

// "ass" for "ass", else "vtt".
std::string_view subtitle_extension(std::string_view format);
// Cache names: "<file>-s<index>.<ext>", "<file>-x<n>.<ext>", "d<id>.<ext>".
std::string embedded_cache_name(int64_t file_id, int64_t index, std::string_view format);
std::string sidecar_cache_name(int64_t file_id, int64_t n, std::string_view format);
std::string downloaded_cache_name(int64_t download_id, std::string_view format);

// One file a conversion writes.
struct SubtitleOutput {
  std::string name;     // the cache file name
  std::string mapping;  // "-map" value: "0:<index>", or "0:s:0" for a subtitle file
  std::string format;   // "webvtt" or "ass"
};
// What a conversion reads.
struct SubtitleInput {
  std::string path;
  // A repaired copy of path that FFmpeg reads instead; the cache still
  // counts path's identity. Empty: FFmpeg reads path.
  std::string repaired;
  std::string encoding;  // "" or "CP1252"
  std::string demuxer;   // "" for a media file; "srt", "ass" or "webvtt" for a subtitle file
};

// FFmpeg's arguments for one conversion, each output to its temporary path
// (same order as outputs); a long one adds the packet listing on standard
// output that shows progress. The input is opened through files only.
std::vector<std::string> conversion_args(const SubtitleInput& in,
                                         const std::vector<SubtitleOutput>& outputs,
                                         const std::vector<std::string>& temps, bool long_run);
// FFmpeg's arguments for a window cut of [from_us, to_us): input seeking to
// 15 s before it (not below 0), writing until 5 s after it.
std::vector<std::string> window_args(const std::string& media, int64_t index, int64_t from_us,
                                     int64_t to_us, const std::string& temp);
// The demuxer that reads a subtitle file of the codec ("subrip", "ass",
// "webvtt"); "" for an unknown codec, which FFmpeg then probes.
std::string_view subtitle_demuxer(std::string_view codec);

struct SubtitlesOptions {
  std::string ffmpeg;
  std::string dir;  // the cache folder
  Duration prepare_delay = std::chrono::seconds(10);
  Duration stall = std::chrono::seconds(60);  // a long run without a packet ends
  Duration long_limit = std::chrono::hours(1);
  Duration short_limit = std::chrono::seconds(90);
  Duration cut_limit = std::chrono::seconds(10);
  Duration cut_grace = std::chrono::milliseconds(150);  // after the packets passed the window
  log::Logger log = log::default_logger();
};

class Subtitles final : public SubtitleCache {
 public:
  explicit Subtitles(SubtitlesOptions options);
  Subtitles(const Subtitles&) = delete;
  Subtitles& operator=(const Subtitles&) = delete;
  // Closes.
  ~Subtitles() override;

  // Cancels every job (FFmpeg is killed, delayed jobs are released and
  // fail) and waits until their tasks have ended. Later calls fail.
  void close();

  bool available() const override { return true; }
  // The whole embedded stream in the format; waits for its conversion.
  Result<std::string> embedded(const Context& ctx, int64_t file_id, const std::string& path,
                               int64_t index, std::string_view format) override;
  // WebVTT for [from_us, to_us): the whole track when it is cached, else a
  // cut window while the whole track converts in the background.
  Result<Window> embedded_window(const Context& ctx, int64_t file_id, const std::string& path,
                                 int64_t index, int64_t from_us, int64_t to_us) override;
  // Queues one delayed conversion of the tracks not cached (at most 64
  // outputs); a request for one of them starts it at once. Ignored when
  // busy.
  void prepare(int64_t file_id, const std::string& path,
               const std::vector<SubtitleTrackJob>& tracks) override;
  // The n-th sidecar file of the video in the format.
  Result<std::string> sidecar(const Context& ctx, int64_t file_id, int64_t n,
                              std::string_view format, const Sidecar& file) override;
  // Whether the n-th sidecar file of the video, as it is now, is known to
  // give no track (refused or failed before, in either format).
  bool known_unconvertible(int64_t file_id, int64_t n, const Sidecar& file) const override;
  // A downloaded SubRip file in the format.
  Result<std::string> downloaded(const Context& ctx, int64_t download_id, const std::string& path,
                                 std::string_view format) override;
  // Writes (or finds written) a copy of the text with every cue `offset_ms`
  // later, "<name>.t<offset>.<ext>" in the cache folder, and returns its
  // path. The name is built from ids: one holding "/", "\", ".." or NUL is
  // refused.
  Result<std::string> shifted(std::string_view name, std::string_view text, std::string_view format,
                              int64_t offset_ms) override;

  const std::string& dir() const { return opts_.dir; }

 private:
  struct Job;
  using JobPtr = std::shared_ptr<Job>;

  Result<std::string> get(const Context& ctx, const SubtitleInput& in, const SubtitleOutput& out,
                          bool long_run);
  JobPtr start(const SubtitleInput& in, const std::vector<SubtitleOutput>& outputs, Duration delay,
               bool long_run);
  void run(JobPtr job, SubtitleInput in, std::vector<SubtitleOutput> outputs, Duration delay,
           bool long_run);
  Status convert(const SubtitleInput& in, const std::vector<SubtitleOutput>& outputs,
                 bool long_run);
  Result<std::string> file(const Context& ctx, const std::string& path, std::string_view codec,
                           const std::string& name, std::string_view format);
  Result<std::string> cut(const Context& ctx, const std::string& media, int64_t index,
                          int64_t from_us, int64_t to_us);
  bool fresh(const std::string& name, const std::string& input) const;
  std::optional<std::string> cached(const std::string& name, const std::string& input) const;
  // Whether the conversion of input into name failed before, for the same
  // identity of input; remember_failure records it and logs why.
  bool failed_before(const std::string& name, const std::string& input) const;
  void remember_failure(const std::string& name, const std::string& input, std::string_view why);
  Status ensure_dir() const;

  const SubtitlesOptions opts_;
  CancelSource cancel_{Context{}};

  std::mutex mu_;
  std::map<std::string, JobPtr> jobs_;  // guarded by mu_; cache name → job making it
  int active_ = 0;                      // guarded by mu_
  TaskSet runs_;
};

}  // namespace vc::playback
