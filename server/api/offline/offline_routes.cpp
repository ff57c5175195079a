/*
 * Answers the offline download operations: the household setting, the plan, creation, the list,
 * removal and the media token. Plan and create share a path: check the person, fetch the file,
 * then run the playback decision, once for each quality allowed or once for the quality asked.
 * Create stores that decision's outcome as a record, and list, remove and token later work from
 * the stored record and judge the person again. State lives in the database and in the shared
 * transfers, and the handlers keep none between calls. register_offline wires it all up and fills
 * in the clock before the sync and media routes get their dependencies.
 */
#include "api/offline/offline_routes.h"

#include <fmt/format.h>

#include "access/service.h"
#include "activity/device.h"
#include "activity/play_start.h"
#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/start_answers.h"
#include "api/frame/viewer_link.h"
#include "auth/request_credentials.h"
#include "auth/service.h"
#include "base/json.h"
#include "base/text.h"
#include "db/errors.h"
#include "db/queries.h"
#include "offline/access.h"
#include "playback/keyframes/keyframes.h"
#include "playback/sessions/manager.h"
#include "playstart/downloads.h"
#include "playstart/extras.h"
#include "playstart/playable_file.h"
#include "preferences/preferences.h"
#include "settings/store.h"
#include "watchstate/file_items.h"

