// The sound and subtitles a person picked for a show, remembered by the
// show's TMDB id so that its next episodes start the same way.
#include <fmt/format.h>

#include "api/frame/auth_guards.h"
#include "api/frame/limits_checks.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/title_records.h"
#include "api/playback/subtitle_routes.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "preferences/preferences.h"

namespace vc::api {
namespace {

// The value to store: left out stays left out, empty forgets, anything
// else its canonical tag.
Result<std::optional<std::string>> track_language(const std::optional<std::string>& given,
                                                  std::string_view what) {
  // A missing value and an empty string both pass through unchanged, so the caller can still tell
  // "keep" from "forget"; only other text is checked as a tag.
  if (!given || given->empty()) return given;
  const std::vector<std::string> one = TRY(preferences::canonical_languages({*given}, what));
  // One tag went in, so exactly one must come out. This also keeps the read of one[0] below within
  // bounds.
  if (one.size() != 1)
    return fail(problem(422, fmt::format("{} languages must be BCP 47 language tags", what)));
  return std::optional<std::string>(one[0]);
}

// A language with no stored value becomes an empty string here. The off flag is stored as a
// number, and only 1 counts as off.
ShowTracks answer(const db::ShowTrackChoice& c) {
  return {.audio_language = c.audio_language.value_or(""),
          .subtitle_language = c.subtitle_language.value_or(""),
          .subtitles_off = c.subtitle_off == 1};
}

// The access check runs first and its failure ends the call before the show is read. The id
// returned is the key of the stored choice, so copies of a show in two libraries with the same
// TMDB id reach the same row.
Result<int64_t> show_tmdb_id(const Context& ctx, const db::TitleQueries& q, int64_t show_id) {
  TRY(writable_show(ctx, q, show_id));
  const auto show = TRY(q.get_show(ctx, show_id));
  return show.tmdb_id;
}

}  // namespace

void register_show_tracks(Api& api, const SubtitlesDeps& d) {
  api.op<ShowTracksInput, ShowTracks>(
      {.method = "PUT",
       .path = "/api/shows/{id}/tracks",
       .id = "setShowTracks",
       .summary = "Remember the sound and subtitles the signed-in person picked for a show",
       .description = "Apps send it when the person picks a track in the player during one of "
                      "the show's episodes, so the next episodes start the same way. Kept by the "
                      "show's TMDB id, for every library's copy. Fields left out keep their "
                      "values. From API level 34.",
       .tags = {"playback"},
       .errors = {401, 404, 422}},
      [d](Call& call, const ShowTracksInput& in) -> Result<ShowTracks> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        const int64_t tmdb = TRY(show_tmdb_id(ctx, d.queries, in.id));
        // Both languages are checked before the transaction opens, so a bad subtitle tag also
        // keeps a good audio tag in the same request from being saved.
        const auto audio = TRY(track_language(in.body.audio_language, "audio"));
        const auto subtitle = TRY(track_language(in.body.subtitle_language, "subtitle"));
        db::ShowTrackChoice c;
        // The setter at the end writes every column, so the stored row has to be read and merged
        // first for left-out fields to survive. The read and the write share one transaction.
        TRY(d.queries.transaction(ctx, [&](const db::Queries& tx) -> Status {
          // Having no row yet is normal, and c then keeps its defaults. Any other read error must
          // stop here, or those defaults would overwrite a stored choice.
          auto got = tx.get_show_track_choice(ctx, user.id, tmdb);
          if (got)
            c = std::move(*got);
          else if (!got.error().is(db::kNoRows))
            return fail(got.error());
          // Set on each call, so even an empty body writes a row with a new time.
          c.updated_at = db::format_time(d.start.clock.now());
          // The optional says whether the field was sent and the string inside says what to do:
          // empty clears the column, anything else replaces it.
          if (audio) c.audio_language = audio->empty() ? std::nullopt : audio;
          if (subtitle) {
            c.subtitle_language = subtitle->empty() ? std::nullopt : subtitle;
            // Naming a language also turns subtitles back on, while an empty one leaves the flag
            // alone. With off stored as 1, "en" gives en and 0, but "" gives no language and still
            // 1.
            if (!subtitle->empty()) c.subtitle_off = 0;
          }
          // After the language, so "off" wins when both are sent.
          if (in.body.subtitles_off) {
            // Sending false only clears the flag and keeps the language; sending true drops the
            // language as well.
            c.subtitle_off = *in.body.subtitles_off ? 1 : 0;
            if (*in.body.subtitles_off) c.subtitle_language.reset();
          }
          return tx.set_show_track_choice(ctx, user.id, tmdb, c.audio_language, c.subtitle_language,
                                          c.subtitle_off, c.updated_at);
        }));
        // The lambda filled c by reference, so the answer shows the merged values and not just the
        // fields that were sent.
        return answer(c);
      });

  api.op<ShowIdInput, NoBody>(
      {.method = "DELETE",
       .path = "/api/shows/{id}/tracks",
       .id = "forgetShowTracks",
       .summary = "Forget the sound and subtitles remembered for a show",
       .description = "Its episodes start on the person's own languages again. From API level 34.",
       .tags = {"playback"},
       .status = 204,
       .errors = {401, 404}},
      [d](Call& call, const ShowIdInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        const int64_t tmdb = TRY(show_tmdb_id(ctx, d.queries, in.id));
        // Deleting when nothing is stored also succeeds, so a repeated call gets 204 again.
        TRY(d.queries.get<db::TrackQueries>().delete_show_track_choice(ctx, user.id, tmdb));
        return NoBody{};
      });
}

}  // namespace vc::api
