/*
 * Works out what the HLS playlists of a play declare: bandwidth, codecs, audio and subtitle
 * renditions. vod_options gathers this from the probe result and the decision, and needs a
 * keyframe list when the video is copied. event_master gives Apple players a single variant built
 * from the same bandwidth and codec rules. adaptive_rungs derives two H.264 qualities from a
 * finished transcode spec, so spec.vod has to be filled before it is called.
 */
#include "playstart/vod_options.h"

#include <algorithm>

#include "base/text.h"
#include "db/media_file_queries.h"
#include "playback/decision/codecs.h"
#include "playback/decision/language.h"
#include "playback/keyframes/keyframes.h"

namespace vc::playstart {
namespace {

// The least that audio counts for in the bandwidth of an encoded play; adaptive_rungs sets the
// same amount aside from its budget.
constexpr int64_t kAudioFloorBps = 256'000;

bool apple_player(const playback::Profile& p) {
  return p.name == "ios" || p.name == "tvos";
}

// The language of the source stream the audio plan plays (the last match).
std::string source_audio_language(const probe::MediaInfo& info, const playback::Decision& d) {
  std::string language;
  for (const auto& a : info.audio)
    if (a.index == d.audio.index) language = a.language;
  return language;
}

bool lists(const std::vector<std::string>& list, std::string_view want) {
  return std::find(list.begin(), list.end(), want) != list.end();
}

// Rounds down to an even number, as H.264 with 4:2:0 chroma needs: 853 becomes 852. The lower
// bound keeps a very narrow picture from ending at width 0.
int64_t even_at_least_two(int64_t v) {
  return std::max<int64_t>(v / 2 * 2, 2);
}

}  // namespace

int64_t vod_bandwidth(const probe::MediaInfo& info, const playback::Decision& d,
                      const playback::Profile& profile) {
  // A copied stream can peak well above the file's overall rate, so that rate is tripled: 8 Mbit/s
  // is declared as 24, and 500 kbit/s lands on the 2 Mbit/s minimum. An unknown rate gets a flat
  // 40 Mbit/s.
  if (d.video.copy) {
    if (info.bit_rate <= 0) return 40'000'000;
    return std::max<int64_t>(info.bit_rate * 3, 2'000'000);
  }
  int64_t video = profile.max_bitrate;
  if (video <= 0) {
    // The width counts as the height it would have at 16:9, so a 1920x800 film is rated as 1080
    // and gets 8 Mbit/s, where its height alone would give 4.
    const int64_t size = std::max(d.video.height, d.video.width * 9 / 16);
    video = size >= 2000   ? 20'000'000
            : size >= 1000 ? 8'000'000
            : size < 700   ? 2'000'000
                           : 4'000'000;
  }
  int64_t audio = d.audio.bitrate;
  // Copied audio keeps its source rate, so that is looked up here; a rate of 0 or no match is
  // lifted by the floor below.
  if (d.audio.copy) {
    audio = 0;
    for (const auto& a : info.audio)
      if (a.index == d.audio.index) audio = a.bit_rate;
  }
  // Video is doubled to leave room for peaks: 4 Mbit/s with 192 kbit/s audio gives 256'000 +
  // 8'000'000 = 8'256'000.
  return std::max(audio, kAudioFloorBps) + 2 * video;
}

// Returns the tracks that can be offered as text renditions, at most limit of them. A limit of 0
// or less means no limit. When some must go, the ranks below choose which stay, and the result
// still follows the decision's order.
std::vector<playback::SubtitleTrack> rendition_subtitles(std::string_view audio_language,
                                                         int64_t limit,
                                                         const playback::Decision& d) {
  std::vector<playback::SubtitleTrack> candidates;
  for (const auto& t : d.subtitles) {
    if (t.format == "image") continue;
    // The burned-in track is already in the picture and would show twice.
    if (d.burn_in && d.burn_in->id == t.id) continue;
    candidates.push_back(t);
  }
  if (limit <= 0 || limit >= static_cast<int64_t>(candidates.size())) return candidates;

  std::vector<std::string> wanted;
  if (!audio_language.empty()) wanted.push_back(playback::bcp47(audio_language));
  if (!d.subtitle_id.empty()) {
    for (const auto& t : candidates)
      if (t.id == d.subtitle_id) wanted.push_back(playback::bcp47(t.language));
  }
  // Lower ranks are kept first: chosen, default or forced tracks, then those in the language of
  // the audio or of the chosen subtitle, then other external ones, then the rest.
  auto rank = [&](const playback::SubtitleTrack& t) {
    if (t.id == d.subtitle_id || t.default_ || t.forced) return 0;
    const std::string lang = playback::bcp47(t.language);
    // A track whose language is unknown must not match an empty entry in wanted, hence the check
    // for an empty lang.
    if (!lang.empty() && lists(wanted, lang)) return 1;
    if (t.external) return 2;
    return 3;
  };
  std::vector<bool> picked(candidates.size(), false);
  int64_t left = limit;
  // One pass per rank, in list order within a rank. With ranks 3, 0, 1, 0 and a limit of 3, the
  // second and fourth tracks are picked first, then the third; they come out as second, third,
  // fourth.
  for (int r = 0; r <= 3 && left > 0; ++r) {
    for (size_t i = 0; i < candidates.size() && left > 0; ++i) {
      if (!picked[i] && rank(candidates[i]) == r) {
        picked[i] = true;
        --left;
      }
    }
  }
  std::vector<playback::SubtitleTrack> out;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (picked[i]) out.push_back(candidates[i]);
  return out;
}

// Falls back from the title to the language's name and then to a fixed word, so the name is never
// empty. A forced "English" becomes "English (forced)", while "Forced English" stays, as the
// search ignores case.
std::string subtitle_name(const playback::SubtitleTrack& track) {
  std::string name = track.title;
  if (name.empty()) name = std::string(playback::language_name(playback::bcp47(track.language)));
  if (name.empty()) name = "Subtitles";
  if (track.forced && to_lower_ascii(name).find("forced") == std::string::npos) name += " (forced)";
  return name;
}

Result<playback::VodOptions> vod_options(const Context& ctx, const VodInputs& in) {
  const probe::MediaInfo& info = in.info;
  const playback::Decision& d = in.decision;
  if (info.video.empty() || info.duration_ms <= 0) return fail(kNoVodPlaylist);
  playback::VodOptions o;
  o.duration_ms = info.duration_ms;
  o.frame_rate = info.video.front().frame_rate;
  // Copied video can be cut only at the keyframes it already has, so their times must be known
  // before a playlist can be written. Encoded video skips this.
  if (d.video.copy) {
    if (!in.keyframes.available()) return fail(kNoVodPlaylist);
    auto list = info.extended ? in.keyframes.get_from(ctx, in.file.path, in.file.size,
                                                      in.file.mtime, info.start_us)
                              : in.keyframes.get(ctx, in.file.path, in.file.size, in.file.mtime);
    if (!list) {
      // A running scan keeps its own error, so the caller can tell "not yet" from "no playlist";
      // other failures are logged and reported as kNoVodPlaylist.
      if (list.error().is(playback::kKeyframeScanInProgress)) return fail(list.error());
      in.log.warn("no keyframes for a VOD playlist", {{"file", in.file.id}, {"err", list.error()}});
      return fail(kNoVodPlaylist);
    }
    o.keyframes = **list;
  }
  const playback::Profile& profile = in.request.profile;
  o.bandwidth = vod_bandwidth(info, d, profile);
  o.video_range = playback::hls_video_range(info, d);
  o.codecs = playback::hls_codecs(info, d);
  o.supplemental_codecs = playback::hls_supplemental_codecs(info, d);
  const std::string audio_language = source_audio_language(info, d);
  if (profile.separate_audio && !d.audio.codec.empty()) {
    o.separate_audio = true;
    o.audio_channels = d.audio.channels;
    o.audio_language = playback::bcp47(audio_language);
  }
  if (apple_player(profile)) {
    if (!d.audio.codec.empty()) o.declared_audio = playback::audio_language(audio_language);
    // Video copied from MPEG-TS can carry closed captions inside the picture stream, so their
    // absence isn't declared for it.
    o.no_closed_captions = !(d.video.copy && info.container == "mpegts");
  }
  if (in.subtitles != nullptr && in.subtitles->subtitle) {
    const bool tv = profile.name.starts_with("samsung-tv") || profile.name.starts_with("lg-tv");
    // The two TV families get at most 16 renditions; 0 lifts the limit for other players.
    for (const auto& t : rendition_subtitles(audio_language, tv ? 16 : 0, d)) {
      o.subtitles.push_back({.id = t.id,
                             .name = subtitle_name(t),
                             .language = playback::bcp47(t.language),
                             .forced = t.forced,
                             .default_track = t.default_});
    }
    // A file whose tracks are all pictures ends up with an empty list, and the subtitle members of
    // o are then left unset.
    if (!o.subtitles.empty()) {
      o.subtitle = in.subtitles->subtitle;
      o.subtitle_window = in.subtitles->subtitle_window;
    }
  }
  return o;
}

// Gives a value only for the "ios" and "tvos" profiles. The picture size is taken from the spec,
// the planned output, while bandwidth and codecs follow the decision.
std::optional<playback::OneVariant> event_master(const probe::MediaInfo& info,
                                                 const playback::Request& request,
                                                 const playback::Decision& d,
                                                 const playback::Spec& spec) {
  if (!apple_player(request.profile)) return std::nullopt;
  return playback::OneVariant{
      .media = "index.m3u8",
      .bandwidth = vod_bandwidth(info, d, request.profile),
      .codecs = playback::hls_codecs(info, d),
      .width = spec.video.width,
      .height = spec.video.height,
      .audio = !d.audio.codec.empty(),
      .audio_language = playback::audio_language(source_audio_language(info, d)),
      .no_closed_captions = !(d.video.copy && info.container == "mpegts"),
  };
}

std::optional<AdaptiveRungs> adaptive_rungs(const probe::MediaInfo& info, int64_t decision_bitrate,
                                            bool adaptive_hls, const playback::Request& request,
                                            const playback::Spec& spec) {
  const auto& v = spec.video;
  const auto& profile = request.profile;
  // Both rungs are plain 8-bit SDR H.264 with AAC, so plays with HDR, deinterlacing, subtitles,
  // several video streams or more than 30 frames a second are ruled out. spec.vod is tested before
  // the terms that dereference it, so their order matters.
  const bool qualifies =
      adaptive_hls && request.adaptive && request.quality == "auto" && !spec.preserve_previous &&
      spec.mode == playback::Mode::Transcode && !v.deinterlace && !v.copy && v.hdr.empty() &&
      !v.tone_map && spec.burn_in < 0 && spec.burn_in_file.empty() && spec.vod &&
      spec.vod->subtitles.empty() && info.video.size() == 1 && info.video.front().hdr.empty() &&
      info.video.front().dv_profile == 0 && spec.vod->frame_rate > 0 &&
      spec.vod->frame_rate <= 30.0 && !spec.audio.codec.empty() &&
      lists(profile.video_codecs, "h264") && lists(profile.audio_codecs, "aac");
  if (!qualifies) return std::nullopt;

  const int64_t w = v.width, h = v.height;
  // Also keeps a zero width away from the division in the next step.
  if (w <= 0 || std::min<int64_t>(h, 720) < 64) return std::nullopt;
  // Fits the picture into 1280x720 and makes the height even. 1920x1080 gives 720; 1920x800 gives
  // 800 * 1280 / 1920 = 533, half of it 266, so the top height is 532.
  const int64_t half = std::min(h * 1280 / w, std::min<int64_t>(h, 720)) / 2;
  const int64_t top_height = 2 * half;
  if (top_height < 64) return std::nullopt;

  // The spec's own limit counts only when it is set and lower than the decision's.
  const int64_t budget = spec.max_bitrate > 0 && spec.max_bitrate < decision_bitrate
                             ? spec.max_bitrate
                             : decision_bitrate;
  // Reverses the bandwidth formula used in vod below, so the declared rate stays within the
  // budget: 3'000'000 leaves 1'372'000 for video, and twice that plus the audio floor is 3'000'000
  // again. The cap corresponds to 4'000'000 declared.
  const int64_t top_bps = std::min<int64_t>((budget - kAudioFloorBps) / 2, 1'872'000);
  if (top_bps < 300'000) return std::nullopt;

  playback::Spec top = spec;
  top.video.codec = "h264";
  top.video.encoder = "libx264";
  top.video.bit_depth = 8;
  top.video.copy = false;
  top.video.hdr.clear();
  top.video.tone_map = false;
  top.video.height = top_height;
  top.video.width = even_at_least_two(top_height * w / h);
  top.audio.codec = "aac";
  top.audio.copy = false;
  // Mono stays mono, or is forced by a one-channel client; everything else becomes stereo.
  top.audio.channels = spec.audio.channels == 1 || profile.max_audio_channels == 1 ? 1 : 2;
  top.audio.bitrate = 0;
  top.max_bitrate = top_bps;
  // Each rung needs options of its own because the bandwidth differs. Duration, frame rate and
  // other fields not set here carry over from spec.vod.
  auto vod = [&](int64_t bps) {
    playback::VodOptions o = *spec.vod;
    o.subtitles.clear();
    o.subtitle = nullptr;
    o.subtitle_window = nullptr;
    o.iframes.reset();
    o.video_range = "SDR";
    o.codecs = "avc1.64001f,mp4a.40.2";
    o.separate_audio = true;
    o.audio_channels = top.audio.channels;
    o.bandwidth = 2 * bps + kAudioFloorBps;
    return std::make_shared<const playback::VodOptions>(std::move(o));
  };
  top.vod = vod(top_bps);

  playback::Spec low = top;
  // Half the top height, kept even: 720 gives 360 and 532 gives 266. The width is computed from
  // the source size again, so the top rung's rounding isn't carried along: 1920 * 266 / 800 = 638.
  low.video.height = 2 * (top_height / 4);
  low.video.width = even_at_least_two(w * low.video.height / h);
  // A third of the top rate: 1'872'000 becomes 624'000, declared as 1'504'000 with audio.
  low.max_bitrate = top_bps / 3;
  low.vod = vod(low.max_bitrate);
  return AdaptiveRungs{.low = std::move(low), .top = std::move(top)};
}

}  // namespace vc::playstart