namespace vc::api {
namespace {

constexpr std::string_view kTag = "offline";
// Plan and create refuse with the same words, so an app sees one answer whichever it asks first.
constexpr std::string_view kOffForYou = "downloads are off for you on this server";
// Used both for an id that has no record and for a record of someone else, so the two can't be
// told apart by the text.
constexpr std::string_view kNotFound = "download not found";
// Playback resumes this long before the stored position, and never before the start: a position of
// 65000 gives 60000, one of 2000 gives 0.
constexpr int64_t kResumeLeadMs = 5000;

// The path id's form, answered the way the frame answers any other rule.
Status check_id(std::string_view id) {
  // Remove and token run this before they read the record, so a malformed id gets 422 and only a
  // well-formed one can get 404.
  if (offline_id(id)) return ok();
  return fail(problem(422, "validation failed",
                      {{.message = "expected string to match pattern ^[a-z2-7]{16}$",
                        .location = "path.id",
                        .value = json::value(std::string(id))}}));
}

// The height a person's maximum quality caps the plan at; 0 for none.
int64_t quality_cap(const access::Viewer& v) {
  // Plan compares this with the numeric quality names, so a cap of 720 is a height in the same
  // unit as the step "720".
  return v.max_height();
}

// With no preferences source configured the defaults stand in and the decision still runs; a
// failed load, by contrast, ends the request.
Result<preferences::Preferences> preferences(const Context& ctx, const OfflineDeps& d,
                                             int64_t user_id) {
  if (!d.start.preferences) return preferences::Preferences{};
  return d.start.preferences->load(ctx, user_id);
}

// Plan and create both fetch the file here, so they refuse the same files. The viewer goes into
// the lookup, and its failure is turned into the HTTP answer by start_answer. Extras are refused
// with 409 only after that lookup has succeeded.
Result<playstart::PlayableFile> downloadable_file(const Context& ctx, const OfflineDeps& d,
                                                  int64_t file_id) {
  auto pf = playstart::playable_file(ctx, file_id, viewer_param(ctx), d.start);
  if (!pf) return fail(start_answer(pf.error()));
  if (pf->file.extra_kind) return fail(problem(409, "trailers aren't downloaded"));
  return std::move(*pf);
}

// The stored request: the playback request's keys and the file's id.
Result<std::string> stored_request(const playback::Request& req, int64_t file_id) {
  // The request is encoded and parsed again to get an object that takes one more key. The file's
  // id has to be inside the stored text, because the record's own file reference can be empty once
  // the file is gone.
  auto v = TRY(json::parse(json::encode(req)));
  v.as_object()["fileId"] = file_id;
  return json::serialize(v);
}

// Nothing is stored or started here. Permission comes before the file lookup, so a person who may
// not download gets 403 whether or not the file exists.
Result<OfflinePlan> plan(const Context& ctx, const OfflineDeps& d, const OfflinePlanInput& in) {
  const auth::User user = TRY(current_user(ctx));
  if (!person_may_download(ctx, d, user.is_admin))
    return fail(problem(403, std::string(kOffForYou)));
  const playstart::PlayableFile pf = TRY(downloadable_file(ctx, d, in.id));
  const preferences::Preferences prefs = TRY(preferences(ctx, d, user.id));
  const access::Viewer viewer = viewer_param(ctx);
  OfflinePlan out{.file_id = pf.file.id, .duration_ms = pf.info.duration_ms};
  const int64_t cap = quality_cap(viewer);
  for (std::string_view q : playstart::kDownloadQualities) {
    // "original" is kept under any cap. The others go only when strictly above it: with a cap of
    // 720, "1080" is skipped while "720" and "480" stay. A name that doesn't parse as a number
    // counts as 0 and is kept.
    if (q != "original" && cap > 0 && parse_int(q).value_or(0) > cap) continue;
    // The request is built anew on each pass because it is moved into the decision below.
    playback::Request req{.profile = playstart::step_profile(q, in.body.profile),
                          .playlist = "vod"};
    // The second value, the request as decided, is dropped: only create has a use for it, since it
    // stores one.
    auto [decision, _] = playstart::offline_decide_preferred(
        ctx, pf.info, prefs.audio.languages, d.start, viewer, pf.file, std::move(req));
    // A size is exact only when the whole file is sent as it is; with any other protocol it is
    // marked as an estimate.
    out.qualities.push_back(OfflineQuality{
        .quality = std::string(q),
        .mode = std::string(playback::mode_text(decision.mode)),
        .protocol = decision.protocol,
        .size_bytes = playstart::download_size(decision, pf.info.duration_ms, pf.file.size),
        .size_estimated = decision.protocol != "file",
        .reasons = decision.reasons,
        .video = decision.video,
        .audio = decision.audio});
    // Track lists are given once for the whole plan, from the "original" step, which the cap never
    // removes.
    if (q == "original") {
      out.audio_tracks = decision.audio_tracks;
      out.subtitles = decision.subtitles;
    }
  }
  return out;
}

// The order matters: every refusal comes before the transaction, ending the old transfers comes
// after it, and the answer is built from the stored row. A failure before the commit therefore
// leaves the device's earlier download and its session as they were.
Result<OfflineDownload> create(Call& call, const OfflineDeps& d, const CreateOfflineInput& in) {
  const Context& ctx = call.ctx();
  const auth::User user = TRY(current_user(ctx));
  if (!person_may_download(ctx, d, user.is_admin))
    return fail(problem(403, std::string(kOffForYou)));
  // Trimmed before the check, so an id of blanks is refused like an empty one. Replacement goes by
  // device, so each record needs a device key.
  const std::string device_key(trim(in.body.client.device_id));
  if (device_key.empty()) return fail(problem(422, "client.deviceId is required"));
  const playstart::PlayableFile pf = TRY(downloadable_file(ctx, d, in.id));
  const db::MediaFile& file = pf.file;
  // An absent and an empty quality both mean "original". The optional is dereferenced only when it
  // holds non-empty text.
  const std::string quality = in.body.quality.value_or("").empty() ? "original" : *in.body.quality;

  // The same profile step and "vod" playlist as in plan, plus the person's choice of audio,
  // subtitle and burn-in, so the decision can differ from the planned one when those are set.
  playback::Request req{.profile = playstart::step_profile(quality, in.body.profile),
                        .audio_index = in.body.audio_index,
                        .subtitle_id = in.body.subtitle_id.value_or(""),
                        .burn_in = in.body.burn_in.value_or(false),
                        .client = in.body.client,
                        .quality = quality,
                        .playlist = "vod"};
  const preferences::Preferences prefs = TRY(preferences(ctx, d, user.id));
  const access::Viewer viewer = viewer_param(ctx);
  // "asked" is the request the decision hands back, and that one is stored, not the one built
  // above, which has been moved from.
  auto [decision, asked] = playstart::offline_decide_preferred(
      ctx, pf.info, prefs.audio.languages, d.start, viewer, file, std::move(req));
  // Checked before anything is written, so a server without a transcoder keeps no record it
  // couldn't serve. A "file" download needs no transcoder and passes.
  if (decision.protocol == "hls" && !d.start.manager.available())
    return fail(problem(503, "transcoder not available"));
  const int64_t size = playstart::download_size(decision, pf.info.duration_ms, file.size);
  const std::string request = TRY(stored_request(asked, file.id));
  const watchstate::FileItems items = TRY(watchstate::items_for_file(ctx, d.queries, file));
  const activity::Item item = activity::history_item(ctx, d.queries, file, d.log);
  const playback::Client& c = in.body.client;
  const activity::Device device =
      activity::device_from(device_key, c.name, c.product, c.platform, c.version, in.user_agent);

  // Everything but the public id is prepared before the transaction opens, which keeps the
  // transaction to the list, delete and insert. The file's size and time are stored so that a
  // later change of the file can be noticed. A file with several items is recorded under the
  // first.
  db::CreateOfflineDownloadParams p{.user_id = user.id,
                                    .device_key = device.key,
                                    .device_name = device.name,
                                    .media_file_id = file.id,
                                    .item_type = items.item_type,
                                    .item_id = items.item_ids.empty() ? 0 : items.item_ids.front(),
                                    .item = json::encode(item),
                                    .file_size = file.size,
                                    .file_mtime = file.mtime,
                                    .mode = std::string(playback::mode_text(decision.mode)),
                                    .quality = quality,
                                    .request = request,
                                    .size_bytes = size};
  // Type and id go together: without a type the id must be 0.
  if (items.item_type.empty()) p.item_id = 0;
  // Both are declared outside the lambda because they are filled inside the transaction and read
  // after it.
  db::OfflineDownload row;
  std::vector<std::string> replaced;
  // Listing, deleting and inserting share one transaction, so two creations at once for one device
  // and file leave one record and not two.
  TRY(d.queries.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // The device's earlier downloads of this file go with the new one; their
    // ids are noted so their sessions end once this commits.
    for (const db::OfflineDownload& old :
         TRY(tx.list_device_offline_downloads(ctx, user.id, device.key))) {
      // Only records of this file are noted; the device's downloads of other files keep their
      // sessions.
      if (old.media_file_id == file.id) replaced.push_back(old.public_id);
    }
    TRY(tx.delete_device_file_downloads(ctx, user.id, device.key, file.id));
    p.public_id = TRY(offline::new_id());
    row = TRY(tx.create_offline_download(ctx, p));
    return ok();
  }));
  // Done only after the transaction has succeeded: when it fails, the TRY returns first and the
  // earlier transfers go on.
  for (const std::string& id : replaced) end_transfer(id, d);

