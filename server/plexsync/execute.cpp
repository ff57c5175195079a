// What a claimed import run does with its attempt: check that it still
// holds, read the linked people's watched items from Plex again, compare
// them with what the admin approved, and decide every approved item in
// batches of at most 100 rows of one person, each one watch-state import
// transaction that re-checks the run's fence and lease inside.
#include <fmt/format.h>

#include "base/text.h"
#include "db/queries.h"
#include "plexsync/service.h"

namespace vc::plexsync {
namespace {

constexpr size_t kBatchRows = 100;

// User 7, section 2 and key "451" give "7:2:451". The free text comes last, after two numbers, so
// a colon inside it cannot make two different items share a key.
std::string candidate_key(int64_t user, int64_t section, std::string_view key) {
  return fmt::format("{}:{}:{}", user, section, key);
}

// Names the local item, not the Plex one, so an exclusion holds whichever section or Plex key
// leads to that item.
std::string exclusion_key(int64_t user, std::string_view item_type, int64_t item) {
  return fmt::format("{}:{}:{}", user, item_type, item);
}

// Compares what matching finds now with what the scope row recorded. One differing field means the
// row was meant for another item, and apply_batch then decides it as unavailable.
bool same_target(const watchstate::Target& t, const db::PlexRunScope& row) {
  return t.item_type == row.item_type && t.item_id == row.item_id &&
         t.identity.library_id == row.library_id && t.identity.tmdb_id == row.tmdb_id &&
         t.identity.season == row.season && t.identity.episode == row.episode;
}

}  // namespace

// Needs both a minimum number and a share of at least half: 10 of 20 is true, 9 of 9 is false for
// being too few, and 10 of 21 is false because 20 < 21. Doubling the count avoids the rounding of
// an integer division.
bool source_identity_changed(int64_t changed, int64_t compared) {
  constexpr int64_t kAtLeast = 10;
  return changed >= kAtLeast && 2 * changed >= compared;
}

// Takes the query object from its caller, so the same check serves outside a transaction and
// inside one, next to the writes it guards. The clock is read anew on each call, which lets a
// lease that ran out in the meantime show.
Status Service::valid_run(const Context& ctx, const db::PlexRunQueries& q,
                          const db::PlexSyncRun& run) {
  if (!TRY(q.valid_plex_run(ctx, run.id, run.fence, stamp(clock_.now()))))
    return fail(sync_error(Kind::Conflict, "stale_generation"));
  return ok();
}

// The links to the person and the library must still be those the row was recorded under; a row
// from before a link was changed is stale. A row without a library (library_id below 1) has no
// library link to test.
Status Service::valid_scope(const Context& ctx, const db::Queries& tx, const db::PlexSyncRun& run,
                            const db::PlexRunScope& row) {
  TRY(valid_run(ctx, tx, run));
  const int64_t conn = run.connection_id.value_or(0);
  if (!TRY(tx.has_plex_user_binding(ctx, conn, row.user_id, row.plex_user_id, row.kind)))
    return fail(sync_error(Kind::Conflict, "stale_generation"));
  if (row.library_id >= 1 && !TRY(tx.has_plex_library_binding(ctx, conn, row.section_id,
                                                              row.section_uuid, row.library_id)))
    return fail(sync_error(Kind::Conflict, "stale_generation"));
  return ok();
}

// Returns the changed keys and the keys with no stored fingerprint, in that order. Unknown items
// are left out of the compared count, so they cannot dilute the share: of 30 items with 8 unknown,
// 22 are compared, and 11 changes are enough to stop the run.
Result<std::pair<Service::KeySet, Service::KeySet>> Service::source_changes(
    const Context& ctx, const std::vector<SourceItem>& items, const db::PlexSyncRun& run) {
  std::map<std::pair<int64_t, int64_t>, std::map<std::string, std::string>> stored;
  KeySet changed, unknown;
  int64_t compared = 0;
  for (const auto& it : items) {
    // try_emplace reports an insertion just for the first item of a person and section, so the
    // stored fingerprints are queried once for each such pair.
    auto [slot, fresh_read] = stored.try_emplace({it.user, it.section});
    if (fresh_read)
      for (const auto& r : TRY(q_.get<db::PlexRunQueries>().list_plex_source_fingerprints(
               ctx, run.machine_identifier, run.source_epoch, it.user, it.section)))
        slot->second[r.remote_key] = r.fingerprint;
    const std::string key = candidate_key(it.user, it.section, it.key);
    // A difference from the approved fingerprint is a change whatever the database holds, so the
    // stored one is not consulted and the item is counted once.
    if (it.fresh != it.approved) {
      changed.insert(key);
      ++compared;
      continue;
    }
    auto known = slot->second.find(it.key);
    if (known == slot->second.end()) {
      unknown.insert(key);
      continue;
    }
    ++compared;
    if (known->second != it.fresh) changed.insert(key);
  }
  const auto n = static_cast<int64_t>(changed.size());
  // Many changed at once: the keys no longer name the items they did (a
  // restored Plex); a few are only skipped.
  if (source_identity_changed(n, compared))
    return fail(sync_error(Kind::Conflict, "source_identity_changed"));
  if (n > 0)
    log_.warn("plex: items changed in Plex since they were last read; skipped",
              {{"connection", run.connection_id.value_or(0)},
               {"run", run.id},
               {"items", n},
               {"compared", compared}});
  return std::pair{std::move(changed), std::move(unknown)};
}

// Works in two steps. Each row first gets either a fixed outcome or a place in targets; check and
// record then go to import_checked together with the targets. The batch must not be empty and must
// belong to one person, because the user is taken from its first row.
Status Service::apply_batch(const Context& ctx, const std::vector<db::PlexRunScope>& batch,
                            const std::map<std::string, ScopeCandidate>& candidates,
                            const KeySet& exclusions, const KeySet& changed,
                            const db::PlexSyncRun& run) {
  TRY(ctx.check());
  std::vector<std::string> fixed(batch.size());
  std::vector<bool> verified(batch.size(), false);
  // The row's place in targets, or -1 when its outcome is fixed already. Rows that are importable,
  // excluded and importable give 0, -1, 1, which is how record finds the right outcome although
  // targets is shorter than the batch.
  std::vector<int> target_of(batch.size(), -1);
  std::vector<watchstate::Target> targets;
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto& row = batch[i];
    const std::string key = candidate_key(row.user_id, row.section_id, row.remote_key);
    auto c = candidates.find(key);
    // An item that was not read again, one in the changed set and one with another fingerprint all
    // fail here, before its category is looked at.
    verified[i] =
        c != candidates.end() && !changed.contains(key) && c->second.fingerprint == row.fingerprint;
    if (!verified[i]) {
      fixed[i] = "unavailable";
    } else if (row.category == "matched") {
      if (c->second.found.category != "matched" || !same_target(c->second.found.target, row))
        fixed[i] = "unavailable";
      else if (exclusions.contains(exclusion_key(row.user_id, row.item_type, row.item_id)))
        fixed[i] = "excluded";
      else {
        target_of[i] = static_cast<int>(targets.size());
        targets.push_back(
            {row.item_type, row.item_id, {row.library_id, row.tmdb_id, row.season, row.episode}});
      }
    } else {
      fixed[i] = row.category;
    }
  }
  // Something else may have stored a fingerprint since source_changes looked, so it is compared
  // again here, and a different one is an error instead of being overwritten. Of the failed
  // lookups only kNoRows means that none is stored. The insert also runs when the same fingerprint
  // is there already.
  auto check = [&](const db::Queries& tx) -> Status {
    for (size_t i = 0; i < batch.size(); ++i) {
      const auto& row = batch[i];
      TRY(valid_scope(ctx, tx, run, row));
      if (!verified[i] || row.source_known != 1) continue;
      auto stored = tx.get_plex_source_fingerprint(ctx, run.machine_identifier, run.source_epoch,
                                                   row.user_id, row.section_id, row.remote_key);
      if (stored && *stored != row.fingerprint)
        return fail(sync_error(Kind::Conflict, "source_identity_changed"));
      if (!stored && !stored.error().is(db::kNoRows)) return fail(stored.error());
      TRY(tx.insert_plex_source_fingerprint(ctx, run.machine_identifier, run.source_epoch,
                                            row.user_id, row.section_id, row.remote_key,
                                            row.fingerprint));
    }
    return ok();
  };
  auto record = [&](const db::Queries& tx,
                    std::span<const watchstate::Outcome> outcomes) -> Status {
    for (size_t i = 0; i < batch.size(); ++i) {
      const auto& row = batch[i];
      const std::string outcome =
          target_of[i] >= 0 ? std::string(watchstate::outcome_text(outcomes[target_of[i]]))
                            : fixed[i];
      // Decided once: a row a takeover already decided is not counted again.
      if (TRY(tx.set_plex_scope_outcome(ctx, outcome, run.id, row.user_id, row.section_id,
                                        row.remote_key)) == 1)
        TRY(tx.add_plex_outcome_counts(ctx, outcome, run.id));
    }
    // Deciding the rows took time, so the hold on the run is tested once more after the last
    // write.
    return valid_run(ctx, tx, run);
  };
  TRY(watch_->import_checked(ctx, batch.front().user_id, run.id, targets, check, record));
  return ok();
}

