// The device sync: what the device holds, the progress and marks it made
// offline (each stamped by its own clock, corrected against the server's),
// and every download the server has for the device in its state now.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <numeric>

#include "access/file_checks.h"
#include "activity/device.h"
#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/viewer_link.h"
#include "api/offline/offline_routes.h"
#include "api/watch/watch_routes.h"
#include "base/text.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"

namespace vc::api {
namespace {

// Download records read while applying progress, by public id; an absent
// or foreign record is remembered as none.
using RecordCache = std::map<std::string, std::optional<db::OfflineDownload>>;

struct Applied {
  std::string outcome;
  std::optional<OfflineWatchState> state;
};

Result<Applied> apply_offline(const Context& ctx, Time at, RecordCache& cache, const OfflineDeps& d,
                              const auth::User& user, const access::Viewer& viewer,
                              const OfflineSyncProgress& e) {
  const OfflineReads& q = d.queries;
  auto f = q.get<db::MediaFileQueries>().get_media_file(ctx, e.file_id);
  if (!f) {
    if (f.error().is(db::kNoRows)) return Applied{"unavailable", {}};
    return fail(std::move(f).error());
  }
  if (!access::file_seen_by(ctx, q, viewer, *f)) return Applied{"unavailable", {}};
  if (e.download_id && !e.download_id->empty()) {
    auto it = cache.find(*e.download_id);
    if (it == cache.end()) {
      std::optional<db::OfflineDownload> rec;
      auto row = q.get<db::OfflineDownloadQueries>().get_offline_download(ctx, *e.download_id);
      if (row && row->user_id == user.id)
        rec = std::move(*row);
      else if (!row && !row.error().is(db::kNoRows))
        return fail(std::move(row).error());
      it = cache.emplace(*e.download_id, std::move(rec)).first;
    }
    if (it->second) {
      // A replaced or revoked copy may still be watched until the device
      // deletes it; only a gone one has nothing left to count against.
      const OfflineStatus st = TRY(offline_state(ctx, q, true, viewer, *it->second));
      if (st.state == "gone") return Applied{"unavailable", {}};
    }
  }
  const watchstate::FileItems items = TRY(watchstate::items_for_file(ctx, q, *f));
  if (items.item_type.empty() || items.item_ids.empty()) return Applied{"unavailable", {}};
  if (d.watch == nullptr) return Applied{"unavailable", {}};
  std::vector<watchstate::Outcome> outcomes;
  if (e.watched) {
    outcomes = TRY(
        d.watch->mark_at(ctx, user.id, items.item_type, items.item_ids,
                         *e.watched ? watchstate::Mark::Watched : watchstate::Mark::Unwatched, at));
  } else {
    int64_t duration = e.duration_ms.value_or(0);
    if (duration == 0) duration = f->duration_ms.value_or(0);
    int64_t position = *e.position_ms;
    bool completed = false;
    if (duration > 0 &&
        position >= watched_point(ctx, q, f->id, duration, activity::WatchedPoint{}, d.log)) {
      completed = true;
      position = 0;
    }
    outcomes = TRY(d.watch->report_at(ctx, at,
                                      watchstate::ProgressReport{.user_id = user.id,
                                                                 .item_type = items.item_type,
                                                                 .item_ids = items.item_ids,
                                                                 .file_id = f->id,
                                                                 .position_ms = position,
                                                                 .duration_ms = duration,
                                                                 .completed = completed}));
  }
  Applied out;
  out.outcome = "unavailable";
  if (std::find(outcomes.begin(), outcomes.end(), watchstate::Outcome::Applied) != outcomes.end()) {
    out.outcome = "applied";
  } else if (!outcomes.empty()) {
    out.outcome = std::string(watchstate::outcome_text(outcomes.front()));
  }
  auto w = q.get<db::WatchStateQueries>().get_watch_state(ctx, user.id, items.item_type,
                                                          items.item_ids.front());
  if (w) {
    out.state = OfflineWatchState{.position_ms = w->position_ms,
                                  .duration_ms = w->duration_ms,
                                  .completed = w->completed == 1,
                                  .file_id = w->media_file_id,
                                  .updated_at = db::parse_time(w->updated_at)};
  } else if (!w.error().is(db::kNoRows)) {
    return fail(std::move(w).error());
  }
  return out;
}

}  // namespace

// Applies every entry in the order it happened; the results keep the order
// sent.
Status sync_progress(const Context& ctx, std::span<const OfflineSyncProgress> entries, Time sent_at,
                     const OfflineDeps& d, const auth::User& user, const access::Viewer& viewer,
                     Time server_time, std::vector<OfflineSyncResult>& results) {
  const Duration offset = sent_at.is_zero() ? Duration{0} : server_time.since(sent_at);
  std::vector<Time> at(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    at[i] = entries[i].at.add(offset);
    if (at[i] > server_time) at[i] = server_time;
  }
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return at[a] < at[b]; });
  results.resize(entries.size());
  RecordCache cache;
  for (size_t i : order) {
    const OfflineSyncProgress& e = entries[i];
    OfflineSyncResult r{
        .download_id = e.download_id.value_or(""), .file_id = e.file_id, .outcome = "unavailable"};
    Applied a = TRY(apply_offline(ctx, at[i], cache, d, user, viewer, e));
    if (!a.outcome.empty()) {
      r.outcome = std::move(a.outcome);
      r.watch_state = std::move(a.state);
    }
    results[i] = std::move(r);
  }
  return ok();
}

