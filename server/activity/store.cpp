// The tracker's store: the plays row of a recorded play from its start to
// its end, grouping of resumed plays, the daily and monthly totals, and the
// closing, deleting and trimming of rows. Each multi-statement change is one
// transaction; the statistics generation rises only after a commit.
#include <fmt/format.h>

#include <set>

#include "activity/play.h"
#include "activity/tracker.h"
#include "db/queries.h"
#include "db/retry.h"
#include "db/time_text.h"

namespace vc::activity {
namespace {

// How long a play's record waits for a busy database: a start and a
// position update hold their request (or the tracker's tick) that long at
// most; a finish, which runs off any request, waits longer.
constexpr Duration kStartBusyBudget = std::chrono::seconds(10);
constexpr Duration kFinishBusyBudget = std::chrono::seconds(60);

}  // namespace

// What a resumed play may start before where the last one stopped and still
// continue its group.
constexpr int64_t kGroupSlackMs = 30000;

namespace {

int64_t whole_ms_of(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string json_text(const json::value& v) {
  return json::serialize(v);
}

template <class T>
std::string json_text_of(const T& v) {
  return json_text(json::to_value(v));
}

struct LocalTime {
  std::string day;
  int hour = 0;
  int weekday = 0;
};

// The server's zone at that instant.
LocalTime local_time(Time t) {
  const Time l = t.local();
  return {fmt::format("{:04}-{:02}-{:02}", l.year(), l.month(), l.day()), l.hour(), l.weekday()};
}

// The days of a list once each, in order, then each of their months.
Status rebuild_days(const Context& ctx, const db::Queries& tx,
                    const std::vector<std::string>& days) {
  std::set<std::string> seen;
  std::set<std::string> months;
  for (const auto& d : days) {
    if (!seen.insert(d).second) continue;
    TRY(tx.rebuild_day(ctx, d));
    months.insert(d.substr(0, 7));
  }
  for (const auto& m : months) TRY(tx.rebuild_month(ctx, m));
  return ok();
}

// Places a just-finished row in a group; the days whose totals changed.
Result<std::vector<std::string>> group(const Context& ctx, const db::Queries& tx, int64_t row,
                                       bool grouping) {
  auto f = TRY(tx.play_group_facts(ctx, row));
  std::vector<std::string> days{f.local_day};
  if (grouping && f.user_id) {
    auto prev = tx.previous_group(ctx, row, *f.user_id, f.history_item_id, f.started_at);
    if (!prev && !prev.error().is(db::kNoRows)) return std::unexpected(prev.error());
    if (prev && !prev->completed && f.start_position_ms >= prev->end_position_ms - kGroupSlackMs) {
      TRY(tx.join_group(ctx, row, *prev, f.played_ms));
      days.push_back(prev->local_day);
      return days;
    }
  }
  TRY(tx.own_group(ctx, row));
  return days;
}

// Rebuilds a group from its remaining finished rows; their days.
Result<std::vector<std::string>> regroup(const Context& ctx, const db::Queries& tx,
                                         int64_t group_id) {
  auto members = TRY(tx.group_members(ctx, group_id));
  std::vector<std::string> days;
  if (members.empty()) return days;
  TRY(tx.set_group(ctx, members));
  for (const auto& m : members) days.push_back(m.local_day);
  return days;
}

std::string id_array(std::span<const int64_t> ids) {
  json::array a;
  for (int64_t id : ids) a.emplace_back(id);
  return json_text(a);
}

db::PlayRowUpdate update_of(const Tracker::RowValues& v) {
  return db::PlayRowUpdate{
      .id = v.row,
      .state = v.state,
      .last_seen_at = db::format_time(v.last_seen),
      .played_ms = v.played_ms,
      .paused_ms = v.paused_ms,
      .buffering_ms = v.buffering_ms,
      .start_position_ms = v.start_pos,
      .end_position_ms = v.pos,
      .max_position_ms = v.max_pos,
      .duration_ms = v.duration_ms,
      .completed = v.completed,
      .mode = v.stream.mode,
      .reasons = json_text_of(v.stream.reasons),
      .source = json_text_of(v.stream.source),
      .stream = json_text_of(v.stream.stream),
      .encoder = v.stream.encoder,
      .quality = v.stream.quality,
      .bytes_sent = v.bytes,
      .auto_json = v.auto_json,
  };
}
}  // namespace

Result<std::pair<int64_t, int64_t>> Tracker::insert(const Context& ctx, const Play& p) {
  const std::string at = db::format_time(p.started_at);
  const std::string ip = p.ip ? p.ip->to_string() : "";
  const LocalTime local = local_time(p.started_at);
  int64_t row = 0;
  int64_t device_id = 0;
  const auto insert = [&](const db::Queries& tx) -> Status {
    if (!p.device.key.empty())
      device_id =
          TRY_WRAP(tx.upsert_device(ctx, p.user_id, p.device.key, p.device.name, p.device.product,
                                    p.device.platform, p.device.version, ip, at),
                   "upsert device");
    const Item& i = p.item;
    const int64_t history_item =
        TRY_WRAP(tx.upsert_history_item(
                     ctx,
                     db::HistoryItemRow{i.type, i.item_id, i.movie_id, i.show_id, i.library_id,
                                        i.title, i.show_title, i.season_number, i.episode_number,
                                        i.year, i.poster_path, i.art_path},
                     at),
                 "upsert history item");
    db::NewPlayRow r{
        .public_id = p.id,
        .user_id = p.user_id,
        .user_name = p.user_name,
        .device_id = device_id > 0 ? std::optional<int64_t>(device_id) : std::nullopt,
        .history_item_id = history_item,
        .media_file_id = p.file_id > 0 ? std::optional<int64_t>(p.file_id) : std::nullopt,
        .library_id = i.library_id,
        .item_type = i.type,
        .show_id = i.show_id,
        .state = p.state,
        .started_at = at,
        .start_position_ms = p.start_pos,
        .end_position_ms = p.pos,
        .max_position_ms = p.max_pos,
        .duration_ms = p.duration_ms,
        .mode = p.stream.mode,
        .reasons = json_text_of(p.stream.reasons),
        .source = json_text_of(p.stream.source),
        .stream = json_text_of(p.stream.stream),
        .encoder = p.stream.encoder,
        .quality = p.stream.quality,
        .ip = ip,
        .network = p.network,
        .local_day = local.day,
        .local_hour = local.hour,
        .local_weekday = local.weekday,
    };
    // The id may come back after its play ended (a replaced, reaped or
    // recovered play whose row was kept); the new play takes it over.
    TRY_WRAP(tx.release_play_public_id(ctx, p.id, p.user_id), "insert play");
    row = TRY_WRAP(tx.insert_play(ctx, r), "insert play");
    return ok();
  };
  // A play's record waits out a busy database rather than be lost.
  TRY(db::retry_busy(ctx, kStartBusyBudget, [&] { return queries_->transaction(ctx, insert); }));
  return std::pair{row, device_id};
}

void Tracker::write(const Context& ctx, const RowValues& v) {
  if (v.row == 0 || !queries_) return;
  auto st = db::retry_busy(ctx, kStartBusyBudget, [&] {
    return queries_->get<db::ActivityQueries>().update_play(ctx, update_of(v));
  });
  if (!st) log_.warn("could not save play", {{"row", v.row}, {"err", st.error()}});
}

Stream Tracker::last_stream(const Context& ctx, const std::string& public_id, int64_t user_id) {
  Stream s;
  if (!queries_) return s;
  auto row = queries_->get<db::ActivityQueries>().stored_stream(ctx, public_id, user_id);
  if (!row) return s;
  // A column that does not decode leaves its field empty.
  s.mode = row->mode;
  if (auto r = json::decode<std::vector<std::string>>(row->reasons)) s.reasons = std::move(*r);
  if (auto m = json::decode<MediaInfo>(row->source)) s.source = std::move(*m);
  if (auto m = json::decode<MediaInfo>(row->stream)) s.stream = std::move(*m);
  s.encoder = row->encoder;
  s.quality = row->quality;
  return s;
}

Status Tracker::finish_row(const Context& ctx, int64_t row, const RowValues* values, Time end,
                           std::string_view reason) {
  if (!queries_) return ok();
  const Config cfg = config();
  const int64_t min_ms = whole_ms_of(cfg.min_play);
  bool kept = false;
  const auto finish = [&](const db::Queries& tx) -> Status {
    if (values) TRY(tx.update_play(ctx, update_of(*values)));
    const auto facts = TRY(tx.play_keep_facts(ctx, row));
    if (!facts.completed && facts.played_ms < min_ms) return tx.delete_play(ctx, row);
    TRY(tx.stop_play_row(ctx, row, db::format_time(end), reason));
    const auto days = TRY(group(ctx, tx, row, cfg.group));
    TRY(rebuild_days(ctx, tx, days));
    kept = true;
    return ok();
  };
  // Off any request: a finished play waits as long as the database is busy
  // rather than be dropped.
  TRY(db::retry_busy(ctx, kFinishBusyBudget, [&] { return queries_->transaction(ctx, finish); }));
  if (kept) ++version_;
  return ok();
}

Status Tracker::recover(const Context& ctx) {
  if (!queries_) return ok();
  const auto open = TRY(queries_->get<db::ActivityQueries>().open_plays(ctx));
  for (const auto& o : open)
    TRY(finish_row(ctx, o.id, nullptr, db::parse_time(o.last_seen_at), kEndTimeout));
  if (!open.empty())
    log_.info("closed plays left open by the last run",
              {{"plays", static_cast<int64_t>(open.size())}});
  return ok();
}

std::string Tracker::trim_cutoff(int days) const {
  return local_time(now().local().add_date(0, 0, -days)).day;
}

Result<int64_t> Tracker::count_older_than(const Context& ctx, int days) const {
  if (!queries_ || days <= 0) return 0;
  return queries_->get<db::ActivityQueries>().count_finished_before(ctx, trim_cutoff(days));
}

Result<int64_t> Tracker::count_library_plays(const Context& ctx, int64_t library_id) const {
  if (!queries_) return 0;
  return queries_->get<db::ActivityQueries>().count_library_plays(ctx, library_id);
}

Result<int64_t> Tracker::trim(const Context& ctx) {
  if (!queries_) return 0;
  const Config cfg = config();
  if (cfg.retention_days <= 0) return 0;
  const std::string cut = trim_cutoff(cfg.retention_days);
  int64_t deleted = 0;
  TRY(queries_->transaction(ctx, [&](const db::Queries& tx) -> Status {
    const auto groups = TRY(tx.groups_before(ctx, cut));
    deleted = TRY(tx.delete_finished_before(ctx, cut));
    std::vector<std::string> days;
    for (int64_t g : groups) {
      auto more = TRY(regroup(ctx, tx, g));
      days.insert(days.end(), more.begin(), more.end());
    }
    TRY(rebuild_days(ctx, tx, days));
    if (cfg.trim_stats) {
      TRY(tx.delete_totals_before(ctx, cut));
      TRY(tx.rebuild_month(ctx, cut.substr(0, 7)));
    }
    return ok();
  }));
  if (deleted > 0) ++version_;
  return deleted;
}

Result<int64_t> Tracker::Delete(const Context& ctx, std::span<const int64_t> play_ids,
                                std::span<const int64_t> group_ids) {
  if (!queries_ || (play_ids.empty() && group_ids.empty())) return 0;
  // One JSON array per list: any number of ids binds as two parameters.
  const std::string ids = id_array(play_ids);
  const std::string groups = id_array(group_ids);
  int64_t deleted = 0;
  TRY(queries_->transaction(ctx, [&](const db::Queries& tx) -> Status {
    const auto hits = TRY(tx.selected_group_days(ctx, ids, groups));
    deleted = TRY(tx.delete_selected(ctx, ids, groups));
    std::vector<std::string> days;
    std::set<int64_t> touched;
    for (const auto& h : hits) {
      days.push_back(h.local_day);
      if (h.group_id) touched.insert(*h.group_id);
    }
    for (int64_t g : touched) {
      auto more = TRY(regroup(ctx, tx, g));
      days.insert(days.end(), more.begin(), more.end());
    }
    return rebuild_days(ctx, tx, days);
  }));
  ++version_;
  return deleted;
}

}  // namespace vc::activity
