#include "aiviewing/recap/recap.h"

#include <fmt/format.h>

#include "aiviewing/language.h"
#include "aiviewing/text.h"
#include "base/json.h"
#include "base/text.h"
#include "db/ai_viewing_reads.h"
#include "db/queries.h"
#include "events/events.h"
#include "integrations/requests.h"

namespace vc::aiviewing {
namespace {

Clock& clock_of(const RecapDeps& d) {
  return d.clock ? *d.clock : system_clock();
}

std::optional<Time> rfc3339_utc(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  return t->utc();
}

}  // namespace

Result<RecapPlace> recap_place_for(const Context& ctx,
                                   db::Statements<db::TitleQueries, db::QueryCore> q,
                                   int64_t user_id, int64_t show_id) {
  RecapPlace place;
  place.show = TRY(q.get<db::TitleQueries>().get_show(ctx, show_id));
  auto last = db::get_last_finished_episode(q, ctx, user_id, show_id);
  if (!last) {
    if (last.error().is(db::kNoRows)) return place;
    return fail(std::move(last).error());
  }
  place.up_to = RecapEpisode{.episode_id = last->id,
                             .season_number = last->season_number,
                             .episode_number = last->number,
                             .title = last->title};
  const auto watched = TRY(db::get_show_last_watched_at(q, ctx, user_id, show_id));
  if (watched) place.last_watched = rfc3339_utc(*watched);
  const auto rows = TRY(db::list_show_story_episodes(q, ctx, show_id));
  place.story = story_up_to(rows, last->season_number, last->number);
  return place;
}

namespace {

RecapKey key_of(const RecapPlace& place, std::string lang) {
  return {.show = place.show.tmdb_id,
          .season = place.up_to->season_number,
          .episode = place.up_to->episode_number,
          .lang = std::move(lang)};
}

ShowRecap view_of(const RecapPlace& place) {
  return {.state = "none",
          .up_to = place.up_to,
          .summaries = static_cast<int64_t>(place.story.size()),
          .last_watched_at = place.last_watched};
}

db::AiRecapKey db_key(const RecapKey& k) {
  return {.show_tmdb_id = k.show,
          .season_number = k.season,
          .episode_number = k.episode,
          .language = k.lang};
}

// The recap kept at the key, taken into view; false when none is kept.
Result<bool> take_kept(const Context& ctx, const RecapDeps& d, const RecapKey& key,
                       ShowRecap& view) {
  auto kept = db::get_recap(d.queries, ctx, db_key(key));
  if (!kept) {
    if (kept.error().is(db::kNoRows)) return false;
    return fail(std::move(kept).error());
  }
  view.state = "ready";
  view.story = kept->story;
  view.last_time = kept->last_time;
  view.language = kept->language;
  view.made_at = rfc3339_utc(kept->made_at);
  return true;
}

// A making's AI failure as the answer's failure record. Only failures an
// answer reports are kept, so the mapping cannot refuse; an AI failure
// that does is shown as the provider's.
ai::Failure failure_of(const Error& kept) {
  const ai::Error* e = ai::error_of(kept);
  if (!e || ai::unavailable_words(e->reason))
    return ai::Failure{.reason = std::string(ai::kReasonProvider)};
  return ai::failure_record(*e);
}

// Whether a making's failure is the making's own, and so the answer for
// everyone at the place: the model failed or declined on a key others use
// too. A spent limit or share, a refused key and a person's own key's
// failures belong to the person the making was asked for.
bool shared_failure(const Error& err) {
  const ai::Error* e = ai::error_of(err);
  if (e == nullptr) return false;
  const std::string whose = e->key ? e->key->whose : std::string();
  return (e->reason == ai::kReasonProvider || e->reason == ai::kReasonDeclined) && whose != "own";
}

// A failure on a key others use too, as this reader sees it: the provider
// is named only to one whose own calls go to that key; to the others it is
// the AI provider, not one they don't use, in words that don't name it.
void worded_for(const Context& ctx, const RecapDeps& d, const ai::Person& who, ShowRecap& view) {
  if (!view.failure || view.failure->provider.empty()) return;
  auto key = d.gateway->ready(ctx, who, ai::kFeatureRecap);
  if (key && key->provider == view.failure->provider && key->whose == view.failure->whose) return;
  if (view.failure->detail.find(view.failure->provider_name) != std::string::npos)
    view.failure->detail.clear();
  view.failure->whose.clear();
  view.failure->provider.clear();
  view.failure->provider_name.clear();
}

// Whether an error ending a making is an AI failure its answer reports
// (the failed state), not one that refuses the feature or no AI failure.
bool reported_failure(const Error& err) {
  const ai::Error* e = ai::error_of(err);
  return e != nullptr && !ai::unavailable_words(e->reason);
}

// A making in flight or a failure shown for its time to whoever it is
// for; an older failure is forgotten.
void recap_now(const RecapDeps& d, const RecapKey& key, int64_t person, ShowRecap& view) {
  ViewingState& v = *d.viewing;
  std::lock_guard lock(v.mu);
  if (v.recaps.contains(key)) {
    view.state = "making";
    return;
  }
  auto it = v.recap_failed.find(key);
  if (it == v.recap_failed.end()) return;
  if (clock_of(d).now().since(it->second.at) < kRecapFailureShown) {
    if (it->second.only && *it->second.only != person) return;
    view.state = "failed";
    view.failure = failure_of(it->second.failure);
    return;
  }
  v.recap_failed.erase(it);
}

// The recap made now; an AI failure (the gateway's, or an answer without
// a story) or another error when none was.
Result<MadeRecap> ask_recap(const Context& ctx, const RecapDeps& d, const ai::Person& who,
                            const RecapKey& key, const RecapPlace& place) {
  const RecapSource source = recap_source_for(ctx, d.queries, place, d.scene_tracks, key.lang);
  ai::Request request{.instructions = recap_instructions(),
                      .input = recap_input(place, source),
                      .schema = recap_form_schema(),
                      .max_tokens = 1600,
                      .effort = "low",
                      .language = key.lang};
  auto reply = d.gateway->ask(ctx, who, ai::kFeatureRecap, request);
  if (!reply) return fail(std::move(reply).error());
  auto form = json::parse(reply->form);
  std::string story, last_time;
  if (form && form->is_object()) {
    const json::object& o = form->as_object();
    if (const auto* s = o.if_contains("story"); s && s->is_string()) story = s->as_string();
    if (const auto* l = o.if_contains("lastTime"); l && l->is_string()) last_time = l->as_string();
  }
  if (trim(story).empty() || story.find_first_not_of(" \t\r\n") == std::string::npos) {
    std::optional<ai::Key> key_used;
    if (!reply->key.provider.empty()) key_used = reply->key;
    return fail(ai::failure(ai::kReasonProvider, "The answer came back without what was asked for.",
                            {}, std::move(key_used)));
  }
  const Time made = Time::from_unix(clock_of(d).now().unix()).utc();
  db::AiRecapRow row{.show_tmdb_id = key.show,
                     .season_number = key.season,
                     .episode_number = key.episode,
                     .language = key.lang,
                     .story = plain_text(story, 1500),
                     .last_time = plain_text(last_time, 600),
                     .summaries = static_cast<int64_t>(place.story.size()),
                     .made_at = format_rfc3339(made)};
  TRY(db::put_recap(d.queries, ctx, row));
  return MadeRecap{
      .story = row.story, .last_time = row.last_time, .language = row.language, .made_at = made};
}

// The run of the key: the one in flight, joined, or a new one started.
std::shared_ptr<RecapRun> start_run(const RecapDeps& d, const ai::Person& who, const RecapKey& key,
                                    const RecapPlace& place) {
  ViewingState& v = *d.viewing;
  std::lock_guard lock(v.mu);
  if (auto it = v.recaps.find(key); it != v.recaps.end()) {
    it->second->waiting[who.id] = place.show.id;
    return it->second;
  }
  auto run = std::make_shared<RecapRun>();
  run->waiting[who.id] = place.show.id;
  run->by = who.id;
  v.recaps.emplace(key, run);
  const bool started = v.background([d, who, key, place, run](const Context& root) {
    CancelSource limited(root, std::chrono::seconds(120));
    auto made = ask_recap(limited.context(), d, who, key, place);
    std::map<int64_t, int64_t> waiting;
    {
      std::lock_guard lock(d.viewing->mu);
      d.viewing->recaps.erase(key);
      if (root.done() && !made) {
        // Cut off by the server stopping: whatever the call says of it
        // (the provider out of reach), that is no failure of the making.
        run->err = Error(kStopping);
      } else if (made) {
        run->recap = std::move(*made);
        d.viewing->recap_failed.erase(key);
      } else if (reported_failure(made.error())) {
        run->failure = made.error();
        RecapFailure f{.at = clock_of(d).now(), .failure = made.error()};
        if (!shared_failure(made.error())) f.only = who.id;
        d.viewing->recap_failed.insert_or_assign(key, std::move(f));
      } else {
        // The feature refused the person or something else failed.
        run->err = made.error();
      }
      waiting = run->waiting;
    }
    run->done.close();
    if (!d.bus) return;
    for (auto [person, show_id] : waiting)
      d.bus->publish(events::kRecapChanged, RecapChanged{show_id},
                     events::Audience{.user_id = person, .private_ = true});
  });
  if (!started) {
    v.recaps.erase(key);
    run->err = Error(kStopping);
    run->done.close();
  }
  return run;
}

}  // namespace

Result<ShowRecap> read_recap(const Context& ctx, const RecapDeps& d, const ai::Person& who,
                             int64_t show_id, std::string_view language) {
  const RecapPlace place = TRY(recap_place_for(ctx, d.queries, who.id, show_id));
  ShowRecap view = view_of(place);
  if (!place.up_to) return view;
  const RecapKey key = key_of(place, answer_language(language));
  if (TRY(take_kept(ctx, d, key, view))) return view;
  recap_now(d, key, who.id, view);
  worded_for(ctx, d, who, view);
  return view;
}

Result<ShowRecap> make_recap(const Context& ctx, const RecapDeps& d, const ai::Person& who,
                             int64_t show_id, std::string_view language) {
  const RecapPlace place = TRY(recap_place_for(ctx, d.queries, who.id, show_id));
  if (!place.up_to) return fail(Error(kNoPlace));
  ShowRecap view = view_of(place);
  const RecapKey key = key_of(place, answer_language(language));
  if (TRY(take_kept(ctx, d, key, view))) return view;
  if (place.story.empty()) return fail(Error(kNoSummaries));
  // A making joined that ended for a reason of the person it was made for
  // (their share used, their key refused, no access) says nothing of this
  // person's ask: theirs is made again on their own call.
  constexpr int kMakings = 3;
  for (int making = 1;; ++making) {
    const std::shared_ptr<RecapRun> run = start_run(d, who, key, place);
    while (!run->done.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)))
      if (ctx.done()) return fail(ctx.err().value_or(Error(kCanceled)));
    std::unique_lock lock(d.viewing->mu);
    const ai::Error* refused = run->err ? ai::error_of(*run->err) : nullptr;
    const bool theirs = run->err ? refused && ai::unavailable_words(refused->reason)
                                 : run->failure && !shared_failure(*run->failure);
    if (theirs && run->by != who.id && making < kMakings) continue;
    if (run->err) return fail(*run->err);
    if (run->failure) {
      view.state = "failed";
      view.failure = failure_of(*run->failure);
      const bool joined = run->by != who.id;
      lock.unlock();
      if (joined) worded_for(ctx, d, who, view);
      return view;
    }
    if (!run->recap) return fail(Error::internal("the recap making ended without a result"));
    view.state = "ready";
    view.story = run->recap->story;
    view.last_time = run->recap->last_time;
    view.language = run->recap->language;
    view.made_at = run->recap->made_at;
    return view;
  }
}

