// Series and time-slot rules: turning a rule into recordings (its
// expansion) and the operations on one rule.
#include <fmt/format.h>

#include <map>
#include <set>

#include "db/errors.h"
#include "db/queries.h"
#include "dvr/service.h"
#include "metadata/normalize.h"

namespace vc::dvr {

namespace {

// States an expansion may overwrite. The others, such as recording, done or cancelled, are settled
// as far as rules go, so a cancelled occurrence is not scheduled again by the next expansion.
bool replannable(std::string_view st) {
  return st == kScheduled || st == kConflict || st == kGone || st == kSkipped;
}

// A rule with no user can be managed by admins alone, since an empty user_id matches nobody.
bool owns(const Owner& o, const std::optional<int64_t>& user_id) {
  return o.admin || (user_id && *user_id == o.user_id);
}

std::string trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Whether a write would leave the row as it is (its write time aside).
bool same_row(const db::LiveTvRecording& a, const db::LiveTvRecording& b) {
  // Keep this list in step with the row's columns: expand_rule skips the write when it returns
  // true, so a change in a column left out here would not be saved.
  return a.id == b.id && a.rule_id == b.rule_id && a.user_id == b.user_id &&
         a.source_id == b.source_id && a.channel_id == b.channel_id && a.number == b.number &&
         a.programme_id == b.programme_id && a.series_key == b.series_key &&
         a.start_at == b.start_at && a.end_at == b.end_at && a.priority == b.priority &&
         a.state == b.state && a.section == b.section && a.path == b.path &&
         a.media_file_id == b.media_file_id && a.data == b.data && a.bytes == b.bytes;
}

}  // namespace

// Numbers decide when both sides have season and episode: S2E3 matches S2E3 even under different
// titles. If either side lacks one, the normalised episode titles decide, and an empty title
// matches nothing, so untitled episodes are not taken for one another.
bool same_episode(const Record& a, const Record& b) {
  if (a.x.series_key.empty() || b.x.series_key != a.x.series_key) return false;
  if (a.rec.season && a.rec.episode && b.rec.season && b.rec.episode)
    return *a.rec.season == *b.rec.season && *a.rec.episode == *b.rec.episode;
  if (a.rec.episode_title.empty()) return false;
  return metadata::normalize(a.rec.episode_title) == metadata::normalize(b.rec.episode_title);
}

// Follows the same order as same_episode but does not compare series keys, so the answer is
// meaningful only for a programme already known to be of the record's series.
bool same_listing(const Record& r, const db::LiveTvProgramme& p) {
  if (r.rec.season && r.rec.episode && p.season && p.episode)
    return *r.rec.season == *p.season && *r.rec.episode == *p.episode;
  if (r.rec.episode_title.empty()) return false;
  return metadata::normalize(r.rec.episode_title) == metadata::normalize(p.episode_title);
}

// Works in three steps: build a candidate for each airing the rule wants now, merge each with what
// is stored and write the changed ones, then skip pending recordings the rule no longer yields.
// Callers hold mu_ and run plan_locked afterwards, because tuners are not considered here. The
// rule is taken by value since its channel id may be replaced on the way.
Status Service::expand_rule(const Context& ctx, Rule rule) {
  const auto stored_rows = TRY(q_.get<db::RecordingQueries>().list_dvr_by_rule(ctx, rule.r.id));
  std::vector<Record> stored;
  for (const auto& row : stored_rows) stored.push_back(TRY(read_record(row)));
  std::map<std::string, size_t> by_id, by_programme;
  // The indexes serve both stored and stored_rows, so the two vectors have to keep the same order
  // and length.
  for (size_t i = 0; i < stored.size(); ++i) {
    by_id[stored[i].rec.id] = i;
    if (!stored[i].rec.programme_id.empty()) by_programme[stored[i].rec.programme_id] = i;
  }
  const bool is_series = rule.r.kind == "series";
  std::vector<Record> series_list;
  // Holds the series' recordings whichever rule or person made them, so that an episode covered
  // elsewhere is not recorded twice.
  if (is_series)
    for (const auto& row :
         TRY(q_.get<db::RecordingQueries>().list_dvr_by_series(ctx, rule.r.series_key)))
      series_list.push_back(TRY(read_record(row)));
  const Owner person{.user_id = rule.r.user_id.value_or(0), .name = rule.r.user_name};
  const Time t = now();

  std::vector<Record> candidates;
  if (is_series) {
    for (const auto& p : TRY(q_.get<db::RecordingQueries>().list_dvr_series_programmes(
             ctx, rule.r.series_key, t.unix()))) {
      if (rule.r.new_only && p.is_new == 0) continue;
      auto ch = q_.get<db::LiveTvQueries>().get_live_channel(ctx, p.channel_id);
      if (!ch || ch->enabled == 0 || ch->copy_protected != 0) continue;
      if (!rule.r.any_channel && ch->number != rule.r.number) continue;
      Record r = from_programme(rule.r.pad_before, rule.r.pad_after, p, *ch, person);
      // Replaces the random id from from_programme. The same rule and start give the same id on
      // each run, which is how a repeated expansion finds its earlier row instead of adding
      // another.
      r.rec.id = occurrence_id(rule.r.id, p.start_at);
      candidates.push_back(std::move(r));
    }
  } else {
    auto ch = q_.get<db::LiveTvQueries>().get_live_channel(ctx, rule.r.channel_id);
    if (!ch && ch.error().is(db::kNoRows)) {
      // The lineup gave the channel a new id: follow its number.
      std::optional<db::LiveTvChannel> moved;
      for (const auto& c : TRY(q_.get<db::LiveTvQueries>().list_live_channels(ctx)))
        if (c.number == rule.r.number && c.enabled != 0 && c.copy_protected == 0) {
          moved = c;
          break;
        }
      // With no channel to follow, the expansion ends before the final loop, so recordings already
      // stored for the rule keep their state.
      if (!moved) return ok();
      rule.r.channel_id = moved->id;
      TRY(put_rule(ctx, q_, rule));
      ch = *moved;
    } else if (!ch) {
      return fail(ch.error());
    }
    const auto [from, until] = rule_window(rule, t);
    for (const Time start : manual_times(from, static_cast<int>(rule.x.local_minute),
                                         static_cast<int>(rule.r.days), rule.r.zone, until)) {
      // A time slot has no guide listing, so a made-up programme carries its title and times
      // through from_programme. The end is the start plus elapsed seconds, so a slot that crosses
      // a clock change keeps its length.
      db::LiveTvProgramme slot;
      slot.title = rule.r.title;
      slot.start_at = start.unix();
      slot.end_at = start.unix() + rule.x.duration_seconds;
      Record r = from_programme(rule.r.pad_before, rule.r.pad_after, slot, *ch, person);
      r.rec.id = occurrence_id(rule.r.id, start.unix());
      r.rec.programme_id.clear();
      candidates.push_back(std::move(r));
    }
  }

  std::set<std::string> seen;
  for (Record& r : candidates) {
    r.rec.rule_id = rule.r.id;
    r.rec.series = is_series;
    // Lower priority values go first in the plan, so the creation time lets an older rule win a
    // tuner over a newer one.
    r.x.priority = rule.x.created_at;
    r.x.created_at = t.unix();
    if (auto it = by_id.find(r.rec.id); it != by_id.end()) {
      const Record& old = stored[it->second];
      if (!replannable(old.rec.state)) continue;
      // Gone and skipped occurrences start again as scheduled, and the checks below decide afresh
      // whether to skip them. Otherwise a skip would outlast its cause.
      r.rec.state = old.rec.state == kGone || old.rec.state == kSkipped ? std::string(kScheduled)
                                                                        : old.rec.state;
      r.x.priority = old.x.priority;
      // Padding stored with the occurrence wins, which keeps a change made to this one recording.
      // It also means new padding on the rule does not reach occurrences found here by id.
      r.rec.pad_before = old.rec.pad_before;
      r.rec.pad_after = old.rec.pad_after;
      r.x.created_at = old.x.created_at;
      // The planner's verdict stays until the planner changes it.
      if (old.rec.state == kScheduled || old.rec.state == kConflict) {
        r.rec.reason = old.rec.reason;
        r.rec.conflicts_with = old.rec.conflicts_with;
      }
    }
    // A listing that moved has a new start and so a new occurrence id. If programme P goes from
    // 3600 to 3660, the digest differs, but P still leads to the old row, whose id is taken over
    // so the airing is not stored twice.
    if (!r.rec.programme_id.empty())
      if (auto it = by_programme.find(r.rec.programme_id); it != by_programme.end()) {
        const Record& old = stored[it->second];
        r.rec.id = old.rec.id;
        r.x.priority = old.x.priority;
        if (!replannable(old.rec.state)) continue;
      }
    seen.insert(r.rec.id);
    if (is_series) {
      for (const Record& p : series_list) {
        if (p.rec.id == r.rec.id) continue;
        // The shared programme id catches the same airing when it has neither episode numbers nor
        // an episode title to compare.
        const bool counts = same_episode(r, p) || (!r.rec.programme_id.empty() &&
                                                   r.rec.programme_id == p.rec.programme_id);
        if (!counts) continue;
        const auto& st = p.rec.state;
        if (st == kDone || st == kPartial || (st == kDeleted && !p.x.record_again)) {
          r.rec.state = std::string(kSkipped);
          r.rec.reason = "already_recorded";
        } else if ((st == kRecording || st == kScheduled) &&
                   (p.rec.start < r.rec.start ||
                    (!r.rec.programme_id.empty() && p.rec.programme_id == r.rec.programme_id))) {
          r.rec.state = std::string(kSkipped);
          r.rec.reason = "already_scheduled";
        }
      }
      if (r.rec.state != kSkipped && r.x.tmdb_id > 0 && r.rec.season && r.rec.episode &&
          TRY(q_.get<db::RecordingQueries>().dvr_has_episode(ctx, *r.rec.season, *r.rec.episode,
                                                             r.x.tmdb_id))) {
        r.rec.state = std::string(kSkipped);
        r.rec.reason = "in_library";
      }
    }
    // An occurrence found as it was is not written again.
    if (auto it = by_id.find(r.rec.id);
        it == by_id.end() || !same_row(row_of(r, 0), stored_rows[it->second]))
      TRY(put(ctx, q_, r));
    // Lets later candidates in this pass see this one, so two new airings of an episode are not
    // both scheduled.
    series_list.push_back(r);
  }
  for (Record& old : stored) {
    if (seen.contains(old.rec.id)) continue;
    // Recordings under way, finished or cancelled stay as they are even if the rule would no
    // longer choose them.
    if (old.rec.state != kScheduled && old.rec.state != kConflict) continue;
    old.rec.state = std::string(kSkipped);
    old.rec.reason = "rule_filtered";
    TRY(put(ctx, q_, old));
  }
  return ok();
}

// Expands the series rules for this key again after something that may free an episode. Callers
// pass the key unchecked: a recording outside any series has an empty one, and nothing happens.
Status Service::expand_series(const Context& ctx, std::string_view series_key,
                              std::string_view leave_out) {
  if (series_key.empty()) return ok();
  for (const auto& row : TRY(q_.get<db::RecordingQueries>().list_dvr_rules(ctx))) {
    if (row.kind != "series" || row.series_key != series_key || row.id == leave_out) continue;
    TRY(expand_rule(ctx, TRY(read_rule(row))));
  }
  return ok();
}

// Any failure to fetch the row is answered as not found. can_cancel is worked out for the asker.
Result<RecordingRule> Service::rule(const Context& ctx, std::string_view id, const Owner& o) const {
  auto row = q_.get<db::RecordingQueries>().get_dvr_rule(ctx, id);
  if (!row) return fail(kRecordingNotFound);
  Rule r = TRY(read_rule(*row));
  r.r.can_cancel = owns(o, r.r.user_id);
  return r.r;
}

Result<RecordingRule> Service::update_rule(const Context& ctx, std::string_view id, const Owner& o,
                                           const UpdateRuleRequest& req) {
  std::unique_lock lock(mu_);
  auto row = q_.get<db::RecordingQueries>().get_dvr_rule(ctx, id);
  if (!row) return fail(kRecordingNotFound);
  Rule r = TRY(read_rule(*row));
  if (!owns(o, r.r.user_id)) return fail(kRecordingPermission);
  if (req.new_only) r.r.new_only = *req.new_only;
  if (req.any_channel) r.r.any_channel = *req.any_channel;
  if (req.keep) r.r.keep = *req.keep;
  if (req.pad_before) r.r.pad_before = *req.pad_before;
  if (req.pad_after) r.r.pad_after = *req.pad_after;
  if (req.name) r.r.title = trim(*req.name);
  // Checked after the requested fields are merged, so the whole rule has to be valid, and before
  // the first write, so a refused request leaves the stored rule alone.
  if (r.r.title.empty() || r.r.pad_before < 0 || r.r.pad_before > 60 || r.r.pad_after < 0 ||
      r.r.pad_after > 60 || r.r.keep < 0 || r.r.keep > 10)
    return fail(kInvalidRecordingRequest);
  TRY(put_rule(ctx, q_, r));
  TRY(expand_rule(ctx, r));
  TRY(plan_locked(ctx));
  lock.unlock();
  // Called once mu_ is released, so the lock is not held while the bus publishes.
  signal();
  r.r.can_cancel = true;
  return r.r;
}

Status Service::delete_rule(const Context& ctx, std::string_view id, const Owner& o) {
  std::unique_lock lock(mu_);
  auto row = q_.get<db::RecordingQueries>().get_dvr_rule(ctx, id);
  if (!row) return fail(kRecordingNotFound);
  const Rule r = TRY(read_rule(*row));
  if (!owns(o, r.r.user_id)) return fail(kRecordingPermission);
  std::vector<Record> made;
  for (const auto& rec_row : TRY(q_.get<db::RecordingQueries>().list_dvr_by_rule(ctx, r.r.id)))
    made.push_back(TRY(read_record(rec_row)));
  // Cancelling and deleting share a transaction: a failure part way leaves both the rule and its
  // pending recordings as they were. Running, finished and skipped recordings are not changed
  // here.
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    for (Record& m : made) {
      const auto& st = m.rec.state;
      if (st != kScheduled && st != kConflict && st != kGone) continue;
      m.rec.state = std::string(kCancelled);
      TRY(put(ctx, tx, m));
    }
    return tx.delete_dvr_rule(ctx, r.r.id);
  }));
  // Other rules may have skipped episodes because this rule had them scheduled. Now that those are
  // cancelled, a new expansion can take them up.
  if (r.r.kind == "series") TRY(expand_series(ctx, r.r.series_key, r.r.id));
  TRY(plan_locked(ctx));
  lock.unlock();
  signal();
  return ok();
}

}  // namespace vc::dvr
