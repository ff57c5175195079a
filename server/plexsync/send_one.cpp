// Deciding one queued mark: which Plex items stand for the local item (the
// item index), whether each still does, whether an earlier try arrived,
// whether Plex already shows it, and finally the scrobble, the only write
// ever made to Plex. The try is recorded before it is made, so a reply
// lost on its way back never leads to a second scrobble.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "db/errors.h"
#include "db/queries.h"
#include "plexsync/send_batch.h"

namespace vc::plexsync {
namespace {

// The wait asked for when every result of a row is Gone and a library could not be read again yet.
constexpr Duration kGoneWait = std::chrono::minutes(10);

// The same key serves the results of a row and its recorded view counts, so a change of this
// format would orphan the counts already stored.
std::string item_key(int64_t section, int64_t rating_key) {
  return fmt::format("{}:{}", section, rating_key);
}

}  // namespace

// Prepares the batch once, before any row is sent; nullopt means ready. The members are filled
// only after the checks on connection, owner and person passed, so a hold from one of them leaves
// the batch unopened and the next call starts over.
std::optional<SendHold> SendBatch::open(const Context& ctx) {
  if (opened_) return std::nullopt;
  if (!conn_.credential_ref || !conn_.problem.empty())
    return SendHold{"needs_reconnect", Duration{0}, true};
  if (!s_.authorized(ctx, conn_)) return SendHold{"needs_authorization", Duration{0}, true};
  auto owner = s_.open_owner(ctx, conn_);
  if (!owner) return hold_for(owner.error(), "needs_reconnect");
  auto people = s_.read_people(ctx, *owner, false);
  if (!people) return hold_for(people.error(), "needs_reconnect");
  // The front row alone picks the person, so rows_ must not be empty and its rows must share one
  // Plex user. The pointer leads into people and must not outlive this call.
  const PlexPerson* person = nullptr;
  for (const auto& p : *people)
    if (p.plex_user_id == rows_.front().plex_user_id) person = &p;
  if (!person) return SendHold{"access_refused", Duration{0}, true};
  if (person->status == "needs_pin") return SendHold{"needs_pin", Duration{0}, true};
  if (person->status != "ready") return SendHold{"access_refused", Duration{0}, true};
  auto client = s_.person_client(ctx, *owner, *person);
  if (!client) return hold_for(client.error(), "access_refused");
  // Anyone but the owner is asked for through their own client, so the set holds what Plex lists
  // for that person. Section ids that are no number are left out.
  std::set<int64_t> visible;
  if (person->access == "owner") {
    for (const auto& sec : owner->sections)
      if (auto id = parse_int(sec.id)) visible.insert(*id);
  } else {
    auto listed = (*client)->libraries(ctx);
    // An ended context says nothing about the person's access, so it must not be reported as a
    // refusal.
    if (!listed) return hold_for(listed.error(), ctx.done() ? "unavailable" : "access_refused");
    for (const auto& sec : *listed)
      if (auto id = parse_int(sec.id)) visible.insert(*id);
  }
  auto links = s_.q_.get<db::PlexConnectionQueries>().list_plex_library_links(ctx, conn_.id);
  if (!links) return hold_for(links.error(), "unavailable");

  // The matcher is built from owner_'s pms, so owner_ has to be in place before it.
  owner_ = std::move(*owner);
  person_ = std::move(*client);
  visible_ = std::move(visible);
  links_ = std::move(*links);
  matcher_ = std::make_unique<Matcher>(s_.q_, *owner_->pms);
  opened_ = true;

  // Libraries tried here are remembered even when the read fails, which keeps read_again from
  // reading them a second time for this batch.
  auto st = [&]() -> Status {
    auto stale = TRY(s_.stale_index(ctx, links_, conn_));
    if (stale.empty()) return ok();
    auto read = s_.read_index(ctx, *owner_, *matcher_, stale);
    read_again_.insert(read.attempted.begin(), read.attempted.end());
    return read.status;
  }();
  // Any other failure is only logged: rows can still be decided from the index that is there, and
  // send holds those that depend on a library missing from usable_.
  if (!st) {
    if (ctx.done() || retryable_plex_error(st.error())) return hold_for(st.error(), "unavailable");
    s_.log_.warn("plex: indexing a library for sending failed",
                 {{"connection", conn_.id}, {"reason", reason_code(st.error())}});
  }
  return load_indexed(ctx);
}

// Refreshes usable_, the linked sections whose stored index still fits. Section id, uuid, library
// and source epoch must all agree, so an index stored under epoch 3 does not count once the
// connection is at 4. On a failed query usable_ stays as it was.
std::optional<SendHold> SendBatch::load_indexed(const Context& ctx) {
  auto sections = s_.q_.get<db::PlexIndexQueries>().list_plex_index_sections(ctx, conn_.id);
  if (!sections) return hold_for(sections.error(), "unavailable");
  std::set<int64_t> usable;
  for (const auto& link : links_)
    for (const auto& sec : *sections)
      if (sec.section_id == link.section_id && sec.section_uuid == link.section_uuid &&
          sec.library_id == link.library_id && sec.source_epoch == conn_.source_epoch)
        usable.insert(link.section_id);
  usable_ = std::move(usable);
  return std::nullopt;
}

// Decides one row by running mark_one over its exact, visible index entries and passing the
// results to decide_send. An empty outcome always comes with a hold.
Result<SendBatch::Decided> SendBatch::send(const Context& ctx, db::PlexSendQueue& row) {
  auto target = target_for(ctx, s_.q_, row.item_type, row.item_id);
  if (!target) {
    if (target.error().is(db::kNoRows)) return Decided{"dropped", {}, std::nullopt};
    return fail(target.error());
  }
  std::map<std::string, ItemResult> results;
  bool closer = false, no_access = false, exact_visible = false;
  // The second round runs only after a fresh index was read. If movie 12:7 now has rating key 9,
  // round one finds 12:7 gone and round two can mark 12:9.
  for (int round = 0; round < 2; ++round) {
    auto index = TRY(s_.q_.get<db::PlexIndexQueries>().list_plex_index_for_item(
        ctx, row.item_type, row.item_id, conn_.id, conn_.source_epoch));
    std::set<int64_t> gone;
    for (const auto& entry : index) {
      if (entry.match != "exact") {
        closer = true;
        continue;
      }
      if (!visible_.contains(entry.section_id)) {
        no_access = true;
        continue;
      }
      exact_visible = true;
      const std::string key = item_key(entry.section_id, entry.rating_key);
      // Results kept from the first round are final; without this check an item just sent would be
      // scrobbled again in the second.
      if (results.contains(key)) continue;
      auto m = TRY(mark_one(ctx, row, *target, entry));
      // A hold ends the row at once and drops the results so far. On a later try mark_one can
      // recognise items already sent by their recorded counts.
      if (m.hold) return Decided{"", {}, m.hold};
      results[key] = m.result;
      if (m.result == ItemResult::Gone) gone.insert(entry.section_id);
    }
    if (gone.empty() || round == 1) break;
    auto [again, pending] = read_again(ctx, gone);
    if (again) {
      // Gone results must go, or the check above would skip the same key if the new index still
      // lists it.
      std::erase_if(results, [](const auto& kv) { return kv.second == ItemResult::Gone; });
      continue;
    }
    // One Sent or Already is enough to settle the row, so it waits for the index only when nothing
    // but gone items came back.
    const bool all_gone = std::all_of(results.begin(), results.end(),
                                      [](const auto& kv) { return kv.second == ItemResult::Gone; });
    if (pending && all_gone) return Decided{"", {}, SendHold{"index_pending", kGoneWait, false}};
    break;
  }
  bool index_pending = false;
  // Only links of the item's own library matter; an unusable index elsewhere does not hold this
  // row.
  for (const auto& link : links_)
    if (link.library_id == target->identity.library_id && !usable_.contains(link.section_id))
      index_pending = true;
  auto d = decide_send(results, no_access, closer, exact_visible, index_pending);
  if (d.outcome.empty()) return Decided{"", {}, SendHold{"index_pending", Duration{0}, false}};
  return Decided{d.outcome, d.keys, std::nullopt};
}

// Returns whether a new index was read and loaded, and whether some library had to be left for
// later because may_read_index refused it.
std::pair<bool, bool> SendBatch::read_again(const Context& ctx, const std::set<int64_t>& sections) {
  std::vector<db::ListPlexLibraryLinksRow> todo;
  bool pending = false;
  for (const auto& link : links_) {
    const std::string id = std::to_string(link.section_id);
    if (!sections.contains(link.section_id) || read_again_.contains(id)) continue;
    if (!s_.may_read_index(conn_.id, id)) {
      pending = true;
      continue;
    }
    // Noted before the read, so a failing library is not tried again for each further row.
    read_again_.insert(id);
    todo.push_back(link);
  }
  if (todo.empty()) return {false, pending};
  auto read = s_.read_index(ctx, *owner_, *matcher_, todo);
  if (!read.status) {
    if (!ctx.done())
      s_.log_.warn("plex: indexing a library for sending failed",
                   {{"connection", conn_.id}, {"reason", reason_code(read.status.error())}});
    return {false, pending};
  }
  // load_indexed returns a hold on failure, so an empty result is the success here.
  return {!load_indexed(ctx), pending};
}

// Asks Plex for the live item, checks that it still stands for the row, then compares counts and
// scrobbles if needed. When a hold is set the result beside it means nothing, as send looks at the
// hold first.
Result<SendBatch::Marked> SendBatch::mark_one(const Context& ctx, db::PlexSendQueue& row,
                                              const watchstate::Target& target,
                                              const db::ListPlexIndexForItemRow& index) {
  auto item = person_->metadata(ctx, std::to_string(index.rating_key));
  if (!item) return failed(ctx, item.error());
  if (item->library_section_id != std::to_string(index.section_id))
    return Marked{ItemResult::Gone, std::nullopt};
  // The index may be out of date, so the live item is matched anew; a rating key that now belongs
  // to another movie must not be marked.
  auto found = matcher_->match(ctx, target.identity.library_id, *item);
  if (!found) {
    if (retryable_plex_error(found.error()))
      return Marked{ItemResult::Gone, hold_for(found.error(), "unavailable")};
    return fail(found.error());
  }
  if (found->category != "matched" || found->target.item_type != row.item_type ||
      found->target.item_id != row.item_id)
    return Marked{ItemResult::Gone, std::nullopt};
  // Plex's counts are not ours to trust: one below zero is no answer.
  if ((item->view_count && *item->view_count < 0) ||
      (item->last_viewed_at && *item->last_viewed_at < 0))
    return failed(ctx, plex::failure("invalid_response"));
  const int64_t count = item->view_count.value_or(0);
  const std::string key = item_key(index.section_id, index.rating_key);
  auto views = parse_attempt_views(row.attempt_views);
  // This has to come before the check for Already: with 0 recorded and a count of 1 now, both
  // could apply, and the row's own earlier try should count as sent.
  if (earlier_try_arrived(views, key, count, row.attempted_at, item->last_viewed_at))
    return Marked{ItemResult::Sent, std::nullopt};
  if (row.kind == "mark" && count > 0) return Marked{ItemResult::Already, std::nullopt};

  // The count is stored before the scrobble; the other order would lose it if the process stopped
  // in between. The row in memory is updated too, so the next item of the same row adds its entry
  // to this text, and attempted_at keeps the time of the first try.
  views[key] = count;
  const std::string now = stamp(s_.clock_.now());
  const std::string text = format_attempt_views(views);
  TRY(s_.q_.get<db::PlexSendWorkerQueries>().mark_plex_send_attempted(ctx, now, text, row.id));
  if (row.attempted_at.empty()) row.attempted_at = now;
  row.attempt_views = text;

  if (auto st = person_->mark_played(ctx, std::to_string(index.rating_key), "PUT"); !st)
    return failed(ctx, st.error());
  return Marked{ItemResult::Sent, std::nullopt};
}

// Sorts a Plex error into a missing item, a hold or, when the context has ended, an error.
Result<SendBatch::Marked> SendBatch::failed(const Context& ctx, const vc::Error& err) {
  TRY(ctx.check());
  const std::string kind = plex::error_kind(err);
  // This error kind makes the single item Gone without a hold, unlike the hold of the same name
  // below, which makes the whole row wait.
  if (kind == "unavailable") return Marked{ItemResult::Gone, std::nullopt};
  if (kind == "authorization")
    return Marked{ItemResult::Gone, SendHold{"access_refused", Duration{0}, true}};
  if (retryable_plex_error(err)) return Marked{ItemResult::Gone, hold_for(err, "unavailable")};
  return Marked{ItemResult::Gone, SendHold{"unavailable", Duration{0}, false}};
}

}  // namespace vc::plexsync
