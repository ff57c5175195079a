// The household's and each person's layout of a screen's rows: the stored
// forms, the merge of a stored layout with the screen's current catalogue
// (rows that appeared since are placed by their neighbours, rows that went
// are dropped), the style each row is drawn in, the check of a layout
// before it is saved, and the layout entries with the 30-row rule.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "catalogue/list_rows.h"
#include "catalogue/viewing.h"
#include "screens/row_catalogue.h"

namespace vc::db {
class SettingsQueries;
}
namespace vc::settings {
class Store;
}

namespace vc::lists {
class Service;
}
namespace vc::sorting {
class Articles;
}

namespace vc::screens {

constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// At most this many rows are drawn on a screen, besides Home's followed.
inline constexpr int kMostShownRows = 30;

// One row of a layout: its place, whether it is hidden, and a chosen style
// (empty: keep the stored one).
struct Placement {
  std::string id;
  bool hidden = false;
  std::string style;
};

// Chosen styles by row id.
using RowStyles = std::map<std::string, std::string, std::less<>>;

// A stored layout: a JSON array of {"id":…} objects with "hidden":true on
// hidden rows. null is a stored layout with no rows; empty or unreadable
// text is none.
std::optional<std::vector<Placement>> stored_rows(std::string_view text);
// The stored form: ids and hidden flags only.
std::string encode_rows(std::span<const Placement> rows);
// Empty or unreadable text is no styles; entries that are not text are
// dropped.
RowStyles decode_styles(std::string_view text);
// Empty when there is no style: the key is then deleted, not written.
std::string encode_styles(const RowStyles& styles);

// A stored layout laid onto the screen's rows as they are now. Without
// stored placements the built-in order, all shown; rows the catalogue no
// longer has and second placements are dropped; built-in rows missing from
// the layout go after their nearest placed predecessor in the base order;
// unplaced own lists go first, unplaced other screens' lists last, hidden.
std::vector<Placement> merge_rows(const std::optional<std::vector<Placement>>& stored,
                                  const std::vector<std::string>& base,
                                  const std::vector<std::string>& builtin,
                                  const std::vector<std::string>& own,
                                  const std::vector<std::string>& other);

// One arranged row: its definition with the style it is drawn in.
struct PlacedRow {
  RowDef row;
  bool hidden = false;
  std::string default_style;  // what it has when no choice is made
};

struct RowStyle {
  std::string drawn;
  std::string default_style;
};

// The default is the household's valid choice, else the built-in style;
// the drawn style the person's valid choice, else the default.
RowStyle style_of(const RowStyles& household, const RowStyles& person, const RowDef& row);

// The styles to store after a save: the stored ones still valid, then each
// placement's style (one equal to the row's default removes the choice).
RowStyles choose_styles(const RowStyles& stored, std::span<const Placement> placements,
                        const std::function<std::string(const RowDef&)>& default_style,
                        const ScreenCat& cat);

// The first unknown row, refused style or doubled row, as Invalid with the
// sentence people see.
Status check_placements(std::span<const Placement> placements, const ScreenCat& cat);

// One row as the layout operations send it.
struct RowLayoutEntry {
  std::string id;
  std::string title;
  std::string style;
  std::vector<std::string> styles;
  std::string default_style;
  std::string kind;
  bool hidden = false;
  bool shown = false;
  std::string note;
  int64_t list_id = 0;
  std::string owner;
  static constexpr json::FieldOption json_options[] = {
      {"styles", json::kOmitEmpty}, {"default_style", json::kOmitEmpty},
      {"note", json::kOmitEmpty},   {"list_id", json::kOmitEmpty},
      {"owner", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(RowLayoutEntry, (),
                      (id, title, style, styles, default_style, kind, hidden, shown, note, list_id,
                       owner))

// The entries of the placed rows, with whether each is drawn and why not.
std::vector<RowLayoutEntry> layout_entries(
    std::span<const PlacedRow> placed,
    const std::unordered_map<int64_t, catalogue::ListCounts>& counts);

// Where layouts are kept: the household's in the settings store (absent:
// nothing stored, and nothing can be saved), each person's in their
// preferences.
struct LayoutStore {
  // The people's preferences and what the list rows are read with.
  db::Statements<db::SettingsQueries, db::WatchStateQueries, db::ContinueWatchingQueries,
                 db::WatchlistQueries, db::LibraryQueries, db::ShowFollowQueries, db::PosterQueries,
                 db::BrowseQueries, db::MediaListQueries>
      queries;
  const settings::Store* settings = nullptr;
  // Absent: list sources named by their kind words, no caches, and nobody
  // told which list rows were shown.
  lists::Service* lists = nullptr;
  const sorting::Articles* articles = nullptr;
  catalogue::ListCaches* list_caches = nullptr;
  // Absent: the marks of library lists come from the database alone.
  catalogue::CatalogueSnapshots* snapshots = nullptr;
};

struct LayoutKeys {
  std::string layout;
  std::string styles;
};
LayoutKeys household_keys(const ScreenRef& ref);
LayoutKeys person_keys(const ScreenRef& ref);

using StoredRows = std::optional<std::vector<Placement>>;
Result<StoredRows> household_rows(const Context& ctx, const LayoutStore& s, const ScreenRef& ref);
Result<StoredRows> person_rows(const Context& ctx, const LayoutStore& s, int64_t person,
                               const ScreenRef& ref);
Result<RowStyles> household_styles(const Context& ctx, const LayoutStore& s, const ScreenRef& ref);
Result<RowStyles> person_styles(const Context& ctx, const LayoutStore& s, int64_t person,
                                const ScreenRef& ref);

// A person's layout and styles, written in one transaction: both or
// neither. No styles deletes the styles key.
Status save_person_layout(const Context& ctx, const LayoutStore& s, int64_t person,
                          const ScreenRef& ref, std::span<const Placement> rows,
                          const RowStyles& styles);
// Both of the person's keys go, in one transaction.
Status reset_person_layout(const Context& ctx, const LayoutStore& s, int64_t person,
                           const ScreenRef& ref);
// The household's two keys in one settings transaction.
Status save_household_layout(const Context& ctx, const LayoutStore& s, const ScreenRef& ref,
                             std::span<const Placement> rows, const RowStyles& styles);
Status reset_household_layout(const Context& ctx, const LayoutStore& s, const ScreenRef& ref);

struct Arrangement {
  std::vector<PlacedRow> rows;
  bool customized = false;  // the catalogue's person (or the household) stored a layout
};

// The catalogue's rows in its person's order and styles; without a person,
// the household's.
Result<Arrangement> arrange(const Context& ctx, const LayoutStore& s, const ScreenCat& cat);

struct ScreenLayout {
  std::string screen;
  std::vector<RowLayoutEntry> entries;
  bool customized = false;
  std::vector<PlacedRow> placed;           // parallel to entries
  catalogue::ListData lists;               // of the placed list rows that are not hidden
  lists::Service* list_service = nullptr;  // the store's, told which lists were shown
  catalogue::ListCaches* list_caches = nullptr;
  catalogue::CatalogueSnapshots* snapshots = nullptr;  // the store's
};

// The arrangement with its entries and the list data of its shown lists.
Result<ScreenLayout> screen_layout(const Context& ctx, const LayoutStore& s,
                                   const catalogue::Viewing& viewing, const ScreenCat& cat);

// The shown built-in row's content, or none when it is not drawn.
using RowFiller = std::function<std::optional<catalogue::ScreenRow>(std::string_view id)>;

// The shown entries drawn in order: a list row as its list made it (none
// when its list has nothing for the viewer), a built-in row as the filler
// draws it, with the entry's id, title and style and its See all.
Result<std::vector<catalogue::ScreenRow>> arranged_rows(
    const Context& ctx, const db::BrowseQueries& q, const ScreenLayout& layout,
    const RowFiller& fill, const ScreenCat& cat, const catalogue::ListData& lists,
    const std::optional<catalogue::WatchMarks>& marks, Time now);

// The episode cards without those that Continue watching offers as a
// show's next episode.
std::vector<catalogue::EpisodeCard> without_next_episodes(
    std::vector<catalogue::EpisodeCard> cards, std::span<const catalogue::ContinueItem> items);

}  // namespace vc::screens
