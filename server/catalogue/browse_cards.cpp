/*
 * Turns catalogue rows into cards and lays one person's watch marks over them. A card is built
 * first from its row alone, with is_new judged by arrival time. load_watch_marks then gathers the
 * person's movie states, show counts and watchlist, and apply changes the cards in place,
 * narrowing is_new and filling in watched and progress. Person 0 means no one is signed in: no
 * marks are loaded and the cards stay as built.
 */
#include "catalogue/browse_cards.h"

#include <algorithm>

#include "base/json.h"
#include "catalogue/catalogue_snapshot.h"
#include "catalogue/viewing.h"
#include "db/queries.h"
#include "db/time_text.h"

namespace vc::catalogue {

// The first match wins, so the order from high to low matters. The limits sit below the nominal
// heights: a picture 1040 pixels high still reads as 1080p.
std::string quality_label(int64_t height) {
  if (height >= 2000) return "4K";
  if (height >= 1000) return "1080p";
  if (height >= 700) return "720p";
  if (height >= 1) return "SD";
  return "";
}

std::vector<std::string> genres(std::string_view stored) {
  auto parsed = json::parse(stored);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> out;
  for (const json::value& v : parsed->as_array()) {
    // One entry that is not text discards the whole list, including names already collected:
    // ["Drama",3] gives an empty list, not Drama alone.
    if (!v.is_string()) return {};
    out.emplace_back(v.as_string());
  }
  return out;
}

int64_t aggregate_int(const db::Value& v) {
  if (v.is_int()) return std::get<int64_t>(v.get());
  if (v.is_real()) return static_cast<int64_t>(std::get<double>(v.get()));
  return 0;
}

Time aggregate_time(const db::Value& v) {
  if (!v.is_text()) return Time{};
  return db::parse_time(std::get<std::string>(v.get()));
}

// The limit is strict, so an arrival exactly 7 days old is no longer new. A future time gives a
// negative age and passes, which is why the zero time is ruled out first.
bool arrived_lately(Time added_at, Time now) {
  if (added_at.is_zero()) return false;
  return now.since(added_at) < std::chrono::seconds(kNewArrivalSeconds);
}

namespace {

// The columns both kinds of card share.
template <class Row>
BrowseItem common_card(std::string kind, const Row& row, Time now) {
  BrowseItem item;
  item.kind = std::move(kind);
  item.id = row.id;
  item.tmdb_id = row.tmdb_id;
  item.library_id = row.library_id;
  item.title = row.title;
  item.year = row.year.value_or(0);
  item.overview = row.overview;
  item.genres = genres(row.genres);
  item.rating = row.rating.value_or(0);
  item.lead_rating = lead_rating(row.lead_source, row.lead_value);
  item.content_rating = row.content_rating.value_or("");
  item.poster_path = row.poster_path.value_or("");
  item.backdrop_path = row.backdrop_path.value_or("");
  item.quality = quality_label(aggregate_int(row.max_height));
  // Compared after the cut to a whole number: 1.7 counts as 1 and is HDR, while 2 or a null is
  // not.
  item.hdr = aggregate_int(row.has_hdr) == 1;
  item.added_at = aggregate_time(row.added_at);
  // Reads the added_at set just above, so the two lines must keep their order.
  item.is_new = arrived_lately(item.added_at, now);
  item.total_size = static_cast<int64_t>(row.total_size.value_or(0));
  return item;
}

// A missing id reads as 0 and, unlike operator[], is not inserted, so the shared const marks can
// be read here.
int64_t count_of(const std::unordered_map<int64_t, int64_t>& m, int64_t id) {
  auto it = m.find(id);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

BrowseItem movie_item(const db::ListMovieItemsRow& row, Time now) {
  BrowseItem item = common_card("movie", row, now);
  item.file_count = row.file_count;
  item.runtime_min = row.runtime_min.value_or(0);
  item.release_date = row.release_date.value_or("");
  return item;
}

BrowseItem show_item(const db::ListShowItemsRow& row, Time now) {
  BrowseItem item = common_card("show", row, now);
  item.episode_count = row.episode_count;
  item.status = row.status.value_or("");
  item.last_air_date = row.last_air_date.value_or("");
  item.next_air_date = row.next_air_date.value_or("");
  item.season_count = row.season_count;
  return item;
}

MovieStates::MovieStates(std::span<const db::WatchState> rows) {
  states_.reserve(rows.size());
  for (const db::WatchState& r : rows)
    states_.push_back({.id = r.item_id,
                       .position_ms = r.position_ms,
                       .duration_ms = r.duration_ms,
                       .completed = r.completed == 1});
  // The sort must be stable: unique keeps the first of each run of equal ids, and only a stable
  // sort makes that the row listed first. The order by id is also what find's binary search relies
  // on.
  std::stable_sort(states_.begin(), states_.end(),
                   [](const State& a, const State& b) { return a.id < b.id; });
  states_.erase(std::unique(states_.begin(), states_.end(),
                            [](const State& a, const State& b) { return a.id == b.id; }),
                states_.end());
  states_.shrink_to_fit();
}

// The pointer leads into states_, so it is good only while this object lives. lower_bound may land
// on the next larger id, hence the second comparison.
const MovieStates::State* MovieStates::find(int64_t id) const {
  auto it = std::lower_bound(states_.begin(), states_.end(), id,
                             [](const State& s, int64_t want) { return s.id < want; });
  return it != states_.end() && it->id == id ? &*it : nullptr;
}

const MovieStates& WatchMarks::movie_states() const {
  // Static, so the returned reference stays valid when movies is null.
  static const MovieStates kNone;
  return movies ? *movies : kNone;
}

// A show without episodes is never watched, though 0 of 0 would pass the comparison alone. More
// finished than listed, such as 12 of 10, still counts. A movie without a state keeps what the
// card already says.
bool WatchMarks::watched_of(const BrowseItem& item) const {
  if (item.kind == "show")
    return item.episode_count > 0 && count_of(shows, item.id) >= item.episode_count;
  if (item.kind == "movie")
    if (const MovieStates::State* s = movie_states().find(item.id)) return s->completed;
  return item.watched;
}

void WatchMarks::apply(std::span<BrowseItem> items) const {
  for (BrowseItem& item : items) {
    // Watchlist keys call a show "tv", not "show" as the card does. Every other kind, unmatched
    // included, is looked up as a movie.
    item.watchlisted = watchlisted.has(item.kind == "show" ? "tv" : "movie", item.tmdb_id);
    if (item.kind == "show") {
      const int64_t finished = count_of(shows, item.id);
      const int64_t fresh = count_of(new_shows, item.id);
      item.watched = watched_of(item);
      // Marks can only take the new flag away. A lately added show keeps it while at least one
      // recent episode is unfinished, and the count below uses the narrowed flag.
      item.is_new = item.is_new && fresh > 0;
      item.new_episode_count = item.is_new ? fresh : 0;
      // Finished can exceed the listed episodes: 10 listed and 12 finished gives 0, not -2.
      item.unwatched_count = std::max<int64_t>(item.episode_count - finished, 0);
    } else if (item.kind == "movie") {
      if (const MovieStates::State* s = movie_states().find(item.id)) {
        item.watched = s->completed;
        // Not clamped: a position past the stored length reads as it is.
        if (!item.watched && s->duration_ms > 0)
          item.progress = static_cast<double>(s->position_ms) / static_cast<double>(s->duration_ms);
      }
      // Placed outside the state lookup, so a card already marked watched loses the flag even
      // without a state.
      if (item.watched) item.is_new = false;
    }
  }
}

void apply_marks(const std::optional<WatchMarks>& marks, std::span<BrowseItem> items) {
  if (marks) marks->apply(items);
}

Result<std::optional<WatchMarks>> load_watch_marks(const Context& ctx, MarkReads q,
                                                   const Viewing& viewing, Time now,
                                                   MarkedKinds kinds,
                                                   CatalogueSnapshots* snapshots) {
  const int64_t person = viewing.person;
  if (person == 0) return std::optional<WatchMarks>{};
  WatchMarks marks;
  if (kinds != MarkedKinds::Shows && snapshots) {
    marks.movies = TRY(snapshots->movie_states(ctx, person));
  } else if (kinds != MarkedKinds::Shows) {
    marks.movies = std::make_shared<const MovieStates>(
        TRY(q.get<db::WatchStateQueries>().list_watch_states_by_type(ctx, person, "movie")));
  }
  if (kinds != MarkedKinds::Movies) {
    if (snapshots) {
      marks.shows = TRY(snapshots->show_watched(ctx, person))->shows;
    } else {
      for (const auto& row :
           TRY(q.get<db::ContinueWatchingQueries>().list_show_watched_counts(ctx, person)))
        marks.shows[row.show_id] = row.watched;
    }
    // Uses the same 7 days as arrived_lately, so a show's flag and its count of new episodes share
    // one window. For noon on 10 March the cut-off is noon on 3 March.
    const std::string cut_off = db::format_time(now.add(-std::chrono::seconds(kNewArrivalSeconds)));
    for (const auto& row : TRY(q.get<db::ContinueWatchingQueries>().list_shows_with_new_episodes(
             ctx, cut_off, person, viewing.viewer_arg())))
      marks.new_shows[row.show_id] = row.episodes;
  }
  // Loaded whatever the kinds, since apply looks up every card on the watchlist.
  marks.watchlisted = TRY(load_watchlisted(ctx, q, person));
  return std::optional<WatchMarks>(std::move(marks));
}

Result<std::unordered_set<int64_t>> watched_episodes(const Context& ctx,
                                                     const db::WatchStateQueries& q, int64_t person,
                                                     std::span<const int64_t> episode_ids) {
  std::unordered_set<int64_t> out;
  if (person == 0 || episode_ids.empty()) return out;
  for (int64_t id : TRY(q.list_watched_episode_ids(ctx, person, episode_ids))) out.insert(id);
  return out;
}

}  // namespace vc::catalogue
