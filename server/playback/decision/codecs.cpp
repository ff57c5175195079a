/*
 * Builds the codec and range texts an HLS master playlist carries for a play, and maps file
 * extensions to container names and MIME types. A codec text joins a profile with the lowest table
 * level that holds the picture size and frame rate; an encoded video is described by its plan, a
 * copied one by the probed stream. Dolby Vision is described by its own codec or by its base
 * layer, as the plan's keep and strip flags say. Empty means that no text can be given, and an
 * empty half empties the whole codec list.
 */
#include "playback/decision/codecs.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "base/text.h"

namespace vc::playback {
namespace {

// Rows must stay in ascending order, since level_for takes the first that fits, and a table needs
// at least one row because the last is the fallback.
struct Level {
  int64_t code;     // as the codec string writes it
  double max_size;  // frame size limit (macroblocks or samples)
  double max_rate;  // per second
};

// ITU-T H.264 Table A-1: MaxFS (macroblocks) and MaxMBPS.
constexpr std::array<Level, 11> kAvcLevels = {{
    {30, 1620, 40500},
    {31, 3600, 108000},
    {32, 5120, 216000},
    {40, 8192, 245760},
    {42, 8704, 522240},
    {50, 22080, 589824},
    {51, 36864, 983040},
    {52, 36864, 2073600},
    {60, 139264, 4177920},
    {61, 139264, 8355840},
    {62, 139264, 16711680},
}};

// ITU-T H.265 Tables A.8 and A.9, Main tier: MaxLumaPs and MaxLumaSr.
constexpr std::array<Level, 10> kHevcLevels = {{
    {90, 552960, 16588800},
    {93, 983040, 33177600},
    {120, 2228224, 66846720},
    {123, 2228224, 133693440},
    {150, 8912896, 267386880},
    {153, 8912896, 534773760},
    {156, 8912896, 1069547520},
    {180, 35651584, 1069547520},
    {183, 35651584, 2139095040},
    {186, 35651584, 4278190080},
}};

// AV1 Annex A: seq_level_idx, MaxPicSize and MaxDisplayRate.
constexpr std::array<Level, 12> kAv1Levels = {{
    {0, 147456, 4423680},
    {1, 278784, 8363520},
    {4, 665856, 19975680},
    {5, 1065024, 31950720},
    {8, 2359296, 70778880},
    {9, 2359296, 141557760},
    {12, 8912896, 267386880},
    {13, 8912896, 534773760},
    {14, 8912896, 1069547520},
    {16, 35651584, 1069547520},
    {17, 35651584, 2139095040},
    {18, 35651584, 4278190080},
}};

template <size_t N>
int64_t level_for(const std::array<Level, N>& table, double size, double fps) {
  // Both limits are inclusive and must hold in the same row: 1920x1080 is 8160 macroblocks, at 60
  // fps 489600 a second, so level 40 holds the size but not the rate and 42 is taken.
  for (const auto& l : table)
    if (l.max_size >= size && l.max_rate >= size * fps) return l.code;
  // A picture beyond the last row still gets the highest level, not an empty text.
  return table.back().code;
}

std::string avc_codecs(std::string_view profile, int64_t w, int64_t h, double fps) {
  static constexpr std::pair<std::string_view, std::string_view> kProfiles[] = {
      {"Constrained Baseline", "42E0"},
      {"Baseline", "4200"},
      {"Main", "4D40"},
      {"High", "6400"},
      {"High 10", "6E00"},
      {"High 4:2:2", "7A00"},
      {"High 4:4:4 Predictive", "F400"},
  };
  std::string_view bytes;
  for (const auto& [name, b] : kProfiles)
    if (name == profile) bytes = b;
  if (bytes.empty()) return "";
  // A partly covered macroblock counts as a whole one: 1080 lines make 68 rows, not 67.5.
  double mbs = static_cast<double>(((w + 15) / 16) * ((h + 15) / 16));
  // The level goes out as two hex digits, so 40 becomes 28; the HEVC and AV1 texts write theirs in
  // decimal.
  return fmt::format("avc1.{}{:02X}", bytes, level_for(kAvcLevels, mbs, fps));
}

std::string hevc_codecs(bool ten_bit, int64_t w, int64_t h, double fps) {
  int64_t level = level_for(kHevcLevels, static_cast<double>(w * h), fps);
  return ten_bit ? fmt::format("hvc1.2.4.L{}.B0", level) : fmt::format("hvc1.1.6.L{}.B0", level);
}

std::string av1_codecs(std::string_view profile, int64_t bit_depth, int64_t w, int64_t h,
                       double fps) {
  int profile_number = 0;
  if (profile == "Main" || profile.empty())
    profile_number = 0;
  else if (profile == "High")
    profile_number = 1;
  else if (profile == "Professional")
    profile_number = 2;
  else
    return "";
  int64_t level = level_for(kAv1Levels, static_cast<double>(w * h), fps);
  return fmt::format("av01.{}.{:02}M.{:02}", profile_number, level, bit_depth > 0 ? bit_depth : 8);
}

std::string video_codecs(const probe::VideoStream& v, const VideoPlan& plan) {
  int64_t w = v.width, h = v.height;
  if (plan.width > 0 && plan.height > 0) w = plan.width, h = plan.height;
  // The level depends on the frame rate, so an unknown one is taken as 30.
  double fps = v.frame_rate > 0 ? v.frame_rate : 30;
  if (!plan.copy) {
    if (plan.codec == "h264") return avc_codecs("High", w, h, fps);
    // The plan's hdr still names the source's kind when tone mapping is on, so both fields are
    // needed to tell that the encode is 10-bit.
    if (plan.codec == "hevc") return hevc_codecs(!plan.hdr.empty() && !plan.tone_map, w, h, fps);
    return "";
  }
  if (v.codec == "av1") {
    if (v.hdr == "dolbyvision" && !plan.strip_dv) return "";
    return av1_codecs(v.profile, v.bit_depth, w, h, fps);
  }
  if (v.codec == "h264") return avc_codecs(v.profile, w, h, fps);
  if (v.codec == "hevc") {
    // Kept profile 5 is named by its Dolby Vision codec alone, and without a known level there is
    // no text.
    if (plan.keep_dv && v.dv_profile == 5)
      return v.dv_level > 0 ? fmt::format("dvh1.05.{:02}", v.dv_level) : "";
    // A copy that neither keeps nor strips Dolby Vision has no text, except for profile 8, which
    // is described by its HEVC base.
    if (!plan.keep_dv && !plan.strip_dv && v.hdr == "dolbyvision" && v.dv_profile != 8) return "";
    // With no profile recorded, the bit depth chooses between the Main and Main 10 forms.
    if (v.profile.empty()) return hevc_codecs(v.bit_depth > 8, w, h, fps);
    if (v.profile == "Main") return hevc_codecs(false, w, h, fps);
    if (v.profile == "Main 10") return hevc_codecs(true, w, h, fps);
    return "";
  }
  return "";
}

std::string audio_codecs(const probe::MediaInfo& info, const AudioPlan& plan) {
  const std::string& c = plan.codec;
  if (c == "aac") {
    if (!plan.copy) return "mp4a.40.2";
    for (const auto& a : info.audio) {
      // The HE-AAC variant is known only from the probed track; if no track has the plan's index,
      // the plain AAC text is used.
      if (a.index != plan.index) continue;
      if (iequals_ascii(a.profile, "HE-AACv2")) return "mp4a.40.29";
      if (iequals_ascii(a.profile, "HE-AAC")) return "mp4a.40.5";
      break;
    }
    return "mp4a.40.2";
  }
  if (c == "ac3") return "ac-3";
  if (c == "eac3") return "ec-3";
  if (c == "flac") return "fLaC";
  // From here on a codec has a text only when it is copied; those above also have one when
  // encoded.
  if (!plan.copy) return "";
  if (c == "mp3") return "mp4a.40.34";
  if (c == "opus") return "Opus";
  if (c == "alac") return "alac";
  return "";
}

// The base layer of a Dolby Vision 8 stream by its compatibility id.
std::string profile8_base(const probe::VideoStream& v) {
  // The compatibility id counts only in a detailed probe. Without one, or with id 0, profile 8 is
  // taken as id 1, so an undetailed 8.4 gives "hdr10", not "hlg".
  int64_t id = v.detailed ? v.dv_compat : 0;
  if (id == 0) id = 1;
  switch (id) {
    case 1:
    case 6:
      return "hdr10";
    case 2:
      return "";
    case 4:
      return "hlg";
    default:
      return "dolbyvision";
  }
}

}  // namespace

std::string container_of(std::string_view ext) {
  std::string e = to_lower_ascii(ext);
  if (e == ".ts" || e == ".mts" || e == ".m2ts") return "mpegts";
  if (e == ".mp4" || e == ".m4v" || e == ".mov") return "mp4";
  if (!e.empty() && e.front() == '.') e.erase(0, 1);
  return e;
}

std::string_view mime_type(std::string_view ext) {
  std::string c = container_of(ext);
  if (c == "avi") return "video/x-msvideo";
  if (c == "mkv") return "video/x-matroska";
  if (c == "mp4") return "video/mp4";
  if (c == "webm") return "video/webm";
  if (c == "mpegts") return "video/mp2t";
  return "application/octet-stream";
}

std::string base_layer_hdr(const probe::VideoStream& v) {
  if (v.hdr != "dolbyvision") return v.hdr;
  if (v.dv_profile == 7) return "hdr10";
  if (v.dv_profile == 8) return profile8_base(v);
  // Here id 0 stays 0 and means no usable base layer, unlike in profile8_base.
  int64_t id = v.detailed ? v.dv_compat : 0;
  switch (id) {
    case 1:
    case 6:
      return "hdr10";
    case 2:
      return "";
    case 4:
      return "hlg";
    default:
      return "dolbyvision";
  }
}

std::string hdr_display_name(std::string_view hdr_kind) {
  if (hdr_kind.empty()) return "SDR";
  if (hdr_kind == "hlg") return "HLG";
  if (hdr_kind == "hdr10") return "HDR10";
  if (hdr_kind == "dolbyvision") return "Dolby Vision";
  return std::string(hdr_kind);
}

std::string hls_codecs(const probe::MediaInfo& info, const Decision& d) {
  if (info.video.empty()) return "";
  std::string video = video_codecs(info.video.front(), d.video);
  if (video.empty()) return "";
  if (d.audio.codec.empty()) return video;
  std::string audio = audio_codecs(info, d.audio);
  // An audio codec without a text voids the video text too, so the list is never partial.
  if (audio.empty()) return "";
  return video + "," + audio;
}

std::string hls_supplemental_codecs(const probe::MediaInfo& info, const Decision& d) {
  if (info.video.empty() || !d.video.copy || !d.video.keep_dv) return "";
  const auto& v = info.video.front();
  if (v.codec != "hevc" || v.dv_profile != 8 || v.dv_level <= 0) return "";
  std::string base = profile8_base(v);
  // A compatibility id without a defined brand would give "dvh1.08.06/",
  // which players cannot read; such a stream gets no supplemental text.
  std::string_view brand;
  if (base == "hdr10")
    brand = "db1p";
  else if (base == "hlg")
    brand = "db4h";
  else if (base.empty())
    brand = "db2g";
  else
    return "";
  return fmt::format("dvh1.08.{:02}/{}", v.dv_level, brand);
}

std::string hls_video_range(const probe::MediaInfo& info, const Decision& d) {
  if (d.video.hdr.empty() || d.video.tone_map) return "SDR";
  std::string kind = d.video.hdr;
  // A kept profile 8 stream reports the range of its base layer, so 8.4 is HLG and 8.2 SDR; other
  // kept Dolby Vision falls through to PQ.
  if (kind == "dolbyvision" && d.video.copy && d.video.keep_dv && !info.video.empty() &&
      info.video.front().hdr == "dolbyvision" && info.video.front().dv_profile == 8)
    kind = profile8_base(info.video.front());
  if (kind.empty()) return "SDR";
  if (kind == "hlg") return "HLG";
  return "PQ";
}

}  // namespace vc::playback
