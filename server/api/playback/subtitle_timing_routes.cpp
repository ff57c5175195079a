// Saved subtitle timings: a person's own for a track, or an admin's for
// everyone who plays the file.
#include <fmt/format.h>

#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "api/playback/playback_routes.h"
#include "api/playback/subtitle_routes.h"
#include "base/path.h"
#include "base/text.h"
#include "db/queries.h"
#include "onlinesubs/service.h"
#include "playback/decision/sidecar_files.h"
#include "playstart/playable_file.h"
#include "playstart/subtitle_timing.h"

namespace vc::api {
namespace {

// The refusals that concern the track alone share this text, so a badly written track and one the
// file lacks read the same.
constexpr std::string_view kNoSuchTrack = "no such subtitle track";

// What timing_track found: the file, and the key a timing is stored under. For a sidecar the key
// differs from the track in the URL.
struct TimedTrack {
  std::string key;
  db::MediaFile file;
};

// The number after the track's letter, only in its one written form: no
// sign, no leading zeros, no spaces.
std::optional<int64_t> canonical_number(std::string_view digits) {
  // The empty case needs its own check, because all_of is true for an empty range.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto n = parse_int(digits);
  // Printing the number back catches leading zeros: "03" parses to 3, which prints as "3" and
  // differs. Without this, s3 and s03 would store two timings for one track.
  if (!n || *n < 0 || std::to_string(*n) != digits) return std::nullopt;
  return n;
}

// Turns the track of the URL into the key its rows are stored under. The file is checked first, so
// a refusal of the file wins over a 404 for the track.
Result<TimedTrack> timing_track(const Context& ctx, const SubtitlesDeps& d, int64_t file_id,
                                std::string_view track) {
  auto pf = playstart::playable_file(ctx, file_id, viewer_param(ctx), d.start);
  if (!pf) return fail(start_answer(pf.error()));
  auto missing = [] { return fail(problem(404, std::string(kNoSuchTrack))); };
  // A letter and at least one more character; this also makes track[0] valid below.
  if (track.size() < 2) return missing();
  const std::optional<int64_t> n = canonical_number(track.substr(1));
  if (!n) return missing();
  TimedTrack out{.key = std::string(track), .file = pf->file};
  switch (track[0]) {
    case 'd':
      if (!d.online.get(ctx, file_id, *n)) return missing();
      return out;
    case 's':
      // The number is the stream's own index, not its place in the list: a lone subtitle with
      // index 3 is s3, and s0 is not found.
      for (const auto& s : pf->info.subtitles)
        if (s.index == *n) return out;
      return missing();
    case 'x': {
      // The number is a place in the list as it stands now, which shifts when files come or go.
      // The key therefore takes the file's name: x0 may become "x:film.en.srt".
      const auto files = playback::sidecars_for(*d.start.sidecars, pf->file.path);
      // The upper bound is enough, since canonical_number gives no negative number.
      if (*n >= static_cast<int64_t>(files.size())) return missing();
      out.key = "x:" + std::string(path::base(files[static_cast<size_t>(*n)].path));
      return out;
    }
    default:
      return missing();
  }
}

// Reads what now applies to this person. Nothing stored is no error but the default answer, and
// the file's size is passed so that timings can be matched to it.
Result<SubtitleTiming> effective(const Context& ctx, const SubtitlesDeps& d, int64_t user_id,
                                 const TimedTrack& t) {
  const playstart::FileTimings all =
      TRY(playstart::file_timings(ctx, *d.start.queries, user_id, t.file.id, t.file.size));
  auto it = all.find(t.key);
  if (it == all.end()) return SubtitleTiming{};
  return SubtitleTiming{.timing_ms = it->second.ms, .timing_shared = it->second.shared};
}

}  // namespace

void register_subtitle_timing(Api& api, const SubtitlesDeps& d) {
  api.op<SetSubtitleTimingInput, SubtitleTiming>(
      {.method = "PUT",
       .path = "/api/files/{id}/subtitles/{track}/timing",
       .id = "setSubtitleTiming",
       .summary = "Save how much later or earlier a subtitle track shows, for the caller or "
                  "(admins) for everyone",
       .description = "From apiLevel 35. Any signed-in person who can play the file saves their "
                      "own timing; with everyone, an admin saves it for everyone who plays the "
                      "file. Decisions then carry it on the track as timingMs.",
       .tags = {"playback"},
       .errors = {401, 403, 404}},
      [d](Call& call, const SetSubtitleTimingInput& in) -> Result<SubtitleTiming> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        const bool everyone = in.body.everyone.value_or(false);
        // Checked before the track is looked at.
        if (everyone && !effective_admin(ctx, user))
          return fail(problem(403, "only admins can save a subtitle timing for everyone"));
        const TimedTrack t = TRY(timing_track(ctx, d, in.id, in.track));
        const int64_t ms = in.body.timing_ms;
        // Deleting and inserting go together, so a failed insert does not cost the timing that was
        // there.
        TRY(d.start.queries->transaction(ctx, [&](const db::Queries& tx) -> Status {
          if (everyone) {
            // A shared 0 is kept as no row, because without one the track is in step anyway.
            TRY(tx.delete_shared_subtitle_timing(ctx, t.file.id, t.key));
            if (ms != 0)
              TRY(tx.insert_subtitle_timing(ctx, std::nullopt, t.file.id, t.key, ms, t.file.size));
            // The admin's own row would win over the shared one just saved: with -250 of their
            // own, a shared 500 would not show for them.
            return tx.delete_subtitle_timing(ctx, t.file.id, t.key, user.id);
          }
          // An own 0 is stored, unlike a shared 0: it has to override a shared 300, which would
          // come through if there were no row.
          TRY(tx.delete_subtitle_timing(ctx, t.file.id, t.key, user.id));
          return tx.insert_subtitle_timing(ctx, user.id, t.file.id, t.key, ms, t.file.size);
        }));
        return effective(ctx, d, user.id, t);
      });

  api.op<SubtitleTimingPath, SubtitleTiming>(
      {.method = "DELETE",
       .path = "/api/files/{id}/subtitles/{track}/timing",
       .id = "deleteSubtitleTiming",
       .summary = "Remove the caller's own timing for a subtitle track: back to the one saved for "
                  "everyone, else in step",
       .description = "From apiLevel 35. The player's Reset. A timing an admin saved for "
                      "everyone stays.",
       .tags = {"playback"},
       .status = 200,
       .errors = {401, 404}},
      [d](Call& call, const SubtitleTimingPath& in) -> Result<SubtitleTiming> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        const TimedTrack t = TRY(timing_track(ctx, d, in.id, in.track));
        // Having no row of one's own is fine: the answer is then simply what already applied.
        TRY(d.start.queries->get<db::TrackQueries>().delete_subtitle_timing(ctx, t.file.id, t.key,
                                                                            user.id));
        return effective(ctx, d, user.id, t);
      });
}

}  // namespace vc::api
