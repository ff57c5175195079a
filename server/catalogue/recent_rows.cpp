#include "catalogue/recent_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "catalogue/catalogue_snapshot.h"
#include "catalogue/library_items.h"
#include "catalogue/title_order.h"
#include "catalogue/unmatched_items.h"
#include "db/aired_reads.h"
#include "db/queries.h"
#include "db/time_text.h"

namespace vc::catalogue {
namespace {

// What one show received lately: the episodes that came within a day of
// its newest file.
struct Arrival {
  db::ListRecentlyAddedEpisodeFilesRow first;  // the show's newest file row
  Time first_at;
  std::set<int64_t> episodes;
  std::map<int64_t, int64_t> season_sizes;          // season → episodes TMDB lists
  std::map<int64_t, std::set<int64_t>> per_season;  // season → episodes of the arrival
};

// The group's one season, when all its episodes are in one.
std::optional<int64_t> only_season(const Arrival& a) {
  if (a.per_season.size() != 1) return std::nullopt;
  return a.per_season.begin()->first;
}

bool season_complete(const Arrival& a, int64_t season) {
  auto size = a.season_sizes.find(season);
  auto got = a.per_season.find(season);
  return size != a.season_sizes.end() && size->second > 0 && got != a.per_season.end() &&
         static_cast<int64_t>(got->second.size()) >= size->second;
}

// The card of a show's arrival: what arrived, in the fewest words that say it.
// Whether it is new is the request's to say, against its own clock.
void describe_arrival(BrowseItem& card, const Arrival& a, int64_t catalogue_episodes) {
  const auto e = static_cast<int64_t>(a.episodes.size());
  card.added_at = a.first_at;
  card.is_new = false;
  const std::optional<int64_t> season = only_season(a);
  const bool whole_season = season && season_complete(a, *season);
  if (e == 1) {
    card.subtitle = fmt::format("S{:02d}E{:02d}", a.first.season_number, a.first.episode_number);
    card.episode_id = a.first.episode_id;
    card.season_number = a.first.season_number;
  } else if (catalogue_episodes > 0 && e >= catalogue_episodes) {
    card.subtitle = "Complete series";
  } else if (whole_season) {
    card.subtitle = fmt::format("Season {}", *season);
  } else {
    card.subtitle = fmt::format("{} episodes", e);
  }
  AddedShow added{.episodes = e, .new_show = card.episode_count >= 1 && e >= card.episode_count};
  if (season) {
    added.season_number = *season;
    added.season_complete = whole_season;
  }
  card.added = added;
}

}  // namespace

std::string utc_date(Time t) {
  const Time u = t.utc();
  return fmt::format("{:04d}-{:02d}-{:02d}", u.year(), u.month(), u.day());
}

Result<std::vector<AddedShowCard>> added_show_cards(const Context& ctx, const db::BrowseQueries& q,
                                                    int64_t viewer, int64_t limit,
                                                    const db::Library& library) {
  std::vector<AddedShowCard> out;
  if (limit <= 0) return out;
  const auto rows =
      TRY(q.list_recently_added_episode_files(ctx, library.id, viewer, kAddedEpisodeFiles));
  std::vector<int64_t> shows;  // in the order of each show's newest file
  std::unordered_map<int64_t, Arrival> arrivals;
  for (const auto& row : rows) {
    const Time at = db::parse_time(row.added_at);
    auto [it, opened] = arrivals.try_emplace(row.show_id);
    Arrival& a = it->second;
    if (opened) {
      a.first = row;
      a.first_at = at;
      shows.push_back(row.show_id);
    }
    if (a.first_at.since(at) > std::chrono::seconds(kArrivalGroupSeconds)) continue;
    a.episodes.insert(row.episode_id);
    a.per_season[row.season_number].insert(row.episode_id);
    a.season_sizes[row.season_number] = row.season_episode_count;
  }

  // In batches of `limit` shows, so a show whose card does not come back
  // (no longer in the library) makes room for the next. The row of a
  // smaller limit is thus the first cards of this one.
  for (size_t at = 0; at < shows.size() && std::cmp_less(out.size(), limit);) {
    const size_t end = std::min(shows.size(), at + static_cast<size_t>(limit));
    const std::span<const int64_t> batch(shows.data() + at, end - at);
    at = end;
    std::unordered_map<int64_t, BrowseItem> cards;
    for (const auto& row : TRY(q.list_show_items_by_ids(ctx, library.id, batch)))
      cards.emplace(row.id, show_item(row, Time{}));
    std::unordered_map<int64_t, int64_t> catalogue_episodes;
    for (const auto& c : TRY(q.count_episodes_by_shows(ctx, batch)))
      catalogue_episodes[c.show_id] = c.episodes;
    for (int64_t id : batch) {
      if (std::cmp_greater_equal(out.size(), limit)) break;
      auto card = cards.find(id);
      if (card == cards.end()) continue;
      const Arrival& a = arrivals.at(id);
      describe_arrival(card->second, a, catalogue_episodes[id]);
      out.push_back({.card = std::move(card->second),
                     .episodes = std::vector<int64_t>(a.episodes.begin(), a.episodes.end())});
    }
  }
  return out;
}

Result<std::vector<BrowseItem>> recently_added_shows(const Context& ctx, const RowsRequest& r,
                                                     int64_t limit, const db::Library& library) {
  std::vector<BrowseItem> out;
  if (limit <= 0) return out;
  // The kept cards are those every viewer without limits sees; a limited
  // viewer's files are chosen by the statement, so their row is read.
  std::shared_ptr<const AddedShows> kept;
  std::vector<AddedShowCard> read;
  std::span<const AddedShowCard> shows;
  if (r.snapshots && !r.viewing.viewer.limited() && limit <= kRowLimit) {
    kept = TRY(r.snapshots->added_shows(ctx, library));
    shows = kept->shows;
    if (std::cmp_greater(shows.size(), limit)) shows = shows.first(static_cast<size_t>(limit));
  } else {
    read = TRY(added_show_cards(ctx, r.q.get<db::BrowseQueries>(), r.viewing.viewer_arg(), limit,
                                library));
    shows = read;
  }
  out.reserve(shows.size());
  for (const AddedShowCard& s : shows) {
    out.push_back(s.card);
    out.back().is_new = arrived_lately(s.card.added_at, r.now);
  }

  // A new arrival the person has already finished whole is not new to them.
  std::vector<int64_t> fresh;
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i].is_new)
      fresh.insert(fresh.end(), shows[i].episodes.begin(), shows[i].episodes.end());
  if (fresh.empty()) return out;
  const auto finished = TRY(watched_episodes(ctx, r.q, r.viewing.person, fresh));
  if (finished.empty()) return out;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!out[i].is_new) continue;
    const std::vector<int64_t>& episodes = shows[i].episodes;
    out[i].is_new = std::any_of(episodes.begin(), episodes.end(),
                                [&](int64_t e) { return !finished.contains(e); });
  }
  return out;
}

