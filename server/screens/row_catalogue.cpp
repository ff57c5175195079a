/*
 * Works out which rows a screen may show and the order they take by default. parse_screen turns a
 * screen's text into a ScreenRef, and screen_catalogue then reads the libraries, the Tonight state
 * and the lists in that order, since the lists are sorted into groups by what the first two said.
 * Each row kept goes both into one of the groups and into by_id, so a row that is skipped cannot
 * be found by id either. default_order and builtin_link work on the finished catalogue and read
 * nothing from the database.
 */
#include "screens/row_catalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "db/queries.h"

namespace vc::screens {
namespace {

// layout_entries offers a choice of style only for a row with at least two, so both entries are
// needed for the choice to appear.
const std::vector<std::string> kTitleStyles{"poster", "wide"};

struct Builtin {
  std::string_view id;
  std::string_view title;
  std::string_view style;
  bool title_styles;
};

// The titles hold U+00B7 with a space on each side: what a row holds, then
// what it is.
constexpr Builtin kHomeRows[] = {
    {"continue", "Continue watching", "continue", false},
    {"tonight", "Tonight", "offer", false},
    {"followed", "TV Shows \u00b7 New from shows you follow", "episode", false},
    {"live", "Live TV", "live", false},
    {"recentlyAddedShows", "TV Shows \u00b7 Recently added", "poster", true},
    {"recentlyAired", "TV Shows \u00b7 Recently aired", "episode", false},
    {"recentlyAddedMovies", "Movies \u00b7 Recently added", "poster", true},
    {"recentlyReleased", "Movies \u00b7 Recently released", "wide", true},
};
constexpr Builtin kMovieLibraryRows[] = {
    {"recentlyAdded", "Recently added", "poster", true},
    {"recentlyReleased", "Recently released", "wide", true},
};
constexpr Builtin kTvLibraryRows[] = {
    {"recentlyAdded", "Recently added", "poster", true},
    {"recentlyAired", "Recently aired", "episode", false},
};

RowDef builtin_row(const Builtin& b) {
  return {.id = std::string(b.id),
          .title = std::string(b.title),
          .style = std::string(b.style),
          .styles = b.title_styles ? kTitleStyles : std::vector<std::string>{},
          .kind = "builtin"};
}

// The owner comes out as "me" for a list with any owner at all, so the lists given here must be
// the person's own or the household's.
RowDef list_row_def(const db::MediaList& l) {
  return {.id = fmt::format("list:{}", l.id),
          .title = l.name,
          .style = l.source_kind == "tonight" ? "wide" : "poster",
          .styles = kTitleStyles,
          .kind = "list",
          .list = l,
          .owner = l.owner_id ? "me" : "everyone"};
}

// Both the offer on Home and the library type of the link hang on this, so a further TV row that
// links to a library has to be named here.
bool tv_row(std::string_view id) {
  return id == "recentlyAddedShows" || id == "recentlyAired";
}

}  // namespace

Result<ScreenRef> parse_screen(std::string_view text) {
  if (text == kHome) return ScreenRef{.name = std::string(kHome)};
  constexpr std::string_view kPrefix = "library-";
  if (text.starts_with(kPrefix)) {
    const std::string_view rest = text.substr(kPrefix.size());
    // Checked before parse_int so that each library has one spelling of its name: "library-007"
    // and "library-+7" stop here, while a number too big for int64_t stops at parse_int.
    const bool digits =
        !rest.empty() && rest.front() != '0' &&
        std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits)
      if (const auto id = parse_int(rest); id && *id > 0)
        return ScreenRef{.name = std::string(text), .library_id = *id};
  }
  return fail(Error::invalid(std::string(kBadScreen)));
}

// own and other are left out, as merge_rows places those itself. With a TV library, a Tonight
// list:8 and a watchlist list:5, Home starts continue, followed, list:8, list:5.
std::vector<std::string> ScreenCat::default_order() const {
  std::vector<std::string> ids, extra;
  for (const RowDef& r : builtins) ids.push_back(r.id);
  for (const RowDef& r : tonight) extra.push_back(r.id);
  for (const RowDef& r : watchlists) extra.push_back(r.id);
  return with_watchlists(ids, extra, ref.home());
}

const RowDef* ScreenCat::find(std::string_view id) const {
  const auto it = by_id.find(std::string(id));
  return it == by_id.end() ? nullptr : &it->second;
}

std::vector<std::string> with_watchlists(const std::vector<std::string>& ids,
                                         const std::vector<std::string>& extra, bool home) {
  size_t p = 0;
  if (home) {
    const auto at = [&](std::string_view id) { return std::find(ids.begin(), ids.end(), id); };
    // With continue, followed, live the position is 2, so extra goes between followed and live.
    // With neither id present it stays 0 and extra leads.
    if (auto it = at("followed"); it != ids.end())
      p = static_cast<size_t>(it - ids.begin()) + 1;
    else if (auto c = at("continue"); c != ids.end())
      p = static_cast<size_t>(c - ids.begin()) + 1;
  }
  std::vector<std::string> out(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(p));
  out.insert(out.end(), extra.begin(), extra.end());
  out.insert(out.end(), ids.begin() + static_cast<std::ptrdiff_t>(p), ids.end());
  return out;
}

