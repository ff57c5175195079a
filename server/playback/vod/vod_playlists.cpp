/*
 * Writes a play's HLS playlists as text and cuts its subtitle segments. The master names the media
 * playlists by fixed file names, and those playlists all come from one writer, which turns
 * neighbouring bounds (in µs) into segment durations and asks a callback for each name. Subtitle
 * playlists and subtitle segments use the same bounds, so a segment index means the same stretch
 * of time in both. The playlist functions keep no state; the cue cache does, under its mutex, and
 * looks for a whole track, then a window, before it asks the converter for anything.
 */
#include "playback/vod/vod_playlists.h"

#include <fmt/core.h>

#include <algorithm>

#include "base/text.h"
#include "playback/sessions/master.h"

namespace vc::playback {

namespace {

constexpr int64_t kWindowLength = 60'000'000;  // µs a subtitle window covers at least

bool offers(const VodOptions& opts, const std::string& id) {
  return std::any_of(opts.subtitles.begin(), opts.subtitles.end(),
                     [&](const VodSubtitle& s) { return s.id == id; });
}

// Display names, repeated ones numbered in list order: English, English (2).
std::vector<std::string> display_names(const std::vector<VodSubtitle>& subs) {
  std::map<std::string, int> seen;
  std::vector<std::string> out;
  for (const auto& s : subs) {
    std::string name = s.name.empty() ? "Subtitles" : s.name;
    int n = ++seen[name];
    out.push_back(n == 1 ? name : fmt::format("{} ({})", name, n));
  }
  return out;
}

}  // namespace

std::string vod_master(const VodOptions& o, int width, int height, std::string_view stream_video) {
  const std::string codecs = with_stream_video(o.codecs, stream_video);
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  auto names = display_names(o.subtitles);
  for (size_t i = 0; i < o.subtitles.size(); ++i) {
    const auto& s = o.subtitles[i];
    out += "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=" + hls_quoted(names[i]);
    if (!s.language.empty()) out += ",LANGUAGE=" + hls_quoted(s.language);
    out += fmt::format(",DEFAULT=NO,AUTOSELECT=YES,FORCED={},URI={}\n", s.forced ? "YES" : "NO",
                       hls_quoted("sub-" + s.id + ".m3u8"));
  }
  // A rendition with a URI has a playlist of its own. The declared one below has none, which in
  // HLS means its sound is inside the variant's own segments.
  if (o.separate_audio) {
    out += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Audio\"";
    // The declared language is only the fallback here; with both empty the attribute is left out.
    const std::string& lang = o.audio_language.empty() ? o.declared_audio : o.audio_language;
    if (!lang.empty()) out += ",LANGUAGE=" + hls_quoted(lang);
    if (o.audio_channels > 0) out += fmt::format(",CHANNELS=\"{}\"", o.audio_channels);
    out += ",DEFAULT=YES,AUTOSELECT=YES,URI=" + hls_quoted("audio.m3u8") + "\n";
  } else if (!o.declared_audio.empty()) {
    out += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=" + hls_quoted("audio") +
           ",NAME=\"Main\",LANGUAGE=" + hls_quoted(o.declared_audio) +
           ",DEFAULT=YES,AUTOSELECT=YES\n";
  }
  // HLS requires BANDWIDTH on a variant, so an unset or negative value becomes 20000000 instead of
  // being dropped.
  out += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={}", o.bandwidth < 1 ? 20'000'000 : o.bandwidth);
  if (!codecs.empty()) {
    out += ",CODECS=" + hls_quoted(codecs);
    // Nested on purpose: supplemental codecs are written only beside a CODECS attribute.
    if (!o.supplemental_codecs.empty()) {
      out += ",SUPPLEMENTAL-CODECS=" + hls_quoted(o.supplemental_codecs);
    }
  }
  if (width > 0 && height > 0) out += fmt::format(",RESOLUTION={}x{}", width, height);
  if (o.frame_rate > 0) out += fmt::format(",FRAME-RATE={:.3f}", o.frame_rate);
  if (!o.video_range.empty()) out += ",VIDEO-RANGE=" + o.video_range;
  // The same condition as the two audio branches above, so the variant names the group exactly
  // when a line defines it. Change them together.
  if (o.separate_audio || !o.declared_audio.empty()) out += ",AUDIO=\"audio\"";
  if (!o.subtitles.empty()) out += ",SUBTITLES=\"subs\"";
  if (o.no_closed_captions) out += ",CLOSED-CAPTIONS=NONE";
  // The URI has to be the line right after the stream's attributes, so nothing may be added
  // between them.
  out += "\nvideo.m3u8\n";
  if (o.iframes) {
    const auto& f = *o.iframes;
    out += fmt::format(
        "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH={},CODECS={},RESOLUTION={}x{},VIDEO-RANGE=SDR,URI={}"
        "\n",
        f.bandwidth < 1 ? 1 : f.bandwidth, hls_quoted(f.codecs), f.width, f.height,
        hls_quoted("iframes.m3u8"));
  }
  return out;
}

std::string media_playlist(std::span<const int64_t> bounds, std::string_view map,
                           const std::function<std::string(size_t)>& name,
                           std::string_view lead_map) {
  int64_t longest = 0;
  for (size_t i = 1; i < bounds.size(); ++i) longest = std::max(longest, bounds[i] - bounds[i - 1]);
  // Rounds up to whole seconds, so no segment is longer than the target: 10'010'000 µs gives 11,
  // and exactly 6'000'000 stays 6.
  int64_t target = (longest + 999'999) / 1'000'000;
  std::string out = fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n",
      target);
  // A lead map needs at least two segments, thus three bounds; otherwise the plain map is written.
  const bool lead = !lead_map.empty() && bounds.size() > 2;
  if (lead)
    out += "#EXT-X-MAP:URI=" + hls_quoted(lead_map) + "\n";
  else if (!map.empty())
    out += "#EXT-X-MAP:URI=" + hls_quoted(map) + "\n";
  // Written as i + 1 < size because size() - 1 would wrap on empty bounds. No bounds, or a single
  // one, give a playlist without segments.
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    // The copied pictures' parameter sets are not the first segment's. Their
    // times go on from its own, with no discontinuity: hls.js would place
    // the copied ones after where it reckons the first segment's pictures
    // end, their edit left aside, a reorder delay late.
    if (lead && i == 1) out += "#EXT-X-MAP:URI=" + hls_quoted(map) + "\n";
    // Six decimals keep the full microsecond: 2'666'667 becomes 2.666667.
    out += fmt::format("#EXTINF:{:.6f},\n", static_cast<double>(bounds[i + 1] - bounds[i]) / 1e6);
    out += name(i);
    out += '\n';
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

std::string vod_media(std::span<const int64_t> bounds, bool lead) {
  // The five-digit names are the ones Session::vod_body reads back, so a change to the pattern
  // must be made in both places.
  return media_playlist(
      bounds, "init.mp4", [](size_t i) { return fmt::format("v{:05d}.m4s", i); },
      lead ? "lead-init.mp4" : "");
}

std::string vod_audio_media(std::span<const int64_t> bounds) {
  return media_playlist(bounds, "audio-init.mp4",
                        [](size_t i) { return fmt::format("a{:05d}.m4s", i); });
}

std::optional<std::string> subtitle_playlist(const VodOptions& opts,
                                             std::span<const int64_t> bounds,
                                             const std::string& id) {
  if (!offers(opts, id)) return std::nullopt;
  // The empty map leaves the map line out: WebVTT segments have no init segment.
  return media_playlist(bounds, "",
                        [&](size_t i) { return fmt::format("sub-{}-{:05d}.vtt", id, i); });
}

Result<std::string> SubtitleCues::segment(const Context& ctx, const VodOptions& opts,
                                          std::span<const int64_t> bounds, const std::string& id,
                                          size_t i) {
  // Five bounds make segments 0 to 3, so i = 4 is refused. The whole-track converter must be set
  // even when a window function is, as it is the fallback for it.
  if (!offers(opts, id) || i + 1 >= bounds.size() || !opts.subtitle) return fail(kVodNotFound);
  const int64_t from = bounds[i];
  const int64_t to = bounds[i + 1];
  {
    std::lock_guard lock(mu_);
    if (auto w = whole_.find(id); w != whole_.end()) return vtt_segment(w->second, from, to);
    // A kept window serves only if it covers the segment at both ends; a partial overlap leads to
    // a new cut.
    if (auto w = windows_.find(id);
        w != windows_.end() && w->second.start <= from && w->second.end >= to) {
      return vtt_segment(w->second.cues, from, to);
    }
  }
  // Takes the lock itself, so it must not be called with mu_ held. The segment is cut before the
  // lock goes, as kept refers into the map. The id's window is dropped because the whole track
  // answers everything from now on.
  auto keep_whole = [&](std::vector<VttCue> cues) {
    std::lock_guard lock(mu_);
    windows_.erase(id);
    auto& kept = whole_[id] = std::move(cues);
    return vtt_segment(kept, from, to);
  };
  if (opts.subtitle_window) {
    // Sixty seconds from the segment's start, stopped at the title's end but never before the
    // segment's own. From 6 s it runs to 66 s in a longer title; a 70 s segment gets all its 70 s.
    int64_t end = std::max(to, std::min(bounds.back(), from + kWindowLength));
    auto cut = opts.subtitle_window(ctx, id, from, end);
    if (cut) {
      auto cues = parse_vtt(cut->vtt);
      if (cut->whole) return keep_whole(std::move(cues));
      std::lock_guard lock(mu_);
      // Replaces the id's earlier window: one is kept per track, so a jump back before its start
      // cuts again.
      auto& w = windows_[id] = Window{from, end, std::move(cues)};
      return vtt_segment(w.cues, from, to);
    }
    // A track that can't be cut goes quietly to the whole conversion. For other errors an ended
    // request returns its own end, without a warning or a costly conversion.
    if (!cut.error().is(kSubtitleNotCut)) {
      if (ctx.done()) return fail(*ctx.err());
      log_.warn("subtitle segment not cut from the file; waiting for the whole track",
                {{"session", session_},
                 {"track", id},
                 {"segment", static_cast<int64_t>(i)},
                 {"err", cut.error().message()}});
    }
  }
  // An error returns here with nothing kept, so the next request tries the conversion again.
  auto track = TRY(opts.subtitle(ctx, id));
  return keep_whole(parse_vtt(track));
}

}  // namespace vc::playback
