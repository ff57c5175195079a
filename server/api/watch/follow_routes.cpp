/*
 * Handles following and unfollowing shows, lists a person's follows and passes on the feed of new
 * episodes. The handlers that change a follow first find the signed-in user, check the show when
 * the path names one by library id, then call follow or unfollow, which publish an event only when
 * a row was really added or deleted. Both DELETE routes end in unfollow, since follows are keyed
 * by TMDB id. The read handlers work on the viewer's view, so access limits and seeing as someone
 * else change what they return.
 */
#include "api/watch/follow_routes.h"

#include <fmt/format.h>

#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "api/watch/watch_routes.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "events/events.h"

namespace vc::api {
namespace {

constexpr std::string_view kTag = "follows";

Operation follow_op(std::string method, std::string path, std::string id, std::string summary,
                    std::vector<int> errors, std::string description = "") {
  return {.method = std::move(method),
          .path = std::move(path),
          .id = std::move(id),
          .summary = std::move(summary),
          .description = std::move(description),
          .tags = {std::string(kTag)},
          .errors = std::move(errors)};
}

// Addressed to the one user whose follows changed and marked private. Callers run it after their
// write has succeeded, so a missing bus loses the event but not the change.
void publish_follows_changed(const FollowsDeps& d, int64_t user_id, int64_t tmdb_id,
                             bool following) {
  if (!d.bus) return;
  d.bus->publish(events::kFollowsChanged, FollowsChanged{tmdb_id, following},
                 events::Audience{.user_id = user_id, .private_ = true});
}

// Succeeds both for a new follow and for one that already exists; only the new one is announced.
// Fails with 409 at the limit.
Status follow(const Context& ctx, const FollowsDeps& d, int64_t user_id, const db::Show& show) {
  bool added = false;
  TRY(d.queries.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // The flag lives outside the lambda, so each run of the body has to start from false;
    // otherwise a second run could inherit true from an earlier one.
    added = false;
    // Comes before the count, so a person at the limit who repeats a PUT for a show they already
    // follow gets success and not 409.
    if (TRY(tx.is_following_show(ctx, user_id, show.tmdb_id))) return ok();
    const int64_t n = TRY(tx.count_show_follows(ctx, user_id));
    // With 499 follows the insert goes ahead and makes 500; with 500 it is refused.
    if (n >= kMostFollows)
      return fail(problem(409, fmt::format("you follow {} shows, the most one person may; stop "
                                           "following one to follow another",
                                           n)));
    // Stored with the follow as its starting point: if the newest arrival has id 41, the follow
    // counts from 42 on, and the show's earlier arrivals are not news.
    const int64_t since = TRY(tx.latest_arrival_id(ctx));
    // Zero inserted rows leaves the flag false, so nothing is announced.
    added = TRY(tx.insert_show_follow(ctx, user_id, show.tmdb_id, show.title, since,
                                      db::format_time(d.clock.now()))) > 0;
    return ok();
  }));
  // Runs after the transaction has returned successfully, so listeners don't hear of a follow that
  // was rolled back.
  if (added) publish_follows_changed(d, user_id, show.tmdb_id, true);
  return ok();
}

// Takes the TMDB id and needs no show row, which lets it serve shows that are in no library.
Status unfollow(const Context& ctx, const FollowsDeps& d, int64_t user_id, int64_t tmdb_id) {
  const db::ShowFollowQueries& follows = d.queries;
  // No deleted row means the show wasn't followed: still a success, but without an event.
  if (TRY(follows.delete_show_follow(ctx, user_id, tmdb_id)) > 0)
    publish_follows_changed(d, user_id, tmdb_id, false);
  return ok();
}

// The show by id when the viewer may act on it, else "show not found".
Result<db::Show> writable(const Context& ctx, const db::TitleQueries& q, int64_t show_id) {
  // Only the verdict is used here; the row is read separately below. A refusal returns at once
  // with its own error.
  TRY(writable_show(ctx, q, show_id));
  // Not wrapped in TRY, because the error has to be turned into the "show not found" answer first.
  auto s = q.get_show(ctx, show_id);
  if (!s) return fail(not_found(s.error(), "show not found"));
  return std::move(*s);
}

// Builds the reply entry from one joined row. The follow's own title and time are always set; the
// show and the latest episode depend on nullable columns.
Follow follow_of(const db::ListShowFollowsRow& r) {
  Follow f{.tmdb_id = r.tmdb_id, .title = r.title, .followed_at = db::parse_time(r.created_at)};
  // A null show_id means the query matched no show for this viewer, so the field stays empty and
  // is left out of the JSON.
  if (r.show_id)
    f.show = FollowedShow{.id = *r.show_id,
                          .title = r.show_title.value_or(""),
                          .poster_path = r.show_poster_path.value_or("")};
  // Needs time, season and number together; a missing title alone just becomes empty.
  if (r.latest_arrived_at && r.latest_season && r.latest_number)
    f.latest = FollowLatest{.season = *r.latest_season,
                            .number = *r.latest_number,
                            .title = r.latest_title.value_or(""),
                            .arrived_at = db::parse_time(*r.latest_arrived_at)};
  return f;
}

