// Import previews: the linked people's current Plex watched marks, read as
// each person, matched and counted against local watch state, in a task of
// the service's own that outlives the request. Nothing is written; the
// result is kept in memory for 15 minutes and a durable run takes its
// scope from it.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "plexsync/service.h"

#include "db/queries.h"

namespace vc::plexsync {
namespace {

// The first limit bounds the running task and the second counts from its end. A preview that uses
// its full 15 minutes can thus still be read until about 30 minutes after its start.
constexpr Duration kPreviewLimit = std::chrono::minutes(15);
constexpr Duration kPreviewKept = std::chrono::minutes(15);

// Plex says "show" where the library links say "tv". Other types pass through unchanged, so both
// sides can be compared as plain text.
std::string local_type(const std::string& plex_type) {
  return plex_type == "show" ? "tv" : plex_type;
}

// Caps the examples per category, while the counts are kept elsewhere and go on past the cap. A
// category seen for the first time starts at 0 through the map's operator[].
void add_example(PlexPreviewUser& u, std::map<std::string, int>& shown, PlexExample e) {
  if (shown[e.category] >= kExamplesPerCategory) return;
  ++shown[e.category];
  u.examples.push_back(std::move(e));
}

// Takes the half-filled row and hands it back, so what was already set, such as the title, stays
// in a failed entry.
PlexPreviewUser failed(PlexPreviewUser u, std::string reason) {
  u.status = "failed";
  u.reason = std::move(reason);
  return u;
}

}  // namespace

// Stops new previews, cancels the running ones and waits for their tasks. Setting closing_ under
// the lock means a later start is refused, and one that came earlier is already in previews_. The
// join has to happen after the lock is released, because preview_task takes mu_ to store its
// result and would otherwise never finish.
void Service::close() {
  std::vector<std::shared_ptr<Preview>> running;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& [id, p] : previews_) running.push_back(p);
    for (auto& [id, c] : send_checks_) c->cancel->cancel();
  }
  for (auto& p : running) p->cancel->cancel();
  work_.join();
}

// Cancels and forgets the connection's send check and preview without waiting for the task. The
// task holds its own shared pointer, so its Preview stays alive, and it notices the missing map
// entry before it publishes.
void Service::drop_preview(int64_t connection_id) {
  std::lock_guard lock(mu_);
  if (auto c = send_checks_.find(connection_id); c != send_checks_.end()) {
    c->second->cancel->cancel();
    send_checks_.erase(c);
  }
  auto it = previews_.find(connection_id);
  if (it == previews_.end()) return;
  it->second->cancel->cancel();
  previews_.erase(it);
}

// Checks that the connection can be read and has links, registers a "running" entry and returns a
// copy of it at once. The slow Plex reads happen in the spawned task, and the caller follows them
// by the id through get_preview.
Result<PlexPreview> Service::start_preview_for(const Context& ctx, int64_t connection_id,
                                               const Requester& who) {
  auto row = TRY(connection(ctx, connection_id));
  if (!row.credential_ref) return fail(sync_error(Kind::Conflict, "needs_reconnect"));
  if (!authorized(ctx, row)) return fail(sync_error(Kind::Conflict, "needs_authorization"));
  auto users = TRY(q_.get<db::PlexConnectionQueries>().list_plex_user_links(ctx, row.id));
  auto libraries = TRY(q_.get<db::PlexConnectionQueries>().list_plex_library_links(ctx, row.id));
  if (users.empty() || libraries.empty()) return fail(sync_error(Kind::Conflict, "nothing_linked"));
  auto id = TRY(random_hex(16));

  // The lock is held from here through the insert and the spawn, even across the query. Otherwise
  // two requests could both find no running preview and both start one.
  std::lock_guard lock(mu_);
  if (closing_ || base_.done()) return fail(sync_error(Kind::Conflict, "server_stopping"));
  auto active = TRY(q_.get<db::PlexRunQueries>().list_active_plex_runs(ctx, row.id));
  if (!active.empty()) return fail(sync_error(Kind::Conflict, "run_active"));
  if (auto it = previews_.find(row.id);
      it != previews_.end() && it->second->result.status == "running")
    return fail(sync_error(Kind::Conflict, "preview_running"));
  auto p = std::make_shared<Preview>();
  // The service's own context, not the request's: the preview outlives it.
  p->cancel = std::make_unique<CancelSource>(base_, kPreviewLimit);
  p->requester = who;
  p->result = {
      .id = id, .status = "running", .generation = row.generation, .started_at = clock_.now()};
  // One preview is kept per connection, so a finished one is replaced here and its old id is no
  // longer found. The generation stored in the result lets get_preview tell later whether the
  // connection has changed since.
  previews_[row.id] = p;
  // Spawned under the lock: close() cannot miss it.
  work_.spawn([this, p, id = row.id, users = std::move(users), libraries = std::move(libraries),
               row]() mutable {
    preview_task(p, id, p->cancel->context(), std::move(users), std::move(libraries),
                 std::move(row));
  });
  return p->result;
}

