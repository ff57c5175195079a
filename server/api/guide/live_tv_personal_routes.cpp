// The viewer's own live TV routes: starring channels, the listings search
// and reminders. Every route checks the viewer first (403 even for a
// delete) and acts only on that person's stars and reminders.
#include <map>

#include "api/frame/operation.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/guide/live_tv_guide_routes.h"
#include "api/guide/live_tv_personal_records.h"
#include "db/queries.h"
#include "guide/service.h"
#include "livetv/service.h"
#include "preferences/preferences.h"

namespace vc::api {

namespace {

// The viewer's channel of the path's id; 404 for one they cannot watch.
Result<livetv::Channel> viewer_channel(const Context& ctx, const LiveTVGuideDeps& d,
                                       std::string_view id) {
  // Searches only the channels the tuners list for viewers, so an unknown id and a channel not in
  // that list give the same 404. A failure to list them is returned as its own error.
  for (auto& ch : TRY(d.tuners.channels(ctx, false)))
    if (ch.id == id) return ch;
  return fail(problem(404, "channel not found"));
}

// The first viewer channel of each number.
Result<std::map<std::string, livetv::Channel, std::less<>>> channels_by_number(
    const Context& ctx, const LiveTVGuideDeps& d) {
  // Keyed by number because that is what a reminder stores.
  std::map<std::string, livetv::Channel, std::less<>> out;
  // try_emplace keeps the entry already there, so with two channels numbered 5.1 the one listed
  // first wins.
  for (auto& ch : TRY(d.tuners.channels(ctx, false))) out.try_emplace(ch.number, std::move(ch));
  return out;
}

// Turns a stored reminder into the answer's record, with Unix seconds becoming times and the
// channel found by its number.
LiveTVReminder reminder_view(const std::map<std::string, livetv::Channel, std::less<>>& by_number,
                             const db::LiveTvReminder& r) {
  LiveTVReminder v{.id = r.id,
                   .number = r.number,
                   .programme_id = r.programme_id,
                   .start = Time::from_unix(r.start_at),
                   .end = Time::from_unix(r.end_at),
                   .title = r.title,
                   .episode_title = r.episode_title,
                   .season = r.season,
                   .episode = r.episode,
                   .state = r.state};
  // On a miss the reminder is still returned, with its channel id and name left empty.
  if (auto ch = by_number.find(r.number); ch != by_number.end()) {
    v.channel_id = ch->second.id;
    v.channel_name = ch->second.name;
  }
  return v;
}

// Finds programmes on the viewer's channels and joins each hit with its channel. The channels are
// fully decorated before they are copied into by_id, since later changes to them would not reach
// the hits.
Result<LiveTVSearchOutput> search(const Context& ctx, const LiveTVGuideDeps& d,
                                  const LiveTVSearchInput& in) {
  // Unlike the guide window, a search has nothing to offer without listings, so a missing guide is
  // a 503.
  const int64_t user = TRY(live_viewer(ctx, d, true));
  auto channels = TRY(d.tuners.channels(ctx, false));
  // A hit's channel carries its logo but not what is on now and next, so
  // only the guide's channel facts are read, not the decoration's window.
  const auto facts = TRY(d.guide.channels(ctx));
  // Must come before the loop below, which copies the channels with their stars.
  TRY(mark_favourites(ctx, user, channels, d));
  std::map<std::string, livetv::Channel, std::less<>> by_id;
  std::vector<std::string> ids;
  for (auto& ch : channels) {
    if (auto f = facts.find(ch.id); f != facts.end()) ch.logo_url = f->second.logo_url;
    ids.push_back(ch.id);
    by_id.try_emplace(ch.id, ch);
  }
  // The search is given the viewer's channel ids, which keeps other channels' programmes out of
  // the hits.
  auto hits = TRY(d.guide.search(ctx, ids, in.q, in.limit.value_or(50)));
  const auto reminded = TRY(reminded_programmes(ctx, user, d));
  LiveTVSearchOutput out;
  out.items.reserve(hits.size());
  for (auto& hit : hits) {
    hit.programme.reminder = reminded.contains(hit.programme.id);
    // The channel is copied because several hits may share it. at() throws for an id not in by_id,
    // so this relies on the search returning only the ids it was given.
    out.items.push_back(
        {.channel = by_id.at(hit.channel_id), .programme = std::move(hit.programme)});
  }
  // Gathered after the last item is added, because growth of the vector would leave the pointers
  // dangling. The marks are written straight into the answer's programmes.
  if (d.recording_marks) {
    std::vector<livetv::Programme*> all;
    for (auto& item : out.items) all.push_back(&item.programme);
    TRY(d.recording_marks(ctx, user, all));
  }
  return out;
}

}  // namespace

// Handlers hold copies of d, whose references to the tuners and the guide must stay valid as long
// as the routes are served.
void register_live_tv_personal(Api& api, const LiveTVGuideDeps& d) {
  // Registers two routes on one path, PUT with star true and DELETE with star false. Each handler
  // captures its own value of star, so one body serves both.
  for (const bool star : {true, false})
    api.op<LiveTVFavouriteInput, NoBody>(
        {.method = star ? "PUT" : "DELETE",
         .path = "/api/live-tv/channels/{id}/favourite",
         .id = star ? "addLiveTVFavourite" : "removeLiveTVFavourite",
         .summary = star ? "Star a channel for the signed-in viewer"
                         : "Unstar a channel for the signed-in viewer",
         .tags = {"live-tv"},
         .errors = {403, 404, 503}},
        [d, star](Call& call, const LiveTVFavouriteInput& in) -> Result<NoBody> {
          const Context& ctx = call.ctx();
          const int64_t user = TRY(live_viewer(ctx, d, true));
          // The star is stored by channel number, so the id has to be resolved first. This is also
          // why unstarring a channel that is no longer listed gives a 404.
          const livetv::Channel ch = TRY(viewer_channel(ctx, d, in.id));
          TRY(d.guide.set_favourite(ctx, user, ch.number, star));
          return NoBody{};
        });
  api.op<LiveTVSearchInput, LiveTVSearchOutput>(
      {.method = "GET",
       .path = "/api/live-tv/guide/search",
       .id = "searchLiveTVGuide",
       .summary = "Find programmes on now and later by title",
       .tags = {"live-tv"},
       .errors = {403, 503}},
      [d](Call& call, const LiveTVSearchInput& in) -> Result<LiveTVSearchOutput> {
        return search(call.ctx(), d, in);
      });
  api.op<NoInput, LiveTVReminders>(
      {.method = "GET",
       .path = "/api/live-tv/reminders",
       .id = "listLiveTVReminders",
       .summary = "The signed-in viewer's reminders that haven't ended",
       .tags = {"live-tv"},
       .errors = {403, 503}},
      [d](Call& call, const NoInput&) -> Result<LiveTVReminders> {
        const Context& ctx = call.ctx();
        // Requires the guide, which holds the reminders, as well as the tuners.
        const int64_t user = TRY(live_viewer(ctx, d, true));
        auto rows = TRY(d.guide.reminders(ctx, user));
        // Built once for the whole list, so each reminder costs a map lookup rather than another
        // read of the channels.
        const auto by_number = TRY(channels_by_number(ctx, d));
        const preferences::Preferences prefs =
            TRY(preferences::load_preferences(ctx, user, d.queries));
        LiveTVReminders out{.lead_minutes = prefs.live_tv_reminder_minutes};
        out.items.reserve(rows.size());
        // Rows are added in the order the guide returned them, with no sorting here.
        for (const auto& r : rows) out.items.push_back(reminder_view(by_number, r));
        return out;
      });
  api.op<LiveTVRemindInput, LiveTVReminder>(
      {.method = "PUT",
       .path = "/api/live-tv/reminders",
       .id = "setLiveTVReminder",
       .summary = "Remind the signed-in viewer before a programme starts",
       .tags = {"live-tv"},
       .errors = {403, 404, 409, 422, 503}},
      [d](Call& call, const LiveTVRemindInput& in) -> Result<LiveTVReminder> {
        const Context& ctx = call.ctx();
        const int64_t user = TRY(live_viewer(ctx, d, true));
        auto stored = d.guide.remind(ctx, user, in.body.programme_id);
        // Mapped explicitly, as a bare TRY would pass the guide's error on without its status: not
        // listed becomes 404, already started 409 and too many reminders 422.
        if (!stored) return fail(guide_error(stored.error()));
        // The answer has the same shape as an item of the reminders list, channel id and name
        // included.
        const auto by_number = TRY(channels_by_number(ctx, d));
        return reminder_view(by_number, *stored);
      });
  api.op<LiveTVReminderIDInput, NoBody>(
      {.method = "DELETE",
       .path = "/api/live-tv/reminders/{id}",
       .id = "deleteLiveTVReminder",
       .summary = "Remove one of the signed-in viewer's reminders",
       .description = "204 whether or not the viewer had such a reminder.",
       .tags = {"live-tv"},
       .errors = {403, 503}},
      [d](Call& call, const LiveTVReminderIDInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        const int64_t user = TRY(live_viewer(ctx, d, true));
        // The user's id goes along with the reminder's, so the removal is limited to this person's
        // reminders. No 404 is made here for an id that matches nothing.
        TRY(d.guide.unremind(ctx, user, in.id));
        return NoBody{};
      });
}

}  // namespace vc::api
