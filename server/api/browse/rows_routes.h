// The library grid's, Home's and the library rows' operations: the request
// mapped to the catalogue's records, which the answers are as they are.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "api/frame/always.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/home.h"
#include "catalogue/library_counts.h"
#include "catalogue/list_rows.h"
#include "db/statements.h"

namespace vc::access {
class Service;
}
namespace vc::catalogue {
class CatalogueSnapshots;
}
namespace vc::db {
class BrowseQueries;
class CastQueries;
class ChangeCounters;
class ContinueWatchingQueries;
class LibraryQueries;
class MatchQueries;
class MediaFileQueries;
class MediaListQueries;
class OfflineDownloadQueries;
class PosterQueries;
class RelatedQueries;
class SettingsQueries;
class ShowFollowQueries;
class TitleQueries;
class UserQueries;
class WatchStateQueries;
class WatchlistQueries;
}  // namespace vc::db
namespace vc::sorting {
class Articles;
}
namespace vc::screens {
class TonightLink;
}
namespace vc::settings {
class Store;
}

namespace vc::lists {
class Service;
}
namespace vc::livetv {
class Tuners;
}
namespace vc::api {

class Api;

// What the rows area uses.
// The statements the rows read: Home, the libraries' rows and grids, the
// people's marks, and the layouts (as ScreenRowsReads).
using RowsReads =
    db::Statements<db::BrowseQueries, db::CastQueries, db::ContinueWatchingQueries,
                   db::LibraryQueries, db::MatchQueries, db::MediaFileQueries, db::MediaListQueries,
                   db::OfflineDownloadQueries, db::PosterQueries, db::QueryCore, db::RelatedQueries,
                   db::SettingsQueries, db::ShowFollowQueries, db::TitleQueries, db::UserQueries,
                   db::WatchStateQueries, db::WatchlistQueries>;

struct RowsDeps {
  RowsReads queries;
  Clock& clock = system_clock();
  const sorting::Articles* articles = nullptr;  // absent: articles skipped
  // The shared library cards; absent: every request reads the library.
  catalogue::CatalogueSnapshots* snapshots = nullptr;
  log::Logger log = log::default_logger();
  // Home's file totals, kept per count version.
  std::shared_ptr<catalogue::CountsCache> counts = std::make_shared<catalogue::CountsCache>();
  // Where the household's row layouts are kept.
  const settings::Store& settings;
  // The Tonight feature: a Tonight row is offered to whoever has Tonight.
  Always<const screens::TonightLink> tonight;
  // Home's Live TV row is offered only while the tuners list an enabled
  // source; TunersOff lists none, so a server without tuners offers none.
  const livetv::Tuners& live_tv;
  // The list service, never empty: it names the list sources, keeps the
  // list caches while its refresh loop runs and is told which list rows
  // were shown (no_lists in a set without one: no loop, nothing stored).
  std::shared_ptr<lists::Service> lists;
  // The list caches, used only while the service's refresh loop runs.
  std::shared_ptr<catalogue::ListCaches> list_caches = std::make_shared<catalogue::ListCaches>();
  // Set by the first Home anyone asks for: keep_home_warm has done its work.
  std::shared_ptr<std::atomic<bool>> home_asked = std::make_shared<std::atomic<bool>>(false);
};

// The grid, Home and the library rows operations.
void register_rows(Api& api, const RowsDeps& d);

// The watch marks of the request's person (none without one).
Result<std::optional<catalogue::WatchMarks>> request_marks(const Context& ctx, const RowsDeps& d);
// Home's data as the request's person and viewer see it (an admin seeing
// as someone gets no Continue watching), with the given switches.
Result<catalogue::HomeData> request_home(const Context& ctx, const RowsDeps& d,
                                         const std::optional<catalogue::WatchMarks>& marks,
                                         const catalogue::RowWants& wants);
// The most accounts whose Home warm_home builds ahead: a household's, so
// a server with many accounts does not spend its start-up on them.
inline constexpr size_t kWarmHomePeople = 16;
// Home built once ahead of the first requests and dropped: as nobody (its
// file totals counted and kept) and, in the fixed shape a first Home asks
// for, as each of the kWarmHomePeople most recently active accounts with
// the viewer `limits` gives them (their Continue watching, watch marks
// and finished episodes read), the most recent last. So the statements a
// person's Home runs are prepared and the pages they read are cached
// before anyone asks.
// A stop while warming is no failure.
Status warm_home(const Context& ctx, const RowsDeps& d, access::Service& limits);
// How often keep_home_warm looks at the commits: how long they must have
// stopped before it first warms Home again.
inline constexpr Duration kHomeWarmTick = std::chrono::milliseconds(250);
// The longest it waits for them to stop; each warm-up doubles the wait.
inline constexpr Duration kHomeWarmLongestQuiet = std::chrono::seconds(8);
// Where the commits stood when warm_home ran at start-up.
struct HomeWarmMark {
  uint64_t commits = 0;   // ChangeCounters::commits()
  uint64_t sessions = 0;  // the sessions table's counter
  static HomeWarmMark of(const db::ChangeCounters& c);
};
// What warm_home cached keeps only until a commit: one through another
// connection empties the page cache of the connection the warm-up left
// Home's pages in, and a start-up scan's commits come after the warm-up.
// Until someone comes (the first Home is asked for, someone signs in or a
// stored session is used again: the sessions table changes) or `lasting`
// has passed, this runs warm_home again whenever commits came since the
// last warm-up and then stopped for a while: a tick at first, so a person
// who comes soon after a start-up scan finds Home warm, and twice as long
// after each warm-up, so a scan that pauses between its writes is not
// followed by a warm-up at every pause. A stop is no failure.
Status keep_home_warm(const Context& ctx, const RowsDeps& d, access::Service& limits,
                      const db::ChangeCounters& commits, HomeWarmMark warmed, Duration lasting);
// One library's rows as the request's person and viewer see them.
Result<catalogue::LibraryRows> request_library_rows(
    const Context& ctx, const RowsDeps& d, const std::optional<catalogue::WatchMarks>& marks,
    const catalogue::RowWants& wants, const db::Library& library);

}  // namespace vc::api
