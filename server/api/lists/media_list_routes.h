// The media list routes: the lists a person sees (their own and the
// household's), made, read, changed, deleted and fetched again on request,
// and the sources lists are made from. Who may see a list is
// api::visible_list; who may change one is the list's owner, or an admin
// (where admin work is allowed) for a household list. The list service
// checks and fetches; these routes decide who may, count the lists
// against their limits and announce lists.changed.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/list_entries.h"
#include "catalogue/list_rows.h"
#include "catalogue/title_order.h"
#include "db/statements.h"
#include "lists/fetch_limits.h"
#include "lists/model.h"
#include "memo/memo.h"

namespace vc::db {
class BrowseQueries;
class ContinueWatchingQueries;
class LibraryQueries;
class MediaListQueries;
class PosterQueries;
class RequestQueries;
class ShowFollowQueries;
class WatchStateQueries;
class WatchlistQueries;
}  // namespace vc::db
namespace vc::events {
class Bus;
}
namespace vc::integrations {
class RequestDesk;
}
namespace vc::lists {
class Service;
}
namespace vc::sorting {
class Articles;
}
namespace vc::tmdb {
class Client;
}

namespace vc::api {

// The most lists the server keeps and one person may make (watchlists and
// Tonight lists count against neither).
inline constexpr int64_t kMostServerLists = 200;
inline constexpr int64_t kMostOwnLists = 25;

struct MediaListGenre {
  int64_t id = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(MediaListGenre, (), (id, name))

// What the list routes keep between requests, made once with the API: the
// fetch limits, the row caches of the list counts, TMDB's genres (24
// hours, one flight per media type) and the fetched previews (5 minutes,
// 64 of them, one flight per preview key), shared by everybody: what each
// person may see is applied after them.
struct ListsState {
  explicit ListsState(Clock* clock = nullptr)
      : fetches({.clock = clock}),
        previews(std::chrono::minutes(5), 64, clock ? *clock : system_clock()) {}
  lists::FetchLimits fetches;
  catalogue::ListCaches caches;
  memo::Map<std::string, std::vector<MediaListGenre>> genres{std::chrono::hours(24), 4};
  memo::Map<std::string, std::shared_ptr<const lists::FetchResult>> previews;
  // After the maps their loads fill.
  memo::Group genre_flights{std::chrono::seconds(30)};
  memo::Group preview_flights{std::chrono::seconds(60)};
};

// The preview cache's key of a source's options: kind, media type, limit,
// the stored options and the SHA-256 of an import's text (never the text).
std::string preview_key(std::string_view kind, std::string_view media_type, int64_t limit,
                        const lists::Params& params);

struct MediaListsDeps {
  // The lists, their entries' cards and the person's marks.
  db::Statements<db::WatchStateQueries, db::ContinueWatchingQueries, db::WatchlistQueries,
                 db::LibraryQueries, db::ShowFollowQueries, db::PosterQueries, db::BrowseQueries,
                 db::MediaListQueries, db::RequestQueries>
      queries;
  // The list service; the one the server runs, or no_lists (every list
  // stored or fetched is refused), never empty.
  std::shared_ptr<lists::Service> lists;
  // Who may request what, for the entries' request states; a server
  // without integrations gives integrations::Off, and no entry has one.
  integrations::RequestDesk& requests;
  events::Bus* bus = nullptr;  // absent: lists.changed is not published
  Clock& clock;
  log::Logger log;
  const tmdb::Client& tmdb;  // without a key: no genres
  const sorting::Articles* articles = nullptr;
  // The people's kept watch counts, for the marks; absent: read each time.
  catalogue::CatalogueSnapshots* snapshots = nullptr;
  std::shared_ptr<ListsState> state = std::make_shared<ListsState>();
};

struct MediaListSource {
  std::string kind;
  std::string chart;
  std::string ref;
  std::vector<int64_t> genres;
  int64_t year_from = 0;
  int64_t year_to = 0;
  double min_rating = 0;
  int64_t min_votes = 0;
  std::string language;
  std::string sort_by;
  int64_t library_id = 0;
  std::string sort;
  std::string filter;
  std::string genre;
  int64_t decade = 0;
  std::string text;
  std::string format;
  static constexpr json::FieldOption json_options[] = {
      {"chart", json::kOmitEmpty},     {"ref", json::kOmitEmpty},
      {"genres", json::kOmitEmpty},    {"year_from", json::kOmitEmpty},
      {"year_to", json::kOmitEmpty},   {"min_rating", json::kOmitEmpty},
      {"min_votes", json::kOmitEmpty}, {"language", json::kOmitEmpty},
      {"sort_by", json::kOmitEmpty},   {"library_id", json::kOmitEmpty},
      {"sort", json::kOmitEmpty},      {"filter", json::kOmitEmpty},
      {"genre", json::kOmitEmpty},     {"decade", json::kOmitEmpty},
      {"text", json::kOmitEmpty},      {"format", json::kOmitEmpty},
  };
  static constexpr FieldRule api_fields[] = {
      {.member = "kind",
       .one_of = "tmdb|mdblist|library|import|watchlist|tonight",
       .doc = "Where the titles come from; watchlist and tonight only in replies."},
      {.member = "chart", .optional = true, .doc = "tmdb: one of getMediaListSources' charts."},
      {.member = "ref",
       .optional = true,
       .max_length = 200,
       .doc = "tmdb list or collection: its TMDB id or link; mdblist: the list's id, user/name "
              "or its link."},
      {.member = "genres",
       .optional = true,
       .max_items = 10,
       .doc = "tmdb discover: TMDB genre ids, all of which must match."},
      {.member = "year_from", .optional = true, .minimum = 0, .maximum = 3000},
      {.member = "year_to", .optional = true, .minimum = 0, .maximum = 3000},
      {.member = "min_rating", .optional = true, .minimum = 0, .maximum = 10},
      {.member = "min_votes", .optional = true, .minimum = 0},
      {.member = "language",
       .optional = true,
       .max_length = 8,
       .doc = "tmdb discover: original language, ISO 639-1."},
      {.member = "sort_by",
       .optional = true,
       .doc = "tmdb discover: popularity (default), rating, votes or newest."},
      {.member = "library_id", .optional = true, .doc = "library: the library to filter."},
      {.member = "sort", .optional = true},
      {.member = "filter", .optional = true},
      {.member = "genre", .optional = true, .doc = "library: one of the library's genres."},
      {.member = "decade", .optional = true, .doc = "library: such as 1990."},
      {.member = "text",
       .optional = true,
       // Past 1 MiB the import itself refuses in words; this bounds only the body.
       .max_length = 8388608,
       .doc = "import, when making the list: the pasted text or file, at most 1 MiB; never "
              "sent back."},
      {.member = "format",
       .optional = true,
       .doc = "import, in replies: what the text was read as: imdb, letterboxd or lines."},
  };
};
BOOST_DESCRIBE_STRUCT(MediaListSource, (),
                      (kind, chart, ref, genres, year_from, year_to, min_rating, min_votes,
                       language, sort_by, library_id, sort, filter, genre, decade, text, format))

// One list as clients see it.
struct MediaList {
  int64_t id = 0;
  std::string name;
  std::string media_type;
  MediaListSource source;
  std::string owner;  // "me" or "everyone"
  bool can_edit = false;
  std::string screen;
  int64_t limit = 0;
  int64_t entries = 0;
  int64_t in_library = 0;
  int64_t not_found = 0;
  bool fetching = false;
  std::optional<Time> fetched_at;
  std::optional<Time> next_fetch_at;
  std::string error;
  std::optional<Time> error_at;
  Time created_at;
  Time updated_at;
  std::string source_name;
  std::string source_url;
  bool remove_watched = false;
  static constexpr json::FieldOption json_options[] = {
      {"not_found", json::kOmitEmpty},     {"fetched_at", json::kOmitEmpty},
      {"next_fetch_at", json::kOmitEmpty}, {"error", json::kOmitEmpty},
      {"error_at", json::kOmitEmpty},      {"source_name", json::kOmitEmpty},
      {"source_url", json::kOmitEmpty},
  };
  static constexpr FieldRule api_fields[] = {
      {.member = "owner", .one_of = "me|everyone"},
      {.member = "can_edit", .doc = "The person may rename, change, share or delete it."},
      {.member = "limit", .doc = "Most entries it keeps."},
      {.member = "entries", .doc = "Entries the person may see."},
      {.member = "in_library", .doc = "Of those, entries the library has now."},
      {.member = "not_found", .doc = "Imported entries TMDB could not find."},
      {.member = "fetching", .doc = "A fetch of it runs now."},
      {.member = "next_fetch_at", .doc = "tmdb and mdblist lists only."},
      {.member = "error",
       .doc = "Why the last fetch failed; the list keeps its last good entries."},
      {.member = "source_name", .doc = "The words after From in its row's line."},
      {.member = "source_url", .doc = "The list's page at its source, when it has one."},
      {.member = "remove_watched", .doc = "Watchlists only."},
  };
};
BOOST_DESCRIBE_STRUCT(MediaList, (),
                      (id, name, media_type, source, owner, can_edit, screen, limit, entries,
                       in_library, not_found, fetching, fetched_at, next_fetch_at, error, error_at,
                       created_at, updated_at, source_name, source_url, remove_watched))

struct MediaListItems {
  std::vector<MediaList> items;
  static constexpr FieldRule api_fields[] = {
      {.member = "items", .doc = "The person's own lists, then the household's."}};
};
BOOST_DESCRIBE_STRUCT(MediaListItems, (), (items))

struct MediaListBody {
  std::string name;
  std::string media_type;
  MediaListSource source;
  std::string screen;
  std::optional<int64_t> limit;
  std::optional<bool> shared;
  static constexpr FieldRule api_fields[] = {
      {.member = "name", .min_length = 1, .max_length = 80},
      {.member = "media_type", .one_of = "movie|tv|all"},
      {.member = "screen", .doc = "Where its row first shows: home or library-<id>."},
      {.member = "limit",
       .optional = true,
       .minimum = 1,
       .maximum = 250,
       .doc = "Most entries kept; 50 when left out."},
      {.member = "shared",
       .optional = true,
       .doc = "Admins: a list for everyone in the household."},
  };
};
BOOST_DESCRIBE_STRUCT(MediaListBody, (), (name, media_type, source, screen, limit, shared))

struct CreateMediaListInput {
  MediaListBody body;
};
BOOST_DESCRIBE_STRUCT(CreateMediaListInput, (), (body))

struct UpdateMediaListBody {
  std::optional<std::string> name;
  std::optional<MediaListSource> source;
  std::optional<int64_t> limit;
  std::optional<bool> shared;
  static constexpr FieldRule api_fields[] = {
      {.member = "name", .optional = true, .min_length = 1, .max_length = 80},
      {.member = "source",
       .optional = true,
       .doc = "The whole source, replaced; the list is fetched again."},
      {.member = "limit", .optional = true, .minimum = 1, .maximum = 250},
      {.member = "shared", .optional = true, .doc = "Admins only."},
  };
};
BOOST_DESCRIBE_STRUCT(UpdateMediaListBody, (), (name, source, limit, shared))

struct MediaListIdInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path, .doc = "List ID."}};
};
BOOST_DESCRIBE_STRUCT(MediaListIdInput, (), (id))

