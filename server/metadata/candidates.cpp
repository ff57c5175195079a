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
constexpr Duration kFlightTimeout = std::chrono::seconds(60);

const RE2& and_word() {
  static const RE2 re("(?i)\\s+and\\s+");
  return re;
}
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
  if (date.size() <= 3) return 0;
  auto y = parse_int(date.substr(0, 4));
  return y ? static_cast<int>(*y) : 0;
}

Candidate from_tv(const tmdb::TVResult& r) {
  Candidate c;
  c.TMDBID = r.ID;
  c.Title = r.Name;
  c.Year = year_of(r.FirstAirDate);
  c.Overview = r.Overview;
  c.PosterPath = r.PosterPath;
  c.Score = 1;
  if (!r.OriginCountry.empty()) c.Country = r.OriginCountry.front();
  return c;
}

Candidate from_movie(const tmdb::MovieResult& r) {
  Candidate c;
  c.TMDBID = r.ID;
  c.Title = r.Title;
  c.Year = year_of(r.ReleaseDate);
  c.Overview = r.Overview;
  c.PosterPath = r.PosterPath;
  c.Score = 1;
  return c;
}

}  // namespace

// ---- Readings and query rounds ------------------------------------------------

Names names(std::string_view kind, const parser::Guess& guess) {
  Names out;
  std::string title = guess.Title;
  std::string file_title = guess.FileTitle;
  if (kind == "tv") {
    CountrySplit t = splitCountry(title);
    CountrySplit f = splitCountry(file_title);
    title = std::move(t.title);
    file_title = std::move(f.title);
    out.country = !t.mark.empty() ? t.mark : f.mark;
  }
  const std::optional<int> year = guess.Year ? guess.Year : guess.FileYear;

  std::vector<query> base;
  std::vector<query> extra;
  if (!blank(title)) {
    base.push_back({title, year});
    out.readings.push_back({title, year});
  }
  if (guess.Year && guess.FileYear && file_title.empty())
    out.readings.push_back({title, guess.FileYear});
  const std::optional<int> file_year = guess.FileYear ? guess.FileYear : guess.Year;
  if (file_title != title && !blank(file_title)) {
    base.push_back({file_title, file_year});
    out.readings.push_back({file_title, file_year});
  }

  for (const auto& q : base) {
    if (!RE2::PartialMatch(q.text, and_word())) continue;
    std::string text = q.text;
    RE2::GlobalReplace(&text, and_word(), " & ");
    if (!blank(text)) extra.push_back({std::move(text), q.year});
  }
  std::string name;
  std::string mark;
  if (kind == "tv" && out.country.empty() &&
      RE2::FullMatch(title, country_suffix(), &name, &mark)) {
    out.country = mark;
    if (!blank(name)) {
      extra.push_back({name, year});
      out.readings.push_back({name, year});
    }
  }
  std::string rest;
  if (kind == "movie" && parser::unicode::lower(title) == title &&
      RE2::FullMatch(title, group_prefix(), &rest) && !blank(rest)) {
    extra.push_back({rest, year});
    out.readings.push_back({rest, year});
  }

  if (!base.empty()) out.rounds.push_back(base);
  for (const auto& q : base)
    if (q.year) out.rounds.push_back({{q.text, std::nullopt}});
  for (const auto& q : extra) {
    out.rounds.push_back({q});
    if (q.year) out.rounds.push_back({{q.text, std::nullopt}});
  }
  return out;
}

bool confident(std::string_view kind, const Candidate& c, bool year_searched) {
  if (kind == "movie" && c.yearKnown && c.yearSim < 1 && !year_searched) return false;
  if (c.yearKnown && c.Year == 0) return false;
  if (c.titleSim >= 0.95 && (!c.yearKnown || c.yearSim >= 0.8)) return true;
  return c.Score >= 0.85;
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
    shows_ = [this](const Context& ctx, int64_t id) -> Result<std::shared_ptr<const tmdb::TVShow>> {
      auto show = TRY(tmdb_.GetTV(ctx, id));
      return std::make_shared<const tmdb::TVShow>(std::move(show));
    };
  }
}

Result<std::vector<scoreInput>> CandidateSearch::search(const Context& ctx, std::string_view kind,
                                                        std::string_view title,
                                                        std::optional<int> year) {
  std::string text = parser::unicode::nfc(title);
  const int y = year.value_or(0);
  std::string key;
  key.append(kind);
  key.push_back('\0');
  key.append(text);
  key.push_back('\0');
  key.append(std::to_string(y));
  const bool tv = kind == "tv";
  auto got = TRY(memo::Load(searches_, ctx, flight_, key,
                            [this, tv, text, y](const Context& c) -> Result<Inputs> {
                              auto out = std::make_shared<std::vector<scoreInput>>();
                              if (tv) {
                                auto hits = TRY(tmdb_.SearchTV(c, text, y > 0 ? y : 0));
                                for (const auto& h : hits) {
                                  scoreInput in;
                                  in.TMDBID = h.ID;
                                  in.Title = h.Name;
                                  in.Year = year_of(h.FirstAirDate);
                                  in.Overview = h.Overview;
                                  in.PosterPath = h.PosterPath;
                                  if (!h.OriginCountry.empty())
                                    in.Country = h.OriginCountry.front();
                                  in.OriginalTitle = h.OriginalName;
                                  in.Popularity = h.Popularity;
                                  in.Countries = h.OriginCountry;
                                  out->push_back(std::move(in));
                                }
                              } else {
                                auto hits = TRY(tmdb_.SearchMovies(c, text, y > 0 ? y : 0));
                                for (const auto& h : hits) {
                                  scoreInput in;
                                  in.TMDBID = h.ID;
                                  in.Title = h.Title;
                                  in.Year = year_of(h.ReleaseDate);
                                  in.Overview = h.Overview;
                                  in.PosterPath = h.PosterPath;
                                  in.OriginalTitle = h.OriginalTitle;
                                  in.Popularity = h.Popularity;
                                  out->push_back(std::move(in));
                                }
                              }
                              return Inputs(std::move(out));
                            }));
  return *got;
}

