// The limits routes: read, check, save and remove one person's limits,
// allow or hide one title for them, and who can watch a movie or show.
#include "access/service.h"
#include "api/accounts/limits_effects.h"
#include "api/frame/admin_audit.h"
#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "db/queries.h"

namespace vc::api {
namespace {

// Only existence is asked here, so an admin's id passes. Reading and removing limits use this
// check, while saving, checking and single title rules go through limited_person, which also
// refuses admins.
Status user_exists(const Context& ctx, const db::UserQueries& q, int64_t id) {
  auto u = q.get_user(ctx, id);
  if (!u) return fail(not_found(std::move(u).error(), "user not found"));
  return ok();
}

// Who can watch one title, bound to the kind "movie" or "show".
Result<TitleViewerList> title_viewers(const Context& ctx, const LimitsDeps& d,
                                      std::string_view kind, int64_t id) {
  // The title is looked up before the users and the library are loaded, so an unknown id is
  // refused without that work. Any kind other than "movie" is taken as a show; register_limits
  // binds only those two.
  const LimitsReads& q = d.queries;
  // Stays 0 for a title stored with TMDB id 0. Rules name titles by TMDB id, so no rule is ever
  // reported for such a title.
  int64_t tmdb_id = 0;
  if (kind == "movie") {
    auto m = q.get<db::TitleQueries>().get_movie(ctx, id);
    if (!m) return fail(not_found(std::move(m).error(), "movie not found"));
    tmdb_id = m->tmdb_id;
  } else {
    auto s = q.get<db::TitleQueries>().get_show(ctx, id);
    if (!s) return fail(not_found(std::move(s).error(), "show not found"));
    tmdb_id = s->tmdb_id;
  }
  const auto users = TRY(q.get<db::UserQueries>().list_users(ctx));
  // Keyed by user id. Someone missing from the map has no limits, which is the "noLimits" case
  // below.
  const auto all = TRY(d.access.all(ctx));
  // Loaded once and shared by the explanations of each limited person, so the answer costs one
  // library load however many people there are.
  access::Library lib = TRY(access::load_library(ctx, q));
  TitleViewerList out;
  for (const db::User& u : users) {
    // The admin flag is stored as a number, and only the value 1 counts.
    TitleViewer tv{.user_id = u.id, .name = u.name, .is_admin = u.is_admin == 1};
    auto limits = all.find(u.id);
    // Being an admin is decided first, so limits still stored for an admin's id would not change
    // the answer here.
    if (tv.is_admin) {
      tv.can_watch = true;
      tv.reason = "admin";
    } else if (limits == all.end()) {
      tv.can_watch = true;
      tv.reason = "noLimits";
    } else {
      // The explanation takes the title's own id, but the rule below is matched by kind and TMDB
      // id. With the rules 110 allow, then 110 hide, the loop ends on "hide"; with no match, rule
      // stays unset.
      const access::Explanation e = access::explain(lib, limits->second, kind, id);
      tv.can_watch = e.visible;
      tv.reason = std::string(e.reason);
      // The last rule naming the title is the one reported.
      for (const access::TitleRule& r : limits->second.titles)
        if (r.kind == kind && r.tmdb_id == tmdb_id && tmdb_id != 0)
          tv.rule = r.allow ? "allow" : "hide";
    }
    out.items.push_back(std::move(tv));
  }
  return out;
}

}  // namespace

// Each handler keeps its own copy of d. The copy still refers to the same access service, bus and
// articles, so those must outlive the registered routes.
void register_limits(Api& api, const LimitsDeps& d) {
  api.op<UserPathInput, UserLimitsState>(
      admin_op({.method = "GET",
                .path = "/api/users/{id}/limits",
                .id = "getUserLimits",
                .summary = "What a person can watch (admin)",
                .description = "Their limits (absent for none), every library folder with whether "
                               "they can watch from it, and how much of the library they can see.",
                .tags = {"users"},
                .errors = {403, 404, 503}}),
      [d](Call& call, const UserPathInput& in) -> Result<UserLimitsState> {
        const Context& ctx = call.ctx();
        TRY(user_exists(ctx, d.queries, in.id));
        return limits_state(ctx, d.queries, d.access, in.id);
      });

  api.op<UserLimitsInput, LimitsCheck>(
      admin_op({.method = "POST",
                .path = "/api/users/{id}/limits/check",
                .id = "checkUserLimits",
                .summary = "Check limits before saving them (admin)",
                .description = "A dry run: what the limits would leave after each part, each band "
                               "and quality, the titles at the line, what saving would stop, and "
                               "what is wrong. Changes nothing and never asks for the password. "
                               "Use id 0 for a person not added yet.",
                .tags = {"users"},
                .errors = {403, 404, 409, 422, 503}}),
      [d](Call& call, const UserLimitsInput& in) -> Result<LimitsCheck> {
        const Context& ctx = call.ctx();
        // Id 0 has no account to look up, so the check is skipped for it. Any other id must belong
        // to someone who can be limited: an unknown one gives 404 and an admin 409.
        if (in.id != 0) TRY(limited_person(ctx, d.queries, in.id));
        // A malformed value, such as an unknown band, is refused here with 422. A folder that is
        // gone is not: folders_exist is left out on purpose of a dry run, and check_limits reports
        // the folder among the problems.
        access::Limits limits = TRY(read_limits(ctx, d.queries, in.body));
        return check_limits(ctx, d, in.id, limits);
      });

  api.op<UserLimitsInput, UserLimitsState>(
      admin_op({.method = "PUT",
                .path = "/api/users/{id}/limits",
                .id = "saveUserLimits",
                .summary = "Set what a person can watch (admin)",
                .description =
                    "Replaces the person's limits. Applies at once on every device: plays of "
                    "titles now hidden stop, their downloads are removed at the device's next "
                    "sync, and they leave Continue watching with their place kept. Send the "
                    "version you opened; a save from an older one is refused (limits-changed). "
                    "Away from trusted networks requires HTTPS and password confirmation.",
                .tags = {"users"},
                .errors = {403, 404, 409, 422, 503}}),
      [d](Call& call, const UserLimitsInput& in) -> Result<UserLimitsState> {
        const Context& ctx = call.ctx();
        // Confirmation comes before any lookup or write and is bound to this person's id. sign_in
        // is dereferenced, so it must be set wherever the changing routes are served.
        TRY(require_confirmed(call, std::to_string(in.id), *d.sign_in));
        TRY(limited_person(ctx, d.queries, in.id));
        const auth::User admin = TRY(current_user(ctx));
        access::Limits limits = TRY(read_limits(ctx, d.queries, in.body));
        // Unlike the dry run, a save refuses a folder that no longer exists, before anything is
        // stored.
        TRY(folders_exist(ctx, d.queries, limits));
        // The version from the body must match the stored one, with 0 for a first save. When
        // version 1 is stored, both 0 and 2 are refused as limits-changed.
        auto saved = d.access.save(ctx, in.id, admin.id, std::move(limits), in.body.version);
        if (!saved) return fail(limits_save_error(std::move(saved).error()));
        // Must follow the successful save, because it works from the person's stored limits. It
        // returns nothing, so trouble while stopping plays cannot turn a stored change into a
        // failed answer.
        limits_changed(ctx, d, in.id);
        // Read again after the save, so the answer carries the new version, which the next save
        // has to send.
        return limits_state(ctx, d.queries, d.access, in.id);
      });

  api.op<UserPathInput, NoBody>(
      admin_op({.method = "DELETE",
                .path = "/api/users/{id}/limits",
                .id = "removeUserLimits",
                .summary = "Remove a person's limits (admin)",
                .description = "They see the whole library again, on every device. Away from "
                               "trusted networks requires HTTPS and password confirmation.",
                .tags = {"users"},
                .errors = {403, 404, 503}}),
      [d](Call& call, const UserPathInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        TRY(require_confirmed(call, std::to_string(in.id), *d.sign_in));
        // Existence is enough here: someone without limits can be sent through as well, and the
        // removal still succeeds.
        TRY(user_exists(ctx, d.queries, in.id));
        // No version is sent with a removal, so it applies whatever version is stored.
        TRY(d.access.remove(ctx, in.id));
        // Runs even when there were no limits to remove, so the person's clients are told to
        // reload in that case too.
        limits_changed(ctx, d, in.id);
        return NoBody{};
      });

  api.op<UserLimitTitleInput, UserLimitsState>(
      admin_op({.method = "PUT",
                .path = "/api/users/{id}/limits/titles",
                .id = "setUserLimitTitle",
                .summary = "Allow or hide one title for a person (admin)",
                .description = "Allows or hides a movie or show by its TMDB id, or clears that so "
                               "its rating decides. A person without limits gets limits of that "
                               "one title. Applies at once, as saving limits does. Away from "
                               "trusted networks requires HTTPS and password confirmation.",
                .tags = {"users"},
                .errors = {403, 404, 409, 422, 503}}),
      [d](Call& call, const UserLimitTitleInput& in) -> Result<UserLimitsState> {
        const Context& ctx = call.ctx();
        TRY(require_confirmed(call, std::to_string(in.id), *d.sign_in));
        TRY(limited_person(ctx, d.queries, in.id));
        const auth::User admin = TRY(current_user(ctx));
        // The service takes an empty rule as "no rule for this title"; "allow" and "hide" are
        // passed on as they are.
        const std::string rule = in.body.rule == "clear" ? "" : in.body.rule;
        // The title is named by its TMDB id, not its library id. There is no version in this call,
        // so two admins changing different titles do not refuse each other for an outdated page.
        auto saved = d.access.set_title(ctx, in.id, admin.id, in.body.type, in.body.tmdb_id, rule);
        if (!saved) return fail(limits_save_error(std::move(saved).error()));
        limits_changed(ctx, d, in.id);
        return limits_state(ctx, d.queries, d.access, in.id);
      });

  // Both routes share title_viewers. The handler captures kind by value, and the view points at a
  // string literal, so it stays valid after the loop has ended.
  for (std::string_view kind : {std::string_view("movie"), std::string_view("show")}) {
    const bool movie = kind == "movie";
    api.op<TitlePathInput, TitleViewerList>(
        admin_op(
            {.method = "GET",
             .path = movie ? "/api/movies/{id}/viewers" : "/api/shows/{id}/viewers",
             .id = movie ? "getMovieViewers" : "getShowViewers",
             .summary = movie ? "Who can watch a movie (admin)" : "Who can watch a show (admin)",
             .description = movie ? "Everyone on the server, whether they can watch the "
                                    "movie, and why."
                                  : "Everyone on the server, whether they can watch the "
                                    "show, and why.",
             .tags = {"users"},
             // Like every listing under a title's path: a weak ETag.
             .etag = true,
             .errors = {403, 404, 503}}),
        [d, kind](Call& call, const TitlePathInput& in) -> Result<TitleViewerList> {
          return title_viewers(call.ctx(), d, kind, in.id);
        });
  }
}

}  // namespace vc::api