Result<FollowList> list_follows(const Context& ctx, const FollowsDeps& d, int64_t user_id) {
  const access::Viewer viewer = viewer_param(ctx);
  auto rows =
      TRY(d.queries.get<db::ShowFollowQueries>().list_show_follows(ctx, viewer_arg(ctx), user_id));
  FollowList out;
  // True when either kind of rating limit is set. A follow whose show is in no library has no
  // rating to check, so line by line below it is dropped for such a viewer, while a viewer with
  // other limits keeps it.
  const bool rated =
      viewer.limits() && (viewer.limits()->movie_ratings || viewer.limits()->show_ratings);
  for (const auto& r : rows) {
    if (viewer.limited()) {
      // Hidden in a library, or in none while the limits judge ratings.
      if (r.in_library != 0 && !r.show_id) continue;
      if (r.in_library == 0 && rated) continue;
    }
    out.follows.push_back(follow_of(r));
  }
  return out;
}

}  // namespace

// Each handler captures its own copy of the dependencies, but the copies share the clock and bus,
// which must outlive the registered routes.
void register_follows(Api& api, const FollowsDeps& d) {
  api.op<FollowShowInput, NoBody>(
      follow_op("PUT", "/api/shows/{id}/follow", "followShow",
                "Follow a show for the signed-in person", {404, 409},
                "Following is kept by the show's TMDB id, so it covers the show in every library. "
                "Only episodes that arrive from now on count. At most 500 a person: past that the "
                "reply is 409."),
      [d](Call& call, const FollowShowInput& in) -> Result<NoBody> {
        // Sign-in is checked before the show is looked up, so a request without it learns nothing
        // about which ids exist.
        const auth::User user = TRY(current_user(call.ctx()));
        const db::Show show = TRY(writable(call.ctx(), d.queries, in.id));
        TRY(follow(call.ctx(), d, user.id, show));
        return NoBody{};
      });
  api.op<FollowShowInput, NoBody>(
      follow_op("DELETE", "/api/shows/{id}/follow", "unfollowShow",
                "Stop following a show for the signed-in person", {404}),
      [d](Call& call, const FollowShowInput& in) -> Result<NoBody> {
        const auth::User user = TRY(current_user(call.ctx()));
        // A show the person may no longer see gives 404 here; its follow can still be removed by
        // TMDB id through removeFollow.
        const db::Show show = TRY(writable(call.ctx(), d.queries, in.id));
        TRY(unfollow(call.ctx(), d, user.id, show.tmdb_id));
        return NoBody{};
      });
  api.op<NoInput, FollowList>(follow_op("GET", "/api/me/follows", "listFollows",
                                        "The shows the signed-in person follows", {}),
                              [d](Call& call, const NoInput&) -> Result<FollowList> {
                                const auth::User user = TRY(current_user(call.ctx()));
                                // While seeing as someone else the list is empty, so the signed-in
                                // person's own follows aren't mixed into the other's view.
                                if (seeing_as(call.ctx()) != 0) return FollowList{};
                                return list_follows(call.ctx(), d, user.id);
                              });
  api.op<RemoveFollowInput, NoBody>(
      follow_op("DELETE", "/api/me/follows/{tmdbId}", "removeFollow",
                "Stop following a show by its TMDB id", {},
                "Works for a show that is no longer in any library, and for one not followed."),
      [d](Call& call, const RemoveFollowInput& in) -> Result<NoBody> {
        const auth::User user = TRY(current_user(call.ctx()));
        TRY(unfollow(call.ctx(), d, user.id, in.tmdb_id));
        return NoBody{};
      });
  api.op<NewEpisodesInput, catalogue::NewEpisodes>(
      follow_op("GET", "/api/me/new-episodes", "listNewEpisodes",
                "Episodes that arrived for the shows the signed-in person follows", {422},
                "What a device notifies about. Episodes that arrived after the cursor and after "
                "the person followed the show, that they haven't finished since it arrived, with "
                "a file still present, at most 7 days ago, grouped by show. An episode arrives "
                "once, in whichever library it reaches first, and is listed only when the file it "
                "came with was added in the last 7 days (the New badge's measure); a copy in "
                "another library, or in a library removed and added again, is not new. Each "
                "episode named has a present file, in any library. An arrival waits 2 minutes "
                "before it is listed, so episodes copied in together come as one group; the "
                "cursor never passes one that is waiting, nor one a full reply left out."),
      [d](Call& call, const NewEpisodesInput& in) -> Result<catalogue::NewEpisodes> {
        // Called only to require a sign-in; whose feed is read comes from viewing() below.
        TRY(current_user(call.ctx()));
        // While seeing as someone the device's own cursor means nothing.
        const auto after = seeing_as(call.ctx()) != 0 ? std::nullopt : in.after;
        auto r = catalogue::new_episodes(call.ctx(), d.queries, viewing(call.ctx()), after,
                                         d.clock.now());
        // Only a malformed cursor becomes a 422; other errors pass through unchanged.
        if (!r && r.error().is(catalogue::kBadCursor))
          return fail(problem(422, "after is a cursor from an earlier reply"));
        return r;
      });
}

}  // namespace vc::api
