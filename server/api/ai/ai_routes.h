// The AI part of the API every AI route shares: the status route that tells
// a signed-in person which AI features they have, the registration of the
// AI route groups in their order, and the status sign-in replies carry.
// Who asks and how a gateway failure answers are api/frame/ai_outcome.h.
#pragma once

#include <functional>
#include <memory>

#include "ai/gateway.h"
#include "aiviewing/tracks.h"
#include "api/frame/always.h"
#include "auth/service.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "db/statements.h"

namespace vc::events {
class Bus;
}
namespace vc::matching {
class FindMatches;
}
namespace vc::db {
class BrowseQueries;
class CastQueries;
class ContinueWatchingQueries;
class LibraryQueries;
class MatchQueries;
class MediaFileQueries;
class MediaListQueries;
class OfflineDownloadQueries;
class PosterQueries;
class QueryCore;
class RequestQueries;
class SearchQueries;
class ShowFollowQueries;
class TitleQueries;
class WatchlistQueries;
class WatchStateQueries;
}  // namespace vc::db
namespace vc::catalogue {
class CatalogueSnapshots;
}
namespace vc::sorting {
class Articles;
}
namespace vc::integrations {
class RequestDesk;
}
namespace vc::tmdb {
class Client;
}
namespace vc::aiviewing {
class TonightFeature;
class ViewingState;
}  // namespace vc::aiviewing
namespace vc::ai {
class Settings;
}

namespace vc::api {

class SignIn;

// Everything the AI routes read and write: Ask's libraries, cards, marks,
// cast and search (AskReads), Tonight's lists and what it keeps, a recap's
// and a scene's file, titles and downloads, the library copies of a title
// looked up for request, Find matches' libraries and the admin page's
// counts; the statements the features write in place run on the core.
using AiReads =
    db::Statements<db::LibraryQueries, db::BrowseQueries, db::CastQueries, db::PosterQueries,
                   db::SearchQueries, db::WatchStateQueries, db::ContinueWatchingQueries,
                   db::WatchlistQueries, db::RequestQueries, db::MediaListQueries,
                   db::ShowFollowQueries, db::OfflineDownloadQueries, db::MediaFileQueries,
                   db::TitleQueries, db::MatchQueries, db::QueryCore>;

struct AiDeps {
  // The AI gateway; over ai::Off every feature answers as off.
  Always<ai::Gateway> gateway;
  // The AI settings as the admin's pages and a person's own change them: the
  // core, or AiSetupOff, where a person's page is off and their changes
  // answer 403 ai-unavailable, the admin's pages 503.
  Always<ai::Settings> settings;
  // Confirms a sign-in for the admin's key and switch-on changes; absent:
  // nobody away from the admin networks passes.
  std::shared_ptr<SignIn> sign_in;
  // Find matches, or MatchingOff on a server without it.
  matching::FindMatches& matching;
  // The libraries Find matches reads, the counts of the admin's page, and
  // what the viewing features read and keep.
  AiReads queries;
  events::Bus* bus = nullptr;  // library.changed after an accept; may be absent
  // The viewing features' shared state (recaps in flight): the server's, or
  // a set's own whose jobs nothing waits for.
  Always<aiviewing::ViewingState> viewing;
  // The library cards Ask reads; absent: each library is read per question.
  catalogue::CatalogueSnapshots* snapshots = nullptr;
  const sorting::Articles* articles = nullptr;  // absent: articles skipped
  Clock* clock = nullptr;                       // the system clock when empty
  // A file's subtitle tracks for a recap's dialogue (the set's, which reads
  // none without a converter).
  aiviewing::SceneTracksOf scene_tracks;
  // Where the viewing features' warnings go.
  log::Logger log = log::default_logger();
  // Tonight over the services above (tonight_of), the one Home's rows use.
  Always<aiviewing::TonightFeature> tonight;
  // The request service and TMDB through which Ask and Tonight offer titles
  // the library lacks; with integrations::Off or without TMDB none is
  // offered.
  integrations::RequestDesk& requests;
  const tmdb::Client* tmdb = nullptr;
};

// The gateway's change callback over the bus: ai.changed (an empty
// object) to that person alone, privately, or to everyone for 0. Without a
// bus it does nothing.
std::function<void(int64_t user_id)> ai_changed_publisher(events::Bus* bus);

}  // namespace vc::api
