/*
 * Measures an output's folder, picks the encoding speed out of ffmpeg's progress text, and
 * describes an output without a ladder in a one-variant master. The captions flag is worked out
 * from the encoder and the source first, then passed to live_master as a plain number.
 */
#include "livetv/live_output.h"

#include <charconv>
#include <cmath>
#include <filesystem>

#include "base/text.h"
#include "playback/decision/language.h"
#include "playback/sessions/master.h"

namespace vc::livetv {

Result<int64_t> directory_bytes(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "list " + folder));
  int64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failed step also ends the listing, so the error is checked again after the loop; otherwise
    // a partial sum would pass for the total.
    if (ec) break;
    std::error_code size_ec;
    // Looks at the entry itself without following links, so a symbolic link is not counted.
    auto status = it->symlink_status(size_ec);
    if (size_ec == std::errc::no_such_file_or_directory) continue;
    if (size_ec) return fail(Error::from_errno(size_ec.value(), "stat " + it->path().string()));
    if (!fs::is_regular_file(status)) continue;
    auto size = it->file_size(size_ec);
    if (size_ec == std::errc::no_such_file_or_directory) continue;  // ffmpeg deleted it
    if (size_ec) return fail(Error::from_errno(size_ec.value(), "stat " + it->path().string()));
    total += static_cast<int64_t>(size);
  }
  if (ec) return fail(Error::from_errno(ec.value(), "list " + folder));
  return total;
}

// Data may arrive cut anywhere, so an unfinished line waits in partial_: "speed=1." followed by
// "02x" and a newline stores 1.02 on the second call.
Status LiveProgressWriter::write(std::string_view data) {
  partial_.append(data);
  size_t start = 0;
  for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line = trim(std::string_view(partial_).substr(start, nl - start));
    if (!line.starts_with("speed=")) continue;
    line.remove_prefix(6);
    if (line.ends_with("x")) line.remove_suffix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    if (ec != std::errc{} || end != line.data() + line.size() || !std::isfinite(v) || v <= 0)
      continue;  // "N/A" before the first frames
    // The speed is stored before its time, so a reader that sees the new time and then loads the
    // speed does not get an older one.
    speed_at_->store(v);
    progress_at_->store(clock_.now().unix_nano());
  }
  std::string rest = partial_.substr(start);
  // A line longer than any report is not one: it is dropped, not kept growing.
  partial_ = rest.size() <= 256 ? std::move(rest) : std::string();
  return ok();
}

int live_captions_flag(std::string_view mode, std::string_view encoder, const SourceInfo& source) {
  // Comes before the source is consulted: a captioned source converted by "h264_vaapi" gives 1,
  // while with "libx264" it gives 2.
  if (mode == "video" && encoder != "libx264" && encoder != "h264_nvenc") return 1;
  if (!source.captions_known) return 0;
  return source.captions ? 2 : 1;
}

std::string live_master(int captions_flag, int64_t rendition_bitrate, const SourceInfo& source) {
  playback::OneVariant v;
  v.media = "live.m3u8";
  v.bandwidth = rendition_bitrate > 0 ? rendition_bitrate : 20'000'000;
  v.audio = true;
  v.audio_language = playback::audio_language(source.audio_language);
  // Flag 0 leaves both this and cc1 false, so the master makes no statement about captions.
  v.no_closed_captions = captions_flag == 1;
  v.cc1 = captions_flag == 2;
  v.captions_language = v.audio_language;
  return v.playlist();
}

}  // namespace vc::livetv