// Reads everything without the lock and takes it just to publish, so other calls are not held up
// by Plex. Arguments are its own copies, since the request that started it may be long over.
void Service::preview_task(std::shared_ptr<Preview> p, int64_t connection_id,
                           const Context& task_ctx, std::vector<db::PlexUserLink> users,
                           std::vector<db::ListPlexLibraryLinksRow> libraries,
                           db::PlexConnection conn) {
  // Candidates gather in a local list and reach p->scope only when the whole read succeeds, so a
  // failed preview offers no partial scope.
  std::vector<ScopeCandidate> scope;
  PreviewOptions options{.conn = std::move(conn),
                         .evaluate_marks = true,
                         .collect = [&scope](ScopeCandidate c) -> Status {
                           // At the limit the collector returns an error, which ends the read and
                           // fails the preview with "scope_limit". Cutting the list short instead
                           // would make the scope smaller than the counts shown.
                           if (scope.size() >= kMaxScope)
                             return fail(sync_error(Kind::Invalid, "scope_limit"));
                           scope.push_back(std::move(c));
                           return ok();
                         }};
  auto read = run_preview(task_ctx, users, libraries, options);
  {
    std::lock_guard lock(mu_);
    auto it = previews_.find(connection_id);
    // Replaced or dropped meanwhile: this task leaves no trace.
    if (it != previews_.end() && it->second == p) {
      // The expiry is set for failures as well, so the reason can be read for the same 15 minutes.
      const Time now = clock_.now();
      p->result.finished_at = now;
      p->result.expires_at = now.add(kPreviewKept);
      if (!read) {
        p->result.status = "failed";
        p->result.reason = reason_code(read.error());
        log_.info("plex: preview failed",
                  {{"connection", connection_id}, {"reason", p->result.reason}});
      } else {
        p->result.status = "complete";
        p->result.users = std::move(read->users);
        p->result.unlinked = std::move(read->unlinked);
        p->scope = std::move(scope);
      }
    }
  }
  // This runs for dropped previews too. done closes last, after the result is stored and the lock
  // is released.
  p->cancel->cancel();
  p->done.close();
}

// Expiry and staleness are worked out here, at the moment of reading, and not by a timer. An
// unknown, replaced or expired id gives the same "preview_not_found".
Result<PlexPreview> Service::get_preview(const Context& ctx, int64_t connection_id,
                                         const std::string& preview_id) {
  auto row = TRY(connection(ctx, connection_id));
  std::lock_guard lock(mu_);
  auto it = previews_.find(row.id);
  if (it == previews_.end() || it->second->result.id != preview_id)
    return fail(sync_error(Kind::NotFound, "preview_not_found"));
  auto& p = *it->second;
  // A running preview has no expiry yet and so cannot expire here. At exactly 15 minutes after the
  // end it is already gone.
  if (p.result.expires_at && *p.result.expires_at <= clock_.now()) {
    p.cancel->cancel();
    previews_.erase(it);
    return fail(sync_error(Kind::NotFound, "preview_not_found"));
  }
  // The connection has a newer generation, so the counts may describe other links. The result is
  // cut down to its id and times, and the scope is emptied so that nothing can be imported from
  // it. The status test leaves an entry alone that is already stale.
  if (p.result.generation != row.generation && p.result.status != "stale") {
    p.cancel->cancel();
    p.result = {.id = p.result.id,
                .status = "stale",
                .generation = p.result.generation,
                .started_at = p.result.started_at,
                .finished_at = p.result.finished_at,
                .expires_at = p.result.expires_at,
                .history = p.result.history};
    p.scope.clear();
  }
  return p.result;
}