// Writes the scope of a scheduled run, for which no rows exist yet. Candidates that would change
// nothing are only counted; the others become rows that apply_batch decides later. Returns the
// number of planned rows, and 0 means the watch half is already marked complete.
Result<size_t> Service::plan_scheduled(const Context& ctx,
                                       const std::map<std::string, ScopeCandidate>& candidates,
                                       const KeySet& exclusions, const db::PlexSyncRun& run) {
  // The map is ordered by key already: ascending byte order.
  std::vector<SourceItem> items;
  for (const auto& [key, c] : candidates) {
    if (!c.source_known) continue;
    auto section = parse_int(c.section_id);
    if (!section) continue;
    // Nobody approved these items, so the fingerprint just read stands on both sides, and only the
    // comparison with the stored one can find a change.
    items.push_back({c.user_id, *section, c.remote_key, c.fingerprint, c.fingerprint});
  }
  auto [changed, unknown] = TRY(source_changes(ctx, items, run));
  int64_t already = 0, kept = 0, unmatched = 0, ambiguous = 0, unavailable = 0;
  std::vector<const ScopeCandidate*> plan;
  std::map<int64_t, std::vector<const ScopeCandidate*>> groups;
  for (const auto& [key, c] : candidates) {
    const auto& f = c.found;
    if (changed.contains(key)) {
      ++unavailable;
    } else if (unknown.contains(key)) {
      // Planned whatever its category, because passing through apply_batch is what stores its
      // fingerprint and gives a later run something to compare with.
      plan.push_back(&c);
    } else if (f.category == "matched") {
      if (exclusions.contains(exclusion_key(c.user_id, f.example.item_type, f.target.item_id)))
        ++kept;
      else
        groups[c.user_id].push_back(&c);
    } else if (f.category == "unmatched") {
      ++unmatched;
    } else if (f.category == "ambiguous") {
      ++ambiguous;
    } else {
      plan.push_back(&c);
    }
  }
  for (const auto& [user, group] : groups) {
    std::vector<watchstate::Target> targets;
    for (const auto* c : group) targets.push_back(c->found.target);
    // One call for each person, made before the transaction opens. The result is a forecast: what
    // is planned from it is decided again by the import.
    auto outcomes = watch_->evaluate(ctx, user, targets);
    if (!outcomes) {
      // A person gone here: the import itself will say so, row by row.
      if (!outcomes.error().is(watchstate::kNoUser)) return fail(outcomes.error());
      plan.insert(plan.end(), group.begin(), group.end());
      continue;
    }
    for (size_t i = 0; i < group.size() && i < outcomes->size(); ++i) {
      switch ((*outcomes)[i]) {
        case watchstate::Outcome::Unavailable:
          ++unavailable;
          break;
        case watchstate::Outcome::AlreadyWatched:
          ++already;
          break;
        case watchstate::Outcome::LocalKept:
          ++kept;
          break;
        default:
          plan.push_back(group[i]);
      }
    }
  }
  // Rows and counts are written in one transaction. If the run is taken over afterwards, execute
  // finds the rows, does not plan again, and so does not add the counts twice.
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    TRY(valid_run(ctx, tx, run));
    for (const auto* c : plan) {
      const auto& t = c->found.target;
      TRY(tx.insert_plex_scope(
          ctx, {.run_id = run.id,
                .user_id = c->user_id,
                .plex_user_id = c->plex_user_id,
                .kind = c->kind,
                .section_id = parse_int(c->section_id).value_or(0),
                .section_uuid = c->section_uuid,
                .remote_key = c->remote_key,
                .fingerprint = c->fingerprint,
                .item_type = c->found.example.item_type,
                .item_id = t.item_id,
                .library_id = t.identity.library_id != 0 ? t.identity.library_id : c->library_id,
                .tmdb_id = t.identity.tmdb_id,
                .season = t.identity.season,
                .episode = t.identity.episode,
                .category = c->found.category,
                .source_known = c->source_known ? 1 : 0}));
    }
    // No updated row means this fence no longer holds the run, so the error stops the transaction
    // and the rows inserted above do not count.
    if (TRY(tx.add_plex_run_counts(ctx, already, kept, unmatched, ambiguous, unavailable, run.id,
                                   run.fence)) == 0)
      return fail(sync_error(Kind::Conflict, "stale_generation"));
    // With no rows there will be no batch, and execute returns at once on a count of 0, so the
    // watch half has to be closed here.
    if (plan.empty()) TRY(tx.complete_plex_watch_scope(ctx, run.id, run.fence));
    return ok();
  }));
  return plan.size();
}

