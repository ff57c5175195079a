// The watchlist routes: a person's own watchlists (listed, made, renamed,
// deleted), titles saved to and taken off them, and the one Watchlist
// button. Every route acts for the signed-in person alone: another
// person's watchlist is not found, for admins too.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "base/time.h"
#include "db/statements.h"

namespace vc::db {
class BrowseQueries;
class ContinueWatchingQueries;
class LibraryQueries;
class MediaListQueries;
class PosterQueries;
class ShowFollowQueries;
class WatchStateQueries;
class WatchlistQueries;
}  // namespace vc::db
namespace vc::events {
class Bus;
}
namespace vc::lists {
class Service;
class Watchlists;
}  // namespace vc::lists
namespace vc::catalogue {
class CatalogueSnapshots;
struct ListCaches;
}  // namespace vc::catalogue

namespace vc::api {

// What register_watchlists needs, copied into each handler. A copy shares ownership of the
// shared_ptr members but not of bus or snapshots, whose owner has to keep them alive.
struct WatchlistsDeps {
  // The watchlists and their views (the lists' cards and the person's marks).
  db::Statements<db::WatchStateQueries, db::ContinueWatchingQueries, db::WatchlistQueries,
                 db::LibraryQueries, db::ShowFollowQueries, db::PosterQueries, db::BrowseQueries,
                 db::MediaListQueries>
      queries;
  // The handlers use it without a null check, so it has to be set before the routes are
  // registered.
  std::shared_ptr<const lists::Watchlists> lists;  // always present
  events::Bus* bus = nullptr;  // absent: rows.changed and lists.changed are not published
  // The list service and the caches its refresh loop lets serve the
  // watchlists' matches; either absent: read each time.
  std::shared_ptr<const lists::Service> list_service;
  std::shared_ptr<catalogue::ListCaches> list_caches;
  // Not owned. It is handed on to watchlist_views as it is, null included.
  catalogue::CatalogueSnapshots* snapshots = nullptr;
};

// The reply form of catalogue::WatchlistView, filled by output_of. Listing, creating and updating
// send it, as do title changes and the 409 of saveToOnlyWatchlist, so a change to a field reaches
// all of those replies.
struct Watchlist {
  int64_t id = 0;
  std::string name;
  int64_t titles = 0;
  // Counts a part of titles, not a separate set: with titles 12 and in_library 9, three titles are
  // on the watchlist but in no library now.
  int64_t in_library = 0;
  bool remove_watched = false;
  std::vector<std::string> posters;
  bool contains = false;
  Time created_at;
  Time updated_at;
  // Marks contains as not required in the schema, since it means something only when the request
  // named a title.
  static constexpr json::FieldOption json_options[] = {{"contains", json::kNotRequired}};
  static constexpr FieldRule api_fields[] = {
      {.member = "id",
       .doc = "The watchlist's ID, which is also its list's: getMediaList and "
              "listMediaListEntries take it, and its rows are list:<id>."},
      {.member = "name", .doc = "Its name, such as Watchlist."},
      {.member = "titles", .doc = "Titles on it, in the library or not."},
      {.member = "in_library", .doc = "Titles on it that some library has now."},
      {.member = "remove_watched",
       .doc = "A title leaves once the person finishes it: a movie when it is watched, a show "
              "when every episode in the library is. Off, watched titles stay."},
      {.member = "posters",
       .doc = "The poster paths of its first four titles that have one, in its order: TMDB "
              "paths, as posterPath elsewhere."},
      {.member = "contains",
       .doc = "With mediaType and tmdbId in listWatchlists' query: it holds that title. False "
              "otherwise."},
      {.member = "updated_at", .doc = "When it was renamed or its titles last changed."},
  };
};
// Boost.Describe knows only the members listed here. A new field has to be added to this list as
// well as to the struct, or code that walks the description will not see it. The same holds for
// the other records below.
BOOST_DESCRIBE_STRUCT(Watchlist, (),
                      (id, name, titles, in_library, remove_watched, posters, contains, created_at,
                       updated_at))

struct WatchlistList {
  std::vector<Watchlist> items;
  // max and max_titles are limits, not counts. The handler fills them from the constants of the
  // lists service, so an app can read them here and need not keep its own copy.
  int64_t max = 0;
  int64_t max_titles = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "items", .doc = "In the order they were made."},
      {.member = "max", .doc = "Most watchlists one person may have."},
      {.member = "max_titles", .doc = "Most titles one watchlist holds."},
  };
};
BOOST_DESCRIBE_STRUCT(WatchlistList, (), (items, max, max_titles))

