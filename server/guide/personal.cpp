// A person's starred channels and reminders, the listings search, and the
// pass that makes reminders follow their programmes through every save.
// Stars and reminders name channels by number: a tuner removed and added
// again gives its channels new ids, never new numbers.
#include <algorithm>
#include <map>
#include <set>

#include "crypto/crypto.h"
#include "db/errors.h"
#include "db/queries.h"
#include "guide/follow.h"
#include "guide/service.h"
#include "metadata/normalize.h"

namespace vc::guide {

namespace {

// How long after its time an old reminder is kept: reconcile() passes now minus this as the
// cutoff, six hours back.
constexpr int64_t kExpireAfter = 6 * 3600;
constexpr size_t kReminderIdLength = 26;

// 26 characters of the RFC 4648 base32 alphabet over 130 random bits.
Result<std::string> new_reminder_id() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // 17 bytes give 136 bits and 26 characters use 130, so the last 6 bits are dropped; 16 bytes
  // would stop at 25 characters.
  const std::string bytes = TRY(crypto::random_bytes(17));
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Only the low "bits" bits of acc are still to be written; older ones shift out at the top,
    // harmless because the & 31 below masks them. The first byte leaves 3 bits after one
    // character, the second makes that 11 and yields two more, leaving 1.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5 && out.size() < kReminderIdLength) {
      out.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  return out;
}

// Splits on ASCII white space. Runs of it, and blanks at either end, yield no empty words, so a
// blank text gives an empty list, which search() answers with no hits.
std::vector<std::string> words_of(std::string_view folded) {
  std::vector<std::string> out;
  std::string word;
  for (char c : folded) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered in it.
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

}  // namespace

// Each word may match anywhere, even inside a longer word ("new" is found in "renewal"), and in
// any order. The comparison is by bytes, so both sides must be folded the same way beforehand. An
// empty word list matches every text.
bool contains_all(std::string_view text, const std::vector<std::string>& words) {
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& w) { return text.find(w) != std::string_view::npos; });
}

// Points a reminder at the listing its programme has now. Only the listing id, the times and the
// state are handed on; the remembered titles, numbers and series key are not, so later passes go
// on searching by those stored with the reminder.
Status move(const Context& ctx, const db::Queries& tx, std::string_view state,
            const db::LiveTvReminder& reminder, const db::LiveTvProgramme& programme) {
  const int64_t moved = TRY(tx.move_live_reminder(ctx, programme.id, programme.start_at,
                                                  programme.end_at, state, reminder.id));
  // Not moved: the person has a reminder of that listing already, which
  // this one joins.
  if (moved == 0) TRY(tx.delete_live_reminder_by_id(ctx, reminder.id));
  return ok();
}

// Looks up each upcoming reminder's programme through tx and brings the reminder into line with
// what is found. Returns the users whose reminders changed, each once, so that the caller can
// notify them after the save; nothing is published from here.
Result<std::vector<int64_t>> reconcile(const Context& ctx, const db::Queries& tx,
                                       const std::vector<db::LiveTvChannel>& lineup, int64_t now) {
  // Several channels can share a number, for instance when two tuners receive the same station, so
  // follow() is given all their ids.
  std::map<std::string, std::vector<std::string>, std::less<>> by_number;
  for (const auto& ch : lineup) by_number[ch.number].push_back(ch.id);
  std::set<int64_t> people;
  for (const auto& r : TRY(tx.list_upcoming_reminders(ctx, now))) {
    auto ids = by_number.find(r.number);
    if (ids == by_number.end()) continue;  // the number left the lineup: left as it is
    auto found = follow(ctx, tx, ids->second,
                        {.programme_id = r.programme_id,
                         .start = r.start_at,
                         .series_key = r.series_key,
                         .title = r.title,
                         .episode_title = r.episode_title,
                         .season = r.season,
                         .episode = r.episode});
    if (!found) {
      if (!found.error().is(db::kNoRows)) return fail(found.error());
      // A reminder already marked gone is left alone, so its owner is told once and not again
      // after each later save.
      if (r.state != "gone") {
        TRY(tx.set_live_reminder_state(ctx, "gone", r.id));
        people.insert(r.user_id);
      }
      continue;
    }
    // A new listing id means moved. A programme that was gone and is listed again under its old id
    // goes back to "set". Otherwise the state stays, so a reminder marked "moved" by one save is
    // still "moved" after the next one finds it in place.
    std::string state = r.state;
    if (found->id != r.programme_id)
      state = "moved";
    else if (r.state == "gone")
      state = "set";
    // The times are compared as well as the id: a programme whose end shifts from 21:00 to 21:30
    // keeps its id and state, yet its reminder must be rewritten.
    if (state != r.state || found->id != r.programme_id || found->start_at != r.start_at ||
        found->end_at != r.end_at) {
      TRY(move(ctx, tx, state, r, *found));
      people.insert(r.user_id);
    }
  }
  TRY(tx.expire_live_reminders(ctx, now - kExpireAfter));
  return std::vector<int64_t>(people.begin(), people.end());
}

// Sends each person a private event with an empty body: it says that something changed, and the
// client has to read the new state itself. Without a bus this does nothing.
void Service::publish(std::string_view topic, const std::vector<int64_t>& people) const {
  if (!options_.bus) return;
  for (int64_t person : people)
    options_.bus->publish(topic, json::object{},
                          events::Audience{.user_id = person, .private_ = true});
}

