// The history half of an import run: every linked person's Plex plays, one
// library and one page at a time within the run's page budget. A page read
// with a person's own token is read again as the owner filtered by the
// person's account, and written only when both reads agree: that is what
// keeps one person's token from importing someone else's viewings. Each
// page is one transaction with its checkpoint, the run's coverage and the
// cursor, so the next run resumes right after it.
#include <fmt/format.h>

#include <functional>

#include "db/queries.h"
#include "db/time_text.h"
#include "plex/client.h"
#include "plexsync/history.h"
#include "plexsync/service.h"

namespace vc::plexsync {
namespace {

// Runs fn when the scope ends, whichever return ends it; an empty fn is skipped. import_history
// relies on this to log its warning once, on success and on every early return after the
// declaration.
struct AtExit {
  std::function<void()> fn;
  ~AtExit() {
    if (fn) fn();
  }
};

// Tells whether an item still is what it was when matched. Matching happens before the write
// transaction, so the same id can carry another library, tmdb id, season or episode by the time
// the row is written.
bool same_identity(const watchstate::Target& now, const watchstate::Target& matched) {
  return now.item_type == matched.item_type && now.item_id == matched.item_id &&
         now.identity.library_id == matched.identity.library_id &&
         now.identity.tmdb_id == matched.identity.tmdb_id &&
         now.identity.season == matched.identity.season &&
         now.identity.episode == matched.identity.episode;
}

std::string section_type(const std::string& plex_type) {
  return plex_type == "show" ? "tv" : plex_type;
}

}  // namespace

Result<db::PlexHistoryCheckpoint> Service::history_checkpoint(
    const Context& ctx, const db::PlexSyncRun& run, const db::PlexUserLink& link,
    const db::ListPlexLibraryLinksRow& library) {
  const int64_t conn = run.connection_id.value_or(0);
  std::optional<db::PlexHistoryCheckpoint> stored;
  auto row = db::get_plex_history_checkpoint(q_, ctx, conn, link.user_id, library.section_id);
  // A missing row is normal and leaves stored empty, which starts a first window; any other error
  // stops here, since treating it as missing would restart a window already under way.
  if (row)
    stored = *row;
  else if (!row.error().is(db::kNoRows))
    return fail(row.error());
  const Time cutoff = TRY(history_cutoff(ctx, q_, link.user_id));
  auto cp = next_history_window(stored, run.generation, cutoff, clock_.now());
  cp.connection_id = conn;
  cp.user_id = link.user_id;
  cp.section_id = library.section_id;
  return cp;
}

// found[i] must be the match for events[i], and next the checkpoint as it stands after this page.
// An error returned from the body fails the whole page, so rows, counts, checkpoint and cursor
// move together.
Status Service::write_history_page(const Context& ctx, const db::PlexSyncRun& run,
                                   const db::PlexUserLink& link,
                                   const db::ListPlexLibraryLinksRow& library,
                                   const std::vector<plex::HistoryEvent>& events,
                                   const std::vector<Found>& found,
                                   const db::PlexHistoryCheckpoint& next, int64_t& changed) {
  return q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    changed = 0;
    TRY(valid_scope(ctx, tx, run,
                    {.run_id = run.id,
                     .user_id = link.user_id,
                     .plex_user_id = link.plex_user_id,
                     .kind = link.kind,
                     .section_id = library.section_id,
                     .section_uuid = library.section_uuid,
                     .library_id = library.library_id}));
    const auto user = TRY(tx.get_user(ctx, link.user_id));
    // Worked out again because a resumed window can be older than the current cut-off: with a
    // window from 1 February and a cut-off now at 10 February, a play of 5 February is read but
    // skipped below. A play exactly at the cut-off is skipped too.
    const Time cutoff = TRY(history_cutoff(ctx, tx, link.user_id));
    const std::string now = stamp(clock_.now());
    int64_t imported = 0, skipped = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      const auto& ev = events[i];
      const auto& f = found[i];
      if (user.record_history != 1 || !(ev.viewed_at > cutoff)) {
        ++skipped;
        continue;
      }
      const std::string fingerprint = event_fingerprint(ev);
      auto stored = db::get_plex_history_fingerprint(tx, ctx, link.user_id, run.machine_identifier,
                                                     run.source_epoch, ev.history_key);
      // The key was imported before with other content: the stored row stays as it is, and the
      // event counts as both changed and skipped. An equal fingerprint goes on to the insert,
      // whose result decides what is added to imported.
      if (stored && *stored != fingerprint) {
        ++changed;
        ++skipped;
        continue;
      }
      if (!stored && !stored.error().is(db::kNoRows)) return fail(stored.error());
      // Stays empty when nothing matched, or when the matched item has since gone or changed
      // identity; the viewing is still written, with its titles but no item link.
      std::optional<int64_t> item;
      if (f.category == "matched") {
        auto now_target = target_for(ctx, tx, f.target.item_type, f.target.item_id);
        if (now_target) {
          if (same_identity(*now_target, f.target)) item = f.target.item_id;
        } else if (!now_target.error().is(db::kNoRows)) {
          return fail(now_target.error());
        }
      }
      imported += TRY(db::insert_plex_history(tx, ctx,
                                              {.machine_identifier = run.machine_identifier,
                                               .source_epoch = run.source_epoch,
                                               .user_id = link.user_id,
                                               .plex_user_id = link.plex_user_id,
                                               .source_key = ev.history_key,
                                               .fingerprint = fingerprint,
                                               .item_type = ev.item.type,
                                               .item_id = item,
                                               .title = ev.item.title,
                                               .show_title = f.example.show,
                                               .season = f.example.season,
                                               .episode = f.example.episode,
                                               .viewed_at = stamp(ev.viewed_at),
                                               .imported_at = now,
                                               .run_id = run.id}));
    }
    TRY(db::add_plex_history_count(tx, ctx, imported, skipped, run.id));
    // Saved with the rows it accounts for: moved on without them, the next run would start past
    // plays that were not written.
    TRY(db::save_plex_history_checkpoint(tx, ctx, next));
    TRY(db::save_plex_run_history_coverage(tx, ctx,
                                           {.run_id = run.id,
                                            .user_id = link.user_id,
                                            .section_id = library.section_id,
                                            .from_time = next.since_time,
                                            .through_time = next.until_time,
                                            .complete = next.complete}));
    // Exactly one row has to match this connection and generation. Otherwise the run is out of
    // date and the error fails the page, rows already inserted above included.
    if (TRY(db::set_plex_history_cursor(tx, ctx, link.plex_user_id, library.section_id,
                                        run.connection_id.value_or(0), run.generation)) != 1)
      return fail(sync_error(Kind::Conflict, "stale_generation"));
    return ok();
  });
}

