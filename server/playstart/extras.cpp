/*
 * Adds the optional parts of a play start to a decision or spec made elsewhere: remembered tracks,
 * downloaded subtitles, timings, burn-in, renditions, thumbnails and the adaptive ladder. Most
 * functions step back when their service or capability is absent and leave the play as it was.
 * Sidecar tracks are tied to their files by id, "x" plus the position in the sidecar list, so
 * these functions need that list in the order in which the ids were given.
 */
#include "playstart/extras.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/track_queries.h"
#include "onlinesubs/service.h"
#include "playback/sessions/manager.h"
#include "playback/subtitles/converter.h"
#include "playstart/playable_file.h"
#include "playstart/subtitle_timing.h"
#include "trickplay/thumbnails.h"

namespace vc::playstart {

Result<TrackPreferences> with_show_tracks(const Context& ctx, int64_t user_id, int64_t file_id,
                                          TrackPreferences prefs, const Services& d) {
  if (!d.queries) return prefs;
  auto choice =
      d.queries->get<db::TrackQueries>().get_show_track_choice_for_file(ctx, user_id, file_id);
  if (!choice) {
    // No remembered choice is the normal case and keeps the preferences; any other database error
    // goes to the caller.
    if (choice.error().is(db::kNoRows)) return prefs;
    return fail(choice.error());
  }
  return remembered_first(*choice, std::move(prefs));
}

playback::SubtitleTrack downloaded_track(const db::DownloadedSubtitle& row) {
  // The "d" in front keeps these ids apart from embedded and sidecar tracks; vod_subtitle_source
  // reads the row id back from it.
  return {.id = fmt::format("d{}", row.id),
          .language = row.language,
          .codec = "subrip",
          .format = "webvtt",
          .forced = row.forced == 1,
          .external = true,
          .source = "opensubtitles",
          .release = row.release,
          .hearing_impaired = row.hearing_impaired == 1};
}

TrackPreferences remembered_first(const db::GetShowTrackChoiceForFileRow& choice,
                                  TrackPreferences prefs) {
  // Moves the tag to the front without leaving a duplicate: de laid over en, de, fr gives de, en,
  // fr. A tag not in the list is added, and the other languages stay as fallbacks.
  auto first = [](std::vector<std::string>& list, const std::string& tag) {
    std::erase(list, tag);
    list.insert(list.begin(), tag);
  };
  if (choice.audio_language && !choice.audio_language->empty())
    first(prefs.audio_languages, *choice.audio_language);
  // Off wins over a remembered language, and the language list is then left untouched. With
  // neither set, the mode stays as the preferences have it.
  if (choice.subtitle_off == 1) {
    prefs.subtitles.mode = "off";
  } else if (choice.subtitle_language && !choice.subtitle_language->empty()) {
    prefs.subtitles.mode = "on";
    first(prefs.subtitles.languages, *choice.subtitle_language);
  }
  return prefs;
}

std::vector<playback::SubtitleTrack> downloaded_subtitles(const Context& ctx, int64_t file_id,
                                                          const Services& d) {
  std::vector<playback::SubtitleTrack> out;
  for (const auto& row : d.online_subtitles.list(ctx, file_id))
    out.push_back(downloaded_track(row));
  return out;
}

void with_subtitle_timings(const Context& ctx, int64_t user_id, const db::MediaFile& file,
                           std::span<const playback::Sidecar> sidecars,
                           playback::Decision& decision, const Services& d) {
  if (!d.queries) return;
  auto timings = file_timings(ctx, *d.queries, user_id, file.id, file.size);
  if (!timings) {
    // A failed read costs the play its timings but does not stop it; the decision is left as it
    // was.
    d.log.warn("could not read subtitle timings", {{"file", file.id}, {"err", timings.error()}});
    return;
  }
  annotate_timings(*timings, sidecars, decision);
}

// Reads the shift from decision.burn_in, so it has to be set there before the call. The spec
// changes together with the timing_applied marks: each early return leaves both alone, and the
// subtitle is burned in unshifted.
void with_burn_in_timing(const Context& ctx, const db::MediaFile& file,
                         std::span<const playback::Sidecar> sidecars,
                         const hwdevice::Capabilities& caps, playback::Decision& decision,
                         playback::Spec& spec, const Services& d) {
  if (!decision.burn_in || decision.burn_in->timing_ms == 0 || decision.video.copy) return;
  // A copy, because applied() overwrites decision.burn_in while it is still comparing ids with
  // this track.
  const playback::SubtitleTrack track = *decision.burn_in;
  // Marks every listed track with this id and refreshes burn_in from the first of them, so that
  // the two agree. With no match, burn_in stays as it is.
  auto applied = [&] {
    bool first = true;
    for (auto& t : decision.subtitles) {
      if (t.id != track.id) continue;
      t.timing_applied = true;
      if (first) decision.burn_in = t;
      first = false;
    }
  };
  // A picture subtitle has no text to shift, so the amount is handed on in the spec, provided that
  // the overlay capability is there.
  if (spec.burn_in_image) {
    if (!caps.overlay) return;
    spec.burn_in_timing_ms = track.timing_ms;
    applied();
    return;
  }
  if (!caps.libass || !d.subtitles.available()) return;
  // ASS and SSA are kept as ASS; everything else is shifted as WebVTT.
  const std::string format = track.codec == "ass" || track.codec == "ssa" ? "ass" : "webvtt";
  // One limit of 20 s under the caller's context, shared by whichever extraction runs below.
  CancelSource limit(ctx, std::chrono::seconds(20));
  // A starting value that each branch below replaces, unless it returns first.
  Result<std::string> text = fail(ErrorKind::NotFound, "no subtitle to shift");
  if (spec.burn_in >= 0) {
    text = d.subtitles.embedded(limit.context(), file.id, file.path, spec.burn_in, format);
  } else {
    if (spec.burn_in_file.empty() || !track.id.starts_with('x')) return;
    auto n = parse_int(std::string_view(track.id).substr(1));
    // The number comes from an id, so it is checked before it indexes the list: with two sidecars
    // x1 is the last one and x2 ends here.
    if (!n || *n < 0 || *n >= static_cast<int64_t>(sidecars.size())) return;
    text = d.subtitles.sidecar(limit.context(), file.id, *n, format,
                               sidecars[static_cast<size_t>(*n)]);
  }
  // Named by file and track, so track x0 of file 12 is 12-x0. A failed extraction carries its
  // error on, and one check below covers both steps.
  Result<std::string> shifted = text ? d.subtitles.shifted(fmt::format("{}-{}", file.id, track.id),
                                                           *text, format, track.timing_ms)
                                     : Result<std::string>(fail(text.error()));
  if (!shifted) {
    d.log.warn("subtitles burned in without their timing",
               {{"file", file.id}, {"track", track.id}, {"err", shifted.error()}});
    return;
  }
  spec.burn_in_file = *shifted;
  // Comes after the spec has its shifted file, so a track is not marked as shifted when the work
  // failed.
  applied();
}

std::optional<VodSubtitleSource> vod_subtitle_source(const PlayableFile& pf,
                                                     std::span<const playback::Sidecar> sidecars,
                                                     const Services& d) {
  if (!d.subtitles.available()) return std::nullopt;
  // The functions returned below outlive this call. They copy the ids, the path and the shared
  // sidecar list, but hold plain pointers to the two services, which must therefore outlive the
  // returned source.
  playback::SubtitleCache* conv = &d.subtitles;
  onlinesubs::OnlineSubtitles* online = &d.online_subtitles;
  const int64_t file_id = pf.file.id;
  const std::string path = pf.file.path;
  auto files =
      std::make_shared<const std::vector<playback::Sidecar>>(sidecars.begin(), sidecars.end());
  // Ids are "s<index>", "x<position>" or "d<download>"; the renditions
  // carry WebVTT.
  auto number = [](const std::string& id) -> std::optional<int64_t> {
    // An id without a number gives nothing, and the callers test that before they look at id[0],
    // so an empty id is not indexed.
    if (id.size() < 2) return std::nullopt;
    return parse_int(std::string_view(id).substr(1));
  };
  VodSubtitleSource src;
  src.subtitle = [=](const Context& ctx, const std::string& id) -> Result<std::string> {
    const std::optional<int64_t> n = number(id);
    if (n && id[0] == 's') return conv->embedded(ctx, file_id, path, *n, "webvtt");
    if (n && id[0] == 'x' && *n >= 0 && *n < static_cast<int64_t>(files->size()))
      return conv->sidecar(ctx, file_id, *n, "webvtt", (*files)[static_cast<size_t>(*n)]);
    if (n && id[0] == 'd') {
      // Looked up by file and number together; TRY hands a failed lookup straight to the caller.
      const db::DownloadedSubtitle row = TRY(online->get(ctx, file_id, *n));
      return conv->downloaded(ctx, row.id, row.path, "webvtt");
    }
    return fail(ErrorKind::NotFound, fmt::format("no subtitle track {}", id));
  };
  src.subtitle_window = [=](const Context& ctx, const std::string& id, int64_t start,
                            int64_t end) -> Result<playback::SubtitleWindowText> {
    const std::optional<int64_t> n = number(id);
    // Embedded tracks are the ones that can be cut to a window; sidecars, downloads and malformed
    // ids get kSubtitleNotCut.
    if (!n || id[0] != 's') return fail(playback::kSubtitleNotCut);
    playback::SubtitleCache::Window w =
        TRY(conv->embedded_window(ctx, file_id, path, *n, start, end));
    return playback::SubtitleWindowText{.vtt = std::move(w.vtt), .whole = w.whole};
  };
  return src;
}

void leave_out_unconvertible(int64_t file_id, std::span<const playback::Sidecar> sidecars,
                             playback::Decision& decision, const Services& d) {
  // Returning false keeps a track. One whose id gives no valid position in the sidecar list is
  // kept too, since its file cannot be looked up.
  const size_t left_out = std::erase_if(decision.subtitles, [&](const playback::SubtitleTrack& t) {
    if (t.source != "sidecar" || t.id.size() < 2) return false;
    const std::optional<int64_t> n = parse_int(std::string_view(t.id).substr(1));
    if (!n || *n < 0 || *n >= static_cast<int64_t>(sidecars.size())) return false;
    const playback::Sidecar& f = sidecars[static_cast<size_t>(*n)];
    if (!d.subtitles.known_unconvertible(file_id, *n, f)) return false;
    d.log.info("subtitle file left out: it could not be converted",
               {{"file", file_id}, {"track", t.id}, {"path", f.path}});
    return true;
  });
  // Clears the chosen id if no remaining track carries it. When nothing was left out, the choice
  // is not examined at all.
  if (left_out > 0 && !decision.subtitle_id.empty() &&
      std::ranges::none_of(decision.subtitles, [&](const playback::SubtitleTrack& t) {
        return t.id == decision.subtitle_id;
      }))
    decision.subtitle_id.clear();
}

void prepare_subtitles(const PlayableFile& pf, const playback::Decision& decision,
                       std::span<const playback::Sidecar>, const Services& d) {
  d.subtitles.prepare(pf.file.id, pf.file.path, playback::prepared_tracks(decision));
}

std::optional<playback::Trickplay> file_trickplay(const Context& ctx, const db::MediaFile& file,
                                                  const Services& d) {
  return d.trickplay.manifest(ctx, file.id, file.size, file.mtime);
}

std::optional<playback::IFrameStream> iframe_stream(const Context& ctx, const PlayableFile& pf,
                                                    const Services& d) {
  if (!d.trickplay.usable()) return std::nullopt;
  // The pictures are encoded as H.264 by libx264.
  const hwdevice::Capabilities caps = d.manager.capabilities_context(ctx);
  // Without this encoder no stream is offered, even if the thumbnails themselves are usable.
  if (std::find(caps.encoders.begin(), caps.encoders.end(), "libx264") == caps.encoders.end())
    return std::nullopt;
  return d.trickplay.iframe_offer(ctx, pf.file.id, pf.file.size, pf.file.mtime,
                                  pf.info.duration_ms);
}

std::optional<AdaptiveStart> start_adaptive_vod(const Context& ctx, const probe::MediaInfo& info,
                                                int64_t decision_bitrate,
                                                const playback::Request& request,
                                                const playback::Spec& spec, const Services& d) {
  auto rungs = adaptive_rungs(info, decision_bitrate, d.adaptive_hls, request, spec);
  if (!rungs) return std::nullopt;
  // Taken before the ladder starts, so its own sessions are never among
  // the ones this play replaces.
  const std::vector<std::shared_ptr<playback::Session>> before = d.manager.sessions();
  // A refusal is logged by the manager; the play then starts its single
  // session.
  auto first = d.manager.start_vod_ladder(ctx, rungs->low, rungs->top);
  // Nothing has been stopped at this point, so after a refusal the play's earlier sessions are
  // still running.
  if (!first) return std::nullopt;
  // Both the play and the user must match, so another user's session with the same play id is left
  // alone. The list holds shared pointers, which keep each session alive while it is being
  // stopped.
  for (const auto& s : before)
    if (s->play_id == spec.play_id && s->user_id == spec.user_id) d.manager.stop(s->id);
  AdaptiveStart out{.first = *first};
  const std::vector<std::string> ids = (*first)->adaptive_member_ids();
  // Low first, then top, the same order as in start_vod_ladder; ids are paired with specs by
  // index, so a change of order would give the renditions each other's size and bitrate.
  const playback::Spec* rung_specs[] = {&rungs->low, &rungs->top};
  // Bounded by both lists: fewer ids give fewer renditions, and ids past the second have no spec
  // to go with.
  for (size_t i = 0; i < ids.size() && i < 2; ++i) {
    const playback::Spec& r = *rung_specs[i];
    out.family.renditions.push_back({.session_id = ids[i],
                                     .width = r.video.width,
                                     .height = r.video.height,
                                     .bitrate = r.vod->bandwidth});
  }
  return out;
}

void remember_automatic_subtitle(const Context& ctx, const AutomaticSubtitleWish& wish,
                                 const Services& d) {
  // The service is optional; without it the wish is dropped silently.
  if (d.automatic_subtitles) d.automatic_subtitles->remember(ctx, wish);
}

}  // namespace vc::playstart
