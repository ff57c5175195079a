/*
 * Registers two admin operations that pass a season or a list of its episodes on to Sonarr, one to
 * search for files and one to set monitoring. Both handlers first go through sonarr_item, which
 * checks the caller and then builds the show's title with library_show_item. The title and the
 * season then go to the integration service, whose errors are turned into API errors by
 * integration_error.
 */
#include "api/requests_routes.h"

#include "api/integrations_routes.h"
#include "api/operation.h"
#include "api/problem.h"
#include "api/registrars.h"
#include "db/queries.h"
#include "integrations/service.h"
#include "library/library.h"

namespace vc::api {
namespace {

struct SonarrItem {
  integrations::LocalTitle title;
  // Borrowed, not owned. Both handlers dereference it unchecked, so sonarr_item may succeed only
  // with a service set.
  integrations::Service* service = nullptr;
};

// The admin, then the show as Sonarr is asked about it.
Result<SonarrItem> sonarr_item(const Context& ctx, const RequestsDeps& d, int64_t show_id) {
  // Runs before the show is read, so a refused caller learns nothing about which show ids exist.
  Requester r = TRY(requester(ctx, Wanted::Admin, d.service));
  auto title = library_show_item(ctx, d.queries, show_id);
  if (!title) {
    if (title.error().is(ErrorKind::NotFound)) return fail(problem(404, "show not found"));
    return fail(std::move(title).error());
  }
  return SonarrItem{.title = std::move(*title), .service = r.service};
}

}  // namespace

Result<integrations::LocalTitle> library_show_item(const Context& ctx, const db::Queries& q,
                                                   int64_t show_id) {
  auto show = q.get_show(ctx, show_id);
  if (!show) return fail(Error::not_found("show not found"));
  auto lib = q.get_library(ctx, show->library_id);
  if (!lib) return fail(Error::not_found("show not found"));
  auto roots = library::roots(ctx, q, *lib);
  if (!roots) return fail(Error::not_found("show not found"));
  integrations::LocalTitle out{.roots = std::move(*roots), .tmdb_id = show->tmdb_id};
  // Without files the TMDB id alone may still find the show.
  out.paths = q.list_show_file_paths(ctx, show_id).value_or(std::vector<std::string>{});
  return out;
}

// The handlers copy d, but the copy still holds a reference and a raw pointer, so the queries and
// the service must outlive the registered operations.
void register_requests(Api& api, const RequestsDeps& d) {
  api.op<SearchEpisodesInput, NoBody>(
      {.method = "POST",
       .path = "/api/shows/{id}/search",
       .id = "searchMissingEpisodes",
       .summary = "Have Sonarr look for a season's or some episodes' files now",
       .description = "Monitors the episodes first, since Sonarr only grabs monitored ones.",
       .tags = {"requests"},
       .access = Access::Admin,
       .status = 202,
       .errors = {403, 404, 422, 502, 503}},
      [d](Call& call, const SearchEpisodesInput& in) -> Result<NoBody> {
        SonarrItem item = TRY(sonarr_item(call.ctx(), d, in.id));
        // The episode list is passed on as it came: a body of {"season": 2} leaves it empty and
        // means all of season 2, while "episodes": [3, 4] limits the search to those two.
        if (auto st = item.service->search_missing(call.ctx(), in.body.season, in.body.episodes,
                                                   item.title);
            !st)
          return fail(integration_error(st.error()));
        return NoBody{};
      });
  api.op<MonitorEpisodesInput, NoBody>(
      {.method = "POST",
       .path = "/api/shows/{id}/monitor",
       .id = "monitorEpisodes",
       .summary = "Monitor or unmonitor a season or some episodes in Sonarr",
       .tags = {"requests"},
       .access = Access::Admin,
       .errors = {403, 404, 422, 502, 503}},
      [d](Call& call, const MonitorEpisodesInput& in) -> Result<NoBody> {
        SonarrItem item = TRY(sonarr_item(call.ctx(), d, in.id));
        if (auto st = item.service->set_monitored(call.ctx(), in.body.season, in.body.episodes,
                                                  in.body.monitored, item.title);
            !st)
          return fail(integration_error(st.error()));
        return NoBody{};
      });
}

}  // namespace vc::api
