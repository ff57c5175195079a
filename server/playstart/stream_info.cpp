/*
 * Describes one play in two halves: what the file holds, then a copy of that with the changes the
 * playback decision makes. The subtitle is picked once and handed to both halves, so they name the
 * same track. Nothing is kept between calls; the result depends on the arguments alone.
 */
#include "playstart/stream_info.h"

#include "base/json.h"
#include "base/text.h"

namespace vc::playstart {
namespace {

// The subtitle shown: a burned-in track, else the text track the request
// chose; none otherwise.
const playback::SubtitleTrack* shown_subtitle(const playback::Decision& decision,
                                              const playback::Request& request) {
  // The pointer returned here and below points into the decision, so it is valid only while the
  // decision lives.
  if (decision.burn_in) return &*decision.burn_in;
  if (request.subtitle_id.empty()) return nullptr;
  for (const auto& t : decision.subtitles)
    if (t.id == request.subtitle_id) return &t;
  return nullptr;
}

activity::MediaInfo source_of(const probe::MediaInfo& info, std::string_view ext,
                              const playback::Decision& decision,
                              const playback::SubtitleTrack* subtitle) {
  activity::MediaInfo m;
  if (ext.starts_with('.')) ext.remove_prefix(1);
  m.container = to_lower_ascii(ext);
  m.bitrate = info.bit_rate;
  if (!info.video.empty()) {
    const probe::VideoStream& v = info.video.front();
    m.video_codec = v.codec;
    m.width = v.width;
    m.height = v.height;
    m.hdr = v.hdr;
    // The video's own rate replaces the overall one when known: 20 Mbit/s overall with 18 Mbit/s
    // video gives 18.
    if (v.bit_rate > 0) m.bitrate = v.bit_rate;
  }
  // The track the decision plays, which need not be the file's first.
  for (const auto& a : info.audio) {
    if (a.index != decision.audio.index) continue;
    m.audio_codec = a.codec;
    m.audio_channels = a.channels;
    m.audio_language = a.language;
    break;
  }
  // Without a language the text starts with a space, which trim removes: " ass" becomes "ass".
  if (subtitle != nullptr)
    m.subtitle = std::string(trim(to_upper_ascii(subtitle->language) + " " + subtitle->codec));
  return m;
}

activity::MediaInfo delivered_of(const activity::MediaInfo& source,
                                 const playback::Decision& decision,
                                 const playback::SubtitleTrack* subtitle) {
  activity::MediaInfo m = source;
  // Without a rate in the decision, the source's rate stays.
  if (decision.bitrate > 0) m.bitrate = decision.bitrate;
  m.hdr = decision.video.tone_map ? "" : decision.video.hdr;
  m.video_decision = "copy";
  m.audio_decision = "copy";
  // A direct file stream is the file itself, whatever the plans say.
  if (decision.protocol == "hls") {
    m.container = "hls";
    if (!decision.video.copy) {
      m.video_decision = "transcode";
      m.video_codec = decision.video.codec;
      // Without a height, both source dimensions stay.
      if (decision.video.height > 0) {
        m.width = decision.video.width;
        m.height = decision.video.height;
      }
    }
    if (!decision.audio.copy) {
      m.audio_decision = "transcode";
      m.audio_codec = decision.audio.codec.empty() ? "aac" : decision.audio.codec;
      if (decision.audio.channels > 0) m.audio_channels = decision.audio.channels;
    }
  }
  if (decision.burn_in)
    m.subtitle_mode = "burn";
  else if (subtitle != nullptr)
    m.subtitle_mode = "text";
  return m;
}

}  // namespace

activity::Stream stream_info(const probe::MediaInfo& info, std::string_view ext,
                             const playback::Decision& decision, const playback::Request& request) {
  const playback::SubtitleTrack* subtitle = shown_subtitle(decision, request);
  activity::Stream s;
  s.mode = std::string(playback::mode_text(decision.mode));
  s.reasons = decision.reasons;
  s.source = source_of(info, ext, decision, subtitle);
  // Needs s.source filled first, as the delivered side starts as its copy.
  s.stream = delivered_of(s.source, decision, subtitle);
  s.quality = request.quality;
  if (decision.auto_choice) {
    s.step = decision.auto_choice->step;
    s.step_reason = decision.auto_choice->reason;
  }
  s.session_id = decision.session_id;
  if (decision.adaptive) s.adaptive = json::encode(*decision.adaptive);
  s.auto_recovery = request.auto_recovery && request.quality == "auto";
  // Prefers the overall rate, unlike source.bitrate, which prefers the video's: the same file
  // gives 20 Mbit/s here and 18 there. If both are missing this is 0.
  s.original_bps = info.bit_rate >= 1 ? info.bit_rate : s.source.bitrate;
  return s;
}

}  // namespace vc::playstart
