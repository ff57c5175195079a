/*
 * Registers three admin operations on skip segments: list a file's segments, replace its manual
 * ones while hiding or restoring detected ones, and queue a season for detection. The first two
 * load the file row first and finish in the same listing code, so a PUT answers with what is read
 * back after its transaction. Input is checked before anything is written or queued. Each handler
 * holds its own copy of the dependency struct.
 */
#include "api/playback/segments_routes.h"

#include <fmt/format.h>

#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "db/queries.h"
#include "segments/detector.h"
#include "segments/segment_store.h"

namespace vc::api {
namespace {

constexpr std::string_view kPutDescription =
    "Manual segments win over detected ones of the same kind. A hidden detected segment stays as "
    "a suppressed row, so re-detection does not bring it back.";

Result<db::MediaFile> file_row(const Context& ctx, const SegmentsDeps& d, int64_t id) {
  auto f = d.queries.get<db::MediaFileQueries>().get_media_file(ctx, id);
  if (!f) return fail(not_found(f.error(), "file not found"));
  return std::move(*f);
}

// The raw rows and the effective list come from separate reads: active_segments gets the file id,
// not the rows collected here. After a change this must therefore run once the write is done.
Result<FileSegments> file_segments(const Context& ctx, const SegmentsDeps& d,
                                   const db::MediaFile& f) {
  // An unknown duration is reported as 0, the value check_manual also takes as unknown.
  FileSegments out{.duration_ms = f.duration_ms.value_or(0)};
  // A row without an end goes out as end_ms 0. replace_manual turns 0 back into no end, so a
  // listed segment can be sent back unchanged.
  for (const auto& r : TRY(d.queries.get<db::FileExtraQueries>().list_file_segments(ctx, f.id)))
    out.segments.push_back({.id = r.id,
                            .kind = r.kind,
                            .start_ms = r.start_ms,
                            .end_ms = r.end_ms.value_or(0),
                            .final = r.final == 1,
                            .source = r.source,
                            .confidence = r.confidence,
                            .state = r.state});
  // Reduced exactly as a play start reduces them.
  out.effective = segments::active_segments(ctx, d.queries, f.id, out.duration_ms, d.log);
  return out;
}

// The first manual segment that cannot be stored, numbered from 1.
Status check_manual(const std::vector<ManualSegment>& manual, int64_t duration_ms) {
  for (size_t i = 0; i < manual.size(); ++i) {
    const auto& m = manual[i];
    // An end of 0 means open, so start 5000 with end 0 passes, while start 5000 with end 5000 is
    // refused.
    if (m.end_ms != 0 && m.start_ms >= m.end_ms)
      return fail(problem(422, fmt::format("segment {} ends before it starts", i + 1)));
    // Skipped when the duration is unknown. For a file of 60000 ms, an end of 60000 is accepted,
    // but an end of 60001 or a start of 60000 is refused.
    if (duration_ms >= 1 && (m.start_ms >= duration_ms || m.end_ms > duration_ms))
      return fail(problem(422, fmt::format("segment {} lies past the end of the file", i + 1)));
  }
  return ok();
}

Status replace_manual(const Context& ctx, const SegmentsDeps& d, int64_t file,
                      const PutSegmentsBody& body) {
  return segments::in_segment_tx(
      ctx, &d.conn, d.queries, [&](segments::SegmentStatements in) -> Status {
        const db::FileExtraQueries& tx = in;
        // Must come before the inserts, or it would remove the new rows too. The body is the full
        // new set, so an empty manual list clears the file's manual segments.
        TRY(tx.delete_manual_segments(ctx, file));
        for (const auto& m : body.manual) {
          std::optional<int64_t> end;
          if (m.end_ms != 0) end = m.end_ms;
          // Only credits keep the final flag; an intro sent with final set is stored with 0.
          const int64_t final = m.kind == "credits" && m.final ? 1 : 0;
          TRY(tx.insert_segment(ctx, file, m.kind, m.start_ms, end, final, "manual", 1));
        }
        // Only automatic rows of this file change state.
        for (int64_t id : body.suppressed) TRY(tx.set_segment_state(ctx, "suppressed", id, file));
        // Runs after the suppressions, so an id sent in both lists ends up active.
        for (int64_t id : body.restored) TRY(tx.set_segment_state(ctx, "active", id, file));
        return ok();
      });
}

}  // namespace

void register_segments(Api& api, const SegmentsDeps& d) {
  api.op<SegmentFileInput, FileSegments>(
      admin_op({.method = "GET",
                .path = "/api/files/{id}/segments",
                .id = "getFileSegments",
                .summary = "List a file's skip segments, for editing",
                .tags = {"files"},
                .errors = {404}}),
      [d](Call& call, const SegmentFileInput& in) -> Result<FileSegments> {
        const auto f = TRY(file_row(call.ctx(), d, in.id));
        return file_segments(call.ctx(), d, f);
      });
  api.op<PutSegmentsInput, FileSegments>(
      admin_op(
          {.method = "PUT",
           .path = "/api/files/{id}/segments",
           .id = "putFileSegments",
           .summary = "Replace a file's manual skip segments and hide or restore detected ones",
           .description = std::string(kPutDescription),
           .tags = {"files"},
           .errors = {404, 422}}),
      [d](Call& call, const PutSegmentsInput& in) -> Result<FileSegments> {
        // The row comes first because the check needs its duration, and an unknown file is
        // reported before a bad segment.
        const auto f = TRY(file_row(call.ctx(), d, in.id));
        TRY(check_manual(in.body.manual, f.duration_ms.value_or(0)));
        TRY(replace_manual(call.ctx(), d, f.id, in.body));
        // The row read before the write still serves, as only its id and duration are used and
        // replace_manual changes neither.
        return file_segments(call.ctx(), d, f);
      });
  api.op<DetectSeasonInput, SeasonDetection>(
      admin_op({.method = "POST",
                .path = "/api/shows/{id}/seasons/{number}/detect-segments",
                .id = "detectSeasonSegments",
                .summary = "Look for a season's intros and credits now",
                .description = "Queues the season for the segment detector, ahead of its own "
                               "work. Specials are not analysed. Admins only.",
                .tags = {"files"},
                .status = 202,
                .errors = {404, 422, 503}}),
      [d](Call& call, const DetectSeasonInput& in) -> Result<SeasonDetection> {
        auto season =
            d.queries.get<db::TitleQueries>().get_season_by_number(call.ctx(), in.id, in.number);
        if (!season) return fail(not_found(season.error(), "season not found"));
        // Tested after the lookup, so a show with no season 0 gets the not-found answer instead.
        if (season->number == 0) return fail(problem(422, "specials are not analysed"));
        TRY(d.detector.usable());
        // The list only supplies the count in the answer. Reading it before the request means a
        // failed query leaves nothing queued.
        const auto files =
            TRY(d.queries.get<db::FileExtraQueries>().list_season_files_for_fingerprint(
                call.ctx(), season->id));
        // Full is the only outcome treated as an error; any other result of the request gets the
        // normal 202 answer.
        if (d.detector.request(season->id) == segments::SeasonRequests::Queued::Full)
          return fail(unavailable("too many seasons are waiting for segment detection"));
        return SeasonDetection{.season_id = season->id,
                               .files = static_cast<int64_t>(files.size())};
      });
}

}  // namespace vc::api
