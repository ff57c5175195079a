// The shown rows of Home and of a library screen, drawn in the layout's
// order from what the screen's operation built: Home's data and followed
// episodes, or a library's three rows.
#pragma once

#include <optional>
#include <vector>

#include "catalogue/browse_cards.h"
#include "catalogue/continue_watching.h"
#include "screens/row_layouts.h"

namespace vc::screens {

// Which optional rows the screen's operation builds, from the shown
// entries: Continue watching, followed episodes, aired and released.
struct RowSwitches {
  bool continue_watching = false;
  bool followed = false;
  bool aired = false;
  bool released = false;
};
RowSwitches switches_of(const std::vector<RowLayoutEntry>& entries);

// What Home's fixed rows hold.
struct HomeRowsData {
  std::vector<catalogue::ContinueItem> continue_watching;
  std::vector<catalogue::BrowseItem> recently_added_shows;
  std::vector<catalogue::EpisodeCard> recently_aired;
  std::vector<catalogue::BrowseItem> recently_added_movies;
  std::vector<catalogue::BrowseItem> recently_released;
};

enum class EmptyRows { Left, Sent };

// Home's drawn rows. While Continue watching is shown, watchlist rows and
// the followed episodes leave out what it already offers. With
// EmptyRows::Sent a shown built-in row with nothing in it is still sent.
Result<std::vector<catalogue::ScreenRow>> home_rows(
    const Context& ctx, const db::Queries& q, const ScreenLayout& layout, EmptyRows empty,
    const ScreenCat& cat, const HomeRowsData& home, std::vector<catalogue::EpisodeCard> followed,
    const std::optional<catalogue::WatchMarks>& marks, Time now);

// What a library screen's three rows hold.
struct LibraryRowsData {
  std::vector<catalogue::BrowseItem> recently_added;
  std::vector<catalogue::EpisodeCard> recently_aired;
  std::vector<catalogue::BrowseItem> recently_released;
};

// A library screen's drawn rows; a row with nothing in it is left out.
Result<std::vector<catalogue::ScreenRow>> library_screen_rows(
    const Context& ctx, const db::Queries& q, const ScreenLayout& layout, const ScreenCat& cat,
    const LibraryRowsData& rows, const std::optional<catalogue::WatchMarks>& marks, Time now);

}  // namespace vc::screens
