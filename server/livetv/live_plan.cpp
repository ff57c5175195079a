/*
 * Decides how a live source reaches one player through an ordered run of checks, where the first
 * one that fails names the reason. choose_live_plan starts with a plan that converts the picture
 * and fills in what a conversion needs; only when the picture may be copied does it build a second
 * plan from scratch. live_audio_fits settles the sound for both. LivePlan::with_effects then
 * adapts a chosen plan, because filtered sound cannot be copied. choose_live_plan does not call
 * validate_live_profile, so checking the profile is left to the caller.
 */
#include "livetv/live_plan.h"

#include <algorithm>

#include "playback/decision/auto_quality.h"

namespace vc::livetv {
namespace {

bool listed(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Bounds the number of entries and the length of each, 1 to 32 bytes. An empty list passes.
bool entries_fit(const std::vector<std::string>& list, size_t most) {
  if (list.size() > most) return false;
  return std::all_of(list.begin(), list.end(),
                     [](const std::string& e) { return !e.empty() && e.size() <= 32; });
}

// Converted sound keeps surround only for a player that asked for it.
int64_t converted_channels(const std::optional<LiveProfile>& profile, const SourceInfo& source) {
  // A limit of 0 means stereo here, not "no limit". With a limit of 8, a source of 8 channels
  // gives 6 and one of 4 gives 4; with a limit of 4, both give 2.
  if (profile && profile->max_audio_channels >= 6 && source.audio_channels > 2)
    return std::min<int64_t>(source.audio_channels, 6);
  return 2;
}

const playback::Step& step_of(std::string_view quality) {
  for (const auto& s : playback::kQualitySteps)
    if (s.id == quality) return s;
  return playback::kQualitySteps.front();
}

// A source without sound counts as unknown too, so it is converted and not copied.
bool source_known(const SourceInfo& s) {
  return !s.video_codec.empty() && s.width > 0 && s.height > 0 && s.bitrate > 0 && s.scan_known &&
         s.audio_present && !s.audio_codec.empty() && s.audio_channels > 0;
}

}  // namespace

Status validate_live_profile(const std::optional<LiveProfile>& profile) {
  if (!profile) return ok();
  const LiveProfile& p = *profile;
  // At least one format is required, while the codec and HDR lists may be empty. Duplicates count
  // towards the four.
  bool formats_ok = !p.segment_formats.empty() && p.segment_formats.size() <= 4 &&
                    std::all_of(p.segment_formats.begin(), p.segment_formats.end(),
                                [](const std::string& f) { return f == "mpegts" || f == "fmp4"; });
  if (!formats_ok || !entries_fit(p.video_codecs, 16) || !entries_fit(p.audio_codecs, 16) ||
      !entries_fit(p.hdr_types, 8) || !entries_fit(p.ten_bit_video_codecs, 16) ||
      p.max_height < 0 || p.max_height > 4320 || p.max_bitrate < 0 ||
      p.max_bitrate > 1'000'000'000'000 || p.max_audio_channels < 0 || p.max_audio_channels > 32)
    return fail(kErrDeviceProfile);
  return ok();
}

bool live_audio_fits(const std::optional<LiveProfile>& profile, std::string_view segment_format,
                     const SourceInfo& source) {
  // Sound that is missing or not fully described never fits, and neither does any sound for a
  // player without a profile.
  if (!profile || !source.audio_present || source.audio_codec.empty() ||
      source.audio_channels <= 0 || !listed(profile->audio_codecs, source.audio_codec))
    return false;
  if (profile->max_audio_channels != 0 && source.audio_channels > profile->max_audio_channels)
    return false;
  if (segment_format == "fmp4") {
    // The container narrows the player's own list: mp2 passes for MPEG-TS but not for fMP4.
    const std::string& c = source.audio_codec;
    return c == "aac" || c == "ac3" || c == "eac3" || c == "mp3";
  }
  return true;
}

LivePlan choose_live_plan(const std::optional<LiveProfile>& profile, std::string_view quality,
                          const SourceInfo& source) {
  LivePlan plan;
  plan.mode = "video";
  plan.segment_format = "mpegts";
  plan.hdr_type = source.hdr_type;
  // Returns a copy of the plan as filled so far, so the place of a check decides which fields its
  // result carries.
  auto decided = [&](const char* reason) {
    plan.reason = reason;
    return plan;
  };
  if (!profile) return decided("legacy_client");
  const LiveProfile& p = *profile;
  // Set before the first check on the source, so that even an unknown source is converted into a
  // format the player takes. MPEG-TS wins when both are listed.
  if (!listed(p.segment_formats, "mpegts") && listed(p.segment_formats, "fmp4"))
    plan.segment_format = "fmp4";
  // Leaves before the sound is looked at: copy_audio stays false and audio_channels 0, which means
  // stereo.
  if (!source_known(source) || source.hdr_type == "unknown") return decided("source_unknown");

  plan.source_audio = source.audio_codec;
  plan.frame_deinterlace = source.captions && !source.interlaced;
  plan.copy_audio = live_audio_fits(profile, plan.segment_format, source);
  if (!plan.copy_audio) plan.audio_channels = converted_channels(profile, source);

  if (!source.hdr_type.empty() && !listed(p.hdr_types, source.hdr_type))
    return decided("hdr_unsupported");
  // The order picks the reason: an interlaced source that is also too tall reports the
  // interlacing.
  if (source.interlaced && !p.interlaced) return decided("deinterlace_required");
  if (p.max_height > 0 && source.height > p.max_height) return decided("resolution_limit");
  const playback::Step& step = step_of(quality);
  if (step.max_height < source.height) return decided("resolution_limit");
  int64_t cap = step.max_bitrate;
  if (p.max_bitrate > 0 && p.max_bitrate < cap) cap = p.max_bitrate;
  // Copying needs a quarter of headroom over the source's rate. At 4,100,000 bit/s that is
  // 5,125,000, so a cap of 5,000,000 converts; 4,000,000 needs exactly 5,000,000 and passes.
  if (cap < source.bitrate + source.bitrate / 4) return decided("bitrate_limit");
  if (!listed(p.video_codecs, source.video_codec)) return decided("video_unsupported");
  // A deep SDR picture is copied only to a player that decodes its codec at
  // that depth; an HDR one to a display that shows its kind (which its depth
  // comes with). Converted, it goes out as 8-bit H.264.
  if (source.hdr_type.empty() && source.bit_depth > 8 &&
      (source.bit_depth > 10 || !listed(p.ten_bit_video_codecs, source.video_codec)))
    return decided("video_unsupported");

  std::string format;
  if (listed(p.segment_formats, "mpegts"))
    format = "mpegts";
  else if (listed(p.segment_formats, "fmp4") &&
           (source.video_codec == "h264" || source.video_codec == "hevc"))
    format = "fmp4";
  else
    return decided("segment_format_unsupported");

  // Starting afresh drops what was gathered for converting. hdr_type must be empty here, or a plan
  // that copies the picture would still ask for tone mapping.
  LivePlan fresh;
  fresh.segment_format = format;
  if (!live_audio_fits(profile, format, source)) {
    fresh.mode = "audio";
    fresh.reason = "audio_unsupported";
    fresh.audio_channels = converted_channels(profile, source);
  } else if (format == "fmp4") {
    fresh.mode = "remux";
    fresh.reason = "compatible_source";
    fresh.source_audio = source.audio_codec;
  } else {
    fresh.mode = "original";
    fresh.reason = "compatible_source";
  }
  return fresh;
}

LivePlan LivePlan::with_effects(const playback::AudioEffects& wanted,
                                const hwdevice::AudioFilters& gaps,
                                const std::optional<LiveProfile>& profile,
                                const SourceInfo& source) const {
  playback::AudioEffects kept = wanted;
  if (!kept.empty()) {
    // Without a limiter nothing is kept; without only the compressor just the loudness goes.
    if (gaps.no_limiter)
      kept = {};
    else if (gaps.no_compressor)
      kept.loudness.clear();
  }
  // With no effects left the plan stays as it was, so copied sound is still copied.
  if (kept.empty()) return *this;
  LivePlan out = *this;
  if (out.mode == "original" || out.mode == "remux") {
    out.mode = "audio";
    out.reason = "sound_settings";
    out.audio_channels = converted_channels(profile, source);
  } else if (out.mode == "video" && out.copy_audio) {
    // The mode and reason stay, since the picture was what forced the conversion. An "audio" plan
    // already converts its sound and keeps its channel count.
    out.copy_audio = false;
    out.audio_channels = converted_channels(profile, source);
  }
  out.effects = kept;
  out.filters = gaps;
  out.audio_layout = source.audio_layout;
  out.source_channels = source.audio_channels;
  return out;
}

std::string LivePlan::effects_filter(int64_t channels) const {
  std::string chain =
      playback::effects_filter(effects, audio_layout, source_channels, channels, filters).filter;
  // The comma lets the caller append its own filters directly; an empty chain gets none, as a
  // leading comma would break the filter string.
  return chain.empty() ? chain : chain + ",";
}

}  // namespace vc::livetv
