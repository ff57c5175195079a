/*
 * Turns arrivals of followed shows into two replies: a polled feed grouped by show, and a flat
 * list of episode cards. The feed first fixes the latest arrival id, then reads rows between the
 * caller's cursor and that id, gathers them by show and hands back the cursor for the next poll.
 * That cursor must stay below the first arrival held back, or that arrival would be lost to the
 * device. Nothing is kept between calls; the cursor text carries the whole position.
 */
#include "catalogue/new_episodes.h"

#include <algorithm>
#include <charconv>

#include "db/queries.h"
#include "db/time_text.h"

namespace vc::catalogue {
namespace {

constexpr Duration kNewFor = std::chrono::hours(24 * 7);
constexpr int64_t kFeedRows = 200;  // listed at most; one more tells a full reply
constexpr size_t kFeedShows = 50;
constexpr size_t kGroupEpisodes = 5;
constexpr int64_t kHomeCards = 20;

// Takes a whole non-negative decimal number. One leading plus is dropped because from_chars does
// not accept it. Empty text, trailing characters ("12x"), a negative number and a value too large
// for int64 are refused with kBadCursor.
Result<int64_t> parse_cursor(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0)
    return fail(Error(kBadCursor));
  return n;
}

// Specials after every other season, then by episode.
bool earlier(const db::ListFollowedArrivalsRow& a, const db::ListFollowedArrivalsRow& b) {
  // Season 0 sorts as INT64_MAX, so S2E3 comes before S0E1.
  const auto key = [](const db::ListFollowedArrivalsRow& r) {
    return std::pair(r.season_number == 0 ? INT64_MAX : r.season_number, r.episode_number);
  };
  return key(a) < key(b);
}

struct Group {
  int64_t tmdb_id = 0;
  int64_t newest = 0;
  std::vector<db::ListFollowedArrivalsRow> rows;
};

// Needs at least one row, since front() is read unchecked. The sort must come first: the show's
// details and the episode to open are both taken from the earliest row.
NewEpisodeGroup group_of(Group g) {
  std::ranges::stable_sort(g.rows, earlier);
  const auto& first = g.rows.front();
  NewEpisodeGroup out{.show = {.id = first.show_id,
                               .tmdb_id = first.tmdb_id,
                               .title = first.show_title,
                               .poster_path = first.show_poster_path.value_or("")},
                      .count = static_cast<int64_t>(g.rows.size()),
                      .open = {first.episode_id, first.season_number, first.episode_number}};
  // With 8 rows, count is 8 but the first 5 are listed.
  for (size_t i = 0; i < std::min(g.rows.size(), kGroupEpisodes); ++i) {
    const auto& r = g.rows[i];
    out.episodes.push_back({.id = r.episode_id,
                            .season = r.season_number,
                            .number = r.episode_number,
                            .title = r.title,
                            .still_path = r.still_path.value_or(""),
                            .arrived_at = db::parse_time(r.arrived_at)});
  }
  return out;
}

}  // namespace

Result<NewEpisodes> new_episodes(const Context& ctx, const db::ShowFollowQueries& q,
                                 const Viewing& v, const std::optional<std::string>& after,
                                 Time now) {
  // Read before the rows and used as their upper bound, so an arrival added during this call is
  // left for the next poll.
  const int64_t latest = TRY(q.latest_arrival_id(ctx));
  const Time settle = now.add(-kArrivalSettle);
  const std::string settle_text = db::format_time(settle);
  if (!after) {
    auto waiting =
        TRY(q.list_followed_arrivals(ctx, 0, latest, v.viewer_arg(), v.person, settle_text, 1));
    // If the first unsettled arrival has id 41, the cursor is 40, so a later poll can still list
    // 41 once it has settled.
    const int64_t cursor = waiting.empty() ? latest : waiting.front().id - 1;
    return NewEpisodes{.cursor = std::to_string(cursor)};
  }
  const int64_t from = TRY(parse_cursor(*after));
  // A cursor at or past the newest id is answered with latest, without reading rows.
  if (from >= latest) return NewEpisodes{.cursor = std::to_string(latest)};
  const std::string since = db::format_time(now.add(-kNewFor));
  auto rows = TRY(
      q.list_followed_arrivals(ctx, from, latest, v.viewer_arg(), v.person, since, kFeedRows + 1));
  // Stands when the loop runs to its end, so the next poll starts past the whole range read.
  int64_t cursor = latest;
  std::vector<Group> groups;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& r = rows[i];
    auto g = std::ranges::find(groups, r.tmdb_id, &Group::tmdb_id);
    // Stop before a waiting arrival, the 201st, or a 51st show: the next
    // reply starts there.
    const bool waiting = db::parse_time(r.arrived_at) >= settle;
    // Relies on rows in ascending id order. Stopping at id 900 gives cursor 899, and settled rows
    // behind a waiting one are held back with it. At 50 shows, further rows of a show already
    // grouped are still taken.
    if (waiting || static_cast<int64_t>(i) == kFeedRows ||
        (g == groups.end() && groups.size() == kFeedShows)) {
      cursor = r.id - 1;
      break;
    }
    // The insert may move the vector's storage, so g is taken anew from its result.
    if (g == groups.end()) g = groups.insert(groups.end(), Group{.tmdb_id = r.tmdb_id});
    g->newest = r.id;
    g->rows.push_back(std::move(r));
  }
  // Sorted here because newest is not carried into the reply's groups.
  std::ranges::stable_sort(groups,
                           [](const Group& a, const Group& b) { return a.newest > b.newest; });
  NewEpisodes out{.cursor = std::to_string(cursor)};
  for (auto& g : groups) out.shows.push_back(group_of(std::move(g)));
  return out;
}

Result<std::vector<EpisodeCard>> followed_episodes(const Context& ctx,
                                                   const db::ShowFollowQueries& q, const Viewing& v,
                                                   Time now) {
  // No settling wait applies here, so a card can appear before the feed lists the same episode.
  const std::string since = db::format_time(now.add(-kNewFor));
  auto rows =
      TRY(q.list_newest_followed_arrivals(ctx, v.viewer_arg(), v.person, since, kHomeCards));
  std::vector<EpisodeCard> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    EpisodeCard c{.episode_id = r.episode_id,
                  .show_id = r.show_id,
                  .show_title = r.show_title,
                  .season_number = r.season_number,
                  .episode_number = r.episode_number,
                  .title = r.title,
                  .overview = r.overview,
                  .air_date = r.air_date.value_or(""),
                  .still_path = r.still_path.value_or(""),
                  .show_poster_path = r.show_poster_path.value_or(""),
                  .show_backdrop_path = r.show_backdrop_path.value_or(""),
                  .has_file = r.file_id > 0,
                  .added_at = db::parse_time(r.arrived_at),
                  .is_new = true,
                  .watched = false,
                  .runtime_min = r.runtime_min.value_or(0),
                  .show_tmdb_id = r.tmdb_id};
    // Set under the same test as has_file, so the two agree.
    if (r.file_id > 0) c.file_id = r.file_id;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vc::catalogue
