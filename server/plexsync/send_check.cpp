// The send check: sending carries only marks made after it was turned on,
// so an admin may offer a person's earlier marks too. A check reads what
// each person sees on Plex, sorts every local watched mark of theirs into
// a category and sends nothing; Send then queues its "willSend" marks once,
// from the admin sign-in that made it. One check per connection lives in
// memory, 15 minutes after it finished, and turns stale when the links or
// the switches change.
#include <fmt/format.h>

#include <map>
#include <set>

#include "base/text.h"
#include "db/errors.h"
#include "db/queries.h"
#include "plexsync/service.h"

namespace vc::plexsync {
namespace {

// Limits how long a check may work; kCheckKept starts only once it has finished.
constexpr Duration kCheckLimit = std::chrono::minutes(15);
constexpr Duration kCheckKept = std::chrono::minutes(15);
// Per person and category, over all libraries together; the counts are not limited by it.
constexpr size_t kCheckExamples = 5;

bool sending_on(const db::ListPlexSendLinksRow& l) {
  return l.send_watched == 1 && l.turned_off == 0;
}

// The names must match those check_item() returns: a category unknown here is counted nowhere,
// without an error.
void count(PlexSendCheckCounts& c, std::string_view category) {
  if (category == "willSend") ++c.will_send;
  if (category == "alreadyWatched") ++c.already_watched;
  if (category == "notOnPlex") ++c.not_on_plex;
  if (category == "needsCloserMatch") ++c.needs_closer_match;
  if (category == "noAccess") ++c.no_access;
  if (category == "fromPlex") ++c.from_plex;
}

// Keeps the id and the times, so the caller still finds the check and its expiry still applies,
// but drops people and reason, which no longer hold.
PlexSendCheck stale_view(const PlexSendCheck& c) {
  return {.id = c.id,
          .status = "stale",
          .generation = c.generation,
          .started_at = c.started_at,
          .finished_at = c.finished_at,
          .expires_at = c.expires_at};
}

}  // namespace

// Sorts one local watched mark by looking at every indexed copy of its item. The flags are
// gathered first and ranked afterwards, so the order of the entries does not matter.
std::string check_item(std::string_view guard_owner, const std::set<int64_t>& visible,
                       const std::map<std::pair<int64_t, int64_t>, plex::Item>& read,
                       const std::vector<CheckEntry>& entries) {
  // A mark owned by anything but "local" is settled before any copy is looked at, so it can never
  // become "willSend".
  if (!guard_owner.empty() && guard_owner != "local") return "fromPlex";
  bool closer = false, no_access = false, found = false, unwatched = false;
  for (const auto& e : entries) {
    if (e.match != "exact") {
      closer = true;
      continue;
    }
    if (!visible.contains(e.section)) {
      no_access = true;
      continue;
    }
    auto it = read.find({e.section, e.rating_key});
    // A visible copy that was not read sets no flag; if it is the only one, the item ends as
    // "notOnPlex".
    if (it == read.end()) continue;
    found = true;
    // A missing view count is taken as 0, that is, as unwatched.
    if (it->second.view_count.value_or(0) < 1) unwatched = true;
  }
  // One unwatched copy is enough: copies with view counts 2 and 0 give "willSend", 2 and 1 give
  // "alreadyWatched". An inexact match decides only when no exact copy was found or hidden from
  // the person.
  if (unwatched) return "willSend";
  if (found) return "alreadyWatched";
  if (no_access) return "noAccess";
  if (closer) return "needsCloserMatch";
  return "notOnPlex";
}

// Writes the active switches as one text, such as "3:71;8:90;", so a check can later be tested
// with a plain comparison. It covers everybody sending on the connection, not just the people
// checked: turning on one more person also makes a check stale.
Result<std::string> Service::send_switches(const Context& ctx, int64_t connection_id) {
  std::string out;
  for (const auto& l :
       TRY(q_.get<db::PlexSendStatusQueries>().list_plex_send_links(ctx, connection_id)))
    if (sending_on(l)) out += fmt::format("{}:{};", l.user_id, l.plex_user_id);
  return out;
}

Result<PlexSendCheck> Service::start_send_check(const Context& ctx, int64_t connection_id,
                                                const Requester& who,
                                                const std::vector<int64_t>& user_ids) {
  auto conn = TRY(connection(ctx, connection_id));
  if (!conn.credential_ref) return fail(sync_error(Kind::Conflict, "needs_reconnect"));
  if (!authorized(ctx, conn)) return fail(sync_error(Kind::Conflict, "needs_authorization"));
  if (!conn.problem.empty()) return fail(sync_error(Kind::Conflict, "needs_reconnect"));
  std::vector<db::ListPlexSendLinksRow> links;
  // An empty list means everybody who is sending. The set also drops ids given twice.
  const std::set<int64_t> wanted(user_ids.begin(), user_ids.end());
  for (auto& l : TRY(q_.get<db::PlexSendStatusQueries>().list_plex_send_links(ctx, connection_id)))
    if (sending_on(l) && (wanted.empty() || wanted.contains(l.user_id))) links.push_back(l);
  // A named person who is not sending fails the whole request instead of being left out quietly:
  // with 4 sending and 9 not, asking for both starts nothing.
  for (int64_t id : wanted) {
    bool kept = false;
    for (const auto& l : links) kept = kept || l.user_id == id;
    if (!kept) return fail(sync_error(Kind::Invalid, "user_not_sending"));
  }
  if (links.empty()) return fail(sync_error(Kind::Conflict, "nobody_sending"));
  auto switches = TRY(send_switches(ctx, connection_id));
  auto id = TRY(random_hex(16));

  std::lock_guard lock(mu_);
  // Tested under mu_, the same lock the spawn below happens under, so no check starts once
  // closing_ is set.
  if (closing_ || base_.done()) return fail(sync_error(Kind::Conflict, "server_stopping"));
  // Only a running check blocks a new one; a finished, failed, stale or sent one is replaced.
  if (auto it = send_checks_.find(connection_id);
      it != send_checks_.end() && it->second->result.status == "running")
    return fail(sync_error(Kind::Conflict, "check_running"));
  auto c = std::make_shared<SendCheck>();
  // The service's own context: the check outlives the request.
  c->cancel = std::make_unique<CancelSource>(base_, kCheckLimit);
  c->requester = who;
  c->switches = std::move(switches);
  c->result = {
      .id = id, .status = "running", .generation = conn.generation, .started_at = clock_.now()};
  // An older task may still hold its own SendCheck through the shared pointer. It sees that the
  // map has moved on and writes nothing.
  send_checks_[connection_id] = c;
  // Spawned under the lock: close() cannot miss it.
  work_.spawn([this, c, connection_id, links = std::move(links), conn]() {
    // Runs without mu_, so slow reads from Plex do not hold up requests that need the lock. Links
    // and connection are held by value, because the request returns before this ends.
    auto found = run_send_check(c->cancel->context(), links, conn);
    {
      std::lock_guard done_lock(mu_);
      auto it = send_checks_.find(connection_id);
      // Replaced or dropped meanwhile: this task leaves it alone.
      if (it != send_checks_.end() && it->second == c) {
        const Time now = clock_.now();
        c->result.finished_at = now;
        // The time to look at the result counts from here, not from the start, so a slow check
        // does not use it up.
        c->result.expires_at = now.add(kCheckKept);
        if (!found) {
          c->result.status = "failed";
          c->result.reason = reason_code(found.error());
          log_.info("plex: send check failed",
                    {{"connection", connection_id}, {"reason", c->result.reason}});
        } else {
          c->result.status = "complete";
          c->result.people = std::move(found->first);
          // The marks stay on the server and are not part of the result; send_checked() takes them
          // from here.
          c->marks = std::move(found->second);
        }
      }
    }
    c->cancel->cancel();
  });
  // Copied while mu_ is still held, so the task cannot change the result halfway through.
  return c->result;
}

Result<PlexSendCheck> Service::get_send_check(const Context& ctx, int64_t connection_id,
                                              const std::string& check_id) {
  // Both database reads come before the lock, which then covers only work in memory.
  auto conn = TRY(connection(ctx, connection_id));
  auto switches = TRY(send_switches(ctx, connection_id));
  std::lock_guard lock(mu_);
  auto it = send_checks_.find(connection_id);
  if (it == send_checks_.end() || it->second->result.id != check_id)
    return fail(sync_error(Kind::NotFound, "check_not_found"));
  auto& c = *it->second;
  // Expiry is noticed on access: the first request at or after expires_at removes the check. A
  // running one has no expiry yet.
  if (c.result.expires_at && !(*c.result.expires_at > clock_.now())) {
    c.cancel->cancel();
    send_checks_.erase(it);
    return fail(sync_error(Kind::NotFound, "check_not_found"));
  }
  // A sent check is exempt, so its result stays readable after the switches change. For others the
  // cancel stops work still going on, and the marks go since they were sorted under other
  // switches.
  if (c.result.status != "sent" &&
      (c.result.generation != conn.generation || c.switches != switches)) {
    c.cancel->cancel();
    c.marks.clear();
    c.result = stale_view(c.result);
  }
  return c.result;
}

// Queues the marks of a finished check. The tests and the taking of the marks share one hold of
// the lock, while the database work follows after it.
Result<int64_t> Service::send_checked(const Context& ctx, int64_t connection_id,
                                      const Requester& who, const std::string& check_id) {
  auto conn = TRY(connection(ctx, connection_id));
  auto switches = TRY(send_switches(ctx, connection_id));
  std::vector<CheckedMark> marks;
  {
    std::lock_guard lock(mu_);
    auto it = send_checks_.find(connection_id);
    if (it == send_checks_.end() || it->second->result.id != check_id ||
        it->second->result.status != "complete" || !it->second->result.expires_at ||
        !(*it->second->result.expires_at > clock_.now()))
      return fail(sync_error(Kind::Conflict, "check_not_ready"));
    auto& c = *it->second;
    // The marks go out only from the user and session that made the check, not from another admin
    // who knows its id.
    if (who.user_id <= 0 || who.session.empty() || who != c.requester)
      return fail(sync_error(Kind::Conflict, "check_session_changed"));
    // Tested here as well, because a change since the last get_send_check() has not yet marked the
    // check stale.
    if (c.result.generation != conn.generation || c.switches != switches)
      return fail(sync_error(Kind::Conflict, "stale_check"));
    // Taken under the lock: a racing Send finds it "sent" and empty.
    marks = std::move(c.marks);
    c.marks.clear();
    c.result.status = "sent";
  }
  const std::string now = stamp(clock_.now());
  int64_t queued = 0;
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // Starts from zero inside the transaction body, so running the body again could not count rows
    // twice.
    queued = 0;
    // A pending mark of the same item is a waiting row this leaves alone.
    TRY(tx.spread_plex_send_marks(ctx));
    // Adds what each insert reports rather than the number of marks: with 10 marks of which 3
    // insert nothing, the answer is 7.
    for (const auto& m : marks)
      queued += TRY(tx.insert_plex_send_now(ctx, {.connection_id = connection_id,
                                                  .user_id = m.user_id,
                                                  .plex_user_id = m.plex_user_id,
                                                  .item_type = m.item_type,
                                                  .item_id = m.item_id,
                                                  .revision = m.revision,
                                                  .now = now}));
    return ok();
  }));
  std::set<int64_t> people;
  for (const auto& m : marks) people.insert(m.user_id);
  publish_sending(ctx, connection_id, {people.begin(), people.end()});
  wake_sending();
  return queued;
}

