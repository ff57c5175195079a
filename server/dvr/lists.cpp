// The recording lists people page through, the totals of their tabs, the
// facts added for the person asking, and the marks on guide listings.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>

#include "crypto/crypto.h"
#include "db/errors.h"
#include "db/queries.h"
#include "dvr/service.h"

namespace vc::dvr {

namespace {

// The first page of "recorded" starts after every real row.
constexpr int64_t kRecordedFirstStart = int64_t{1} << 62;
// These bytes are U+FFFF in UTF-8, which compare bytewise above an id that begins with an ASCII
// character.
constexpr std::string_view kRecordedFirstId = "\xEF\xBF\xBF";

// A place in a list: the start and id of the last row already shown. The id tells apart rows that
// share a start.
struct Cursor {
  int64_t start = 0;
  std::string id;
};

// Reverses encode_cursor and refuses text that does not have its form. "1700000000:abc" has its
// first colon at 10, giving start 1700000000 and id "abc". An id may itself hold colons, since the
// split is at the first one, and an empty id is accepted.
Result<Cursor> decode_cursor(std::string_view text) {
  auto raw = crypto::base64url_decode(text, crypto::Padding::Unpadded);
  if (!raw) return fail(kInvalidRecordingRequest);
  const size_t colon = raw->find(':');
  if (colon == std::string::npos || colon == 0) return fail(kInvalidRecordingRequest);
  Cursor c;
  const char* begin = raw->data();
  // from_chars stops at the first character that is not part of a number and still reports
  // success, so the end pointer must be compared too: "12x:abc" would otherwise pass as start 12.
  const auto [p, ec] = std::from_chars(begin, begin + colon, c.start);
  if (ec != std::errc() || p != begin + colon) return fail(kInvalidRecordingRequest);
  c.id = raw->substr(colon + 1);
  return c;
}

// The padding mode has to stay the same as in decode_cursor, or the pages that follow the first
// are refused.
std::string encode_cursor(int64_t start, std::string_view id) {
  return crypto::base64url_encode(fmt::format("{}:{}", start, id), crypto::Padding::Unpadded);
}

// A value above the int64_t maximum would turn negative in the cast, so it is cut to that maximum
// first.
int64_t clamp_bytes(uint64_t v) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(v, kMax));
}

// Orders the states that compete for one programme's mark in marks(). A state not named here gets
// 0 and yields to the three that are.
int rank(std::string_view state) {
  if (state == kRecording) return 3;
  if (state == kScheduled) return 2;
  if (state == kConflict) return 1;
  return 0;
}

}  // namespace

// Fills out in place. A section for which the query returns no row keeps the value the caller
// passed in, so callers hand over a fresh SectionCounts.
Status Service::section_counts(const Context& ctx, SectionCounts& out) const {
  for (const auto& row : TRY(q_.get<db::RecordingQueries>().count_dvr_sections(ctx))) {
    SectionCount* c = row.section == "now"         ? &out.now
                      : row.section == "conflicts" ? &out.conflicts
                      : row.section == "upcoming"  ? &out.upcoming
                      : row.section == "recorded"  ? &out.recorded
                                                   : nullptr;
    // A section name outside the four leaves c null and its row is passed over.
    if (c) *c = {.items = row.items, .bytes = row.bytes};
  }
  // Series are counted from the rules and not from recordings, so this total has items and no
  // bytes set here.
  out.series.items = TRY(q_.get<db::RecordingQueries>().count_dvr_rules(ctx));
  return ok();
}

