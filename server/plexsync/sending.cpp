// The sending switches and status. Nothing is sent to Plex until an admin
// turns a linked person on, and the person's own switch, kept apart from
// their links, wins over it. The status records are read from the queue
// and its counts, so they tell what the last try of each mark came to.
#include <algorithm>
#include <set>

#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "plexsync/service.h"

namespace vc::plexsync {
namespace {

// The span behind last_week and the examples; the totals come from stored counts and aren't
// bounded by it.
constexpr Duration kLastWeek = std::chrono::hours(24 * 7);
// Passed as the limit for each outcome, not for the whole list: with the seven outcomes of
// kSendOutcomes a person can have up to 3 * 7 = 21 examples.
constexpr size_t kPersonExamples = 3;
constexpr size_t kRecent = 10;

// An outcome outside these seven names adds nothing, so a new outcome must be added here, in
// PlexSendCounts and in kSendOutcomes together.
void add_count(PlexSendCounts& c, std::string_view outcome, int64_t n) {
  if (outcome == "sent") c.sent += n;
  if (outcome == "already_watched") c.already_watched += n;
  if (outcome == "not_on_plex") c.not_on_plex += n;
  if (outcome == "needs_closer_match") c.needs_closer_match += n;
  if (outcome == "no_access") c.no_access += n;
  if (outcome == "couldnt_send") c.couldnt_send += n;
  if (outcome == "dropped") c.dropped += n;
}

// Adds the person's rows on the connection to waiting and the week's
// counts; answers the reasons their waiting and sending rows hold.
Result<std::vector<std::string>> person_counts(const Context& ctx,
                                               const db::PlexSendStatusQueries& q,
                                               int64_t connection_id, int64_t user_id,
                                               const std::string& cutoff, int64_t& waiting,
                                               PlexSendCounts& counts) {
  std::vector<std::string> reasons;
  // Both sums are added to and not reset, which lets my_sending gather several connections into
  // one last_week. Groups of 5 done "sent" and 2 undone "unavailable" give counts.sent += 5,
  // waiting += 2 and the reason "unavailable".
  for (const auto& g : TRY(q.count_plex_sends_by_outcome(ctx, connection_id, user_id, cutoff))) {
    if (g.status == "done") {
      add_count(counts, g.outcome, g.count);
      continue;
    }
    waiting += g.count;
    reasons.push_back(g.outcome);
  }
  return reasons;
}

// Asks once per outcome, so a frequent outcome can't crowd out a rare one. The rows come back
// grouped by outcome; callers that want them by time run latest_first afterwards.
Result<std::vector<PlexSendExample>> examples(const Context& ctx,
                                              const db::PlexSendStatusQueries& q,
                                              int64_t connection_id, int64_t user_id,
                                              const std::string& cutoff, size_t limit) {
  std::vector<PlexSendExample> out;
  for (std::string_view outcome : kSendOutcomes)
    for (const auto& r : TRY(q.list_plex_send_examples(ctx, connection_id, user_id, outcome, cutoff,
                                                       static_cast<int64_t>(limit))))
      out.push_back({r.outcome, r.kind, r.item_type, r.item_id, r.title, r.show, r.season,
                     r.episode, db::parse_time(r.finished_at)});
  return out;
}

void latest_first(std::vector<PlexSendExample>& v) {
  // Stable, so examples with the same time keep the outcome order they were gathered in.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.at > b.at; });
}

// A missing credential is told first, since a new sign-in is needed then whoever authorized the
// connection. Service::view picks from the same three words in the same order; keep the two in
// step.
std::string connection_state(Service& s, const Context& ctx, const db::PlexConnection& c) {
  if (!c.credential_ref) return "needs_reconnect";
  return s.authorized(ctx, c) ? "connected" : "needs_authorization";
}

}  // namespace

// Ranks the statuses of different connections against each other for my_sending; within one
// connection send_status has already picked a single word by its own order.
int send_status_severity(std::string_view status) {
  if (status == "retrying") return 1;
  if (status == "on_hold") return 2;
  if (status == "needs_pin") return 3;
  if (status == "access_refused") return 4;
  return 0;
}

std::string send_status(bool clean, int64_t waiting, const std::vector<std::string>& reasons) {
  auto holds = [&](std::string_view r) {
    return std::find(reasons.begin(), reasons.end(), r) != reasons.end();
  };
  // Trouble with the connection shows only when something waits for it: (false, 2, {"needs_pin"})
  // gives "on_hold", while (false, 0, {}) falls through to "ready".
  if (!clean && waiting > 0) return "on_hold";
  // From here the first reason found wins, so one row that needs a pin outranks any number that
  // are merely unavailable.
  if (holds("needs_pin")) return "needs_pin";
  if (holds("access_refused")) return "access_refused";
  if (holds("unavailable")) return "retrying";
  return "ready";
}

Result<PlexSending> Service::sending(const Context& ctx, int64_t connection_id) {
  auto conn = TRY(connection(ctx, connection_id));
  auto links = TRY(q_.get<db::PlexSendStatusQueries>().list_plex_send_links(ctx, connection_id));
  PlexSending out{.connection_id = conn.id,
                  .generation = conn.generation,
                  .status = connection_state(*this, ctx, conn)};
  // Both are needed: a connection can have its credential and its admin and still carry a recorded
  // problem.
  const bool clean = out.status == "connected" && conn.problem.empty();
  const std::string cutoff = stamp(clock_.now().add(-kLastWeek));
  for (const auto& l : links) {
    PlexSendingPerson p{.user_id = l.user_id,
                        .user_name = l.user_name,
                        .plex_user_id = l.plex_user_id,
                        .kind = l.kind,
                        .enabled = l.send_watched == 1,
                        .turned_off = l.turned_off == 1};
    p.sending = p.enabled && !p.turned_off;
    // Adds straight into p.waiting and p.last_week, so it has to run before send_status reads
    // p.waiting.
    auto reasons = TRY(person_counts(ctx, q_, conn.id, l.user_id, cutoff, p.waiting, p.last_week));
    p.status = send_status(clean, p.waiting, reasons);
    auto total = q_.get<db::PlexSendStatusQueries>().get_plex_send_counts(ctx, conn.id, l.user_id);
    // Filled by position, so this order must stay that of the fields in PlexSendCounts. No row yet
    // just means nothing was counted, and the zeros stand; another database error fails the whole
    // answer.
    if (total)
      p.total = {
          total->sent,      total->already_watched, total->not_on_plex, total->needs_closer_match,
          total->no_access, total->couldnt_send,    total->dropped};
    else if (!total.error().is(db::kNoRows))
      return fail(total.error());
    for (const auto& r : TRY(q_.get<db::PlexSendStatusQueries>().count_retryable_plex_sends(
             ctx, conn.id, l.user_id)))
      p.retryable += r.count;
    p.examples = TRY(examples(ctx, q_, conn.id, l.user_id, cutoff, kPersonExamples));
    latest_first(p.examples);
    out.waiting += p.waiting;
    out.people.push_back(std::move(p));
  }
  return out;
}

// Checks the request and asks Plex before the transaction, so no transaction is open during
// network calls. What may have changed meanwhile is checked again inside it.
Result<PlexSending> Service::set_sending(const Context& ctx, int64_t connection_id,
                                         const Requester& who, int64_t generation,
                                         const std::vector<PlexSendingSwitch>& people) {
  if (people.empty()) return fail(sync_error(Kind::Invalid, "people: at least one switch"));
  {
    std::set<int64_t> seen;
    // Two switches for one person could disagree, and the result would then depend on their order.
    for (const auto& p : people)
      if (!seen.insert(p.user_id).second) return fail(sync_error(Kind::Invalid, "duplicate_user"));
  }
  auto conn = TRY(connection(ctx, connection_id));
  // The generation is the one the caller's view of the links was read with; a different one means
  // the links were saved since.
  if (conn.generation != generation) return fail(sync_error(Kind::Conflict, "stale_generation"));
  auto links = TRY(q_.get<db::PlexConnectionQueries>().list_plex_user_links(ctx, connection_id));
  std::vector<const db::PlexUserLink*> turning_on;
  for (const auto& p : people) {
    const db::PlexUserLink* link = nullptr;
    for (const auto& l : links)
      if (l.user_id == p.user_id) link = &l;
    if (!link) return fail(sync_error(Kind::Invalid, "user_not_linked"));
    // Only a change from off to on needs Plex. Turning off, or repeating a switch that is already
    // on, works while Plex can't be reached.
    if (p.enabled && link->send_watched == 0) turning_on.push_back(link);
  }
  if (!turning_on.empty()) {
    const std::string state = connection_state(*this, ctx, conn);
    // The state doubles as the error code: "needs_reconnect" or "needs_authorization".
    if (state != "connected") return fail(sync_error(Kind::Conflict, state));
    auto owner = TRY(open_owner(ctx, conn));
    auto plex_people = TRY(read_people(ctx, owner, false));
    for (const auto* link : turning_on) {
      // Stays false for a person Plex no longer lists. The kind must also equal the linked one, so
      // someone whose kind changed since has to be linked again first.
      bool ready = false;
      for (const auto& pp : plex_people)
        if (pp.plex_user_id == link->plex_user_id)
          ready = pp.status == "ready" && pp.kind == link->kind;
      if (!ready) return fail(sync_error(Kind::Invalid, "plex_user_not_ready"));
    }
  }
  const std::string now = stamp(clock_.now());
  const std::optional<int64_t> by =
      who.user_id > 0 ? std::optional<int64_t>(who.user_id) : std::nullopt;
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // Read again because the Plex calls above take time, and save_links may have replaced the
    // links during them.
    auto again = TRY(tx.get_plex_connection(ctx, connection_id));
    if (again.generation != generation) return fail(sync_error(Kind::Conflict, "stale_generation"));
    // No row changed means the link is gone, so the callback fails instead of applying some of the
    // switches.
    for (const auto& p : people)
      if (TRY(tx.set_plex_send_switch(ctx, p.enabled, by, now, connection_id, p.user_id)) == 0)
        return fail(sync_error(Kind::Conflict, "stale_generation"));
    // 0 stands for everyone on the connection, as in retry_sending. Switching off thus also drops
    // what was already waiting, in the same transaction.
    return drop_unsendable(tx, ctx, connection_id, 0, now);
  }));
  std::vector<int64_t> told;
  for (const auto& p : people) told.push_back(p.user_id);
  publish_sending(ctx, connection_id, told);
  wake_sending();
  return sending(ctx, connection_id);
}

