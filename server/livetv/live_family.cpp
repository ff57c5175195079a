/*
 * Plans, starts and checks a live output with two video rungs and one shared sound rendition.
 * create works out sizes and rates, args turns them into a single ffmpeg run, and update, called
 * again and again, takes the playlists of that run and compares the two rungs before anything new
 * is offered. The master playlist is made once, when the first window is good, from the codecs
 * found in the init files. Between updates pending_ holds the newest text of each member, next_
 * the last set that passed and last_ its last segment number.
 */
#include "livetv/live_family.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "base/io.h"
#include "base/text.h"
#include "livetv/errors.h"
#include "livetv/live_args.h"
#include "playback/container/rendition_checks.h"
#include "playback/decision/auto_quality.h"
#include "playback/sessions/master.h"

namespace vc::livetv {

namespace {

// The order matters: update reads entries 0 and 1 as the low and high rung and uses the same
// indices for rungs_.
constexpr std::array<std::string_view, 3> kMembers = {"low", "high", "audio"};
// These rates are in bits per second, unlike the kbit/s of live_args.
constexpr int64_t kMaxVideoRate = 3'000'000;
constexpr int64_t kMinVideoRate = 300'000;
constexpr int64_t kSmallRungRate = 1'000'000;
constexpr double kDurationSlack = 0.000001;

int64_t even(int64_t v) {
  return v - (v % 2);
}

// Uses the stored size as the shape, which is right only for square pixels; create insists on
// those and on a height that isn't 0. For 1920x1080 at height 480 the width is 853.3, cut to 853
// and then 852.
int64_t width_for(int64_t height, const SourceInfo& s) {
  const auto w = static_cast<int64_t>(static_cast<double>(height) * static_cast<double>(s.width) /
                                      static_cast<double>(s.height));
  return std::max<int64_t>(even(w), 2);
}

std::string joined(std::string_view folder, std::string_view name) {
  std::string out = fmt::format("{}/{}", folder, name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Must give the same names as the -hls_segment_filename pattern in args, for example
// low-segment-000000012.m4s.
std::string segment_name(std::string_view rendition, int64_t sequence) {
  return fmt::format("{}-segment-{:09d}.m4s", rendition, sequence);
}

bool nine_digit_segment(std::string_view rest) {
  constexpr std::string_view kHead = "segment-";
  if (!rest.starts_with(kHead)) return false;
  rest.remove_prefix(kHead.size());
  // Nine digits plus the four characters of ".m4s". The size check also keeps the digit scan below
  // inside the text.
  if (rest.size() != 9 + 4 || !rest.ends_with(".m4s")) return false;
  return std::all_of(rest.begin(), rest.begin() + 9, [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const size_t a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(kSpace) - a + 1);
}

}  // namespace

// The announced peak of a rung: twice its video rate, like the encoder's buffer, plus a fixed
// share. create solves this backwards, so the two must change together.
int64_t rung_bandwidth(int64_t bitrate) {
  return 2 * bitrate + 256'000;
}

Result<LiveFamily> LiveFamily::create(const std::optional<LiveProfile>& profile,
                                      std::string_view quality, const SourceInfo& s) {
  // Sources are refused unless everything needed is known: square pixels, scan type, no HDR and
  // sound to fill the audio group. The size limits also keep the divisions below away from zero.
  if (!s.square_pixels || !s.scan_known || !s.hdr_type.empty() || s.width < 16 || s.width > 7680 ||
      s.height < 16 || s.height > 4320 || !s.audio_present || s.audio_channels <= 0)
    return fail(kErrSourceUnknown);
  // An unknown quality name falls back to the first step instead of failing.
  const playback::Step step = playback::find_step(quality).value_or(playback::kQualitySteps[0]);
  // The last term is the height at which the width reaches 1280. A 1920x800 source gives 533, made
  // even as 532.
  int64_t high = std::min({step.max_height, s.height, int64_t{720}, s.height * 1280 / s.width});
  if (profile && profile->max_height > 0 && profile->max_height < high) high = profile->max_height;
  high = even(high);
  const int64_t rate =
      profile && profile->max_bitrate > 0 && profile->max_bitrate < step.max_bitrate
          ? profile->max_bitrate
          : step.max_bitrate;
  // Turns the total allowed into a video rate whose announced bandwidth fits it: 4,256,000 gives
  // 2,000,000, and rung_bandwidth of that is 4,256,000 again. Larger totals stop at 3,000,000.
  const int64_t v = std::min((rate - 256'000) / 2, kMaxVideoRate);
  // Totals under 856,000 leave less than the minimum video rate and are refused. A height of 32 is
  // the least that still gives a low rung of 16.
  if (high < 32 || v < kMinVideoRate) return fail(kErrDeviceProfile);
  const int64_t high_rate = high <= 240 ? std::min(v, kSmallRungRate) : v;
  // Half of the high rung, rounded down to even: 720 gives 360, and 718 gives 358 instead of 359.
  const int64_t low = (high / 4) * 2;
  LiveFamily f;
  // The low rung gets a third of the rate, so 3,000,000 above means 1,000,000 here.
  f.rungs_[0] = {
      .name = "low", .width = width_for(low, s), .height = low, .bitrate = high_rate / 3};
  f.rungs_[1] = {.name = "high", .width = width_for(high, s), .height = high, .bitrate = high_rate};
  return f;
}

std::vector<std::string> LiveFamily::args(std::string_view folder) const {
  const LiveRung& lo = rungs_[0];
  const LiveRung& hi = rungs_[1];
  // Both rungs come from one split after deinterlacing and the fixed 30 fps, so they carry the
  // same pictures at the same times. With a key frame every 60 pictures, or 2 s, their segments
  // can be cut at the same places, which update later insists on.
  const std::string graph = fmt::format(
      "[0:v:0]{},fps=30:start_time=0,split=2[lo][hi];[lo]scale={}:{},setsar=1[low];"
      "[hi]scale={}:{},setsar=1[high]",
      "bwdif=mode=send_frame:parity=auto:deint=interlaced", lo.width, lo.height, hi.width,
      hi.height);
  // Pictures whose size changes mid-stream are dropped by the decoder;
  // FFmpeg 5.1 has that only as a decoder flag before the input.
  std::vector<std::string> a = {"-nostdin",
                                "-hide_banner",
                                "-loglevel",
                                "error",
                                "-y",
                                "-fflags",
                                "+genpts+discardcorrupt",
                                "-probesize",
                                "5000000",
                                "-analyzeduration",
                                "3000000",
                                "-flags",
                                "+drop_changed",
                                "-threads:v",
                                "1",
                                "-f",
                                "mpegts",
                                "-i",
                                "pipe:0",
                                "-filter_complex_threads",
                                "1",
                                "-filter_complex",
                                graph,
                                "-map",
                                "[low]",
                                "-map",
                                "[high]",
                                "-map",
                                "0:a:0",
                                "-sn",
                                "-dn",
                                "-c:v",
                                "libx264",
                                "-preset",
                                "veryfast",
                                "-threads:v",
                                "1",
                                "-pix_fmt",
                                "yuv420p",
                                "-sc_threshold",
                                "0",
                                "-g",
                                "60",
                                "-keyint_min",
                                "60",
                                "-flags:v",
                                "+cgop",
                                "-fps_mode:v",
                                "passthrough"};
  // Index i is ffmpeg's video stream number: the maps list low first and high second, as rungs_
  // does, and the stream map below names them in that order.
  for (size_t i = 0; i < rungs_.size(); ++i) {
    const std::string rate = std::to_string(rungs_[i].bitrate);
    a.insert(a.end(), {fmt::format("-b:v:{}", i), rate, fmt::format("-maxrate:v:{}", i), rate,
                       fmt::format("-bufsize:v:{}", i), std::to_string(2 * rungs_[i].bitrate),
                       fmt::format("-force_key_frames:v:{}", i), "expr:gte(t,n_forced*2)"});
  }
  // Always stereo, which the master playlist announces and update checks in the audio init file. A
  // non-empty effects text must end in a comma, since nothing is put between the two.
  a.insert(a.end(), {"-c:a", "aac", "-ac", "2", "-ar", "48000", "-b:a", "192k", "-af",
                     sound.effects_filter(2) + "aresample=async=1:first_pts=0"});
  // ffmpeg replaces %v with the names in the stream map, giving low-live.m3u8, low-init.mp4 and so
  // on. update, segment_name and live_family_name depend on exactly these names.
  a.insert(
      a.end(),
      {"-f", "hls", "-hls_time", "2", "-hls_list_size", "30", "-hls_delete_threshold", "30",
       "-hls_flags", "delete_segments+temp_file+independent_segments+omit_endlist",
       "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "%v-init.mp4", "-var_stream_map",
       "v:0,agroup:audio,name:low v:1,agroup:audio,name:high a:0,agroup:audio,default:yes,"
       "name:audio",
       "-hls_segment_filename", joined(folder, "%v-segment-%09d.m4s"),
       joined(folder, "%v-live.m3u8")});
  return a;
}

// Without with_language the text leaves out the language and says nothing about captions at all.
// With it, captions are declared as absent, as one CC1 rendition, or not mentioned for other
// values.
std::string LiveFamily::master_text(bool with_language, std::string_view low_codec,
                                    std::string_view high_codec) const {
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  out += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Main\",";
  if (with_language) out += fmt::format("LANGUAGE={},", quote(language));
  out += "DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"2\",URI=\"audio-live.m3u8\"\n";
  std::string caption;
  if (with_language && captions == LiveCaptions::None) caption = ",CLOSED-CAPTIONS=NONE";
  if (with_language && captions == LiveCaptions::Cc1) {
    out += playback::cc1_rendition(language);
    caption = fmt::format(",CLOSED-CAPTIONS={}", quote("cc"));
  }
  const std::array<std::string_view, 2> codecs = {low_codec, high_codec};
  for (size_t i = 0; i < rungs_.size(); ++i) {
    const LiveRung& r = rungs_[i];
    // Each video line names the audio group, so its codec list must include the AAC sound as well.
    // The playlist names are relative to the master's own place.
    out += fmt::format(
        "#EXT-X-STREAM-INF:BANDWIDTH={},RESOLUTION={}x{},FRAME-RATE=30.000,CODECS=\"{},mp4a.40.2\","
        "AUDIO=\"audio\"{},VIDEO-RANGE=SDR\n{}-live.m3u8\n",
        rung_bandwidth(r.bitrate), r.width, r.height, codecs[i], caption, r.name);
  }
  return out;
}

// An empty value means the window isn't ready yet and the caller should ask again; an error means
// the run can't be used further. advanced_ is true only after a call that accepted new segments.
Result<std::optional<std::string>> LiveFamily::update(const std::string& folder, Time now) {
  advanced_ = false;
  // Taking a playlist removes it from the folder, so a member that wasn't rewritten keeps its
  // earlier text in pending_.
  for (std::string_view m : kMembers) {
    const std::string file = fmt::format("{}-live.m3u8", m);
    auto text = take_named_playlist(folder, file);
    if (!text) {
      // Not written again since the last take (or not yet at all).
      if (text.error().sys_errno() == ENOENT) continue;
      return fail(text.error());
    }
    auto it = pending_.find(file);
    // Only a changed text counts as progress; a playlist rewritten with the same content doesn't
    // reset the stall clock.
    if (it == pending_.end() || it->second != *text) {
      updated_[file] = now;
      pending_[file] = std::move(*text);
    }
  }
  // A stall is judged only once there is a master, so a slow start isn't one. A single silent
  // member is enough to fail the whole family.
  if (master_)
    for (const auto& [file, at] : updated_)
      if (now.since(at) > kFamilyStall) return fail(kErrFamilyStalled);

  std::array<LiveWindow, 3> w;
  for (size_t i = 0; i < kMembers.size(); ++i) {
    auto it = pending_.find(fmt::format("{}-live.m3u8", kMembers[i]));
    if (it == pending_.end() || !live_startup_ready(it->second))
      return std::optional<std::string>{};
    // The sound's window is checked for form like the others, though only the video windows are
    // compared below.
    w[i] = TRY(family_window(it->second, kMembers[i]));
  }
  const LiveWindow& lo = w[0];
  const LiveWindow& hi = w[1];
  // The playlists are published one after another, so one rung may be a segment ahead for a
  // moment. That is no fault; the next update looks again.
  if (lo.first != hi.first || lo.names.size() != hi.names.size())
    return std::optional<std::string>{};
  // Once the windows cover the same numbers, different lengths mean the rungs were cut at
  // different places, and waiting wouldn't mend that.
  for (size_t j = 0; j < lo.durations.size(); ++j)
    if (std::fabs(lo.durations[j] - hi.durations[j]) > kDurationSlack)
      return fail(Error::internal(fmt::format("live rung durations differ at {}: {:f} vs {:f}", j,
                                              lo.durations[j], hi.durations[j])));
  // The last number in the window: first 10 with 30 segments gives 39.
  const int64_t end = lo.first + static_cast<int64_t>(lo.names.size()) - 1;
  if (last_ >= end) return master_;

  // Init files are read once, on the first good window, and describe the whole run.
  if (!master_) {
    const std::string audio = TRY(read_family_file(folder, "audio-init.mp4", kMaxFamilyInit));
    TRY(playback::hls_audio_init(audio, 2));
    std::array<std::string, 2> codec;
    for (size_t i = 0; i < rungs_.size(); ++i) {
      const LiveRung& r = rungs_[i];
      std::string init =
          TRY(read_family_file(folder, fmt::format("{}-init.mp4", r.name), kMaxFamilyInit));
      codec[i] = TRY(playback::hls_video_init(init, r.width, r.height));
      // Kept because later segments can only be read together with the init file of their rung.
      init_[i] = std::move(init);
    }
    // The second text adds language and captions; both describe the same rungs and codecs.
    master_ = master_text(false, codec[0], codec[1]);
    apple_next_ = master_text(true, codec[0], codec[1]);
  }
  // Only segments not seen before are read. With last_ at 39 and a window of 12 to 41, these are
  // 40 and 41; if the window has slid past last_ + 1, the check starts at its first segment.
  for (int64_t k = std::max(lo.first, last_ + 1); k <= end; ++k) {
    std::array<int64_t, 2> boundary{};
    for (size_t i = 0; i < rungs_.size(); ++i) {
      const std::string seg =
          TRY(read_family_file(folder, segment_name(rungs_[i].name, k), kMaxFamilySegment));
      boundary[i] = TRY(playback::hls_video_boundary(init_[i], seg));
    }
    // A player may change rungs at any segment, so both must begin at the same point in time.
    if (boundary[1] != boundary[0])
      return fail(Error::internal(
          fmt::format("live rung boundaries differ at {}: {} vs {}", k, boundary[1], boundary[0])));
  }
  // Set only after every new segment passed, so a failed or early return leaves the earlier set in
  // place.
  next_ = pending_;
  last_ = end;
  advanced_ = true;
  return master_;
}

bool live_family_name(std::string_view name) {
  for (std::string_view prefix : {"low-", "high-", "audio-"}) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    // The first matching prefix settles the answer. What follows must be one of three fixed
    // shapes, so a name with a folder in it never matches.
    return rest == "live.m3u8" || rest == "init.mp4" || nine_digit_segment(rest);
  }
  return false;
}

// Stricter than live_startup_ready: besides pairing durations with segments, it requires the exact
// file names the numbering implies. Other tags are passed over.
Result<LiveWindow> family_window(std::string_view playlist, std::string_view rendition) {
  constexpr std::string_view kSequence = "#EXT-X-MEDIA-SEQUENCE:";
  constexpr std::string_view kInf = "#EXTINF:";
  LiveWindow w;
  // The duration of the segment line to come; negative: none.
  double pending = -1;
  size_t at = 0;
  // The loop runs once more when at equals the size, which reads a last line without a newline, or
  // a harmless empty one.
  while (at <= playlist.size()) {
    size_t nl = playlist.find('\n', at);
    if (nl == std::string_view::npos) nl = playlist.size();
    const std::string_view line = trimmed(playlist.substr(at, nl - at));
    at = nl + 1;
    if (line.starts_with(kSequence)) {
      const std::string_view num = line.substr(kSequence.size());
      int64_t v = -1;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
      if (ec != std::errc() || p != num.data() + num.size() || v < 0)
        return fail(kErrSourceUnknown);
      w.first = v;
    } else if (line.starts_with(kInf)) {
      std::string_view num = line.substr(kInf.size());
      num = num.substr(0, num.find(','));
      double d = 0;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), d);
      // No segment may be longer than 4 s, twice the length asked of ffmpeg. A pending duration
      // here means two in a row without a segment between them.
      if (ec != std::errc() || p != num.data() + num.size() || !std::isfinite(d) || d <= 0 ||
          d > 4 || pending >= 0)
        return fail(kErrSourceUnknown);
      pending = d;
    } else if (line.empty() || line.starts_with("#")) {
      continue;
    } else {
      // The sequence number must come before the first segment, because the names are checked
      // against it.
      if (w.first < 0 || pending < 0 || w.names.size() >= kMaxFamilyWindow)
        return fail(kErrSourceUnknown);
      // With first 12, the third segment of the low rung has to be low-segment-000000014.m4s. A
      // gap, a repeat or another rendition's name fails here.
      if (line != segment_name(rendition, w.first + static_cast<int64_t>(w.names.size())))
        return fail(kErrSourceUnknown);
      w.names.emplace_back(line);
      w.durations.push_back(pending);
      pending = -1;
    }
  }
  // A duration without its segment or a missing sequence number fails; a list with a number and no
  // segments is returned empty.
  if (pending >= 0 || w.first < 0) return fail(kErrSourceUnknown);
  return w;
}

Result<std::string> read_family_file(const std::string& folder, std::string_view name,
                                     int64_t limit) {
  const std::string path = joined(folder, name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno, "open " + path));
  // Owns the descriptor from here on, so every return below closes it.
  io::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno, "stat " + path));
  // Empty files are refused like oversized ones, and the size is checked before memory is taken
  // for it.
  if (st.st_size <= 0 || st.st_size > limit) return fail(kErrSourceUnknown);
  std::string out(static_cast<size_t>(st.st_size), '\0');
  io::FdReaderAt reader(fd);
  TRY(io::read_full_at(reader, 0, out));
  return out;
}

}  // namespace vc::livetv
