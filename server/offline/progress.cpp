/*
 * Writes a batch of offline progress into watch state. apply_progress moves the device's times
 * onto the server's clock, sorts the entries by them and hands them one at a time to apply_one,
 * which checks the file, the download record and the items before it writes. A cache of download
 * records lives for one batch. An entry that cannot be applied gets an outcome of its own, while a
 * returned error ends the batch.
 */
#include "offline/progress.h"

#include <algorithm>
#include <map>
#include <numeric>

#include "access/file_checks.h"
#include "db/errors.h"
#include "offline/download_state.h"
#include "playback/decision/watched_point.h"
#include "segments/segment_store.h"
#include "watchstate/file_items.h"
#include "watchstate/service.h"

namespace vc::offline {
namespace {

// Download records read while applying progress, by public id; an absent
// or foreign record is remembered as none.
using RecordCache = std::map<std::string, std::optional<db::OfflineDownload>>;

constexpr std::string_view kUnavailable = "unavailable";

Result<ProgressResult> apply_one(const Context& ctx, Time at, RecordCache& cache,
                                 const ProgressReads& q, const watchstate::Service* watch,
                                 const ProgressInput& in, const ProgressEntry& e,
                                 const log::Logger& log) {
  const ProgressResult unavailable{.outcome = std::string(kUnavailable)};
  auto f = q.get<db::MediaFileQueries>().get_media_file(ctx, e.file_id);
  if (!f) {
    if (f.error().is(db::kNoRows)) return unavailable;
    return fail(std::move(f).error());
  }
  if (!access::file_seen_by(ctx, q, in.viewer, *f)) return unavailable;
  if (e.download_id && !e.download_id->empty()) {
    // One read of a record serves every entry that names it, but what the record means is worked
    // out anew for each.
    auto it = cache.find(*e.download_id);
    if (it == cache.end()) {
      std::optional<db::OfflineDownload> rec;
      auto row = q.get<db::OfflineDownloadQueries>().get_offline_download(ctx, *e.download_id);
      // Another person's record is cached as none, like a missing one, and the entry then counts
      // as if it named no download.
      if (row && row->user_id == in.user_id)
        rec = std::move(*row);
      else if (!row && !row.error().is(db::kNoRows))
        return fail(std::move(row).error());
      it = cache.emplace(*e.download_id, std::move(rec)).first;
    }
    if (it->second) {
      // A replaced or revoked copy may still be watched until the device
      // deletes it; only a gone one has nothing left to count against.
      const DownloadState st = TRY(download_state(ctx, q, true, in.viewer, *it->second));
      // The state was asked for with may_download true: false would answer "revoked" before the
      // file is looked at, and a gone one would pass here.
      if (st.state == "gone") return unavailable;
    }
  }
  const watchstate::FileItems items = TRY(watchstate::items_for_file(ctx, q, *f));
  if (items.item_type.empty() || items.item_ids.empty()) return unavailable;
  if (watch == nullptr) return unavailable;
  std::vector<watchstate::Outcome> outcomes;
  // A mark wins over a position: when watched is set, the sent position and length are not used.
  if (e.watched) {
    outcomes = TRY(
        watch->mark_at(ctx, in.user_id, items.item_type, items.item_ids,
                       *e.watched ? watchstate::Mark::Watched : watchstate::Mark::Unwatched, at));
  } else {
    // A sent length of 0 counts as absent. If the file has none either, it stays 0 and the
    // position cannot complete the title.
    int64_t duration = e.duration_ms.value_or(0);
    if (duration == 0) duration = f->duration_ms.value_or(0);
    int64_t position = e.position_ms.value_or(0);
    bool completed = false;
    // No play was tracked offline: the file's final credits say where it
    // counts as watched.
    if (duration > 0 &&
        position >= playback::watched_at(segments::active_segments(ctx, q, f->id, duration, log),
                                         duration)) {
      // A completed report carries position 0, not the place reached: with no credits known, 3700
      // of 4000 ms is past the 92 % point of 3680.
      completed = true;
      position = 0;
    }
    outcomes = TRY(watch->report_at(ctx, at,
                                    watchstate::ProgressReport{.user_id = in.user_id,
                                                               .item_type = items.item_type,
                                                               .item_ids = items.item_ids,
                                                               .file_id = f->id,
                                                               .position_ms = position,
                                                               .duration_ms = duration,
                                                               .completed = completed}));
  }
  // A file can hold several items. One applied item makes the entry applied, else the first item's
  // reason is given, and no outcomes at all leave it unavailable.
  ProgressResult out = unavailable;
  if (std::find(outcomes.begin(), outcomes.end(), watchstate::Outcome::Applied) != outcomes.end()) {
    out.outcome = "applied";
  } else if (!outcomes.empty()) {
    out.outcome = std::string(watchstate::outcome_text(outcomes.front()));
  }
  // Read after the write and also when the write was dropped, so the device learns what stands
  // now; of several items only the first is reported.
  auto w = q.get<db::WatchStateQueries>().get_watch_state(ctx, in.user_id, items.item_type,
                                                          items.item_ids.front());
  if (w) {
    out.state = std::move(*w);
  } else if (!w.error().is(db::kNoRows)) {
    return fail(std::move(w).error());
  }
  return out;
}

}  // namespace

Result<std::vector<ProgressResult>> apply_progress(const Context& ctx, ProgressReads q,
                                                   const watchstate::Service* watch,
                                                   const ProgressInput& in,
                                                   const log::Logger& log) {
  const std::span<const ProgressEntry> entries = in.entries;
  // A clock ten minutes slow gives an offset of plus ten minutes. The time the request took to
  // arrive is part of it.
  const Duration offset = in.sent_at.is_zero() ? Duration{0} : in.server_time.since(in.sent_at);
  std::vector<Time> at(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    at[i] = entries[i].at.add(offset);
    // Left in the future, a stamp would make changes that really come later look older than it.
    if (at[i] > in.server_time) at[i] = in.server_time;
  }
  // Indexes are sorted instead of entries, so that each result can go to the place its entry was
  // sent in.
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable, because entries with equal times, such as several held back to the server's time, must
  // keep the order they were sent in.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return at[a] < at[b]; });
  std::vector<ProgressResult> results(entries.size());
  RecordCache cache;
  for (size_t i : order)
    results[i] = TRY(apply_one(ctx, at[i], cache, q, watch, in, entries[i], log));
  return results;
}

}  // namespace vc::offline
