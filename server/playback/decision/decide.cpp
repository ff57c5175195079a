/*
 * Decides how a file reaches a client: played directly, remuxed, with only its audio converted, or
 * transcoded. The probed streams are compared with the client's profile, the request and the
 * server's capabilities, which settles whether video, audio and container can stay as they are.
 * Once settled, later steps only withdraw these three answers, and the mode follows from what is
 * left. Each obstacle adds a plain sentence to the decision's reasons, and reason_kind later sorts
 * those sentences by their wording, so a changed sentence needs its pattern changed too.
 */
#include "playback/decision/decide.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "playback/decision/audio_target.h"
#include "playback/decision/codecs.h"
#include "playback/decision/effects.h"

namespace vc::playback {
namespace {

// Compares whole names without regard to ASCII case, so a client may list "HEVC" or "hevc".
bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return iequals_ascii(e, name); });
}

// The codec name with the two refinements clients list separately.
std::string codec_class(const probe::VideoStream& v) {
  if (v.codec == "hevc" && v.bit_depth > 8) return "hevc10";
  // The profile is tested as well as the depth, so a High 10 stream with no recorded depth is
  // still told apart.
  if (v.codec == "h264" && (v.bit_depth > 8 || v.profile.starts_with("High 10")))
    return "h264high10";
  return v.codec;
}

// What the video stream counts as for one client: codec is the name looked up in the client's
// list, such as "hevc10" or "dovi8". needs_remux rules out playing the file as it is, while
// direct_only allows nothing else. reason is filled only together with needs_remux.
struct VideoClass {
  std::string codec;
  std::string hdr;
  bool keep_dv = false;
  bool strip_dv = false;
  bool needs_remux = false;
  bool direct_only = false;
  std::string reason;
};

// Treats a Dolby Vision stream as its plain base layer. With no usable base it stays "doviN", with
// neither flag set, and copyable then refuses it unless the client lists that name.
VideoClass base_class(const probe::VideoStream& v) {
  std::string base = base_layer_hdr(v);
  if (base == "dolbyvision")
    return VideoClass{.codec = fmt::format("dovi{}", v.dv_profile), .hdr = "dolbyvision"};
  VideoClass c{.codec = codec_class(v), .hdr = base, .strip_dv = true};
  // Stripping happens only in HLS delivery, so a stream with this profile or one of these tags
  // cannot be sent as its base layer by handing over the file.
  if (v.dv_profile == 7 || v.codec_tag == "dvh1" || v.codec_tag == "dvhe") {
    c.needs_remux = true;
    c.reason = fmt::format("Dolby Vision {} is sent as its {} base layer, which needs a remux",
                           v.dv_profile, hdr_display_name(base));
  }
  return c;
}

// A client that gives no hdr_types gets the stream under its ordinary codec name, with its Dolby
// Vision neither kept nor stripped. With hdr_types, Dolby Vision is kept only for HEVC of profile
// 5, 7 or 8 whose "doviN" name is listed; otherwise the base layer is tried.
VideoClass classify(const probe::VideoStream& v, const Profile& p) {
  if (v.hdr == "dolbyvision" && p.hdr_types) {
    std::string candidate = fmt::format("dovi{}", v.dv_profile);
    bool kept_profile = v.dv_profile == 5 || v.dv_profile == 7 || v.dv_profile == 8;
    if (v.codec == "hevc" && kept_profile && listed(p.video_codecs, candidate))
      return VideoClass{.codec = candidate,
                        .hdr = "dolbyvision",
                        .keep_dv = true,
                        .direct_only = v.dv_profile == 7};
    return base_class(v);
  }
  return VideoClass{.codec = codec_class(v), .hdr = v.hdr};
}

// Adds a reason for each failed test and reports success when none was added, so a stream that
// fails on both codec and screen gives both reasons.
bool copyable(const VideoClass& c, const Profile& p, std::vector<std::string>& reasons) {
  size_t before = reasons.size();
  if (!listed(p.video_codecs, c.codec)) {
    if (c.codec.starts_with("dovi"))
      reasons.push_back("client cannot play Dolby Vision " + c.codec.substr(4));
    else
      reasons.push_back(fmt::format("client cannot decode {} video", c.codec));
  }
  if (!p.shows(c.hdr)) reasons.push_back("the screen cannot show " + hdr_display_name(c.hdr));
  return reasons.size() == before;
}

