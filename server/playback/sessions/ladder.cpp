/*
 * Judges whether two conversion specs may be served as variants of one HLS master, weighs how
 * quickly a first segment was made, and writes the master's text. The functions keep no state and
 * work from their arguments. Argument order matters: the pair check expects the lower rung first,
 * while the master takes its sound from the first member and sorts the video rungs itself.
 * Refusals come back as sentinel errors, so a caller can tell a mismatched pair from an unsuitable
 * encoder.
 */
#include "playback/sessions/ladder.h"

#include <fmt/format.h>

#include <algorithm>

#include "playback/commands/encoders.h"
#include "playback/sessions/master.h"

namespace vc::playback {

bool video_rate_within(int64_t bandwidth, int64_t rate) {
  // The strict comparison refuses a bandwidth equal to the allowance even for a rate of 0. A
  // bandwidth of 1'504'000 leaves 1'248'000, and half of that admits rates up to 624'000.
  return bandwidth > kLadderAudioAllowance && (bandwidth - kLadderAudioAllowance) / 2 >= rate;
}

Status check_vod_ladder(const Spec& a, const Spec& b, const hwdevice::Capabilities& caps) {
  if (!a.vod || !b.vod) return fail(kErrLadderContract);
  const VodOptions& va = *a.vod;
  const VodOptions& vb = *b.vod;
  const VideoPlan& x = a.video;
  const VideoPlan& y = b.video;
  // Many rules test one rung and reach the other through an equality: x.codec == "h264" covers y
  // because the two codecs are compared first. Dropping an equality therefore also drops such a
  // rule for the second rung.
  const bool holds =
      // 1–2: one play of one person and file.
      !a.growing && !b.growing && !a.download && !b.download && !a.play_id.empty() &&
      a.play_id == b.play_id && a.user_id != 0 && a.user_id == b.user_id && a.file_id != 0 &&
      a.file_id == b.file_id && !a.path.empty() && a.path == b.path &&
      // 3–4: both converted the same way.
      a.mode == Mode::Transcode && b.mode == Mode::Transcode && !x.copy && !y.copy &&
      !x.codec.empty() && x.codec == y.codec && x.hdr == y.hdr && x.tone_map == y.tone_map &&
      a.audio == b.audio &&
      // 5: AAC sound in 1 or 2 channels as declared; the same burn-in.
      !a.audio.copy && a.audio.codec == "aac" && (a.audio.channels == 1 || a.audio.channels == 2) &&
      a.audio.channels == va.audio_channels && a.burn_in == b.burn_in &&
      a.burn_in_image == b.burn_in_image && a.burn_in_sub == b.burn_in_sub &&
      a.burn_in_file == b.burn_in_file &&
      // 6–8: the same timing, title and sound rendition.
      a.burn_in_timing_ms == b.burn_in_timing_ms && a.start_ms == b.start_ms &&
      va.duration_ms > 0 && va.duration_ms == vb.duration_ms && va.frame_rate > 0 &&
      va.frame_rate == vb.frame_rate && !va.codecs.empty() && va.codecs == vb.codecs &&
      !va.video_range.empty() && va.video_range == vb.video_range && va.separate_audio &&
      vb.separate_audio && va.audio_channels == vb.audio_channels &&
      va.audio_language == vb.audio_language &&
      // 9–10: plain H.264, nothing extra.
      va.subtitles.empty() && vb.subtitles.empty() && x.codec == "h264" && x.hdr.empty() &&
      !x.tone_map && !y.tone_map && x.encoder == y.encoder && !x.keep_dv && !y.keep_dv &&
      !x.strip_dv && !y.strip_dv && x.deinterlace == y.deinterlace && x.bit_depth == y.bit_depth &&
      a.burn_in < 0 && b.burn_in < 0 && !a.burn_in_image && !b.burn_in_image &&
      a.burn_in_file.empty() && !va.iframes && !vb.iframes && va.keyframes == vb.keyframes &&
      va.supplemental_codecs == vb.supplemental_codecs &&
      // 11–12: the declared codecs are H.264 with AAC-LC in SDR.
      va.codecs.starts_with("avc1.") && va.video_range == "SDR" && va.codecs.size() >= 10 &&
      va.codecs.ends_with(",mp4a.40.2") &&
      // 13: the lower rung is smaller, slower and narrower.
      x.width > 0 && x.height > 0 && x.width < y.width && x.height < y.height &&
      a.max_bitrate > 0 && a.max_bitrate < b.max_bitrate && va.bandwidth > 0 &&
      va.bandwidth < vb.bandwidth && video_rate_within(va.bandwidth, a.max_bitrate) &&
      video_rate_within(vb.bandwidth, b.max_bitrate);
  if (!holds) return fail(kErrLadderContract);
  // Asked after the contract, so a pair that breaks both rules is reported as a contract error.
  for (const Spec* s : {&a, &b})
    if (hwaccel_of(encoder_for(*s, caps)) != "software") return fail(kErrLadderEncoder);
  return ok();
}

bool ladder_preparation_ready(Duration production, Duration media, Time produced_at, Time now,
                              int64_t slots) {
  // Zero production or zero slots would make the required media 0, and the final comparison would
  // pass without evidence.
  if (production <= Duration::zero() || media <= Duration::zero() || slots <= 0) return false;
  // Unsigned: a production time in the future is a huge age.
  const auto age = static_cast<uint64_t>(now.unix_nano() - produced_at.unix_nano());
  // Both sides must count nanoseconds. An age of exactly 30 s is still accepted.
  if (age > static_cast<uint64_t>(kLadderEvidenceAge.count())) return false;
  // For 6 s of media made in 2 s, 2 slots need 2 × 2 × 1.25 = 5 s and pass, while 3 slots need 7.5
  // s and fail. Doubles keep the fraction and avoid integer overflow in the product.
  return static_cast<double>(media.count()) >=
         static_cast<double>(production.count()) * static_cast<double>(slots) * kLadderMargin;
}

std::string vod_ladder_master(const std::vector<LadderMember>& members) {
  if (members.empty()) return "";
  std::vector<const LadderMember*> sorted;
  for (const auto& m : members) sorted.push_back(&m);
  // Sorting pointers leaves the caller's list as it was; rungs of equal bandwidth keep their given
  // order. Each member must have a non-null vod.
  std::stable_sort(sorted.begin(), sorted.end(), [](const LadderMember* l, const LadderMember* r) {
    return l->vod->bandwidth < r->vod->bandwidth;
  });
  const VodOptions& first = *members.front().vod;
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  out += R"(#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="audio",NAME="Audio")";
  // A language tag read from a file must not break the line.
  if (!first.audio_language.empty()) out += ",LANGUAGE=" + hls_quoted(first.audio_language);
  if (first.audio_channels > 0) out += fmt::format(",CHANNELS=\"{}\"", first.audio_channels);
  // The path climbs out of the session's folder first, so it resolves alike from whichever
  // member's folder the master is fetched.
  out += ",DEFAULT=YES,AUTOSELECT=YES,URI=" +
         hls_quoted(fmt::format("../{}/audio.m3u8", members.front().id)) + "\n";
  for (const LadderMember* m : sorted) {
    // CODECS is quoted because its value contains a comma; VIDEO-RANGE is an unquoted HLS keyword,
    // so video_range goes in as it stands.
    out += fmt::format(
        "#EXT-X-STREAM-INF:BANDWIDTH={},CODECS={},RESOLUTION={}x{},FRAME-RATE={:.3f},"
        "VIDEO-RANGE={},AUDIO=\"audio\"\n../{}/video.m3u8\n",
        m->vod->bandwidth, hls_quoted(m->codecs), m->width, m->height, m->vod->frame_rate,
        m->vod->video_range, m->id);
  }
  return out;
}

std::optional<int64_t> ladder_warm_offer(bool served_by_first, int64_t i, int64_t segments) {
  // Of 100 segments the last is 99: serving 98 offers 99, and serving 99 offers nothing.
  if (!served_by_first || i + 1 >= segments) return std::nullopt;
  return i + 1;
}

}  // namespace vc::playback
