#include "playstart/extras.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "playback/sessions/manager.h"
#include "playback/subtitles/converter.h"
#include "playstart/playable_file.h"
#include "trickplay/generator.h"

namespace vc::playstart {

Result<TrackPreferences> with_show_tracks(const Context&, int64_t, int64_t, TrackPreferences prefs,
                                          const Services&) {
  return prefs;
}

std::vector<playback::SubtitleTrack> downloaded_subtitles(const Context&, int64_t,
                                                          const Services&) {
  return {};
}

void with_subtitle_timings(const Context&, int64_t, int64_t, std::span<const playback::Sidecar>,
                           playback::Decision&, const Services&) {}

void with_burn_in_timing(const Context&, int64_t, const db::MediaFile&, playback::Spec&,
                         const Services&) {}

std::optional<VodSubtitleSource> vod_subtitle_source(const PlayableFile& pf,
                                                     std::span<const playback::Sidecar> sidecars,
                                                     const Services& d) {
  if (d.subtitles == nullptr) return std::nullopt;
  playback::Subtitles* conv = d.subtitles;
  const int64_t file_id = pf.file.id;
  const std::string path = pf.file.path;
  auto files =
      std::make_shared<const std::vector<playback::Sidecar>>(sidecars.begin(), sidecars.end());
  // Ids are "s<index>", "x<position>" or "d<download>"; the renditions
  // carry WebVTT.
  auto number = [](const std::string& id) -> std::optional<int64_t> {
    if (id.size() < 2) return std::nullopt;
    return parse_int(std::string_view(id).substr(1));
  };
  VodSubtitleSource src;
  src.subtitle = [=](const Context& ctx, const std::string& id) -> Result<std::string> {
    const std::optional<int64_t> n = number(id);
    if (n && id[0] == 's') return conv->embedded(ctx, file_id, path, *n, "webvtt");
    if (n && id[0] == 'x' && *n >= 0 && *n < static_cast<int64_t>(files->size()))
      return conv->sidecar(ctx, file_id, *n, "webvtt", (*files)[static_cast<size_t>(*n)]);
    return fail(ErrorKind::NotFound, fmt::format("no subtitle track {}", id));
  };
  src.subtitle_window = [=](const Context& ctx, const std::string& id, int64_t start,
                            int64_t end) -> Result<playback::SubtitleWindowText> {
    const std::optional<int64_t> n = number(id);
    if (!n || id[0] != 's') return fail(playback::kSubtitleNotCut);
    playback::Subtitles::Window w = TRY(conv->embedded_window(ctx, file_id, path, *n, start, end));
    return playback::SubtitleWindowText{.vtt = std::move(w.vtt), .whole = w.whole};
  };
  return src;
}

void prepare_subtitles(const PlayableFile& pf, const playback::Decision& decision,
                       std::span<const playback::Sidecar>, const Services& d) {
  if (d.subtitles == nullptr) return;
  d.subtitles->prepare(pf.file.id, pf.file.path, playback::prepared_tracks(decision));
}

std::optional<playback::Trickplay> file_trickplay(const Context& ctx, const db::MediaFile& file,
                                                  const Services& d) {
  return trickplay::file_manifest(ctx, d.trickplay, file.id, file.size, file.mtime);
}

std::optional<playback::IFrameStream> iframe_stream(const Context& ctx, const PlayableFile& pf,
                                                    const Services& d) {
  if (d.trickplay == nullptr || d.manager == nullptr) return std::nullopt;
  // The pictures are encoded as H.264 by libx264.
  const hwdevice::Capabilities caps = d.manager->capabilities_context(ctx);
  if (std::find(caps.encoders.begin(), caps.encoders.end(), "libx264") == caps.encoders.end())
    return std::nullopt;
  auto [row, finished] = d.trickplay->done(ctx, pf.file.id, pf.file.size, pf.file.mtime);
  if (!finished) return std::nullopt;
  return d.trickplay->iframe_stream(pf.info.duration_ms, row);
}

std::optional<AdaptiveStart> start_adaptive_vod(const Context& ctx, const probe::MediaInfo& info,
                                                int64_t decision_bitrate,
                                                const playback::Request& request,
                                                const playback::Spec& spec, const Services& d) {
  if (d.manager == nullptr) return std::nullopt;
  auto rungs = adaptive_rungs(info, decision_bitrate, d.adaptive_hls, request, spec);
  if (!rungs) return std::nullopt;
  // Taken before the ladder starts, so its own sessions are never among
  // the ones this play replaces.
  const std::vector<std::shared_ptr<playback::Session>> before = d.manager->sessions();
  // A refusal is logged by the manager; the play then starts its single
  // session.
  auto first = d.manager->start_vod_ladder(ctx, rungs->low, rungs->top);
  if (!first) return std::nullopt;
  for (const auto& s : before)
    if (s->play_id == spec.play_id && s->user_id == spec.user_id) d.manager->stop(s->id);
  AdaptiveStart out{.first = *first};
  const std::vector<std::string> ids = (*first)->adaptive_member_ids();
  const playback::Spec* rung_specs[] = {&rungs->low, &rungs->top};
  for (size_t i = 0; i < ids.size() && i < 2; ++i) {
    const playback::Spec& r = *rung_specs[i];
    out.family.renditions.push_back({.session_id = ids[i],
                                     .width = r.video.width,
                                     .height = r.video.height,
                                     .bitrate = r.vod->bandwidth});
  }
  return out;
}

void remember_automatic_subtitle(const AutomaticSubtitleWish&, const Services&) {}

}  // namespace vc::playstart
