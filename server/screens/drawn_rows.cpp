/*
 * Chooses what goes into each built-in row and leaves the drawing itself to arranged_rows. Both
 * screens hand it a fill callback that maps a row id to cards the operation has already built, or
 * to nothing when the row is to be left out. Home first takes away what Continue watching offers,
 * so its callback sees trimmed episodes and the lists passed on may be a trimmed copy.
 */
#include "screens/drawn_rows.h"

namespace vc::screens {

// Hidden entries leave their flag false, so their data need not be built. The recently added rows
// have no flag here.
catalogue::RowWants wants_of(const std::vector<RowLayoutEntry>& entries, bool next_up) {
  catalogue::RowWants s{.next_up = next_up};
  for (const RowLayoutEntry& e : entries) {
    if (!e.shown) continue;
    if (e.id == "continue") s.continue_watching = true;
    if (e.id == "followed") s.followed = true;
    if (e.id == "recentlyAired") s.aired = true;
    if (e.id == "recentlyReleased") s.released = true;
  }
  return s;
}

Result<std::vector<catalogue::ScreenRow>> home_rows(
    const Context& ctx, const db::BrowseQueries& q, const ScreenLayout& layout, EmptyRows empty,
    const ScreenCat& cat, const catalogue::HomeData& home,
    std::vector<catalogue::EpisodeCard> followed, const std::optional<catalogue::WatchMarks>& marks,
    Time now) {
  bool continue_shown = false;
  // entries and placed run in parallel: index i is the same row in both.
  for (size_t i = 0; i < layout.entries.size(); ++i)
    if (layout.entries[i].id == "continue" && layout.placed[i].row.kind == "builtin")
      continue_shown = layout.entries[i].shown;
  const catalogue::ListData* lists = &layout.lists;
  // Declared outside the branch because lists may point to it until arranged_rows returns.
  catalogue::ListData trimmed;
  if (continue_shown) {
    // Only watchlist rows change: without one the list data serves as it is.
    std::vector<db::MediaList> placed_lists;
    bool watchlists = false;
    for (const PlacedRow& p : layout.placed) {
      if (!p.row.list) continue;
      placed_lists.push_back(*p.row.list);
      watchlists = watchlists || p.row.list->source_kind == "watchlist";
    }
    if (watchlists && !home.continue_watching.empty()) {
      trimmed = layout.lists.without(placed_lists, home.continue_watching);
      lists = &trimmed;
    }
    // Independent of the watchlists: the followed episodes are trimmed even when no watchlist is
    // placed.
    followed = without_next_episodes(std::move(followed), home.continue_watching);
  }
  // Nothing starts Tonight's picks until Tonight exists.
  const bool send_empty = empty == EmptyRows::Sent;
  const auto fill = [&](std::string_view id) -> std::optional<catalogue::ScreenRow> {
    catalogue::ScreenRow row;
    bool any = false;
    // This row and Tonight return before the check for empty rows, so they are sent with
    // EmptyRows::Left too.
    if (id == "live") return row;
    if (id == "tonight") {
      row.tonight = catalogue::TonightRow{.state = "offer",
                                          .sends_titles = catalogue::kTonightSendsTitles,
                                          .sends_finished = catalogue::kTonightSendsFinished};
      return row;
    }
    if (id == "continue") {
      // Copied, not moved, since home is const and fill may be asked for any id.
      row.continue_items = home.continue_watching;
      any = !row.continue_items.empty();
    } else if (id == "followed") {
      row.episodes = followed;
      any = !row.episodes.empty();
    } else if (id == "recentlyAired") {
      row.episodes = home.recently_aired;
      any = !row.episodes.empty();
    } else if (id == "recentlyAddedShows") {
      row.items = home.recently_added_shows;
      any = !row.items.empty();
    } else if (id == "recentlyAddedMovies") {
      row.items = home.recently_added_movies;
      any = !row.items.empty();
    } else if (id == "recentlyReleased") {
      row.items = home.recently_released;
      any = !row.items.empty();
    } else {
      // An id not known here stays out even with EmptyRows::Sent.
      return std::nullopt;
    }
    if (!any && !send_empty) return std::nullopt;
    return row;
  };
  return arranged_rows(ctx, q, layout, fill, cat, *lists, marks, now);
}

Result<std::vector<catalogue::ScreenRow>> library_screen_rows(
    const Context& ctx, const db::BrowseQueries& q, const ScreenLayout& layout,
    const ScreenCat& cat, const catalogue::LibraryRows& rows,
    const std::optional<catalogue::WatchMarks>& marks, Time now) {
  const auto fill = [&](std::string_view id) -> std::optional<catalogue::ScreenRow> {
    catalogue::ScreenRow row;
    if (id == "recentlyAdded")
      row.items = rows.recently_added;
    else if (id == "recentlyAired")
      row.episodes = rows.recently_aired;
    else if (id == "recentlyReleased")
      row.items = rows.recently_released;
    else
      return std::nullopt;
    // Each id above fills just one of the two vectors, so both being empty means the row has
    // nothing. There is no option to send it anyway.
    if (row.items.empty() && row.episodes.empty()) return std::nullopt;
    return row;
  };
  return arranged_rows(ctx, q, layout, fill, cat, layout.lists, marks, now);
}

}  // namespace vc::screens
