// The send worker: a loop that lives with the service and, every 15 s or
// when asked, expires what waited too long and then sends the due marks
// person by person in leased batches. Every Plex request made under its
// context is paced; a failure of Plex becomes a hold of the rows, never an
// end of the pass.
#include <fmt/format.h>

#include "db/queries.h"
#include "plexsync/send_batch.h"
#include "plexsync/send_gap.h"

namespace vc::plexsync {
namespace {

constexpr Duration kSendEvery = std::chrono::seconds(15);
constexpr int kMaxBatches = 1000;

}  // namespace

void Service::wake_sending() {
  {
    std::lock_guard lock(send_wake_mu_);
    send_wake_pending_ = true;
  }
  send_wake_cv_.notify_one();
}

void Service::send_loop(const Context& ctx) {
  auto stop = ctx.on_done([this] {
    std::lock_guard lock(send_wake_mu_);
    send_wake_cv_.notify_all();
  });
  if (auto st = q_.get<db::PlexSendWorkerQueries>().release_plex_send_leases(ctx);
      !st && !ctx.done())
    log_.warn("plex: releasing sends failed", {{"reason", reason_code(st.error())}});
  while (!ctx.done()) {
    if (auto st = send_due(ctx); !st && !ctx.done())
      log_.warn("plex: sending failed", {{"reason", reason_code(st.error())}});
    std::unique_lock lock(send_wake_mu_);
    send_wake_cv_.wait_for(lock, kSendEvery, [&] { return send_wake_pending_ || ctx.done(); });
    send_wake_pending_ = false;
  }
}

Status Service::send_due(const Context& outer) {
  const Context ctx = as_send_worker(outer);
  // The marks made since become their servers' waiting rows: before the
  // pass, and before each pick, so a mark made during a long pass is sent
  // in it once due, as its rows would have been.
  auto spread = [&] {
    return q_.transaction(ctx,
                          [&](const db::Queries& tx) { return tx.spread_plex_send_marks(ctx); });
  };
  TRY(spread());
  TRY(expire_sends(ctx));
  for (int i = 0; i < kMaxBatches; ++i) {
    TRY(ctx.check());
    if (i > 0) TRY(spread());
    const std::string now = stamp(clock_.now());
    auto pick = q_.get<db::PlexSendWorkerQueries>().next_due_plex_send(ctx, now);
    if (!pick && pick.error().is(db::kNoRows))
      pick = q_.get<db::PlexSendWorkerQueries>().next_expired_plex_send(ctx, now);
    if (!pick) {
      if (pick.error().is(db::kNoRows)) return ok();
      return fail(pick.error());
    }
    if (!TRY(send_batch(ctx, pick->connection_id, pick->user_id))) return ok();
  }
  return ok();
}

Result<bool> Service::send_batch(const Context& ctx, int64_t connection_id, int64_t user_id) {
  auto rows = TRY(lease_send_batch(ctx, connection_id, user_id));
  if (rows.empty()) return false;
  const auto leased = static_cast<int64_t>(rows.size());
  SendBatch batch(*this, user_id, std::move(rows));
  auto st = batch.run(ctx, connection_id);
  TRY(ctx.check());
  publish_sending(ctx, connection_id, {user_id});
  TRY(st);
  log_.info("plex: sent watched marks",
            {{"rows", leased}, {"sent", batch.sent()}, {"held", batch.held()}});
  return true;
}

Status SendBatch::run(const Context& ctx, int64_t connection_id) {
  auto conn = s_.connection(ctx, connection_id);
  if (!conn) {
    const auto* e = sync_error_of(conn.error());
    if (e && e->code == "connection_not_found") return ok();
    return fail(conn.error());
  }
  conn_ = std::move(*conn);
  for (size_t i = 0; i < rows_.size(); ++i) {
    TRY(ctx.check());
    auto& row = rows_[i];
    if (!TRY(s_.wanted(ctx, row))) {
      TRY(finish(ctx, "dropped", {}, row));
      continue;
    }
    std::optional<SendHold> h = open(ctx);
    Decided d;
    if (!h) {
      d = TRY(send(ctx, row));
      h = d.hold;
    }
    if (h) {
      TRY(hold(ctx, *h, row));
      if (!h->all) continue;
      for (size_t j = i + 1; j < rows_.size(); ++j) TRY(hold(ctx, *h, rows_[j]));
      return ok();
    }
    TRY(finish(ctx, d.outcome, d.keys, row));
  }
  return ok();
}

Status SendBatch::finish(const Context& ctx, std::string_view outcome,
                         const std::vector<std::string>& keys, const db::PlexSendQueue& row) {
  if (outcome == "sent") ++sent_;
  const std::string now = stamp(s_.clock_.now());
  return s_.q_.transaction(
      ctx, [&](const db::Queries& tx) { return s_.finish_send(ctx, tx, outcome, keys, row, now); });
}

Status SendBatch::hold(const Context& ctx, const SendHold& h, const db::PlexSendQueue& row) {
  ++held_;
  return s_.hold_send(ctx, h.reason, h.after, row);
}

SendHold hold_for(const vc::Error& err, std::string_view fallback) {
  if (retryable_plex_error(err)) {
    const auto failed = plex_failed(err);
    const auto* e = sync_error_of(failed);
    return {"unavailable", e ? e->retry_after : Duration{0}, true};
  }
  if (const auto* e = sync_error_of(err);
      e && (e->code == "needs_reconnect" || e->code == "needs_authorization"))
    return {e->code, Duration{0}, true};
  return {std::string(fallback), Duration{0}, true};
}

}  // namespace vc::plexsync