// Reads the linked libraries as each linked person and collects verdicts on their watched items.
// Failures fall into two classes: a retryable one ends the whole read, because a later try may
// succeed, while a lasting one marks just that person as failed or that section as skipped and
// goes on.
Result<PreviewRead> Service::run_preview(const Context& ctx,
                                         const std::vector<db::PlexUserLink>& users,
                                         const std::vector<db::ListPlexLibraryLinksRow>& libraries,
                                         const PreviewOptions& options) {
  auto owner = TRY(open_owner(ctx, options.conn));
  auto people = TRY(read_people(ctx, owner, false));
  PreviewRead out;
  std::set<int64_t> linked;
  for (const auto& u : users) linked.insert(u.plex_user_id);
  for (const auto& p : people)
    if (!linked.contains(p.plex_user_id)) out.unlinked.push_back(p);

  struct Target {
    const plex::LibrarySection* section;
    int64_t library_id;
  };
  // The targets point into owner.sections, so that list must not be changed while the loop below
  // runs.
  std::vector<Target> targets;
  int64_t skipped = 0;
  for (const auto& link : libraries) {
    const std::string id = std::to_string(link.section_id);
    auto s = std::find_if(owner.sections.begin(), owner.sections.end(),
                          [&](const auto& x) { return x.id == id; });
    // The section id alone is not enough: if Plex now uses the same id for a section with another
    // uuid or type, the link is skipped. The number skipped here is the starting value of
    // skipped_sections for each user.
    if (s == owner.sections.end() || s->uuid != link.section_uuid ||
        local_type(s->type) != link.library_type) {
      ++skipped;
      continue;
    }
    targets.push_back({&*s, link.library_id});
  }

  // One matcher serves all the people. It sits on the heap so that it can be handed on to
  // options.index at the end.
  auto matcher = std::make_unique<Matcher>(q_, *owner.pms);
  for (const auto& link : users) {
    TRY(ctx.check());
    PlexPreviewUser u{.plex_user_id = link.plex_user_id,
                      .kind = link.kind,
                      .user_id = link.user_id,
                      .status = "complete",
                      .skipped_sections = skipped};
    auto person = std::find_if(people.begin(), people.end(),
                               [&](const auto& p) { return p.plex_user_id == link.plex_user_id; });
    if (person == people.end()) {
      out.users.push_back(failed(std::move(u), "not_on_server"));
      continue;
    }
    u.title = person->title;
    // The person's status becomes the reason for the failure, for example "needs_pin", and no
    // client is opened for them.
    if (person->status != "ready") {
      out.users.push_back(failed(std::move(u), person->status));
      continue;
    }
    if (person->kind != link.kind) {
      out.users.push_back(failed(std::move(u), "conflicting_kind"));
      continue;
    }
    auto client = person_client(ctx, owner, *person);
    if (!client) {
      if (retryable_plex_error(client.error())) return fail(plex_failed(client.error()));
      out.users.push_back(failed(std::move(u), reason_code(client.error())));
      continue;
    }
    // Holds the sections this person can see. The owner's list was read already, and others are
    // asked for their own, so a linked section hidden from someone is counted as skipped and not
    // as a failed read.
    std::set<std::string> visible;
    if (link.kind == "owner") {
      for (const auto& s : owner.sections) visible.insert(s.id);
    } else {
      auto sections = (*client)->libraries(ctx);
      if (!sections) {
        if (retryable_plex_error(sections.error())) return fail(plex_failed(sections.error()));
        out.users.push_back(failed(std::move(u), reason_code(sections.error())));
        continue;
      }
      for (const auto& s : *sections) visible.insert(s.id);
    }
    std::vector<Found> verdicts;
    for (const auto& t : targets) {
      if (!visible.contains(t.section->id)) {
        ++u.skipped_sections;
        continue;
      }
      auto read = (*client)->snapshot(ctx, kLibraryReadLimits, *t.section);
      if (!read) {
        // Asks the context first, because a cancelled or timed-out preview also makes the read
        // fail and must not be recorded as a fault of this section.
        if (auto e = ctx.err()) return fail(*e);
        if (retryable_plex_error(read.error())) return fail(plex_failed(read.error()));
        // Sections that were read stay in the counts. "incomplete" tells that the numbers for this
        // person leave something out.
        u.status = "incomplete";
        u.reason = reason_code(read.error());
        ++u.skipped_sections;
        continue;
      }
      for (const auto& item : read->first) {
        // A missing view count is not the same as zero: it is counted as unknown. Neither kind
        // reaches the matcher, so lookups are made for watched items alone.
        if (!item.view_count) {
          ++u.counts.unknown_state;
          continue;
        }
        if (*item.view_count <= 0) {
          ++u.counts.not_watched;
          continue;
        }
        auto found = TRY(matcher->match(ctx, t.library_id, item));
        // The candidate takes a copy of found, which is moved into verdicts afterwards, so this
        // block has to stay ahead of that move. source_known is true for a match and for an item
        // that is simply not in the library. An ambiguous item gets false.
        if (options.collect) {
          ScopeCandidate c{.user_id = link.user_id,
                           .plex_user_id = link.plex_user_id,
                           .kind = link.kind,
                           .section_id = t.section->id,
                           .section_uuid = t.section->uuid,
                           .remote_key = item.rating_key,
                           .fingerprint = candidate_fingerprint(item, found),
                           .found = found,
                           .library_id = t.library_id,
                           .source_known = found.category == "matched" ||
                                           (found.category == "unmatched" &&
                                            found.example.reason == "not_in_library")};
          TRY(options.collect(std::move(c)));
        }
        verdicts.push_back(std::move(found));
      }
      // The index takes the owner's reads, not those of other people. The items are moved out,
      // which is possible here because the loop over them has ended.
      if (options.index && link.kind == "owner" && person->access == "owner")
        options.index->reads.push_back({*t.section, t.library_id, std::move(read->first)});
    }
    if (options.evaluate_marks) TRY(evaluate(ctx, options.conn.id, link.user_id, verdicts, u));
    out.users.push_back(std::move(u));
  }
  // Handed over last, since the matcher is in use until the final person is done. The client goes
  // with it because the matcher was built on *owner.pms.
  if (options.index) {
    options.index->client = owner.pms;
    options.index->matcher = std::move(matcher);
  }
  return out;
}