  // The decision's own address is replaced by the download's route, chosen from the stored mode.
  // The protocol is set along with it, and the branch below relies on the new value.
  std::tie(decision.url, decision.protocol) = offline_url(row.public_id, row.mode);
  // Creating a download opens no playback session, so the answer carries neither a play id nor a
  // session id.
  decision.play_id.clear();
  decision.session_id.clear();
  decision.start_ms = 0;
  if (decision.protocol == "hls") {
    decision.playlist = "vod";
    decision.mime_type = "application/vnd.apple.mpegurl";
    // The master playlist waits for the keyframe scan; start it now.
    if (decision.video.copy) (void)d.start.keyframes.get(ctx, file.path, file.size, file.mtime);
  }
  // Image subtitles keep the address they had. The rest point at the download's own route, and
  // anything but "ass" is offered as WebVTT: a track "s2" in another text format ends in
  // "subtitles/s2.vtt".
  for (playback::SubtitleTrack& t : decision.subtitles) {
    if (t.format == "image") continue;
    t.url = fmt::format("/api/offline/{}/subtitles/{}.{}", row.public_id, t.id,
                        t.format == "ass" ? "ass" : "vtt");
  }
  playstart::prepare_subtitles(pf, decision, playback::sidecars_for(*d.start.sidecars, file.path),
                               d.start);
  playstart::add_markers(ctx, pf, viewer, decision, d.start);
  // Stays 0 when there is no watch state or the title was finished.
  decision.resume_ms = 0;
  if (auto w = watchstate::watch_for_file(ctx, d.queries, user.id, file, d.log);
      w && w->completed != 1)
    decision.resume_ms = std::max<int64_t>(0, w->position_ms - kResumeLeadMs);