std::optional<catalogue::ScreenRowLink> builtin_link(std::string_view id, const ScreenCat& cat) {
  std::string sort;
  if (id == "recentlyAdded" || id == "recentlyAddedMovies" || id == "recentlyAddedShows")
    sort = "added";
  else if (id == "recentlyReleased")
    sort = "released";
  else if (id == "recentlyAired")
    sort = "aired";
  else
    return std::nullopt;
  int64_t library = 0;
  if (cat.lib) {
    library = cat.lib->id;
  } else {
    // Only ids that were given a sort get here, so on Home what is not a TV row is a movie row.
    const std::string_view type = tv_row(id) ? "tv" : "movie";
    int found = 0;
    for (const db::Library& l : cat.libs)
      if (l.type == type) {
        library = l.id;
        ++found;
      }
    // With two TV libraries found is 2 and library holds just the last one, so the row gets no
    // link rather than one that leaves a library out.
    if (found != 1) return std::nullopt;
  }
  return catalogue::ScreenRowLink{.kind = "library", .library_id = library, .sort = sort};
}

TonightRead TonightOff::state(const Context&, int64_t) const {
  return {};
}

Result<db::MediaList> TonightOff::ensure_list(const Context&, int64_t) const {
  return fail(ErrorKind::Unavailable, "nobody has Tonight on this server");
}

const TonightLink& tonight_off() {
  // Built on the first call and kept until the program ends, so a CatalogueSources may hold the
  // reference.
  static const TonightOff off;
  return off;
}

Result<ScreenCat> screen_catalogue(const Context& ctx, const CatalogueSources& src,
                                   const ScreenRef& ref, std::optional<int64_t> person) {
  const auto& q = src.queries;
  ScreenCat cat{.ref = ref, .user = person};
  cat.libs = TRY(q.get<db::LibraryQueries>().list_libraries(ctx));
  std::set<std::string, std::less<>> types;
  for (const db::Library& l : cat.libs) {
    types.insert(l.type);
    if (l.id == ref.library_id) cat.lib = l;
  }
  if (!ref.home() && !cat.lib) return fail(Error::not_found("library not found"));

  int tonight = kTonightUnavailable;
  // The household's catalogue never reads the state, so it gets neither the offer nor a Tonight
  // list. A failed read is only logged and the screen goes on without failing.
  if (ref.home() && person) {
    TonightRead read = src.tonight.state(ctx, *person);
    if (read.err)
      log::warn("could not read whether Tonight is on",
                {{"user_id", *person}, {"err", read.err->message()}});
    tonight = read.state;
  }

  const auto keep = [&](RowDef r) {
    // The copy for by_id comes first because the next line moves r away.
    cat.by_id.emplace(r.id, r);
    cat.builtins.push_back(std::move(r));
  };
  if (ref.home()) {
    const bool tv = types.contains("tv");
    const bool movie = types.contains("movie");
    for (const Builtin& b : kHomeRows) {
      const std::string_view id = b.id;
      bool offered = true;
      // Once Tonight is on, its list takes the place of this built-in, so the two never stand side
      // by side.
      if (id == "tonight")
        offered = tonight == kTonightOffer;
      else if (id == "followed" || tv_row(id))
        offered = tv;
      else if (id == "recentlyAddedMovies" || id == "recentlyReleased")
        offered = movie;
      else if (id == "live")
        offered = src.live_row;
      if (offered) keep(builtin_row(b));
    }
  } else {
    // Any type but "movie" takes the TV table.
    const std::span<const Builtin> table = cat.lib->type == "movie"
                                               ? std::span<const Builtin>(kMovieLibraryRows)
                                               : std::span<const Builtin>(kTvLibraryRows);
    for (const Builtin& b : table) keep(builtin_row(b));
  }

  std::vector<db::MediaList> lists =
      person ? TRY(q.get<db::MediaListQueries>().list_visible_media_lists(ctx, *person))
             : TRY(q.get<db::MediaListQueries>().list_household_media_lists(ctx));
  // The loop below counts on newest first twice: the first Tonight list met is the one with the
  // highest id, and putting each watchlist at the front turns 10, 5 into 5, 10.
  std::stable_sort(lists.begin(), lists.end(),
                   [](const db::MediaList& a, const db::MediaList& b) { return a.id > b.id; });
  for (const db::MediaList& l : lists) {
    // On Home every media type passes. A list skipped here is unknown to the layouts, so a stored
    // order that still names it loses it in merge_rows.
    if (!ref.home() && l.media_type != "all" && l.media_type != cat.lib->type) continue;
    RowDef row = list_row_def(l);
    if (l.source_kind == "tonight") {
      if (tonight != kTonightOn || !cat.tonight.empty()) continue;
      cat.tonight.push_back(row);
    } else if (l.source_kind == "watchlist") {
      cat.watchlists.insert(cat.watchlists.begin(), row);
    } else if (l.screen == ref.name) {
      cat.own.push_back(row);
    } else {
      cat.other.push_back(row);
    }
    cat.by_id.emplace(row.id, std::move(row));
  }

  // Runs after the loop, so a list is made only when none was found among the person's lists.
  if (tonight == kTonightOn && cat.tonight.empty() && person) {
    const db::MediaList made = TRY(src.tonight.ensure_list(ctx, *person));
    RowDef row = list_row_def(made);
    row.style = "wide";
    row.owner = "me";
    cat.tonight.push_back(row);
    cat.by_id.emplace(row.id, std::move(row));
  }
  return cat;
}

}  // namespace vc::screens
