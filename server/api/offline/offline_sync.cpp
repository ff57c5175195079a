// The device sync: what the device holds, the progress and marks it made
// offline (offline::apply_progress writes them), and every download the
// server has for the device in its state now.
#include <fmt/format.h>

#include "activity/device.h"
#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/viewer_link.h"
#include "api/offline/offline_routes.h"
#include "base/text.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "offline/download_state.h"
#include "offline/progress.h"

namespace vc::api {
namespace {

// completed is stored as a number, and only 1 counts as watched to the end.
OfflineWatchState watch_view(const db::WatchState& w) {
  return {.position_ms = w.position_ms,
          .duration_ms = w.duration_ms,
          .completed = w.completed == 1,
          .file_id = w.media_file_id,
          .updated_at = db::parse_time(w.updated_at)};
}

// The device's entries applied, each answered under its download and file.
Result<std::vector<OfflineSyncResult>> sync_progress(const Context& ctx, const OfflineDeps& d,
                                                     const OfflineSyncBody& b, int64_t user_id,
                                                     const access::Viewer& viewer, Time now) {
  // Entries are built in the order of the body, because the results are matched back to it by
  // position.
  std::vector<offline::ProgressEntry> entries;
  entries.reserve(b.progress.size());
  for (const OfflineSyncProgress& e : b.progress)
    entries.push_back({.download_id = e.download_id,
                       .file_id = e.file_id,
                       .position_ms = e.position_ms,
                       .duration_ms = e.duration_ms,
                       .watched = e.watched,
                       .at = e.at});
  const std::vector<offline::ProgressResult> applied =
      TRY(offline::apply_progress(ctx, d.queries, d.watch,
                                  {.user_id = user_id,
                                   .viewer = viewer,
                                   .entries = entries,
                                   .sent_at = b.sent_at,
                                   .server_time = now},
                                  d.log));
  std::vector<OfflineSyncResult> out;
  out.reserve(applied.size());
  // Relies on apply_progress giving one result per entry in the same order: applied[2] is answered
  // with the ids of b.progress[2]. Reordering or filtering either list would attach outcomes to
  // the wrong download.
  for (size_t i = 0; i < applied.size(); ++i) {
    // An entry without a download id is answered with an empty one; its file id still identifies
    // it.
    OfflineSyncResult r{.download_id = b.progress[i].download_id.value_or(""),
                        .file_id = b.progress[i].file_id,
                        .outcome = applied[i].outcome};
    if (applied[i].state) r.watch_state = watch_view(*applied[i].state);
    out.push_back(std::move(r));
  }
  return out;
}

// The order matters: validate, apply progress, settle access, store the device's reports, end
// transfers, then list. The list comes last so that it shows the result of all the writes before
// it.
Result<OfflineSync> sync(const Context& ctx, const OfflineDeps& d, const OfflineSyncInput& in) {
  const auth::User user = TRY(current_user(ctx));
  const OfflineSyncBody& b = in.body;
  if (trim(b.client.device_id).empty()) return fail(problem(422, "client.deviceId is required"));
  for (size_t i = 0; i < b.progress.size(); ++i) {
    // Equal flags mean both or neither were sent, and both cases are refused. Only positionMs
    // gives true == false and passes; positionMs with watched gives true == true and answers 422.
    // The index in the message counts from 0. This runs before anything is written, so one bad
    // entry rejects the whole sync.
    if (b.progress[i].position_ms.has_value() == b.progress[i].watched.has_value())
      return fail(problem(422, fmt::format("progress[{}] needs positionMs or watched", i)));
  }
  Clock& clock = d.clock != nullptr ? *d.clock : system_clock();
  const Time now = clock.now().utc();
  const playback::Client& c = b.client;
  // The device id is trimmed here as in the check above, so blanks around it do not reach the key.
  // That key decides below which rows belong to this device.
  const activity::Device device = activity::device_from(trim(c.device_id), c.name, c.product,
                                                        c.platform, c.version, in.user_agent);
  const access::Viewer viewer = viewer_param(ctx);
  OfflineSync out{.server_time = now};
  // Runs before the access check, so progress made offline is still handed in by a person who may
  // no longer download. It also lies outside the transaction below, whose rollback does not cover
  // it.
  out.progress = TRY(sync_progress(ctx, d, b, user.id, viewer, now));

  out.offline = person_may_download(ctx, d, user.is_admin);
  // Must come before the rows are read below, so that the reply is built from rows already
  // revoked. A failure here is only logged, but out.offline still goes into each download's state.
  if (!out.offline) revoke_for_access(ctx, d, user.id);

  // The device's reports and its synced stamp in one transaction: thousands
  // of single writes would each wait for the disk. A failure answers 500 and
  // the device's retry repeats a sync that changes nothing twice.
  std::vector<std::string> ended;
  TRY(d.queries.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // If the transaction body is run again, ids gathered by the earlier run must not remain.
    ended.clear();
    for (const OfflineSyncDownload& e : b.downloads) {
      auto row = tx.get_offline_download(ctx, e.id);
      // Ids that are not found, belong to someone else or belong to another device are skipped
      // without an error, so a stale entry does not block the rest of the sync.
      if (!row || row->user_id != user.id || row->device_key != device.key) continue;
      if (e.device_state == "removed") {
        TRY(tx.delete_offline_download(ctx, row->id));
        ended.push_back(row->public_id);
        // The row is gone, so the state updates below must not run for it.
        continue;
      }
      // A report without a size is written as 0.
      TRY(tx.set_offline_device_state(ctx, e.device_state, e.size_bytes.value_or(0), row->id));
      // Queued again by the device while the row says restart: this is the point where the
      // download starts over. Other device states leave a restart row waiting.
      if (e.device_state == "queued" && row->state == "restart")
        TRY(tx.restart_offline_download(ctx, row->id));
      // A copy the device holds whole needs its session no longer.
      if (e.device_state == "downloaded") ended.push_back(row->public_id);
    }
    // Runs even when the device reported no downloads, and its status decides whether the
    // transaction succeeds.
    return tx.touch_device_offline_downloads(ctx, user.id, device.key);
  }));
  // Only after the transaction has succeeded: stopping a session cannot be rolled back, and a
  // failed sync returns above with the transfers untouched.
  for (const std::string& id : ended) end_transfer(id, d);

