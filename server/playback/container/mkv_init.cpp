#include "playback/container/mkv_init.h"

#include <fmt/core.h>

#include <cstdlib>
#include <limits>

#include "base/text.h"
#include "playback/container/copied_init.h"

namespace vc::playback {
namespace {

constexpr int64_t kUnspecified = 2;  // a colour code's "unspecified"
// FFmpeg reads a track's frame rate from its frame duration as a fraction
// of terms up to this, and its sample aspect ratio up to 255.
constexpr int64_t kRateTerms = 30000;
constexpr int64_t kAspectTerms = 255;

Error refuse(std::string_view why) {
  return Error::invalid(fmt::format("copied init: Matroska {}", why));
}

// mdhd's packed ISO 639-2 code.
Result<uint16_t> packed_language(const MkvTrack& t) {
  // Only Language is read: a track naming its language only in BCP 47 is
  // left to the run.
  if (t.bcp47) return fail(refuse("a language in BCP 47"));
  if (t.language == "und") return kUndeterminedLanguage;
  if (t.language.size() != 3) return fail(refuse(fmt::format("language \"{}\"", t.language)));
  uint16_t code = 0;
  for (char c : t.language) {
    if (c < 'a' || c > 'z') return fail(refuse(fmt::format("language \"{}\"", t.language)));
    code = static_cast<uint16_t>(code << 5 | (c - 0x60));
  }
  return code;
}

// A stream tag as FFmpeg finds it: by name in any case.
std::string tag(const std::map<std::string, std::string>& tags, std::string_view name) {
  for (const auto& [k, v] : tags)
    if (iequals_ascii(k, name)) return v;
  return "";
}

}  // namespace

Result<std::string> matroska_copied_init(const MkvCopiedPlay& p) {
  const MkvTrack& v = p.video;
  if (v.codec != "V_MPEG4/ISO/AVC") return fail(refuse(fmt::format("a {} picture", v.codec)));
  if (p.ticks != 1000) return fail(refuse(fmt::format("on a clock of {} ticks a second", p.ticks)));
  if (!v.plain) return fail(refuse("an interlaced, stereo, cropped or projected picture"));
  if (v.hdr) return fail(refuse("light levels or mastering metadata"));
  if (v.default_dur <= 0) return fail(refuse("a picture without a frame duration"));
  if (v.pixel_width <= 0 || v.pixel_height <= 0 || v.pixel_width > 0xffff ||
      v.pixel_height > 0xffff)
    return fail(refuse("a picture without its size"));
  if (v.codec_delay != 0 || (p.sound && p.sound->codec_delay != 0))
    return fail(refuse("a codec delay"));
  H264Vui vui = TRY(h264_vui(p.avcc));
  if (!vui.frames_only) return fail(refuse("field pictures"));
  // FFmpeg's reordering depth is the SPS's unless frames reorder deeper.
  if (!vui.reorder) return fail(refuse("an SPS declaring no reordering depth"));
  if (p.delay > *vui.reorder) return fail(refuse("frames reordered deeper than the SPS says"));
  uint32_t scale = TRY(h264_copy_timescale(p.avcc, static_cast<uint32_t>(p.ticks)));
  // The run copies from the file's start: a file starting after 0 is moved.
  int64_t start = p.sound ? std::min(p.first_picture, p.first_sound) : p.first_picture;
  if (start != 0) return fail(refuse("tracks starting after the file"));
  if (p.sound && std::abs(p.first_sound - p.first_picture) > p.ticks)
    return fail(refuse("sound starting a second from the picture"));

  Avc1Fields f{.width = static_cast<uint16_t>(v.pixel_width),
               .height = static_cast<uint16_t>(v.pixel_height),
               .compressor = tag(p.video_tags, "encoder"),
               .avcc = p.avcc};
  // The decoder's colours (the SPS's) stand over the container's.
  if (vui.colour) {
    auto [primaries, transfer, matrix] = *vui.colour;
    if (primaries != kUnspecified || transfer != kUnspecified || matrix != kUnspecified) {
      if (primaries == kUnspecified || transfer == kUnspecified || matrix == kUnspecified)
        return fail(refuse("colours given in part"));
      f.colour = std::array<uint16_t, 3>{primaries, transfer, matrix};
    }
  } else if (v.colour && (v.primaries != kUnspecified || v.transfer != kUnspecified ||
                          v.matrix != kUnspecified)) {
    return fail(refuse("colours the SPS does not give"));
  }
  f.full_range = vui.full_range ? *vui.full_range : v.range == 2;
  // The sample aspect ratio from the display size, always written.
  int64_t dw = v.display_width < 0 ? v.pixel_width : v.display_width;
  int64_t dh = v.display_height < 0 ? v.pixel_height : v.display_height;
  if (dw <= 0 || dh <= 0) return fail(refuse("an empty display size"));
  auto sar = nearest_ratio(v.pixel_height * dw, v.pixel_width * dh, kAspectTerms);
  if (sar.first <= 0 || sar.second <= 0) return fail(refuse("a display size of no aspect"));
  f.aspect = sar;
  int64_t width = rescale_half_away(0x10000, v.pixel_width * sar.first, sar.second);
  if (width <= 0 || width > std::numeric_limits<uint32_t>::max()) width = v.pixel_width << 16;

  CopiedTrack video{.id = 1,
                    .video = true,
                    .timescale = scale,
                    .handler_name = tag(p.video_tags, "handler_name"),
                    .entry = avc1_entry(f),
                    .width = static_cast<uint32_t>(width),
                    .height = static_cast<uint32_t>(v.pixel_height << 16),
                    .language = TRY(packed_language(v))};
  // FFmpeg starts a copied stream's decode times the reordering depth's
  // frames (at the duration's frame rate, in µs, cut toward zero) before
  // its first picture; the first frame's composition offset is the
  // picture's media time, its presentation time the empty edit before it
  // (in movie ticks, rounded down).
  auto [rate_num, rate_den] = nearest_ratio(1'000'000'000, v.default_dur, kRateTerms);
  if (rate_num <= 0 || rate_den <= 0) return fail(refuse("a frame duration of no rate"));
  auto lead = static_cast<int64_t>(static_cast<double>(-*vui.reorder * 1'000'000) /
                                   (static_cast<double>(rate_num) / static_cast<double>(rate_den)));
  int64_t pts_us = p.first_picture * 1'000'000 / p.ticks;
  int64_t pts = rescale_half_away(pts_us, scale, 1'000'000);
  int64_t dts = rescale_half_away(pts_us + lead, scale, 1'000'000);
  video.has_edit = true;
  video.media_time = pts - dts;
  video.empty_us = static_cast<int64_t>(static_cast<__int128>(pts) * 1'000'000 / scale);
  if (!p.sound) return write_copied_init(video, std::nullopt);

  const MkvTrack& a = *p.sound;
  if (a.codec != "A_AAC" || p.asc.empty()) return fail(refuse(fmt::format("{} sound", a.codec)));
  AacConfig aac = TRY(aac_specific_config(p.asc));
  auto rate = static_cast<uint32_t>(a.rate);
  if (aac.object_type != kAacLowComplexity || aac.sample_rate != rate ||
      static_cast<double>(rate) != a.rate || (a.out_rate != 0 && a.out_rate != a.rate) ||
      rate > 0xffff)
    return fail(refuse(fmt::format("AAC of type {} at {} Hz on a track of {} Hz", aac.object_type,
                                   aac.sample_rate, a.rate)));
  CopiedTrack sound{.id = 2,
                    .video = false,
                    .timescale = rate,
                    .handler_name = tag(p.sound_tags, "handler_name"),
                    .entry = mp4a_entry(p.asc, rate, 2),
                    .language = TRY(packed_language(a))};
  // Sound read ahead of the one picture is in the run's fragment, and its
  // first decode time in the sound's edit.
  if (p.sound_ahead) {
    if (p.first_sound > 0) return fail(refuse("sound read first that starts after the file"));
    sound.has_edit = true;
    sound.media_time = 0;
  }
  return write_copied_init(video, sound);
}

}  // namespace vc::playback