  // The record was inserted a moment ago, so its state is taken straight from the row without the
  // checks that list and token make.
  offline::DownloadState st{.state = row.state};
  OfflineDownload view = offline_view(st, row);
  // Moved in last, because the view above is built from the row alone and the decision isn't read
  // again afterwards.
  view.decision = std::move(decision);
  d.log.info("offline download made", {{"download", row.public_id},
                                       {"file", file.id},
                                       {"user", user.id},
                                       {"device", row.device_name},
                                       {"mode", row.mode},
                                       {"quality", row.quality}});
  return view;
}

// Has two branches: the person's own downloads, with hidden ones left out, and everyone's for an
// admin, with hidden ones kept and shown in their state.
Result<OfflineDownloadList> list(const Context& ctx, const OfflineDeps& d,
                                 const ListOfflineInput& in) {
  const auth::User user = TRY(current_user(ctx));
  OfflineDownloadList out;
  const bool all = in.all.value_or(false);
  // While seeing_as is set, the answer is an empty list, or a refusal for all=true, and no
  // download is read.
  if (seeing_as(ctx) != 0) {
    if (all) return fail(problem(403, "admin only"));
    return out;
  }
  // A lambda, so the transfers are read after the records. 0 asks for everyone's.
  const auto transfers = [&] { return d.transfers->list(all ? 0 : user.id); };
  if (all) {
    if (!user.is_admin) return fail(problem(403, "admin only"));
    // Read once and applied to every row, so one answer judges all owners by the same setting.
    const std::string access = offline::access_setting(ctx, &d.settings);
    // One viewer per owner, read once however many downloads they hold.
    std::map<int64_t, access::Viewer> viewers;
    for (const db::ListAllOfflineDownloadsRow& r :
         TRY(d.queries.get<db::OfflineDownloadQueries>().list_all_offline_downloads(ctx))) {
      const db::OfflineDownload& dl = r.offline_download;
      const bool admin = r.user_is_admin == 1;
      auto it = viewers.find(dl.user_id);
      if (it == viewers.end()) {
        it = viewers.emplace(dl.user_id, TRY(d.access.viewer_for(ctx, dl.user_id, admin))).first;
      }
      // Judged by the owner's rights and limits, not the asking admin's; otherwise a withdrawn
      // download would look ready to an admin.
      const offline::DownloadState st = TRY(offline::download_state(
          ctx, d.queries, offline::may_download(access, admin), it->second, dl));
      OfflineDownload v = offline_view(st, dl);
      v.user = OfflineUser{.id = dl.user_id, .name = r.user_name};
      v.revoked_by_name = r.revoked_by_name;
      out.items.push_back(std::move(v));
    }
    // The first argument lets the view show the network address. It is fixed here because only
    // admins reach this loop.
    for (const offline::Transfer& t : transfers())
      out.transfers.push_back(transfer_view(true, d, t));
    return out;
  }
  const bool may = person_may_download(ctx, d, user.is_admin);
  const access::Viewer viewer = viewer_param(ctx);
  // Ids of the downloads left out, kept so the transfers loop below can drop theirs as well;
  // without it a running transfer would still name a hidden title.
  std::set<std::string> hidden;
  for (const db::OfflineDownload& dl :
       TRY(d.queries.get<db::OfflineDownloadQueries>().list_user_offline_downloads(ctx, user.id))) {
    const offline::DownloadState st = TRY(offline::download_state(ctx, d.queries, may, viewer, dl));
    if (st.hidden) {
      hidden.insert(dl.public_id);
      continue;
    }
    OfflineDownload v = offline_view(st, dl);
    v.user = OfflineUser{.id = user.id, .name = user.name};
    out.items.push_back(std::move(v));
  }
  for (const offline::Transfer& t : transfers()) {
    if (hidden.contains(t.info.record)) continue;
    out.transfers.push_back(transfer_view(user.is_admin, d, t));
  }
  return out;
}

// The record of that public id when it is the person's (or, for `any`,
// anyone's); 404 otherwise.
Result<db::OfflineDownload> record_of(const Context& ctx, const OfflineDeps& d,
                                      const std::string& id) {
  auto row = d.queries.get<db::OfflineDownloadQueries>().get_offline_download(ctx, id);
  if (!row) {
    // Only a missing row becomes 404. Any other database error is passed on as it is and not
    // reported as a missing download.
    if (row.error().is(db::kNoRows)) return fail(problem(404, std::string(kNotFound)));
    return fail(std::move(row).error());
  }
  return std::move(*row);
}

