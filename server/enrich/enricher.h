// The TMDB enrichment of the listings: each programme series and movie is
// linked to TMDB once (the match kept a month in live_tv_guide_matches, a
// show's season episode lists beside it), and programmes then show TMDB's
// episode still or backdrop where the provider gave no picture, and TMDB's
// overview where the provider gave no description, or one it repeats across
// different episodes. The provider's own text is kept aside, so a pass with
// the switch off puts everything back.
//
//   auto e = enrich::Enricher::create({.q = q, .tmdb = client, .on = tmdb_on});
//   guide_options.enrich = [&e](const Context& c) { return (*e)->enrich(c); };
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "base/worker.h"
#include "db/live_tv_guide_queries.h"
#include "db/statements.h"
#include "tmdb/client.h"

namespace vc::enrich {

inline constexpr int kCallsPerPass = 200;        // searches and season fetches together
inline constexpr int64_t kKeepFor = 30 * 86400;  // matches and seasons are deleted after this
inline constexpr int64_t kFreshFor = 86400;      // a season list younger than this is used as it is
inline constexpr int64_t kStillGrace =
    30 * 86400;                           // an episode this long aired gets no still later
inline constexpr size_t kMaxText = 4000;  // the longest TMDB description shown

// One episode of a stored season list, as TMDB gave it.
struct Episode {
  int64_t e = 0;  // the episode number
  std::string name;
  std::string air;  // YYYY-MM-DD, or empty
  std::string overview;
  std::string still;  // TMDB's path, "/x.jpg", or empty
  static constexpr json::FieldOption json_options[] = {{"name", json::kOmitEmpty},
                                                       {"air", json::kOmitEmpty},
                                                       {"overview", json::kOmitEmpty},
                                                       {"still", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Episode, (), (e, name, air, overview, still))

using Row = db::ListEnrichProgrammesRow;

// Programmes looked up together: one provider series or movie id.
struct Series {
  std::string key;
  std::string kind;              // the first programme's: "episode" or "movie"
  std::vector<const Row*> rows;  // into the rows grouped, in the order read
  int64_t next = INT64_MAX;      // the soonest start of a programme not yet ended
  bool upcoming() const { return next != INT64_MAX; }
};

// What one pass found: the matches by series key and the season episode
// lists by (show id, season).
struct Run {
  int64_t now = 0;
  int calls_left = kCallsPerPass;
  std::optional<Error> failure;  // the first TMDB error; no calls after it
  std::map<std::string, db::LiveTvGuideMatch, std::less<>> matches;
  std::map<std::pair<int64_t, int64_t>, std::vector<Episode>> seasons;
};

// ---- The pieces of a pass, pure ----

// Whether a programme's categories (a JSON array of text) put its series
// out of the enrichment: news, weather, shopping, paid programming and
// sport. Text that is not such an array counts as excluded.
bool excluded(std::string_view categories);
// The series ids of which any programme is excluded.
std::set<std::string, std::less<>> skipped(const std::vector<Row>& rows);
// The programmes as series, soonest next first, then by key (pointing into
// rows, which must outlive them); rows without a
// series id or a title, and those of skipped series, left out.
std::vector<Series> group(const std::vector<Row>& rows, int64_t now);
// The year of an air date of exactly 4 or 10 characters; 0 otherwise.
int year_of(std::string_view air_date);
// Every wanted episode is listed and has a still, or aired 30 days or more
// before now (TMDB adds no still to it any more).
bool complete(const std::vector<Episode>& list, const std::vector<int64_t>& wanted, int64_t now);
// The episode of the season a programme is: by number, then by folded name,
// else by an air date within a day that no other episode matches as closely.
std::optional<Episode> episode_for(const std::vector<Episode>& list, const Row& row);
// The ids of episode programmes whose provider description the provider
// gave to different episodes of the same series.
std::set<std::string, std::less<>> repeated_descriptions(const std::vector<Row>& rows);
// "/api/images/w780" + path for a plain TMDB picture path; "" for any other.
std::string image_path(std::string_view path);
// A programme's values put back to the provider's own.
db::ProgrammeEnrichment provider_values(const Row& row);
// The run's match applied to a programme's provider values.
void apply(const Run& run, db::ProgrammeEnrichment& values, bool repeated, const Row& row);

struct Options {
  std::optional<db::Statements<db::LiveTvGuideQueries>> q;  // required
  tmdb::Client* tmdb = nullptr;                             // absent: the pass does nothing
  log::Logger log = log::default_logger();
  std::function<bool(const Context&)> on;  // absent: always on
  Clock* clock = nullptr;                  // absent: the system clock
};

class Enricher {
 public:
  static Result<std::unique_ptr<Enricher>> create(Options options);
  Enricher(const Enricher&) = delete;
  Enricher& operator=(const Enricher&) = delete;

  // One pass over every episode and movie programme; passes never overlap.
  // Without a TMDB client or key nothing is read or written; with the
  // switch off the pass only puts the provider's values back.
  Status enrich(const Context& ctx);

  // The last step of a pass, in one transaction: every programme back to
  // the provider's values, then the run's match applied (none: undo), only
  // changed rows written. The programmes with a TMDB id afterwards.
  Result<int64_t> write(const Context& ctx, const Run* run) const;

 private:
  explicit Enricher(Options options);
  Status pass(const Context& ctx);
  // One unit of the budget, when calls are left and nothing failed.
  static bool call(Run& run);
  // A TMDB error: the context's error when it is done, else recorded.
  static Status note_failure(const Context& ctx, Run& run, const Error& err);
  Status series(const Context& ctx, Run& run, const Series& s) const;
  Result<db::LiveTvGuideMatch> lookup(const Context& ctx, const Series& s) const;
  Status season(const Context& ctx, Run& run, int64_t show, int64_t number,
                const std::vector<int64_t>& wanted, bool upcoming) const;

  Options options_;
  Clock& clock_;
  std::mutex mu_;  // held for a whole pass
};

}  // namespace vc::enrich