Result<std::vector<EpisodeCard>> recently_aired(const Context& ctx, const RowsRequest& r,
                                                int64_t limit, const db::Library& library) {
  const std::string today = utc_date(r.now);
  // Newest first, the last 30 days fill the row before the year does, and
  // the year before all time: the row is the newest `limit` of all time.
  // The server's newest episodes hold it when they are the library's; a
  // library of older episodes beside a larger one takes the windows.
  db::NewestAired walk = TRY(
      db::list_newest_aired_episodes(r.q.get<db::QueryCore>(), ctx, library.id, today,
                                     r.viewing.viewer_arg(), limit, std::max(limit, kAiredReach)));
  std::vector<db::ListRecentlyAiredEpisodesRow> rows;
  if (!walk.edge || std::cmp_greater_equal(walk.rows.size(), limit)) {
    rows = std::move(walk.rows);
  } else {
    // The unbounded window's lower bound is the empty text, below every date.
    const Time now = r.now.utc();
    const std::string bounds[] = {utc_date(now.add_date(0, 0, -30)),
                                  utc_date(now.add_date(0, 0, -365)), ""};
    for (const std::string& from : bounds) {
      rows = TRY(r.q.get<db::BrowseQueries>().list_recently_aired_episodes(
          ctx, library.id, from, today, r.viewing.viewer_arg(), limit));
      if (std::cmp_greater_equal(rows.size(), limit)) break;
    }
  }
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.episode.id);
  const auto finished = TRY(watched_episodes(ctx, r.q, r.viewing.person, ids));

  std::vector<EpisodeCard> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const db::Episode& e = row.episode;
    EpisodeCard card{.episode_id = e.id,
                     .show_id = e.show_id,
                     .show_title = row.show_title,
                     .season_number = row.season_number,
                     .episode_number = e.number,
                     .title = e.title,
                     .overview = e.overview,
                     .air_date = e.air_date.value_or(""),
                     .still_path = e.still_path.value_or(""),
                     .show_poster_path = row.show_poster_path.value_or(""),
                     .show_backdrop_path = row.show_backdrop_path.value_or(""),
                     .watched = finished.contains(e.id),
                     .runtime_min = e.runtime_min.value_or(0),
                     .show_tmdb_id = row.show_tmdb_id};
    const int64_t file_id = aggregate_int(row.file_id);
    if (file_id >= 1 && r.viewing.viewer.episode(e.id)) {
      card.has_file = true;
      card.file_id = file_id;
      if (row.added_at.is_text() && !std::get<std::string>(row.added_at.get()).empty()) {
        const Time added = aggregate_time(row.added_at);
        card.added_at = added;
        card.is_new = arrived_lately(added, r.now) && !card.watched;
      }
    }
    out.push_back(std::move(card));
  }
  return out;
}