// Has two outcomes: the owner's plain removal deletes the record, while an admin's act on someone
// else's, or with revoke on their own, keeps it as revoked so the device can still learn of it.
Result<NoBody> remove(const Context& ctx, const OfflineDeps& d, const DeleteOfflineInput& in) {
  const auth::User user = TRY(current_user(ctx));
  TRY(check_id(in.id));
  const db::OfflineDownload row = TRY(record_of(ctx, d, in.id));
  const bool own = row.user_id == user.id;
  // Someone else's download is answered like a missing one, so the answer doesn't confirm that the
  // id exists.
  if (!own && !user.is_admin) return fail(problem(404, std::string(kNotFound)));
  if (!own || in.revoke.value_or(false)) {
    // Someone else's record is already limited to admins above; this also stops an owner who isn't
    // an admin from using revoke on their own.
    TRY(require_admin(ctx));
    TRY(d.queries.get<db::OfflineDownloadQueries>().revoke_offline_download(ctx, "admin", user.id,
                                                                            row.id));
    d.log.info("offline download revoked", {{"download", row.public_id}, {"by", user.id}});
  } else {
    TRY(d.queries.get<db::OfflineDownloadQueries>().delete_offline_download(ctx, row.id));
  }
  // Runs for both outcomes and after the record has changed, so a session ended here isn't ended
  // for a removal that failed.
  end_transfer(row.public_id, d);
  return NoBody{};
}

Result<OfflineToken> token(const Context& ctx, const OfflineDeps& d, const OfflineIDInput& in) {
  const auth::User user = TRY(current_user(ctx));
  TRY(check_id(in.id));
  // Empty when the request came with something other than a session, such as a media token or
  // another download's token. Those get a 401 that says what to use.
  const std::string session = auth::session_token_from(ctx);
  if (session.empty())
    return fail(problem(401, "sign in with the device's session to get an offline token"));
  const db::OfflineDownload row = TRY(record_of(ctx, d, in.id));
  if (row.user_id != user.id) return fail(problem(404, std::string(kNotFound)));
  const bool may = person_may_download(ctx, d, user.is_admin);
  // A change of the setting doesn't touch records by itself; the refusal is written here. The row
  // read above is now out of date, but "may" is handed to the state check, so the answer is still
  // "revoked".
  if (!may) revoke_for_access(ctx, d, user.id);
  const offline::DownloadState st =
      TRY(offline::download_state(ctx, d.queries, may, viewer_param(ctx), row));
  // A record in state "ready" or "restart" gives no refusal and goes on to the token.
  if (auto refusal = offline_state_error(st)) return fail(std::move(*refusal));
  // The token is issued from the session and for this one record's public id, so it can't be used
  // for another download.
  auto issued = d.auth->issue_offline_token(ctx, session, row.public_id);
  if (!issued) return fail(problem(401, "sign in required"));
  return OfflineToken{
      .token = issued->token, .expires_at = issued->expires_at.utc(), .param = "access_token"};
}

}  // namespace

