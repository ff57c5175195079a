// Each person's imported Plex history: their own for every signed-in
// person, someone else's only for an admin on an allowed admin network.
#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/plex/plex_records.h"
#include "api/plex/plex_routes.h"
#include "plexsync/service.h"

namespace vc::api {
namespace {

// The list and the clear share this path and differ by method alone; deleting one viewing adds
// "/{historyId}" to it. A DELETE without an id therefore means the whole history.
constexpr std::string_view kPath = "/api/plex-history";

// Whose history a request means: the caller's, or with an admin's rights
// the one asked for.
Result<int64_t> plex_history_user(const Context& ctx, int64_t requested) {
  auto user = TRY(current_user(ctx));
  // An omitted user_id arrives as 0, so 0 and negative ids mean the caller, and naming oneself
  // needs no admin's rights either. For caller 7, asking for 0 or 7 gives 7; asking for 9 must
  // pass require_admin first and then gives 9.
  if (requested > 0 && requested != user.id) {
    TRY(require_admin(ctx));
    return requested;
  }
  return user.id;
}

// The status goes in as given: 0 from the list, 204 from the two deletes, whose handlers return
// NoBody.
Operation history_op(std::string method, std::string path, std::string id, std::string summary,
                     std::string description, int status, std::vector<int> errors) {
  return {.method = std::move(method),
          .path = std::move(path),
          .id = std::move(id),
          .summary = std::move(summary),
          .description = std::move(description),
          .tags = {"plex"},
          .status = status,
          .errors = std::move(errors)};
}

}  // namespace

// Each handler keeps its own copy of the dependency record, because it runs after this function
// has returned and the reference parameter may be gone by then.
void register_plex_history(Api& api, const PlexDeps& d) {
  api.op<PlexHistoryListInput, plexsync::PlexHistoryList>(
      history_op("GET", std::string(kPath), "listPlexHistory",
                 "Read imported Plex history separately from VellumCast playback",
                 "The person's viewings imported from Plex, newer than their cut-off (the later "
                 "of when they last cleared it and the activity retention), newest first. Only "
                 "people whose account records viewing history have any.",
                 0, {401, 403, 404, 502}),
      [d](Call& call, const PlexHistoryListInput& in) -> Result<plexsync::PlexHistoryList> {
        // The service gets this resolved id and not in.user_id, so the rights check can't be
        // skipped by a later line.
        const int64_t who = TRY(plex_history_user(call.ctx(), in.user_id));
        auto list = d.plex.history(call.ctx(), who, in.limit, in.before);
        // not_found is applied first, so plex_error works on its result.
        if (!list) return fail(plex_error(not_found(list.error(), "user not found")));
        return std::move(*list);
      });
  api.op<PlexHistoryDeleteInput, NoBody>(
      history_op("DELETE", std::string(kPath) + "/{historyId}", "deletePlexHistory",
                 "Delete and suppress an imported event",
                 "The viewing must be the person's; it is deleted and a later import never "
                 "brings it back.",
                 204, {401, 403, 404}),
      [d](Call& call, const PlexHistoryDeleteInput& in) -> Result<NoBody> {
        const int64_t who = TRY(plex_history_user(call.ctx(), in.user_id));
        // Both ids go along, so the service can hold the viewing against the person resolved
        // above.
        if (auto st = d.plex.delete_history(call.ctx(), who, in.history_id); !st)
          return fail(plex_error(st.error()));
        return NoBody{};
      });
  api.op<PlexHistoryClearInput, NoBody>(
      history_op("DELETE", std::string(kPath), "clearPlexHistory",
                 "Clear imported history and prevent earlier events returning",
                 "Deletes all the person's imported viewings; nothing viewed before now is "
                 "imported again.",
                 204, {401, 403, 404}),
      [d](Call& call, const PlexHistoryClearInput& in) -> Result<NoBody> {
        const int64_t who = TRY(plex_history_user(call.ctx(), in.user_id));
        // An omitted user_id clears the caller's own history.
        if (auto st = d.plex.clear_history(call.ctx(), who); !st)
          return fail(plex_error(not_found(st.error(), "user not found")));
        return NoBody{};
      });
}

}  // namespace vc::api
