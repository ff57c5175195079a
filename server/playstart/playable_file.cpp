/*
 * Turns a file id into a checked PlayableFile and fills a decision with the markers that depend on
 * it. playable_file comes first: its result supplies the row and the parsed probe, and its success
 * shows that d.queries is set, which the marker functions dereference without asking. add_markers
 * then analyses chapters if needed, reads the stored segments, works out the credits and the lower
 * bound for up next, and finally looks for the next episode. Segments pass from analysis to
 * decision through the database, not through return values.
 */
#include "playstart/playable_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "access/file_checks.h"
#include "base/text.h"
#include "db/queries.h"
#include "library/library.h"
#include "library/library_files.h"
#include "playback/decision/chapters.h"
#include "playback/decision/watched_point.h"
#include "playback/sessions/start_timing.h"
#include "playstart/refusals.h"
#include "segments/segment_store.h"

namespace vc::playstart {
namespace {

constexpr auto kChapterProbeLimit = std::chrono::seconds(10);

// A loosely typed number: whole or floating-point, anything else 0.
int64_t loose_int(const db::Value& v) {
  if (v.is_int()) return std::get<int64_t>(v.get());
  // The cast cuts towards zero, so 2.9 becomes 2.
  if (v.is_real()) return static_cast<int64_t>(std::get<double>(v.get()));
  return 0;
}

// Stores its result instead of returning it. A failed read stores nothing, so the next call tries
// again; a read that finds no chapters is still stored, which marks this version as analysed.
void analyze_chapters(const Context& ctx, const PlayableFile& pf, const Services& d) {
  const probe::MediaInfo& info = pf.info;
  // An extended probe already carries the chapters. Without one they must be read from the file,
  // which takes a working prober.
  if (!info.extended && !d.prober.available()) return;
  // The analysis belongs to id, mtime and size together, so a file that is replaced or touched is
  // analysed afresh.
  const segments::FileVersion version{
      .id = pf.file.id, .mtime = pf.file.mtime, .size = pf.file.size};
  if (segments::segments_analysed(ctx, *d.queries, version, segments::kChapterSource,
                                  segments::kChapterAnalysisVersion))
    return;
  std::vector<probe::Chapter> chapters;
  if (info.extended) {
    chapters = info.chapters;
  } else {
    // Bounds only the read from the file; the database calls before and after it run under ctx
    // itself.
    CancelSource limit(ctx, kChapterProbeLimit);
    auto read = d.prober.chapters(limit.context(), pf.file.path);
    if (!read) {
      d.log.warn("could not read chapters", {{"file", pf.file.id}, {"err", read.error()}});
      return;
    }
    chapters = std::move(*read);
  }
  const auto found = playback::chapter_segments(chapters, info.duration_ms);
  Status st = segments::replace_segments(ctx, d.conn, *d.queries, version, segments::kChapterSource,
                                         found, segments::kChapterAnalysisVersion);
  if (!st)
    d.log.warn("could not store chapter segments", {{"file", pf.file.id}, {"err", st.error()}});
}

}  // namespace

Result<PlayableFile> playable_file(const Context& ctx, int64_t file_id,
                                   const access::Viewer& viewer, const Services& d) {
  // Comes before the first use of d.queries, which the rest of the function dereferences.
  if (!d.queries) return fail(kNoDatabase);
  PlayableFile pf;
  auto file = d.queries->get<db::MediaFileQueries>().get_media_file(ctx, file_id);
  // Hidden is answered exactly as missing.
  if (!file || !access::file_seen_by(ctx, *d.queries, viewer, *file)) return fail(kFileNotFound);
  pf.file = std::move(*file);
  if (pf.file.status != "present") return fail(kFileMissing);
  auto lib = TRY(d.queries->get<db::LibraryQueries>().get_library(ctx, pf.file.library_id));
  const auto roots = TRY(library::roots(ctx, *d.queries, lib));
  // A library can have several roots; the path check below must run against the one that holds
  // this file.
  pf.library = library::at(lib, roots, pf.file.path);
  playback::mark_start(ctx, "file");
  // Inside the root as written and once links are resolved: a link inside
  // the library that leads out does not pass.
  if (!library::validate_library_path(pf.library.path, pf.file.path)) return fail(kOutsideLibrary);
  playback::mark_start(ctx, "path");
  if (!pf.file.probe) {
    // A probe that failed is not one still to come: say why the file cannot play.
    if (pf.file.probe_error && !pf.file.probe_error->empty())
      return fail(
          Error(kProbeFailed)
              .with_message(fmt::format("{}: {}", kProbeFailed.message, *pf.file.probe_error)));
    return fail(kNotProbed);
  }
  auto info = probe::parse(*pf.file.probe);
  if (!info) return fail(kProbeUnreadable);
  // Judged by the probe's content, so a playlist named film.mkv is refused too.
  if (probe::is_playlist(*info)) return fail(kPlaylistFile);
  pf.info = std::move(*info);
  return pf;
}

std::vector<playback::Segment> stored_segments(const Context& ctx, int64_t file_id,
                                               int64_t duration_ms, const Services& d) {
  return segments::active_segments(ctx, *d.queries, file_id, duration_ms, d.log);
}

std::vector<playback::Segment> file_segments(const Context& ctx, const PlayableFile& pf,
                                             const Services& d) {
  // Must come before the read, or the first play of a new file would lack its chapter segments.
  analyze_chapters(ctx, pf, d);
  return stored_segments(ctx, pf.file.id, pf.info.duration_ms, d);
}

int64_t up_next_at(int64_t credits_ms, int64_t lower_bound_ms, int64_t duration_ms) {
  const int64_t dur = duration_ms;
  // For 20 minutes (1,200,000 ms), credits at 1,195,000 leave exactly 5 s and are returned. This
  // test precedes the ten-minute limit, so a shorter file with such credits still gets an offer.
  if (credits_ms >= 1 && dur - credits_ms >= 5000) return credits_ms;
  if (dur < 600'000) return 0;
  // 42 minutes is 2,520,000 ms, which takes the 35 s lead and gives 2,485,000.
  const int64_t lead = dur >= 3'000'000 ? 40'000 : dur >= 2'400'000 ? 35'000 : 30'000;
  // The lower bound can push the offer later but not past the end. Final credits 3 s before the
  // end of 20 minutes arrive here with their start as the bound: the larger of 1,170,000 and
  // 1,197,000 is 1,197,000.
  return std::min(dur, std::max(dur - lead, lower_bound_ms));
}

int64_t up_next_file(const Context& ctx, const db::NextEpisodeAfterFileRow& row,
                     const access::Viewer& v, const Services& d) {
  const int64_t candidate = loose_int(row.file_id);
  if (candidate == 0) return 0;
  // The query's own candidate serves unless the viewer is limited and may not play it.
  if (!v.limited() || v.present_file(candidate)) return candidate;
  // Another version of the same episode may still be allowed; the first such id in the list's
  // order is taken.
  auto ids = d.queries->get<db::OfflineDownloadQueries>().list_present_episode_file_ids(
      ctx, row.episode_id);
  if (!ids) {
    d.log.warn("could not find a version of the next episode",
               {{"episode", row.episode_id}, {"err", ids.error()}});
    return 0;
  }
  for (int64_t id : *ids)
    if (v.present_file(id)) return id;
  return 0;
}

void add_markers(const Context& ctx, const PlayableFile& pf, const access::Viewer& viewer,
                 playback::Decision& decision, const Services& d) {
  const int64_t dur = pf.info.duration_ms;
  // Emptied first, so marks already in the decision do not survive for a growing play or a probe
  // that is not extended.
  decision.chapters.clear();
  if (!decision.growing && pf.info.extended)
    decision.chapters = playback::chapter_marks(pf.info.chapters, dur);
  decision.segments = file_segments(ctx, pf, d);

  // The credits: the first final block ends the scan; otherwise the last
  // block that is not final bounds up next from below by the first preview
  // after it.
  int64_t credits = 0;
  int64_t lower = 0;
  // Kept apart from credits because a final block starting at 0 would look like none found.
  bool final_found = false;
  std::optional<int64_t> last_end;
  for (const auto& s : decision.segments) {
    if (s.kind != "credits") continue;
    if (s.final) {
      credits = s.start_ms;
      lower = s.start_ms;
      final_found = true;
      break;
    }
    // An end of 0 means the segment runs to the end of the file.
    last_end = s.end_ms == 0 ? dur : s.end_ms;
  }
  if (!final_found && last_end) {
    // Without a preview after the credits the bound stays at the end, so up next waits for it. In
    // 42 minutes, credits ending at 2,400,000 with a preview at 2,420,000 set the bound to
    // 2,420,000.
    lower = dur;
    for (const auto& s : decision.segments) {
      if (s.kind == "preview" && s.start_ms >= *last_end && s.start_ms < dur)
        lower = std::min(lower, s.start_ms);
    }
  }
  decision.credits_ms = credits;
  decision.watched_at_ms = playback::watched_at(decision.segments, dur);
  // Reset before the early returns below, so a decision without a next episode offers none.
  decision.up_next_ms = 0;
  decision.next_episode.reset();

  auto next = d.queries->get<db::ContinueWatchingQueries>().next_episode_after_file(
      ctx, pf.file.id, access::viewer_arg(viewer));
  // No next episode and a failed query end the same way: the markers set so far stay.
  if (!next) return;
  const int64_t file = up_next_file(ctx, *next, viewer, d);
  if (file == 0) return;
  playback::UpNext up{.file_id = file,
                      .episode_id = next->episode_id,
                      .show_id = next->show_id,
                      .show_title = next->show_title,
                      .season_number = next->season_number,
                      .episode_number = next->episode_number,
                      .title = next->title,
                      .still_path = next->still_path.value_or(""),
                      .runtime_min = next->runtime_min.value_or(0),
                      .season_finale = loose_int(next->season_finale) == 1};
  // A known file length replaces the episode's listed runtime, rounded to the nearest minute:
  // 44:50 is 2,690,000 ms, plus 30,000 and divided by 60,000 gives 45.
  if (const int64_t length = loose_int(next->duration_ms); length > 0)
    up.runtime_min = (length + 30'000) / 60'000;
  decision.next_episode = std::move(up);
  decision.up_next_ms = up_next_at(credits, lower, dur);
}

}  // namespace vc::playstart
