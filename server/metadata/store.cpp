// Deciding which TMDB movie or episodes a file is, and storing what of TMDB
// the catalogue needs: the movie with its people, tags and trailers; the
// show with every season and episode TMDB lists.
#include <fmt/format.h>

#include <atomic>

#include "base/text.h"
#include "base/worker.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "metadata/matcher.h"
#include "metadata/no_match.h"
#include "metadata/show_locks.h"
#include "metadata/similarity.h"
#include "people/people.h"
#include "related/tags.h"
#include "trailers/choose.h"

namespace vc::metadata {
namespace {

// Empty text becomes no value, so optional columns don't hold blanks.
std::optional<std::string> nil_if_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}
// Zero counts as unknown: a runtime of 0 is stored as no runtime.
std::optional<int64_t> int_ptr_non_zero(int64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}
// The same for ratings, where a vote average of 0 is stored as no rating.
std::optional<double> float_ptr_non_zero(double v) {
  if (v == 0) return std::nullopt;
  return v;
}

// The year of a date text: its first four characters as a positive number.
std::optional<int64_t> year_ptr(std::string_view date) {
  // "1999-03-31" gives 1999; an empty date or one starting "0000" gives none.
  if (date.size() < 4) return std::nullopt;
  auto y = parse_int(date.substr(0, 4));
  if (!y || *y <= 0) return std::nullopt;
  return *y;
}

// The names as JSON array text, such as ["Drama","Crime"]; no genres gives [].
std::string genre_names(const std::vector<tmdb::Genre>& genres) {
  json::array names;
  for (const auto& g : genres) names.emplace_back(g.name);
  return json::serialize(names);
}

std::optional<std::string> next_air_date(const tmdb::TVShow& show) {
  if (!show.next_episode) return std::nullopt;
  return nil_if_empty(show.next_episode->air_date);
}

}  // namespace

// A given id skips the search and is stored directly. Otherwise only a movie the search has chosen
// is stored; a ranking without a choice fails, naming its first entry.
Result<Matcher::MovieMatch> Matcher::match_movie(const Context& ctx, std::optional<int64_t> tmdb_id,
                                                 const db::Library& lib, const parser::Guess& guess,
                                                 std::vector<Candidate>& candidates) {
  if (tmdb_id) return MovieMatch{TRY(store_movie(ctx, *tmdb_id, lib)), {}};
  if (trim(guess.title).empty()) return fail(no_match("no title could be read from the file name"));
  Found found = search_->find(ctx, "movie", {}, guess);
  // Handed out before the status is checked, so the caller has the ranking even when the match
  // fails.
  candidates = found.ranking;
  if (!found.status) return fail(found.status.error());
  if (!found.ranking.empty() && found.chosen)
    return MovieMatch{TRY(store_movie(ctx, found.chosen->tmdb_id, lib)), found.ranking};
  if (!found.ranking.empty()) {
    const Candidate& best = found.ranking.front();
    return fail(no_match(fmt::format("no confident match for {}; best was {} ({})",
                                     quote(guess.title), quote(best.title), best.year)));
  }
  return fail(no_match(fmt::format("no results on TMDB for {}", quote(guess.title))));
}

// Fetches the movie and prepares its whole row before write is called, which leaves only database
// work for the callback. One clock reading serves the trailer check time, the people and the tags.
Result<int64_t> Matcher::store_movie(const Context& ctx, int64_t tmdb_id, const db::Library& lib) {
  tmdb::Movie mv = TRY(tmdb_->get_movie(ctx, tmdb_id));
  const Time now = clock_.now();
  const std::string now_text = db::format_time(now);
  db::UpsertMovieParams p;
  p.library_id = lib.id;
  p.tmdb_id = tmdb_id;
  p.imdb_id = nil_if_empty(mv.imdb_id);
  p.title = mv.title;
  p.original_title = nil_if_empty(mv.original_title);
  p.year = year_ptr(mv.release_date);
  p.release_date = nil_if_empty(mv.release_date);
  p.overview = mv.overview;
  p.tagline = nil_if_empty(mv.tagline);
  p.runtime_min = int_ptr_non_zero(mv.runtime);
  p.genres = genre_names(mv.genres);
  p.rating = float_ptr_non_zero(mv.vote_average);
  p.poster_path = nil_if_empty(mv.poster_path);
  p.backdrop_path = nil_if_empty(mv.backdrop_path);
  p.credits = people::credits_json(mv.credits);
  p.content_rating = tmdb::certification(mv.release_dates, "US");
  p.trailers = trailers::encode(trailers::choose(mv.videos.results));
  p.trailers_checked_at = now_text;
  int64_t id = 0;
  TRY(write(ctx, [&](const db::Queries& tx) -> Status {
    // The movie row goes first because the people and tag rows are stored under its id.
    db::Movie row = TRY(tx.upsert_movie(ctx, p));
    TRY(people::store_movie(ctx, tx, row.id, &mv, now));
    TRY(related::store_movie(ctx, tx, row.id, &mv, now));
    id = row.id;
    return ok();
  }));
  return id;
}

