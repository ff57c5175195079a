/*
 * Registers the HTTP operations that list, make, change and delete a person's watchlists, and that
 * save titles to them or take titles off. Operations with a watchlist id load it through
 * own_watchlist first, which answers 404 for what is not the person's watchlist; the others work
 * from the id of the signed-in user. Changes go through the lists service or delete_list, and the
 * service's refusals of a create, update or save become 422. Where a reply describes the result, a
 * handler makes the change, publishes the event, then reads the reply, so the reply shows what is
 * stored.
 */
#include "api/watch/watchlist_routes.h"

#include <fmt/format.h>

#include "api/frame/auth_guards.h"
#include "api/frame/list_access.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "catalogue/library_lists.h"
#include "catalogue/watchlists.h"
#include "db/queries.h"
#include "lists/watchlists.h"

namespace vc::api {
namespace {

constexpr std::string_view kTag = "watchlists";
constexpr std::string_view kNotFound = "watchlist not found";

// Fills in what the watchlist operations share: the tag and the closing sentence about the API
// level. That sentence is appended after a space, so each description has to end as a full
// sentence. The status stays 0 unless given; createWatchlist passes 201.
Operation watchlist_op(std::string method, std::string path, std::string id, std::string summary,
                       std::string description, std::vector<int> errors, int status = 0) {
  return {.method = std::move(method),
          .path = std::move(path),
          .id = std::move(id),
          .summary = std::move(summary),
          .description = std::move(description) + " From API level 33.",
          .tags = {std::string(kTag)},
          .status = status,
          .errors = std::move(errors)};
}

// The person's own watchlist: anything else, an admin's look at someone
// else's included, is answered as a missing one.
Result<db::MediaList> own_watchlist(const Context& ctx, const db::MediaListQueries& q, int64_t id) {
  auto l = visible_list(ctx, q, id);
  if (!l) {
    // Only a 404 is reworded, so a missing list and a list of the wrong kind read the same to the
    // caller. Other failures, such as a failed query, pass through unchanged.
    if (const Problem* p = as_problem(l.error()); p && p->status == 404)
      return fail(problem(404, std::string(kNotFound)));
    return l;
  }
  // A list the person can see may still be of another kind, or have no owner. Both get the same
  // 404, so the later steps can rely on a watchlist with an owner.
  if (l->source_kind != "watchlist" || !l->owner_id)
    return fail(problem(404, std::string(kNotFound)));
  return l;
}

// A refusal of the lists service becomes 422 with its sentence.
Error watchlist_error(Error err) {
  // Only ErrorKind::Invalid is turned into a 422, and its message is shown to the person as it
  // stands. Other kinds keep their own meaning and status.
  if (err.is(ErrorKind::Invalid)) return problem(422, err.message());
  return err;
}

// Copies field by field. A field added to Watchlist needs a line here too, or replies carry its
// default value; designated initializers also have to follow the order in which the struct
// declares its members.
Watchlist output_of(const catalogue::WatchlistView& v) {
  return {.id = v.id,
          .name = v.name,
          .titles = v.titles,
          .in_library = v.in_library,
          .remove_watched = v.remove_watched,
          .posters = v.posters,
          .contains = v.contains,
          .created_at = v.created_at,
          .updated_at = v.updated_at};
}

// Builds the reply form of the given lists, in the order watchlist_views returns them. With a
// title, each view also says whether its list holds it. The sources are borrowed pointers into d,
// valid here because d outlives the call; the list service and the caches may be null.
Result<std::vector<Watchlist>> views(const Context& ctx, const WatchlistsDeps& d,
                                     std::span<const db::MediaList> lists,
                                     const std::optional<catalogue::TitleKey>& title = {}) {
  std::vector<Watchlist> out;
  const catalogue::ListSources sources{
      .service = d.list_service.get(), .caches = d.list_caches.get(), .snapshots = d.snapshots};
  for (const auto& v :
       TRY(catalogue::watchlist_views(ctx, d.queries, viewing(ctx), lists, title, sources)))
    out.push_back(output_of(v));
  return out;
}

// Lends the one list to views as a span of length 1, without copying it. Taking front() relies on
// watchlist_views returning a view for the list it was given.
Result<Watchlist> view_of(const Context& ctx, const WatchlistsDeps& d, const db::MediaList& l) {
  auto one = TRY(views(ctx, d, std::span<const db::MediaList>(&l, 1)));
  return std::move(one.front());
}

// The reply of every title operation, read after the change.
Result<WatchlistTitleChange> title_change(const Context& ctx, const WatchlistsDeps& d,
                                          int64_t person, std::string_view media_type,
                                          int64_t tmdb_id, std::optional<int64_t> list_id,
                                          WatchlistTitleChange change = {}) {
  // The caller passes in what only it knows, created or removed, and this fills in the rest. It
  // has to run after the write, or watchlists would still show the state before it.
  change.watchlists =
      TRY(catalogue::watchlists_holding(ctx, d.queries, person, media_type, tmdb_id));
  // The list is read again by its id because the caller's copy may date from before the change,
  // with an old updated_at. Without an id, watchlist stays empty and is left out of the reply.
  if (list_id) {
    const db::MediaList l =
        TRY(d.queries.get<db::MediaListQueries>().get_media_list(ctx, *list_id));
    change.watchlist = TRY(view_of(ctx, d, l));
  }
  return change;
}

// Details left out become an empty string or 0, so from here on a missing body, a missing field
// and an empty value look the same. The media type and TMDB id come from the path, never from the
// body.
lists::Title title_of(std::string_view media_type, int64_t tmdb_id,
                      const std::optional<WatchlistTitleDetails>& body) {
  lists::Title t{.media_type = std::string(media_type), .tmdb_id = tmdb_id};
  if (body) {
    t.title = body->title.value_or("");
    t.year = body->year.value_or(0);
    t.poster_path = body->poster_path.value_or("");
  }
  return t;
}

// The 409 of the one Watchlist button with several lists: their views for
// this title, so the picker shows which hold it.
Error several_watchlists(const Context& ctx, const WatchlistsDeps& d, const Error& err,
                         const lists::Title& t) {
  const auto* several = err.as<lists::SeveralWatchlists>();
  // An error without the SeveralWatchlists detail goes back as it came, so the caller need not
  // check the detail first.
  if (!several) return err;
  // The title is passed along so that contains is worked out for each list. Without it the picker
  // could not mark the lists that already hold the title.
  auto lists = views(ctx, d, several->watchlists, catalogue::TitleKey{t.media_type, t.tmdb_id});
  // When the views cannot be read, that failure replaces the 409: a conflict without its lists
  // would break the declared schema and leave the picker nothing to show.
  if (!lists) return lists.error();
  auto p = std::make_shared<Problem>();
  p->status = 409;
  p->title = "Conflict";
  p->detail =
      fmt::format("You have {} watchlists. Choose one to save to.", several->watchlists.size());
  // Goes into the problem's body under the key that the WatchlistsConflict schema requires.
  p->extra.emplace("watchlists", json::to_value(*lists));
  // The error's message is taken from p->detail before p is moved away: the object a member
  // function is called on is evaluated before the arguments. With three lists the message reads
  // "You have 3 watchlists. Choose one to save to."
  return Error(ErrorKind::Conflict, p->detail).with_detail(std::move(p));
}

}  // namespace

// Each handler captures its own copy of d, so the shared pointers keep their objects alive as long
// as the handler exists. The bus and the snapshots are plain pointers and have to outlive the
// handlers.
void register_watchlists(Api& api, const WatchlistsDeps& d) {
  api.op<ListWatchlistsInput, WatchlistList>(
      watchlist_op("GET", "/api/me/watchlists", "listWatchlists",
                   "The signed-in person's watchlists",
                   "Apps read it when they start and again on rows.changed, and press Watchlist "
                   "with saveToOnlyWatchlist when there is at most one, else open the picker.",
                   {}),
      [d](Call& call, const ListWatchlistsInput& in) -> Result<WatchlistList> {
        const auth::User user = TRY(current_user(call.ctx()));
        // The limits are set before the early return below, so an admin seeing as someone still
        // gets them, with an empty list of items.
        WatchlistList out{.max = lists::kMostWatchlists, .max_titles = lists::kMostWatchlistTitles};
        // An admin seeing as someone sees no one's watchlists.
        if (seeing_as(call.ctx()) != 0) return out;
        const auto mine =
            TRY(d.queries.get<db::WatchlistQueries>().list_watchlists(call.ctx(), user.id));
        std::optional<catalogue::TitleKey> title;
        // Both halves are needed to name a title. A query with mediaType=tv and no tmdbId is not
        // refused: title stays empty and the watchlists are listed as if neither had been sent.
        if (in.media_type && in.tmdb_id) title = catalogue::TitleKey{*in.media_type, *in.tmdb_id};
        out.items = TRY(views(call.ctx(), d, mine, title));
        return out;
      });

  api.op<CreateWatchlistInput, Watchlist>(
      watchlist_op("POST", "/api/me/watchlists", "createWatchlist", "Make a watchlist",
                   "422 when the person has 25, or another of theirs has the name. Its rows go "
                   "on Home after Continue watching and New from shows you follow, and first on "
                   "Movies and TV screens. Sends rows.changed to the person.",
                   {}, 201),
      [d](Call& call, const CreateWatchlistInput& in) -> Result<Watchlist> {
        const auth::User user = TRY(current_user(call.ctx()));
        // Leaving out remove_watched means true, as the field's doc promises. The default is
        // applied here, since the body keeps the field optional.
        auto made = d.lists->create(call.ctx(), user.id, in.body.name,
                                    in.body.remove_watched.value_or(true));
        if (!made) return fail(watchlist_error(std::move(made).error()));
        // Published once the watchlist exists and before the reply is read. If view_of then fails,
        // the person's other apps have still been told about the new watchlist.
        publish_watchlist_moved(d.bus, *made);
        return view_of(call.ctx(), d, *made);
      });

  api.op<UpdateWatchlistInput, Watchlist>(
      watchlist_op("PATCH", "/api/me/watchlists/{id}", "updateWatchlist",
                   "Rename a watchlist, or turn Remove titles once watched on or off",
                   "422 for a name another of the person's watchlists has. Another person's "
                   "watchlist is not found, for admins too. Sends rows.changed to the person.",
                   {404}),
      [d](Call& call, const UpdateWatchlistInput& in) -> Result<Watchlist> {
        const db::MediaList l = TRY(own_watchlist(call.ctx(), d.queries, in.id));
        // Views the text held by in, which outlives the update call. An empty optional tells the
        // service that no name was sent, which differs from an empty name.
        std::optional<std::string_view> name;
        if (in.body.name) name = *in.body.name;
        auto changed = d.lists->update(call.ctx(), name, in.body.remove_watched, l);
        if (!changed) return fail(watchlist_error(std::move(changed).error()));
        publish_watchlist_moved(d.bus, *changed);
        return view_of(call.ctx(), d, *changed);
      });

  api.op<WatchlistIdInput, NoBody>(
      watchlist_op("DELETE", "/api/me/watchlists/{id}", "deleteWatchlist", "Delete a watchlist",
                   "Its titles stay in the library; its rows leave every screen. deleteMediaList "
                   "does the same. Sends rows.changed to the person.",
                   {404}),
      [d](Call& call, const WatchlistIdInput& in) -> Result<NoBody> {
        const db::MediaList l = TRY(own_watchlist(call.ctx(), d.queries, in.id));
        // There is no publish call here because delete_list is handed the bus.
        TRY(delete_list(call.ctx(), d.queries, d.bus, l));
        return NoBody{};
      });

  api.op<SaveToWatchlistInput, WatchlistTitleChange>(
      watchlist_op("PUT", "/api/me/watchlists/{id}/titles/{mediaType}/{tmdbId}", "saveToWatchlist",
                   "Save a movie or show to a watchlist",
                   "Any title, the library's or not. The body describes a title the server has "
                   "no record of (one only Request search has shown); it is ignored when the "
                   "server knows the title. A title already there keeps its place. 422 when the "
                   "watchlist holds 500. Sends lists.changed to the person.",
                   {404}),
      [d](Call& call, const SaveToWatchlistInput& in) -> Result<WatchlistTitleChange> {
        const auth::User user = TRY(current_user(call.ctx()));
        const db::MediaList l = TRY(own_watchlist(call.ctx(), d.queries, in.id));
        auto added = d.lists->save(call.ctx(), l, title_of(in.media_type, in.tmdb_id, in.body));
        if (!added) return fail(watchlist_error(std::move(added).error()));
        // *added is false when the title was already there. Nothing changed then, so no event is
        // sent, but the reply is the same as for a new save, which makes repeating the request
        // harmless.
        if (*added) lists::publish_list_changed(d.bus, l);
        return title_change(call.ctx(), d, user.id, in.media_type, in.tmdb_id, l.id);
      });

  api.op<WatchlistTitlePath, WatchlistTitleChange>(
      watchlist_op("DELETE", "/api/me/watchlists/{id}/titles/{mediaType}/{tmdbId}",
                   "removeFromWatchlist", "Take a movie or show off a watchlist",
                   "Succeeds when it is not there. Sends lists.changed to the person.", {404}),
      [d](Call& call, const WatchlistTitlePath& in) -> Result<WatchlistTitleChange> {
        const auth::User user = TRY(current_user(call.ctx()));
        const db::MediaList l = TRY(own_watchlist(call.ctx(), d.queries, in.id));
        // remove returns whether it took the title off. When the title was not on the list the
        // request still succeeds, without an event.
        if (TRY(d.lists->remove(call.ctx(), l, in.media_type, in.tmdb_id)))
          lists::publish_list_changed(d.bus, l);
        return title_change(call.ctx(), d, user.id, in.media_type, in.tmdb_id, l.id);
      });

  // Kept in a variable, unlike the other operations, because own_responses has to be set before
  // the operation is moved into op. This operation's 409 has a body of its own, which a plain
  // status code in the errors list could not describe.
  Operation only = watchlist_op(
      "PUT", "/api/me/watchlist/titles/{mediaType}/{tmdbId}", "saveToOnlyWatchlist",
      "Save a movie or show to the person's watchlist, when they have one",
      "The Watchlist button pressed once. With no watchlist it makes one called Watchlist "
      "(created) and saves there; with one it saves there; with two or more it saves nothing "
      "and answers 409 with the watchlists (WatchlistsConflict), and the app opens the picker. "
      "The body is saveToWatchlist's.",
      {});
  only.own_responses = &watchlists_conflict_responses;
  api.op<SaveToOnlyWatchlistInput, WatchlistTitleChange>(
      std::move(only),
      [d](Call& call, const SaveToOnlyWatchlistInput& in) -> Result<WatchlistTitleChange> {
        const auth::User user = TRY(current_user(call.ctx()));
        const lists::Title t = title_of(in.media_type, in.tmdb_id, in.body);
        auto saved = d.lists->save_to_only(call.ctx(), user.id, t);
        if (!saved) {
          // Having several watchlists is checked first because its reply carries the lists for the
          // picker; other refusals go through watchlist_error. t is needed again here, so it must
          // not be moved into save_to_only.
          if (saved.error().is(lists::kSeveralWatchlists))
            return fail(several_watchlists(call.ctx(), d, saved.error(), t));
          return fail(watchlist_error(std::move(saved).error()));
        }
        // A list made for this save is announced as a new watchlist, because the person's rows
        // change and not just a list's titles. Otherwise the list is announced only if the title
        // was added. With one watchlist that already holds the title, both flags are false: no
        // event goes out and created is left out of the reply.
        if (saved->made)
          publish_watchlist_moved(d.bus, saved->list);
        else if (saved->added)
          lists::publish_list_changed(d.bus, saved->list);
        return title_change(call.ctx(), d, user.id, in.media_type, in.tmdb_id, saved->list.id,
                            {.created = saved->made});
      });

  api.op<AnyWatchlistTitlePath, WatchlistTitleChange>(
      watchlist_op("DELETE", "/api/me/watchlist/titles/{mediaType}/{tmdbId}",
                   "removeFromWatchlists",
                   "Take a movie or show off every one of the person's watchlists",
                   "On Watchlist pressed again. Succeeds when no watchlist holds it. Sends "
                   "lists.changed for each watchlist it left.",
                   {}),
      [d](Call& call, const AnyWatchlistTitlePath& in) -> Result<WatchlistTitleChange> {
        const auth::User user = TRY(current_user(call.ctx()));
        WatchlistTitleChange change;
        // remove_everywhere returns the lists the title was taken off. If lists 4 and 9 held it,
        // two events go out and removed holds both ids, which lets an app offer Undo. If none held
        // it, the loop does nothing and the request still succeeds.
        for (const db::MediaList& l :
             TRY(d.lists->remove_everywhere(call.ctx(), user.id, in.media_type, in.tmdb_id))) {
          lists::publish_list_changed(d.bus, l);
          change.removed.push_back(l.id);
        }
        // No list id is passed, as no single watchlist stands for this change, so the reply has no
        // watchlist.
        return title_change(call.ctx(), d, user.id, in.media_type, in.tmdb_id, std::nullopt,
                            std::move(change));
      });
}

}  // namespace vc::api
