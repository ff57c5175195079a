/*
 * Registers the HTTP operations for household recordings, their rules and the recording settings,
 * and works out the marks and flags other listings show. A recording or rule operation first runs
 * gate, then calls the recorder in d.recordings, whose refusals recording_error turns into HTTP
 * errors. Operations on one existing recording also pass through visible, so a viewer's limits
 * apply before anything is read out or changed. The settings operations skip gate and are
 * registered through admin_op instead.
 */
#include "api/dvr/live_tv_recording_routes.h"

#include "api/frame/auth_guards.h"
#include "api/frame/limits_checks.h"
#include "api/frame/live_tv_recording_records.h"
#include "api/frame/operation.h"
#include "api/frame/problem.h"
#include "api/frame/recording_answers.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "dvr/recording_files.h"
#include "netguard/guard.h"
#include "settings/store.h"

namespace vc::api {

namespace {

// Gates 1 to 4: signed in, allowed to record by the recorder (as the
// request sees the person; a server without one refuses here), and the
// actor for the call.
struct Gate {
  auth::User user;
  // Used for the permission check and for making recordings.
  dvr::Owner recorder;
  // Used for reading, changing and cancelling. It can have fewer rights than the recorder above:
  // an admin for whom netguard::admin_allowed is false is the case recording_marks corrects for.
  dvr::Owner actor;
};

// The user comes first because both owners are built from it. A failure at any step returns before
// the handler has touched a recording.
Result<Gate> gate(const Context& ctx, const LiveTVRecordingsDeps& d) {
  Gate g{.user = TRY(current_user(ctx))};
  g.recorder = recording_owner(ctx, g.user, live_admin(ctx, d.queries, g.user));
  if (auto st = d.recordings.permit(ctx, g.recorder); !st) return fail(recording_error(st.error()));
  g.actor = recording_actor(ctx, g.user);
  return g;
}

// The viewer's limits are applied through the recording's library file, by its id. A recording
// that has no file yet is judged as well: a viewer whose limits hide unrated titles doesn't see
// it.
bool seen(const Context& ctx, const LiveTVRecordingsDeps& d, const dvr::Recording& r) {
  return recording_seen(ctx, d.queries, RecordingRef{.media_file_id = r.media_file_id}, "");
}

// Gate 5: the recording as the actor sees it, hidden ones as not found.
Result<dvr::Recording> visible(const Context& ctx, const LiveTVRecordingsDeps& d, const Gate& g,
                               std::string_view id) {
  // The recorder's own refusal comes first, then the viewer's limits. A hidden recording gets the
  // same kRecordingNotFound error as an unknown id, so the two answers can't be told apart.
  auto r = d.recordings.get(ctx, id, g.actor);
  if (!r) return fail(recording_error(r.error()));
  if (!seen(ctx, d, *r)) return fail(recording_error(Error(dvr::kRecordingNotFound)));
  return r;
}

// Passes a value through untouched and maps an error, so handlers can return a recorder call
// directly.
template <class T>
Result<T> answer(Result<T> r) {
  if (!r) return fail(recording_error(r.error()));
  return r;
}

Result<NoBody> done(Status st) {
  if (!st) return fail(recording_error(st.error()));
  return NoBody{};
}

// A setting that can't be read counts as not open to everyone, which leaves deleting to admins.
bool everyone_deletes(const Context& ctx, const LiveTVRecordingsDeps& d) {
  auto v = d.settings.get(ctx, "delete.access", "admins");
  return v && *v == "everyone";
}

// canCancel of a made recording, for the actor rather than the recorder.
dvr::Recording for_actor(dvr::Recording r, const dvr::Owner& actor) {
  // The recorder may answer with a recording somebody else asked for first, so its user is
  // compared rather than taken to be the actor. A recording without a user can be cancelled by an
  // admin actor alone.
  r.can_cancel = actor.admin || (r.user_id && *r.user_id == actor.user_id);
  return r;
}

// The tabs' totals as a limited viewer's lists show them: every page of
// each tab read and only what the viewer sees counted. A household keeps a
// few hundred recordings, and an unlimited viewer keeps the totals the
// recorder counted.
Status count_seen(const Context& ctx, const LiveTVRecordingsDeps& d, const dvr::Owner& actor,
                  dvr::SectionCounts& out) {
  // The pointers lead into out, so the loop below writes the totals in place. The names are the
  // section values that list takes.
  const std::pair<std::string_view, dvr::SectionCount*> tabs[] = {{"now", &out.now},
                                                                  {"conflicts", &out.conflicts},
                                                                  {"upcoming", &out.upcoming},
                                                                  {"recorded", &out.recorded}};
  // Each total is reset before counting, since out arrives holding the recorder's own numbers. If
  // a page fails, the tabs already done are changed and the rest are not; the caller then answers
  // with the error and drops the page.
  for (const auto& [section, count] : tabs) {
    *count = {};
    std::string cursor;
    // An empty cursor means the first page on the way in and no further page on the way out, so
    // the test has to come after the call.
    do {
      dvr::Recordings page = TRY(d.recordings.list(ctx, section, cursor, actor));
      for (const dvr::Recording& r : page.items) {
        if (!seen(ctx, d, r)) continue;
        ++count->items;
        count->bytes += r.bytes;
      }
      cursor = std::move(page.next_cursor);
    } while (!cursor.empty());
  }
  // Rules have no library file and are counted without the limits check. Only the number is
  // replaced; the other fields of the series total stay as the recorder gave them.
  out.series.items =
      static_cast<int64_t>(TRY(d.recordings.list(ctx, "series", "", actor)).rules.size());
  return ok();
}

}  // namespace

void mark_recording_deletion(const Context& ctx, std::vector<dvr::Recording>& items,
                             const LiveTVRecordingsDeps& d) {
  // With nobody signed in the flags are left as they came.
  auto user = current_user(ctx);
  if (!user) return;
  // Worked out once for the whole list, since it depends on the person and the setting, not on the
  // recording.
  const bool may = (user->is_admin && netguard::admin_allowed(ctx)) || everyone_deletes(ctx, d);
  // The flag is overwritten on each item. For a person who may delete, a done recording of 8 bytes
  // gets true; a failed one of 8 bytes, a done one of 0 bytes and one still "finish_pending" get
  // false.
  for (auto& r : items)
    r.can_delete = may && (r.state == dvr::kDone || r.state == dvr::kPartial) &&
                   r.reason != "finish_pending" && r.bytes >= 1;
}

Result<std::map<std::string, dvr::RecordingMark>> recording_marks(
    const Context& ctx, const std::vector<std::string>& programme_ids,
    const LiveTVRecordingsDeps& d) {
  std::map<std::string, dvr::RecordingMark> out;
  // Returns before the sign-in check, so an empty listing succeeds for anyone.
  if (programme_ids.empty()) return out;
  const auth::User user = TRY(current_user(ctx));
  // The recorder is asked with the stored admin flag here, so can_cancel may come back too
  // generous for this request; the block below narrows it.
  out = TRY(d.recordings.marks(ctx, programme_ids, recording_owner(ctx, user, user.is_admin)));
  if (user.is_admin && !netguard::admin_allowed(ctx)) {
    const dvr::Owner actor = recording_actor(ctx, user);
    for (auto& [id, mark] : out) {
      // The second look can take the right away but never grant it, so marks that are already
      // false need no lookup.
      if (!mark.can_cancel) continue;
      auto r = d.recordings.get(ctx, mark.id, actor);
      // A recording that can't be read as the actor counts as not cancellable instead of failing
      // the whole listing.
      mark.can_cancel = r && r->can_cancel;
    }
  }
  return out;
}

Status mark_programmes(const Context& ctx, const std::vector<livetv::Programme*>& programmes,
                       const LiveTVRecordingsDeps& d) {
  std::vector<std::string> ids;
  ids.reserve(programmes.size());
  for (const auto* p : programmes) ids.push_back(p->id);
  // A failure returns here, before any programme has been changed.
  const auto marks = TRY(recording_marks(ctx, ids, d));
  for (auto* p : programmes) {
    // Looked up by programme id, so two entries with the same id both get the mark. A programme
    // without a recording keeps whatever mark it had.
    auto m = marks.find(p->id);
    if (m == marks.end()) continue;
    p->recording = livetv::RecordingMark{.id = m->second.id,
                                         .state = m->second.state,
                                         .series = m->second.series,
                                         .can_cancel = m->second.can_cancel,
                                         .reason = m->second.reason,
                                         .rule_id = m->second.rule_id};
  }
  return ok();
}

std::function<std::vector<int64_t>(const Context&)> recording_libraries(
    const dvr::Household& recordings) {
  // The function holds a reference, so the recorder must outlive it.
  return [&recordings](const Context& ctx) { return recordings.recording_libraries(ctx); };
}

void register_live_tv_recordings(Api& api, const LiveTVRecordingsDeps& d) {
  // Each handler keeps its own copy of d, but the recorder and the settings inside are references,
  // so both must outlive the Api.
  api.op<RecordingListInput, dvr::Recordings>(
      {.method = "GET",
       .path = "/api/live-tv/recordings",
       .id = "listLiveTVRecordings",
       .summary = "A page of household recordings or recording rules",
       .tags = {"live-tv"},
       .errors = {403, 422, 503}},
      [d](Call& call, const RecordingListInput& in) -> Result<dvr::Recordings> {
        const Context& ctx = call.ctx();
        const Gate g = TRY(gate(ctx, d));
        auto page = answer(d.recordings.list(ctx, in.section, in.cursor, g.actor));
        if (!page) return page;
        // Filtering comes after the recorder has cut the page, so a page can be short or even
        // empty while its cursor still leads to more.
        std::erase_if(page->items, [&](const dvr::Recording& r) { return !seen(ctx, d, r); });
        // Recounting reads every page of four tabs, so it is done just for limited viewers and
        // when the page carries counts.
        if (page->counts && viewer_param(ctx).limited()) {
          if (auto st = count_seen(ctx, d, g.actor, *page->counts); !st)
            return fail(recording_error(st.error()));
        }
        mark_recording_deletion(ctx, page->items, d);
        return page;
      });
  api.op<RecordingIdInput, dvr::Recording>(
      {.method = "GET",
       .path = "/api/live-tv/recordings/{id}",
       .id = "getLiveTVRecording",
       .summary = "One household recording",
       .tags = {"live-tv"},
       .errors = {403, 404, 503}},
      [d](Call& call, const RecordingIdInput& in) -> Result<dvr::Recording> {
        const Context& ctx = call.ctx();
        const Gate g = TRY(gate(ctx, d));
        // A list of one, because viewer_facts and mark_recording_deletion both work on lists.
        std::vector<dvr::Recording> one{TRY(visible(ctx, d, g, in.id))};
        if (auto st = d.recordings.viewer_facts(ctx, g.actor.user_id, one); !st)
          return fail(recording_error(st.error()));
        mark_recording_deletion(ctx, one, d);
        return std::move(one.front());
      });
  api.op<RecordingCreateInput, dvr::Recording>(
      {.method = "POST",
       .path = "/api/live-tv/recordings",
       .id = "createLiveTVRecording",
       .summary = "Record a programme or its series",
       .tags = {"live-tv"},
       .errors = {403, 404, 409, 422, 503}},
      [d](Call& call, const RecordingCreateInput& in) -> Result<dvr::Recording> {
        const Context& ctx = call.ctx();
        const Gate g = TRY(gate(ctx, d));
        const auto& b = in.body;
        // Made for g.recorder, not the actor. A missing any_channel becomes false and a missing
        // keep becomes 0, while new_only and the paddings go on as they came.
        auto made =
            answer(d.recordings.create_recording(ctx, g.recorder,
                                                 {.programme_id = b.programme_id,
                                                  .scope = b.scope,
                                                  .new_only = b.new_only,
                                                  .any_channel = b.any_channel.value_or(false),
                                                  .keep = b.keep.value_or(0),
                                                  .pad_before = b.pad_before,
                                                  .pad_after = b.pad_after}));
        if (!made) return made;
        return for_actor(std::move(*made), g.actor);
      });
  api.op<RecordingManualInput, dvr::Recording>(
      {.method = "POST",
       .path = "/api/live-tv/recordings/manual",
       .id = "createManualLiveTVRecording",
       .summary = "Record a channel at a time, once or repeatedly",
       .tags = {"live-tv"},
       .errors = {403, 409, 422, 503}},
      [d](Call& call, const RecordingManualInput& in) -> Result<dvr::Recording> {
        const Context& ctx = call.ctx();
        const Gate g = TRY(gate(ctx, d));
        const auto& b = in.body;
        auto made = answer(d.recordings.manual(ctx, g.recorder,
                                               {.channel_id = b.channel_id,
                                                .start = b.start,
                                                .end = b.end,
                                                .repeat = b.repeat,
                                                .days = b.days.value_or(0),
                                                .zone = b.zone,
                                                .name = b.name}));
        if (!made) return made;
        return for_actor(std::move(*made), g.actor);
      });
  api.op<RecordingUpdateInput, dvr::Recording>(
      {.method = "PATCH",
       .path = "/api/live-tv/recordings/{id}",
       .id = "updateLiveTVRecording",
       .summary = "Change padding or prefer this recording over a pending clash",
       .tags = {"live-tv"},
       .errors = {403, 404, 422, 503}},
      [d](Call& call, const RecordingUpdateInput& in) -> Result<dvr::Recording> {
        const Context& ctx = call.ctx();
        const Gate g = TRY(gate(ctx, d));
        // Called for its refusal alone: a hidden recording answers 404 here, before the recorder
        // could answer 403 for somebody else's.
        TRY(visible(ctx, d, g, in.id));
        const auto& b = in.body;
        return answer(d.recordings.update(ctx, in.id, g.actor,
                                          {.pad_before = b.pad_before,
                                           .pad_after = b.pad_after,
                                           .prefer = b.prefer.value_or(false),
                                           .over = b.over.value_or("")}));
      });
  api.op<RecordingIdInput, NoBody>(
      {.method = "DELETE",
       .path = "/api/live-tv/recordings/{id}",
       .id = "cancelLiveTVRecording",
       .summary = "Cancel an upcoming recording or stop and keep its captured part",
       .tags = {"live-tv"},
       .errors = {403, 404, 503}},
      [d](Call& call, const RecordingIdInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        const Gate g = TRY(gate(ctx, d));
        TRY(visible(ctx, d, g, in.id));
        // Whether this actor may cancel it is the recorder's decision; visible has settled just
        // that they may see it.
        return done(d.recordings.cancel(ctx, in.id, g.actor));
      });
  api.op<RecordingFileDeleteInput, NoBody>(
      {.method = "DELETE",
       .path = "/api/live-tv/recordings/{id}/file",
       .id = "deleteLiveTVRecordingFile",
       .summary = "Delete only the file owned by a finished recording",
       .tags = {"live-tv"},
       .errors = {403, 404, 409, 422, 503}},
      [d](Call& call, const RecordingFileDeleteInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        const Gate g = TRY(gate(ctx, d));
        TRY(visible(ctx, d, g, in.id));
        // delete_recording isn't told who asks, so the right to delete has to be settled before
        // the call. It follows visible, so a person who can't see the recording gets 404 rather
        // than 403.
        if (!everyone_deletes(ctx, d)) TRY(require_admin(ctx));
        return done(d.recordings.delete_recording(ctx, in.id, in.record_again));
      });
  api.op<RecordingIdInput, dvr::RecordingRule>(
      {.method = "GET",
       .path = "/api/live-tv/recording-rules/{id}",
       .id = "getLiveTVRecordingRule",
       .summary = "A series or repeating manual recording rule",
       .tags = {"live-tv"},
       .errors = {403, 404, 503}},
      [d](Call& call, const RecordingIdInput& in) -> Result<dvr::RecordingRule> {
        const Context& ctx = call.ctx();
        const Gate g = TRY(gate(ctx, d));
        return answer(d.recordings.rule(ctx, in.id, g.actor));
      });
  api.op<RecordingRuleUpdateInput, dvr::RecordingRule>(
      {.method = "PATCH",
       .path = "/api/live-tv/recording-rules/{id}",
       .id = "updateLiveTVRecordingRule",
       .summary = "Change a series or repeating recording rule",
       .tags = {"live-tv"},
       .errors = {403, 404, 422, 503}},
      [d](Call& call, const RecordingRuleUpdateInput& in) -> Result<dvr::RecordingRule> {
        const Context& ctx = call.ctx();
        const Gate g = TRY(gate(ctx, d));
        const auto& b = in.body;
        // Fields go on without defaults, unlike when a recording is made, where a missing keep
        // becomes 0.
        return answer(d.recordings.update_rule(ctx, in.id, g.actor,
                                               {.new_only = b.new_only,
                                                .any_channel = b.any_channel,
                                                .keep = b.keep,
                                                .pad_before = b.pad_before,
                                                .pad_after = b.pad_after,
                                                .name = b.name}));
      });
  api.op<RecordingIdInput, NoBody>(
      {.method = "DELETE",
       .path = "/api/live-tv/recording-rules/{id}",
       .id = "deleteLiveTVRecordingRule",
       .summary = "Delete a recording rule, keeping finished and running recordings",
       .tags = {"live-tv"},
       .errors = {403, 404, 503}},
      [d](Call& call, const RecordingIdInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        const Gate g = TRY(gate(ctx, d));
        return done(d.recordings.delete_rule(ctx, in.id, g.actor));
      });
  api.op<NoInput, RecordingSettingsBody>(
      admin_op({.method = "GET",
                .path = "/api/settings/live-tv/recordings",
                .id = "getLiveTVRecordingSettings",
                .summary = "Recording folders, access, disk reserve and padding",
                .tags = {"live-tv"},
                .errors = {503}}),
      [d](Call& call, const NoInput&) -> Result<RecordingSettingsBody> {
        return settings_body(TRY(d.recordings.settings(call.ctx())));
      });
  api.op<RecordingSettingsInput, RecordingSettingsBody>(
      admin_op({.method = "PUT",
                .path = "/api/settings/live-tv/recordings",
                .id = "setLiveTVRecordingSettings",
                .summary = "Configure household recording (admin)",
                .tags = {"live-tv"},
                .errors = {422, 503}}),
      [d](Call& call, const RecordingSettingsInput& in) -> Result<RecordingSettingsBody> {
        const Context& ctx = call.ctx();
        if (auto st = d.recordings.set_settings(ctx, settings_of(in.body)); !st)
          return fail(recording_error(st.error()));
        // The settings are read back rather than echoed, so the answer shows what the recorder
        // holds: a wakeSupported sent as true can come back false.
        return settings_body(TRY(d.recordings.settings(ctx)));
      });
}

}  // namespace vc::api