// Tries the sources in a fixed order: the remembered rule, the given id, the search's choice, then
// the show already tied to the folder. The first one present decides, and its error is returned
// without trying the next.
Result<Matcher::EpisodeMatch> Matcher::match_episode(
    const Context& ctx, std::optional<int64_t> tmdb_id, const db::Library& lib,
    const db::MediaFile& file, const parser::Guess& guess, const std::optional<SeasonRule>& rule,
    std::vector<Candidate>& candidates) {
  const bool numbered = guess.season.has_value() && !guess.episodes.empty();
  // An air date is enough by itself; without one, both a season and at least one episode are
  // needed.
  if (guess.kind != parser::Kind::Episode || (guess.air_date.empty() && !numbered))
    return fail(no_match("could not read a season and episode number from the file name"));
  // A remembered season line-up decides alone: nothing else is tried.
  if (rule) return EpisodeMatch{TRY(link_by_rule(ctx, *rule, lib, guess)), {}, std::nullopt};
  // link_or_name can hand back episode ids together with an error. Both travel on in the match, so
  // that error doesn't fail the call.
  auto known = [&](int64_t show, std::vector<Candidate> ranking) -> Result<EpisodeMatch> {
    auto linked = TRY(link_or_name(ctx, show, lib, file, guess));
    return EpisodeMatch{std::move(linked.episode_ids), std::move(ranking), std::move(linked.err)};
  };
  if (tmdb_id) return known(*tmdb_id, {});
  // A name that is only a country mark, such as "(US)", counts as no name.
  if (trim(split_country(guess.title).title).empty())
    return fail(no_match("no show name could be read from the folder or file name"));
  Found found = search_->find(ctx, "tv", search_->show_fit(ctx, guess), guess);
  candidates = found.ranking;
  if (!found.status) return fail(found.status.error());
  if (found.chosen) return known(found.chosen->tmdb_id, found.ranking);
  // Reached only when the search worked but chose nothing; a failed search has already returned.
  if (auto show = folder_show(ctx, lib, file)) return known(*show, found.ranking);
  if (!found.ranking.empty()) {
    const Candidate& best = found.ranking.front();
    return fail(no_show(fmt::format("no confident match for show {}; best was {} ({})",
                                    quote(guess.title), quote(best.title), best.year)));
  }
  return fail(no_show(fmt::format("no results on TMDB for show {}", quote(guess.title))));
}

// Records the show and season and passes on what the set answers, which link_episodes takes as
// leave to fetch again. The key has no library id, so all libraries share the record.
bool Matcher::refetch_season(int64_t show_tmdb_id, int64_t number) {
  return refetched_.add(fmt::format("{}/{}", show_tmdb_id, number));
}