Result<LibraryRows> library_rows(const Context& ctx, const RowsRequest& r, int64_t limit,
                                 const RowWants& wants, const db::Library& library) {
  LibraryRows out;
  if (library.type == "tv") {
    out.recently_added = TRY(recently_added_shows(ctx, r, limit, library));
    if (wants.aired) out.recently_aired = TRY(recently_aired(ctx, r, limit, library));
  } else if (library.type == "movie") {
    const int64_t viewer = r.viewing.viewer_arg();
    for (const auto& row : TRY(r.q.get<db::BrowseQueries>().list_recently_added_movie_items(
             ctx, library.id, viewer, limit)))
      out.recently_added.push_back(movie_item(row, r.now));
    if (wants.released) {
      for (const auto& row : TRY(r.q.get<db::BrowseQueries>().list_recently_released_movie_items(
               ctx, library.id, viewer, limit)))
        out.recently_released.push_back(movie_item(row, r.now));
      apply_marks(r.marks, out.recently_released);
    }
  }
  apply_marks(r.marks, out.recently_added);
  // A file the DVR wrote is a recording, listed under Recordings with its
  // name, channel and date: the row leaves it out rather than showing it
  // as a file nothing matched.
  const std::vector<int64_t> recorded =
      TRY(r.q.get<db::BrowseQueries>().list_recording_file_ids(ctx));
  const std::unordered_set<int64_t> recordings(recorded.begin(), recorded.end());
  const auto recording = [&](const BrowseItem& card) { return recordings.contains(card.id); };
  std::vector<BrowseItem> unmatched;
  if (r.snapshots) {
    // The sort below is stable, so only the unmatched cards that could
    // reach the row count: the newest `limit` that are not recordings,
    // kept in their order (the row's cut below keeps the newest).
    const auto held = TRY(r.snapshots->unmatched(ctx, library, r.viewing.viewer));
    const size_t wanted = static_cast<size_t>(std::max<int64_t>(limit, 0));
    for (const BrowseItem* card : held->newest_listed(wanted + recordings.size())) {
      if (recording(*card)) continue;
      unmatched.push_back(*card);
      unmatched.back().is_new = arrived_lately(card->added_at, r.now);
    }
  } else {
    unmatched =
        TRY(unmatched_items(ctx, EpisodeGroups::Listed, library, r.q, r.viewing.viewer, r.now));
    std::erase_if(unmatched, recording);
  }
  out.recently_added.insert(out.recently_added.end(), std::make_move_iterator(unmatched.begin()),
                            std::make_move_iterator(unmatched.end()));
  sort_items_order(out.recently_added, "added", "", TitleOrder{});
  if (std::cmp_greater(out.recently_added.size(), limit))
    out.recently_added.resize(static_cast<size_t>(std::max<int64_t>(limit, 0)));
  return out;
}

}  // namespace vc::catalogue
