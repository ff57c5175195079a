// A cast member's page (every title of the library with that TMDB person
// in the billed cast) and the rows at the end of a movie's or show's page
// (its collection and More like this). Read-only; a title whose related
// data are stale asks the refresher for them and never waits.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "db/browse_queries.h"
#include "db/cast_queries.h"
#include "db/continue_watching_queries.h"
#include "db/poster_queries.h"
#include "db/related_queries.h"
#include "db/statements.h"
#include "db/watch_state_queries.h"
#include "db/watchlist_queries.h"

namespace vc::related {
class Refresher;
}
namespace vc::sorting {
class Articles;
}
namespace vc::catalogue {
class CatalogueSnapshots;
}

namespace vc::api {

// What the people and related-titles areas use.
struct RelatedDeps {
  db::Statements<db::RelatedQueries, db::BrowseQueries, db::CastQueries, db::PosterQueries,
                 db::WatchStateQueries, db::ContinueWatchingQueries, db::WatchlistQueries>
      queries;
  Clock& clock;
  // The related-titles refresher (no_refresher: stale titles are not
  // refetched).
  related::Refresher& refresher;
  // The server-wide article switch; absent: leading articles are left out.
  const sorting::Articles* articles = nullptr;
  // The shared library snapshots; absent: watch counts come from the database.
  catalogue::CatalogueSnapshots* snapshots = nullptr;
};

struct PersonDetail;
// A cast member's titles that the request's viewer may see; 404 when none.
Result<PersonDetail> person_detail(const Context& ctx, const RelatedDeps& d, int64_t person_id);

}  // namespace vc::api