Result<int64_t> Service::retry_sending(const Context& ctx, int64_t connection_id,
                                       const std::vector<int64_t>& user_ids) {
  TRY(connection(ctx, connection_id));
  std::vector<int64_t> who = user_ids;
  // An empty list asks for everyone, which the queries below take as the single user 0.
  if (who.empty()) who.push_back(0);
  const std::string now = stamp(clock_.now());
  int64_t total = 0;
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // Set again inside the callback so that running it more than once can't add up twice.
    total = 0;
    for (int64_t user : who) {
      for (const auto& r : TRY(tx.count_retryable_plex_sends(ctx, connection_id, user))) {
        // Counted before the rows are put back, while they still stand as failed. With 4 retryable
        // rows, couldnt_send falls by 4 and total grows by 4, so a later outcome isn't counted on
        // top of the old one.
        TRY(tx.add_plex_send_count(ctx, connection_id, r.user_id, "couldnt_send", -r.count));
        total += r.count;
      }
      TRY(tx.retry_plex_sends(ctx, now, connection_id, user));
    }
    return ok();
  }));
  if (total > 0) {
    publish_sending(ctx, connection_id, user_ids);
    wake_sending();
  }
  return total;
}

Result<MyPlexSending> Service::my_sending(const Context& ctx, int64_t user_id) {
  MyPlexSending out;
  // The stored preference says "turned off", hence the negation here and in set_my_sending.
  out.on = !TRY(q_.get<db::PlexSendStatusQueries>().plex_send_turned_off(ctx, user_id));
  out.status = "ready";
  const std::string cutoff = stamp(clock_.now().add(-kLastWeek));
  for (const auto& l :
       TRY(q_.get<db::PlexSendStatusQueries>().list_plex_user_send_links(ctx, user_id))) {
    // Kept per connection because send_status must judge this connection's rows alone; the sum
    // goes to out.waiting.
    int64_t waiting = 0;
    auto reasons =
        TRY(person_counts(ctx, q_, l.connection_id, user_id, cutoff, waiting, out.last_week));
    out.waiting += waiting;
    // A link whose switch is off still adds its waiting rows, counts and examples, but has no say
    // in the status or in available.
    if (l.send_watched == 1) {
      // The first switched-on link names the server and the admin; later ones leave them alone.
      if (!out.available) {
        out.server = l.server_name;
        out.turned_on_by = l.set_by_name;
      }
      out.available = true;
      auto conn = TRY(connection(ctx, l.connection_id));
      const bool clean = connection_state(*this, ctx, conn) == "connected" && conn.problem.empty();
      const std::string status = send_status(clean, waiting, reasons);
      // The worst status wins: "retrying" (1) on one connection and "access_refused" (4) on
      // another give "access_refused". On a tie the earlier one stays.
      if (send_status_severity(status) > send_status_severity(out.status)) out.status = status;
    }
    // Each link and outcome is asked for the full ten, since the newest ten overall may all come
    // from one of them. Sorting must come before the cut below.
    auto some = TRY(examples(ctx, q_, l.connection_id, user_id, cutoff, kRecent));
    out.recent.insert(out.recent.end(), some.begin(), some.end());
  }
  latest_first(out.recent);
  if (out.recent.size() > kRecent) out.recent.resize(kRecent);
  out.sending = out.available && out.on;
  return out;
}

Result<MyPlexSending> Service::set_my_sending(const Context& ctx, int64_t user_id, bool on) {
  auto links = TRY(q_.get<db::PlexSendStatusQueries>().list_plex_user_send_links(ctx, user_id));
  const std::string now = stamp(clock_.now());
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    TRY(tx.set_plex_send_preference(ctx, user_id, !on, now));
    // Dropped in the same transaction as the preference, so the switch can't read off while its
    // old rows still wait.
    if (!on)
      for (const auto& l : links) TRY(drop_unsendable(tx, ctx, l.connection_id, user_id, now));
    return ok();
  }));
  // After the commit, so whoever hears of it reads the new state. The person and the admins are
  // told once per linked connection.
  for (const auto& l : links) publish_sending(ctx, l.connection_id, {user_id});
  return my_sending(ctx, user_id);
}

}  // namespace vc::plexsync