// Makes sure the show and season have rows, then turns episode numbers into row ids. Stored rows
// are used where they suffice, and TMDB is asked only for what is absent or incomplete.
Result<std::vector<int64_t>> Matcher::link_episodes(const Context& ctx, int64_t show_tmdb_id,
                                                    int64_t season_number,
                                                    const std::vector<int>& numbers,
                                                    const db::Library& lib) {
  // Held until return, so it spans the lookups, the storing and a possible second fetch.
  // store_show and store_season take no lock themselves.
  auto held = shows_->lock(lib.id, show_tmdb_id);
  db::Show show;
  if (auto got = q_.get<db::TitleQueries>().get_show_by_tmdb(ctx, lib.id, show_tmdb_id))
    show = std::move(*got);
  else
    show = TRY(store_show(ctx, show_tmdb_id, lib));

  bool just_fetched = false;
  db::Season season;
  {
    auto got = q_.get<db::TitleQueries>().get_season_by_number(ctx, show.id, season_number);
    // A stored season is used only if file_named is 0 and it has at least one episode row. The
    // second test matters because store_show writes a season row even when TMDB had no details for
    // that season.
    bool usable = got && got->file_named == 0;
    if (usable) {
      auto eps = q_.get<db::TitleQueries>().list_season_episodes(ctx, got->id);
      usable = eps && !eps->empty();
    }
    if (usable) {
      season = std::move(*got);
    } else {
      season = TRY(store_season(ctx, season_number, show));
      just_fetched = true;
    }
  }
  for (;;) {
    std::vector<int64_t> found;
    std::vector<int64_t> missing;
    for (int n : numbers) {
      auto ep = q_.get<db::TitleQueries>().get_episode_by_number(ctx, season.id, n);
      // An episode row with file_named set counts as missing, so it can trigger a fresh fetch.
      if (ep && ep->file_named == 0)
        found.push_back(ep->id);
      else
        missing.push_back(n);
    }
    // refetch_season comes last because calling it leaves a record; a season fetched a moment ago,
    // or one with nothing missing, must not use that up. Setting just_fetched then limits the loop
    // to two passes.
    if (!missing.empty() && !just_fetched && refetch_season(show_tmdb_id, season_number)) {
      season = TRY(store_season(ctx, season_number, show));
      just_fetched = true;
      continue;
    }
    // A partial result is enough: a file holding episodes 5 and 6, with only 5 listed, is linked
    // to 5 alone. The error below needs every number to be missing.
    if (!found.empty()) return found;
    return fail(unlisted(fmt::format("season {} of {} has no episode {} on TMDB", season_number,
                                     quote(show.title), format_list(missing))));
  }
}

// Gathers the show and all its season details first, then writes them in one callback, so no
// database write waits on TMDB.
Result<db::Show> Matcher::store_show(const Context& ctx, int64_t tmdb_id, const db::Library& lib) {
  std::shared_ptr<const tmdb::TVShow> tv = TRY(get_tv(ctx, tmdb_id));
  const size_t n = tv->seasons.size();
  // One slot per season, sized before the workers start. Each index is claimed by a single worker,
  // so filling slots needs no lock.
  std::vector<std::optional<tmdb::Season>> details(n);
  {
    // Four fetches at a time; the first error other than "not found"
    // cancels the rest.
    CancelSource group(ctx);
    std::mutex mu;
    std::optional<Error> first_err;  // guarded by mu
    std::atomic<size_t> next{0};
    TaskSet fetchers;
    // A show with two seasons starts two workers, and one with none starts no worker.
    for (size_t w = 0; w < std::min<size_t>(4, n); ++w) {
      fetchers.spawn([&] {
        const Context& gctx = group.context();
        for (size_t i = next++; i < n && !gctx.done(); i = next++) {
          auto s = tmdb_->get_season(gctx, tmdb_id, tv->seasons[i].season_number);
          if (s) {
            // A season that is not found leaves its slot empty and doesn't stop the others.
            details[i] = std::move(*s);
          } else if (!s.error().is(tmdb::kErrNotFound)) {
            std::lock_guard lock(mu);
            // Set before the cancel, so errors that the cancel itself causes in other workers
            // can't replace the real one.
            if (!first_err) first_err = s.error();
            group.cancel();
          }
        }
      });
    }
    // The workers use these locals by reference, so all must have ended before the results are
    // read or the block is left.
    fetchers.join();
    if (first_err) return fail(*first_err);
    // If the caller's context ends, workers can stop claiming seasons without recording an error.
    // This check keeps such an incomplete set from being written.
    TRY(ctx.check());
  }
  const Time now = clock_.now();
  db::UpsertShowParams p;
  p.library_id = lib.id;
  p.tmdb_id = tmdb_id;
  p.title = tv->name;
  p.original_title = nil_if_empty(tv->original_name);
  p.year = year_ptr(tv->first_air_date);
  p.first_air_date = nil_if_empty(tv->first_air_date);
  p.overview = tv->overview;
  p.status = nil_if_empty(tv->status);
  p.genres = genre_names(tv->genres);
  p.rating = float_ptr_non_zero(tv->vote_average);
  p.poster_path = nil_if_empty(tv->poster_path);
  p.backdrop_path = nil_if_empty(tv->backdrop_path);
  p.last_air_date = nil_if_empty(tv->last_air_date);
  p.next_air_date = next_air_date(*tv);
  p.credits = people::credits_json(tv->credits);
  p.content_rating = tmdb::certification(tv->content_ratings, "US");
  db::Show out;
  TRY(write(ctx, [&](const db::Queries& tx) -> Status {
    // Comes first, since tags, people and seasons are all stored under out.id.
    out = TRY(tx.upsert_show(ctx, p));
    TRY(related::store_show(ctx, tx, out.id, tv.get(), now));
    TRY(people::store_show(ctx, tx, out.id, tv.get(), now));
    for (size_t i = 0; i < n; ++i) {
      const tmdb::SeasonSummary& s = tv->seasons[i];
      // Written from the summary for every listed season, with or without details. Where details
      // exist, write_season upserts the season again, with its count taken from the actual episode
      // list.
      TRY(tx.upsert_season(ctx, db::UpsertSeasonParams{
                                    .show_id = out.id,
                                    .number = s.season_number,
                                    .name = s.name,
                                    .overview = s.overview,
                                    .air_date = nil_if_empty(s.air_date),
                                    .poster_path = nil_if_empty(s.poster_path),
                                    .episode_count = s.episode_count,
                                }));
      if (details[i]) TRY(write_season(ctx, tx, *details[i], out));
    }
    return ok();
  }));
  return out;
}