// Database errors, matching errors and retryable Plex errors end the run as "partial" with the
// error. Other Plex failures only mark the run and let it go on with the next person or library,
// so one broken token does not hold up the rest.
HistoryOutcome Service::import_history(const Context& ctx,
                                       const std::vector<db::PlexUserLink>& users,
                                       const std::vector<db::ListPlexLibraryLinksRow>& libraries,
                                       const db::PlexSyncRun& run, const db::PlexConnection& conn) {
  auto partial = [](vc::Error err) { return HistoryOutcome{"partial", fail(std::move(err))}; };
  if (conn.history_capability == "unavailable") return {"unavailable", ok()};
  // Whether the person's account exists and records history.
  auto records = [&](int64_t user_id) -> Result<bool> {
    auto u = q_.get<db::UserQueries>().get_user(ctx, user_id);
    if (!u) {
      if (u.error().is(db::kNoRows)) return false;
      return fail(u.error());
    }
    return u->record_history == 1;
  };
  bool anyone = false;
  for (const auto& l : users) {
    auto r = records(l.user_id);
    if (!r) return partial(r.error());
    if (*r) {
      anyone = true;
      break;
    }
  }
  if (!anyone) return {"disabled", ok()};

  auto owner = open_owner(ctx, conn);
  if (!owner) return partial(owner.error());
  auto people = read_people(ctx, *owner, true);
  if (!people) return partial(people.error());
  int64_t changed_total = 0;
  // Declared after changed_total, which it holds by reference, so it is destroyed while the count
  // still exists.
  AtExit warn{[&] {
    if (changed_total > 0)
      log_.warn("plex: history events whose item changed in Plex since they were imported; skipped",
                {{"connection", conn.id}, {"run", run.id}, {"events", changed_total}});
  }};
  Matcher matcher(q_, *owner->pms);
  int64_t budget = history_pages_;
  bool marked = false, worked = false;
  // The first failure that leaves a read unfinished is the run's reason,
  // logged once; the import goes on with the others.
  std::string cut;
  auto cut_short = [&](const vc::Error& err, const db::PlexUserLink& link) {
    marked = true;
    if (!cut.empty()) return;
    cut = reason_code(err);
    log_.warn("plex: history import cut short",
              {{"connection", conn.id}, {"run", run.id}, {"user", link.user_id}, {"reason", cut}});
  };

  for (const auto& unit : history_work_order(users, libraries, conn.history_cursor_user,
                                             conn.history_cursor_section)) {
    auto r = records(unit.link.user_id);
    if (!r) return partial(r.error());
    if (!*r) continue;
    // Set ahead of the budget check, so worked stays false only when no unit's person records
    // history, and the run then ends as "disabled".
    worked = true;
    if (budget <= 0) return {"partial", ok()};
    const PlexPerson* person = nullptr;
    for (const auto& p : *people)
      if (p.plex_user_id == unit.link.plex_user_id) person = &p;
    // The stored link must still describe the person Plex reports. An absent account id counts as
    // 0 and cannot pass, because only a positive history_account_id gets as far as that
    // comparison.
    if (!person || person->status != "ready" || person->kind != unit.link.kind ||
        person->history_account_id <= 0 ||
        unit.link.pms_account_id.value_or(0) != person->history_account_id) {
      marked = true;
      continue;
    }
    const bool is_owner = person->access == "owner";
    auto client = person_client(ctx, *owner, *person);
    if (!client) {
      if (retryable_plex_error(client.error())) return partial(plex_failed(client.error()));
      cut_short(client.error(), unit.link);
      continue;
    }
    auto sections = (*client)->libraries(ctx);
    if (!sections) {
      if (retryable_plex_error(sections.error())) return partial(plex_failed(sections.error()));
      cut_short(sections.error(), unit.link);
      continue;
    }
    for (const auto& lib : unit.libraries) {
      const std::string section_id = std::to_string(lib.section_id);
      bool seen = false;
      // Id, uuid and type must all agree, in the list this person's own client returns: a section
      // id alone could by now belong to another library.
      for (const auto& s : *sections)
        seen = seen || (s.id == section_id && s.uuid == lib.section_uuid &&
                        section_type(s.type) == lib.library_type);
      if (!seen) {
        marked = true;
        continue;
      }
      auto cp = history_checkpoint(ctx, run, unit.link, lib);
      if (!cp) return partial(cp.error());
      // The window stays; it is read again from its start later.
      auto reset = [&] {
        auto back = *cp;
        back.offset = 0;
        back.total = -1;
        (void)db::save_plex_history_checkpoint(q_, ctx, back);
      };
      bool window_read = false;
      while (!window_read) {
        if (budget <= 0) break;
        // Taken before the request, so failed reads count as well. One unit covers a page and its
        // owner re-read: 900 plays at 200 a page cost five units, but up to ten requests for
        // someone who is not the owner.
        --budget;
        // A window from the epoch (no retention, nothing cleared) has no lower
        // bound: its read leaves the key out rather than asking for plays after -1.
        const Time since = db::parse_time(cp->since_time);
        plex::HistoryPageQuery query{.account_id = person->history_account_id,
                                     .section_id = section_id,
                                     .since = since > Time::from_unix(0) ? since : Time(),
                                     .until = db::parse_time(cp->until_time),
                                     .offset = cp->offset,
                                     .limits = {.page_size = kHistoryPageSize},
                                     .omit_account_filter = !is_owner};
        auto page = (*client)->history_page(ctx, query);
        if (!page) {
          if (retryable_plex_error(page.error())) return partial(plex_failed(page.error()));
          if (plex::error_kind(page.error()) == "pagination_drift")
            reset();
          else
            cut_short(page.error(), unit.link);
          break;
        }
        // A listing that grew or shrank between pages may have shifted: with 900 stored and 901
        // reported, offset 400 need not point at the same play, so the window is read from its
        // start.
        if (cp->total >= 0 && page->total != cp->total) {
          reset();
          break;
        }
        // The owner's own read is already filtered by account, and an empty page has no viewing to
        // check, so neither needs a second read.
        if (!is_owner && !page->events.empty()) {
          query.omit_account_filter = false;
          auto again = owner->pms->history_page(ctx, query);
          if (!again) {
            if (retryable_plex_error(again.error())) return partial(plex_failed(again.error()));
            cut_short(again.error(), unit.link);
            break;
          }
          // Nothing is written and the checkpoint stays at this offset, so a later run can read
          // the same page again.
          if (!same_history_page(*again, *page)) break;
        }
        // Matched before the transaction opens, and pushed in event order, which
        // write_history_page relies on.
        std::vector<Found> found;
        found.reserve(page->events.size());
        for (const auto& ev : page->events) {
          auto f = matcher.match(ctx, lib.library_id, ev.item);
          if (!f) return partial(f.error());
          found.push_back(std::move(*f));
        }
        auto next = *cp;
        next.offset = page->next_offset;
        next.total = page->total;
        next.complete = page->last ? 1 : 0;
        // Only a finished full pass moves last_full. A catch-up window keeps the old value, so the
        // week until the next full pass is counted from the last full one.
        if (page->last && cp->full_pass == 1) next.last_full = stamp(clock_.now());
        int64_t changed = 0;
        if (auto st =
                write_history_page(ctx, run, unit.link, lib, page->events, found, next, changed);
            !st)
          return partial(st.error());
        publish_history(unit.link.user_id, json::object{});
        changed_total += changed;
        *cp = next;
        window_read = page->last;
      }
      // Catches every way out of the loop before the last page, including a spent budget,
      // pagination drift and disagreeing reads, which set no reason.
      if (!window_read) marked = true;
    }
  }
  if (!worked) return {"disabled", ok()};
  return {marked ? "partial" : "complete", ok(), cut};
}

}  // namespace vc::plexsync