Result<std::set<std::string, std::less<>>> Service::favourites(const Context& ctx,
                                                               int64_t user_id) const {
  auto numbers = TRY(q_.get<db::LiveTvGuideQueries>().list_live_favourites(ctx, user_id));
  return std::set<std::string, std::less<>>(numbers.begin(), numbers.end());
}

// The event goes out after every successful write, also when the star already stood as asked. A
// failed write returns before it.
Status Service::set_favourite(const Context& ctx, int64_t user_id, std::string_view number,
                              bool star) {
  if (star)
    TRY(q_.get<db::LiveTvGuideQueries>().add_live_favourite(ctx, user_id, number,
                                                            clock_.now().unix()));
  else
    TRY(q_.get<db::LiveTvGuideQueries>().remove_live_favourite(ctx, user_id, number));
  publish(events::kLiveFavouritesChanged, {user_id});
  return ok();
}

Result<std::vector<Hit>> Service::search(const Context& ctx,
                                         const std::vector<std::string>& channel_ids,
                                         std::string_view query, int64_t limit) const {
  std::vector<Hit> out;
  const std::vector<std::string> words = words_of(metadata::normalize(query));
  if (words.empty() || limit <= 0) return out;
  // The channels the guide lists, as channels() names them; whether each
  // has programmes is the statement's to find.
  if (!enabled(ctx)) return out;
  std::set<std::string, std::less<>> listed;
  for (const auto& row : TRY(q_.get<db::LiveTvGuideQueries>().list_guide_channels(ctx)))
    if (row.listings != 0 && !row.provider_id.empty()) listed.insert(row.channel_id);
  // Ids the guide does not list are dropped without an error, and the set removes duplicates from
  // the caller's list.
  std::set<std::string, std::less<>> kept;
  for (const auto& id : channel_ids)
    if (listed.contains(id)) kept.insert(id);
  if (kept.empty()) return out;
  const std::string* longest = &words.front();
  for (const auto& w : words)
    if (w.size() > longest->size()) longest = &w;
  std::vector<std::string> others;
  // Compares addresses, not text, so only the one chosen element is left out. For "star star trek"
  // the first "star" is the longest, and the others are "star" and "trek".
  for (const auto& w : words)
    if (&w != longest) others.push_back(w);
  const std::vector<std::string> shown(kept.begin(), kept.end());
  // The words, the shown channels and the programmes still to end narrow
  // the rows in the database (bound, never spliced into the statement).
  for (const auto& row : TRY(q_.get<db::LiveTvGuideQueries>().search_programmes(
           ctx, clock_.now().unix(), db::channel_id_list(shown), *longest, others, limit))) {
    if (!contains_all(row.search, words)) continue;
    out.push_back({.channel_id = row.channel_id, .programme = programme_view(row)});
  }
  return out;
}

Result<std::vector<db::LiveTvReminder>> Service::reminders(const Context& ctx,
                                                           int64_t user_id) const {
  return q_.get<db::LiveTvGuideQueries>().list_live_reminders(ctx, user_id, clock_.now().unix());
}

// The checks and the write share one transaction, so the count tested against the limit is the one
// the new reminder adds to. A programme starting this very second counts as started and is
// refused.
Result<db::LiveTvReminder> Service::remind(const Context& ctx, int64_t user_id,
                                           std::string_view programme_id) {
  const int64_t now = clock_.now().unix();
  db::LiveTvReminder stored;
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    auto p = tx.get_programme(ctx, programme_id);
    if (!p) return fail(p.error().is(db::kNoRows) ? Error(kErrNotListed) : p.error());
    if (now >= p->start_at) return fail(kErrStarted);
    auto ch = tx.get_live_channel(ctx, p->channel_id);
    if (!ch) return fail(ch.error().is(db::kNoRows) ? Error(kErrNotListed) : ch.error());
    auto mine = TRY(tx.list_live_reminders(ctx, user_id, now));
    // Asking again for a programme that already has a reminder is let through at the limit, as it
    // is not a further programme.
    const bool again = std::any_of(mine.begin(), mine.end(), [&](const db::LiveTvReminder& r) {
      return r.programme_id == p->id;
    });
    if (!again && mine.size() >= static_cast<size_t>(kReminderLimit))
      return fail(kErrReminderLimit);
    stored = TRY(tx.upsert_live_reminder(ctx, {.id = TRY(new_reminder_id()),
                                               .user_id = user_id,
                                               .number = ch->number,
                                               .programme_id = p->id,
                                               .start_at = p->start_at,
                                               .end_at = p->end_at,
                                               .title = p->title,
                                               .episode_title = p->episode_title,
                                               .season = p->season,
                                               .episode = p->episode,
                                               .series_key = p->series_key,
                                               .state = "set",
                                               .created_at = now}));
    return ok();
  }));
  // Published only once the transaction has succeeded, so a client that reads its list on the
  // event finds the change there.
  publish(events::kLiveRemindersChanged, {user_id});
  return stored;
}

// The user id goes into the delete beside the reminder id, so a reminder is removed only for its
// owner. Finding nothing to delete still succeeds, but sends no event.
Status Service::unremind(const Context& ctx, int64_t user_id, std::string_view reminder_id) {
  const int64_t gone =
      TRY(q_.get<db::LiveTvGuideQueries>().delete_live_reminder(ctx, reminder_id, user_id));
  if (gone > 0) publish(events::kLiveRemindersChanged, {user_id});
  return ok();
}

}  // namespace vc::guide