// Adds the asking user's progress and watched flag to items in place. User id 0 skips that part,
// but the next airings are still looked up because they do not depend on the user.
Status Service::viewer_facts(const Context& ctx, int64_t user_id,
                             std::vector<Recording>& items) const {
  if (items.empty()) return ok();
  if (user_id != 0) {
    std::vector<std::string> ids;
    for (const auto& r : items) ids.push_back(r.id);
    std::map<std::string, db::ListDVRViewerProgressRow> facts;
    // One query covers the whole page. The rows are keyed by recording id so the result does not
    // depend on their order.
    for (auto& row : TRY(q_.get<db::RecordingQueries>().list_dvr_viewer_progress(
             ctx, user_id, db::recording_id_list(ids))))
      facts[row.recording_id] = std::move(row);
    for (auto& r : items) {
      const auto it = facts.find(r.id);
      if (it == facts.end()) continue;
      const auto& f = it->second;
      // A position stored for the recording itself wins; the watch facts are consulted when there
      // is none.
      if (f.recording_position_ms) {
        r.progress = ViewerProgress{.position_ms = *f.recording_position_ms,
                                    .duration_ms = f.recording_duration_ms.value_or(0)};
      } else if (f.watch_completed) {
        r.watched = *f.watch_completed == 1;
        // A watched item at position 0 or below gets no progress, while one at 5000 ms keeps both
        // facts. An unwatched item gets its position even when that is 0.
        if (f.watch_position_ms && !(r.watched && *f.watch_position_ms <= 0))
          r.progress = ViewerProgress{.position_ms = *f.watch_position_ms,
                                      .duration_ms = f.watch_duration_ms.value_or(0)};
      }
    }
  }
  return next_airings(ctx, items);
}

// Works in two passes: the first gathers the ids that need a later airing so they load in one
// query, the second writes the answers back. The conditions of both passes must match, since an id
// not gathered finds no record and gets no airing.
Status Service::next_airings(const Context& ctx, std::vector<Recording>& items) const {
  std::set<std::string> wanted;
  for (const auto& r : items) {
    if (r.state == kConflict && r.repeat) wanted.insert(r.id);
    for (const auto& c : r.conflicts_with)
      if (c.repeat) wanted.insert(c.id);
  }
  if (wanted.empty()) return ok();
  std::map<std::string, Record> records;
  for (const auto& row : TRY(q_.get<db::RecordingQueries>().list_dvr_recordings_by_ids(
           ctx, db::recording_id_list({wanted.begin(), wanted.end()})))) {
    Record r = TRY(read_record(row));
    records.emplace(r.rec.id, std::move(r));
  }
  // The clock is read once, so the series queries below share the same lower bound.
  const int64_t t = now().unix();
  std::map<std::string, std::vector<db::LiveTvProgramme>> programmes;
  std::map<std::string, db::LiveTvChannel> channels;
  // Finds a later showing for one recording id, or an empty optional if none fits. Programmes are
  // cached by series key and channels by id, so items of the same series do not repeat the query.
  auto next_of = [&](const std::string& id) -> Result<std::optional<Airing>> {
    const auto it = records.find(id);
    if (it == records.end() || it->second.x.series_key.empty()) return std::optional<Airing>();
    const Record& r = it->second;
    auto p = programmes.find(r.x.series_key);
    if (p == programmes.end())
      p = programmes
              .emplace(r.x.series_key,
                       TRY(q_.get<db::RecordingQueries>().list_dvr_series_programmes(
                           ctx, r.x.series_key, t)))
              .first;
    // The first listing to pass the checks is the answer, so the order the query returns them in
    // decides which one is offered.
    for (const auto& l : p->second) {
      // Passes over the recording's own programme and anything not strictly later: for a recording
      // starting at 1000, a listing at 1000 is dropped and one at 4600 may stay.
      if (l.id == r.rec.programme_id || l.start_at <= r.rec.start.unix() || !same_listing(r, l))
        continue;
      auto c = channels.find(l.channel_id);
      if (c == channels.end()) {
        auto got = q_.get<db::LiveTvQueries>().get_live_channel(ctx, l.channel_id);
        // A channel that cannot be read costs this listing and does not fail the page.
        if (!got) continue;
        c = channels.emplace(l.channel_id, *got).first;
      }
      if (c->second.enabled == 0 || c->second.copy_protected != 0) continue;
      return std::optional<Airing>(Airing{.channel_id = c->second.id,
                                          .number = c->second.number,
                                          .channel_name = c->second.name,
                                          .programme_id = l.id,
                                          .start = Time::from_unix(l.start_at)});
    }
    return std::optional<Airing>();
  };
  for (auto& r : items) {
    if (r.state == kConflict && r.repeat) r.next_airing = TRY(next_of(r.id));
    for (auto& c : r.conflicts_with)
      if (c.repeat) c.next_airing = TRY(next_of(c.id));
  }
  return ok();
}