// Sorts one person's verdicts into counts and examples. Items without a clear match and items
// excluded from import are settled here, and the rest go to the watch state service in a single
// call that says what an import would do.
Status Service::evaluate(const Context& ctx, int64_t connection_id, int64_t user_id,
                         const std::vector<Found>& verdicts, PlexPreviewUser& user) {
  if (!watch_) return fail(ErrorKind::Internal, "plex sync: no watch state service");
  std::map<std::string, int> shown;
  std::vector<watchstate::Target> targets;
  // Runs parallel to targets: kept[i] is the verdict behind targets[i]. Add to both or to neither,
  // or outcomes will be credited to the wrong item. The pointers lead into verdicts, which stays
  // unchanged.
  std::vector<const Found*> kept;
  for (const auto& f : verdicts) {
    PlexExample e = f.example;
    if (f.category == "ambiguous" || f.category == "unmatched") {
      ++(f.category == "ambiguous" ? user.counts.ambiguous : user.counts.unmatched);
      e.category = f.category;
      add_example(user, shown, std::move(e));
      continue;
    }
    // An excluded item shares the localKept counter with items whose local state wins below. The
    // reason "excluded" in the example tells them apart.
    if (TRY(q_.get<db::PlexRunQueries>().has_plex_exclusion(
            ctx, connection_id, user_id, f.target.item_type, f.target.item_id))) {
      ++user.counts.local_kept;
      e.category = "localKept";
      e.item_id = f.target.item_id;
      e.reason = "excluded";
      add_example(user, shown, std::move(e));
      continue;
    }
    targets.push_back(f.target);
    kept.push_back(&f);
  }
  if (targets.empty()) return ok();
  auto outcomes = TRY(watch_->evaluate(ctx, user_id, targets));
  // Outcomes are paired with verdicts by position, and the double bound stops at the shorter list.
  for (size_t i = 0; i < outcomes.size() && i < kept.size(); ++i) {
    PlexExample e = kept[i]->example;
    e.item_id = kept[i]->target.item_id;
    switch (outcomes[i]) {
      case watchstate::Outcome::Applied:
        ++user.counts.will_mark;
        e.category = "willMark";
        break;
      case watchstate::Outcome::AlreadyWatched:
        ++user.counts.already_watched;
        e.category = "alreadyWatched";
        break;
      case watchstate::Outcome::LocalKept:
        ++user.counts.local_kept;
        e.category = "localKept";
        break;
      // Any outcome not named above is counted as unavailable, including one added to the enum
      // later.
      default:
        ++user.counts.unavailable;
        e.category = "unavailable";
        break;
    }
    add_example(user, shown, std::move(e));
  }
  return ok();
}

}  // namespace vc::plexsync