struct WatchlistTitleChange {
  // Sent even when empty, which tells the app that no watchlist holds the title any more. The
  // other three members are left out when they are empty or false.
  std::vector<int64_t> watchlists;
  std::optional<Watchlist> watchlist;
  // Left out of the JSON when false, so a reader has to take a missing created as false.
  bool created = false;
  std::vector<int64_t> removed;
  static constexpr json::FieldOption json_options[] = {{"watchlist", json::kOmitEmpty},
                                                       {"created", json::kOmitEmpty},
                                                       {"removed", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "watchlists",
       .doc = "The person's watchlists that hold the title now, in the order they were made: "
              "what MovieDetail.watchlists and ShowDetail.watchlists now say."},
      {.member = "watchlist",
       .doc = "saveToWatchlist, removeFromWatchlist and saveToOnlyWatchlist: the watchlist it "
              "was saved to or taken from, as it is now (for its name in Saved to Watchlist)."},
      {.member = "created",
       .doc = "saveToOnlyWatchlist: the person had none, and Watchlist was made for this save."},
      {.member = "removed",
       .doc = "removeFromWatchlists: the watchlists it was taken off, for Undo."},
  };
};
BOOST_DESCRIBE_STRUCT(WatchlistTitleChange, (), (watchlists, watchlist, created, removed))

inline constexpr std::string_view kWatchlistNameDoc =
    "Different from the person's other watchlists' names, whatever the case.";
inline constexpr std::string_view kTmdbIdDoc =
    "The title's TMDB id: BrowseItem.tmdbId, MovieDetail.tmdbId, ShowDetail.tmdbId, "
    "MediaListEntry.tmdbId or Requestable.tmdbId.";

// The rules check each field alone and do not require them together, so either may arrive without
// the other. The handler looks for a title only when both are present.
struct ListWatchlistsInput {
  std::optional<std::string> media_type;
  std::optional<int64_t> tmdb_id;
  static constexpr FieldRule api_fields[] = {
      {.member = "media_type", .in = In::Query, .one_of = "movie|tv"},
      {.member = "tmdb_id",
       .in = In::Query,
       .minimum = 1,
       .doc = "With mediaType: each watchlist says whether it holds this title (contains), for "
              "the picker."},
  };
};
BOOST_DESCRIBE_STRUCT(ListWatchlistsInput, (), (media_type, tmdb_id))

struct WatchlistBody {
  // The length is bounded by the rule below. Whether the name is already taken can be told only
  // from the person's other watchlists, so the lists service decides that and its refusal becomes
  // a 422.
  std::string name;
  // Optional and not a plain bool, so that the handler can tell a field left out, which means
  // true, from an explicit false.
  std::optional<bool> remove_watched;
  static constexpr FieldRule api_fields[] = {
      {.member = "name", .min_length = 1, .max_length = 60, .doc = kWatchlistNameDoc},
      {.member = "remove_watched",
       .optional = true,
       .doc = "Remove titles once watched. On when left out."},
  };
};
BOOST_DESCRIBE_STRUCT(WatchlistBody, (), (name, remove_watched))

struct CreateWatchlistInput {
  WatchlistBody body;
};
BOOST_DESCRIBE_STRUCT(CreateWatchlistInput, (), (body))

struct UpdateWatchlistBody {
  // Both members are optional because a PATCH sends only what changes. Unlike creation, no default
  // is applied: a body with just remove_watched false reaches the service with no name, and a body
  // with just a name reaches it with no remove_watched.
  std::optional<std::string> name;
  std::optional<bool> remove_watched;
  static constexpr FieldRule api_fields[] = {
      {.member = "name",
       .optional = true,
       .min_length = 1,
       .max_length = 60,
       .doc = kWatchlistNameDoc},
      {.member = "remove_watched", .optional = true, .doc = "Remove titles once watched."},
  };
};
BOOST_DESCRIBE_STRUCT(UpdateWatchlistBody, (), (name, remove_watched))

struct UpdateWatchlistInput {
  // Comes from the path while the new values come from the body. The handler resolves it through
  // own_watchlist before it looks at the body.
  int64_t id = 0;
  UpdateWatchlistBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The watchlist's ID."}};
};
BOOST_DESCRIBE_STRUCT(UpdateWatchlistInput, (), (id, body))

