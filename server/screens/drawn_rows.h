// The shown rows of Home and of a library screen, drawn in the layout's
// order from what the screen's operation built: Home's data and followed
// episodes, or a library's three rows.
#pragma once

#include <optional>
#include <vector>

#include "catalogue/browse_cards.h"
#include "catalogue/continue_watching.h"
#include "catalogue/home.h"
#include "catalogue/recent_rows.h"
#include "screens/row_layouts.h"

namespace vc::screens {

// Which optional rows the screen's operation builds, from the shown
// entries: Continue watching, followed episodes, aired and released; next
// up is the operation's own.
catalogue::RowWants wants_of(const std::vector<RowLayoutEntry>& entries, bool next_up);

enum class EmptyRows { Left, Sent };

// Home's drawn rows. While Continue watching is shown, watchlist rows and
// the followed episodes leave out what it already offers. With
// EmptyRows::Sent a shown built-in row with nothing in it is still sent.
Result<std::vector<catalogue::ScreenRow>> home_rows(
    const Context& ctx, const db::BrowseQueries& q, const ScreenLayout& layout, EmptyRows empty,
    const ScreenCat& cat, const catalogue::HomeData& home,
    std::vector<catalogue::EpisodeCard> followed, const std::optional<catalogue::WatchMarks>& marks,
    Time now);

// A library screen's drawn rows; a row with nothing in it is left out.
Result<std::vector<catalogue::ScreenRow>> library_screen_rows(
    const Context& ctx, const db::BrowseQueries& q, const ScreenLayout& layout,
    const ScreenCat& cat, const catalogue::LibraryRows& rows,
    const std::optional<catalogue::WatchMarks>& marks, Time now);

}  // namespace vc::screens
