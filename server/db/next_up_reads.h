// The continue-watching row's next episodes worked out a few shows at a
// time: the shows that could offer one, each with the newest its card could
// be, then the next episode of chosen shows. They run on any Queries.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/continue_watching_queries.h"

namespace vc::db {

class QueryCore;

// A show with a regular episode the person finished at or after since
// (imports aside), or whose new season's first episode arrived in it.
struct NextCandidate {
  int64_t show_id = 0;
  // The newest finish in the window; empty for a show offered only for a
  // newly arrived season.
  std::string finished_at;
  // The show's newest announced arrival at or after since; empty when none.
  std::string latest_arrival;
};
BOOST_DESCRIBE_STRUCT(NextCandidate, (), (show_id, finished_at, latest_arrival))

// Every candidate, by show id.
Result<std::vector<NextCandidate>> list_next_candidates(const QueryCore& q, const Context& ctx,
                                                        int64_t user_id, std::string_view since);

// The candidates whose card could be as new as `from` (format_time text)
// or newer: those whose newest finish or newest announced arrival is at or
// after it, each as list_next_candidates gives it, by show id. Reads the
// rows at or after `from`, not every show finished in the window.
Result<std::vector<NextCandidate>> list_next_candidates_from(const QueryCore& q, const Context& ctx,
                                                             int64_t user_id,
                                                             std::string_view since,
                                                             std::string_view from);

// list_next_episodes for the given candidates only (as list_next_candidates
// gave them), in no set order.
Result<std::vector<ListNextEpisodesRow>> list_next_episodes_of(
    const QueryCore& q, const Context& ctx, int64_t user_id, std::string_view since, int64_t viewer,
    std::span<const NextCandidate> candidates);

// Whether a show's next-episode card could be as new as `at` (format_time
// text) or newer: the person finished an episode then or later, or an
// announced episode of any show arrived then or later. False means every
// such card sorts after a card of that time; two index seeks, where the
// candidates read every show the person finished lately.
Result<bool> next_card_could_reach(const QueryCore& q, const Context& ctx, int64_t user_id,
                                   std::string_view at);

namespace detail {
// The next-episode statement over a `candidates (show_id, finished_at)`
// table that the given WITH clauses (ending in a comma) define; ?1 is the
// person, ?2 since, ?3 the viewer.
std::string next_episodes_sql(std::string_view candidates);
// list_next_episodes' statement: over every candidate.
std::string all_next_episodes_sql();
}  // namespace detail

}  // namespace vc::db
