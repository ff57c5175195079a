/*
 * Answers the live TV routes by checking the caller and handing the work to the services in
 * LiveTVDeps. register_live_tv ties each path to a handler, and the longer handlers are the
 * functions above it. TRY leaves a handler at the first failure, so the order of the checks
 * decides which refusal a caller sees, and moving one changes the status. Errors of the tuner
 * service's changes go through answer or done, which map them with live_error.
 */
#include "api/livetv/live_tv_routes.h"

#include "api/frame/admin_audit.h"
#include "api/frame/auth_guards.h"
#include "api/frame/limits_checks.h"
#include "api/frame/live_error.h"
#include "api/frame/operation.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "api/livetv/live_tv_records.h"
#include "db/errors.h"
#include "dvr/service.h"
#include "guide/service.h"
#include "livetv/errors.h"
#include "livetv/service.h"
#include "playback/sessions/session.h"
#include "playback/sessions/temp_storage.h"
#include "tuner/client.h"
#include "tuner/errors.h"
#include "upload/limiter.h"

namespace vc::api {

namespace {

// Whether the person may watch live TV, as the request sees them (an admin
// seeing the server as someone is that person).
Result<bool> watch_allowed(const Context& ctx, const LiveTVDeps& d, const auth::User& user) {
  // A check that fails comes back as an error, not as false; both callers below read such an error
  // as a no.
  const bool admin = live_admin(ctx, d.queries, user);
  return d.tuners.allows(ctx, admin, viewer_param(ctx));
}

// Starts with every flag off and turns on what each service reports, so a server without tuners,
// recorder or playback still answers 200 to a signed-in person.
Result<LiveTVCapabilities> capabilities(const Context& ctx, const LiveTVDeps& d) {
  const auth::User user = TRY(current_user(ctx));
  LiveTVCapabilities out;
  // Casting needs playback; the guide is on once some channel has listings.
  out.playback = bool(d.sessions.available());
  out.automatic = out.playback && d.sessions.supports_automatic();
  if (d.tuners.available()) {
    out.setup_complete = d.tuners.setup_complete(ctx);
    // One enabled tuner is enough: stored switches of false, true, false leave enabled true. A
    // failure to read the tuners fails the whole answer, unlike the access check on the next line.
    for (const auto& s : TRY(d.tuners.sources(ctx))) out.enabled |= s.enabled;
    // An access check that fails shows as not allowed, so the client still gets the other
    // capabilities.
    out.allowed = watch_allowed(ctx, d, user).value_or(false);
    out.guide = d.guide.available(ctx);
  }
  if (d.recordings.usable()) {
    out.recording = d.recordings.available(ctx);
    out.can_record = d.recordings.allowed(ctx, {.user_id = user.id,
                                                .sign_in_id = user.sign_in_id,
                                                .name = user.name,
                                                .admin = live_admin(ctx, d.queries, user),
                                                .viewer = viewer_param(ctx)});
  }
  // Has to come last, since it reads playback and allowed. Without tuners allowed keeps its
  // default of false, and casting is off too.
  out.cast = d.cast.enabled && out.playback && out.allowed;
  return out;
}

// Asks for the tuners first, so that a server without them answers its refusal instead of empty
// lists.
Result<LiveTVSettings> settings_of(const Context& ctx, const LiveTVDeps& d) {
  TRY(d.tuners.available());
  LiveTVSettings out;
  out.sources = TRY(d.tuners.sources(ctx));
  // True asks for the channels viewers don't get as well, such as protected ones, so that the
  // admin can see why they can't be watched.
  out.channels = TRY(d.tuners.channels(ctx, true));
  out.access = d.tuners.access(ctx);
  return out;
}

// Passes a success through untouched and maps only the error, which lets a handler return a
// service's result directly.
template <class T>
Result<T> answer(Result<T> r) {
  if (!r) return fail(live_error(r.error()));
  return r;
}

// The same mapping for calls that yield nothing: a success becomes NoBody, which the client sees
// as 204.
Result<NoBody> done(Status st) {
  if (!st) return fail(live_error(st.error()));
  return NoBody{};
}

Result<livetv::Source> update_source(Call& call, const LiveTVSourceUpdateInput& in,
                                     const LiveTVDeps& d) {
  const Context& ctx = call.ctx();
  TRY(d.tuners.available());
  // A missing tuner and a malformed address are answered before any
  // confirmation is asked for; only a new address needs one.
  auto stored = d.queries.get<db::LiveTvQueries>().get_live_source(ctx, in.id);
  // An unknown id becomes 404 here, even for an admin away from home who would otherwise be asked
  // for a password first.
  if (!stored) return fail(live_error(stored.error()));
  auto client = tuner::Client::New(in.body.address);
  if (!client) return fail(live_error(client.error()));
  if (client->address() != stored->address) TRY(require_confirmed(call, in.id, *d.sign_in));
  return answer(d.tuners.update(ctx, in.id, in.body.address, in.body.name, in.body.enabled));
}

// Builds the list in steps on one vector: the permitted channels, then listings and favourites,
// then recording marks. A failure in any step fails the whole answer rather than sending a partly
// filled list.
Result<LiveTVChannelList> viewer_channels(const Context& ctx, const LiveTVDeps& d) {
  const auth::User user = TRY(current_user(ctx));
  TRY(d.tuners.available());
  auto allowed = watch_allowed(ctx, d, user);
  // A plain no and a check that failed get the same 403, so an error never opens the list.
  if (!allowed || !*allowed) return fail(problem(403, std::string(livetv::kErrAccessOff.message)));
  LiveTVChannelList out{.items = TRY(d.tuners.channels(ctx, false))};
  if (d.guide.usable()) {
    TRY(d.guide.decorate(ctx, out.items));
    const auto starred = TRY(d.guide.favourites(ctx, user.id));
    // Favourites are matched by channel number, not id, so if two tuners both carry 7.1, both
    // entries are starred.
    for (auto& ch : out.items) ch.favourite = starred.contains(ch.number);
  }
  if (d.recording_marks) {
    // Collects pointers to the programmes the channels hold, so that marks set through them appear
    // in the answer. This has to follow decorate, which brings the listings, and out.items must
    // not grow while the pointers are in use. A channel adds none, one or two.
    std::vector<livetv::Programme*> listed;
    for (auto& ch : out.items)
      for (auto* p : {&ch.now, &ch.next})
        if (*p) listed.push_back(&**p);
    TRY(d.recording_marks(ctx, user.id, listed));
  }
  return out;
}

}  // namespace

// Each handler keeps its own copy of d, so the argument need not outlive this call. The copy still
// refers to the same tuners, sessions, guide and recorder, and these must live as long as the
// routes do.
void register_live_tv(Api& api, const LiveTVDeps& d) {
  api.op<NoInput, LiveTVCapabilities>(
      {.method = "GET",
       .path = "/api/live-tv/capabilities",
       .id = "getLiveTVCapabilities",
       .summary = "Live TV access and capabilities",
       .description = "What this account may do with live TV and what the server offers.",
       .tags = {"live-tv"},
       .cast = true,
       .etag = true},
      [d](Call& call, const NoInput&) { return capabilities(call.ctx(), d); });
  api.op<NoInput, LiveTVSettings>(
      admin_op({.method = "GET",
                .path = "/api/settings/live-tv",
                .id = "getLiveTVSettings",
                .summary = "Live TV tuners, channels and access",
                .tags = {"live-tv"},
                .errors = {503}}),
      [d](Call& call, const NoInput&) { return settings_of(call.ctx(), d); });
  api.op<LiveTVAccessInput, NoBody>(
      admin_op({.method = "PUT",
                .path = "/api/settings/live-tv",
                .id = "setLiveTVAccess",
                .summary = "Choose who can watch Live TV",
                .description = "Every change stops the live sessions running now.",
                .tags = {"live-tv"},
                .errors = {422, 503}}),
      [d](Call& call, const LiveTVAccessInput& in) -> Result<NoBody> {
        TRY(d.tuners.available());
        return done(d.tuners.set_access(call.ctx(), in.body.access));
      });
  api.op<LiveTVSourceInput, livetv::Inspection>(
      admin_op({.method = "POST",
                .path = "/api/settings/live-tv/test",
                .id = "testLiveTVSource",
                .summary = "Test a tuner without opening a channel",
                .description = "Reads the tuner's description and lineup. Away from trusted "
                               "networks requires password confirmation (403 confirm-password).",
                .tags = {"live-tv"},
                .errors = {403, 422, 503}}),
      [d](Call& call, const LiveTVSourceInput& in) -> Result<livetv::Inspection> {
        // Confirmation comes before the look at the tuners, so an unconfirmed admin away from home
        // gets 403 even on a server without tuners. The id is empty because no stored tuner is
        // concerned yet.
        TRY(require_confirmed(call, "", *d.sign_in));
        TRY(d.tuners.available());
        return answer(d.tuners.inspect(call.ctx(), in.body.address));
      });
  api.op<LiveTVSourceInput, livetv::Source>(
      admin_op({.method = "POST",
                .path = "/api/settings/live-tv/sources",
                .id = "createLiveTVSource",
                .summary = "Add a tuner and import its existing lineup",
                .description = "Away from trusted networks requires password confirmation (403 "
                               "confirm-password). 409 when the tuner is configured already.",
                .tags = {"live-tv"},
                .errors = {403, 409, 422, 503}}),
      [d](Call& call, const LiveTVSourceInput& in) -> Result<livetv::Source> {
        TRY(require_confirmed(call, "", *d.sign_in));
        TRY(d.tuners.available());
        auto added = answer(d.tuners.add(call.ctx(), in.body.address, in.body.name));
        // The id exists only once the tuner is stored, so the audit target is set after the add,
        // and a refused add sets none.
        if (added) set_admin_audit_target(call.ctx(), added->id);
        return added;
      });
  api.op<LiveTVSourceUpdateInput, livetv::Source>(
      admin_op({.method = "PUT",
                .path = "/api/settings/live-tv/sources/{id}",
                .id = "updateLiveTVSource",
                .summary = "Update a tuner, verifying identity at a new address",
                .description = "A new address must answer as the same tuner. Away from trusted "
                               "networks a new address requires password confirmation (403 "
                               "confirm-password); a name or the switch alone does not.",
                .tags = {"live-tv"},
                .errors = {403, 404, 409, 422, 503}}),
      [d](Call& call, const LiveTVSourceUpdateInput& in) { return update_source(call, in, d); });
  api.op<LiveTVIdInput, livetv::Source>(
      admin_op({.method = "POST",
                .path = "/api/settings/live-tv/sources/{id}/refresh",
                .id = "refreshLiveTVSource",
                .summary = "Refresh the lineup without starting an RF scan",
                .description = "A failure is kept as the tuner's lastError; the lineup stays.",
                .tags = {"live-tv"},
                .errors = {404, 409, 422, 503}}),
      [d](Call& call, const LiveTVIdInput& in) -> Result<livetv::Source> {
        // Asks for no confirmation: the request carries only an id, no address.
        TRY(d.tuners.available());
        return answer(d.tuners.refresh(call.ctx(), in.id));
      });
  api.op<LiveTVIdInput, NoBody>(
      admin_op({.method = "DELETE",
                .path = "/api/settings/live-tv/sources/{id}",
                .id = "deleteLiveTVSource",
                .summary = "Remove a tuner from this server",
                .description = "Stops its live sessions, then removes it with its channels; an "
                               "unknown id is no error. Away from trusted networks requires "
                               "password confirmation (403 confirm-password).",
                .tags = {"live-tv"},
                .errors = {403, 503}}),
      [d](Call& call, const LiveTVIdInput& in) -> Result<NoBody> {
        // Confirmed for this very id, and before the tuners are asked for, as when adding one.
        TRY(require_confirmed(call, in.id, *d.sign_in));
        TRY(d.tuners.available());
        return done(d.tuners.remove(call.ctx(), in.id));
      });
  api.op<LiveTVChannelInput, NoBody>(
      admin_op({.method = "PUT",
                .path = "/api/settings/live-tv/channels/{id}",
                .id = "enableLiveTVChannel",
                .summary = "Show or hide a channel",
                .description = "Hiding a channel stops its live sessions.",
                .tags = {"live-tv"},
                .errors = {404, 503}}),
      [d](Call& call, const LiveTVChannelInput& in) -> Result<NoBody> {
        TRY(d.tuners.available());
        return done(d.tuners.enable_channel(call.ctx(), in.id, in.body.enabled));
      });
  api.op<NoInput, LiveTVChannelList>(
      {.method = "GET",
       .path = "/api/live-tv/channels",
       .id = "listLiveTVChannels",
       .summary = "Channels available to this viewer",
       .description = "Enabled, unprotected channels of enabled tuners, with those the last "
                      "lineup no longer listed (available false). 403 when this account may not "
                      "watch live TV.",
       .tags = {"live-tv"},
       .cast = true,
       .etag = true,
       .errors = {403, 503}},
      [d](Call& call, const NoInput&) { return viewer_channels(call.ctx(), d); });
}

}  // namespace vc::api