// Fetches one season and stores it with its episodes. A season TMDB doesn't have becomes an
// unlisted error naming the show; other errors pass through, and in both cases nothing is written.
Result<db::Season> Matcher::store_season(const Context& ctx, int64_t number, const db::Show& show) {
  auto s = tmdb_->get_season(ctx, show.tmdb_id, number);
  if (!s) {
    if (s.error().is(tmdb::kErrNotFound))
      return fail(unlisted(fmt::format("{} has no season {} on TMDB", quote(show.title), number)));
    return fail(s.error());
  }
  db::Season out;
  TRY(write(ctx, [&](const db::Queries& tx) -> Status {
    out = TRY(write_season(ctx, tx, *s, show));
    return ok();
  }));
  return out;
}

// Shared by store_show and store_season, and runs on the caller's tx so that it belongs to their
// write. It only upserts: episodes that are gone from TMDB's list are not removed here.
Result<db::Season> Matcher::write_season(const Context& ctx, const db::Queries& tx,
                                         const tmdb::Season& s, const db::Show& show) {
  // The count is the length of the episode list, not a figure from the show's summary. The row is
  // needed first, as each episode refers to its id.
  db::Season row = TRY(tx.upsert_season(ctx, db::UpsertSeasonParams{
                                                 .show_id = show.id,
                                                 .number = s.season_number,
                                                 .name = s.name,
                                                 .overview = s.overview,
                                                 .air_date = nil_if_empty(s.air_date),
                                                 .poster_path = nil_if_empty(s.poster_path),
                                                 .episode_count = int64_t(s.episodes.size()),
                                             }));
  for (const auto& e : s.episodes) {
    TRY(tx.upsert_episode(ctx, db::UpsertEpisodeParams{
                                   .season_id = row.id,
                                   .show_id = show.id,
                                   .number = e.episode_number,
                                   .title = e.name,
                                   .overview = e.overview,
                                   .air_date = nil_if_empty(e.air_date),
                                   .still_path = nil_if_empty(e.still_path),
                                   .runtime_min = int_ptr_non_zero(e.runtime),
                                   .rating = float_ptr_non_zero(e.vote_average),
                               }));
  }
  return row;
}

}  // namespace vc::metadata