Status report_recap(const Context& ctx, const RecapDeps& d, int64_t user_id, int64_t show_id,
                    const RecapReport& report) {
  const RecapPlace place = TRY(recap_place_for(ctx, d.queries, user_id, show_id));
  if (!place.up_to) return fail(Error(kNoRecap));
  const RecapKey key = key_of(place, answer_language(report.language));
  const int64_t deleted = TRY(db::delete_recap(d.queries, ctx, db_key(key)));
  if (deleted == 0) return fail(Error(kNoRecap));
  {
    std::lock_guard lock(d.viewing->mu);
    d.viewing->recap_failed.erase(key);
  }
  const std::string details = fmt::format(
      "AI recap up to S{}E{} ({}) {}. It was thrown away, and the next ask makes it again.",
      key.season, key.episode, key.lang,
      report.kind == "spoiler" ? "gives away what comes later" : "says something wrong");
  const std::string note(trim(report.note));
  const db::Problem problem_row = TRY(
      d.queries.get<db::RequestQueries>().create_problem(ctx, {.user_id = user_id,
                                                               .item_type = "episode",
                                                               .item_id = place.up_to->episode_id,
                                                               .media_file_id = std::nullopt,
                                                               .kind = "other",
                                                               .note = note,
                                                               .details = details}));
  if (d.bus)
    d.bus->publish(events::kProblemsChanged, integrations::ProblemsChanged{problem_row.id},
                   events::Audience{});
  return ok();
}

}  // namespace vc::aiviewing
