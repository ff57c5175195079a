/*
 * Turns a parsed file name into title searches on TMDB, pools and ranks the hits, and picks a
 * candidate that is good enough to link without a person. Control runs from names(), which plans
 * readings and query rounds, through find(), which searches round by round, to confident() and an
 * optional fit test that checks seasons and episodes. A second path skips ranking: name_id() takes
 * ids found in the name and resolves them through search_by_ref(). Title searches and name ids
 * have separate timed caches, and loads for both go through one shared flight group, so they can
 * outlast the caller that started them.
 */
#include "metadata/candidates.h"

#include <re2/re2.h>

#include <unordered_set>

#include "base/text.h"
#include "metadata/no_match.h"
#include "metadata/similarity.h"
#include "parser/unicode.h"

namespace vc::metadata {

namespace {

constexpr Duration kSearchLife = std::chrono::minutes(10);
constexpr size_t kSearchMax = 2000;
constexpr Duration kIDLife = std::chrono::hours(1);
constexpr size_t kIDMax = 5000;
// Handed to flight_, the group that runs the loads behind both caches.
constexpr Duration kFlightTimeout = std::chrono::seconds(60);

// Needs white space on both sides, so the letters inside "Sandman" or at the start of "Andor" do
// not match.
const RE2& and_word() {
  static const RE2 re("(?i)\\s+and\\s+");
  return re;
}
// Case matters here: "The Office US" splits into "The Office" and "US", while "The Office us"
// stays whole. The first group needs at least one character, so a title that is just "US" is not
// split.
const RE2& country_suffix() {
  static const RE2 re("^(.+?)\\s+(US|UK|AU|NZ|CA|IE)$");
  return re;
}
// Release groups that glue their name to the title: "grp-the matrix".
const RE2& group_prefix() {
  static const RE2 re("^[a-z0-9]{2,12}-([a-z0-9].*)$");
  return re;
}

bool blank(std::string_view s) {
  return trim(s).empty();
}

// The year of a TMDB date ("1979-05-25"), 0 when it has none.
int year_of(std::string_view date) {
  // Anything shorter than four characters cannot hold a year, and an empty date is the usual case.
  // Callers treat 0 as "no year".
  if (date.size() <= 3) return 0;
  auto y = parse_int(date.substr(0, 4));
  return y ? static_cast<int>(*y) : 0;
}

Candidate from_tv(const tmdb::TVResult& r) {
  Candidate c;
  c.tmdb_id = r.id;
  c.title = r.name;
  c.year = year_of(r.first_air_date);
  c.overview = r.overview;
  c.poster_path = r.poster_path;
  // The title was looked up by id and not matched by name, so it gets a full score without going
  // through rank().
  c.score = 1;
  if (!r.origin_country.empty()) c.country = r.origin_country.front();
  return c;
}

Candidate from_movie(const tmdb::MovieResult& r) {
  Candidate c;
  c.tmdb_id = r.id;
  c.title = r.title;
  c.year = year_of(r.release_date);
  c.overview = r.overview;
  c.poster_path = r.poster_path;
  c.score = 1;
  return c;
}

}  // namespace

// ---- Readings and query rounds ------------------------------------------------

Names names(std::string_view kind, const parser::Guess& guess) {
  // Plans the work for find() without making any request. Readings are what hits are measured
  // against, and rounds are what is searched; the two differ, since an "&" spelling or a yearless
  // query adds a round but no reading.
  Names out;
  std::string title = guess.title;
  std::string file_title = guess.file_title;
  // Marks are taken off both titles before they are compared below, so "Shameless (US)" with the
  // file title "Shameless" ends as one query. The folder's mark wins over the file's.
  if (kind == "tv") {
    CountrySplit t = split_country(title);
    CountrySplit f = split_country(file_title);
    title = std::move(t.title);
    file_title = std::move(f.title);
    out.country = !t.mark.empty() ? t.mark : f.mark;
  }
  // Each title prefers the year from its own source and borrows the other one if that is missing.
  // A folder year of 2010 with no file year therefore serves both titles.
  const std::optional<int> year = guess.year ? guess.year : guess.file_year;

  std::vector<Query> base;
  std::vector<Query> extra;
  if (!blank(title)) {
    base.push_back({title, year});
    out.readings.push_back({title, year});
  }
  // Folder and file disagree about the year but share one title, as in "Dune" with 2021 and 2020.
  // The second year becomes a reading, so a hit from 2020 can score well, but no extra search is
  // made for it.
  if (guess.year && guess.file_year && file_title.empty())
    out.readings.push_back({title, guess.file_year});
  const std::optional<int> file_year = guess.file_year ? guess.file_year : guess.year;
  if (file_title != title && !blank(file_title)) {
    base.push_back({file_title, file_year});
    out.readings.push_back({file_title, file_year});
  }

  // TMDB titles may be spelled with "&" where the file name says "and". The variant is a fallback
  // query, so the original spelling is searched first.
  for (const auto& q : base) {
    if (!RE2::PartialMatch(q.text, and_word())) continue;
    std::string text = q.text;
    RE2::GlobalReplace(&text, and_word(), " & ");
    if (!blank(text)) extra.push_back({std::move(text), q.year});
  }
  std::string name;
  std::string mark;
  // Bare suffixes are looked at just for shows without a bracketed mark. The full title stays as
  // the first reading, since the letters may belong to the name; the shortened one is added beside
  // it.
  if (kind == "tv" && out.country.empty() &&
      RE2::FullMatch(title, country_suffix(), &name, &mark)) {
    out.country = mark;
    if (!blank(name)) {
      extra.push_back({name, year});
      out.readings.push_back({name, year});
    }
  }
  std::string rest;
  // The whole title must be lower case, because a real hyphenated title usually has capitals.
  // "grp-the matrix" gives the extra reading "the matrix", while "Grp-The Matrix" is left alone.
  if (kind == "movie" && parser::unicode::lower(title) == title &&
      RE2::FullMatch(title, group_prefix(), &rest) && !blank(rest)) {
    extra.push_back({rest, year});
    out.readings.push_back({rest, year});
  }

  // Order decides cost and precision, as find() stops at the first accepted hit. All base titles
  // share round one with their years, then each is retried without a year, then each variant gets
  // its own round with a year and one without. "The Office US" with 2005 gives four rounds: the
  // full title with and without 2005, then "The Office" with and without 2005.
  if (!base.empty()) out.rounds.push_back(base);
  for (const auto& q : base)
    if (q.year) out.rounds.push_back({{q.text, std::nullopt}});
  for (const auto& q : extra) {
    out.rounds.push_back({q});
    if (q.year) out.rounds.push_back({{q.text, std::nullopt}});
  }
  return out;
}

// The refusals come first, so a high score cannot override them. A movie whose known year is not
// an exact match must have come from a search with a year; a show has no such demand. After that,
// either a near-exact title with a close or unknown year is enough, or a total score of at least
// 0.85. For example, title 1 with year similarity 0.2 and score 0.76 fails both.
bool confident(std::string_view kind, const Candidate& c, bool year_searched) {
  if (kind == "movie" && c.year_known && c.year_sim < 1 && !year_searched) return false;
  // The name gives a year but the candidate has none to compare, so even an exact title is left
  // for a person.
  if (c.year_known && c.year == 0) return false;
  if (c.title_sim >= 0.95 && (!c.year_known || c.year_sim >= 0.8)) return true;
  return c.score >= 0.85;
}

// ---- CandidateSearch -------------------------------------------------------------

CandidateSearch::CandidateSearch(const tmdb::Client& tmdb, ShowLookup shows, log::Logger logger,
                                 Clock& clock)
    : tmdb_(tmdb),
      shows_(std::move(shows)),
      log_(std::move(logger)),
      searches_(kSearchLife, kSearchMax, clock),
      ids_(kIDLife, kIDMax, clock),
      flight_(kFlightTimeout) {
  if (!shows_) {
    // Captures this, so the object must stay where it was built; the class forbids copying, which
    // keeps the pointer valid.
    shows_ = [this](const Context& ctx, int64_t id) -> Result<std::shared_ptr<const tmdb::TVShow>> {
      auto show = TRY(tmdb_.get_tv(ctx, id));
      return std::make_shared<const tmdb::TVShow>(std::move(show));
    };
  }
}

Result<std::vector<ScoreInput>> CandidateSearch::search(const Context& ctx, std::string_view kind,
                                                        std::string_view title,
                                                        std::optional<int> year) {
  // Composed and decomposed accents become the same text, so both spellings share one cache entry
  // and one request.
  std::string text = parser::unicode::nfc(title);
  // An absent year and a year of 0 mean the same search and share a key.
  const int y = year.value_or(0);
  std::string key;
  key.append(kind);
  // The zero bytes keep the parts of the key apart, so the end of a title cannot run into the
  // year.
  key.push_back('\0');
  key.append(text);
  key.push_back('\0');
  key.append(std::to_string(y));
  const bool tv = kind == "tv";
  auto got = TRY(memo::load(searches_, ctx, flight_, key,
                            [this, tv, text, y](const Context& c) -> Result<Inputs> {
                              auto out = std::make_shared<std::vector<ScoreInput>>();
                              if (tv) {
                                auto hits = TRY(tmdb_.search_tv(c, text, y > 0 ? y : 0));
                                for (const auto& h : hits) {
                                  ScoreInput in;
                                  in.tmdb_id = h.id;
                                  in.title = h.name;
                                  in.year = year_of(h.first_air_date);
                                  in.overview = h.overview;
                                  in.poster_path = h.poster_path;
                                  if (!h.origin_country.empty())
                                    in.country = h.origin_country.front();
                                  in.original_title = h.original_name;
                                  in.popularity = h.popularity;
                                  in.countries = h.origin_country;
                                  out->push_back(std::move(in));
                                }
                              } else {
                                auto hits = TRY(tmdb_.search_movies(c, text, y > 0 ? y : 0));
                                for (const auto& h : hits) {
                                  ScoreInput in;
                                  in.tmdb_id = h.id;
                                  in.title = h.title;
                                  in.year = year_of(h.release_date);
                                  in.overview = h.overview;
                                  in.poster_path = h.poster_path;
                                  in.original_title = h.original_title;
                                  in.popularity = h.popularity;
                                  out->push_back(std::move(in));
                                }
                              }
                              return Inputs(std::move(out));
                            }));
  // Callers get their own copy; the cached vector is shared and stays const.
  return *got;
}

// The pool grows from round to round and is ranked again as a whole, so a later round can reorder
// earlier hits. On an error the result keeps the last ranking made and leaves chosen empty.
Found CandidateSearch::find(const Context& ctx, std::string_view kind, const FitTest& fit,
                            const parser::Guess& guess) {
  Names n = names(kind, guess);
  Found out;
  std::vector<ScoreInput> pool;
  std::unordered_set<int64_t> pooled;
  std::unordered_set<int64_t> year_found;  // ids that a search with a year returned

  for (const auto& round : n.rounds) {
    bool added = false;
    for (const auto& q : round) {
      auto results = search(ctx, kind, q.text, q.year);
      if (!results) {
        out.status = fail(std::move(results).error());
        return out;
      }
      for (const auto& r : *results) {
        // Recorded even for an id that is already pooled, since confident() asks whether any
        // search with a year returned it.
        if (q.year) year_found.insert(r.tmdb_id);
        if (pooled.insert(r.tmdb_id).second) {
          pool.push_back(r);
          added = true;
        }
      }
    }
    // The pool is unchanged, so ranking and testing it again would repeat the last round. Ids
    // newly added to year_found still count in the final loop.
    if (!added) continue;
    out.ranking = rank(n.readings, n.country, pool);
    // Reset for each new ranking, and cleared only by a refusal; candidates that are not confident
    // do not use it up. show_fit() turns it into the choice between the loose and the strict test.
    bool first = true;
    for (const auto& c : out.ranking) {
      if (!confident(kind, c, year_found.contains(c.tmdb_id))) continue;
      if (!fit) {
        out.chosen = c;
        return out;
      }
      auto accept = fit(first, c);
      if (!accept) {
        out.status = fail(std::move(accept).error());
        return out;
      }
      if (*accept) {
        out.chosen = c;
        return out;
      }
      first = false;
    }
  }
  // A confident candidate that no fit test accepted is still better than none.
  for (const auto& c : out.ranking) {
    if (confident(kind, c, year_found.contains(c.tmdb_id))) {
      out.chosen = c;
      break;
    }
  }
  return out;
}

Result<bool> CandidateSearch::fits_show(const Context& ctx, int64_t show_id, bool strict,
                                        const parser::Guess& guess) {
  // A dated episode is not found by season number, and without a season there is nothing to check,
  // so both fit before any lookup.
  if (!guess.air_date.empty() || !guess.season) return true;
  auto show = shows_(ctx, show_id);
  if (!show) {
    // A show TMDB does not know cannot fit, which lets find() go on to the next candidate. Other
    // errors go up and end the search.
    if (show.error().is(tmdb::kErrNotFound)) return false;
    return fail(std::move(show).error());
  }
  const int season = *guess.season;
  const std::string year = std::to_string(season);
  const tmdb::SeasonSummary* match = nullptr;
  for (const auto& s : (*show)->seasons) {
    if (s.season_number == season ||
        (season >= 1900 && s.season_number >= 1 && s.air_date.starts_with(year))) {
      match = &s;
      break;
    }
  }
  if (match == nullptr) return false;
  if (!strict) return true;
  // With 8 episodes in the season, 1 and 8 pass while 0 and 9 fail. A guess with no episode
  // numbers passes.
  for (int ep : guess.episodes)
    if (ep < 1 || ep > match->episode_count) return false;
  return true;
}

FitTest CandidateSearch::show_fit(const Context& ctx, const parser::Guess& guess) {
  // ctx and guess are copied into the test, but this is a bare pointer, so the CandidateSearch
  // must outlive the returned function.
  return [this, ctx, guess](bool first, const Candidate& c) {
    return fits_show(ctx, c.tmdb_id, !first, guess);
  };
}

Result<std::vector<Candidate>> CandidateSearch::search_by_ref(const Context& ctx,
                                                              std::string_view library_type,
                                                              const Ref& r) {
  const bool tv = library_kind(library_type) == "tv";
  // Refuses a reference of the wrong kind before any request is made.
  TRY(check_ref_kind(library_type, r));
  std::vector<Candidate> out;
  if (r.source == "tmdb") {
    const int64_t id = parse_int(r.id).value_or(0);
    if (tv) {
      auto show = tmdb_.get_tv(ctx, id);
      if (!show) {
        if (show.error().is(tmdb::kErrNotFound)) return out;
        return fail(std::move(show).error());
      }
      Candidate c;
      c.tmdb_id = show->id;
      c.title = show->name;
      c.year = year_of(show->first_air_date);
      c.overview = show->overview;
      c.poster_path = show->poster_path;
      c.score = 1;
      out.push_back(std::move(c));
    } else {
      auto movie = tmdb_.get_movie(ctx, id);
      if (!movie) {
        if (movie.error().is(tmdb::kErrNotFound)) return out;
        return fail(std::move(movie).error());
      }
      Candidate c;
      c.tmdb_id = movie->id;
      c.title = movie->title;
      c.year = year_of(movie->release_date);
      c.overview = movie->overview;
      c.poster_path = movie->poster_path;
      c.score = 1;
      out.push_back(std::move(c));
    }
    return out;
  }
  // Ids of other sites go through TMDB's find endpoint, which needs the source name, such as
  // "imdb_id".
  auto found = tmdb_.find(ctx, r.id, r.source + "_id");
  if (!found) {
    if (found.error().is(tmdb::kErrNotFound)) return out;
    return fail(std::move(found).error());
  }
  if (tv) {
    for (const auto& t : found->tv_results) out.push_back(from_tv(t));
    // An id known under the other kind is reported as a no-match with a reason, while an id
    // unknown to TMDB gives an empty list.
    if (out.empty() && !found->movie_results.empty())
      return fail(no_match("that ID is a movie on TMDB; this is a TV library"));
  } else {
    for (const auto& m : found->movie_results) out.push_back(from_movie(m));
    if (out.empty() && !found->tv_results.empty())
      return fail(no_match("that ID is a TV show on TMDB; this is a movie library"));
  }
  return out;
}

Result<std::optional<int64_t>> CandidateSearch::name_id(const Context& ctx,
                                                        std::string_view library_type,
                                                        std::string_view library_name,
                                                        const parser::Guess& guess) {
  for (const Ref& r : name_refs(guess)) {
    // The library type is part of the key because one id can resolve for movies and not for shows.
    // The library's name is not, so libraries of one type share the answer and the warning names
    // the one whose call loaded it.
    std::string key = std::string(library_type) + ":" + r.source + ":" + r.id;
    auto id =
        TRY(memo::load(ids_, ctx, flight_, key,
                       [this, r, type = std::string(library_type),
                        name = std::string(library_name)](const Context& c) -> Result<int64_t> {
                         auto found = search_by_ref(c, type, r);
                         // A wrong-kind id is treated like an unknown one and falls through to the
                         // warning. Any other error is returned, which keeps it out of the cache.
                         if (!found && !as_no_match(found.error()))
                           return fail(std::move(found).error());
                         if (found && !found->empty()) return found->front().tmdb_id;
                         log_.warn("ID in a name is not on TMDB for this library type",
                                   {{"id", r.source + "-" + r.id}, {"library", name}});
                         // Zero stands for "not known" in the cache. Storing it stops repeated
                         // requests and repeated warnings until the entry lapses; the loop then
                         // tries the next id.
                         return int64_t{0};
                       }));
    if (id > 0) return id;
  }
  return std::nullopt;
}

}  // namespace vc::metadata
