// The counts the removal dialogs show: what removing a library or a tuner
// would take with it, and how many plays a shorter history would delete.
#include "activity/tracker.h"
#include "api/frame/auth_guards.h"
#include "api/frame/library_rows.h"
#include "api/frame/live_error.h"
#include "api/frame/operation.h"
#include "api/frame/registrars.h"
#include "api/library/delete_routes.h"
#include "db/queries.h"

namespace vc::api {

// All three routes only read and count, so a dialog may ask as often as it likes before anything
// is removed. The handlers copy d because they outlive this call.
void register_removal_counts(Api& api, const RemovalDeps& d) {
  api.op<LibraryRemovalInput, LibraryRemoval>(
      admin_op({.method = "GET",
                .path = "/api/libraries/{id}/removal",
                .id = "getLibraryRemoval",
                .summary = "What removing a library would remove (admin)",
                .description = "Counts only: the titles, files, watched marks, resume points and "
                               "people that go with the library, and the plays Activity history "
                               "keeps. The files on disk are never touched.",
                .tags = {"libraries"},
                .etag = true,
                .errors = {403, 404}}),
      [d](Call& call, const LibraryRemovalInput& in) -> Result<LibraryRemoval> {
        const Context& ctx = call.ctx();
        // The library itself is not needed. The call is there for its error, which ends the
        // request for an unknown id before anything is counted.
        TRY(get_library(ctx, in.id, d.queries));
        LibraryRemoval out;
        // Both counts from one snapshot, so the dialog's numbers agree; a
        // deferred read never holds the scanner's writes back.
        TRY(d.queries.read_transaction(ctx, [&](const db::Queries& tx) -> Status {
          // Both counts have to go through tx. A query through d.queries would not be part of this
          // transaction, and its numbers could differ from the rest.
          const db::CountLibraryRemovalRow titles = TRY(tx.count_library_removal(ctx, in.id));
          const db::CountLibraryWatchStateRow marks = TRY(tx.count_library_watch_state(ctx, in.id));
          out.movies = titles.movies;
          out.shows = titles.shows;
          out.episodes = titles.episodes;
          out.files = titles.files;
          out.watched = marks.watched;
          out.in_progress = marks.in_progress;
          out.people = marks.people;
          return ok();
        }));
        // Counted by the activity tracker after the transaction has ended, so this number does not
        // belong to the snapshot above and may reflect a slightly later moment.
        out.plays_kept = TRY(d.activity->count_library_plays(ctx, in.id));
        return out;
      });
  api.op<LiveTVSourceRemovalInput, LiveTVSourceRemoval>(
      admin_op({.method = "GET",
                .path = "/api/settings/live-tv/sources/{id}/removal",
                .id = "getLiveTVSourceRemoval",
                .summary = "What removing a tuner would affect (admin)",
                .description = "Counts only: the recordings still to come on its channels and "
                               "those running now.",
                .tags = {"live-tv"},
                .errors = {403, 404}}),
      [d](Call& call, const LiveTVSourceRemovalInput& in) -> Result<LiveTVSourceRemoval> {
        const Context& ctx = call.ctx();
        // Only the existence of the source matters here. Its errors go through live_error, as do
        // those of the count below, so both failures of this route are worded alike.
        if (auto src = d.queries.get<db::LiveTvQueries>().get_live_source(ctx, in.id); !src)
          return fail(live_error(src.error()));
        // Without a clock in the deps the system clock is used. Setting one pins the moment the
        // recordings are counted at, which goes to the query as a Unix time.
        Clock& clock = d.clock ? *d.clock : system_clock();
        auto counts = d.queries.get<db::RecordingQueries>().count_dvr_source_recordings(
            ctx, in.id, clock.now().unix());
        if (!counts) return fail(live_error(counts.error()));
        return LiveTVSourceRemoval{.scheduled_recordings = counts->scheduled,
                                   .recording_now = counts->recording};
      });
  api.op<PlaysOlderThanInput, PlaysOlderThan>(
      admin_op({.method = "GET",
                .path = "/api/settings/activity/older-than",
                .id = "countPlaysOlderThan",
                .summary = "How many plays a shorter Keep history for would delete (admin)",
                .description = "Finished plays that started before the day that many days ago, "
                               "in the server's time zone, as the daily history trim counts "
                               "them; plays still running are never counted.",
                .tags = {"settings"},
                .errors = {403}}),
      [d](Call& call, const PlaysOlderThanInput& in) -> Result<PlaysOlderThan> {
        // The cut-off day is not worked out here. Only the number of days is handed over, and the
        // tracker turns it into a point in time, so the rule for what counts as older stays in one
        // place.
        return PlaysOlderThan{
            .plays = TRY(d.activity->count_older_than(call.ctx(), static_cast<int>(in.days)))};
      });
}

}  // namespace vc::api
