// Import runs: a durable queue in the database that one worker claims under
// a lease, executes batch by batch, backs off when Plex fails for a while
// and finishes. Every write of the worker carries the fence it claimed
// with, so a cancelled, retried or re-claimed run cannot be changed by a
// worker that lost it.
#include <fmt/format.h>

#include <limits>

#include "base/text.h"
#include "crypto/crypto.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "plexsync/service.h"

namespace vc::plexsync {
namespace {

// The lease is four times kRenewEvery, so a healthy worker extends it with about 90 seconds to
// spare. After a crash or a shutdown in mid-run it also bounds how long the run stays tied to the
// worker that is gone.
constexpr Duration kLease = std::chrono::minutes(2);
constexpr Duration kRenewEvery = std::chrono::seconds(30);
// Bounds one claim of a run in tick(), not the run as a whole: a run that was backed off gets this
// much time again at its next claim.
constexpr Duration kAttemptLimit = std::chrono::minutes(15);
constexpr Duration kTickEvery = std::chrono::seconds(5);
constexpr Duration kNextSync = std::chrono::minutes(15);
constexpr Duration kRetryWindow = std::chrono::hours(24 * 7);
// tick() backs off only while the attempt is below this, so a run at attempt 3 ends in
// finish_run() even on a retryable error.
constexpr int64_t kMaxAttempts = 3;

// The one insert error that means another run of the connection is active.
vc::Error run_insert_error(const vc::Error& err) {
  // The match is on SQLite's message text, so renaming the table or column would turn the conflict
  // into a plain database error. Starting and retrying a run both rely on it.
  if (err.message().find("UNIQUE constraint failed: plex_sync_runs.connection_id") !=
      std::string::npos)
    return sync_error(Kind::Conflict, "run_active");
  return err;
}

// 0 to just under 15 s from two secure random bytes.
Duration retry_jitter() {
  auto bytes = crypto::random_bytes(2);
  // Without random bytes the backoff only loses its spread; the retry itself still takes place.
  if (!bytes || bytes->size() != 2) return Duration{0};
  const auto n = (static_cast<uint32_t>(static_cast<unsigned char>((*bytes)[0])) << 8) |
                 static_cast<unsigned char>((*bytes)[1]);
  // Scales 0 to 65535 onto nanoseconds: 0x8000 gives 7.5 s and 0xFFFF just under 15 s. The product
  // stays below 10^15, well within int64_t.
  return std::chrono::nanoseconds(int64_t{n} * 15'000'000'000 / 65536);
}

}  // namespace

// Loads a run and checks that it belongs to the connection. A run of another connection answers
// just like a missing one, so the reply does not reveal that the id exists.
Result<db::PlexSyncRun> Service::run_row(const Context& ctx, int64_t connection_id,
                                         int64_t run_id) {
  auto row = q_.get<db::PlexRunQueries>().get_plex_run(ctx, run_id);
  if (!row) {
    if (row.error().is(db::kNoRows)) return fail(sync_error(Kind::NotFound, "run_not_found"));
    return fail(row.error());
  }
  if (!row->connection_id || *row->connection_id != connection_id)
    return fail(sync_error(Kind::NotFound, "run_not_found"));
  return row;
}

Result<PlexRun> Service::start_run(const Context& ctx, int64_t connection_id, const Requester& who,
                                   const PlexRunStart& start) {
  // Held over the transaction: the preview cannot be replaced meanwhile.
  std::lock_guard lock(mu_);
  auto it = previews_.find(connection_id);
  // A preview starts at most one run, and only before it expires: an expires_at equal to now
  // already counts as expired.
  if (it == previews_.end() || it->second->result.id != start.preview_id || it->second->consumed ||
      it->second->result.status != "complete" || !it->second->result.expires_at ||
      *it->second->result.expires_at <= clock_.now())
    return fail(sync_error(Kind::Conflict, "preview_not_ready"));
  Preview& p = *it->second;
  // Only the user and session that made the preview may start its run. A user id of 0 or an empty
  // session is refused even if the preview holds the same values.
  if (who.user_id <= 0 || who.session.empty() || !(who == p.requester))
    return fail(sync_error(Kind::Conflict, "preview_session_changed"));
  // One person who is not complete, or who has a skipped section, blocks the run for everybody,
  // since the scope could lack some of their items.
  for (const auto& u : p.result.users)
    if (u.status != "complete" || u.skipped_sections != 0)
      return fail(sync_error(Kind::Conflict, "preview_incomplete"));
  auto conn = TRY(connection(ctx, connection_id));
  if (conn.generation != p.result.generation || !authorized(ctx, conn) || !conn.credential_ref)
    return fail(sync_error(Kind::Conflict, "stale_generation"));
  const std::string now = stamp(clock_.now());
  db::PlexSyncRun inserted;
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // Connection and user are read again inside the transaction: the first read came before it
    // began, and a generation change or the loss of admin rights in between must stop the run.
    auto again = TRY(tx.get_plex_connection(ctx, connection_id));
    auto user = TRY(tx.get_user(ctx, who.user_id));
    if (!user.is_admin) return fail(sync_error(Kind::Conflict, "needs_authorization"));
    if (again.generation != conn.generation)
      return fail(sync_error(Kind::Conflict, "stale_generation"));
    auto row = tx.insert_plex_run(ctx, {.connection_id = connection_id,
                                        .generation = again.generation,
                                        .machine_identifier = again.machine_identifier,
                                        .source_epoch = again.source_epoch,
                                        .actor_id = who.user_id,
                                        .scheduled = 0,
                                        .enable_sync = start.enable_sync ? 1 : 0,
                                        .started_at = now});
    if (!row) return fail(run_insert_error(row.error()));
    inserted = *row;
    // The scope commits together with its run row, so a failed insert or a section id that is no
    // number undoes the run as well. The library of the matched item wins over the candidate's
    // own: identity 0 with candidate 7 stores 7.
    for (const auto& c : p.scope) {
      auto section = parse_int(c.section_id);
      if (!section) return fail(ErrorKind::Invalid, "plex run: a scope section is no number");
      const auto& t = c.found.target;
      TRY(tx.insert_plex_scope(
          ctx, {.run_id = row->id,
                .user_id = c.user_id,
                .plex_user_id = c.plex_user_id,
                .kind = c.kind,
                .section_id = *section,
                .section_uuid = c.section_uuid,
                .remote_key = c.remote_key,
                .fingerprint = c.fingerprint,
                .item_type = c.found.example.item_type,
                .item_id = t.item_id,
                .library_id = t.identity.library_id != 0 ? t.identity.library_id : c.library_id,
                .tmdb_id = t.identity.tmdb_id,
                .season = t.identity.season,
                .episode = t.identity.episode,
                .category = c.found.category,
                .source_known = c.source_known ? 1 : 0}));
    }
    return ok();
  }));
  // Set only after the commit, so a start that failed leaves the preview usable for another try.
  p.consumed = true;
  publish_admins(ctx, connection_id);
  wake();
  return coverage(ctx, inserted);
}