// Runs the watch half in a lambda, so that TRY can leave it early while the connection, users and
// libraries stay at hand for import_history. A failure there ends the run before any history is
// read.
RunResult Service::execute(const Context& ctx, const db::PlexSyncRun& run) {
  RunResult out;
  db::PlexConnection conn;
  std::vector<db::PlexUserLink> users;
  std::vector<db::ListPlexLibraryLinksRow> libraries;
  out.status = [&]() -> Status {
    if (!watch_) return fail(ErrorKind::Internal, "plex sync: no watch state service");
    TRY(valid_run(ctx, q_, run));
    conn = TRY(connection(ctx, run.connection_id.value_or(0)));
    users = TRY(q_.get<db::PlexConnectionQueries>().list_plex_user_links(ctx, conn.id));
    libraries = TRY(q_.get<db::PlexConnectionQueries>().list_plex_library_links(ctx, conn.id));
    // Only the history half remains.
    if (run.watch_complete == 1) return ok();

    IndexCollector index;
    // The index is filled by the same read that collects the candidates, which spares a second
    // pass over Plex; without sending it is not collected.
    const bool sending = TRY(q_.get<db::PlexRunQueries>().has_plex_sending(ctx, conn.id));
    std::map<std::string, ScopeCandidate> candidates;
    PreviewOptions options{.conn = conn,
                           .evaluate_marks = false,
                           .collect = [&](ScopeCandidate c) -> Status {
                             auto section = parse_int(c.section_id);
                             if (!section)
                               return fail(ErrorKind::Invalid, "plex run: a section is no number");
                             // Tested before the insertion: kMaxScope candidates fit, and the next
                             // one fails the run instead of being dropped unnoticed.
                             if (candidates.size() >= kMaxScope)
                               return fail(sync_error(Kind::Invalid, "scope_limit"));
                             candidates[candidate_key(c.user_id, *section, c.remote_key)] =
                                 std::move(c);
                             return ok();
                           },
                           .index = sending ? &index : nullptr};
    auto read = TRY(run_preview(ctx, users, libraries, options));
    if (sending) index_run(ctx, &index, conn);
    // An item missing from a partial read would look gone and be decided as unavailable for good,
    // so one incomplete person or skipped section stops the run before anything is decided.
    for (const auto& u : read.users)
      if (u.status != "complete" || u.skipped_sections != 0)
        return fail(sync_error(Kind::Upstream, "incomplete_snapshot"));

    KeySet exclusions;
    for (const auto& e : TRY(q_.get<db::PlexRunQueries>().list_plex_exclusions(ctx, conn.id)))
      exclusions.insert(exclusion_key(e.user_id, e.item_type, e.item_id));
    auto scope = TRY(q_.get<db::PlexRunQueries>().list_plex_scope(ctx, run.id));

    KeySet changed;
    // A scheduled run that already has rows was planned by an earlier attempt. It takes the other
    // branch and goes on with the undecided ones.
    if (run.scheduled == 1 && scope.empty()) {
      if (TRY(plan_scheduled(ctx, candidates, exclusions, run)) == 0) return ok();
      scope = TRY(q_.get<db::PlexRunQueries>().list_plex_scope(ctx, run.id));
    } else {
      std::vector<SourceItem> items;
      for (const auto& row : scope) {
        // Decided rows are not judged again. A row whose item is missing from this read is also
        // left out just below: apply_batch makes it unavailable, but it is no sign that keys were
        // reassigned.
        if (!row.outcome.empty() || row.source_known != 1) continue;
        auto c = candidates.find(candidate_key(row.user_id, row.section_id, row.remote_key));
        if (c == candidates.end()) continue;
        items.push_back(
            {row.user_id, row.section_id, row.remote_key, c->second.fingerprint, row.fingerprint});
      }
      changed = TRY(source_changes(ctx, items, run)).first;
    }

    std::vector<db::PlexRunScope> batch;
    for (const auto& row : scope) {
      if (!row.outcome.empty()) continue;
      // A batch closes when the person changes or it is full: 250 rows of one person go as 100,
      // 100 and 50, the last by the call after the loop. Rows of one person that are not adjacent
      // merely make more batches.
      if (!batch.empty() && (row.user_id != batch.front().user_id || batch.size() >= kBatchRows)) {
        TRY(apply_batch(ctx, batch, candidates, exclusions, changed, run));
        batch.clear();
      }
      batch.push_back(row);
    }
    if (!batch.empty()) TRY(apply_batch(ctx, batch, candidates, exclusions, changed, run));

    // Reached only after every batch went through. The mark lets a later attempt skip straight to
    // the history.
    return q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
      TRY(valid_run(ctx, tx, run));
      TRY(tx.complete_plex_watch_scope(ctx, run.id, run.fence));
      return ok();
    });
  }();
  if (!out.status) return out;
  auto history = import_history(ctx, users, libraries, run, conn);
  out.history = history.status;
  out.partial = history.status == "partial";
  out.reason = std::move(history.reason);
  // An error of the history import becomes the status of the whole run, although what the watch
  // half decided stays in place.
  out.status = std::move(history.error);
  return out;
}

}  // namespace vc::plexsync