struct WatchlistIdInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The watchlist's ID."}};
};
BOOST_DESCRIBE_STRUCT(WatchlistIdInput, (), (id))

struct WatchlistTitleDetails {
  // Optional in the schema although some saves need it: only the server can tell whether it
  // already has a record of the title, so the refusal comes when saving.
  std::optional<std::string> title;
  // Has no minimum or maximum in the rules, so by its doc a year such as 1850 is dropped and does
  // not fail the request. The 0 that title_of puts in for a missing year is outside the range as
  // well.
  std::optional<int64_t> year;
  // The empty string title_of uses for a missing path does not have the shape described below, so
  // it cannot be taken for a poster.
  std::optional<std::string> poster_path;
  static constexpr FieldRule api_fields[] = {
      {.member = "title",
       .optional = true,
       .max_length = 300,
       .doc = "Needed for a title the server has no record of: without one the save is "
              "refused."},
      {.member = "year", .optional = true, .doc = "Kept when it is between 1870 and 2100."},
      {.member = "poster_path",
       .optional = true,
       .max_length = 200,
       .doc = "TMDB's poster path, as Requestable.posterPath. Kept only in TMDB's shape: a "
              "slash, then letters, digits, _ or -, then .jpg or .png."},
  };
};
BOOST_DESCRIBE_STRUCT(WatchlistTitleDetails, (), (title, year, poster_path))

struct WatchlistTitlePath {
  // Names one title on one watchlist. Media type and TMDB id belong together, because TMDB numbers
  // movies and shows separately and the same number can stand for one of each.
  int64_t id = 0;
  std::string media_type;
  // The default of 0 is below the minimum of 1 in the rule, so it cannot be mistaken for a real
  // title's id.
  int64_t tmdb_id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The watchlist's ID."},
      {.member = "media_type", .in = In::Path, .one_of = "movie|tv"},
      {.member = "tmdb_id", .in = In::Path, .minimum = 1, .doc = kTmdbIdDoc},
  };
};
BOOST_DESCRIBE_STRUCT(WatchlistTitlePath, (), (id, media_type, tmdb_id))

struct SaveToWatchlistInput {
  int64_t id = 0;
  std::string media_type;
  int64_t tmdb_id = 0;
  // The whole body may be missing, which is enough for a title the server already knows. title_of
  // accepts the empty optional and leaves the details blank.
  std::optional<WatchlistTitleDetails> body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The watchlist's ID."},
      {.member = "media_type", .in = In::Path, .one_of = "movie|tv"},
      {.member = "tmdb_id", .in = In::Path, .minimum = 1, .doc = kTmdbIdDoc},
      {.member = "body", .optional = true},
  };
};
BOOST_DESCRIBE_STRUCT(SaveToWatchlistInput, (), (id, media_type, tmdb_id, body))

struct AnyWatchlistTitlePath {
  // There is no watchlist id, since the removal covers every watchlist of the signed-in person.
  // That is also why the operation declares no 404.
  std::string media_type;
  int64_t tmdb_id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "media_type", .in = In::Path, .one_of = "movie|tv"},
      {.member = "tmdb_id", .in = In::Path, .minimum = 1, .doc = kTmdbIdDoc},
  };
};
BOOST_DESCRIBE_STRUCT(AnyWatchlistTitlePath, (), (media_type, tmdb_id))

struct SaveToOnlyWatchlistInput {
  // The same title fields as SaveToWatchlistInput but no watchlist id: the lists service finds the
  // person's single watchlist or makes one.
  std::string media_type;
  int64_t tmdb_id = 0;
  // Has the same type as in SaveToWatchlistInput, so title_of serves both operations and the
  // details are treated alike.
  std::optional<WatchlistTitleDetails> body;
  static constexpr FieldRule api_fields[] = {
      {.member = "media_type", .in = In::Path, .one_of = "movie|tv"},
      {.member = "tmdb_id", .in = In::Path, .minimum = 1, .doc = kTmdbIdDoc},
      {.member = "body", .optional = true},
  };
};
BOOST_DESCRIBE_STRUCT(SaveToOnlyWatchlistInput, (), (media_type, tmdb_id, body))

// The responses saveToOnlyWatchlist declares of its own: 409 with the
// person's watchlists, and the default problem.
json::object watchlists_conflict_responses(SchemaRegistry& reg);

}  // namespace vc::api