namespace {

Result<OfflineSync> sync(const Context& ctx, const OfflineDeps& d, const OfflineSyncInput& in) {
  const auth::User user = TRY(current_user(ctx));
  const OfflineSyncBody& b = in.body;
  if (trim(b.client.device_id).empty()) return fail(problem(422, "client.deviceId is required"));
  for (size_t i = 0; i < b.progress.size(); ++i) {
    if (b.progress[i].position_ms.has_value() == b.progress[i].watched.has_value())
      return fail(problem(422, fmt::format("progress[{}] needs positionMs or watched", i)));
  }
  Clock& clock = d.clock != nullptr ? *d.clock : system_clock();
  const Time now = clock.now().utc();
  const playback::Client& c = b.client;
  const activity::Device device = activity::device_from(trim(c.device_id), c.name, c.product,
                                                        c.platform, c.version, in.user_agent);
  const access::Viewer viewer = viewer_param(ctx);
  OfflineSync out{.server_time = now};
  TRY(sync_progress(ctx, b.progress, b.sent_at, d, user, viewer, now, out.progress));

  out.offline = person_may_download(ctx, d, user.is_admin);
  if (!out.offline) revoke_for_access(ctx, d, user.id);

  // The device's reports and its synced stamp in one transaction: thousands
  // of single writes would each wait for the disk. A failure answers 500 and
  // the device's retry repeats a sync that changes nothing twice.
  std::vector<std::string> ended;
  TRY(d.queries.transaction(ctx, [&](const db::Queries& tx) -> Status {
    ended.clear();
    for (const OfflineSyncDownload& e : b.downloads) {
      auto row = tx.get_offline_download(ctx, e.id);
      if (!row || row->user_id != user.id || row->device_key != device.key) continue;
      if (e.device_state == "removed") {
        TRY(tx.delete_offline_download(ctx, row->id));
        ended.push_back(row->public_id);
        continue;
      }
      TRY(tx.set_offline_device_state(ctx, e.device_state, e.size_bytes.value_or(0), row->id));
      if (e.device_state == "queued" && row->state == "restart")
        TRY(tx.restart_offline_download(ctx, row->id));
      // A copy the device holds whole needs its session no longer.
      if (e.device_state == "downloaded") ended.push_back(row->public_id);
    }
    return tx.touch_device_offline_downloads(ctx, user.id, device.key);
  }));
  for (const std::string& id : ended) end_transfer(id, d);

  for (const db::OfflineDownload& dl :
       TRY(d.queries.get<db::OfflineDownloadQueries>().list_device_offline_downloads(ctx, user.id,
                                                                                     device.key))) {
    const OfflineStatus st = TRY(offline_state(ctx, d.queries, out.offline, viewer, dl));
    OfflineDownload v = offline_view(st, dl);
    if (st.hidden) v.item = OfflineItem{.type = v.item.type};
    out.downloads.push_back(std::move(v));
  }
  return out;
}

}  // namespace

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
