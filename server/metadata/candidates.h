// Turning what a file's name says into a TMDB title: which searches are
// made and in which order, when a ranked candidate is good enough to take
// without a person, whether a show has the season a file names, and looking
// up the outside ids that people type or that names carry.
//
//   metadata::CandidateSearch cs(client, shows);
//   auto found = cs.find(ctx, "tv", cs.show_fit(ctx, guess), guess);
//   if (!found.status) ...; if (found.chosen) link(found.chosen->tmdb_id);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "memo/memo.h"
#include "metadata/ranking.h"
#include "metadata/ref.h"
#include "parser/guess.h"
#include "tmdb/client.h"

namespace vc::metadata {

// One TMDB title search.
struct Query {
  std::string text;
  std::optional<int> year;

  bool operator==(const Query&) const = default;
};

// What a name is read as: the readings that ranking measures against, the
// rounds of searches to make in order, and a country mark ("US") or empty.
struct Names {
  std::vector<Reading> readings;
  std::vector<std::vector<Query>> rounds;
  std::string country;
};

// kind: "tv" or "movie".
Names names(std::string_view kind, const parser::Guess& guess);

// Asked for each confident candidate in ranking order: first tells whether
// it is the first test of this ranking. Answers accept or an error.
using FitTest = std::function<Result<bool>(bool first, const Candidate& candidate)>;

// The show record the fit test reads (the matcher hands in its cached lookup).
using ShowLookup =
    std::function<Result<std::shared_ptr<const tmdb::TVShow>>(const Context&, int64_t show_id)>;

struct Found {
  std::optional<Candidate> chosen;
  std::vector<Candidate> ranking;  // the last ranking made; empty when nothing was found
  Status status;                   // a TMDB error ends the search early
};

// Whether the candidate is good enough to take without a person. year_searched
// tells whether a search made with a year returned the candidate's id.
bool confident(std::string_view kind, const Candidate& c, bool year_searched);

class CandidateSearch {
 public:
  // shows: absent reads shows straight from the client.
  explicit CandidateSearch(const tmdb::Client& tmdb, ShowLookup shows = {},
                           log::Logger logger = log::default_logger(),
                           Clock& clock = system_clock());
  CandidateSearch(const CandidateSearch&) = delete;
  CandidateSearch& operator=(const CandidateSearch&) = delete;

  // One cached TMDB title search (10 minutes by kind, title and year),
  // shared by concurrent callers, as ranking inputs in TMDB's order.
  Result<std::vector<ScoreInput>> search(const Context& ctx, std::string_view kind,
                                         std::string_view title, std::optional<int> year);

  // Runs the rounds of names(), ranking the pool after each round that
  // added a title, and returns the first confident candidate that the fit
  // test accepts (or, after the last round, the first confident one).
  Found find(const Context& ctx, std::string_view kind, const FitTest& fit,
             const parser::Guess& guess);

  // Whether the show has the season the guess names (strict: and every one
  // of its episode numbers). Dated guesses and guesses without a season fit.
  Result<bool> fits_show(const Context& ctx, int64_t show_id, bool strict,
                         const parser::Guess& guess);

  // The fit test of the TV match: fitsShow, strict after the first refusal.
  FitTest show_fit(const Context& ctx, const parser::Guess& guess);

  // The titles an outside reference names in a library of this type; empty
  // when TMDB does not know it; a no-match reason when it is of the other kind.
  Result<std::vector<Candidate>> search_by_ref(const Context& ctx, std::string_view library_type,
                                               const Ref& r);

  // The TMDB id of the first id in the name that TMDB knows for this
  // library type; absent when there is none. Cached for an hour, also when
  // TMDB does not know an id.
  Result<std::optional<int64_t>> name_id(const Context& ctx, std::string_view library_type,
                                         std::string_view library_name, const parser::Guess& guess);

 private:
  using Inputs = std::shared_ptr<const std::vector<ScoreInput>>;

  const tmdb::Client& tmdb_;
  ShowLookup shows_;
  log::Logger log_;
  memo::Map<std::string, Inputs> searches_;
  memo::Map<std::string, int64_t> ids_;
  memo::Group flight_;  // after the maps its loads fill
};

}  // namespace vc::metadata