Result<PlexRun> Service::get_run(const Context& ctx, int64_t connection_id, int64_t run_id) {
  auto row = TRY(run_row(ctx, connection_id, run_id));
  return coverage(ctx, row);
}

Result<PlexRunPage> Service::run_page(const Context& ctx, int64_t connection_id, int64_t limit,
                                      int64_t before) {
  TRY(connection(ctx, connection_id));
  // A limit out of range falls back to 30 instead of being clamped: 100 stays 100, but 101 and 0
  // both give 30.
  const int64_t size = limit >= 1 && limit <= 100 ? limit : 30;
  const int64_t below = before > 0 ? before : std::numeric_limits<int64_t>::max();
  // Asking for one row more than the page holds shows whether another page follows, without a
  // count query.
  auto rows =
      TRY(q_.get<db::PlexRunQueries>().list_plex_runs_before(ctx, connection_id, below, size + 1));
  auto active = TRY(q_.get<db::PlexRunQueries>().list_active_plex_runs(ctx, connection_id));
  PlexRunPage page;
  // Looked up apart from the page, so the active run is reported even while the caller pages
  // through older ones.
  if (!active.empty()) page.active = TRY(coverage(ctx, active.front()));
  if (static_cast<int64_t>(rows.size()) > size) {
    // With size 30 and 31 rows, the extra row is dropped and next becomes the id of the 30th,
    // which the caller hands back as before.
    rows.resize(size);
    page.next = rows.back().id;
  }
  for (const auto& r : rows) page.items.push_back(TRY(coverage(ctx, r)));
  return page;
}