std::string audio_class(const std::string& codec) {
  return codec.starts_with("pcm_") ? "pcm" : codec;
}

// A codec missing from this list counts as not being text, and decide then offers the track for
// burn-in only.
bool text_subtitle(const probe::SubtitleStream& s) {
  static constexpr std::array<std::string_view, 7> kText = {"ass",    "srt",    "ssa",     "text",
                                                            "subrip", "webvtt", "mov_text"};
  return !s.image && std::find(kText.begin(), kText.end(), s.codec) != kText.end();
}

int64_t rate_for_height(int64_t h) {
  if (h >= 2000) return 20'000'000;
  if (h >= 1000) return 8'000'000;
  if (h >= 700) return 4'000'000;
  return 2'000'000;
}

// Estimates the bits per second of the finished play. If both streams are copied, the file's own
// total is used when known; with video copied and audio converted, the video's rate plus the new
// audio rate, or the file total if the video's rate is unknown. A transcode takes the client's
// limit, or else a rate by height, plus audio.
int64_t stream_bitrate(const probe::MediaInfo& info, const probe::AudioStream* track,
                       int64_t max_bitrate, const Decision& d) {
  int64_t audio = 0;
  if (track) audio = d.audio.copy ? track->bit_rate : d.audio.bitrate;
  if (d.video.copy) {
    if (d.audio.copy && info.bit_rate > 0) return info.bit_rate;
    if (!info.video.empty() && info.video.front().bit_rate > 0)
      return info.video.front().bit_rate + audio;
    return info.bit_rate;
  }
  if (max_bitrate > 0) return max_bitrate + audio;
  // The width counts too, so a wide picture is not rated too low: 1920x800 is treated as 1080
  // lines and gets 8 Mb/s, where 800 alone would give 4.
  return rate_for_height(std::max(d.video.height, d.video.width * 9 / 16)) + audio;
}

// Samples per frame of the lossless codecs whose frames may outgrow players.
int64_t large_frame_samples(std::string_view codec) {
  if (codec == "alac") return 4096;
  if (codec == "flac") return 4608;
  return 0;
}

// The first track marked as default wins, then the first track of all; null means the file has no
// audio. The pointer is into info, which must outlive it.
const probe::AudioStream* default_track(const probe::MediaInfo& info) {
  for (const auto& a : info.audio)
    if (a.default_) return &a;
  return info.audio.empty() ? nullptr : &info.audio.front();
}

}  // namespace

bool Profile::shows(std::string_view hdr_kind) const {
  if (hdr_kind.empty()) return true;
  // Without a list of kinds, the single hdr flag answers for all of them.
  if (!hdr_types) return hdr;
  // Dolby Vision passes here because with hdr_types it comes from classify under a "doviN" codec
  // name, and copyable checks that name against the client's codecs.
  if (hdr_kind == "dolbyvision") return true;
  return listed(*hdr_types, hdr_kind);
}

std::string_view mode_text(Mode m) {
  switch (m) {
    case Mode::Direct:
      return "direct";
    case Mode::Remux:
      return "remux";
    case Mode::Audio:
      return "audio";
    case Mode::Transcode:
      return "transcode";
  }
  return "";
}

// Shrinks the picture to fit both caps, keeps its shape and never enlarges it. 3840x1600 under a
// 1080 cap becomes 1920x800; an upright 1080x1920 becomes 607x1080, then 606x1080 after rounding.
// Unknown sizes come back unchanged.
std::pair<int64_t, int64_t> transcode_size(int64_t width, int64_t height, int64_t max_height,
                                           const Profile& profile) {
  if (width <= 0 || height <= 0) return {width, height};
  int64_t height_cap = max_height > 0 ? max_height : 1080;
  // The server's cap is a height only, so its width follows from 16:9: 1080 gives 1920. The
  // client's own limits can only tighten either cap.
  int64_t width_cap = height_cap * 16 / 9;
  if (profile.max_width > 0 && profile.max_width < width_cap) width_cap = profile.max_width;
  if (profile.max_height > 0 && profile.max_height < height_cap) height_cap = profile.max_height;
  if (width > width_cap) {
    height = height * width_cap / width;
    width = width_cap;
  }
  // This tests the height already scaled by the width step, so a picture too large both ways ends
  // up within both caps.
  if (height > height_cap) {
    width = width * height_cap / height;
    height = height_cap;
  }
  // Both sides are rounded down to even numbers, and at least 2 so that an extreme shape does not
  // reach zero.
  width = std::max<int64_t>(width / 2 * 2, 2);
  height = std::max<int64_t>(height / 2 * 2, 2);
  return {width, height};
}

