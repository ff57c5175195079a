/*
 * Registers the operations for finding and requesting titles, handling the admins' Inbox,
 * reporting problems and having Sonarr search or monitor episodes. Apart from the options, a
 * handler first settles who asks through requester(), then works through the request desk and
 * turns its errors into HTTP problems. Search and look-up ask Seerr when it is connected and TMDB
 * otherwise, and both paths end in the same viewer filter and watchlist marks. Titles hidden from
 * a viewer are dropped from lists or answered as missing ones.
 */
#include "api/integrations/requests_routes.h"

#include <fmt/format.h>

#include <unordered_map>

#include "api/frame/auth_guards.h"
#include "api/frame/operation.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "api/integrations/integrations_routes.h"
#include "catalogue/watchlists.h"
#include "db/queries.h"
#include "dvr/service.h"
#include "integrations/service.h"
#include "integrations/tmdb_search.h"
#include "library/library.h"
#include "offline/access.h"
#include "settings/store.h"
#include "tmdb/client.h"

namespace vc::api {
namespace {

// The cut is made before the viewer filter, so a limited viewer may get fewer than 20 results even
// when more titles matched.
constexpr size_t kSearchCut = 20;
constexpr std::string_view kNoTmdbKey = "this server has no TMDB key";

// Names the source that was, or would have been, asked. It also serves for titles the viewer may
// not see, so its text has to stay the same as the one for a title that is really missing.
Error no_such_item(const integrations::RequestDesk& service) {
  return problem(404, service.seerr() ? "Seerr has no such item" : "TMDB has no such item");
}

// Only TMDB's own "not found" is a 404; any other failure counts as TMDB being out of reach and
// keeps its message.
Error tmdb_error(const Error& err) {
  if (err.is(tmdb::kErrNotFound)) return problem(404, "TMDB has no such item");
  return problem(502, "could not reach TMDB: " + err.message());
}

// Checked before TMDB is called, so a missing key is a 503 that names the cause and not a 502
// about an unreachable TMDB.
Status tmdb_ready(const tmdb::Client& client) {
  if (client.key().empty()) return fail(problem(503, std::string(kNoTmdbKey)));
  return ok();
}

// The watchlist marks of the signed-in person.
Status mark_watchlisted(const Context& ctx, const db::WatchlistQueries& q, int64_t person,
                        std::vector<Requestable>& items) {
  // Nothing to mark, so the watchlist is not read.
  if (items.empty()) return ok();
  // Loaded once for the whole list. The look-up takes the media type with the id because TMDB
  // numbers movies and shows separately: a movie and a show can have the same id.
  const catalogue::Watchlisted marks = TRY(catalogue::load_watchlisted(ctx, q, person));
  for (auto& it : items) it.watchlisted = marks.has(it.media_type, it.tmdb_id);
  return ok();
}

// The one item of a look-up after the viewer filter and the marks.
Result<Requestable> shown_item(const Context& ctx, const RequestsDeps& d, int64_t person,
                               Requestable item) {
  // The filter works on lists, so the item travels as a list of one.
  std::vector<Requestable> one;
  one.push_back(std::move(item));
  one = TRY(requestables_for_viewer(ctx, d.queries, std::move(one)));
  // An emptied list means the viewer may not see the title. It gets the same 404 as an unknown
  // one, which keeps its existence hidden.
  if (one.empty()) return fail(no_such_item(d.service));
  TRY(mark_watchlisted(ctx, d.queries, person, one));
  return std::move(one.front());
}

// A title Seerr knows, with its state.
Requestable seerr_requestable(const Context& ctx, const db::RequestQueries& q,
                              const integrations::SeerrFound& f) {
  // Copies what Seerr tells about the title; lay_state() then adds the state worked out from
  // Seerr's answer and the local requests. Seasons are not filled here: the look-up adds them for
  // shows, the search leaves them out.
  Requestable out{.media_type = f.media_type,
                  .tmdb_id = f.tmdb_id,
                  .title = f.title,
                  .year = f.year,
                  .overview = f.overview,
                  .poster_path = f.poster_path};
  lay_state(out, integrations::seerr_state(ctx, q, f));
  return out;
}

// A missing request can surface as the service's kNotFound or as the database's kNoRows; both
// become a 404 with the caller's text. Other errors get the general integration answer.
Error request_not_found(const Error& err, std::string_view text) {
  if (err.is(integrations::kNotFound) || err.is(db::kNoRows))
    return problem(404, std::string(text));
  return integration_error(err);
}

// The admin, then the show as Sonarr is asked about it.
Result<integrations::LocalTitle> sonarr_item(const Context& ctx, const RequestsDeps& d,
                                             int64_t show_id) {
  // The admin check comes before the show is read, so others cannot learn from the answer whether
  // a show id exists.
  TRY(requester(ctx, Wanted::Admin, d.service.available()));
  auto title = library_show_item(ctx, d.queries, show_id);
  if (!title) {
    if (title.error().is(ErrorKind::NotFound)) return fail(problem(404, "show not found"));
    return fail(std::move(title).error());
  }
  return std::move(*title);
}

}  // namespace

// Gathers what identifies a show to Sonarr: the show's row leads to its library, the library to
// its root folders, and the file paths and TMDB id are added. A failed look-up of show, library or
// roots is reported as not found, but a failed path query only leaves the paths empty.
Result<integrations::LocalTitle> library_show_item(
    const Context& ctx,
    db::Statements<db::TitleQueries, db::LibraryQueries, db::IntegrationQueries> q,
    int64_t show_id) {
  auto show = q.get<db::TitleQueries>().get_show(ctx, show_id);
  if (!show) return fail(Error::not_found("show not found"));
  auto lib = q.get<db::LibraryQueries>().get_library(ctx, show->library_id);
  if (!lib) return fail(Error::not_found("show not found"));
  auto roots = library::roots(ctx, q, *lib);
  if (!roots) return fail(Error::not_found("show not found"));
  integrations::LocalTitle out{.roots = std::move(*roots), .tmdb_id = show->tmdb_id};
  // Without files the TMDB id alone may still find the show.
  out.paths = q.get<db::IntegrationQueries>()
                  .list_show_file_paths(ctx, show_id)
                  .value_or(std::vector<std::string>{});
  return out;
}

// Each handler keeps its own copy of d, but the request desk in it is a reference, so the service
// must live as long as the registered routes.
void register_requests(Api& api, const RequestsDeps& d) {
  const std::vector<std::string> tags = {"requests"};
  api.op<NoInput, RequestOptions>(
      {.method = "GET",
       .path = "/api/requests/options",
       .id = "getRequestOptions",
       .summary = "What the signed-in user may request, report and manage",
       .tags = tags},
      [d](Call& call, const NoInput&) -> Result<RequestOptions> {
        const Context& ctx = call.ctx();
        // Does not go through requester(), which would answer 503 when integrations are off. This
        // operation has to answer then too, with the refusal "not_set_up", so that a client knows
        // what to offer.
        const auth::User user = TRY(current_user(ctx));
        const bool admin = effective_admin(ctx, user);
        RequestOptions out;
        // Downloading goes by the account's own admin flag, while the rest of this handler uses
        // effective_admin().
        out.offline =
            offline::may_download(offline::access_setting(ctx, &d.settings), user.is_admin);
        // Finished recordings are the server's own files to delete: who may
        // delete media may delete those even without Radarr or Sonarr.
        const auto recordings_rule = [&] {
          // Only ever raises may_delete and never clears it, so it can run beside the rule for
          // Radarr and Sonarr below. A failed query for recordings counts as having none.
          if (!d.recordings.usable() ||
              !d.queries.get<db::RecordingQueries>().has_dvr_files(ctx).value_or(false))
            return;
          // A setting that is missing or cannot be read counts as "admins", the narrower choice.
          const std::string stored =
              d.settings.get(ctx, integrations::kDeleteAccessKey, "admins").value_or("admins");
          if (admin || integrations::read_access(stored) == "everyone") out.may_delete = true;
        };
        integrations::RequestDesk& s = d.service;
        // With integrations off, the request rights keep their defaults and only the download and
        // recording rules apply.
        if (!s.available()) {
          out.refusal = "not_set_up";
          recordings_rule();
          return out;
        }
        // The person carries the effective admin flag, so the rights below follow what this
        // request is allowed and not just the account.
        const integrations::Person person{.id = user.id, .name = user.name, .admin = admin};
        const RequestRights rights = request_rights(ctx, s, person);
        out.backend = rights.backend;
        out.movies = rights.movies;
        out.shows = rights.shows;
        out.needs_approval = rights.needs_approval;
        out.refusal = rights.refusal;
        const bool arr = s.has_arr();
        // Managing needs both an admin and a connected app; being an admin is not enough when
        // has_arr() is false.
        out.manage = admin && arr;
        if (arr) {
          const std::string stored =
              d.settings.get(ctx, integrations::kDeleteAccessKey, "admins").value_or("admins");
          out.may_delete = admin || integrations::read_access(stored) == "everyone";
        }
        // Adds waiting requests and open problems: 3 requests and 2 problems give 5. If the
        // requests cannot be counted they add 0, so the other options still come through. Those
        // who are not admins keep the default.
        if (admin)
          out.inbox = d.queries.get<db::RequestQueries>().count_pending_requests(ctx).value_or(0) +
                      s.open_problems(ctx);
        // Still needed after the block above: when has_arr() is false that block is skipped, and
        // this alone can allow deleting finished recordings.
        recordings_rule();
        return out;
      });
  api.op<SearchRequestableInput, RequestableList>(
      {.method = "GET",
       .path = "/api/requests/search",
       .id = "searchRequestable",
       .summary = "Search TMDB, or Seerr when it is connected, for movies and shows to request",
       .description = "Each result says whether it is in the library, asked for or downloading. "
                      "Call it beside the library search, which never waits on it.",
       .tags = tags,
       .errors = {502, 503}},
      [d](Call& call, const SearchRequestableInput& in) -> Result<RequestableList> {
        const Context& ctx = call.ctx();
        const integrations::Person person =
            TRY(requester(ctx, Wanted::Anyone, d.service.available()));
        RequestableList out;
        // Such a viewer gets an empty list, not an error, and neither Seerr nor TMDB is asked.
        if (integrations::rating_bands(viewer_param(ctx))) return out;
        // Decided before the TMDB key is checked, so a server with Seerr can search without a key
        // of its own.
        if (d.service.seerr()) {
          auto found = d.service.seerr_search(ctx, person, in.q);
          if (!found) return fail(integration_error(found.error()));
          for (const auto& f : *found) {
            // Stops before the next title's state is read, so the database work is done for 20
            // titles at most however many Seerr returns.
            if (out.items.size() == kSearchCut) break;
            out.items.push_back(seerr_requestable(ctx, d.queries, f));
          }
          // Filtering comes before marking, so hidden titles are gone when the watchlist is
          // applied.
          out.items = TRY(requestables_for_viewer(ctx, d.queries, std::move(out.items)));
          TRY(mark_watchlisted(ctx, d.queries, person.id, out.items));
          return out;
        }
        TRY(tmdb_ready(d.tmdb));
        // The items come back ready as Requestables, so only the filter and the marks remain. A
        // search has no single title to miss, hence every failure here is a 502.
        auto found =
            integrations::search_tmdb(ctx, d.tmdb, d.queries, d.service, person, in.q, kSearchCut);
        if (!found) return fail(problem(502, "could not reach TMDB: " + found.error().message()));
        out.items = std::move(*found);
        out.items = TRY(requestables_for_viewer(ctx, d.queries, std::move(out.items)));
        TRY(mark_watchlisted(ctx, d.queries, person.id, out.items));
        return out;
      });
  api.op<GetRequestableInput, Requestable>(
      {.method = "GET",
       .path = "/api/requests/lookup",
       .id = "getRequestable",
       .summary = "Get a movie or show to request, with its seasons",
       .tags = tags,
       .errors = {404, 502, 503}},
      [d](Call& call, const GetRequestableInput& in) -> Result<Requestable> {
        const Context& ctx = call.ctx();
        const integrations::Person person =
            TRY(requester(ctx, Wanted::Anyone, d.service.available()));
        const access::Viewer viewer = viewer_param(ctx);
        // A limited viewer is checked with the kind and id alone before Seerr or TMDB is asked, so
        // a title hidden at this point costs no outside call. shown_item() filters again once the
        // item is filled in.
        if (viewer.limited()) {
          if (integrations::rating_bands(viewer)) return fail(no_such_item(d.service));
          std::vector<Requestable> probe{{.media_type = in.media_type, .tmdb_id = in.tmdb_id}};
          if (TRY(requestables_for_viewer(ctx, d.queries, std::move(probe))).empty())
            return fail(no_such_item(d.service));
        }
        if (d.service.seerr()) {
          auto found = d.service.seerr_lookup(ctx, person, in.media_type, in.tmdb_id);
          if (!found) {
            // The text matches no_such_item() with Seerr connected, so a hidden title and an
            // unknown one read alike.
            if (found.error().is(integrations::kNotFound))
              return fail(problem(404, "Seerr has no such item"));
            return fail(integration_error(found.error()));
          }
          Requestable item = seerr_requestable(ctx, d.queries, *found);
          if (in.media_type == "tv")
            item.seasons = integrations::seerr_season_states(ctx, d.queries, *found);
          return shown_item(ctx, d, person.id, std::move(item));
        }
        TRY(tmdb_ready(d.tmdb));
        Requestable item{.media_type = in.media_type, .tmdb_id = in.tmdb_id};
        // Kept past the branch below because the season states are worked out from TMDB's show
        // after the item's own state is set. It stays empty for a movie.
        std::optional<tmdb::TVShow> show;
        if (in.media_type == "movie") {
          auto m = d.tmdb.get_movie(ctx, in.tmdb_id);
          if (!m) return fail(tmdb_error(m.error()));
          item.title = m->title;
          // A date that yields no year leaves 0, here and for shows.
          item.year = integrations::year_of(m->release_date).value_or(0);
          item.overview = m->overview;
          item.poster_path = m->poster_path;
        } else {
          // Whatever is not "movie" is looked up as a show.
          auto t = d.tmdb.get_tv(ctx, in.tmdb_id);
          if (!t) return fail(tmdb_error(t.error()));
          item.title = t->name;
          item.year = integrations::year_of(t->first_air_date).value_or(0);
          item.overview = t->overview;
          item.poster_path = t->poster_path;
          show = std::move(*t);
        }
        // Needs the media type and TMDB id already in the item, and runs before the seasons are
        // added.
        requestable_state(ctx, d.queries, d.service, person, item);
        if (show)
          item.seasons = integrations::season_states(ctx, d.queries, d.service, person, *show);
        return shown_item(ctx, d, person.id, std::move(item));
      });
  api.op<CreateRequestInput, CreatedRequest>(
      {.method = "POST",
       .path = "/api/requests",
       .id = "createRequest",
       .summary = "Ask for a movie or some seasons of a show",
       .description =
           "An admin's request, or anyone's when approval is set to everyone, goes to Radarr or "
           "Sonarr at once; others wait in the admins' Inbox. Asking for what is already asked "
           "for returns that request. With Seerr connected the request goes to Seerr as the "
           "user's linked Seerr user; Seerr's refusals (no link, no permission, quota, asked for "
           "already, nothing left to ask for) come back as 403 or 409 with a message to show.",
       .tags = tags,
       .status = 201,
       .errors = {403, 404, 409, 422, 502, 503}},
      [d](Call& call, const CreateRequestInput& in) -> Result<CreatedRequest> {
        const Context& ctx = call.ctx();
        const integrations::Person person =
            TRY(requester(ctx, Wanted::Anyone, d.service.available()));
        // Without this check a limited viewer could request a hidden title by its id. The probe is
        // a request that exists only in memory; the service is not asked until it passes the
        // filter.
        if (viewer_param(ctx).limited()) {
          std::vector<integrations::Request> probe{
              {.media_type = in.body.media_type, .tmdb_id = in.body.tmdb_id}};
          if (TRY(requests_for_viewer(ctx, d.queries, std::move(probe))).empty())
            return fail(no_such_item(d.service));
        }
        // The service decides whether the request is sent on, waits for approval or matches an
        // earlier one; the handler only passes the person and the wanted seasons along.
        auto asked =
            d.service.ask(ctx, person, in.body.media_type, in.body.tmdb_id, in.body.seasons);
        if (!asked) return fail(integration_error(asked.error()));
        // The operation answers 201 by default. Asking again for something already asked for
        // creates nothing, so that answer is a 200 with the earlier request.
        if (!asked->created) call.set_status(200);
        return CreatedRequest{.request = std::move(asked->request), .created = asked->created};
      });
  api.op<NoInput, RequestList>(
      {.method = "GET",
       .path = "/api/requests/mine",
       .id = "listMyRequests",
       .summary = "List the signed-in user's requests",
       .description = "With Seerr connected, the user's requests in Seerr.",
       .tags = tags,
       .errors = {502, 503}},
      [d](Call& call, const NoInput&) -> Result<RequestList> {
        const Context& ctx = call.ctx();
        const integrations::Person person =
            TRY(requester(ctx, Wanted::Anyone, d.service.available()));
        RequestList out;
        // While seeing_as() is not 0 the list stays empty and the service is not asked, so the
        // signed-in person's own requests do not show up in that view.
        if (seeing_as(ctx) != 0) return out;
        auto mine = d.service.mine(ctx, person);
        if (!mine) return fail(integration_error(mine.error()));
        // Filtered like the search results: a request for a title the viewer may not see now is
        // left out.
        out.items = TRY(requests_for_viewer(ctx, d.queries, std::move(*mine)));
        return out;
      });
  api.op<RequestIdInput, NoBody>(
      {.method = "DELETE",
       .path = "/api/requests/{id}",
       .id = "cancelRequest",
       .summary = "Cancel a request that is waiting",
       .description = "With Seerr connected, withdraws the request in Seerr.",
       .tags = tags,
       .errors = {404, 422, 503}},
      [d](Call& call, const RequestIdInput& in) -> Result<NoBody> {
        const integrations::Person person =
            TRY(requester(call.ctx(), Wanted::Anyone, d.service.available()));
        // The person goes along with the id, so the service can judge whether this request is
        // theirs to cancel.
        if (auto st = d.service.cancel(call.ctx(), person, in.id); !st)
          return fail(request_not_found(st.error(), "request not found"));
        return NoBody{};
      });
  api.op<NoInput, Inbox>({.method = "GET",
                          .path = "/api/requests/inbox",
                          .id = "listInbox",
                          .summary = "Requests and problems for admins",
                          .tags = tags,
                          .access = Access::Admin,
                          .errors = {403, 503}},
                         [d](Call& call, const NoInput&) -> Result<Inbox> {
                           const Context& ctx = call.ctx();
                           const integrations::Person person =
                               TRY(requester(ctx, Wanted::Admin, d.service.available()));
                           Inbox out;
                           // If the requests or the problems cannot be read, the whole Inbox fails
                           // and no half list is shown. Seerr's part is taken as the service gives
                           // it.
                           out.requests = TRY(d.service.open(ctx, person));
                           out.problems = TRY(d.service.problems(ctx));
                           out.seerr = d.service.seerr_inbox(ctx);
                           return out;
                         });
  api.op<DecideRequestInput, integrations::Request>(
      {.method = "POST",
       .path = "/api/requests/{id}/decision",
       .id = "decideRequest",
       .summary = "Approve or decline a request",
       .description = "Approving a pending or failed request sends it to Radarr or Sonarr; "
                      "declining keeps the note for the person who asked.",
       .tags = tags,
       .access = Access::Admin,
       .errors = {403, 404, 422, 503}},
      [d](Call& call, const DecideRequestInput& in) -> Result<integrations::Request> {
        const integrations::Person person =
            TRY(requester(call.ctx(), Wanted::Admin, d.service.available()));
        // The answer is the request as it stands after the decision, so the client need not read
        // it again.
        auto decided = d.service.decide(call.ctx(), person, in.id, in.body.approve, in.body.note);
        if (!decided) return fail(request_not_found(decided.error(), "request not found"));
        return std::move(*decided);
      });
  api.op<NoInput, RequestSettings>(
      {.method = "GET",
       .path = "/api/requests/settings",
       .id = "getRequestSettings",
       .summary = "Who may request without approval",
       .tags = tags,
       .access = Access::Admin,
       .errors = {403, 503}},
      [d](Call& call, const NoInput&) -> Result<RequestSettings> {
        TRY(requester(call.ctx(), Wanted::Admin, d.service.available()));
        return RequestSettings{.approval = d.service.approval(call.ctx())};
      });
  api.op<UpdateRequestSettingsInput, RequestSettings>(
      {.method = "PATCH",
       .path = "/api/requests/settings",
       .id = "updateRequestSettings",
       .summary = "Change who may request without approval",
       .tags = tags,
       .access = Access::Admin,
       .errors = {403, 422, 503}},
      [d](Call& call, const UpdateRequestSettingsInput& in) -> Result<RequestSettings> {
        TRY(requester(call.ctx(), Wanted::Admin, d.service.available()));
        // The new value is judged by the service; when it refuses, the handler returns here and
        // reports no settings.
        if (auto st = d.service.set_approval(call.ctx(), in.body.approval); !st)
          return fail(integration_error(st.error()));
        // Read back from the service and not copied from the input, so the answer shows the
        // setting in force.
        return RequestSettings{.approval = d.service.approval(call.ctx())};
      });
  api.op<ReportProblemInput, integrations::Problem>(
      {.method = "POST",
       .path = "/api/problems",
       .id = "reportProblem",
       .summary = "Report a problem with a movie or episode",
       .description = "The server adds the file's name, codecs and resolution; the report waits "
                      "in the admins' Inbox. With Seerr connected, a linked user's report "
                      "becomes a Seerr issue (seerrIssueId) when Seerr has a record of the item; "
                      "otherwise it goes to the Inbox.",
       .tags = tags,
       .status = 201,
       .errors = {422, 503}},
      [d](Call& call, const ReportProblemInput& in) -> Result<integrations::Problem> {
        const Context& ctx = call.ctx();
        const integrations::Person person =
            TRY(requester(ctx, Wanted::Anyone, d.service.available()));
        // A title the person may not see is answered as a missing one, so
        // a report never reveals a hidden title's name.
        if (!viewer_param(ctx).sees(in.body.item_type, in.body.item_id))
          return fail(problem(422, fmt::format("no such {}", in.body.item_type)));
        // The service gets the item's type and id together with the file, and returns the finished
        // problem, which becomes the 201 answer.
        auto made = d.service.report(ctx, person, in.body.item_type, in.body.item_id,
                                     in.body.file_id, in.body.kind, in.body.note);
        if (!made) return fail(integration_error(made.error()));
        return std::move(*made);
      });
  api.op<ProblemIdInput, NoBody>(
      {.method = "POST",
       .path = "/api/problems/{id}/resolve",
       .id = "resolveProblem",
       .summary = "Mark a problem resolved",
       .tags = tags,
       .access = Access::Admin,
       .errors = {403, 404, 503}},
      [d](Call& call, const ProblemIdInput& in) -> Result<NoBody> {
        const integrations::Person person =
            TRY(requester(call.ctx(), Wanted::Admin, d.service.available()));
        // Only the service's kNotFound becomes this 404; other errors are passed on as they are,
        // without integration_error().
        if (auto st = d.service.resolve(call.ctx(), person, in.id); !st) {
          if (st.error().is(integrations::kNotFound))
            return fail(problem(404, "problem not found"));
          return fail(std::move(st).error());
        }
        return NoBody{};
      });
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
        // sonarr_item() also does the admin check, so it must stay ahead of the service call.
        // Success is a 202: the search was accepted, which says nothing yet about files being
        // found.
        const integrations::LocalTitle title = TRY(sonarr_item(call.ctx(), d, in.id));
        if (auto st = d.service.search_missing(call.ctx(), in.body.season, in.body.episodes, title);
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
        // As in the search above, this line checks for an admin and gathers the roots, paths and
        // TMDB id that identify the show.
        const integrations::LocalTitle title = TRY(sonarr_item(call.ctx(), d, in.id));
        // One flag covers the whole choice: monitored turns the season or the listed episodes on
        // or off together.
        if (auto st = d.service.set_monitored(call.ctx(), in.body.season, in.body.episodes,
                                              in.body.monitored, title);
            !st)
          return fail(integration_error(st.error()));
        return NoBody{};
      });
}

}  // namespace vc::api