Result<PlexRun> Service::cancel_run(const Context& ctx, int64_t connection_id, int64_t run_id) {
  // The cancel statement takes only the run id, so the connection has to be checked first.
  TRY(run_row(ctx, connection_id, run_id));
  TRY(q_.get<db::PlexRunQueries>().cancel_plex_run(ctx, stamp(clock_.now()), run_id));
  publish_admins(ctx, connection_id);
  return get_run(ctx, connection_id, run_id);
}

Result<PlexRun> Service::retry_run(const Context& ctx, int64_t connection_id, int64_t run_id) {
  auto row = TRY(run_row(ctx, connection_id, run_id));
  const Time started = db::parse_time(row.started_at);
  // A start time that does not parse counts as expired, because the age of the scope cannot be
  // told. A run started eight days ago is refused, one started six days ago may go on.
  if (row.scope_expired == 1 || started.is_zero() || clock_.now().since(started) > kRetryWindow)
    return fail(sync_error(Kind::Conflict, "run_scope_expired"));
  auto conn = TRY(connection(ctx, connection_id));
  if (conn.generation != row.generation || !authorized(ctx, conn) || !conn.credential_ref)
    return fail(sync_error(Kind::Conflict, "stale_generation"));
  auto changed = q_.get<db::PlexRunQueries>().retry_plex_run(ctx, stamp(clock_.now()), run_id);
  // Retrying makes the run active again, so it can hit the same one-active-run constraint as an
  // insert.
  if (!changed) return fail(run_insert_error(changed.error()));
  if (*changed == 0) return fail(sync_error(Kind::Conflict, "run_not_retryable"));
  wake();
  publish_admins(ctx, connection_id);
  return get_run(ctx, connection_id, run_id);
}

void Service::wake() {
  {
    std::lock_guard lock(wake_mu_);
    // The flag keeps a wake-up that arrives while tick() is busy: the next wait then returns at
    // once instead of sleeping out its five seconds.
    wake_pending_ = true;
  }
  wake_cv_.notify_one();
}

void Service::run(const Context& ctx) {
  auto stop = ctx.on_done([this] {
    // Taken so the waiter cannot miss the signal between test and wait.
    std::lock_guard lock(wake_mu_);
    wake_cv_.notify_all();
  });
  while (!ctx.done()) {
    // A failed pass is logged and the loop goes on; errors that come with the shutdown itself are
    // not logged.
    if (auto st = tick(ctx); !st && !ctx.done())
      log_.warn("plex: worker failed", {{"reason", reason_code(st.error())}});
    std::unique_lock lock(wake_mu_);
    // The timeout matters as much as the signal: nobody calls wake() when a backoff ends, a sync
    // falls due or a lease runs out.
    wake_cv_.wait_for(lock, kTickEvery, [&] { return wake_pending_ || ctx.done(); });
    wake_pending_ = false;
  }
  close();
}