Decision decide(const probe::MediaInfo& info, std::string_view ext,
                std::span<const Sidecar> sidecars, const Request& request,
                const hwdevice::Capabilities& caps) {
  const Profile& p = request.profile;
  Decision d;
  d.caps = std::make_shared<const hwdevice::Capabilities>(caps);
  d.duration_ms = info.duration_ms;
  // A missing or negative start becomes the beginning.
  d.start_ms = std::max<int64_t>(request.start_ms.value_or(0), 0);
  auto& reasons = d.reasons;

  // Video.
  bool video_copy = false;
  const probe::VideoStream* video = info.video.empty() ? nullptr : &info.video.front();
  VideoClass vclass;
  if (!video) {
    reasons.emplace_back("no video stream");
  } else {
    // The plan starts as a plain copy of the source; the mode chosen further down may turn it into
    // an encode.
    d.video = VideoPlan{.codec = video->codec,
                        .copy = true,
                        .width = video->width,
                        .height = video->height,
                        .hdr = video->hdr,
                        .bit_depth = video->bit_depth};
    vclass = classify(*video, p);
    video_copy = copyable(vclass, p, reasons);
    // A limit of zero means the client sets none. One side over its limit is enough to rule out a
    // copy.
    if ((p.max_width > 0 && video->width > p.max_width) ||
        (p.max_height > 0 && video->height > p.max_height)) {
      reasons.push_back(fmt::format("{}x{} exceeds the client's {}x{}", video->width, video->height,
                                    p.max_width, p.max_height));
      video_copy = false;
    }
    // This compares the rate of the whole file, audio included, but exceeding it rules out only
    // the video copy.
    if (p.max_bitrate > 0 && info.bit_rate > p.max_bitrate) {
      reasons.push_back(fmt::format("bitrate {} kb/s exceeds the client's {} kb/s",
                                    info.bit_rate / 1000, p.max_bitrate / 1000));
      video_copy = false;
    }
  }

  // Audio tracks and the one to play.
  for (const auto& a : info.audio)
    d.audio_tracks.push_back(AudioTrack{.index = a.index,
                                        .codec = a.codec,
                                        .channels = a.channels,
                                        .language = a.language,
                                        .title = a.title,
                                        .default_ = a.default_});
  const probe::AudioStream* track = nullptr;
  // A requested index that no track has leaves track null; it does not fall back to the default
  // track.
  if (request.audio_index) {
    for (const auto& a : info.audio)
      if (a.index == *request.audio_index) {
        track = &a;
        break;
      }
  } else {
    track = default_track(info);
  }
  bool audio_copy = true;
  if (track) {
    d.audio = AudioPlan{.index = track->index,
                        .codec = track->codec,
                        .copy = true,
                        .channels = track->channels,
                        .source_rate = track->sample_rate};
    std::string cls = audio_class(track->codec);
    if (!listed(p.audio_codecs, cls)) {
      reasons.push_back(fmt::format("client cannot decode {} audio", cls));
      audio_copy = false;
    }
    if (p.max_audio_channels > 0 && track->channels > p.max_audio_channels) {
      reasons.push_back(fmt::format("{} audio channels exceed the client's {}", track->channels,
                                    p.max_audio_channels));
      audio_copy = false;
    }
    // Whether a frame could grow too large is judged from its samples and channels: stereo FLAC
    // gives 4608 * 2 * 3 = 27648 and passes, three channels give 41472 and do not. An unknown
    // channel count is taken as one.
    if (int64_t samples = large_frame_samples(track->codec);
        samples > 0 && samples * std::max<int64_t>(track->channels, 1) * 3 > 31744) {
      reasons.push_back(fmt::format("{} {} frames can be larger than players take", track->codec,
                                    channel_layout(track->channels)));
      audio_copy = false;
    }
  }

  // Subtitle tracks: the file's streams, then the sidecars.
  bool lists_ass = listed(p.subtitle_formats, "ass");
  for (const auto& s : info.subtitles) {
    // The prefix keeps the ids of embedded tracks apart from those of sidecars, and
    // request.subtitle_id is matched against both.
    SubtitleTrack t{.id = fmt::format("s{}", s.index),
                    .language = s.language,
                    .title = s.title,
                    .codec = s.codec,
                    .forced = s.forced,
                    .default_ = s.default_,
                    .source = "embedded"};
    if (!text_subtitle(s)) {
      t.format = "image";
      t.burn_in_only = true;
    } else {
      t.format = (s.codec == "ass" || s.codec == "ssa") && lists_ass ? "ass" : "webvtt";
    }
    d.subtitles.push_back(std::move(t));
  }
  for (size_t i = 0; i < sidecars.size(); ++i) {
    const auto& s = sidecars[i];
    // The id is the sidecar's place in the list, so the caller must pass the sidecars in the same
    // order for an id to keep its meaning.
    d.subtitles.push_back(SubtitleTrack{.id = fmt::format("x{}", i),
                                        .language = s.language,
                                        .codec = s.codec,
                                        .format = s.codec == "ass" && lists_ass ? "ass" : "webvtt",
                                        .forced = s.forced,
                                        .external = true,
                                        .source = "sidecar"});
  }

  // Burn-in.
  bool burn_in = false;
  if (!request.subtitle_id.empty()) {
    for (const auto& t : d.subtitles) {
      if (t.id != request.subtitle_id) continue;
      // An image track is burned in as soon as it is chosen, a text track only if the request asks
      // for it. An id that matches nothing leaves burn-in off.
      if (t.burn_in_only || request.burn_in) {
        d.burn_in = t;
        reasons.emplace_back("subtitle burn-in requested");
        burn_in = true;
      }
      break;
    }
  }

  // Sound effects.
  AudioEffects effects;
  // Downloads keep the sound as it is, so the request's effects are ignored for them.
  if (track && !request.download) {
    effects = request.effects;
    if (!effects.empty()) {
      // Without the limiter no effect is applied at all; without the compressor only the loudness
      // part is dropped and a dialogue boost stays.
      if (caps.audio.no_limiter) {
        reasons.emplace_back(
            "sound settings not applied: the server's ffmpeg has no alimiter filter");
        effects = {};
      } else if (!effects.loudness.empty() && caps.audio.no_compressor) {
        reasons.emplace_back(
            "loud sounds not reduced: the server's ffmpeg has no acompressor filter");
        effects.loudness.clear();
      }
    }
    // Tested again because the step above may have emptied the effects, and then the audio can
    // still be copied.
    if (!effects.empty()) audio_copy = false;
  }

  // Container.
  std::string container = container_of(ext);
  bool container_playable = listed(p.containers, container);
  if (request.audio_index && track && info.audio.size() > 1 && container_playable &&
      !p.selects_audio_track) {
    // A client that cannot switch tracks itself would play the default one from the file, so any
    // other choice needs HLS delivery. default_track cannot be null here, as there are at least
    // two tracks.
    if (track->index != default_track(info)->index) {
      reasons.emplace_back("selected audio track requires a remux");
      container_playable = false;
    }
  }
  if (!container_playable && video_copy && audio_copy)
    reasons.push_back(fmt::format("client cannot play the {} container", container));

  // Dolby Vision kept only by direct play.
  if (video && vclass.direct_only && video_copy && !burn_in &&
      (!container_playable || !audio_copy)) {
    // Direct play has just become impossible, so the stream falls back to its base layer. The copy
    // test must run again, because a client that lists "dovi7" need not list "hevc10" or show
    // HDR10.
    vclass = base_class(*video);
    reasons.push_back(vclass.reason);
    video_copy = copyable(vclass, p, reasons);
  }
  // A base layer that cannot play from the file as it is.
  if (vclass.needs_remux && container_playable && video_copy && audio_copy && !burn_in) {
    // The fallback above leaves the container unplayable or the audio not copied, so it does not
    // reach this step and the same reason is not added twice.
    reasons.push_back(vclass.reason);
    container_playable = false;
  }
  // PCM.
  if (track && audio_class(track->codec) == "pcm" && audio_copy &&
      !(video_copy && !burn_in && container_playable && container == "mkv")) {
    reasons.emplace_back("PCM audio is copied only in direct play of Matroska");
    // This has to follow the steps that can withdraw the container: PCM in a Matroska file that
    // has lost direct play must be converted, which makes the mode Audio and not Remux.
    audio_copy = false;
  }

  // AVI keeps no presentation times, only each picture's place in decode
  // order: pictures stored out of the order they show in (B-frames) come
  // out of a copy with no times at all, which only decoding tells again.
  // A player reading the file itself decodes them. A record stored before
  // the order was probed does not tell it: such a file may have them.
  if (video && video_copy && video->reorder_depth != 0 && container == "avi" &&
      (burn_in || !audio_copy || !container_playable)) {
    reasons.emplace_back(video->reorder_depth == probe::kReorderUnknown
                             ? "AVI video whose stored probe does not tell if it has B-frames, "
                               "which no copy could time"
                             : "AVI video with B-frames has no times a copy could keep");
    // This check comes last because it matters only once something else has ruled out direct play,
    // including the PCM step just before.
    video_copy = false;
  }

  // Mode and protocol.
  if (video_copy && !burn_in && audio_copy && container_playable) {
    d.mode = Mode::Direct;
    d.protocol = "file";
    d.mime_type = std::string(mime_type(ext));
    // Direct play hands over the file from its beginning; the HLS modes keep the requested start.
    d.start_ms = 0;
  } else if (video_copy && !burn_in && audio_copy) {
    d.mode = Mode::Remux;
    d.protocol = "hls";
  } else if (video_copy && !burn_in) {
    d.mode = Mode::Audio;
    d.protocol = "hls";
    d.audio.copy = false;
  } else {
    d.mode = Mode::Transcode;
    d.protocol = "hls";
    d.video.copy = false;
    // A transcode can still copy the audio, for example when only the picture is too large for the
    // client.
    if (!audio_copy) d.audio.copy = false;
  }

  if (d.video.copy && video) {
    d.video.hdr = vclass.hdr;
    d.video.keep_dv = vclass.keep_dv;
    // The class may ask for stripping, but a file sent as it is cannot be changed, so the flag is
    // set only for HLS.
    d.video.strip_dv = vclass.strip_dv && d.protocol == "hls";
    if (vclass.hdr == "dolbyvision") d.video.dv_profile = video->dv_profile;
  } else if (!d.video.copy) {
    // An encode starts from the base layer, so a Dolby Vision source counts here as HDR10, HLG or
    // SDR where its base allows. The value is empty without a video stream.
    std::string source_hdr = video ? base_layer_hdr(*video) : "";
    d.video.hdr = source_hdr;
    d.video.codec = "h264";
    d.video.encoder = caps.encoder;
    // HEVC needs both a server encoder and a client that lists it; otherwise H.264 is used.
    if (!caps.hevc_encoder.empty() && listed(p.video_codecs, "hevc")) {
      d.video.codec = "hevc";
      d.video.encoder = caps.hevc_encoder;
    }
    // HDR survives an encode only as HEVC, with a usable base layer, on a screen that shows its
    // kind and a client that lists "hevc10". Otherwise it is tone mapped, while d.video.hdr goes
    // on naming the source's kind, so readers must check tone_map too.
    bool keep_hdr = d.video.codec == "hevc" && !source_hdr.empty() && source_hdr != "dolbyvision" &&
                    p.shows(source_hdr) && listed(p.video_codecs, "hevc10");
    d.video.tone_map = !source_hdr.empty() && !keep_hdr;
    if (source_hdr == "dolbyvision" && !caps.dovi_tone_map)
      reasons.push_back(
          fmt::format("the server cannot convert Dolby Vision {}'s colours, so they will be off",
                      video->dv_profile));
    if (video) {
      auto [w, h] = transcode_size(video->width, video->height, caps.max_height, p);
      d.video.width = w;
      d.video.height = h;
      // These four field orders mark interlaced video; any other value, an empty one included, is
      // left alone.
      const auto& fo = video->field_order;
      d.video.deinterlace = fo == "tt" || fo == "bb" || fo == "tb" || fo == "bt";
    }
    d.video.dv_profile = 0;
  }

  if (!d.audio.copy) {
    if (track) {
      // FLAC is ruled out as a target for downloads and whenever effects are applied.
      Flac flac = request.download || !effects.empty() ? Flac::RuledOut : Flac::Allowed;
      // This replaces the whole audio plan, so the effect fields must be filled in afterwards, and
      // effects_filter needs the channel count chosen here.
      d.audio = audio_target(d.video.copy, flac, *track, p);
      if (!effects.empty()) {
        d.audio.effects = effects;
        d.audio.source_layout = track->channel_layout;
        d.audio.source_channels = track->channels;
        d.audio.filters = caps.audio;
        auto chain = effects_filter(effects, track->channel_layout, track->channels,
                                    d.audio.channels, caps.audio);
        if (!effects.dialogue.empty())
          reasons.push_back("dialogue boosted (" + effects.dialogue + ")");
        if (!effects.loudness.empty())
          reasons.push_back("loud sounds reduced (" + effects.loudness + ")");
        reasons.insert(reasons.end(), chain.notes.begin(), chain.notes.end());
      }
      if (auto note = audio_reason(d.audio); !note.empty()) reasons.push_back(std::move(note));
    } else {
      // Even without a track the plan names AAC, so the HLS codec list still has an audio part.
      d.audio = AudioPlan{.codec = "aac"};
    }
  }
  // The estimate reads the final copy flags, picture size and audio rate, so it must come after
  // all the steps that set them.
  d.bitrate = stream_bitrate(info, track, p.max_bitrate, d);
  return d;
}

