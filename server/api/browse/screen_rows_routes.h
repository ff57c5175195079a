// The row layout operations: a person's own order, hidden rows and styles
// of Home and of each library screen, and the household default that
// everyone without their own follows (admins). Each answers the screen's
// layout as it stands after the change and announces rows.changed.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/always.h"
#include "api/frame/schema.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/list_rows.h"
#include "db/statements.h"
#include "screens/row_layouts.h"

namespace vc::db {
class BrowseQueries;
class ContinueWatchingQueries;
class LibraryQueries;
class MediaListQueries;
class PosterQueries;
class SettingsQueries;
class ShowFollowQueries;
class UserQueries;
class WatchStateQueries;
class WatchlistQueries;
}  // namespace vc::db
namespace vc::events {
class Bus;
}
namespace vc::settings {
class Store;
}
namespace vc::livetv {
class Tuners;
}
namespace vc::lists {
class Service;
}
namespace vc::sorting {
class Articles;
}

namespace vc::api {

// The statements the layouts and the screens' catalogues are read with,
// and the accounts a live TV row is decided for.
using ScreenRowsReads =
    db::Statements<db::SettingsQueries, db::WatchStateQueries, db::ContinueWatchingQueries,
                   db::WatchlistQueries, db::LibraryQueries, db::ShowFollowQueries,
                   db::PosterQueries, db::BrowseQueries, db::MediaListQueries, db::UserQueries>;

struct ScreenRowsDeps {
  ScreenRowsReads queries;
  // Where the household's layouts are kept.
  const settings::Store& settings;
  events::Bus* bus = nullptr;  // absent: rows.changed is not published
  // The Tonight feature: a Tonight row is offered to whoever has Tonight.
  Always<const screens::TonightLink> tonight;
  // The Live TV row needs an enabled source; TunersOff lists none, so a
  // server without tuners offers no row.
  const livetv::Tuners& live_tv;
  // Absent: list sources named by their kind words, no list caches, and
  // the service is not told which list rows were shown. The frame makes one
  // without a refresh loop when the server has none.
  std::shared_ptr<lists::Service> lists;
  const sorting::Articles* articles = nullptr;
  // The list caches, used only while the service's refresh loop runs.
  std::shared_ptr<catalogue::ListCaches> list_caches = std::make_shared<catalogue::ListCaches>();
  // The shared library snapshots; absent: the marks come from the database.
  catalogue::CatalogueSnapshots* snapshots = nullptr;
};

struct ScreenInput {
  std::string screen;
  static constexpr FieldRule api_fields[] = {
      {.member = "screen",
       .in = In::Path,
       .max_length = 40,
       .doc = "home, or library-<id> for a library's Movies or TV screen."}};
};
BOOST_DESCRIBE_STRUCT(ScreenInput, (), (screen))

struct RowPlacement {
  std::string id;
  std::optional<bool> hidden;
  std::optional<std::string> style;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .min_length = 1, .max_length = 64},
      {.member = "hidden", .optional = true},
      {.member = "style",
       .optional = true,
       .max_length = 16,
       .doc = "From API level 41: the style chosen for a row of titles, poster or wide (one of "
              "RowLayoutEntry.styles). Left out, the row keeps the style already saved for it, "
              "so an older app's save changes no style. A style the row can't take is refused. "
              "One equal to the row's default is saved as no choice, so the row follows later "
              "changes to the default."},
  };
};
BOOST_DESCRIBE_STRUCT(RowPlacement, (), (id, hidden, style))

struct UpdateRowLayoutBody {
  std::vector<RowPlacement> rows;
  static constexpr FieldRule api_fields[] = {
      {.member = "rows",
       .max_items = 100,
       .doc = "Rows in order. Rows left out keep their default place, shown, and the style "
              "saved for them. Unknown IDs are refused."}};
};
BOOST_DESCRIBE_STRUCT(UpdateRowLayoutBody, (), (rows))

struct UpdateRowLayoutInput {
  std::string screen;
  UpdateRowLayoutBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "screen",
       .in = In::Path,
       .max_length = 40,
       .doc = "home, or library-<id> for a library's Movies or TV screen."}};
};
BOOST_DESCRIBE_STRUCT(UpdateRowLayoutInput, (), (screen, body))

struct RowLayout {
  std::string screen;
  std::vector<screens::RowLayoutEntry> rows;
  bool customized = false;
  static constexpr FieldRule api_fields[] = {
      {.member = "screen", .doc = "The screen asked for: home or library-<id>."},
      {.member = "rows",
       .doc = "Every row the screen can show in the arranged order, hidden rows included."},
      {.member = "customized",
       .doc = "Saved by this person (or, for the household default, by an admin); false means "
              "it follows the default."},
  };
};
BOOST_DESCRIBE_STRUCT(RowLayout, (), (screen, rows, customized))

// Whose layout Home and the library screens follow: the signed-in person,
// or none (the household's) while an admin sees the server as someone else.
std::optional<int64_t> screen_user(const Context& ctx);

struct ArrangedScreen {
  screens::ScreenCat cat;
  screens::ScreenLayout layout;
};
// The screen's catalogue for screen_user and its layout, for an answer in
// the person's order (arranged=true).
Result<ArrangedScreen> arranged_screen(const Context& ctx, const ScreenRowsDeps& d,
                                       const screens::ScreenRef& ref);

// The six layout operations, tag "browse".
void register_screen_rows(Api& api, const ScreenRowsDeps& d);

}  // namespace vc::api
