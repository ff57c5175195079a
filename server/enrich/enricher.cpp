// One enrichment pass: the series in order of what airs soonest, each
// matched from the store or looked up within the pass's 200 TMDB calls, a
// matched show's seasons read from the store or fetched again when a day
// old and not complete, and then the write.
#include "enrich/enricher.h"

#include <fmt/format.h>

#include "db/queries.h"
#include "enrich/text.h"
#include "httpx/httpx.h"
#include "metadata/normalize.h"
#include "parser/unicode.h"

namespace vc::enrich {

// Only the queries are required: later steps use them unchecked, while a missing client, switch or
// clock is handled where it is used. Plain new is needed because the constructor is private.
Result<std::unique_ptr<Enricher>> Enricher::create(Options options) {
  if (!options.q) return fail(Error::invalid("enrich: no queries"));
  return std::unique_ptr<Enricher>(new Enricher(std::move(options)));
}

// The clock is kept by reference, so one passed in must outlive the enricher.
Enricher::Enricher(Options options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : system_clock()) {}

Status Enricher::enrich(const Context& ctx) {
  // The key is read on each call, so one set or cleared later counts from the next pass. Without
  // it, what earlier passes wrote stays.
  if (!options_.tmdb || options_.tmdb->key().empty()) return ok();
  // One pass at a time, on the caller's thread (the guide's loop).
  std::lock_guard lock(mu_);
  return pass(ctx);
}

Status Enricher::pass(const Context& ctx) {
  if (options_.on && !options_.on(ctx)) {
    TRY(write(ctx, nullptr));
    return ok();
  }
  // Each Series points into these rows, so they must stay unchanged while the groups are in use.
  const auto rows = TRY(options_.q->get<db::LiveTvGuideQueries>().list_enrich_programmes(ctx));
  Run run;
  run.now = clock_.now().unix();
  // Expiry runs before the matches are loaded, so a series whose match was just deleted is missing
  // from the run and can be looked up again in this same pass.
  const int64_t cut = run.now - kKeepFor;
  TRY(options_.q->get<db::LiveTvGuideQueries>().expire_guide_matches(ctx, cut));
  TRY(options_.q->get<db::LiveTvGuideQueries>().expire_guide_seasons(ctx, cut));
  for (auto& m : TRY(options_.q->get<db::LiveTvGuideQueries>().list_guide_matches(ctx, cut))) {
    std::string key = m.series_key;
    run.matches.insert_or_assign(std::move(key), std::move(m));
  }
  // TMDB errors end up in run.failure, so only a store error or a done context leaves this loop
  // early. The order decides which series get the 200 calls.
  for (const auto& s : group(rows, run.now)) TRY(series(ctx, run, s));
  TRY(ctx.check());
  if (run.failure)
    options_.log.warn("live tv guide: TMDB lookups stopped for this run",
                      {{"err", httpx::redact(*run.failure)}});
  const int64_t matched = TRY(write(ctx, &run));
  options_.log.info("live tv guide matched to TMDB",
                    {{"programmes", static_cast<int64_t>(rows.size())},
                     {"matched", matched},
                     {"tmdb_calls", kCallsPerPass - run.calls_left}});
  return ok();
}

// The unit is spent before the request and not given back, so a movie without a year costs one
// though nothing is sent.
bool Enricher::call(Run& run) {
  if (run.calls_left <= 0 || run.failure) return false;
  --run.calls_left;
  return true;
}

// A done context can make a request fail too, so it is checked first and ends the pass instead of
// being recorded as TMDB's failure.
Status Enricher::note_failure(const Context& ctx, Run& run, const Error& err) {
  if (ctx.done()) return ctx.check();
  if (!run.failure) run.failure = err;
  return ok();
}

// A stored match without an id is found here too, which keeps an unknown title from being searched
// again until it expires. Ended series go on to the season step, which then reads the store only.
Status Enricher::series(const Context& ctx, Run& run, const Series& s) const {
  auto known = run.matches.find(s.key);
  if (known == run.matches.end()) {
    // Nothing is looked up for a series with nothing left to air.
    if (!s.upcoming() || !call(run)) return ok();
    auto found = lookup(ctx, s);
    if (!found) return note_failure(ctx, run, found.error());
    found->series_key = s.key;
    found->checked_at = run.now;
    TRY(options_.q->get<db::LiveTvGuideQueries>().put_guide_match(ctx, *found));
    known = run.matches.insert_or_assign(s.key, std::move(*found)).first;
  }
  const db::LiveTvGuideMatch& m = known->second;
  if (m.tmdb_kind != "tv" || !m.tmdb_id) return ok();
  // Grouped by season so that each is read or fetched once: S1E1, S1E2 and S2E1 give 1:[1,2] and
  // 2:[1].
  std::map<int64_t, std::vector<int64_t>> wanted;
  for (const Row* r : s.rows)
    if (r->season && r->episode) wanted[*r->season].push_back(*r->episode);
  const int64_t show = *m.tmdb_id;
  for (const auto& [number, episodes] : wanted)
    TRY(season(ctx, run, show, number, episodes, s.upcoming()));
  return ok();
}

// An error means TMDB did not answer and nothing is stored; an empty match means no single
// candidate was left, and the caller stores that.
Result<db::LiveTvGuideMatch> Enricher::lookup(const Context& ctx, const Series& s) const {
  db::LiveTvGuideMatch none;
  const Row& first = *s.rows.front();
  const std::string folded = metadata::normalize(first.title);
  for (const Row* r : s.rows)
    if (metadata::normalize(r->title) != folded) return none;
  const auto folds = [&](std::string_view a, std::string_view b) {
    return metadata::normalize(a) == folded || metadata::normalize(b) == folded;
  };
  const std::string text = parser::unicode::nfc(parser::unicode::trim_space(first.title));
  if (s.kind == "movie") {
    const int year = year_of(first.air_date);
    if (year == 0) return none;
    const auto results = TRY(options_.tmdb->search_movies(ctx, text, year));
    const tmdb::MovieResult* pick = nullptr;
    int candidates = 0;
    for (const auto& r : results) {
      if (!folds(r.title, r.original_title) || leading_year(r.release_date) != year) continue;
      pick = &r;
      ++candidates;
    }
    if (candidates != 1) return none;
    return db::LiveTvGuideMatch{.tmdb_kind = "movie",
                                .tmdb_id = pick->id,
                                .backdrop = pick->backdrop_path,
                                .overview = pick->overview};
  }
  if (s.kind == "episode") {
    // With air dates in 2021 and 2020 the limit is 2020, so a show that began in 2021 is dropped.
    // Rows without a year do not count.
    int earliest = 0;
    for (const Row* r : s.rows) {
      const int y = year_of(r->air_date);
      if (y > 0 && (earliest == 0 || y < earliest)) earliest = y;
    }
    // No year is sent, since the rows date episodes, which can air long after the show began.
    const auto results = TRY(options_.tmdb->search_tv(ctx, text, 0));
    const tmdb::TVResult* pick = nullptr;
    int candidates = 0;
    for (const auto& r : results) {
      if (!folds(r.name, r.original_name)) continue;
      // A show cannot air before it began.
      const int first = leading_year(r.first_air_date);
      if (earliest != 0 && (first == 0 || first > earliest)) continue;
      pick = &r;
      ++candidates;
    }
    if (candidates != 1) return none;
    return db::LiveTvGuideMatch{
        .tmdb_kind = "tv", .tmdb_id = pick->id, .backdrop = pick->backdrop_path};
  }
  return none;
}

Status Enricher::season(const Context& ctx, Run& run, int64_t show, int64_t number,
                        const std::vector<int64_t>& wanted, bool upcoming) const {
  auto stored = options_.q->get<db::LiveTvGuideQueries>().get_guide_season(ctx, show, number);
  if (!stored && !stored.error().is(db::kNoRows)) return fail(stored.error());
  if (stored) {
    // A list that does not read counts as missing and may be fetched again.
    if (auto list = json::decode<std::vector<Episode>>(stored->episodes)) {
      const bool fresh = run.now - stored->checked_at < kFreshFor;
      // Kept before its age is checked, so an old list still serves when no call is left or the
      // fetch fails.
      run.seasons[{show, number}] = std::move(*list);
      if (fresh || complete(run.seasons[{show, number}], wanted, run.now)) return ok();
    }
  }
  if (!upcoming || !call(run)) return ok();
  std::vector<Episode> list;
  auto got = options_.tmdb->get_season(ctx, show, number);
  if (!got) {
    // An unknown season is stored as an empty list, so it is not asked for again for a day. Any
    // other error leaves the stored list as it was.
    if (!got.error().is(tmdb::kErrNotFound)) return note_failure(ctx, run, got.error());
  } else {
    list.reserve(got->episodes.size());
    for (const auto& e : got->episodes)
      list.push_back({.e = e.episode_number,
                      .name = e.name,
                      .air = e.air_date,
                      .overview = e.overview,
                      .still = e.still_path});
  }
  TRY(options_.q->get<db::LiveTvGuideQueries>().put_guide_season(
      ctx,
      {.tmdb_id = show, .season = number, .episodes = json::encode(list), .checked_at = run.now}));
  run.seasons[{show, number}] = std::move(list);
  return ok();
}

}  // namespace vc::enrich