struct UpdateMediaListInput {
  int64_t id = 0;
  UpdateMediaListBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path, .doc = "List ID."}};
};
BOOST_DESCRIBE_STRUCT(UpdateMediaListInput, (), (id, body))

struct MediaListSourceKind {
  std::string kind;
  std::string name;
  bool ready = false;
  std::string reason;
  std::vector<std::string> charts;
  static constexpr json::FieldOption json_options[] = {{"reason", json::kOmitEmpty},
                                                       {"charts", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(MediaListSourceKind, (), (kind, name, ready, reason, charts))

struct MediaListSources {
  std::vector<MediaListSourceKind> sources;
  std::vector<MediaListGenre> movie_genres;
  std::vector<MediaListGenre> tv_genres;
  int64_t lists = 0;
  int64_t max_lists = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "lists", .doc = "The person's own lists, watchlists and Tonight left out."},
      {.member = "max_lists", .doc = "Most lists one person may make."},
  };
};
BOOST_DESCRIBE_STRUCT(MediaListSources, (), (sources, movie_genres, tv_genres, lists, max_lists))

struct ListMediaListEntriesInput {
  int64_t id = 0;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
  std::optional<std::string> sort;
  std::optional<std::string> media_type;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "List ID."},
      {.member = "limit",
       .in = In::Query,
       .minimum = 1,
       .maximum = 250,
       .doc = "100 when left out."},
      {.member = "offset", .in = In::Query, .minimum = 0},
      {.member = "sort",
       .in = In::Query,
       .one_of = "added|title|released",
       .doc = "From API level 33."},
      {.member = "media_type", .in = In::Query, .one_of = "movie|tv", .doc = "From API level 33."},
  };
};
BOOST_DESCRIBE_STRUCT(ListMediaListEntriesInput, (), (id, limit, offset, sort, media_type))

