/*
 * Decides whether a person has Tonight, makes the day's picks in a background job and builds the
 * row and the reply from what was stored. start_if_due hands pick to the shared viewing state;
 * pick builds a shortlist, asks the model outside any transaction, then replaces picks, list
 * entries and asks in one write, or goes to record_failure and leaves the old picks standing.
 * row_of, view and dress_row draw on those records later. Jobs and turn meet in the viewing state,
 * through a mark for a running job and a count of times turned off that a job checks before it
 * writes.
 */
#include "aiviewing/tonight/tonight.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "access/viewer.h"
#include "ai/provider/client.h"
#include "aiviewing/ask_view.h"
#include "aiviewing/readiness.h"
#include "aiviewing/requesting.h"
#include "aiviewing/state.h"
#include "aiviewing/text.h"
#include "aiviewing/tonight/tonight_input.h"
#include "auth/request_credentials.h"
#include "base/log.h"
#include "base/text.h"
#include "catalogue/list_rows.h"
#include "catalogue/watchlists.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/retry.h"
#include "db/time_text.h"
#include "events/events.h"
#include "events/rows_changed.h"
#include "integrations/service.h"

namespace vc::aiviewing {
namespace {

using catalogue::BrowseItem;

// More titles are read than are sent, because pick skips those missing from the viewer's cards and
// stops once it holds kTonightFinishedSent.
constexpr int64_t kFinishedRead = 60;
// Covers the whole job: the reads, the model's answer, the title lookups and the final write with
// its busy retries.
constexpr auto kJobLimit = std::chrono::seconds(180);
// A day whose picks failed only because the provider was busy or out of
// reach is tried again a while later, a few times: the row would otherwise
// stay without picks until the next day.
constexpr int kTonightRetries = 4;
// Added to the time of the failure and stored in the record. No timer is set here: start_if_due
// compares the stored time when it is next called, so a failure at 20:00 allows a new try from
// 20:15 on.
constexpr auto kTonightRetryAfter = std::chrono::minutes(15);
constexpr std::string_view kPickedNothing = "The answer picked nothing from the library.";
// row_of compares this as an exact ending, full stop included, so a provider message worded
// differently keeps its ending.
constexpr std::string_view kAgainWords = "Try again in a moment.";

// Cards say "show" or "movie" where the stored picks and entries say "tv" or "movie". Any kind
// other than "show" becomes "movie".
std::string media_type_of(std::string_view kind) {
  return kind == "show" ? "tv" : "movie";
}

// The type is part of the key because TMDB numbers films and shows separately: "movie:42" and
// "tv:42" are different titles.
std::string title_key(std::string_view media_type, int64_t tmdb) {
  return fmt::format("{}:{}", media_type, tmdb);
}

catalogue::TonightRow start_row(std::string state) {
  return {.state = std::move(state),
          .sends_titles = catalogue::kTonightSendsTitles,
          .sends_finished = catalogue::kTonightSendsFinished};
}

// Calling an empty std::function throws, so it is tested first; without one nobody counts as
// admin.
bool admin_allowed(const TonightDeps& d, const Context& ctx, const auth::User& user) {
  return d.admin_allowed && d.admin_allowed(ctx, user);
}

// Who the catalogue asks about: the request's person with their admin
// flag when it is them, else the person as no admin.
ai::Person asker_for(const TonightDeps& d, const Context& ctx, int64_t person) {
  const auth::User* user = auth::user_from(ctx);
  if (user && user->id == person)
    return {.id = person, .admin = user->is_admin && admin_allowed(d, ctx, *user)};
  return {.id = person};
}

// The request's person as the requests know them; none without one.
std::optional<integrations::Person> request_person(const TonightDeps& d, const Context& ctx) {
  // The admin answer depends on the context passed in, so pick, which runs without the request,
  // sets the flag again from its own argument.
  const auth::User* user = auth::user_from(ctx);
  if (!user) return std::nullopt;
  return integrations::Person{
      .id = user->id, .name = user->name, .admin = admin_allowed(d, ctx, *user)};
}

// The request's signed-in person and viewer.
catalogue::Viewing viewing_of(const Context& ctx) {
  // Person 0 stands for nobody signed in.
  const auth::User* user = auth::user_from(ctx);
  return {.person = user ? user->id : 0, .viewer = access::viewer_in(ctx)};
}

}  // namespace

// With both filled in here, the methods use the gateway and the viewing state without null checks.
// They are shared pointers, so the copy of the feature that a job holds works on the same viewing
// state as the original.
TonightFeature::TonightFeature(TonightDeps d) : d_(std::move(d)) {
  if (!d_.gateway) d_.gateway = std::make_shared<ai::Off>();
  if (!d_.viewing) d_.viewing = std::make_shared<ViewingState>();
}

TonightState TonightFeature::tonight_for(const Context& ctx, const ai::Person& who,
                                         bool report) const {
  // A usable key means on. Among the failures, one that is no AI error is passed on as an error, a
  // switch that is off needs the stored record to tell off from offered, and what is left over
  // counts as on.
  auto key = d_.gateway->ready(ctx, who, ai::kFeatureTonight);
  if (key) return {.state = kTonightIsOn};
  const ai::Error* e = ai::error_of(key.error());
  if (!e) return {.state = kTonightNotAvailable, .err = key.error()};
  if (e->reason == ai::kReasonTurnedOff) {
    auto t = db::get_tonight(d_.queries, ctx, who.id);
    if (t) return {.state = t->answered ? kTonightIsOff : kTonightOffered};
    if (t.error().is(db::kNoRows)) return {.state = kTonightOffered};
    // When the record can't be read, the person is not offered Tonight as if they had never
    // answered; the error goes along with the off state.
    return {.state = kTonightIsOff, .err = t.error()};
  }
  if (ai::unavailable(e->reason)) {
    TonightState out{.state = kTonightNotAvailable};
    if (report) out.err = key.error();
    return out;
  }
  // AI failures that neither turn the feature off nor make it unavailable leave the row in place,
  // so the person keeps the picks already stored.
  return {.state = kTonightIsOn};
}

screens::TonightRead TonightFeature::state(const Context& ctx, int64_t person) const {
  // With report false, a person who simply can't have Tonight brings no error, so an error below
  // means a failed read or an unexpected gateway error.
  TonightState s = tonight_for(ctx, asker_for(d_, ctx, person), false);
  screens::TonightRead out{.state = s.state};
  if (s.err) {
    out.state = screens::kTonightUnavailable;
    out.err = std::move(s.err);
  }
  return out;
}

Result<db::MediaList> TonightFeature::ensure_list(const Context& ctx, int64_t person) const {
  const TonightReads& q = d_.queries;
  // Held from the lookup to the end of the creation, so that two calls sharing this viewing state
  // can't both find no list and each make one.
  std::lock_guard lock(d_.viewing->list_mu);
  auto found = db::get_tonight_list(q, ctx, person);
  if (found) return std::move(*found);
  if (!found.error().is(db::kNoRows)) return fail(std::move(found).error());
  db::MediaList made;
  // The list and the answer that points to it are written together; a failure between them leaves
  // neither, and the next call starts again.
  TRY(q.transaction(ctx, [&](const db::Queries& tx) -> Status {
    made = TRY(tx.create_media_list(ctx, db::NewMediaList{.owner_id = person,
                                                          .created_by = person,
                                                          .screen = "home",
                                                          .name = "Tonight",
                                                          .source_kind = "tonight",
                                                          .params = "{}",
                                                          .media_type = "all",
                                                          .entry_limit = 12}));
    return db::answer_tonight(tx, ctx, person, made.id);
  }));
  return made;
}

// A person with no entry has count 0. This takes mu, so a caller must not hold it. Jobs call it
// inside a write transaction, which is why turn lets go of mu before its own database work.
uint64_t TonightFeature::offs(int64_t person) const {
  std::lock_guard lock(d_.viewing->mu);
  const auto it = d_.viewing->tonight_offs.find(person);
  return it == d_.viewing->tonight_offs.end() ? 0 : it->second;
}

// The event carries no data, only the news that something changed, so call this after the write
// has been committed.
void TonightFeature::changed(int64_t person) const {
  if (!d_.bus) return;
  d_.bus->publish(events::kTonightChanged, json::object{},
                  events::Audience{.user_id = person, .private_ = true});
}

Status TonightFeature::turn(const Context& ctx, const ai::Person& who, bool on) const {
  const TonightReads& q = d_.queries;
  const int64_t person = who.id;
  if (on) {
    // Must come before start_if_due, which does nothing for a person without a stored record.
    TRY(ensure_list(ctx, person));
    start_if_due(ctx, person);
  } else {
    {
      // Before anything is deleted, so a job's write either commits before
      // the deletes or sees the count moved.
      std::lock_guard lock(d_.viewing->mu);
      ++d_.viewing->tonight_offs[person];
    }
    auto list = db::get_tonight_list(q, ctx, person);
    // A missing list is no failure, so turning off what is already off goes through the same steps
    // and succeeds.
    if (!list && !list.error().is(db::kNoRows)) return fail(std::move(list).error());
    if (list) TRY(q.get<db::MediaListQueries>().delete_media_list(ctx, list->id));
    TRY(db::delete_tonight_picks(q, ctx, person));
    TRY(db::delete_tonight_asks(q, ctx, person));
    // The answer is stored without a list. An answered record is what makes tonight_for say off;
    // without one the person would be offered Tonight again.
    TRY(db::answer_tonight(q, ctx, person, std::nullopt));
    TRY(db::clear_tonight(q, ctx, person));
  }
  changed(person);
  events::publish_rows_changed(d_.bus, "home", person);
  return ok();
}

Result<std::map<int64_t, std::string>> TonightFeature::reasons(const Context& ctx,
                                                               int64_t person) const {
  std::map<int64_t, std::string> out;
  for (db::AiTonightPick& p : TRY(db::list_tonight_picks(d_.queries, ctx, person)))
    out.emplace(p.rank, std::move(p.reason));
  return out;
}

Result<TonightRowRead> TonightFeature::row_of(const Context& ctx, int64_t person) const {
  TonightRowRead out{.row = start_row("on")};
  auto t = db::get_tonight(d_.queries, ctx, person);
  if (!t) {
    // No record yet still gives a row in state "on", with no day and an empty record; callers must
    // allow for that.
    if (t.error().is(db::kNoRows)) return out;
    return fail(std::move(t).error());
  }
  const db::AiTonight& r = *t;
  // A record may exist before the first picks do, since ensure_list stores the answer first. The
  // day then stays empty.
  if (!r.day.empty()) {
    out.row.day = r.day;
    out.row.evening = r.evening == 1;
    out.row.picked_at = db::parse_time_ptr(r.picked_at);
  }
  Clock& clock = d_.clock ? *d_.clock : system_clock();
  // Stale needs a failed try today and picks from another day. With picks from Monday and a failed
  // try on Tuesday, the row is stale on Tuesday; on Wednesday that failure no longer counts, and a
  // success on Tuesday ends it at once.
  if (r.failure && r.tried_day == local_day(clock.now()) && r.day != r.tried_day) {
    out.row.state = "stale";
    auto read = json::decode<ai::Failure>(*r.failure);
    // A stored failure that can't be decoded still shows as a provider failure, so the row does
    // not fail over its own error text.
    ai::Failure f = read ? *read : ai::Failure{.reason = std::string(ai::kReasonProvider)};
    // For "The provider is busy. Try again in a moment." the cut below leaves "The provider is
    // busy.", trim taking the space that stood before the removed words.
    f.detail = ai::sentence(f.detail);
    // The row offers no button to try again with: its line says what the
    // server does next instead.
    if (f.detail.ends_with(kAgainWords))
      f.detail = std::string(trim(f.detail.substr(0, f.detail.size() - kAgainWords.size())));
    out.row.failure = catalogue::TonightFailure{f};
  }
  for (const TonightAsk& a : TRY(asks_for(ctx, person)))
    out.row.requestable.push_back({.media_type = a.media_type,
                                   .tmdb_id = a.tmdb_id,
                                   .title = a.title,
                                   .year = a.year,
                                   .poster_path = a.poster_path});
  out.record = r;
  return out;
}

Result<std::vector<TonightAsk>> TonightFeature::asks_for(const Context& ctx, int64_t person) const {
  std::vector<TonightAsk> out;
  const auth::User* signed_in = auth::user_from(ctx);
  // What may be requested depends on who asks, so when the request's person is someone else, or
  // nobody, the list is empty and not an error.
  if (!signed_in || signed_in->id != person) return out;
  const TitleRequester r =
      requests_for(ctx, request_person(d_, ctx), access::viewer_in(ctx), d_.requests, d_.tmdb);
  if (!r.any()) return out;
  const TonightReads& q = d_.queries;
  std::map<std::string, std::string> why;
  std::vector<integrations::Requestable> titles;
  for (db::AiTonightAsk& a : TRY(db::list_tonight_asks(q, ctx, person))) {
    // The right to request films and the right to request shows are separate, and a stored ask of
    // a type this person may not request is passed over.
    if (a.media_type == "tv" ? !r.shows : !r.movies) continue;
    integrations::Requestable t{.media_type = a.media_type,
                                .tmdb_id = a.tmdb_id,
                                .title = std::move(a.title),
                                .year = a.year,
                                .overview = std::move(a.overview),
                                .poster_path = std::move(a.poster_path)};
    // The state is worked out anew on each read, because the library and the requests may have
    // changed since the picks were made.
    integrations::requestable_state(ctx, q, *r.service, r.person, t);
    // The library has it now: nothing to ask for.
    if (t.state == "available") continue;
    // Requestable has no field for the reason, so it waits here under type and id, such as "tv42".
    // The viewer filter below may drop titles, which would put a match by position out of step.
    why.emplace(fmt::format("{}{}", t.media_type, t.tmdb_id), std::move(a.reason));
    titles.push_back(std::move(t));
  }
  titles = TRY(integrations::titles_for_viewer(ctx, q, access::viewer_in(ctx), std::move(titles)));
  if (titles.empty()) return out;
  const catalogue::Watchlisted marks = TRY(catalogue::load_watchlisted(ctx, q, person));
  for (integrations::Requestable& t : titles) {
    t.watchlisted = marks.has(t.media_type, t.tmdb_id);
    std::string reason = why[fmt::format("{}{}", t.media_type, t.tmdb_id)];
    out.push_back(TonightAsk{std::move(t), std::move(reason)});
  }
  return out;
}

Result<Tonight> TonightFeature::view(const Context& ctx, const ai::Person& who, int state) const {
  Tonight out{.state = "off",
              .sends_titles = catalogue::kTonightSendsTitles,
              .sends_finished = catalogue::kTonightSendsFinished};
  if (state == kTonightOffered) {
    out.state = "offer";
    return out;
  }
  // Not available and turned off both reply "off".
  if (state != kTonightIsOn) return out;
  const TonightReads& q = d_.queries;
  const db::MediaList list = TRY(ensure_list(ctx, who.id));
  out.list_id = list.id;
  const TonightRowRead read = TRY(row_of(ctx, who.id));
  out.state = read.row.state;
  out.day = read.row.day;
  out.evening = read.row.evening;
  out.picked_at = read.row.picked_at;
  // Asked for again because the row keeps only a few fields of each title, while the reply carries
  // the whole title with its state and reason.
  out.requestable = TRY(asks_for(ctx, who.id));
  if (read.row.failure) out.failure = *read.row.failure;
  Clock& clock = d_.clock ? *d_.clock : system_clock();
  // One moment serves both the watch marks and the cards, so the two can't disagree about the
  // time.
  const Time now = clock.now();
  const catalogue::Viewing v = viewing_of(ctx);
  const auto marks =
      TRY(catalogue::load_watch_marks(ctx, q, v, now, catalogue::MarkedKinds::All, d_.snapshots));
  const std::vector<db::MediaList> lists{list};
  const catalogue::ListData data = TRY(catalogue::load_list_data(
      ctx, q, v, lists, {"movie", "tv"}, 0, {.articles = d_.articles, .snapshots = d_.snapshots}));
  const std::vector<int64_t> ids{list.id};
  auto cards = TRY(catalogue::cards(ctx, q, data, ids, 0, marks, now, {.articles = d_.articles}));
  const std::map<int64_t, std::string> why = TRY(reasons(ctx, who.id));
  if (auto it = cards.find(list.id); it != cards.end())
    for (catalogue::RankedItem& r : it->second) {
      // pick gives a list entry and its pick the same rank, so the rank finds the reason. A card
      // whose rank has no pick is left as it was.
      if (auto w = why.find(r.rank); w != why.end()) r.item.reason = w->second;
      out.picks.push_back(std::move(r.item));
    }
  return out;
}

Status TonightFeature::dress_row(const Context& ctx, const db::MediaList& list,
                                 catalogue::ScreenRow& row) const {
  // Picks belong to a person, so a list without an owner has nothing to add.
  if (!list.owner_id) return ok();
  const int64_t owner = *list.owner_id;
  // The list's entries and the picks share ranks, titles and media types,
  // so a card's reason is its title's.
  std::map<std::string, std::string> why;
  for (db::AiTonightPick& p : TRY(db::list_tonight_picks(d_.queries, ctx, owner)))
    why.emplace(title_key(p.media_type, p.tmdb_id), std::move(p.reason));
  for (BrowseItem& item : row.items) {
    const auto it = why.find(title_key(media_type_of(item.kind), item.tmdb_id));
    // Set even when no pick matches, so a card never keeps a reason it brought with it.
    item.reason = it == why.end() ? std::string() : it->second;
  }
  const TonightRowRead read = TRY(row_of(ctx, owner));
  row.tonight = read.row;
  if (read.row.state == "stale") {
    // No counts of a try that made nothing: what happens next instead.
    const bool again =
        read.record && read.record->retry_after && read.record->retry_tries <= kTonightRetries;
    row.subtitle = again ? "VellumCast will try again in a few minutes."
                         : "VellumCast will make new picks tomorrow.";
  } else {
    row.subtitle = tonight_row_line(read.record ? read.record->shortlist : 0,
                                    read.record ? read.record->finished : 0);
  }
  return ok();
}

void TonightFeature::start_if_due(const Context& ctx, int64_t person) const {
  Clock& clock = d_.clock ? *d_.clock : system_clock();
  const std::string today = local_day(clock.now());
  auto t = db::get_tonight(d_.queries, ctx, person);
  // A failed read ends here too: no record means the person never answered, and on a database
  // error it is better to start nothing.
  if (!t || t->day == today) return;
  ViewingState& state = *d_.viewing;
  {
    // The test for a running job and the mark below share one lock, so two calls at the same time
    // can't both pass the test.
    std::lock_guard lock(state.mu);
    if (state.tonight.contains(person)) return;
    if (t->tried_day == today) {
      // Today was tried: again only after a failure that may pass, a while
      // later and a few times, as the record says (a restart between keeps it).
      if (!t->retry_after || t->retry_tries > kTonightRetries ||
          clock.now() < db::parse_time(*t->retry_after))
        return;
    }
    // From here on the mark must be taken away again on each way out: Leave does so when the job
    // ends, and the code at the end does when it never started.
    state.tonight[person] = true;
  }
  // Worked out now, while the request's context is at hand; the job gets a context of its own that
  // knows neither the person nor their viewer.
  const ai::Person who = asker_for(d_, ctx, person);
  const access::Viewer viewer = access::viewer_in(ctx);
  const auth::User* signed_in = auth::user_from(ctx);
  // If someone else's request started the job, the user carries the id alone and none of the other
  // person's details.
  auth::User user = signed_in && signed_in->id == person ? *signed_in : auth::User{.id = person};
  // The job holds the feature's services by value: it may outlive the
  // request, never the viewing state that waits for it.
  auto self = std::make_shared<const TonightFeature>(*this);
  const bool started = state.background([self, who, viewer, user, person](const Context& root) {
    // The destructor takes the mark away on success, early return and exception alike. A mark left
    // behind would keep this person from getting another job as long as the viewing state lives.
    struct Leave {
      ViewingState& state;
      int64_t person;
      ~Leave() {
        std::lock_guard lock(state.mu);
        state.tonight.erase(person);
      }
    } leave{*self->d_.viewing, person};
    CancelSource limit(root, kJobLimit);
    // pick finds the person and the viewer through the context, as it would in a request, so both
    // are put back into it here.
    const Context job =
        access::with_viewer(auth::with_sign_in(limit.context(), user, std::string()), viewer);
    Clock& clock = self->d_.clock ? *self->d_.clock : system_clock();
    // The clock is read again inside the job, so picks started just before midnight but run after
    // it count for the new day.
    auto st = self->pick(job, who.admin, clock.now(), {.person = person, .viewer = viewer});
    // Failures that record_failure has stored come back as ok, so this logs the remaining ones,
    // such as database errors.
    if (!st)
      log::warn("could not make Tonight's picks", {{"user_id", person}, {"err", st.error()}});
  });
  if (!started) {
    std::lock_guard lock(state.mu);
    state.tonight.erase(person);
  }
}

// Takes either the gateway's error or a ready failure. The old picks are not touched, which lets
// row_of show them as stale.
Status TonightFeature::record_failure(const Context& ctx, int64_t person, int64_t list_id,
                                      uint64_t offs_at_start, const std::string& day,
                                      const Error* err, std::optional<ai::Failure> failure) const {
  bool may_pass = false;
  if (err) {
    const ai::Error* e = ai::error_of(*err);
    // An error that is not from the AI side goes back to the caller and nothing is stored, so the
    // day does not count as tried.
    if (!e) return fail(*err);
    // Tonight went away for the person meanwhile: nothing to say, and the
    // day is tried again once it is back.
    if (ai::unavailable(e->reason)) return ok();
    failure = ai::failure_record(*e);
    // Only a busy or unreachable provider gets a retry time. An unreadable answer or one without
    // picks stores none, and start_if_due then waits for the next day.
    may_pass = e->reason == ai::kReasonProvider &&
               (e->kind == ai::kKindBusy || e->kind == ai::kKindUnreachable);
  }
  if (!failure) return ok();
  const std::string text = json::encode(*failure);
  Clock& clock = d_.clock ? *d_.clock : system_clock();
  const std::optional<std::string> retry_after =
      may_pass ? std::optional(db::format_time(clock.now().add(kTonightRetryAfter))) : std::nullopt;
  bool wrote = false;
  TRY(db::retry_busy(ctx, busy_budget, [&]() -> Status {
    // retry_busy may run this more than once. Without the reset, an attempt that set the flag but
    // failed to commit could still cause an event.
    wrote = false;
    return d_.queries.transaction(ctx, [&](const db::Queries& tx) -> Status {
      // Turned off (and maybe on again) since the job began: the record is
      // no longer the one this try was for.
      auto now_list = db::get_tonight_list(tx, ctx, person);
      if (!now_list) return now_list.error().is(db::kNoRows) ? ok() : fail(now_list.error());
      if (now_list->id != list_id || offs(person) != offs_at_start) return ok();
      TRY(db::set_tonight_failed(tx, ctx, person, day, text, retry_after));
      wrote = true;
      return ok();
    });
  }));
  if (!wrote) return ok();
  changed(person);
  return ok();
}

Status TonightFeature::pick(const Context& ctx, bool admin, Time now,
                            const catalogue::Viewing& viewing) const {
  const TonightReads& q = d_.queries;
  const int64_t person = viewing.person;
  // Read before the list and the model call, so that turning Tonight off at any later point shows
  // as a different count when the write comes.
  const uint64_t offs_at_start = offs(person);
  auto list = db::get_tonight_list(q, ctx, person);
  if (!list) return list.error().is(db::kNoRows) ? ok() : fail(std::move(list).error());
  const int64_t list_id = list->id;
  const std::string today = local_day(now);
  const bool evening = evening_at(now);

  const AskView view = TRY(ask_view_of(ctx, q, d_.snapshots, viewing, now));
  std::vector<BrowseItem> cards;
  cards.reserve(view.cards.size());
  // Finds a card's index in both view.cards and cards, which run in the same order. The show flag
  // keeps a film and a show with the same id apart.
  std::map<std::pair<bool, int64_t>, size_t> by_id;
  for (size_t i = 0; i < view.cards.size(); ++i) {
    cards.push_back(view.card(i));
    by_id.emplace(std::pair{view.cards[i].show, view.cards[i].id}, i);
  }

  std::vector<TonightWatched> watched;
  std::vector<BrowseItem> finished;
  std::vector<Time> finished_at;
  for (const db::ListFinishedTitlesRow& f :
       TRY(db::list_finished_titles(q, ctx, person, kFinishedRead))) {
    if (watched.size() >= kTonightFinishedSent) break;
    const auto it = by_id.find({f.kind == "show", f.id});
    // Finished titles that are not among this viewer's cards are not sent to the model.
    if (it == by_id.end()) continue;
    const BrowseItem& card = cards[it->second];
    TonightWatched w{.card = card, .finished_at = db::parse_time(f.at)};
    // Only a show has episodes left to count; for a film the field stays at its default.
    if (card.kind == "show") w.left = card.unwatched_count;
    finished.push_back(card);
    finished_at.push_back(w.finished_at);
    watched.push_back(std::move(w));
  }
  const std::vector<BrowseItem> shortlist = tonight_shortlist_of(cards, finished, finished_at, now);

  std::vector<int64_t> unstarted;
  // Collects the last picks that are still on the shortlist, by their number there counted from 1.
  // It is only a hint for the model, so a failed read leaves it empty and the job goes on.
  if (auto last = db::list_tonight_picks(q, ctx, person))
    for (const db::AiTonightPick& p : *last)
      for (size_t i = 0; i < shortlist.size(); ++i)
        if (media_type_of(shortlist[i].kind) == p.media_type && shortlist[i].tmdb_id == p.tmdb_id) {
          unstarted.push_back(static_cast<int64_t>(i + 1));
          break;
        }
  // They were found in the order of the old ranks: old picks now at places 7 and 2 become 2, 7.
  std::sort(unstarted.begin(), unstarted.end());

  // Titles worth asking for as the person who started the picks.
  TitleRequester requester =
      requests_for(ctx, request_person(d_, ctx), access::viewer_in(ctx), d_.requests, d_.tmdb);
  // Replaces the flag request_person worked out from the job's context with the one settled during
  // the request.
  requester.person.admin = admin;
  std::vector<std::pair<BrowseItem, std::string>> picks;
  std::vector<TonightFormAsk> asked;
  // With nothing to choose from, the model is not asked. The write below still runs and stores the
  // day with no picks, so the job is not started again and again today.
  if (!shortlist.empty()) {
    const ai::Request request{.instructions = tonight_instructions(),
                              .input = tonight_input(now, evening, watched, shortlist, unstarted),
                              .schema = tonight_schema(requester.any()),
                              .max_tokens = 2200,
                              .effort = "low"};
    auto reply = d_.gateway->ask(ctx, {.id = person, .admin = admin}, ai::kFeatureTonight, request);
    if (!reply)
      return record_failure(ctx, person, list_id, offs_at_start, today, &reply.error(),
                            std::nullopt);
    auto form = parse_tonight_form(reply->form);
    if (!form)
      return record_failure(ctx, person, list_id, offs_at_start, today, nullptr,
                            unreadable_form(&reply->key));
    picks = tonight_picks_of(*form, shortlist);
    asked = parse_tonight_asks(reply->form);
    // An answer without usable picks counts as a failure, because storing it would replace the
    // earlier picks with an empty row.
    if (picks.empty())
      return record_failure(ctx, person, list_id, offs_at_start, today, nullptr,
                            ai::Failure{.reason = std::string(ai::kReasonProvider),
                                        .detail = std::string(kPickedNothing)});
  }

  std::vector<std::pair<integrations::Requestable, std::string>> asks;
  if (requester.any()) {
    // Cut before the lookups, which limits their number. A title dropped below is therefore not
    // replaced by a later suggestion.
    if (asked.size() > kTonightAsks) asked.resize(kTonightAsks);
    for (const TonightFormAsk& a : asked) {
      if (a.kind != "movie" && a.kind != "show") continue;
      auto found =
          look_up_title(ctx, q, requester, access::viewer_in(ctx), a.title, a.year, a.kind);
      // A failed lookup costs this one suggestion, not the picks.
      if (!found) {
        d_.log.warn("could not look a title up on TMDB", {{"err", found.error()}});
        continue;
      }
      // Drops titles that were not found and those in any other state, such as "available".
      if (!*found || (*found)->state != "requestable") continue;
      const integrations::Requestable& t = **found;
      // Two suggestions worded differently may lead to the same title; the first one and its
      // reason stay.
      if (std::any_of(asks.begin(), asks.end(), [&](const auto& held) {
            return held.first.media_type == t.media_type && held.first.tmdb_id == t.tmdb_id;
          }))
        continue;
      asks.emplace_back(std::move(**found), first_words(a.reason, kTonightReasonWords));
    }
  }

  const std::optional<std::string> at = db::format_time(now);
  bool wrote = false;
  // The model and the lookups are done by now, so the transaction is short and a retry repeats
  // just the database work.
  TRY(db::retry_busy(ctx, busy_budget, [&]() -> Status {
    wrote = false;
    return q.transaction(ctx, [&](const db::Queries& tx) -> Status {
      // Tonight turned off meanwhile deleted the list (and turning it on
      // again made another): these picks are for nobody now.
      auto now_list = db::get_tonight_list(tx, ctx, person);
      if (!now_list) return now_list.error().is(db::kNoRows) ? ok() : fail(now_list.error());
      // Both tests are needed. A new list after off and on has another id, while an off that has
      // raised the count but not yet deleted the list still shows the old id.
      if (now_list->id != list_id || offs(person) != offs_at_start) return ok();
      // Old picks and entries go in the same transaction that brings the new ones, so a failure
      // part way keeps yesterday's row whole.
      TRY(db::delete_tonight_picks(tx, ctx, person));
      TRY(tx.delete_media_list_entries(ctx, list_id));
      for (size_t i = 0; i < picks.size(); ++i) {
        const BrowseItem& c = picks[i].first;
        // Ranks start at 1 and are shared by the pick and the list entry; view relies on that to
        // match reasons to cards.
        const auto rank = static_cast<int64_t>(i + 1);
        const std::string type = media_type_of(c.kind);
        TRY(db::insert_tonight_pick(tx, ctx,
                                    {.user_id = person,
                                     .rank = rank,
                                     .media_type = type,
                                     .tmdb_id = c.tmdb_id,
                                     .reason = picks[i].second}));
        TRY(tx.insert_media_list_entry(
            ctx, list_id,
            {.rank = rank,
             .media_type = type,
             .tmdb_id = c.tmdb_id,
             .title = c.title,
             .year = c.year,
             .poster_path = c.poster_path.empty() ? std::nullopt
                                                  : std::optional<std::string>(c.poster_path)}));
      }
      // Runs even when there are no new asks, so earlier suggestions don't stay beside today's
      // picks.
      TRY(db::delete_tonight_asks(tx, ctx, person));
      for (size_t j = 0; j < asks.size(); ++j) {
        const integrations::Requestable& t = asks[j].first;
        TRY(db::insert_tonight_ask(tx, ctx,
                                   {.user_id = person,
                                    .rank = static_cast<int64_t>(j + 1),
                                    .media_type = t.media_type,
                                    .tmdb_id = t.tmdb_id,
                                    .title = t.title,
                                    .year = t.year,
                                    .overview = t.overview,
                                    .poster_path = t.poster_path,
                                    .reason = asks[j].second}));
      }
      TRY(tx.set_media_list_fetched(ctx, list_id, now, std::nullopt, ""));
      // Stores the day that stops start_if_due for the rest of it, and the two counts that
      // dress_row puts into the row's line.
      TRY(db::set_tonight_picked(tx, ctx, person,
                                 {.day = today,
                                  .evening = evening,
                                  .picked_at = at,
                                  .shortlist = static_cast<int64_t>(shortlist.size()),
                                  .finished = static_cast<int64_t>(watched.size())}));
      wrote = true;
      return ok();
    });
  }));
  // Sent after the commit, so whoever reads on hearing it finds the new picks. Picks given up
  // because Tonight was turned off send nothing.
  if (wrote) changed(person);
  return ok();
}

}  // namespace vc::aiviewing
