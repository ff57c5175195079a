// Keeping pending recordings in line with the guide and the lineup after
// listings or channels change.
#include <map>

#include "db/errors.h"
#include "db/queries.h"
#include "dvr/service.h"
#include "guide/follow.h"

namespace vc::dvr {

// Runs under one hold of mu_: stored rows are first brought in line with the guide, then rules are
// expanded, then the plan is rebuilt from both. A failed read or store returns before planning.
Status Service::reconcile(const Context& ctx) {
  std::unique_lock lock(mu_);
  const auto rows = TRY(q_.get<db::RecordingQueries>().list_dvr_pending(ctx));
  const auto lineup = TRY(q_.get<db::LiveTvQueries>().list_live_channels(ctx));
  // One number can belong to several channels, so each entry keeps a list. Both maps point into
  // lineup, which must stay unchanged while they are in use.
  std::map<std::string, std::vector<const db::LiveTvChannel*>, std::less<>> by_number;
  std::map<std::string, const db::LiveTvChannel*, std::less<>> by_id;
  for (const auto& c : lineup) {
    by_number[c.number].push_back(&c);
    by_id[c.id] = &c;
  }
  for (const auto& row : rows) {
    // A running capture has its own copy of the record, which checkpoint writes back, so a change
    // stored here would be overwritten.
    if (row.state == kRecording) continue;
    Record r = TRY(read_record(row));
    if (!r.rec.programme_id.empty()) {
      const auto same_number = by_number.find(r.rec.number);
      // A number absent from the lineup says nothing about the airing, so the row stays as it is
      // instead of being marked gone.
      if (same_number == by_number.end()) continue;
      std::vector<std::string> channel_ids;
      for (const auto* c : same_number->second) channel_ids.push_back(c->id);
      const guide::Identity identity{.programme_id = r.rec.programme_id,
                                     .start = r.rec.start.unix(),
                                     .series_key = r.x.series_key,
                                     .title = r.rec.title,
                                     .episode_title = r.rec.episode_title,
                                     .season = r.rec.season,
                                     .episode = r.rec.episode};
      // The search covers all channels with the number, so an airing may be found on another
      // channel than before. Only kNoRows means the listing is gone; another error ends the run.
      auto found = guide::follow(ctx, q_, channel_ids, identity);
      if (!found) {
        if (!found.error().is(db::kNoRows)) return fail(found.error());
        if (r.rec.series && !r.rec.rule_id.empty()) {
          // "skipped" with "listing_gone": the one skip whose reason is not
          // a rule's choice. The rule's next expansion makes it "scheduled"
          // again if the airing returns.
          r.rec.state = std::string(kSkipped);
        } else {
          r.rec.state = std::string(kGone);
        }
        r.rec.reason = "listing_gone";
      } else {
        r.rec.programme_id = found->id;
        r.rec.start = Time::from_unix(found->start_at);
        r.rec.end = Time::from_unix(found->end_at);
        if (auto c = by_id.find(found->channel_id); c != by_id.end()) {
          r.rec.source_id = c->second->source_id;
          r.rec.channel_id = c->second->id;
          r.rec.channel_name = c->second->name;
        }
        if (r.rec.state == kGone) {
          r.rec.state = std::string(kScheduled);
          r.rec.reason.clear();
        }
      }
      // Stored only when something changed: a run that finds everything in
      // place writes nothing.
      if (auto now_row = row_of(r, row.updated_at);
          now_row.data != row.data || now_row.state != row.state ||
          now_row.start_at != row.start_at || now_row.end_at != row.end_at ||
          now_row.channel_id != row.channel_id)
        TRY(put(ctx, q_, r));
      continue;
    }
    // A slot without a programme stays put while its channel exists. Otherwise it moves to the
    // first channel of that number, in lineup order, that is enabled and not copy protected.
    if (by_id.contains(r.rec.channel_id)) continue;
    const auto same_number = by_number.find(r.rec.number);
    if (same_number == by_number.end()) continue;
    for (const auto* c : same_number->second) {
      if (c->enabled == 0 || c->copy_protected != 0) continue;
      r.rec.source_id = c->source_id;
      r.rec.channel_id = c->id;
      r.rec.channel_name = c->name;
      TRY(put(ctx, q_, r));
      break;
    }
  }
  for (const auto& row : TRY(q_.get<db::RecordingQueries>().list_dvr_rules(ctx)))
    TRY(expand_rule(ctx, TRY(read_rule(row))));
  TRY(plan_locked(ctx));
  // Unlocked first, so the woken loop need not wait for this call to give up mu_.
  lock.unlock();
  signal();
  return ok();
}

}  // namespace vc::dvr