Found CandidateSearch::find(const Context& ctx, std::string_view kind, const FitTest& fit,
                            const parser::Guess& guess) {
  Names n = names(kind, guess);
  Found out;
  std::vector<scoreInput> pool;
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
        if (q.year) year_found.insert(r.TMDBID);
        if (pooled.insert(r.TMDBID).second) {
          pool.push_back(r);
          added = true;
        }
      }
    }
    if (!added) continue;
    out.ranking = rank(n.readings, n.country, pool);
    bool first = true;
    for (const auto& c : out.ranking) {
      if (!confident(kind, c, year_found.contains(c.TMDBID))) continue;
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
    if (confident(kind, c, year_found.contains(c.TMDBID))) {
      out.chosen = c;
      break;
    }
  }
  return out;
}

Result<bool> CandidateSearch::fitsShow(const Context& ctx, int64_t show_id, bool strict,
                                       const parser::Guess& guess) {
  if (!guess.AirDate.empty() || !guess.Season) return true;
  auto show = shows_(ctx, show_id);
  if (!show) {
    if (show.error().is(tmdb::ErrNotFound)) return false;
    return fail(std::move(show).error());
  }
  const int season = *guess.Season;
  const std::string year = std::to_string(season);
  const tmdb::SeasonSummary* match = nullptr;
  for (const auto& s : (*show)->Seasons) {
    if (s.SeasonNumber == season ||
        (season >= 1900 && s.SeasonNumber >= 1 && s.AirDate.starts_with(year))) {
      match = &s;
      break;
    }
  }
  if (match == nullptr) return false;
  if (!strict) return true;
  for (int ep : guess.Episodes)
    if (ep < 1 || ep > match->EpisodeCount) return false;
  return true;
}

FitTest CandidateSearch::showFit(const Context& ctx, const parser::Guess& guess) {
  return [this, ctx, guess](bool first, const Candidate& c) {
    return fitsShow(ctx, c.TMDBID, !first, guess);
  };
}

Result<std::vector<Candidate>> CandidateSearch::searchByRef(const Context& ctx,
                                                            std::string_view library_type,
                                                            const ref& r) {
  const bool tv = libraryKind(library_type) == "tv";
  TRY(checkRefKind(library_type, r));
  std::vector<Candidate> out;
  if (r.source == "tmdb") {
    const int64_t id = parse_int(r.id).value_or(0);
    if (tv) {
      auto show = tmdb_.GetTV(ctx, id);
      if (!show) {
        if (show.error().is(tmdb::ErrNotFound)) return out;
        return fail(std::move(show).error());
      }
      Candidate c;
      c.TMDBID = show->ID;
      c.Title = show->Name;
      c.Year = year_of(show->FirstAirDate);
      c.Overview = show->Overview;
      c.PosterPath = show->PosterPath;
      c.Score = 1;
      out.push_back(std::move(c));
    } else {
      auto movie = tmdb_.GetMovie(ctx, id);
      if (!movie) {
        if (movie.error().is(tmdb::ErrNotFound)) return out;
        return fail(std::move(movie).error());
      }
      Candidate c;
      c.TMDBID = movie->ID;
      c.Title = movie->Title;
      c.Year = year_of(movie->ReleaseDate);
      c.Overview = movie->Overview;
      c.PosterPath = movie->PosterPath;
      c.Score = 1;
      out.push_back(std::move(c));
    }
    return out;
  }
  auto found = tmdb_.Find(ctx, r.id, r.source + "_id");
  if (!found) {
    if (found.error().is(tmdb::ErrNotFound)) return out;
    return fail(std::move(found).error());
  }
  if (tv) {
    for (const auto& t : found->TVResults) out.push_back(from_tv(t));
    if (out.empty() && !found->MovieResults.empty())
      return fail(noMatch("that ID is a movie on TMDB; this is a TV library"));
  } else {
    for (const auto& m : found->MovieResults) out.push_back(from_movie(m));
    if (out.empty() && !found->TVResults.empty())
      return fail(noMatch("that ID is a TV show on TMDB; this is a movie library"));
  }
  return out;
}

Result<std::optional<int64_t>> CandidateSearch::nameID(const Context& ctx,
                                                       std::string_view library_type,
                                                       std::string_view library_name,
                                                       const parser::Guess& guess) {
  for (const ref& r : nameRefs(guess)) {
    std::string key = std::string(library_type) + ":" + r.source + ":" + r.id;
    auto id =
        TRY(memo::Load(ids_, ctx, flight_, key,
                       [this, r, type = std::string(library_type),
                        name = std::string(library_name)](const Context& c) -> Result<int64_t> {
                         auto found = searchByRef(c, type, r);
                         if (!found && !asNoMatch(found.error()))
                           return fail(std::move(found).error());
                         if (found && !found->empty()) return found->front().TMDBID;
                         log_.warn("ID in a name is not on TMDB for this library type",
                                   {{"id", r.source + "-" + r.id}, {"library", name}});
                         return int64_t{0};
                       }));
    if (id > 0) return id;
  }
  return std::nullopt;
}

}  // namespace vc::metadata
