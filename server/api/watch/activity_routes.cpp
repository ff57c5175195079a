/*
 * Registers the activity, history and statistics routes and turns each request into a call on the
 * tracker. A handler first works out a Reader, which says whose activity is read and whether admin
 * rights count. It then derives the reach of a limited viewer and passes both on in a filter or
 * query. The export follows the same path but streams its rows, so it handles errors itself once
 * writing has begun. Handlers for the statistics, stopping and deleting ask usable() before doing
 * further work, so a server without tracking answers those with its own error.
 */
#include "api/watch/activity_routes.h"

#include <fmt/format.h>

#include "activity/tracker.h"
#include "api/frame/auth_guards.h"
#include "api/frame/limits_checks.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "db/queries.h"
#include "http/http.h"
#include "playback/sessions/manager.h"

namespace vc::api {
namespace {

constexpr std::string_view kTag = "activity";
// The most rows one export writes.
constexpr int64_t kMostExportRows = 100'000;
// The export's write buffer.
constexpr size_t kExportBuffer = 64 * 1024;

// errors lists the statuses the operation declares; the handlers still have to produce them.
Operation activity_op(std::string method, std::string path, std::string id, std::string summary,
                      std::vector<int> errors, std::string description = "") {
  return {.method = std::move(method),
          .path = std::move(path),
          .id = std::move(id),
          .summary = std::move(summary),
          .description = std::move(description),
          .tags = {std::string(kTag)},
          .errors = std::move(errors)};
}

// Who the request reads activity as.
struct Reader {
  // While seeing as someone this is that person's id, not the admin's.
  int64_t id = 0;
  bool admin = false;
  // Kept apart from admin because it is stricter than being an ordinary reader: it also closes the
  // person's own history.
  bool seeing_as = false;
};

// The signed-in person, or the person an admin sees the server as (never
// an admin then). The admin flag counts only where admin work is allowed:
// an admin signed in from where it is not reads as themself alone.
Result<Reader> activity_viewer(const Context& ctx) {
  const auth::User user = TRY(current_user(ctx));
  // Returns before effective_admin is asked, so the admin's rights cannot leak into the view.
  // Admin 1 seeing as person 5 gives {5, false, true}.
  if (const int64_t as = seeing_as(ctx); as != 0) return Reader{as, false, true};
  return Reader{user.id, effective_admin(ctx, user), false};
}

// The person a history or statistic is scoped to: nobody (-1) while seeing
// as someone, whom an admin asks for (0 everyone), else the reader.
int64_t scope_user(const Reader& r, int64_t requested) {
  // Checked first, so no requested id can bring the history back. For an ordinary reader the
  // requested id is ignored without an error: reader 5 asking for 2 still gets 5.
  if (r.seeing_as) return -1;
  if (r.admin) return requested;
  return r.id;
}

// The reach of a limited viewer: their visible titles and the unmatched
// files they played and may still see. None without limits.
Result<std::optional<activity::Visible>> activity_visible(const Context& ctx,
                                                          const ActivityDeps& d) {
  // An empty optional means no restriction, which is different from a Visible without files; that
  // one still restricts.
  if (!viewer_param(ctx).limited()) return std::optional<activity::Visible>();
  activity::Visible v{.user_id = viewer_arg(ctx)};
  // Files without a title cannot be judged by title, so the files this person played are checked
  // one at a time and only those still visible are passed on.
  for (int64_t f : TRY(d.tracker.played_files(ctx, v.user_id)))
    if (file_seen_by_id(ctx, d.queries, f)) v.files.push_back(f);
  return std::optional<activity::Visible>(std::move(v));
}

// Judges one play by its title, or by its file when it is neither a movie nor an episode. For a
// limited viewer, such a play without a file id counts as not seen.
bool item_seen(const Context& ctx, const ActivityDeps& d, const activity::Item& item,
               std::optional<int64_t> file_id) {
  const access::Viewer viewer = viewer_param(ctx);
  if (!viewer.limited()) return true;
  if (item.type == "movie") return viewer.movie(item.item_id);
  if (item.type == "episode") return viewer.episode(item.item_id);
  return file_id && file_seen_by_id(ctx, d.queries, *file_id);
}

activity::Filter filter_of(const HistoryInput& in, const Reader& r,
                           std::optional<activity::Visible> visible) {
  activity::Filter f{.q = in.q,
                     .user_id = scope_user(r, in.user),
                     .device_id = in.device,
                     .type = in.type,
                     .library_id = in.library,
                     .mode = in.mode,
                     .network = in.network,
                     .from = in.from,
                     .to = in.to,
                     .movie_id = in.movie,
                     .show_id = in.show,
                     .episode_id = in.episode,
                     .ungrouped = !in.grouped,
                     .cursor = in.cursor,
                     .limit = static_cast<int>(in.limit),
                     .visible = std::move(visible)};
  // The completed filter has three states. Empty text leaves it unset and matches both kinds,
  // "true" asks for finished plays, and any other text asks for unfinished ones.
  if (!in.completed.empty()) f.completed = in.completed == "true";
  return f;
}

// Builds the now-playing answer from the tracker's live view and the playback manager, leaving out
// what the reader may not know.
Result<LiveActivity> live_activity(const Context& ctx, const ActivityDeps& d, const Reader& r) {
  LiveActivity out;
  activity::LiveView view = d.tracker.live(r.id, r.admin);
  out.plays = std::move(view.plays);
  out.summary = view.summary;
  // The tracker does not get the viewer's limits, so plays are filtered here. The summary is then
  // computed again from what is left; otherwise its counts would give away the plays just removed.
  if (viewer_param(ctx).limited() || r.seeing_as) {
    std::erase_if(out.plays, [&](const activity::LivePlay& p) {
      // While seeing as someone, that person's own plays are dropped, in line with scope_user,
      // which hides their history.
      if (r.seeing_as && p.user.id == r.id) return true;
      return !item_seen(ctx, d, p.item, p.file_id);
    });
    out.summary = activity::summarize(out.plays);
  }
  // Upload figures and the cache load further down are for admins only. The transcoder counts go
  // to every reader.
  if (r.admin && d.upload.usable()) out.upload = d.upload.snapshot();
  out.transcoder.sessions = d.playback.claimed();
  out.transcoder.max = d.playback.limit();
  out.transcoder.encoder = d.playback.capabilities_context(ctx).encoder;
  out.transcoder.downloads = d.playback.downloads_running();
  if (r.admin) out.transcoder.cache = playback_cache_load(d.playback);
  return out;
}

// Accepts exactly 16 digits from 0-9 and a-f. Upper case is refused and not converted.
bool lower_hex(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A CSV field, quoted when it holds a comma, a quote or a line break or
// begins with white space.
void csv_field(std::string& out, std::string_view v) {
  // An empty field is written without quotes. Leading white space is quoted so that a reader does
  // not trim it.
  const bool quote = v.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!v.empty() && (v.front() == ' ' || v.front() == '\t'));
  if (!quote) {
    out += v;
    return;
  }
  // Quotes inside the value are doubled, so a"b is written as "a""b".
  out += '"';
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A value that is not set becomes an empty cell, which keeps it apart from a real 0.
std::string opt_text(const std::optional<int64_t>& v) {
  return v ? std::to_string(*v) : std::string();
}

// The date in the server's local time zone, used in the export's file name. Around midnight it can
// differ from the UTC dates in the rows.
std::string local_date(Time t) {
  const Time l = t.local();
  return fmt::format("{:04}-{:02}-{:02}", l.year(), l.month(), l.day());
}

// A client that went away (or whose request ended) is no failure of ours.
bool client_left(const Context& ctx, const Error& err) {
  // These cases end the export without an error in the log.
  return ctx.done() || err.is(http::kConnectionClosed) || err.is(http::kWriteTimeout);
}

// Errors up to the filter are returned and become an ordinary error answer. From the first write
// on, the response can no longer be replaced, so later failures are handled inside and the
// function returns ok().
Status export_history(Call& call, ResponseWriter& w, const ActivityDeps& d,
                      const HistoryInput& in) {
  const Context& ctx = call.ctx();
  const Reader r = TRY(activity_viewer(ctx));
  auto visible = TRY(activity_visible(ctx, d));
  const activity::Filter f = filter_of(in, r, std::move(visible));

  w.headers().set("Content-Type", "text/csv; charset=utf-8");
  w.headers().set(
      "Content-Disposition",
      fmt::format("attachment; filename=\"vellumcast-history-{}.csv\"", local_date(d.clock.now())));
  std::string buf;
  // A row is added before the size is checked, so the buffer can grow past this by up to one row.
  buf.reserve(kExportBuffer);
  buf += kHistoryCsvHeader;
  auto flush = [&]() -> Status {
    // Nothing is written for an empty buffer, which is the case when the last row has just
    // triggered a flush.
    if (buf.empty()) return ok();
    TRY(w.write(buf));
    buf.clear();
    return ok();
  };
  // Rows are formatted as the tracker hands them over, so memory stays near one buffer however
  // long the history is. A failed write is returned from the row function as an error, which ends
  // up in st.
  Status st =
      d.tracker.each(ctx, f, kMostExportRows, [&](const activity::HistoryRow& row) -> Status {
        buf += history_csv_line(row);
        if (buf.size() >= kExportBuffer) TRY(flush());
        return ok();
      });
  // Sends the rest, including the header line when there were no rows. After a failure it is
  // skipped, because the response is going to be aborted anyway.
  if (st) st = flush();
  if (!st) {
    if (!client_left(ctx, st.error())) {
      // The logger from the dependencies is optional; without one, the process's default is used.
      auto logger = d.log ? *d.log : log::default_logger();
      logger.error("history export failed", {{"err", st.error()}});
    }
    // Rows already sent stay sent; a cut-off file must not look whole.
    w.abort();
  }
  return ok();
}

}  // namespace

// Makes one line of the export. The order of the cells has to match kHistoryCsvHeader, so a column
// must be added in both places. Times are in UTC, and milliseconds are cut to whole seconds: 1999
// becomes 1.
std::string history_csv_line(const activity::HistoryRow& row) {
  std::vector<std::string> cells = {
      format_rfc3339(row.group_started_at.utc()),
      format_rfc3339(row.stopped_at.utc()),
      row.user.name,
      row.device ? row.device->name : "",
      row.device ? row.device->platform : "",
      row.ip,
      row.network,
      row.item.type,
      row.item.title,
      row.item.show_title,
      opt_text(row.item.season_number),
      opt_text(row.item.episode_number),
      opt_text(row.item.year),
      row.mode,
      std::to_string(row.played_ms / 1000),
      std::to_string(row.paused_ms / 1000),
      std::to_string(row.position_ms / 1000),
      std::to_string(row.duration_ms / 1000),
      std::to_string(row.percent),
      row.completed ? "true" : "false",
      row.end_reason,
      std::to_string(row.group_count),
  };
  // Works on the raw cells, so it must run before csv_field adds quotes.
  csv_cells(cells);
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    csv_field(out, cells[i]);
  }
  out += '\n';
  return out;
}

// Each handler keeps its own copy of d, because it runs long after this function has returned.
void register_activity(Api& api, const ActivityDeps& d) {
  api.op<NoInput, LiveActivity>(
      activity_op("GET", "/api/activity", "getActivity", "What is playing now", {},
                  "Admins see every play; other users see their own, or everyone's (without "
                  "addresses) when the household setting is on."),
      [d](Call& call, const NoInput&) -> Result<LiveActivity> {
        const Reader r = TRY(activity_viewer(call.ctx()));
        return live_activity(call.ctx(), d, r);
      });

  api.op<StopPlayInput, NoBody>(
      admin_op(activity_op("POST", "/api/activity/{playId}/stop", "stopPlay",
                           "Stop someone's play (admin)", {404, 422},
                           "Stops the play's transcoder and refuses it further bytes; the player "
                           "exits and shows the message.")),
      [d](Call& call, const StopPlayInput& in) -> Result<NoBody> {
        // The form of the id is checked before usable(), so a malformed id gets 422 even on a
        // server without tracking.
        if (!lower_hex(in.play_id))
          return fail(problem(422, "playId must be 16 lower-case hexadecimal digits"));
        TRY(d.tracker.usable());
        // Spaces at both ends are trimmed, and a message made only of spaces becomes empty.
        std::string message(in.body.message);
        while (!message.empty() && message.front() == ' ') message.erase(0, 1);
        while (!message.empty() && message.back() == ' ') message.pop_back();
        auto st = d.tracker.terminate(call.ctx(), in.play_id, std::move(message));
        // Only this error becomes a 404; any other failure is passed on unchanged by the TRY
        // below.
        if (!st && st.error().is(activity::kNoSuchPlay))
          return fail(problem(404, "that play is not running"));
        TRY(std::move(st));
        return NoBody{};
      });

  api.op<HistoryInput, activity::Page>(
      activity_op("GET", "/api/history", "listHistory", "Search and page through play history",
                  {422},
                  "Newest first, one row per group of resumed plays unless grouped=false. Pass "
                  "nextCursor back as cursor for the next page. The first page carries the "
                  "total, counted up to 10,000."),
      [d](Call& call, const HistoryInput& in) -> Result<activity::Page> {
        const Reader r = TRY(activity_viewer(call.ctx()));
        // Limits are part of the query instead of being applied to its result, so pages stay full
        // and the total counts only what the reader may see.
        auto visible = TRY(activity_visible(call.ctx(), d));
        auto page = d.tracker.history(call.ctx(), filter_of(in, r, std::move(visible)));
        // A cursor comes from the client, so a bad one is answered as a mistake in the request and
        // not as a server failure.
        if (!page && page.error().is(activity::kInvalidCursor))
          return fail(problem(422, "invalid cursor"));
        return page;
      });

  api.op<GroupInput, HistoryGroup>(
      activity_op("GET", "/api/history/{groupId}", "getHistoryGroup",
                  "Every play of a history row, with stream detail", {404}),
      [d](Call& call, const GroupInput& in) -> Result<HistoryGroup> {
        const Reader r = TRY(activity_viewer(call.ctx()));
        // Without activity there is no history, and no row to miss.
        if (!d.tracker.usable()) return HistoryGroup{};
        // Passing 0 gives an admin everyone's plays, an ordinary reader their own, and someone
        // seeing as a person none.
        HistoryGroup g{TRY(d.tracker.history_group(call.ctx(), in.group_id, scope_user(r, 0)))};
        // An empty group and one the viewer may not see get the same 404, so the answer does not
        // reveal that a hidden row exists. The first play stands for the whole group.
        if (g.items.empty() ||
            !item_seen(call.ctx(), d, g.items.front().item, g.items.front().file_id))
          return fail(problem(404, "no such history row"));
        return g;
      });

  api.op<DeleteHistoryInput, HistoryDeleted>(
      admin_op(activity_op("DELETE", "/api/history", "deleteHistory",
                           "Delete plays from history (admin)", {422},
                           "Daily totals of the days touched are recomputed. At most 10,000 ids "
                           "and 10,000 groups a call.")),
      [d](Call& call, const DeleteHistoryInput& in) -> Result<HistoryDeleted> {
        // The only check here besides admin_op's: without tracking, the ids are not looked at.
        TRY(d.tracker.usable());
        return HistoryDeleted{TRY(d.tracker.Delete(call.ctx(), in.body.ids, in.body.groups))};
      });

  // A raw operation has no output record to derive a schema from, so its response description is
  // put together by hand.
  json::object csv_schema;
  csv_schema.emplace("type", "string");
  json::object csv_media;
  csv_media.emplace("schema", std::move(csv_schema));
  json::object csv_content;
  csv_content.emplace("text/csv", std::move(csv_media));
  json::object csv_response;
  csv_response.emplace("description", "CSV");
  csv_response.emplace("content", std::move(csv_content));
  Operation export_op =
      activity_op("GET", "/api/history.csv", "exportHistory", "Export history as CSV", {422},
                  "The same filters as the history list, every matching row up to 100,000.");
  // Marks the answer as one written piece by piece, which is how export_history sends it.
  export_op.streamed = true;
  api.raw<HistoryInput>(std::move(export_op), std::move(csv_response),
                        [d](Call& call, const HistoryInput& in, ResponseWriter& w) {
                          return export_history(call, w, d, in);
                        });

  api.op<StatsCardsInput, activity::Cards>(
      activity_op("GET", "/api/stats/cards", "getStatsCards",
                  "Top shows, movies, users and devices, peak streams and recent plays", {503}),
      [d](Call& call, const StatsCardsInput& in) -> Result<activity::Cards> {
        // The reader is resolved before usable(), so a request without a signed-in person fails
        // for that reason even when nothing is tracked.
        const Reader r = TRY(activity_viewer(call.ctx()));
        TRY(d.tracker.usable());
        auto visible = TRY(activity_visible(call.ctx(), d));
        return d.tracker.cards(call.ctx(), activity::StatsQuery{.days = static_cast<int>(in.days),
                                                                .by_time = in.by == "time",
                                                                .user_id = scope_user(r, in.user),
                                                                .library_id = in.library,
                                                                .conversions = in.conversions,
                                                                .visible = std::move(visible)});
      });

  api.op<SeriesInput, activity::Series>(
      activity_op("GET", "/api/stats/series", "getStatsSeries",
                  "Plays or time per day or month, split by type, mode, user or network", {503}),
      [d](Call& call, const SeriesInput& in) -> Result<activity::Series> {
        const Reader r = TRY(activity_viewer(call.ctx()));
        TRY(d.tracker.usable());
        auto visible = TRY(activity_visible(call.ctx(), d));
        // Only admins see the split by person.
        const std::string split = in.split == "user" && !r.admin ? "type" : in.split;
        // The split was replaced quietly for non-admins: asking for "user" gives them the split by
        // type, not an error.
        return d.tracker.series(call.ctx(), activity::SeriesQuery{.days = static_cast<int>(in.days),
                                                                  .by_time = in.by == "time",
                                                                  .split = split,
                                                                  .bucket = in.bucket,
                                                                  .user_id = scope_user(r, in.user),
                                                                  .visible = std::move(visible)});
      });

  api.op<HeatmapInput, activity::Heatmap>(
      activity_op("GET", "/api/stats/heatmap", "getStatsHeatmap",
                  "Plays or time by weekday and hour", {503}),
      [d](Call& call, const HeatmapInput& in) -> Result<activity::Heatmap> {
        const Reader r = TRY(activity_viewer(call.ctx()));
        TRY(d.tracker.usable());
        auto visible = TRY(activity_visible(call.ctx(), d));
        // The period and the user are scoped as in the other statistics, and the viewer's reach is
        // passed separately instead of inside a query record.
        return d.tracker.heatmap(call.ctx(), static_cast<int>(in.days), in.by == "time",
                                 scope_user(r, in.user), visible);
      });

  Operation users_op =
      activity_op("GET", "/api/activity/users", "listActivityUsers",
                  "Each user's plays, watch time, devices and last play (admin)", {403, 503});
  api.op<NoInput, ActivityUsers>(std::move(users_op),
                                 [d](Call& call, const NoInput&) -> Result<ActivityUsers> {
                                   const Reader r = TRY(activity_viewer(call.ctx()));
                                   // Checked in the handler by the Reader's flag, so an admin
                                   // seeing as someone is refused as well.
                                   if (!r.admin) return fail(problem(403, "admin only"));
                                   TRY(d.tracker.usable());
                                   return ActivityUsers{TRY(d.tracker.users(call.ctx()))};
                                 });

  api.op<UserIdInput, activity::UserDetail>(
      activity_op("GET", "/api/activity/users/{id}", "getActivityUser",
                  "A user's watch time, devices and favourites", {403, 404, 503},
                  "Admins can read anyone's; other users their own."),
      [d](Call& call, const UserIdInput& in) -> Result<activity::UserDetail> {
        const Reader r = TRY(activity_viewer(call.ctx()));
        // Seeing as a person closes their page too, even when the id asked for is theirs.
        // Otherwise an ordinary reader may ask only for their own id.
        if (r.seeing_as || (!r.admin && in.id != r.id)) return fail(problem(403, "admin only"));
        TRY(d.tracker.usable());
        // Read for the viewer making the request and not for the person asked about, so the
        // favourites shown stay within the reader's limits.
        auto visible = TRY(activity_visible(call.ctx(), d));
        auto detail = d.tracker.user_for(call.ctx(), in.id, visible);
        if (!detail) return fail(not_found(detail.error(), "user not found"));
        return detail;
      });
}

}  // namespace vc::api