void register_offline(Api& api, Router& router, const OfflineDeps& deps) {
  // A copy, so the clock can be filled in without changing the caller's set. Each handler below
  // captures this copy by value and so doesn't depend on the local variable after the function
  // returns.
  OfflineDeps d = deps;
  if (d.clock == nullptr) d.clock = &system_clock();

  api.op<NoInput, OfflineSettings>(
      admin_op({.method = "GET",
                .path = "/api/settings/offline",
                .id = "getOfflineSettings",
                .summary = "Who may download to watch offline (admin)",
                .tags = {std::string(kTag)}}),
      [d](Call& call, const NoInput&) -> Result<OfflineSettings> {
        return OfflineSettings{.access = offline::access_setting(call.ctx(), &d.settings)};
      });
  api.op<OfflineSettingsInput, OfflineSettings>(
      admin_op({.method = "PUT",
                .path = "/api/settings/offline",
                .id = "updateOfflineSettings",
                .summary = "Change who may download to watch offline (admin)",
                .description = "Someone who may no longer download keeps their downloads until "
                               "their device next syncs, which deletes them.",
                .tags = {std::string(kTag)},
                .errors = {422}}),
      [d](Call& call, const OfflineSettingsInput& in) -> Result<OfflineSettings> {
        const std::string& v = in.body.access;
        // Checked against the exact three words before the store is touched, so "all" or an empty
        // text gets 422 and the old value stands.
        if (v != "none" && v != "admins" && v != "everyone")
          return fail(problem(422, "access is none, admins or everyone"));
        TRY(d.settings.set(call.ctx(), offline::kAccessKey, v));
        // Read back through the same function the other handlers use, so the answer shows the
        // setting in force.
        return OfflineSettings{.access = offline::access_setting(call.ctx(), &d.settings)};
      });
  api.op<OfflinePlanInput, OfflinePlan>(
      {.method = "POST",
       .path = "/api/files/{id}/offline/plan",
       .id = "planOfflineDownload",
       .summary = "How a file would download at each quality",
       .description = "Runs the playback decision for the device's profile at each download "
                      "quality, as createOfflineDownload would, with each one's size (the "
                      "file's, or about this much). Starts nothing. 403 when this person may not "
                      "download.",
       .tags = {std::string(kTag)},
       .errors = {403, 404, 409}},
      [d](Call& call, const OfflinePlanInput& in) { return plan(call.ctx(), d, in); });
  api.op<CreateOfflineInput, OfflineDownload>(
      {.method = "POST",
       .path = "/api/files/{id}/offline",
       .id = "createOfflineDownload",
       .summary = "Download a file to watch offline",
       .description =
           "Records the download for this person and device and answers with the URL to fetch "
           "and the decision the offline player needs. A device downloading a file again "
           "replaces its earlier download of it. protocol file: fetch url with Range. protocol "
           "hls: fetch the master playlist, its media playlists, the init segment and every "
           "segment in order; the master answers 503 with Retry-After while the file's "
           "keyframes are read, and segments 503 with Retry-After while the transcoder is busy. "
           "Every fetch carries an offline token (createOfflineToken). 403 when this person may "
           "not download.",
       .tags = {std::string(kTag)},
       .status = 201,
       .errors = {403, 404, 409, 422, 503}},
      [d](Call& call, const CreateOfflineInput& in) { return create(call, d, in); });
  api.op<ListOfflineInput, OfflineDownloadList>(
      {.method = "GET",
       .path = "/api/offline/downloads",
       .id = "listOfflineDownloads",
       .summary = "Downloads and what is being downloaded now",
       .description = "Your downloads on every device, newest first; admins may ask for "
                      "everyone's with all=true (Activity › Downloads), from any network, as "
                      "with other activity.",
       .tags = {std::string(kTag)},
       .errors = {403}},
      [d](Call& call, const ListOfflineInput& in) { return list(call.ctx(), d, in); });
  api.op<DeleteOfflineInput, NoBody>(
      {.method = "DELETE",
       .path = "/api/offline/downloads/{id}",
       .id = "deleteOfflineDownload",
       .summary = "Remove or revoke a download",
       .description = "The owner's app removes its record once the copy is gone from the "
                      "device. An admin revokes anyone else's (or, with revoke=true, their own): "
                      "the record stays, revoked, and the device deletes the copy when it next "
                      "syncs.",
       .tags = {std::string(kTag)},
       .status = 204,
       .errors = {403, 404}},
      [d](Call& call, const DeleteOfflineInput& in) { return remove(call.ctx(), d, in); });
  // The operation's id comes from the shared constant because the sign-in layer recognises this
  // operation by it; a literal here could drift from it.
  api.op<OfflineIDInput, OfflineToken>(
      {.method = "POST",
       .path = "/api/offline/downloads/{id}/token",
       .id = std::string(kOfflineTokenOperation),
       .summary = "Get a token for one download's media",
       .description = "With the device's session. The token opens this download's routes only, "
                      "for a few hours; ask again while the download stands. 403 when it was "
                      "revoked or this person may no longer download, 410 when its file was "
                      "replaced or deleted.",
       .tags = {std::string(kTag)},
       .errors = {401, 403, 404, 410}},
      [d](Call& call, const OfflineIDInput& in) { return token(call.ctx(), d, in); });
  // These get the completed copy, not the caller's set, so their clock is never null.
  register_offline_sync(api, d);
  register_offline_media(router, d);
}

}  // namespace vc::api
