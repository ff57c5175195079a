/*
 * Answers questions about recorded plays: a filtered page of history, the plays of one group, a
 * walk over many rows, and a person's played files. Filters become a database query, and the
 * columns that come back are shaped by row_of(). Pages are chained by a cursor holding the start
 * time and id of the last row given, and each() follows that chain by itself. Without a database
 * the results are empty.
 */
#include "activity/history.h"

#include <fmt/format.h>

#include <algorithm>

#include "activity/tracker.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "db/queries.h"
#include "db/time_text.h"

namespace vc::activity {

namespace {

// A JSON field of a stored row; left at its default when it does not read.
template <class T>
void decode_into(std::string_view text, T& out) {
  if (text.empty()) return;
  // Read into a separate value first, so a field that fails halfway leaves out untouched.
  T v{};
  auto parsed = json::parse(text);
  if (!parsed) return;
  if (json::from_value(*parsed, v)) out = std::move(v);
}

// With grouped the row stands for its whole group, with the group's count and played time; the
// other figures stay those of the play itself. With detail the stream and transfer data are added,
// which costs the parsing of the JSON columns.
HistoryRow row_of(const db::HistoryRowColumns& c, bool grouped, bool detail) {
  HistoryRow r;
  r.id = c.id;
  r.group_id = c.group_id;
  r.group_count = grouped ? c.group_count : 1;
  r.started_at = db::parse_time(c.started_at);
  r.group_started_at = db::parse_time(c.group_started_at);
  r.stopped_at = db::parse_time(c.stopped_at);
  r.user = UserRef{c.user_id.value_or(0), c.user_name};
  if (c.device_id)
    r.device = Device{.name = c.device_name,
                      .product = c.device_product,
                      .platform = c.device_platform,
                      .id = *c.device_id};
  r.ip = c.ip;
  r.network = c.network;
  r.item = Item{.type = c.item_type,
                .item_id = c.item_id,
                .movie_id = c.movie_id,
                .show_id = c.show_id,
                .library_id = c.library_id,
                .title = c.title,
                .show_title = c.show_title,
                .season_number = c.season_number,
                .episode_number = c.episode_number,
                .year = c.year,
                .poster_path = c.poster_path,
                .art_path = c.art_path};
  if (c.item_type == "episode") r.item.episode_id = c.item_id;
  r.file_id = c.media_file_id;
  r.mode = c.mode;
  r.played_ms = grouped ? c.group_played_ms : c.played_ms;
  r.paused_ms = c.paused_ms;
  r.position_ms = c.end_position_ms;
  r.duration_ms = c.duration_ms;
  // The furthest position counts, not the last one: 5,400,000 of 7,200,000 ms gives 75 even after
  // a seek back. Division rounds down, and a duration of 0 leaves the percentage at its default.
  if (c.duration_ms > 0)
    r.percent = static_cast<int>(std::min<int64_t>(c.max_position_ms * 100 / c.duration_ms, 100));
  r.completed = c.completed;
  if (r.completed) r.percent = 100;
  r.end_reason = c.end_reason;
  if (detail) {
    PlayExtra x;
    x.stream.mode = c.mode;
    decode_into(c.reasons, x.stream.reasons);
    decode_into(c.source, x.stream.source);
    decode_into(c.stream, x.stream.stream);
    x.stream.encoder = c.encoder;
    x.stream.quality = c.quality;
    if (!c.auto_json.empty()) {
      PlayAuto a;
      auto parsed = json::parse(c.auto_json);
      if (parsed && json::from_value(*parsed, a)) {
        // Must come before the move below, which may empty the value. The step is passed on only
        // when automatic quality was on.
        if (a.on) x.stream.step = a.step;
        x.auto_quality = std::move(a);
      }
    }
    x.bytes_sent = c.bytes_sent;
    x.buffering_ms = c.buffering_ms;
    x.start_position_ms = c.start_position_ms;
    r.detail = std::move(x);
  }
  return r;
}

std::optional<std::array<int, 3>> read_day(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
  auto y = parse_int(day.substr(0, 4));
  auto m = parse_int(day.substr(5, 2));
  auto d = parse_int(day.substr(8, 2));
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  const Time t = Time::from_civil(*y, static_cast<int>(*m), static_cast<int>(*d));
  if (t.month() != *m) return std::nullopt;  // 31 April
  return std::array<int, 3>{static_cast<int>(*y), static_cast<int>(*m), static_cast<int>(*d)};
}

}  // namespace

db::HistoryReach Visible::reach() const {
  return db::HistoryReach{.user_id = user_id, .files_json = json::encode(files)};
}

std::string encode_cursor(std::string_view started_at, int64_t play_id) {
  return crypto::base64url_encode(fmt::format("{}|{}", started_at, play_id),
                                  crypto::Padding::Unpadded);
}

// Text that is not base64url, has no bar or has no number after it gives nullopt, which history()
// turns into kInvalidCursor.
std::optional<std::pair<std::string, int64_t>> decode_cursor(std::string_view cursor) {
  auto raw = crypto::base64url_decode(cursor, crypto::Padding::Unpadded);
  if (!raw) return std::nullopt;
  const size_t bar = raw->find('|');
  if (bar == std::string::npos) return std::nullopt;
  auto id = parse_int(std::string_view(*raw).substr(bar + 1));
  if (!id) return std::nullopt;
  return std::pair{raw->substr(0, bar), *id};
}

// The day plus extra_days may run past the month's end: 31 January plus 1 is normalised to 1
// February.
std::optional<std::string> day_start(std::string_view day, int extra_days) {
  auto d = read_day(day);
  if (!d) return std::nullopt;
  // Midnight in the server's zone: guess with the zone's offset at UTC
  // midnight, then correct once with the offset at the guess (a change of
  // offset that day moves it).
  const Time utc = Time::from_civil((*d)[0], (*d)[1], (*d)[2] + extra_days);
  Time guess =
      Time::from_civil(utc.year(), utc.month(), utc.day(), 0, 0, 0, 0, utc.local().offset());
  // Example: clocks fall back from +13 to +12 at 03:00 on the day asked for. At UTC midnight the
  // offset is +12, so the guess is 12:00 UTC the day before; there it is still +13, and the result
  // becomes 11:00 UTC.
  guess = Time::from_civil(utc.year(), utc.month(), utc.day(), 0, 0, 0, 0, guess.local().offset());
  return db::format_time(guess);
}

Result<Page> Tracker::history(const Context& ctx, const Filter& f) const {
  Page page;
  if (!queries_) return page;
  db::HistoryQuery q{.q = f.q,
                     .user_id = f.user_id,
                     .device_id = f.device_id,
                     .type = f.type,
                     .library_id = f.library_id,
                     .mode = f.mode,
                     .network = f.network,
                     .completed = f.completed,
                     .movie_id = f.movie_id,
                     .show_id = f.show_id,
                     .episode_id = f.episode_id,
                     .ungrouped = f.ungrouped,
                     .limit = f.limit,
                     .no_total = f.no_total};
  // A day that does not read sets no bound, while a bad cursor below fails the request.
  if (auto from = day_start(f.from, 0)) q.started_from = *from;
  // The bound is the start of the following day and exclusive, so plays of the last day count in
  // full.
  if (auto to = day_start(f.to, 1)) q.started_before = *to;
  if (!f.cursor.empty()) {
    auto after = decode_cursor(f.cursor);
    if (!after) return fail(kInvalidCursor);
    q.after = std::move(*after);
  }
  if (f.visible) q.reach = f.visible->reach();
  db::HistoryRows rows = TRY(queries_->get<db::HistoryQueries>().history_page(ctx, q));
  page.total = rows.total;
  page.total_capped = rows.total_capped;
  page.played_ms = rows.played_ms;
  page.items.reserve(rows.rows.size());
  for (const auto& c : rows.rows) page.items.push_back(row_of(c, !f.ungrouped, false));
  // The next page starts after the last row given; back() needs the rows to be non-empty.
  if (rows.more && !rows.rows.empty())
    page.next_cursor = encode_cursor(rows.rows.back().started_at, rows.rows.back().id);
  return page;
}

Result<std::vector<HistoryRow>> Tracker::history_group(const Context& ctx, int64_t group_id,
                                                       int64_t person_id) const {
  std::vector<HistoryRow> out;
  if (!queries_) return out;
  auto rows = TRY(queries_->get<db::HistoryQueries>().history_group(ctx, group_id, person_id));
  out.reserve(rows.size());
  for (const auto& c : rows) out.push_back(row_of(c, false, true));
  return out;
}

// Takes the filter by value since it sets its own page size and cursor. With max_rows 1200 and
// enough rows it reads three pages of 500 and stops 200 rows into the third; an error from fn or
// from a page ends the walk at once.
Status Tracker::each(const Context& ctx, Filter f, int64_t max_rows,
                     const std::function<Status(const HistoryRow&)>& fn) const {
  f.limit = 500;
  f.cursor.clear();
  f.no_total = true;
  int64_t given = 0;
  while (given < max_rows) {
    Page page = TRY(history(ctx, f));
    for (const auto& row : page.items) {
      if (given >= max_rows) return ok();
      TRY(fn(row));
      ++given;
    }
    if (page.next_cursor.empty()) break;
    f.cursor = std::move(page.next_cursor);
  }
  return ok();
}

Result<std::vector<int64_t>> Tracker::played_files(const Context& ctx, int64_t person_id) const {
  if (!queries_) return std::vector<int64_t>{};
  return queries_->get<db::HistoryQueries>().played_unmatched_files(ctx, person_id);
}

}  // namespace vc::activity
