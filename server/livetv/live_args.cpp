/*
 * Builds the ffmpeg command line of a live output and reads back the playlists that run publishes.
 * hls_args_for_plan chooses between a form that encodes the video and one that copies it; both are
 * put together from the same input, sound and HLS pieces, appended in the order ffmpeg expects:
 * input options, codec options, output path. On the reading side, take_named_playlist lifts a
 * playlist out of the folder and the two scanners work on its text. No state is kept between
 * calls.
 */
#include "livetv/live_args.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "base/io.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "httpx/httpx.h"
#include "playback/commands/encoders.h"
#include "playback/commands/gpu.h"

namespace vc::livetv {
namespace {

// Backslashes are turned into slashes in the folder part too, so C:\cache\live gives
// C:/cache/live/live.m3u8.
std::string joined(std::string_view dir, std::string_view name) {
  std::string p = (std::filesystem::path(std::string(dir)) / std::string(name)).string();
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// The video map is required, while the trailing ? makes the sound optional, so a channel without
// sound still starts. Subtitle and data streams are left out.
void append_input(std::vector<std::string>& a) {
  a.insert(a.end(), {"-y", "-fflags", "+genpts+discardcorrupt", "-probesize", "5000000",
                     "-analyzeduration", "3000000", "-f", "mpegts", "-i", "pipe:0", "-map", "0:v:0",
                     "-map", "0:a:0?", "-sn", "-dn"});
}

// Zero and negative rates both count as no rate.
int64_t rate_kbps(int64_t video_kbps) {
  return video_kbps > 0 ? video_kbps : kUncappedKbps;
}

}  // namespace

// The height is limited twice, so that a wide picture also keeps to the 16:9 width of the cap.
// With cap 720 that width is 1280: a 2.4:1 source gets min(720, 1280/2.4) = 533, rounded down to
// 532, and a width of 1276.
std::string live_video_filter(std::string_view encoder, int64_t height_cap,
                              std::optional<int64_t> device, const LivePlan& plan) {
  // send_frame gives one picture per frame, send_field one per field, which keeps the motion of
  // interlaced sport or news at twice the frame rate. Frames not marked interlaced pass unchanged
  // in both.
  const char* deint = plan.frame_deinterlace ? "bwdif=mode=send_frame:parity=auto:deint=interlaced"
                                             : "bwdif=mode=send_field:parity=auto:deint=interlaced";
  // Without a cap the source's height is kept and the width follows it.
  std::string height = height_cap > 0
                           ? fmt::format("min(min(ih,{}),{}/dar)", height_cap, height_cap * 16 / 9)
                           : std::string("ih");
  // Both sides are rounded down to even numbers, as 4:2:0 video needs, and never below 2. The
  // width comes from the display aspect ratio, so the pixels are square afterwards and setsar=1
  // says so.
  std::string chain = fmt::format(
      "{},scale=w='max(2,trunc(oh*dar/2)*2)':h='max(2,trunc({}/2)*2)',setsar=1", deint, height);
  if (encoder != "libx264" && encoder != "h264_nvenc")
    chain = "sidedata=mode=delete:type=A53_CC," + chain;
  // Tone mapping needs linear light in floating point, hence the conversion before it and the
  // return to BT.709 after it. It follows the scaling, so it works on the already reduced picture.
  if (!plan.hdr_type.empty())
    chain +=
        ",zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
        "zscale=t=bt709:m=bt709:r=tv";
  // The upload has to end the chain, because the filters before it work on frames in system
  // memory.
  std::string upload = playback::encoder_upload_filter(encoder, device, false);
  if (!upload.empty()) chain += "," + upload;
  return chain;
}

// Sound is converted for mode "audio", and for mode "video" unless the plan copies it; any other
// mode copies.
std::vector<std::string> live_audio_args(int64_t video_kbps, const LivePlan& plan) {
  bool converted = plan.mode == "audio" || (plan.mode == "video" && !plan.copy_audio);
  if (!converted) {
    std::vector<std::string> a{"-c:a", "copy"};
    // AAC from MPEG-TS carries ADTS headers, which MP4 segments can't hold; the filter moves that
    // information into the stream's header.
    if (plan.segment_format == "fmp4" && plan.source_audio == "aac")
      a.insert(a.end(), {"-bsf:a", "aac_adtstoasc"});
    return a;
  }
  int64_t channels = plan.audio_channels;
  int64_t kbps = 64 * channels;
  // Six channels give 6 * 64 = 384 kbit/s, but next to 3000 kbit/s of video they are mixed down to
  // stereo at 192. Mode "audio" ignores the video rate here.
  if (plan.audio_channels <= 2 || (plan.mode == "video" && video_kbps < 4000)) {
    channels = 2;
    kbps = 192;
  }
  // The effects text is joined without a separator, so when it isn't empty it must end in its own
  // comma. It is asked for with the channel count after any downmix.
  return {"-c:a", "aac",
          "-ac",  std::to_string(channels),
          "-b:a", std::to_string(kbps) + "k",
          "-af",  plan.effects_filter(channels) + "aresample=async=1:first_pts=0"};
}

void append_hls_output(std::vector<std::string>& a, std::string_view dir,
                       std::string_view segment_format) {
  // Segments stay on disk for 30 more after leaving the list, so a slow player can still fetch
  // them. temp_file has ffmpeg write under another name and rename, so a reader never meets half a
  // file.
  a.insert(a.end(),
           {"-f", "hls", "-hls_time", "2", "-hls_list_size", "30", "-hls_delete_threshold", "30",
            "-hls_flags", "delete_segments+temp_file+independent_segments+omit_endlist"});
  if (segment_format == "fmp4") {
    a.insert(a.end(), {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                       "-hls_segment_filename", joined(dir, "segment-%09d.m4s")});
  } else {
    a.insert(a.end(), {"-hls_segment_filename", joined(dir, "segment-%09d.ts")});
  }
  a.push_back(joined(dir, "live.m3u8"));
}

std::vector<std::string> hls_video_args(std::string_view dir, std::string_view encoder,
                                        int64_t height_cap, int64_t video_kbps,
                                        std::optional<int64_t> device, const LivePlan& plan) {
  int64_t kbps = rate_kbps(video_kbps);
  playback::DeviceArgs dev = playback::encoder_device_args(encoder, device);
  // Options that open the device must stand before -i, so they start the list.
  std::vector<std::string> a = dev.input;
  append_input(a);
  a.insert(a.end(), {"-vf", live_video_filter(encoder, height_cap, device, plan), "-c:v",
                     std::string(encoder)});
  // With an upload filter the chain already decides the pixel format, and frames on the device
  // can't take this one.
  if (playback::encoder_upload_filter(encoder, device, false).empty())
    a.insert(a.end(), {"-pix_fmt", "yuv420p"});
  a.insert(a.end(), dev.output.begin(), dev.output.end());
  if (encoder == "libx264") a.insert(a.end(), {"-sc_threshold", "0"});
  auto rate = playback::h264_rate_args(encoder, kbps * 1000);
  a.insert(a.end(), rate.begin(), rate.end());
  // Segments can only be cut at key frames, so one is forced every 2 s to match -hls_time.
  a.insert(a.end(), {"-fps_mode", "vfr", "-force_key_frames", "expr:gte(t,n_forced*2)"});
  // The rate with its default filled in is passed on: a rate of 0 counts as 8000 here and keeps
  // surround sound.
  auto sound = live_audio_args(kbps, plan);
  a.insert(a.end(), sound.begin(), sound.end());
  append_hls_output(a, dir, plan.segment_format);
  return ffexec::ffmpeg_args(a);
}

std::vector<std::string> hls_args_for_plan(std::string_view dir, std::string_view encoder,
                                           int64_t height_cap, int64_t video_kbps,
                                           std::optional<int64_t> device, const LivePlan& plan) {
  if (plan.mode == "video")
    return hls_video_args(dir, encoder, height_cap, video_kbps, device, plan);
  std::vector<std::string> a;
  append_input(a);
  a.insert(a.end(), {"-c:v", "copy"});
  auto sound = live_audio_args(rate_kbps(video_kbps), plan);
  a.insert(a.end(), sound.begin(), sound.end());
  append_hls_output(a, dir, plan.segment_format);
  return ffexec::ffmpeg_args(a);
}

// Durations and segment lines must strictly alternate; one broken pair makes the whole playlist
// not ready.
bool live_startup_ready(std::string_view playlist) {
  std::optional<double> pending;
  double total = 0;
  for (std::string_view rest = playlist; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    // A last line without a newline is still read, then the loop ends.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with("#EXTINF:")) {
      if (pending) return false;
      std::string_view v = line.substr(8);
      v = v.substr(0, v.find(','));
      double d = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
      // The whole text up to the comma must be a number, so "2x" is refused as well as "two".
      if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || !std::isfinite(d) ||
          d <= 0)
        return false;
      pending = d;
      continue;
    }
    if (line.empty() || line.starts_with("#")) continue;
    if (!pending) return false;
    total += *pending;
    pending.reset();
  }
  // A duration still waiting for its segment means the list is cut short. Three segments of 2 s
  // just reach the limit.
  return !pending && total >= 6.0;
}

int64_t live_target_duration_ms(std::string_view playlist) {
  constexpr std::string_view kTag = "#EXT-X-TARGETDURATION:";
  for (std::string_view rest = playlist; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.starts_with(kTag)) continue;
    std::string_view v = line.substr(kTag.size());
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
    // The first such tag decides. For "2.5" the parse stops at the point, which gives 0 even if a
    // good tag follows.
    if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || n < 1 || n > 60) return 0;
    return n * 1000;
  }
  return 0;
}

Result<std::string> take_named_playlist(const std::string& dir, std::string_view name) {
  std::string from = joined(dir, name);
  std::string to = from + ".snapshot";
  // Renaming takes the file in one step, so a playlist ffmpeg publishes meanwhile lands under the
  // old name and is kept for the next take.
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(Error::from_errno(errno, "rename " + from));
  // Made only after the rename worked, so a failed take deletes nothing. An oversized playlist is
  // deleted too and can't be taken again.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{to};
  int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno, "open " + to));
  io::FdReader reader{io::Fd(fd)};
  return httpx::read_limited(reader, kMaxLivePlaylist);
}

}  // namespace vc::livetv
