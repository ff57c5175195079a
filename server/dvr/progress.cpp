// Viewers' places in recordings: kept per recording and person while the
// recording is not yet a library title, then carried into the titles'
// watch state, which from then on holds the place.
#include <algorithm>

#include "db/dvr_progress_reads.h"
#include "db/queries.h"
#include "dvr/service.h"

namespace vc::dvr {

namespace {

// The finished recording's length: the probed duration of its file when
// known, else the span from its capture's start to its end.
int64_t finished_ms(const db::MediaFileQueries& q, const Context& ctx, const Record& r) {
  if (r.rec.media_file_id) {
    auto f = q.get_media_file(ctx, *r.rec.media_file_id);
    if (f && f->duration_ms && *f->duration_ms > 0) return *f->duration_ms;
  }
  const Time begin = r.rec.started_at.value_or(r.rec.start);
  const Time end =
      r.rec.ended_at ? *r.rec.ended_at : r.rec.end.add(std::chrono::minutes(r.rec.pad_after));
  return std::max<int64_t>(0, end.unix_milli() - begin.unix_milli());
}

}  // namespace

Status Service::report_progress(const Context& ctx, int64_t user_id, std::string_view id,
                                int64_t position_ms, std::optional<int64_t> duration_ms) {
  if (position_ms < 0 || (duration_ms && *duration_ms < 0)) return fail(kInvalidRecordingRequest);
  std::lock_guard lock(mu_);
  const Record r = TRY(get_record(ctx, id));
  const Time t = now();
  const int64_t captured = recorded_ms(r.rec, t);
  // A report without a length refers to what has been captured; an
  // explicit length never reaches beyond it.
  const int64_t duration = duration_ms ? std::min(*duration_ms, captured) : captured;
  const db::LiveTvRecordingProgress row{.recording_id = r.rec.id,
                                        .user_id = user_id,
                                        .position_ms = std::min(position_ms, duration),
                                        .duration_ms = duration,
                                        .updated_at = t.unix_milli()};
  TRY(q_.get<db::RecordingQueries>().put_dvr_progress(ctx, row));
  if (r.rec.media_file_id) return transfer_progress(ctx, r);
  return ok();
}

Result<ViewerProgress> Service::progress(const Context& ctx, int64_t user_id,
                                         std::string_view id) const {
  auto own = q_.get<db::RecordingQueries>().get_dvr_progress(ctx, id, user_id);
  if (own) return ViewerProgress{.position_ms = own->position_ms, .duration_ms = own->duration_ms};
  if (!own.error().is(db::kNoRows)) return fail(own.error());
  const Record r = TRY(get_record(ctx, id));
  if (!r.rec.media_file_id) return ViewerProgress{};
  auto item = q_.get<db::FileItemQueries>().get_file_item(ctx, *r.rec.media_file_id);
  if (!item) {
    if (item.error().is(db::kNoRows)) return ViewerProgress{};
    return fail(item.error());
  }
  std::string type;
  int64_t item_id = 0;
  if (item->movie_id) {
    type = "movie";
    item_id = *item->movie_id;
  } else if (item->episode_id) {
    type = "episode";
    item_id = *item->episode_id;
  } else {
    return ViewerProgress{};
  }
  auto w = q_.get<db::WatchStateQueries>().get_watch_state(ctx, user_id, type, item_id);
  if (!w) {
    if (w.error().is(db::kNoRows)) return ViewerProgress{};
    return fail(w.error());
  }
  // A place made in another file of the title is not this recording's.
  if (w->media_file_id != r.rec.media_file_id) return ViewerProgress{};
  return ViewerProgress{.position_ms = w->position_ms, .duration_ms = w->duration_ms};
}

Result<std::string> Service::recording_of_file(const Context& ctx, int64_t media_file_id) const {
  json::array ids{media_file_id};
  for (const auto& row :
       TRY(q_.get<db::RecordingQueries>().list_dvr_file_metadata(ctx, json::serialize(ids))))
    if (row.recording.state != kDeleted) return row.recording.id;
  return fail(kRecordingNotFound);
}

Status Service::transfer_progress(const Context& ctx, const Record& r) {
  if (!r.rec.media_file_id || !watch_) return ok();
  const int64_t file_id = *r.rec.media_file_id;
  watchstate::ProgressReport report{.file_id = file_id};
  auto item = q_.get<db::FileItemQueries>().get_file_item(ctx, file_id);
  if (!item && !item.error().is(db::kNoRows)) return fail(item.error());
  if (item && item->movie_id) {
    report.item_type = "movie";
    report.item_ids = {*item->movie_id};
  } else {
    report.item_type = "episode";
    report.item_ids = TRY(q_.get<db::TitleQueries>().list_episode_ids_for_file(ctx, file_id));
  }
  // Matched to nothing yet: the places wait for the next linking pass.
  if (report.item_ids.empty()) return ok();
  const auto rows = TRY(db::list_dvr_progress(q_, ctx, r.rec.id));
  if (rows.empty()) return ok();
  const int64_t length = finished_ms(q_, ctx, r);
  for (const auto& row : rows) {
    report.user_id = row.user_id;
    report.position_ms = row.position_ms;
    report.duration_ms = std::max(row.duration_ms, length);
    // Made at the row's own time, so an older place never overwrites a
    // newer watch state.
    TRY(watch_->report_at(ctx, Time::from_unix_milli(row.updated_at), report));
    TRY(db::delete_dvr_progress_version(q_, ctx, row));
  }
  return ok();
}

}  // namespace vc::dvr
