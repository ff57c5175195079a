/*
 * Gathers the text subtitle tracks a media file has and turns their WebVTT into timed lines for a
 * stretch of the film. scene_tracks_of() gives back a function that lists the tracks, embedded
 * ones first, then sidecars, then downloads, and each carries a read function, so nothing is
 * converted until a track is chosen. best_track() makes that choice by language and forced flag,
 * and vtt_cues() cuts the text it yields to the window.
 */
#include "aiviewing/tracks.h"

#include <algorithm>
#include <regex>

#include "aiviewing/text.h"
#include "base/text.h"
#include "db/media_file_queries.h"
#include "onlinesubs/service.h"
#include "playback/decision/language.h"
#include "playback/decision/sidecar_files.h"
#include "playback/subtitles/converter.h"
#include "probe/probe.h"

namespace vc::aiviewing {

namespace {

// Markup tags and style overrides in braces.
std::string strip_markup(std::string_view line) {
  // Turns "{\an8}Hi <i>there</i>" into "Hi there". A "<" or "{\" that is not closed on the same
  // line is kept as text.
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    if (line[i] == '<') {
      const size_t end = line.find('>', i + 1);
      if (end != std::string_view::npos) {
        i = end + 1;
        continue;
      }
    } else if (line[i] == '{' && i + 1 < line.size() && line[i + 1] == '\\') {
      const size_t end = line.find('}', i + 2);
      if (end != std::string_view::npos) {
        i = end + 1;
        continue;
      }
    }
    out += line[i++];
  }
  return out;
}

}  // namespace

std::vector<SceneCue> vtt_cues(std::string_view vtt, int64_t from_ms, int64_t to_ms) {
  // Hours are optional: "01:02.500 --> " gives 62500 ms. A comma before the milliseconds is
  // accepted too.
  static const std::regex timing(R"(^\s*(?:(\d+):)?(\d{1,2}):(\d{2})[.,](\d{3})\s+-->\s+)");
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= vtt.size();) {
    size_t end = vtt.find('\n', at);
    if (end == std::string_view::npos) end = vtt.size();
    std::string_view line = vtt.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  std::vector<SceneCue> cues;
  std::string last;
  bool any = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::cmatch m;
    // The ends are passed explicitly because a string_view has no terminating null.
    if (!std::regex_search(lines[i].data(), lines[i].data() + lines[i].size(), m, timing)) continue;
    const int64_t hours = m[1].matched ? std::stoll(m[1].str()) : 0;
    const int64_t start =
        ((hours * 3600) + std::stoll(m[2].str()) * 60 + std::stoll(m[3].str())) * 1000 +
        std::stoll(m[4].str());
    std::vector<std::string> parts;
    size_t j = i + 1;
    for (; j < lines.size() && !trim(lines[j]).empty(); ++j)
      parts.emplace_back(trim(strip_markup(lines[j])));
    // Resumes at the last text line, so a cue's own text is not taken for another timing line.
    i = j - 1;
    std::string text = plain_text(join(parts, " "), 400);
    // Both bounds are inclusive and only the start counts: a cue that began before the window is
    // dropped even if it is still showing. Text equal to the last kept cue is skipped.
    if (start < from_ms || start > to_ms || text.empty() || (any && text == last)) continue;
    last = text;
    any = true;
    cues.push_back({.start = start, .text = std::move(text)});
  }
  std::stable_sort(cues.begin(), cues.end(),
                   [](const SceneCue& a, const SceneCue& b) { return a.start < b.start; });
  return cues;
}

// Gives 0 for an empty list too, so check for tracks first. On a tie the earlier track wins.
size_t best_track(const std::vector<SceneTrack>& tracks, const std::vector<std::string>& wanted) {
  size_t best = 0;
  int64_t best_score = -1;
  const int64_t n = static_cast<int64_t>(wanted.size());
  for (size_t t = 0; t < tracks.size(); ++t) {
    int64_t score = 0;
    for (int64_t j = 0; j < n; ++j) {
      if (wanted[j].empty()) continue;
      const int match = playback::language_match(tracks[t].language, wanted[j]);
      if (match > 0) {
        // Earlier wishes weigh more: with two wanted languages the first adds 8 to the match and
        // the second 4.
        score = match + 4 * (n - j);
        break;
      }
    }
    // Outweighs language for short wish lists, so a full track in another language beats a forced
    // one in the right language.
    if (!tracks[t].forced) score += 1000;
    if (score > best_score) {
      best_score = score;
      best = t;
    }
  }
  return best;
}

std::vector<SceneTrack> no_scene_tracks(const Context&, const db::MediaFile&) {
  return {};
}

SceneTracksOf scene_tracks_of(std::shared_ptr<playback::Subtitles> converter,
                              onlinesubs::Service* online, const playback::SidecarNames* sidecars) {
  // A callable that finds nothing, so the result can be called without a check.
  if (!converter) return no_scene_tracks;
  // The converter is kept alive by the capture; online and sidecars are plain pointers and must
  // outlive the returned function.
  return [converter, online, sidecars](const Context& ctx, const db::MediaFile& file) {
    std::vector<SceneTrack> out;
    if (file.probe)
      if (auto info = probe::parse(*file.probe))
        for (const probe::SubtitleStream& st : info->subtitles) {
          if (st.image || probe::subtitle_kind(st.codec) != "text") continue;
          out.push_back({.source = "file",
                         .language = st.language,
                         .forced = st.forced,
                         .read = [converter, id = file.id, path = file.path, index = st.index](
                                     const Context& c, int64_t from_ms,
                                     int64_t to_ms) -> Result<SceneTrack::Read> {
                           // The window is given in milliseconds and the converter takes
                           // microseconds: 1500 becomes 1500000.
                           auto w = TRY(converter->embedded_window(c, id, path, index,
                                                                   from_ms * 1000, to_ms * 1000));
                           return SceneTrack::Read{.vtt = std::move(w.vtt), .whole = w.whole};
                         }});
        }
    const std::vector<playback::Sidecar> files = playback::sidecars_for(sidecars, file.path);
    for (size_t n = 0; n < files.size(); ++n)
      out.push_back(
          {.source = "file",
           .language = files[n].language,
           .forced = files[n].forced,
           .read = [converter, id = file.id, n = static_cast<int64_t>(n), side = files[n]](
                       const Context& c, int64_t, int64_t) -> Result<SceneTrack::Read> {
             auto vtt = TRY(converter->sidecar(c, id, n, "webvtt", side));
             // The window is ignored and the whole text returned, so the caller has to cut it.
             return SceneTrack::Read{.vtt = std::move(vtt), .whole = true};
           }});
    if (online)
      for (const db::DownloadedSubtitle& dl : online->list(ctx, file.id))
        out.push_back({.source = "downloaded",
                       .language = dl.language,
                       .forced = dl.forced == 1,
                       .read = [converter, id = dl.id, path = dl.path](
                                   const Context& c, int64_t, int64_t) -> Result<SceneTrack::Read> {
                         auto vtt = TRY(converter->downloaded(c, id, path, "webvtt"));
                         return SceneTrack::Read{.vtt = std::move(vtt), .whole = true};
                       }});
    return out;
  };
}

}  // namespace vc::aiviewing
