// Every row one screen can show for one person or for the household: the
// built-in rows of the screen's kind, the media lists made for it or for
// another screen, the person's watchlists and their Tonight row. Built
// afresh for each request; the layouts arrange it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/screen_row.h"
#include "db/library_queries.h"
#include "db/media_list_queries.h"
#include "db/statements.h"

namespace vc::screens {

inline constexpr std::string_view kBadScreen = "a screen is home or library-<id>";
inline constexpr std::string_view kHome = "home";

// A parsed screen: "home" (library 0) or "library-<id>".
struct ScreenRef {
  std::string name;
  int64_t library_id = 0;
  bool home() const { return library_id == 0; }
};

// "home", or "library-" and a positive id in plain decimal (no sign, no
// leading zero); anything else is Invalid with kBadScreen.
Result<ScreenRef> parse_screen(std::string_view text);

// One row a screen can show.
struct RowDef {
  std::string id;                   // a built-in id, "tonight", or "list:<id>"
  std::string title;                // a list's name for a list
  std::string style;                // the built-in style
  std::vector<std::string> styles;  // what may be chosen: "poster", "wide" or none
  std::string kind;                 // "builtin" or "list"
  std::optional<db::MediaList> list;
  std::string owner;  // lists: "me" or "everyone"
};

// The catalogue of one screen.
struct ScreenCat {
  ScreenRef ref;
  std::optional<db::Library> lib;  // the screen's library; none on Home
  std::vector<db::Library> libs;
  std::optional<int64_t> user;  // none: the household's catalogue
  std::vector<RowDef> builtins;
  std::vector<RowDef> own;         // lists made for this screen, newest first
  std::vector<RowDef> other;       // lists made for another screen
  std::vector<RowDef> watchlists;  // ascending id
  std::vector<RowDef> tonight;     // at most one
  std::unordered_map<std::string, RowDef> by_id;

  // The built-in ids with the Tonight row and the watchlists put in.
  std::vector<std::string> default_order() const;
  // The row of that id, or null when the screen has no such row.
  const RowDef* find(std::string_view id) const;
};

// ids[0..p) + extra + ids[p..): on Home p is just after "followed", else
// just after "continue", else 0; on a library screen 0.
std::vector<std::string> with_watchlists(const std::vector<std::string>& ids,
                                         const std::vector<std::string>& extra, bool home);

// Where a built-in row's See all goes; none for rows without one, and on
// Home when the household has no library, or several, of the row's type.
std::optional<catalogue::ScreenRowLink> builtin_link(std::string_view id, const ScreenCat& cat);

// A person's Tonight state as the catalogue reads it: 3 on, 2 off and never
// answered (offer the row), anything else no Tonight row.
enum TonightState : int { kTonightUnavailable = 0, kTonightOffer = 2, kTonightOn = 3 };

// A read of the Tonight state: the state, and an error when it could not
// be read (the state is then neither offer nor on).
struct TonightRead {
  int state = kTonightUnavailable;
  std::optional<Error> err;
};

// The Tonight feature as the catalogue sees it; TonightOff where nobody has
// Tonight.
class TonightLink {
 public:
  virtual ~TonightLink() = default;
  virtual TonightRead state(const Context& ctx, int64_t person) const = 0;
  // The person's Tonight list, made when they have none: a write, so only
  // reached when Tonight is on.
  virtual Result<db::MediaList> ensure_list(const Context& ctx, int64_t person) const = 0;
  // Completes the drawn row of a Tonight list: each card's reason, the
  // row's Tonight record and its line. An error fails the screen.
  virtual Status dress_row(const Context&, const db::MediaList&, catalogue::ScreenRow&) const {
    return ok();
  }
  // Starts today's picks for the signed-in person when they are due, in the
  // background; returns at once.
  virtual void start_if_due(const Context&, int64_t) const {}
};

// Tonight where nobody has it: every state is unavailable, so no Tonight row
// is offered and no list is made.
class TonightOff final : public TonightLink {
 public:
  TonightRead state(const Context& ctx, int64_t person) const override;
  Result<db::MediaList> ensure_list(const Context& ctx, int64_t person) const override;
};
// The one TonightOff.
const TonightLink& tonight_off();

struct CatalogueSources {
  // The libraries and the lists the screen may show.
  db::Statements<db::LibraryQueries, db::MediaListQueries> queries;
  const TonightLink& tonight;  // TonightOff: no Tonight rows
  // Whether the Live TV row is offered (api's live_row_available).
  bool live_row = false;
};

// The catalogue of the screen for the person (none: the household's). An
// unknown library is NotFound "library not found"; database errors and a
// failed Tonight list end the call.
Result<ScreenCat> screen_catalogue(const Context& ctx, const CatalogueSources& src,
                                   const ScreenRef& ref, std::optional<int64_t> person);

}  // namespace vc::screens
