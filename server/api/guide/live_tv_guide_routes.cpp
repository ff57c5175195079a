/*
 * Serves the viewer's guide window and its pictures, and the admin's listings settings, refresh
 * and per-channel switch. A guide request passes live_viewer, then guide_window joins the tuners'
 * channels with the guide's facts, programmes, stars and reminders, keyed by channel, number or
 * programme id. Without a usable guide the join finds nothing and the channels stand alone.
 * Settings handlers check the guide on each call, act on it, then read its state back for the
 * answer, with refusals passing through guide_error. The helpers outside the anonymous namespace
 * are shared with the viewer's personal routes.
 */
#include "api/guide/live_tv_guide_routes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "api/frame/auth_guards.h"
#include "api/frame/limits_checks.h"
#include "api/frame/operation.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "api/guide/live_tv_guide_records.h"
#include "db/errors.h"
#include "db/queries.h"
#include "guide/art.h"
#include "guide/art_cache.h"
#include "guide/errors.h"
#include "guide/service.h"
#include "http/content.h"
#include "livetv/errors.h"
#include "livetv/programme.h"
#include "livetv/service.h"

namespace vc::api {

namespace {

template <class T>
Result<T> answer(Result<T> r) {
  if (!r) return fail(guide_error(r.error()));
  return r;
}

// Writes a short text answer outside the API's problem format, for the picture route, which works
// on the raw response. Headers have to be set before write_header sends them.
void plain(ResponseWriter& w, int status, std::string_view text) {
  auto& h = w.headers();
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  // A length set earlier would describe another body, not this text and its newline.
  h.remove("Content-Length");
  w.write_header(status);
  (void)w.write(std::string(text) + "\n");
}

// GET /api/live-tv/art/{id}: a listing picture, fetched on first request.
void serve_art(const LiveTVGuideDeps& d, Request& req, ResponseWriter& w) {
  const Context& ctx = req.context();
  const std::string key(path_param(req, "id"));
  // The key is checked for form before anything else, so a malformed one gets 404 without a look
  // at the account or the guide.
  if (!guide::valid_art_key(key)) return plain(w, 404, "404 page not found");
  auto user = current_user(ctx);
  // Stays false when there is no user, and a failed access check counts as a refusal through
  // value_or(false), so every doubtful case ends in the 403 below.
  bool allowed = false;
  if (user)
    allowed =
        d.tuners.allows(ctx, live_admin(ctx, d.queries, *user), viewer_param(ctx)).value_or(false);
  if (!allowed) return plain(w, 403, "Live TV is unavailable to this account");
  auto pic = d.guide.picture(ctx, key);
  if (!pic) {
    // The request is already over, so no answer is written and the failure is not reported as a
    // 502.
    if (ctx.done()) return;
    const Error& e = pic.error();
    // A picture that is unknown, unlisted, gone or refused is a plain 404 to the client; any other
    // failure to get it is a 502.
    if (e.is(db::kNoRows) || e.is(guide::kErrArtNotListed) || e.is(guide::kErrArtGone) ||
        e.is(guide::kErrArtRefused))
      return plain(w, 404, "404 page not found");
    return plain(w, 502, "picture unavailable");
  }
  // Opened first and measured through the same descriptor, so the size and time below belong to
  // the very file being sent, even if the path is replaced meanwhile.
  io::Fd fd(::open(pic->path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // The file can vanish between picture() naming it and this open, which then reads as not found.
  if (!fd) return plain(w, 404, "404 page not found");
  if (::fstat(fd.get(), &st) != 0) return plain(w, 500, "picture unavailable");
  // The source takes over the descriptor, so fd must not be used after this line.
  http::FileSource src(std::move(fd), static_cast<uint64_t>(st.st_size));
  auto& h = w.headers();
  // Private, because access depends on the account and a shared cache would hand the picture to
  // others; 86400 seconds lets the browser keep it for a day.
  h.set("Cache-Control", "private, max-age=86400");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Accept-Ranges", "bytes");
  (void)http::serve_content(
      req, w, src,
      {.content_type = pic->content_type, .last_modified = Time::from_unix(st.st_mtim.tv_sec, 0)});
}

// Builds the whole answer in one pass: viewer check, window, channels, guide data, rows, then
// recording marks. Any step wrapped in TRY ends the request with its error, so no partly filled
// guide is returned.
Result<LiveTVGuide> guide_window(const Context& ctx, const LiveTVGuideDeps& d,
                                 const LiveTVGuideInput& in) {
  // The guide is not required here, so a server with tuners but no listings still answers with its
  // channels.
  const int64_t user = TRY(live_viewer(ctx, d, false));
  // The added 1800 and second remainder keep the offset between 0 and 1799 even for a negative
  // time. At 5000 the offset is 1400 and the floor 3600; at -100 it is 1700 and the floor -1800.
  const Time now = d.guide.now();
  // The last whole half hour, counted from midnight UTC.
  const int64_t floored = now.unix() - ((now.unix() % 1800) + 1800) % 1800;
  LiveTVGuide out;
  // A start given by the caller is used as it is, without rounding; only the default falls on a
  // half hour.
  out.start = in.start ? *in.start : Time::from_unix(floored);
  // Counted from the chosen start, 3 hours unless the caller asks otherwise.
  out.end = out.start.add(std::chrono::hours(in.hours.value_or(3)));
  auto channels = TRY(d.tuners.channels(ctx, false));
  // These three stay empty when the guide is unusable, so the lookups below simply miss and need
  // no second check.
  std::map<std::string, guide::ChannelInfo, std::less<>> facts;
  std::map<std::string, std::vector<livetv::Programme>, std::less<>> programmes;
  std::set<std::string, std::less<>> reminded;
  if (d.guide.usable()) {
    auto state = TRY(d.guide.state(ctx));
    out.state = {.enabled = state.enabled,
                 .updated_at = state.updated_at,
                 .stale = state.stale,
                 .listed_through = state.listed_through};
    facts = TRY(d.guide.channels(ctx));
    std::vector<std::string> ids;
    for (const auto& ch : channels) ids.push_back(ch.id);
    // One bounded statement whatever the start: the window is 6 hours at most.
    programmes = TRY(d.guide.window(ctx, ids, out.start, out.end));
    // Has to run before the rows are built, since each row copies the channel's favourite.
    TRY(mark_favourites(ctx, user, channels, d));
    reminded = TRY(reminded_programmes(ctx, user, d));
  }
  out.channels.reserve(channels.size());
  for (auto& ch : channels) {
    LiveTVGuideChannel row{.id = ch.id,
                           .source_id = ch.source_id,
                           .number = ch.number,
                           .name = ch.name,
                           .enabled = ch.enabled,
                           .available = ch.available,
                           .reason = ch.reason,
                           .favourite = ch.favourite};
    // A channel the guide knows nothing about keeps the row's default logo and listings values.
    if (auto f = facts.find(ch.id); f != facts.end()) {
      row.logo_url = f->second.logo_url;
      row.listings = f->second.listings;
    }
    // The list is moved out of the map, then each programme is flagged when its id is among the
    // person's reminders.
    if (auto p = programmes.find(ch.id); p != programmes.end()) {
      row.programmes = std::move(p->second);
      for (auto& prog : row.programmes) prog.reminder = reminded.contains(prog.id);
    }
    out.channels.push_back(std::move(row));
  }
  // The pointers lead into out's own rows, so marks set through them land in the answer. They are
  // gathered once the rows are complete, and the vectors must not change until the call returns.
  if (d.recording_marks) {
    std::vector<livetv::Programme*> all;
    for (auto& ch : out.channels)
      for (auto& p : ch.programmes) all.push_back(&p);
    TRY(d.recording_marks(ctx, user, all));
  }
  return out;
}

}  // namespace

// The order decides the answer: an unidentified caller gets current_user's error first, then a
// missing service gives 503, and only then is access judged.
Result<int64_t> live_viewer(const Context& ctx, const LiveTVGuideDeps& d, bool need_guide) {
  const auth::User user = TRY(current_user(ctx));
  if (!d.tuners.available() || (need_guide && !d.guide.usable()))
    return fail(problem(503, "Live TV is unavailable"));
  auto allowed = d.tuners.allows(ctx, live_admin(ctx, d.queries, user), viewer_param(ctx));
  // A check that fails and a check that says no get the same 403, so the underlying error does not
  // reach the caller.
  if (!allowed || !*allowed) return fail(problem(403, std::string(livetv::kErrAccessOff.message)));
  return user.id;
}

// Stars belong to a number, not a channel id, so two channels numbered 5.1 are starred together.
// Each channel's earlier value is overwritten, whether true or false.
Status mark_favourites(const Context& ctx, int64_t user_id, std::vector<livetv::Channel>& channels,
                       const LiveTVGuideDeps& d) {
  const auto starred = TRY(d.guide.favourites(ctx, user_id));
  for (auto& ch : channels) ch.favourite = starred.contains(ch.number);
  return ok();
}

// Reminders marked gone are left out so that their programmes do not show as reminded; the rest
// are collected by programme id, with duplicates collapsing in the set.
Result<std::set<std::string, std::less<>>> reminded_programmes(const Context& ctx, int64_t user_id,
                                                               const LiveTVGuideDeps& d) {
  std::set<std::string, std::less<>> out;
  for (const auto& r : TRY(d.guide.reminders(ctx, user_id)))
    if (r.state != "gone") out.insert(r.programme_id);
  return out;
}

// Walks the table and turns the first match into a problem with that row's status and the error's
// own message. An error that matches no row is returned unchanged, so a new refusal needs a row
// here to get its own status.
Error guide_error(const Error& err) {
  struct Row {
    const Sentinel* s;
    int status;
  };
  static const Row kRows[] = {
      {&guide::kErrListingsOff, 409},     {&guide::kErrRefreshLimit, 429},
      {&guide::kErrChannelNotFound, 404}, {&guide::kErrEmail, 422},
      {&guide::kErrReminderLimit, 422},   {&guide::kErrNotListed, 404},
      {&guide::kErrStarted, 409},
  };
  for (const auto& row : kRows)
    if (err.is(*row.s)) return problem(row.status, err.message());
  return err;
}

// Each handler captures its own copy of d, but tuners and guide inside it are references, so both
// services must outlive the router. The picture route is decided once, at registration, while the
// settings handlers check the guide on every call.
void register_live_tv_guide(Api& api, Router& router, const LiveTVGuideDeps& d) {
  api.op<LiveTVGuideInput, LiveTVGuide>(
      {.method = "GET",
       .path = "/api/live-tv/guide",
       .id = "getLiveTVGuide",
       .summary = "Listings for the viewer's channels over a window of up to 6 hours",
       .tags = {"live-tv"},
       .cast = true,
       .errors = {403, 503}},
      [d](Call& call, const LiveTVGuideInput& in) -> Result<LiveTVGuide> {
        return guide_window(call.ctx(), d, in);
      });
  // Signed in (a media token opens it too), then the live TV rule: the
  // picture is fetched from the provider on a request, so nobody unsigned
  // may cause one.
  if (d.guide.usable())
    router.handle("GET", "/api/live-tv/art/{id}", {.media = true, .cast = true},
                  [d](Request& req, ResponseWriter& w) { serve_art(d, req, w); });
  api.op<NoInput, guide::Settings>(
      admin_op({.method = "GET",
                .path = "/api/settings/live-tv/guide",
                .id = "getLiveTVGuideSettings",
                .summary = "Listings: on or off, their status and each channel's match",
                .tags = {"live-tv"},
                .errors = {503}}),
      [d](Call& call, const NoInput&) -> Result<guide::Settings> {
        // Without a guide this returns the guide's own refusal as the error.
        TRY(d.guide.usable());
        return d.guide.settings(call.ctx());
      });
  api.op<LiveTVGuideSettingsInput, guide::Settings>(
      admin_op({.method = "PUT",
                .path = "/api/settings/live-tv/guide",
                .id = "setLiveTVGuideSettings",
                .summary = "Turn listings on or off; turning them off deletes them and their "
                           "pictures",
                .tags = {"live-tv"},
                .errors = {422, 503}}),
      [d](Call& call, const LiveTVGuideSettingsInput& in) -> Result<guide::Settings> {
        TRY(d.guide.usable());
        // Refusals such as a bad email address go through guide_error, which makes that one a 422.
        // On success the settings are read again, so the answer shows what was stored.
        if (auto st = d.guide.configure(call.ctx(), in.body.enabled, in.body.tmdb, in.body.email);
            !st)
          return fail(guide_error(st.error()));
        return d.guide.settings(call.ctx());
      });
  api.op<NoInput, guide::ListingsStatus>(
      admin_op({.method = "POST",
                .path = "/api/settings/live-tv/guide/refresh",
                .id = "refreshLiveTVGuide",
                .summary = "Fetch listings now, at most 4 times a day",
                .description = "The fetch runs in the background; the settings' status says how "
                               "it went. 409 while listings are off, 429 after 4 in a day.",
                .tags = {"live-tv"},
                .status = 202,
                .errors = {409, 429, 503}}),
      [d](Call& call, const NoInput&) -> Result<guide::ListingsStatus> {
        TRY(d.guide.usable());
        // This only asks for a fetch and returns, hence the 202. The status is read afterwards, so
        // it already counts this refresh.
        if (auto st = d.guide.refresh_now(call.ctx()); !st) return fail(guide_error(st.error()));
        return d.guide.status(call.ctx());
      });
  api.op<LiveTVGuideChannelInput, NoBody>(
      admin_op({.method = "PUT",
                .path = "/api/settings/live-tv/guide/channels/{id}",
                .id = "setLiveTVGuideChannel",
                .summary = "Show or hide one channel's listings",
                .tags = {"live-tv"},
                .errors = {404, 422, 503}}),
      [d](Call& call, const LiveTVGuideChannelInput& in) -> Result<NoBody> {
        TRY(d.guide.usable());
        // An unknown channel id comes back as the guide's error and becomes a 404.
        if (auto st = d.guide.set_channel_listings(call.ctx(), in.id, in.body.listings); !st)
          return fail(guide_error(st.error()));
        return NoBody{};
      });
}

}  // namespace vc::api
