/*
 * Works out whose view of the library a request has, and carries a person's limits between their
 * request, stored and reply forms. The middleware runs ahead of the handlers behind it and leaves
 * the viewer in the request context, where viewer_param, viewer_arg and viewing pick it up. On the
 * way in, read_limits lists the folders and to_limits validates the form against them. On the way
 * out, limits_state loads the stored limits and one library, and builds titles, folders and counts
 * from that same library. Errors travel up as problems through TRY, except in the middleware,
 * which writes its own answers.
 */
#include "api/frame/viewer_link.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "auth/request_credentials.h"
#include "base/text.h"
#include "db/errors.h"
#include "db/queries.h"

namespace vc::api {
namespace {

// Writes the whole answer itself, so callers return straight after it and `next` does not run for
// a refused request.
void refuse(ResponseWriter& w, int status, std::string detail) {
  Problem p;
  p.status = status;
  p.detail = std::move(detail);
  w.headers().set("Content-Type", "application/problem+json");
  w.write_header(status);
  // A client that left cannot be told.
  (void)w.write(json::serialize(p.to_json()) + "\n");
}

// The scale up to and including `highest`; nothing (no limit) when empty.
Result<access::RatingList> up_to(std::span<const std::string_view> scale, std::string_view highest,
                                 std::string_view refusal) {
  // "No limit" is an absent list, not a list without entries; from_limits tests for presence
  // before it looks inside.
  if (highest.empty()) return access::RatingList();
  auto it = std::find(scale.begin(), scale.end(), highest);
  if (it == scale.end()) return fail(problem(422, std::string(refusal)));
  // `it + 1` keeps the match itself: "PG-13" on G, PG, PG-13, R, NC-17 gives G, PG, PG-13. The
  // highest rating is therefore the last entry, which from_limits relies on to read it back.
  return access::RatingList(std::vector<std::string>(scale.begin(), it + 1));
}

}  // namespace

Middleware viewer_link(const db::UserQueries& q, access::Service& limits,
                       std::optional<log::Logger> log) {
  // `q` and `limits` are held by reference and must outlive every handler built here; the optional
  // logger is copied.
  return [&q, &limits, log](Handler next) -> Handler {
    return [&q, &limits, log, next = std::move(next)](Request& req, ResponseWriter& w) {
      const auth::User* user = auth::user_from(req.context());
      if (!user) {
        next(req, w);
        return;
      }
      // Id and admin flag start as the signed-in person's and are replaced together below.
      // Changing only the id would look up a limited person with an admin's flag.
      int64_t id = user->id;
      bool admin = user->is_admin;
      const std::string_view as = req.header("X-View-As");
      if (!as.empty()) {
        auto n = parse_int(as);
        // The form is checked before the rights, so a non-admin sending "0" or "abc" gets 400, not
        // 403.
        if (!n || *n < 1) return refuse(w, 400, "X-View-As names a person by their id");
        if (!effective_admin(req.context(), *user))
          return refuse(w, 403, "only an admin can see the server as someone else");
        if (req.method() != "GET" && req.method() != "HEAD")
          return refuse(w, 403, "seeing the server as someone else is read-only");
        // Read only after the rights check: otherwise the 404 would tell a non-admin which ids
        // exist.
        auto other = q.get_user(req.context(), *n);
        if (!other) return refuse(w, 404, "user not found");
        req.set_context(with_seeing_as(req.context(), other->id));
        id = other->id;
        admin = other->is_admin == 1;
      }
      auto viewer = limits.viewer_for(req.context(), id, admin);
      if (!viewer) {
        const log::Logger& l = log ? *log : log::default_logger();
        l.error("limits: reading what a person can see failed",
                {{"user", id}, {"err", viewer.error()}});
        // The cause goes to the log and the client gets no detail. The request must stop here:
        // passed on without a viewer, viewer_arg would give 0, the same as for a person without
        // limits.
        return refuse(w, 500, "");
      }
      req.set_context(access::with_viewer(req.context(), std::move(*viewer)));
      next(req, w);
    };
  };
}

access::Viewer viewer_param(const Context& ctx) {
  return access::viewer_in(ctx);
}

int64_t viewer_arg(const Context& ctx) {
  return access::viewer_arg(viewer_param(ctx));
}

// `person` stays the signed-in account, or 0 with nobody signed in. While an admin sees as someone
// else, person and viewer belong to different accounts.
catalogue::Viewing viewing(const Context& ctx) {
  const auth::User* user = auth::user_from(ctx);
  return {.person = user ? user->id : 0, .viewer = viewer_param(ctx)};
}

Result<std::vector<int64_t>> folder_ids(const Context& ctx, const db::LibraryQueries& q) {
  std::vector<int64_t> out;
  for (const auto& f : TRY(q.list_folders(ctx))) out.push_back(f.id);
  return out;
}

Result<access::Limits> to_limits(std::span<const int64_t> folders, const UserLimits& in) {
  access::Limits l;
  l.live_tv = in.live_tv.value_or(true);
  l.all_folders = in.all_folders;
  l.max_quality = in.max_quality;
  l.rating_band = in.rating_band;
  l.hide_unrated = in.hide_unrated;
  // A folder has three states: true (ticked), false (not ticked) and no entry (undecided). Folders
  // 1, 2, 3 with folder_ids {1} and undecided {3} give {1: true, 2: false} and nothing for 3. With
  // all_folders the map stays empty.
  if (!l.all_folders) {
    const std::set<int64_t> undecided(in.undecided_folder_ids.begin(),
                                      in.undecided_folder_ids.end());
    for (int64_t f : folders)
      if (!undecided.contains(f)) l.folders[f] = false;
    // Ticks come last, so an id sent both as ticked and as undecided ends up ticked. An id that is
    // not in `folders` gets an entry too, which is what folders_exist looks for.
    for (int64_t f : in.folder_ids) l.folders[f] = true;
  }
  if (!l.max_quality.empty() &&
      std::find(access::kQualitySteps.begin(), access::kQualitySteps.end(), l.max_quality) ==
          access::kQualitySteps.end())
    return fail(problem(422, "maxQuality is SD, 720p, 1080p or 4K"));
  // Without a maximum quality there is nothing to be above, so the flag is dropped.
  l.convert_above = in.convert_above && !l.max_quality.empty();
  // Only the custom band reads the highest ratings from the form. A named band takes its own
  // lists, and rating lists sent in the form are not read in either case.
  if (l.rating_band == access::kCustomBand) {
    l.movie_ratings = TRY(up_to(access::kMovieScale, in.highest_movie_rating,
                                "highestMovieRating is one of G, PG, PG-13, R, NC-17"));
    l.show_ratings =
        TRY(up_to(access::kTvScale, in.highest_show_rating,
                  "highestShowRating is one of TV-Y, TV-Y7, TV-G, TV-PG, TV-14, TV-MA"));
  } else if (auto band = access::band_lists(l.rating_band)) {
    l.movie_ratings = std::move(band->movies);
    l.show_ratings = std::move(band->shows);
  } else {
    return fail(problem(422, "ratingBand is littleKids, olderKids, teens or custom"));
  }
  for (const auto& t : in.titles)
    l.titles.push_back({.kind = t.type, .tmdb_id = t.tmdb_id, .allow = t.allow});
  return l;
}

Result<access::Limits> read_limits(const Context& ctx, const db::LibraryQueries& q,
                                   const UserLimits& in) {
  const auto ids = TRY(folder_ids(ctx, q));
  return to_limits(ids, in);
}

Status folders_exist(const Context& ctx, const db::LibraryQueries& q,
                     const access::Limits& limits) {
  const auto ids = TRY(folder_ids(ctx, q));
  const std::set<int64_t> present(ids.begin(), ids.end());
  // A false entry for a folder that has gone is let through, since it opens nothing.
  for (const auto& [id, ticked] : limits.folders)
    if (ticked && !present.contains(id))
      return fail(
          problem(422, "a folder ticked here is no longer on the server: open the folders again"));
  return ok();
}

UserLimits from_limits(const Context& ctx, const db::UserQueries& q, const access::Limits& l,
                       access::Library& lib) {
  UserLimits out;
  out.all_folders = l.all_folders;
  out.max_quality = l.max_quality;
  out.convert_above = l.convert_above;
  out.rating_band = l.rating_band;
  out.movie_ratings = l.movie_ratings;
  out.show_ratings = l.show_ratings;
  out.hide_unrated = l.hide_unrated;
  out.version = l.version;
  out.saved_at = l.saved_at;
  out.live_tv = l.live_tv;
  out.titles = limit_titles(lib, l);
  // Undecided is worked out against the library as it is now. Stored {1: true, 2: false} with
  // folders 1, 2, 3 gives folder_ids {1} and undecided {3}, so a folder added after saving shows
  // up here. With all_folders both lists stay empty.
  if (!l.all_folders) {
    for (const auto& [id, ticked] : l.folders)  // ascending ids
      if (ticked) out.folder_ids.push_back(id);
    for (const auto& f : lib.folders)
      if (!l.folders.contains(f.id)) out.undecided_folder_ids.push_back(f.id);
  }
  // Undoes up_to by taking the last entry. For the named bands the highest ratings stay unset
  // although the lists are filled.
  if (l.rating_band == access::kCustomBand) {
    if (l.movie_ratings && !l.movie_ratings->empty())
      out.highest_movie_rating = l.movie_ratings->back();
    if (l.show_ratings && !l.show_ratings->empty())
      out.highest_show_rating = l.show_ratings->back();
  }
  if (l.saved_by) {
    if (auto admin = q.get_user(ctx, *l.saved_by)) out.saved_by = admin->name;
  }
  return out;
}

std::vector<LimitTitle> limit_titles(access::Library& lib, const access::Limits& l) {
  // The key joins kind and number because TMDB counts movies and shows separately: movie 603 and
  // show 603 become "movie603" and "show603". The pointers lead into `lib`, so its titles must
  // stay in place while the map is used.
  std::unordered_map<std::string, const access::Title*> by_tmdb;
  for (const auto& [id, t] : lib.movies) by_tmdb.emplace(fmt::format("movie{}", t.tmdb_id), &t);
  for (const auto& [id, t] : lib.shows) by_tmdb.emplace(fmt::format("show{}", t.tmdb_id), &t);
  const access::Decision d = access::decide(lib, l);
  std::vector<LimitTitle> out;
  for (const auto& rule : l.titles) {
    LimitTitle t{.type = rule.kind, .tmdb_id = rule.tmdb_id, .allow = rule.allow};
    auto it = by_tmdb.find(fmt::format("{}{}", rule.kind, rule.tmdb_id));
    // A rule whose title the library does not have is still returned, with just its type, id and
    // allow flag.
    if (it != by_tmdb.end()) {
      const access::Title& title = *it->second;
      t.id = title.id;
      t.title = title.name;
      if (title.year != 0) t.year = title.year;
      if (!title.poster.empty()) t.poster_path = title.poster;
      if (!title.rating.empty()) t.rating = title.rating;
      // Only allow rules get this flag. It is true when the library knows the title but the
      // decision under these limits still leaves it out.
      if (rule.allow) t.no_files = !(rule.kind == "movie" ? d.movies : d.shows).contains(title.id);
    }
    out.push_back(std::move(t));
  }
  // A rule without a title compares as "" and so comes first in its group; the stable sort keeps
  // equal names in rule order.
  std::stable_sort(out.begin(), out.end(), [](const LimitTitle& a, const LimitTitle& b) {
    if (a.allow != b.allow) return a.allow;
    return a.title.value_or("") < b.title.value_or("");
  });
  return out;
}

Result<LimitFolders> limit_folders(const Context& ctx, const db::LibraryQueries& q,
                                   access::Library& lib, const access::Limits* limits) {
  std::unordered_map<int64_t, db::Library> libraries;
  for (auto& l : TRY(q.list_libraries(ctx))) libraries.emplace(l.id, std::move(l));
  const auto counts = access::folder_counts(lib);
  LimitFolders out;
  for (const auto& f : lib.folders) {
    LimitFolder lf{.id = f.id, .library_id = f.library_id, .path = f.path};
    if (auto it = libraries.find(f.library_id); it != libraries.end()) {
      lf.library_name = it->second.name;
      lf.library_type = it->second.type;
    }
    if (auto c = counts.find(f.id); c != counts.end()) {
      lf.files = c->second.files;
      lf.movies = c->second.movies;
      lf.shows = c->second.shows;
    }
    // Without limits, or with all folders open, `allowed` and `undecided` keep the record's
    // defaults. Otherwise a missing entry means undecided and not allowed, while a stored false
    // means neither undecided nor allowed.
    if (limits && !limits->all_folders) {
      auto tick = limits->folders.find(f.id);
      lf.allowed = tick != limits->folders.end() && tick->second;
      lf.undecided = tick == limits->folders.end();
      if (lf.undecided) ++out.undecided;
    }
    out.folders.push_back(std::move(lf));
  }
  return out;
}

Result<UserLimitsState> limits_state(const Context& ctx, LimitsStateReads q,
                                     const access::Service& limits, int64_t person) {
  auto stored = TRY(limits.get(ctx, person));
  access::Library lib = TRY(access::load_library(ctx, q));
  auto counts = [](const access::Counts& c) {
    return LimitCounts{.movies = c.movies, .shows = c.shows, .episodes = c.episodes};
  };
  UserLimitsState out;
  out.user_id = person;
  // Default limits give the count of the whole library. `visible` starts equal to it and is
  // replaced only when the person has stored limits.
  out.library = counts(access::decide(lib, access::Limits{}).final_counts);
  out.visible = out.library;
  auto folders = TRY(limit_folders(ctx, q, lib, stored ? &*stored : nullptr));
  out.folders = std::move(folders.folders);
  out.undecided_folders = folders.undecided;
  if (stored) {
    out.limits = from_limits(ctx, q, *stored, lib);
    out.visible = counts(access::decide(lib, *stored).final_counts);
  }
  return out;
}

Status limited_person(const Context& ctx, const db::UserQueries& q, int64_t person) {
  auto u = q.get_user(ctx, person);
  if (!u) {
    // Only a missing row becomes a 404; other database errors pass through, so a failing read is
    // not reported as a missing person.
    if (u.error().is(db::kNoRows)) return fail(problem(404, "user not found"));
    return fail(std::move(u).error());
  }
  if (u->is_admin == 1)
    return fail(problem(409, "admins can't be limited: an admin manages everything"));
  return ok();
}

Error limits_save_error(Error err) {
  if (err.is(access::kLimitsChanged))
    return typed_problem("limits-changed", 409,
                         "someone else changed these limits since you opened them: open them "
                         "again to see what they are now");
  // The same answer as limited_person gives, so the client reads one wording whichever check
  // catches the admin.
  if (err.is(access::kAdminLimited))
    return problem(409, "admins can't be limited: an admin manages everything");
  return err;
}

}  // namespace vc::api
