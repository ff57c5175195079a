// The browse pages: a library's movies and shows, one movie, show or
// season; a movie library's collections; a title's copies by TMDB id; and
// the conversions of stored titles and files that search and other areas
// share. Every list filters by the viewer's visible titles in the query and
// every page tests its one title against the viewer, answering a hidden
// title exactly as a missing one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/frame/always.h"
#include "api/frame/file_views.h"
#include "api/frame/title_records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "db/library_queries.h"
#include "db/media_file_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"
#include "tmdb/records.h"

namespace vc::dvr {
class Household;
}
namespace vc::db {
class BrowseQueries;
class ContinueWatchingQueries;
class FileItemQueries;
class IntegrationQueries;
class LibraryQueries;
class MediaFileQueries;
class RelatedQueries;
class SearchQueries;
class ShowFollowQueries;
class TitlePageQueries;
class TitleQueries;
class TrackQueries;
class WatchStateQueries;
class WatchlistQueries;
}  // namespace vc::db
namespace vc::ratings {
class Service;
}
namespace vc::sorting {
class Articles;
}

namespace vc::catalogue {
class CatalogueSnapshots;
}
namespace vc::integrations {
class TitleStates;
class TitleRequests;
}  // namespace vc::integrations

namespace vc::api {

// The statements the title pages, lists and collections are read with.
using BrowseReads = db::Statements<db::TitleQueries, db::TitlePageQueries, db::SearchQueries,
                                   db::BrowseQueries, db::LibraryQueries, db::WatchStateQueries,
                                   db::ContinueWatchingQueries, db::ShowFollowQueries,
                                   db::IntegrationQueries, db::RelatedQueries, db::MediaFileQueries,
                                   db::FileItemQueries, db::TrackQueries, db::WatchlistQueries>;
// What a title is marked with: the person's watch states and the shows' counts.
using TitleMarkReads = db::Statements<db::SearchQueries, db::BrowseQueries>;

// What the browse areas use.
struct BrowseDeps {
  BrowseReads queries;
  Clock& clock;
  // The server-wide article switch; absent: leading articles are left out.
  const sorting::Articles* articles = nullptr;
  // Whether YouTube trailers are on; absent (no trailer refresher): none.
  Always<bool()> you_tube;  // false without trailers
  // The shared library snapshots; absent: the pages are chosen and counted
  // by the database.
  catalogue::CatalogueSnapshots* snapshots = nullptr;
  // The review scores; absent: title pages send none of their own.
  ratings::Service* ratings = nullptr;
  // What Radarr and Sonarr say of a title; a server without integrations
  // gives integrations::Off, and pages carry no managedBy, download or
  // monitored.
  integrations::TitleStates& titles;
  // The requests people made of titles; integrations::Off knows none.
  integrations::TitleRequests& requests;
  // Where recorded files came from; RecordingsOff made none, so without a
  // recorder no file view says it.
  const dvr::Household& recordings;
};

// The stored rows as the API shows them; neither fails.
Movie movie_from_db(const db::Movie& m);
Show show_from_db(const db::Show& s);
// The stored cast list; unreadable text is the empty list.
std::vector<people::Credit> credits(std::string_view stored);
// The stored crew list; unreadable text is the empty list.
std::vector<people::CrewMember> crew(std::string_view stored);

// A movie's present trailer files: those beside it first, then those in a
// "trailers" folder, each group in path order.
Result<std::vector<MovieTrailer>> file_trailers(const Context& ctx, const db::MediaFileQueries& q,
                                                int64_t movie_id);
// The YouTube trailers of the stored trailers text, while they are on.
std::vector<MovieTrailer> movie_trailers(std::string_view stored, const BrowseDeps& d);
// The person's remembered track choice for a show; none when none is stored.
Result<std::optional<ShowTracks>> show_tracks(const Context& ctx, const db::TrackQueries& q,
                                              int64_t person, int64_t show_tmdb_id);

// A stored collection's films in release order (dated first, by date; the
// undated keep their stored order); unreadable text is the empty list.
std::vector<tmdb::CollectionPart> collection_parts(std::string_view stored);
// The library's movies of the collection that the viewer may see.
Result<std::vector<int64_t>> collection_movie_ids(const Context& ctx, const db::RelatedQueries& q,
                                                  int64_t library_id, int64_t collection_id);
// The collection block of a movie page; none for a movie in no collection.
Result<std::optional<MovieCollection>> movie_collection(
    const Context& ctx, db::Statements<db::RelatedQueries, db::BrowseQueries> q,
    const db::Movie& m);

// Sets the signed-in person's watch fields on titles as search results
// carry them: watched and progress on movies; watched, unwatchedCount and
// seasonCount on shows. Nothing without a person.
// A show's episodes and seasons with a present file, as its card counts
// them; by show id.
struct ShowCounts {
  int64_t episodes = 0;
  int64_t seasons = 0;
};
using ShowCountsMap = std::unordered_map<int64_t, ShowCounts>;
// With known (every show's counts, a show absent having none) the counts
// are not read again; with finished (the person's finished episodes with a
// present file by show, every show's, a show absent having none) neither
// are those.
Status mark_titles(const Context& ctx, TitleMarkReads q, std::span<Movie> movies,
                   std::span<Show> shows, const ShowCountsMap* known = nullptr,
                   const std::unordered_map<int64_t, int64_t>* finished = nullptr);

}  // namespace vc::api