// Serves one page of a section. An empty cursor means the first page, which also carries tuners,
// disk space and tab totals; later pages leave those unset. The series section returns its rules
// whole, without paging.
Result<Recordings> Service::list(const Context& ctx, std::string_view section,
                                 std::string_view cursor, const Owner& o) const {
  Recordings out;
  if (section == "series") {
    for (const auto& row : TRY(q_.get<db::RecordingQueries>().list_dvr_rules(ctx))) {
      Rule r = TRY(read_rule(row));
      // A rule without a user id can be cancelled by an admin alone.
      r.r.can_cancel = o.admin || (r.r.user_id && *r.r.user_id == o.user_id);
      out.rules.push_back(std::move(r.r));
    }
    return out;
  }
  const bool recorded = section == "recorded";
  if (!recorded && section != "now" && section != "conflicts" && section != "upcoming")
    return fail(kInvalidRecordingRequest);
  // The sections other than "recorded" begin at start -1 with an empty id, below a row whose start
  // is 0 or later.
  Cursor at =
      recorded ? Cursor{kRecordedFirstStart, std::string(kRecordedFirstId)} : Cursor{-1, ""};
  if (!cursor.empty()) at = TRY(decode_cursor(cursor));
  auto rows = recorded ? TRY(q_.get<db::RecordingQueries>().list_dvr_recorded_section(
                             ctx, at.start, at.id, kPageSize + 1))
                       : TRY(q_.get<db::RecordingQueries>().list_dvr_recording_section(
                             ctx, section, at.start, at.id, kPageSize + 1));
  // One row more than a page was asked for, to learn whether another page exists without counting.
  // With a page size of 50, 51 rows drop the last, and the cursor names row 50, the last one kept.
  if (static_cast<int64_t>(rows.size()) > kPageSize) {
    rows.resize(kPageSize);
    out.next_cursor = encode_cursor(rows.back().start_at, rows.back().id);
  }
  for (const auto& row : rows) out.items.push_back(view(TRY(read_record(row)), o));
  TRY(viewer_facts(ctx, o.user_id, out.items));
  if (cursor.empty()) {
    int64_t tuners = 0;
    for (const auto& s : TRY(live_.sources(ctx)))
      if (s.enabled) tuners += s.device.tuners;
    out.tuners = tuners;
    // A settings read error is not reported here: the page goes on.
    const Settings s = settings(ctx).value_or(Settings{});
    // Free and total space are read independently, and a figure that cannot be read stays unset.
    // The reserve is given together with the free space it is held against.
    if (!s.tv_path.empty()) {
      if (auto free = free_bytes_(s.tv_path)) {
        out.free_bytes = clamp_bytes(*free);
        out.reserve_bytes = s.min_free_bytes;
      }
      if (auto total = total_bytes_(s.tv_path)) out.total_bytes = clamp_bytes(*total);
    }
    SectionCounts counts;
    TRY(section_counts(ctx, counts));
    out.counts = counts;
  }
  return out;
}

// Gives at most one mark per programme. A person who is not allowed gets an empty map and no
// error, so a guide can still be shown without marks.
Result<std::map<std::string, RecordingMark>> Service::marks(
    const Context& ctx, const std::vector<std::string>& programme_ids, const Owner& o) const {
  std::map<std::string, RecordingMark> out;
  if (programme_ids.empty() || !allowed(ctx, o)) return out;
  std::map<std::string, int> ranks;
  for (const auto& row : TRY(q_.get<db::RecordingQueries>().list_dvr_programme_marks(
           ctx, db::recording_id_list(programme_ids)))) {
    const Record r = TRY(read_record(row));
    // These would rank 0 and could still become the mark of a programme that has no other
    // recording.
    if (r.rec.state == kCancelled || r.rec.state == kDeleted) continue;
    const int k = rank(r.rec.state);
    const auto it = ranks.find(r.rec.programme_id);
    // Equal ranks keep the row that came first. A conflict (1) is replaced by a running recording
    // (3), and a scheduled row (2) after that changes nothing.
    if (it != ranks.end() && k <= it->second) continue;
    ranks[r.rec.programme_id] = k;
    out[r.rec.programme_id] =
        RecordingMark{.id = r.rec.id,
                      .state = r.rec.state,
                      .series = r.rec.series,
                      .can_cancel = o.admin || (r.rec.user_id && *r.rec.user_id == o.user_id),
                      .reason = r.rec.reason,
                      .rule_id = r.rec.rule_id};
  }
  return out;
}

}  // namespace vc::dvr