// Reads everything the check needs and returns the people with their marks, writing nothing into
// the stored check. An error returned here fails the check for everybody; trouble with one person
// is recorded on that person instead.
Result<std::pair<std::vector<PlexSendCheckPerson>, std::vector<CheckedMark>>>
Service::run_send_check(const Context& ctx, const std::vector<db::ListPlexSendLinksRow>& links,
                        const db::PlexConnection& conn) {
  auto owner = TRY(open_owner(ctx, conn));
  auto plex_people = TRY(read_people(ctx, owner, false));
  auto library_links =
      TRY(q_.get<db::PlexConnectionQueries>().list_plex_library_links(ctx, conn.id));
  Matcher matcher(q_, *owner.pms);
  // Sections with an outdated index are read again first, since the sorting below finds copies on
  // Plex only through the index.
  auto stale = TRY(stale_index(ctx, library_links, conn));
  if (!stale.empty()) TRY(read_index(ctx, owner, matcher, stale).status);

  // A section is usable only if its index agrees with the link on section id, uuid and library and
  // with the connection on the source epoch. Otherwise its rating keys might name other items.
  std::set<int64_t> usable;
  std::map<std::string, std::vector<CheckEntry>> entries;
  for (const auto& sec : TRY(q_.get<db::PlexIndexQueries>().list_plex_index_sections(ctx, conn.id)))
    for (const auto& link : library_links)
      if (sec.section_id == link.section_id && sec.section_uuid == link.section_uuid &&
          sec.library_id == link.library_id && sec.source_epoch == conn.source_epoch) {
        usable.insert(link.section_id);
        for (const auto& row : TRY(q_.get<db::PlexIndexQueries>().list_plex_index_section(
                 ctx, conn.id, link.section_id)))
          if (row.source_epoch == conn.source_epoch && row.library_id == link.library_id)
            entries[fmt::format("{}:{}", row.item_type, row.item_id)].push_back(
                {row.section_id, row.rating_key, row.match});
      }
  std::map<std::string, const plex::LibrarySection*> owner_sections;
  for (const auto& s : owner.sections) owner_sections[s.id] = &s;

  std::vector<PlexSendCheckPerson> out;
  std::vector<CheckedMark> marks;
  for (const auto& link : links) {
    TRY(ctx.check());
    PlexSendCheckPerson person{.user_id = link.user_id,
                               .user_name = link.user_name,
                               .plex_user_id = link.plex_user_id,
                               .status = "complete"};
    // Records the person and nothing more: each caller must follow it with continue, or the person
    // would be added a second time.
    auto failed = [&](std::string reason) {
      person.status = "failed";
      person.reason = std::move(reason);
      out.push_back(person);
    };
    const PlexPerson* pp = nullptr;
    for (const auto& p : plex_people)
      if (p.plex_user_id == link.plex_user_id) pp = &p;
    if (!pp) {
      failed("not_on_server");
      continue;
    }
    if (pp->status != "ready") {
      failed(pp->status);
      continue;
    }
    if (pp->kind != link.kind) {
      failed("conflicting_kind");
      continue;
    }
    auto client = person_client(ctx, owner, *pp);
    if (!client) {
      // A retryable error ends the whole check, because it says nothing lasting about this person.
      // Others concern only them, and the next person still gets a turn.
      if (retryable_plex_error(client.error())) return fail(plex_failed(client.error()));
      failed(reason_code(client.error()));
      continue;
    }
    std::set<int64_t> visible;
    // The owner's sections are already loaded; anyone else is asked through their own client,
    // which lists just what they can see.
    if (pp->access == "owner") {
      for (const auto& s : owner.sections)
        if (auto id = parse_int(s.id)) visible.insert(*id);
    } else {
      auto listed = (*client)->libraries(ctx);
      if (!listed) {
        if (retryable_plex_error(listed.error())) return fail(plex_failed(listed.error()));
        failed(reason_code(listed.error()));
        continue;
      }
      for (const auto& s : *listed)
        if (auto id = parse_int(s.id)) visible.insert(*id);
    }
    std::map<std::pair<int64_t, int64_t>, plex::Item> read;
    for (const auto& l : library_links) {
      auto sec = owner_sections.find(std::to_string(l.section_id));
      if (!visible.contains(l.section_id) || !usable.contains(l.section_id) ||
          sec == owner_sections.end())
        continue;
      // Read through the person's client, so the view counts are theirs and not the owner's.
      auto items = (*client)->snapshot(ctx, kLibraryReadLimits, *sec->second);
      if (!items) {
        // Comes first so that a cancelled check ends as such and is not noted as an incomplete
        // person.
        TRY(ctx.check());
        if (retryable_plex_error(items.error())) return fail(plex_failed(items.error()));
        person.status = "incomplete";
        person.reason = reason_code(items.error());
        // Without this, items of the unread section could pass for missing on Plex. Now they count
        // as "noAccess" unless another copy decides, and the person is marked incomplete.
        visible.erase(l.section_id);
        continue;
      }
      for (auto& item : items->first)
        if (auto key = parse_int(item.rating_key)) read[{l.section_id, *key}] = std::move(item);
    }
    // Each library once: with two sections linked to the same library, its marks would otherwise
    // be counted and queued twice.
    std::vector<int64_t> libraries;
    for (const auto& l : library_links)
      if (std::find(libraries.begin(), libraries.end(), l.library_id) == libraries.end())
        libraries.push_back(l.library_id);
    std::map<std::string, size_t> shown;
    for (int64_t library : libraries) {
      bool indexed = true;
      // Every section linked to the library must be usable. If a library has sections 5 and 6 and
      // only 5 is, the library is skipped, since a copy in 6 could change the category.
      for (const auto& l : library_links)
        if (l.library_id == library && !usable.contains(l.section_id)) indexed = false;
      if (!indexed) {
        person.status = "incomplete";
        person.reason = "index_pending";
        continue;
      }
      for (const auto& w : TRY(q_.get<db::PlexSendStatusQueries>().list_local_watched(
               ctx, link.user_id, library))) {
        auto it = entries.find(fmt::format("{}:{}", w.item_type, w.item_id));
        // A shared empty list for items without an entry, so both sides of the choice below are
        // references and no vector is copied.
        static const std::vector<CheckEntry> kNone;
        const std::string category =
            check_item(w.guard_owner, visible, read, it == entries.end() ? kNone : it->second);
        count(person.counts, category);
        // Every such mark is kept, not only those shown as examples. The revision seen now goes
        // along, and wanted() later compares it with the current one.
        if (category == "willSend")
          marks.push_back(
              {link.user_id, link.plex_user_id, w.item_type, w.item_id, w.guard_revision});
        // Tested after counting and before the title query, so titles are looked up only for
        // examples that are shown.
        if (shown[category] >= kCheckExamples) continue;
        ++shown[category];
        PlexSendCheckExample e{
            .category = category, .item_type = w.item_type, .item_id = w.item_id};
        auto title = TRY(q_.get<db::PlexSendStatusQueries>().get_plex_send_item_title(
            ctx, w.item_type, w.item_id));
        e.title = title.title;
        e.show = title.show;
        e.season = title.season;
        e.episode = title.episode;
        person.examples.push_back(std::move(e));
      }
    }
    out.push_back(std::move(person));
  }
  return std::pair{std::move(out), std::move(marks)};
}

}  // namespace vc::plexsync