// One pass does the housekeeping and then works on at most one run. An error in cleanup or
// schedule ends the pass before anything is claimed.
Status Service::tick(const Context& ctx) {
  TRY(cleanup(ctx));
  TRY(schedule(ctx));
  const Time now = clock_.now();
  auto next = q_.get<db::PlexRunQueries>().next_plex_run(ctx, stamp(now));
  if (!next) {
    if (next.error().is(db::kNoRows)) return ok();
    return fail(next.error());
  }
  // Only the claim takes the run; next_plex_run merely picks it. No row here means the run could
  // no longer be claimed, which is no error. The fence used from here on is the one in the claimed
  // row.
  auto claimed = q_.get<db::PlexRunQueries>().claim_plex_run(ctx, stamp(now.add(kLease)), next->id,
                                                             stamp(now));
  if (!claimed) {
    if (claimed.error().is(db::kNoRows)) return ok();
    return fail(claimed.error());
  }
  const db::PlexSyncRun run = *claimed;

  CancelSource attempt(ctx, kAttemptLimit);
  DoneSignal renewer_done;
  // Renews the lease beside execute(). It holds attempt by reference, so it must have ended before
  // tick() returns.
  work_.spawn([this, &attempt, renewer_done, id = run.id, fence = run.fence] {
    const Context& c = attempt.context();
    while (!c.wait_for(kRenewEvery)) {
      auto renewed = q_.get<db::PlexRunQueries>().renew_plex_run(c, stamp(clock_.now().add(kLease)),
                                                                 id, fence);
      // A database error counts like a lost lease: the attempt is cancelled rather than working on
      // under a lease it cannot confirm.
      if (!renewed || *renewed == 0) {
        attempt.cancel();
        break;
      }
    }
    renewer_done.close();
  });
  RunResult result = execute(attempt.context(), run);
  // The order matters: the cancel wakes the renewer from its 30-second wait, and the wait below
  // keeps attempt alive until the renewer is through with it.
  attempt.cancel();
  renewer_done.wait();

  // Shutdown: the run stays running; its lease runs out and it is claimed
  // again later.
  if (ctx.done()) return ok();
  if (!result.status) {
    const vc::Error& err = result.status.error();
    const std::string reason = reason_code(err);
    if (reason == "source_identity_changed" && run.connection_id)
      TRY(q_.get<db::PlexRunQueries>().pause_plex_connection(ctx, reason, *run.connection_id,
                                                             run.generation));
    if (run.attempt < kMaxAttempts && retryable_plex_error(err)) {
      // Attempt 1 waits 120 s and attempt 2 waits 240 s, each plus up to 15 s of jitter. A longer
      // retry_after replaces that: 600 s wins over 240 s.
      Duration delay = std::chrono::seconds(60) * (int64_t{1} << run.attempt) + retry_jitter();
      if (const auto* e = sync_error_of(plex_failed(err)); e && e->retry_after > delay)
        delay = e->retry_after;
      TRY(q_.get<db::PlexRunQueries>().backoff_plex_run(ctx, reason, stamp(clock_.now().add(delay)),
                                                        run.id, run.fence));
      return ok();
    }
  }
  return finish_run(ctx, run, result);
}

// Settles the run in one transaction: its final status, the scope cleanup and the connection's
// next sync either all take effect or none does.
Status Service::finish_run(const Context& ctx, const db::PlexSyncRun& run,
                           const RunResult& result) {
  std::string status, reason;
  if (!result.status) {
    reason = reason_code(result.status.error());
    status = reason == "stale_generation" || reason == "cancelled" ? "cancelled" : "failed";
  } else {
    status = result.partial ? "partial" : "complete";
    if (result.partial) reason = result.reason;
  }
  const Time now = clock_.now();
  bool finished = false;
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    const int64_t changed =
        TRY(tx.finish_plex_run(ctx, status, reason, result.history, stamp(now), run.id, run.fence));
    // No row changed means that this worker no longer holds the run. Scope and schedule stay
    // untouched, and finished stays false, so nothing is published either.
    if (changed == 0) return ok();
    finished = true;
    TRY(cleanup_scope(ctx, tx));
    if (!run.connection_id) return ok();
    const std::string next = stamp(now.add(kNextSync));
    if ((status == "complete" || status == "partial") && run.enable_sync == 1) {
      auto conn = tx.get_plex_connection(ctx, *run.connection_id);
      if (!conn) return conn.error().is(db::kNoRows) ? ok() : fail(conn.error());
      // These early exits return ok() because an error would roll back the finish written above.
      // The run stays finished; sync is just not turned on.
      if (conn->generation != run.generation || !conn->credential_ref || !conn->authorized_by ||
          !run.actor_id)
        return ok();
      auto admin = tx.get_user(ctx, *conn->authorized_by);
      if (!admin) return admin.error().is(db::kNoRows) ? ok() : fail(admin.error());
      if (!admin->is_admin) return ok();
      if (TRY(tx.set_plex_schedule_actor(ctx, run.actor_id, conn->id, run.generation)) == 0)
        return ok();
      TRY(tx.set_plex_sync(ctx, true, next, conn->id, run.generation));
      return ok();
    }
    // Reached by runs that did not ask for sync and by failed or cancelled ones: they pass on the
    // next time, now plus 15 minutes, without turning sync on here.
    return tx.schedule_plex_next(ctx, next, *run.connection_id, run.generation);
  }));
  // Published after the commit, so whoever reads the run on this signal finds it finished.
  if (finished && run.connection_id) publish_admins(ctx, *run.connection_id);
  return ok();
}

}  // namespace vc::plexsync