struct MediaListEntries {
  std::vector<catalogue::MediaListEntry> items;
  int64_t total = 0;
  int64_t in_library = 0;
  int64_t limit = 0;
  int64_t offset = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "total", .doc = "Entries after hiding and the media type filter."},
      {.member = "in_library", .doc = "Of those, entries with a library item."},
  };
};
BOOST_DESCRIBE_STRUCT(MediaListEntries, (), (items, total, in_library, limit, offset))

struct PreviewMediaListBody {
  std::string media_type;
  MediaListSource source;
  std::optional<int64_t> limit;
  static constexpr FieldRule api_fields[] = {
      {.member = "media_type", .one_of = "movie|tv|all"},
      {.member = "limit",
       .optional = true,
       .minimum = 1,
       .maximum = 250,
       .doc = "Most entries the list would keep; 50 when left out."},
  };
};
BOOST_DESCRIBE_STRUCT(PreviewMediaListBody, (), (media_type, source, limit))

struct PreviewMediaListInput {
  PreviewMediaListBody body;
};
BOOST_DESCRIBE_STRUCT(PreviewMediaListInput, (), (body))

struct MediaListPreview {
  std::vector<catalogue::MediaListEntry> items;
  int64_t total = 0;
  int64_t in_library = 0;
  int64_t not_found = 0;
  std::string format;
  bool unread = false;
  static constexpr json::FieldOption json_options[] = {
      {"not_found", json::kOmitEmpty}, {"format", json::kOmitEmpty}, {"unread", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "items", .doc = "The first 50 entries."},
      {.member = "total", .doc = "Entries the list would keep, as far as the person may see them."},
      {.member = "in_library", .doc = "Of those, entries the library has."},
      {.member = "not_found", .doc = "Imported entries TMDB could not find."},
      {.member = "format", .doc = "Imports: imdb, letterboxd or lines."},
      {.member = "unread",
       .doc = "Imports: the text names more than the 250 titles an import reads; those after "
              "the 250th were not read."},
  };
};
BOOST_DESCRIBE_STRUCT(MediaListPreview, (), (items, total, in_library, not_found, format, unread))

// Keeps the entries of the media type (empty: all), in their order.
void entries_of_type(std::vector<catalogue::MediaListEntry>& entries, std::string_view media_type);
// Sorts stably: "title" by the title order's form, ascending; "released"
// by release date text (else the four-digit year), newest first, undated
// last; anything else leaves the order.
void sort_entries(std::vector<catalogue::MediaListEntry>& entries, std::string_view sort,
                  const catalogue::TitleOrder& order);

void register_media_lists(Api& api, const MediaListsDeps& d);

}  // namespace vc::api