  for (const db::OfflineDownload& dl :
       TRY(d.queries.get<db::OfflineDownloadQueries>().list_device_offline_downloads(ctx, user.id,
                                                                                     device.key))) {
    const offline::DownloadState st =
        TRY(offline::download_state(ctx, d.queries, out.offline, viewer, dl));
    OfflineDownload v = offline_view(st, dl);
    // For a hidden title only the type is kept; its ids, names and artwork are dropped, while the
    // download's own state stays so that the device can still act on it.
    if (st.hidden) v.item = OfflineItem{.type = v.item.type};
    out.downloads.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// The handler holds its own copy of d, but that copy still refers to the settings, the access
// service, the watch service and the clock, which must outlive the routes.
void register_offline_sync(Api& api, const OfflineDeps& d) {
  api.op<OfflineSyncInput, OfflineSync>(
      {.method = "POST",
       .path = "/api/offline/sync",
       .id = "syncOffline",
       .summary = "Sync a device's downloads and offline progress",
       .description =
           "The device says what it holds and sends the progress and marks it made offline, "
           "each with when it happened (corrected by sentAt against the server's clock). The "
           "newest local change wins: an entry older than a play or mark made since on the "
           "server is dropped (newer). Offline viewing changes watch state only, never "
           "History. The reply lists every download of this device with its state. 401 when "
           "the device was signed out, which means delete every download.",
       .tags = {"offline"},
       .errors = {401, 422}},
      [d](Call& call, const OfflineSyncInput& in) { return sync(call.ctx(), d, in); });
}

}  // namespace vc::api
