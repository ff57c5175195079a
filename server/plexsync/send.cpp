// The parts of sending watched marks back to Plex that need no Plex: the
// expiry of rows that waited too long, whether a row is still worth
// sending, and finishing or holding one row. Each acts only on rows still
// in the state it expects and counts only what it changed, so it stays
// right beside watch state, the switches and Send again writing the same
// queue.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "db/queries.h"
#include "plexsync/send_gap.h"
#include "plexsync/service.h"

namespace vc::plexsync {
namespace {

constexpr auto kKeepSends = std::chrono::hours(24 * 7);
constexpr size_t kExpirySlice = 500;
constexpr int64_t kBatchRows = 100;
constexpr auto kSendLease = std::chrono::minutes(10);

bool earlier(const db::PlexSendQueue& a, const db::PlexSendQueue& b) {
  return a.due_at != b.due_at ? a.due_at < b.due_at : a.id < b.id;
}

}  // namespace

Status Service::finish_send(const Context& ctx, const db::Queries& tx, std::string_view outcome,
                            const std::vector<std::string>& keys, const db::PlexSendQueue& row,
                            const std::string& now) {
  const std::string joined = join(keys, ",");
  const std::string sent_at = outcome == "sent" ? now : "";
  if (TRY(tx.finish_plex_send(ctx, outcome, joined, sent_at, now, row.id)) == 0) return ok();
  return tx.add_plex_send_count(ctx, row.connection_id, row.user_id, outcome, 1);
}

Result<std::vector<db::PlexSendQueue>> Service::lease_send_batch(const Context& ctx,
                                                                 int64_t connection_id,
                                                                 int64_t user_id) {
  const Time now = clock_.now();
  const std::string until = stamp(now.add(kSendLease));
  const std::string at = stamp(now);
  // The statements answer in no set order: the batch keeps the lease order.
  auto batch = TRY(q_.get<db::PlexSendWorkerQueries>().lease_stale_plex_sends(
      ctx, until, user_id, at, connection_id, kBatchRows));
  std::sort(batch.begin(), batch.end(), earlier);
  const auto room = kBatchRows - static_cast<int64_t>(batch.size());
  if (room > 0) {
    auto fresh = TRY(q_.get<db::PlexSendWorkerQueries>().lease_plex_sends(ctx, until, user_id, at,
                                                                          connection_id, room));
    std::sort(fresh.begin(), fresh.end(), earlier);
    batch.insert(batch.end(), fresh.begin(), fresh.end());
  }
  return batch;
}

Status Service::hold_send(const Context& ctx, std::string_view reason, Duration after,
                          const db::PlexSendQueue& row) {
  const Time now = clock_.now();
  const std::string due = stamp(now.add(hold_wait(row.attempts, after, send_jitter())));
  return q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // The one-waiting-row index would refuse the update: the newer mark
    // takes this row's place.
    if (TRY(tx.has_waiting_plex_send(ctx, row.user_id, row.item_type, row.item_id,
                                     row.connection_id)))
      return tx.delete_plex_send(ctx, row.id);
    TRY(tx.wait_plex_send(ctx, due, reason, row.id));
    return ok();
  });
}

Result<bool> Service::wanted(const Context& ctx, const db::PlexSendQueue& row) {
  auto facts = q_.get<db::PlexSendWorkerQueries>().get_plex_send_facts(ctx, row.id);
  if (!facts) {
    if (facts.error().is(db::kNoRows)) return false;
    return fail(facts.error());
  }
  return facts->sending_on == 1 && facts->turned_off == 0 && facts->watched == 1 &&
         (facts->guard_owner.empty() || facts->guard_owner == "local") &&
         facts->guard_revision >= row.revision;
}

Status Service::expire_sends(const Context& ctx) {
  const Time now = clock_.now();
  const std::string cutoff = stamp(now.add(-Duration(kKeepSends)));
  const std::string finished = stamp(now);
  while (true) {
    TRY(ctx.check());
    auto rows = TRY(q_.get<db::PlexSendWorkerQueries>().list_expired_plex_sends(ctx, cutoff));
    std::set<std::pair<int64_t, int64_t>> touched;
    TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
      touched.clear();
      for (const auto& row : rows) {
        TRY(finish_send(ctx, tx, "couldnt_send", {}, row, finished));
        touched.insert({row.connection_id, row.user_id});
      }
      return ok();
    }));
    for (const auto& [connection, user] : touched) publish_sending(ctx, connection, {user});
    if (rows.size() < kExpirySlice) break;
  }
  return q_.get<db::PlexSendWorkerQueries>().delete_finished_plex_sends(ctx, cutoff);
}

}  // namespace vc::plexsync
