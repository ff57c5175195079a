// What a change of limits does at once, the dry run before saving, and the
// short summaries of the account list. All of it runs on the admin's
// request: the effects before the answer, so the person's devices have been
// told by the time the admin sees the change saved.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "access/service.h"
#include "access/viewer.h"
#include "api/frame/always.h"
#include "api/frame/deps.h"
#include "api/frame/limits_records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "db/statements.h"

namespace vc::db {
class ContinueWatchingQueries;
class LibraryQueries;
class MediaFileQueries;
class OfflineDownloadQueries;
class PosterQueries;
class TitleQueries;
class UserQueries;
class ViewerLimitQueries;
struct OfflineDownload;
}  // namespace vc::db
namespace vc::events {
class Bus;
}
namespace vc::sorting {
class Articles;
}

namespace vc::api {

// The statements the limits are read and checked with: the library as the
// limits see it, the accounts, the titles the rules name, and the downloads
// and Continue watching entries a change hides.
using LimitsReads = db::Statements<db::LibraryQueries, db::ViewerLimitQueries, db::UserQueries,
                                   db::TitleQueries, db::PosterQueries, db::MediaFileQueries,
                                   db::OfflineDownloadQueries, db::ContinueWatchingQueries>;

// The services the limits routes and the account list use.
struct LimitsDeps {
  LimitsReads queries;
  access::Service& access;
  events::Bus* bus = nullptr;          // absent: changes are not announced
  Always<RunningPlays> plays;          // RunningPlaysOff: plays are not stopped nor counted
  Always<LiveSessions> live_sessions;  // LiveSessionsOff: live TV is not stopped
  std::shared_ptr<SignIn> sign_in;     // for the re-confirmation of changes
  const sorting::Articles* articles = nullptr;
  log::Logger log = log::default_logger();
};

inline constexpr std::string_view kTitleGoneMessage = "This title isn't available any more.";

// After a stored change of the person's limits: stops their plays of titles
// now hidden, revokes their downloads of such titles ("access"), stops their
// live TV when it is now off, then tells only their clients to reload
// (library.changed, libraryId 0). Never fails: when the viewer cannot be
// read it logs and does nothing at all.
void limits_changed(const Context& ctx, const LimitsDeps& d, int64_t person);

// What saving would stop, comparing the person's viewer now with next.
Result<LimitStops> limit_stops(const Context& ctx, const LimitsDeps& d, int64_t person,
                               const access::Viewer& next);

// The dry run for limits (person 0: someone not added yet, no stops).
Result<LimitsCheck> check_limits(const Context& ctx, const LimitsDeps& d, int64_t person,
                                 const access::Limits& limits);

// One summary per limited person; none without the limits service.
Result<std::map<int64_t, LimitSummary>> limit_summaries(const Context& ctx, const LimitsDeps& d);

}  // namespace vc::api
