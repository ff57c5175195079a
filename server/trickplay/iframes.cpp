// The I-frame track of a finished set: every tile as one intra-coded H.264
// frame, one fragment per frame, in "iframes.mp4" beside the sheets, made on
// the first request and kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/io.h"
#include "base/path.h"
#include "ffexec/ffexec.h"
#include "trickplay/generator.h"

namespace vc::trickplay {
namespace fs = std::filesystem;
namespace {

// The path doubles as the key of iframe_cache_, so lookups and inserts must all build it here.
std::string track_path(const std::string& dir, const db::Trickplay& row) {
  return path::join(file_dir(dir, row.media_file_id, row.version), "iframes.mp4");
}

// Any stat failure counts as absent, a permission error included.
bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// The sheets go in as numbered images from 000.jpg, and untile cuts each into its cells. The last
// sheet may be partly filled, so trim drops the cells past row.tiles: 250 tiles on 10x10 sheets
// give 300 cells, of which frames 0 to 249 stay. setpts then puts frame N at N intervals, so with
// 10000 ms frame 3 lands at 30 s.
std::vector<std::string> iframe_args(const std::string& set_dir, const std::string& out,
                                     const db::Trickplay& row) {
  // keyint=1 makes every frame a key frame, and frag_keyframe starts a fragment at each key frame;
  // together they give one fragment per frame. Passthrough keeps the times set by setpts, where a
  // constant rate would duplicate or drop frames. A timescale of 1000 lets whole milliseconds be
  // stored exactly.
  return ffexec::ffmpeg_args(
      {"-threads",
       "2",
       "-framerate",
       "1",
       "-start_number",
       "0",
       "-protocol_whitelist",
       "file",
       "-i",
       path::join(set_dir, "%03d.jpg"),
       "-vf",
       fmt::format("untile={}x{},trim=end_frame={},setpts=N*{}/TB,format=yuv420p", row.columns,
                   row.rows, row.tiles, ffexec::seconds(row.interval_ms)),
       "-frames:v",
       std::to_string(row.tiles),
       "-fps_mode",
       "passthrough",
       "-an",
       "-c:v",
       "libx264",
       "-preset",
       "veryfast",
       "-tune",
       "stillimage",
       "-crf",
       "26",
       "-profile:v",
       "main",
       "-level:v",
       "3.0",
       "-x264-params",
       "keyint=1:min-keyint=1:scenecut=0",
       "-bf",
       "0",
       "-video_track_timescale",
       "1000",
       "-movflags",
       "+frag_keyframe+empty_moov+default_base_moof+skip_trailer",
       "-f",
       "mp4",
       "-y",
       out});
}

std::optional<playback::IFrameStream> Generator::iframe_offer(const Context& ctx, int64_t file_id,
                                                              int64_t size, std::string_view mtime,
                                                              int64_t duration_ms) {
  auto [row, finished] = done(ctx, file_id, size, mtime);
  if (!finished) return std::nullopt;
  return iframe_stream(duration_ms, row);
}

// Describes the track without building it, so codecs and bandwidth are defaults or estimates until
// iframes() has cached the real one.
playback::IFrameStream Generator::iframe_stream(int64_t duration_ms, const db::Trickplay& row) {
  playback::IFrameStream s{.codecs = std::string(kDefaultIFrameCodecs),
                           .width = static_cast<int>(row.width),
                           .height = static_cast<int>(row.height)};
  // The row is captured by copy but the generator by pointer, so the generator must outlive the
  // stream.
  s.track = [this, row](const Context& ctx) { return iframes(ctx, row); };
  std::shared_ptr<const playback::IFrameTrack> cached;
  {
    std::lock_guard lock(iframe_mu_);
    auto it = iframe_cache_.find(track_path(dir_, row));
    if (it != iframe_cache_.end()) cached = it->second;
  }
  // The estimate for 3000000 bytes, 250 tiles and 10000 ms is 24000 bytes per tile, then 19200
  // bits per second; 8000 is the floor.
  if (cached) {
    s.codecs = cached->codecs;
    s.bandwidth = cached->bandwidth(duration_ms);
  } else if (row.tiles > 0 && row.interval_ms > 0) {
    // Twice the average sheet bytes per tile, as bits per second.
    s.bandwidth = std::max<int64_t>(row.bytes * 2 / row.tiles * 8000 / row.interval_ms, 8000);
  }
  return s;
}

// Tries the cache, then the file on disk, then a build. The lock is held throughout, so
// simultaneous first requests build once and never share the fixed .part names; iframe_stream()
// waits on the same lock.
Result<std::shared_ptr<const playback::IFrameTrack>> Generator::iframes(const Context& ctx,
                                                                        const db::Trickplay& row) {
  const std::string p = track_path(dir_, row);
  std::lock_guard lock(iframe_mu_);
  if (auto it = iframe_cache_.find(p); it != iframe_cache_.end()) {
    // An entry counts only while its file is still on disk.
    if (exists(p)) return it->second;
    iframe_cache_.erase(it);
  }
  // A file that is missing, unreadable or fails to parse leaves this empty and leads to a rebuild.
  std::optional<playback::IFrameTrack> track;
  if (Result<std::string> bytes = io::read_file(p))
    if (Result<playback::IFrameTrack> read = playback::read_iframes(*bytes))
      track = std::move(*read);
  if (!track) {
    auto made = TRY(make_iframes(ctx, p, row));
    track = std::move(made);
  }
  track->path = p;
  track->interval_ms = row.interval_ms;
  auto shared = std::make_shared<const playback::IFrameTrack>(std::move(*track));
  // A full cache is emptied whole; tracks already handed out live on through their shared
  // pointers.
  if (iframe_cache_.size() >= kIFrameCacheSize) iframe_cache_.clear();
  iframe_cache_[p] = shared;
  return shared;
}

Result<playback::IFrameTrack> Generator::make_iframes(const Context& ctx, const std::string& p,
                                                      const db::Trickplay& row) {
  // A player that goes away does not stop the build; the next one gets it.
  CancelSource limit(ctx.detach(), kIFrameBuildLimit);
  const std::string raw = p + ".raw.part";
  const std::string packed = p + ".part";
  // Clears both part files on every return. After a successful rename the packed one is already
  // gone, and the error code absorbs that.
  struct Remove {
    const std::string &a, &b;
    ~Remove() {
      std::error_code ec;
      fs::remove(a, ec);
      fs::remove(b, ec);
    }
  } remove{raw, packed};

  auto cmd =
      ffexec::command(limit.context(), ffmpeg_, iframe_args(std::string(path::dir(p)), raw, row));
  if (Status st = cmd->run(); !st) {
    Error err = std::move(st).error();
    const std::string line = ffexec::first_line(cmd->tail().last(ffexec::Tail::kSize));
    if (!line.empty()) return fail(std::move(err).with_message("ffmpeg: " + line));
    return fail(std::move(err).wrap("ffmpeg"));
  }
  std::string out = TRY(io::read_file(raw));
  playback::PackedIFrames pack = TRY(playback::pack_iframes(out));
  // A missing sheet can end the input early, and a short track would no longer match the row.
  if (static_cast<int64_t>(pack.track.frames.size()) != row.tiles)
    return fail(ErrorKind::Internal,
                fmt::format("made {} frames for {} tiles", pack.track.frames.size(), row.tiles));
  {
    io::Fd fd(::open(packed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(Error::from_errno(errno, "create " + packed));
    io::FdWriter w(std::move(fd));
    TRY(w.write(pack.bytes));
  }
  std::error_code ec;
  // Both names are in one directory, so the rename replaces the target in one step and readers
  // never see a half-written track.
  fs::rename(packed, p, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "rename " + packed));
  log_.info("seek thumbnails as an I-frame track",
            {{"file", row.media_file_id},
             {"frames", static_cast<int64_t>(pack.track.frames.size())},
             {"bytes", static_cast<int64_t>(pack.bytes.size())}});
  return std::move(pack.track);
}

}  // namespace vc::trickplay