namespace {

// Whether a shape ("a*b") matches: its first piece is a prefix, each later
// piece occurs after the previous match; the end is not anchored.
bool shape_matches(std::string_view shape, std::string_view text) {
  // A shape with a leading star relies on split keeping the empty first piece, which every text
  // starts with; "*video" therefore matches "video" anywhere.
  auto pieces = split(shape, '*');
  if (!text.starts_with(pieces.front())) return false;
  size_t at = pieces.front().size();
  for (size_t i = 1; i < pieces.size(); ++i) {
    size_t found = text.find(pieces[i], at);
    if (found == std::string_view::npos) return false;
    // The search goes on behind the match, so pieces must occur in order and cannot overlap. For
    // "Dolby Vision *is sent as its" the search starts at 13 and skips the profile number.
    at = found + pieces[i].size();
  }
  return true;
}

}  // namespace

// Gives an empty kind for remarks that do not explain why direct play failed, and "other" for a
// sentence no pattern knows.
std::string_view reason_kind(std::string_view reason) {
  static constexpr std::string_view kNotes[] = {
      "audio converted to ",
      "dialogue boosted",
      "loud sounds reduced",
      "loud sounds not reduced",
      "sound settings not applied",
      "the server cannot convert Dolby Vision",
      " failed, so the transcode runs in software",
  };
  // Remarks are looked for anywhere in the text, since some begin with words that vary, and before
  // the shapes, so that none is counted as a cause.
  for (auto note : kNotes)
    if (reason.find(note) != std::string_view::npos) return "";
  // The first match wins, so the order matters: "client cannot decode hevc video" must meet
  // "*video" before "client cannot decode", which is then left with the audio sentences.
  static constexpr std::pair<std::string_view, std::string_view> kShapes[] = {
      {"no video stream", "video-format"},
      {"client cannot play Dolby Vision", "video-format"},
      {"Dolby Vision *is sent as its", "video-format"},
      {"*video", "video-format"},
      {"the screen cannot show", "video-format"},
      {"*exceeds the client's", "resolution"},
      {"client cannot decode", "audio-format"},
      {"*audio channels exceed", "audio-channels"},
      {"PCM audio is copied only", "audio-format"},
      {"*frames can be larger than players take", "audio-format"},
      {"subtitle burn-in", "subtitles"},
      {"selected audio track requires a remux", "audio-track"},
      {"audio track * from the person's audio languages", "audio-track"},
      {"client cannot play the", "container"},
  };
  for (const auto& [shape, kind] : kShapes) {
    if (!shape_matches(shape, reason)) continue;
    // The size and bitrate sentences share the words "exceeds the client's", and only the opening
    // word tells them apart.
    if (kind == "resolution" && reason.starts_with("bitrate ")) return "bitrate";
    return kind;
  }
  return "other";
}

}  // namespace vc::playback
