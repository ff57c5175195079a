/*
 * Registers the endpoints that make, preview, show, change, refresh and delete media lists. A
 * request first settles who is asking and which list they may see or edit, then checks the source
 * against the libraries, passes the fetch limits, and has the list service collect the titles.
 * Only then is anything stored, so a refused or failed fetch leaves the stored lists as they were.
 * Previews, genres and fetch limits sit in d.state, shared between requests, and what one person
 * may see is applied after the shared preview is read.
 */
#include "api/lists/media_list_routes.h"

#include <fmt/format.h>

#include <algorithm>

#include "api/frame/auth_guards.h"
#include "api/frame/list_access.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/request_rights.h"
#include "api/frame/viewer_link.h"
#include "base/text.h"
#include "catalogue/list_page.h"
#include "catalogue/watchlists.h"
#include "crypto/crypto.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "integrations/request_states.h"
#include "integrations/service.h"
#include "lists/service.h"
#include "lists/watchlists.h"
#include "mdblist/client.h"
#include "screens/row_catalogue.h"
#include "tmdb/client.h"

namespace vc::api {
namespace {

constexpr std::string_view kTag = "lists";
constexpr std::string_view kTonightRefusal =
    "Tonight is turned on and off with its own switch, and its picks are made for you";
constexpr std::string_view kWatchlistRefusal = "A watchlist is changed from its own page.";

Operation list_op(std::string method, std::string path, std::string id, std::string summary,
                  std::string description, std::vector<int> errors, int status = 0) {
  return {.method = std::move(method),
          .path = std::move(path),
          .id = std::move(id),
          .summary = std::move(summary),
          .description = std::move(description),
          .tags = {std::string(kTag)},
          .status = status,
          .errors = std::move(errors)};
}

// Whoever counts as an admin for this request is exempt from both limits in ListFetchLimits, the
// one per person and the one per list.
lists::Asker asker(const Context& ctx, const auth::User& user) {
  return {.id = user.id, .exempt = effective_admin(ctx, user)};
}

// The fetch limits' refusal as people see it: the 429 problem in its own
// words, its wait as Retry-After.
Status limited(Status st) {
  // Successes and errors of other kinds pass through untouched. A throttled error that names no
  // wait is answered with a wait of zero.
  if (st || !st.error().is(ErrorKind::Throttled)) return st;
  const Error& err = st.error();
  return fail(
      problem(429, err.message()).with_retry_after(err.retry_after().value_or(Duration::zero())));
}

// Ownership is settled before admin rights: a list with an owner is editable by that owner alone,
// so an admin cannot change another person's list. Admin rights count only for household lists,
// which have no owner.
bool can_edit_list(const Context& ctx, const auth::User& user, const db::MediaList& l) {
  if (lists::is_tonight(l)) return false;
  if (l.owner_id) return *l.owner_id == user.id;
  return effective_admin(ctx, user);
}

// The list when the person may change it: Tonight never, a household list
// only by an admin where admin work is allowed.
Result<db::MediaList> editable_list(const Context& ctx, const db::MediaListQueries& q, int64_t id) {
  const auth::User user = TRY(current_user(ctx));
  // visible_list comes before the rights check, so a list the person may not see fails there. The
  // 403 below is given only for a list they can see.
  db::MediaList l = TRY(visible_list(ctx, q, id));
  // can_edit_list would refuse Tonight as well, but with the 403 about household lists; asking
  // here first gives the answer that fits.
  if (lists::is_tonight(l)) return fail(problem(422, std::string(kTonightRefusal)));
  if (!can_edit_list(ctx, user, l))
    return fail(problem(403, "only an admin can change the household's lists"));
  return l;
}

// Anything other than "tv" reads as movies, so a new library type would need its own words here.
std::string library_kind_words(std::string_view type) {
  return type == "tv" ? "TV shows" : "movies";
}

// The media type a list of the source gets on the screen of that library
// (0: Home).
Result<std::string> list_media_type(const Context& ctx, const db::LibraryQueries& q,
                                    int64_t screen_library, std::string_view requested,
                                    const MediaListSource& source) {
  // With a library source the answer is that library's type, whatever was requested: "all" over a
  // movie library gives "movie". For other sources the requested type is returned as it came, once
  // it agrees with the screen.
  std::optional<db::Library> screen;
  if (screen_library > 0) {
    auto lib = q.get_library(ctx, screen_library);
    if (!lib) {
      // Only a missing row is the person's mistake. Other database errors go up unchanged, so a
      // failing query is not reported as a missing library.
      if (lib.error().is(db::kNoRows))
        return fail(problem(422, "there is no such library to show the list on"));
      return fail(std::move(lib).error());
    }
    // "all" is let through on a library's screen, while "tv" on a movie library's screen is
    // refused.
    if (requested != "all" && requested != lib->type)
      return fail(problem(422, fmt::format("a list on the {} library's screen holds {}", lib->name,
                                           library_kind_words(lib->type))));
    screen = std::move(*lib);
  }
  if (source.kind == "library") {
    if (source.library_id <= 0) return fail(problem(422, "choose a library"));
    auto lib = q.get_library(ctx, source.library_id);
    if (!lib) {
      if (lib.error().is(db::kNoRows))
        return fail(problem(422, "there is no such library to filter"));
      return fail(std::move(lib).error());
    }
    // Filtering another library is fine as long as the types agree: one movie library's screen may
    // show a list over a second movie library. Without a screen there is nothing to compare.
    if (screen && screen->id != lib->id && screen->type != lib->type)
      return fail(problem(422, "a list on this screen filters a library of its type"));
    return lib->type;
  }
  return std::string(requested);
}

// The 409 when no list may be added: 200 on the server, 25 of one person's
// own (a shared list counts only against the server's).
Status list_room(const Context& ctx, const db::MediaListQueries& q, bool shared, int64_t person) {
  // The counts are of lists already there, so with 24 of one's own a 25th may be made, and with 25
  // the next is refused. It takes the queries as an argument because createMediaList runs it
  // twice, once early and once inside the storing transaction.
  if (TRY(q.count_media_lists(ctx)) >= kMostServerLists)
    return fail(problem(
        409, fmt::format("this server has {} lists, the most it keeps; delete one to make another",
                         kMostServerLists)));
  if (!shared && TRY(q.count_owned_media_lists(ctx, person)) >= kMostOwnLists)
    return fail(problem(
        409, fmt::format("you have {} lists, the most one person may make; delete one to make "
                         "another",
                         kMostOwnLists)));
  return ok();
}

// Trims and lowercases what people type, so " EN" and "en" give the same stored params and the
// same preview key. The pasted text is passed on untouched, spaces included.
lists::Params source_params(const MediaListSource& s) {
  std::string language(trim(s.language));
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes outside ASCII.
  std::transform(language.begin(), language.end(), language.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return {.chart = s.chart,
          .ref = std::string(trim(s.ref)),
          .genres = s.genres,
          .year_from = s.year_from,
          .year_to = s.year_to,
          .min_rating = s.min_rating,
          .min_votes = s.min_votes,
          .language = std::move(language),
          .sort_by = s.sort_by,
          .library_id = s.library_id,
          .sort = s.sort,
          .filter = s.filter,
          .genre = s.genre,
          .decade = s.decade,
          .text = s.text};
}

// The reverse of source_params for a stored list, with the format added and the text left out: an
// import shows how it was read and not what was pasted.
MediaListSource source_of(const db::MediaList& l) {
  const lists::Params p = lists::decode_params(l.params);
  return {.kind = l.source_kind,
          .chart = p.chart,
          .ref = p.ref,
          .genres = p.genres,
          .year_from = p.year_from,
          .year_to = p.year_to,
          .min_rating = p.min_rating,
          .min_votes = p.min_votes,
          .language = p.language,
          .sort_by = p.sort_by,
          .library_id = p.library_id,
          .sort = p.sort,
          .filter = p.filter,
          .genre = p.genre,
          .decade = p.decade,
          .format = p.format};
}

// A limit as stored: 1 to 250, larger ones 250, none or less than 1 the
// default 50.
int64_t stored_limit(std::optional<int64_t> limit) {
  if (!limit || *limit < 1) return 50;
  return std::min(*limit, lists::kMostEntries);
}

// The service's check and fetch, its failures as the answers people see.
Result<lists::FetchResult> collect_with(const Context& ctx, const lists::Service& service,
                                        const log::Logger& log, std::string_view kind,
                                        const lists::Request& request) {
  // Sorts failures by whose turn it is to act. A reason the person can mend and a disabled source
  // become 422, a used-up MDBList limit becomes 503 with its wait, and the rest is logged and
  // becomes 502. The order matters, as the last case would take in all the others.
  auto got = service.collect(ctx, kind, request);
  if (got) return got;
  const Error& err = got.error();
  if (auto reason = lists::reason_of(err)) return fail(problem(422, *reason));
  if (const auto* limit = mdblist::limit_of(err))
    return fail(refusal(503, err.message()).with_retry_after(limit->retry_after));
  if (err.is(lists::kErrDisabled)) return fail(problem(422, err.message()));
  // The request has ended or was cancelled, so the error says nothing about the source. It is
  // returned as it is, without a warning in the log.
  if (ctx.done()) return got;
  log.warn("could not fetch a list", {{"source", std::string(kind)}, {"err", err}});
  return fail(problem(502, lists::describe(err)));
}

// For handlers that wait for the fetch themselves. The preview's loader calls collect_with
// instead, so that it need not hold the whole deps record.
Result<lists::FetchResult> collect_list(const Context& ctx, const MediaListsDeps& d,
                                        std::string_view kind, const lists::Request& request) {
  return collect_with(ctx, *d.lists, d.log, kind, request);
}

// The result borrows from d: the service and the caches are plain pointers into what d holds, so
// it must not be kept longer than d.
catalogue::ListSources sources_of(const MediaListsDeps& d) {
  return {.service = d.lists.get(),
          .articles = d.articles,
          .library = &d.state->caches.library,
          .caches = &d.state->caches,
          .snapshots = d.snapshots};
}

// Joins the stored row with what is only known now: the counts, whether a fetch is running, and
// whether this person may edit. Any owner reads as "me" without comparing IDs, so rows must
// already be limited to those this person may see.
MediaList view_of(const Context& ctx, const MediaListsDeps& d, const catalogue::ListCounts& counts,
                  const auth::User& user, const db::MediaList& l) {
  const catalogue::ScreenRow row = catalogue::list_row(l, d.lists.get());
  MediaList out{.id = l.id,
                .name = l.name,
                .media_type = l.media_type,
                .source = source_of(l),
                .owner = l.owner_id ? "me" : "everyone",
                .can_edit = can_edit_list(ctx, user, l),
                .screen = l.screen,
                .limit = l.entry_limit,
                .entries = counts.entries,
                .in_library = counts.in_library,
                .not_found = counts.not_found,
                .fetching = d.lists->fetching(l.id),
                .fetched_at = db::parse_time_ptr(l.fetched_at),
                .error = l.error.value_or(""),
                .error_at = db::parse_time_ptr(l.error_at),
                .created_at = db::parse_time(l.created_at),
                .updated_at = db::parse_time(l.updated_at),
                .remove_watched = l.remove_watched == 1};
  // Only these two kinds are fetched again by schedule, so a next fetch time is shown for no other
  // kind.
  if (l.source_kind == "tmdb" || l.source_kind == "mdblist")
    out.next_fetch_at = db::parse_time_ptr(l.next_fetch_at);
  if (row.source) {
    out.source_name = row.source->name;
    out.source_url = row.source->url;
  }
  return out;
}

Result<std::vector<MediaList>> views_of(const Context& ctx, const MediaListsDeps& d,
                                        const auth::User& user,
                                        std::span<const db::MediaList> rows) {
  // Loads the data for all rows in one call instead of list by list, so the cost does not grow by
  // a set of queries for each list.
  const catalogue::ListData data = TRY(catalogue::load_list_data(
      ctx, d.queries, viewing(ctx), rows, {"movie", "tv"}, 0, sources_of(d)));
  std::vector<MediaList> out;
  out.reserve(rows.size());
  for (const db::MediaList& l : rows) {
    // A list without counts is shown with the defaults of ListCounts instead of failing the whole
    // answer.
    const auto it = data.counts.find(l.id);
    out.push_back(
        view_of(ctx, d, it == data.counts.end() ? catalogue::ListCounts{} : it->second, user, l));
  }
  return out;
}

Result<MediaList> output_of(const Context& ctx, const MediaListsDeps& d, const auth::User& user,
                            const db::MediaList& l) {
  // Views the single row as a span of length one. views_of gives one view for each row, so front()
  // is there whenever it succeeds.
  auto one = TRY(views_of(ctx, d, user, std::span<const db::MediaList>(&l, 1)));
  return std::move(one.front());
}

std::vector<MediaListGenre> tmdb_genres(const Context& ctx, const MediaListsDeps& d,
                                        const std::string& media_type) {
  // The loader holds a plain client pointer and its own copy of the media type, so it does not
  // refer to the arguments of this call. Results are cached by media type, "movie" and "tv" apart.
  const tmdb::Client* client = &d.tmdb;
  auto got =
      memo::load(d.state->genres, ctx, d.state->genre_flights, media_type,
                 [client, media_type](const Context& c) -> Result<std::vector<MediaListGenre>> {
                   std::vector<MediaListGenre> out;
                   for (const tmdb::Genre& g : TRY(client->genres(c, media_type)))
                     out.push_back({.id = g.id, .name = g.name});
                   return out;
                 });
  if (got) return std::move(*got);
  // Genres are only an extra on the sources page, so a failure costs the choices and not the
  // answer.
  d.log.warn("could not read TMDB's genres", {{"media_type", media_type}, {"err", got.error()}});
  return {};
}

// Kinds whose titles are gathered when the list is made, which then gets a fetched_at. An import
// belongs here although it is not fetched again; a library list does not, as it is read from the
// shelves.
bool fetched_kind(std::string_view kind) {
  return kind == "tmdb" || kind == "mdblist" || kind == "import";
}

// The library's cards of fetched entries by "movie/<tmdb id>" or
// "tv/<tmdb id>", as the viewing may see them, and the keys of titles the
// library has that it may not.
struct LibraryMatch {
  // Keyed with the type in front because TMDB numbers movies and shows separately: movie/11 and
  // tv/11 are different titles.
  std::unordered_map<std::string, catalogue::BrowseItem> items;
  // Lets the caller tell a title that must not be mentioned from one the library simply lacks.
  std::unordered_set<std::string> hidden;
};

Result<LibraryMatch> library_items_by_tmdb(const Context& ctx, const db::BrowseQueries& q,
                                           const catalogue::Viewing& v,
                                           const std::optional<catalogue::WatchMarks>& marks,
                                           std::span<const lists::Entry> entries, Time now) {
  std::vector<int64_t> movies, shows;
  for (const lists::Entry& e : entries) {
    // Entries TMDB could not find have no ID to match by; without this they would all be looked up
    // as one title.
    if (e.tmdb_id <= 0) continue;
    (e.media_type == "tv" ? shows : movies).push_back(e.tmdb_id);
  }
  LibraryMatch out;
  if (!movies.empty()) {
    const auto rows = TRY(q.list_movie_items_by_tmdb(ctx, movies));
    for (const auto& r : rows) {
      std::string key = fmt::format("movie/{}", r.tmdb_id);
      // The query can return a title more than once, for copies in several libraries, and each
      // copy is judged by itself. One visible copy is enough for a card, and the first visible one
      // is kept.
      if (!v.viewer.movie(r.id)) {
        out.hidden.insert(std::move(key));
        continue;
      }
      if (!out.items.contains(key))
        out.items.emplace(std::move(key), catalogue::movie_item(r, now));
    }
  }
  if (!shows.empty()) {
    const auto rows = TRY(q.list_show_items_by_tmdb(ctx, shows));
    for (const auto& r : rows) {
      std::string key = fmt::format("tv/{}", r.tmdb_id);
      if (!v.viewer.show(r.id)) {
        out.hidden.insert(std::move(key));
        continue;
      }
      if (!out.items.contains(key)) out.items.emplace(std::move(key), catalogue::show_item(r, now));
    }
  }
  // A title seen in one library and hidden in another is seen.
  std::erase_if(out.hidden, [&](const std::string& k) { return out.items.contains(k); });
  // Marks go on last, when each title has its one card, so no work is spent on copies that were
  // dropped.
  for (auto& [key, item] : out.items) catalogue::apply_marks(marks, std::span(&item, 1));
  return out;
}

// How many titles a preview sends. The totals still count past it.
constexpr size_t kPreviewItems = 50;

Result<MediaListPreview> library_preview(const Context& ctx, const MediaListsDeps& d,
                                         const lists::Params& params, const std::string& media_type,
                                         int64_t limit,
                                         const std::optional<catalogue::WatchMarks>& marks,
                                         Time now) {
  // Run for its refusals alone, such as a library that does not exist. The result is dropped,
  // because the cards below are read straight from the library.
  TRY(collect_list(ctx, d, "library",
                   {.params = params, .media_type = media_type, .limit = limit}));
  // A row that is not stored: the code that shows saved library lists takes one, so the preview
  // describes itself in the same form and gets the same order and filters.
  const db::MediaList row{.source_kind = "library",
                          .params = lists::encode(params),
                          .media_type = media_type,
                          .entry_limit = limit};
  // Not kept with the stored lists' orders: a preview is made once.
  const catalogue::ListSources sources{
      .service = d.lists.get(), .articles = d.articles, .snapshots = d.snapshots};
  // Asks for no more cards than will be shown: 50, or fewer under a smaller limit. The cast is
  // sound because stored_limit gives at least 1.
  catalogue::LibraryListCards cards = TRY(
      catalogue::library_list_items(ctx, d.queries, viewing(ctx), marks, row, sources, now,
                                    std::min<size_t>(kPreviewItems, static_cast<size_t>(limit))));
  MediaListPreview out;
  // All titles come from the library, so both totals are the same number. Three films under a
  // limit of 2 give 2, under a limit of 50 they give 3.
  out.total = out.in_library = std::min(limit, cards.total);
  for (catalogue::BrowseItem& it : cards.items) {
    if (static_cast<int64_t>(out.items.size()) >= out.total) break;
    catalogue::MediaListEntry e{.rank = static_cast<int64_t>(out.items.size()) + 1,
                                .media_type = it.kind == "show" ? "tv" : "movie",
                                .title = it.title,
                                .year = it.year,
                                .poster_path = it.poster_path,
                                .found = true};
    // Moved in only after the fields above were copied out of it; done earlier, the title and
    // poster would be read from an emptied card.
    e.item = std::move(it);
    out.items.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// Holds everything that changes what is fetched and nothing about who asks, so people share a
// cached preview. The text goes in as a digest, which keeps the key short and the pasted titles
// out of it. Callers pass the stored limit, so requests for 300 and 250 meet in one entry.
std::string preview_key(std::string_view kind, std::string_view media_type, int64_t limit,
                        const lists::Params& params) {
  return fmt::format("{}|{}|{}|{}|{}", kind, media_type, limit, lists::encode(params),
                     params.text.empty() ? std::string() : crypto::sha256_hex(params.text));
}

// An empty type keeps everything. Otherwise the match is exact, and the order of what stays is
// unchanged.
void entries_of_type(std::vector<catalogue::MediaListEntry>& entries, std::string_view media_type) {
  if (media_type.empty()) return;
  std::erase_if(entries,
                [&](const catalogue::MediaListEntry& e) { return e.media_type != media_type; });
}

// Knows "title" and "released"; any other sort leaves the list's own order. Both sorts are stable,
// so titles with equal keys stay in that order too.
void sort_entries(std::vector<catalogue::MediaListEntry>& entries, std::string_view sort,
                  const catalogue::TitleOrder& order) {
  if (sort == "title") {
    // Works out each title's key once and sorts the pairs, instead of asking for the key at every
    // comparison. The entries are moved out and back, so the vector keeps its size and each slot
    // is filled again at the end.
    std::vector<std::pair<std::string, catalogue::MediaListEntry>> keyed;
    for (catalogue::MediaListEntry& e : entries) {
      // A title the library lacks has no kind or ID to look up, so its sort key comes from its
      // title alone.
      std::string key =
          e.item ? order.of(e.item->kind, e.item->id, e.item->title) : order.of("", 0, e.title);
      std::transform(key.begin(), key.end(), key.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      keyed.emplace_back(std::move(key), std::move(e));
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].second);
  } else if (sort == "released") {
    // Keys compare as text, newest first. A bare year is shorter than a full date, so "1979" lands
    // after "1979-05-25", and a title with neither has an empty key and goes last. Padding to four
    // digits keeps the years comparable as text.
    const auto key = [](const catalogue::MediaListEntry& e) {
      if (e.item && !e.item->release_date.empty()) return e.item->release_date;
      if (e.year > 0) return fmt::format("{:04d}", e.year);
      return std::string();
    };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const auto& a, const auto& b) { return key(a) > key(b); });
  }
}

namespace {

// What the signed-in person may request, with the server's own open
// requests when no Seerr keeps them; with Seerr, the person to ask it for.
struct PageRequesting {
  catalogue::Requesting requesting;
  // Set only when Seerr keeps the requests and the person may request something. The caller takes
  // its presence as the sign to run seerr_states.
  std::optional<integrations::Person> seerr_person;
};
// Without a signed-in person nothing is requestable, and without a right to movies or shows the
// open requests are not even read.
PageRequesting requesting(const Context& ctx, const MediaListsDeps& d) {
  auto user = current_user(ctx);
  if (!user) return {};
  const integrations::Person person{
      .id = user->id, .name = user->name, .admin = effective_admin(ctx, *user)};
  const RequestRights rights = request_rights(ctx, d.requests, person);
  PageRequesting out{.requesting = {.movies = rights.movies, .shows = rights.shows}};
  if (!out.requesting.movies && !out.requesting.shows) return out;
  if (rights.backend == "seerr") {
    out.seerr_person = person;
    return out;
  }
  auto open = d.queries.get<db::RequestQueries>().list_open_requests(ctx);
  // The rights still stand when the open requests cannot be read: the page answers, only without
  // showing what has been asked for already.
  if (!open) {
    d.log.warn("could not read open requests for a list", {{"err", open.error()}});
    return out;
  }
  for (const db::RequestRow& r : *open) out.requesting.add_open(r.media_type, r.tmdb_id, r.status);
  return out;
}

// With Seerr keeping the requests, each missing title's state is the one
// the request buttons read: Seerr's look-up of it, which also knows the
// requests made in Seerr itself. A title Seerr cannot tell of stays
// requestable.
void seerr_states(const Context& ctx, const MediaListsDeps& d, const integrations::Person& person,
                  std::span<catalogue::MediaListEntry> entries) {
  // Makes one look-up for each requestable entry, in turn, so it should be given a single page and
  // not the whole list.
  for (catalogue::MediaListEntry& e : entries) {
    if (e.request_state != "requestable") continue;
    auto found = d.requests.seerr_lookup(ctx, person, e.media_type, e.tmdb_id);
    if (!found) {
      // Not found is an ordinary answer for a title Seerr has no record of, so it is passed over
      // without a log line.
      if (!found.error().is(integrations::kNotFound))
        d.log.debug("could not ask Seerr of a list's title",
                    {{"tmdb", e.tmdb_id}, {"err", found.error()}});
      continue;
    }
    e.request_state =
        integrations::seerr_state(ctx, d.queries.get<db::RequestQueries>(), *found).state;
  }
}

}  // namespace

// Handlers run long after this function has returned, so each takes its own copy of d. The caches
// and fetch limits are reached through d.state, which the copies share.
void register_media_lists(Api& api, const MediaListsDeps& d) {
  api.op<ListMediaListEntriesInput, MediaListEntries>(
      list_op("GET", "/api/lists/{id}/entries", "listMediaListEntries",
              "Every title on a list in order, with the library's item where it has one",
              "The list's See all page. Missing titles carry requestState when the person may "
              "request.",
              {404}),
      [d](Call& call, const ListMediaListEntriesInput& in) -> Result<MediaListEntries> {
        const Context& ctx = call.ctx();
        // Only asks that somebody is signed in; the value is not needed, as visible_list settles
        // what they may see.
        TRY(current_user(ctx));
        const db::MediaList l = TRY(visible_list(ctx, d.queries, in.id));
        d.lists->want(ctx, std::span<const db::MediaList>(&l, 1));
        const Time now = d.clock.now();
        const auto marks = TRY(catalogue::load_watch_marks(
            ctx, d.queries, viewing(ctx), now, catalogue::MarkedKinds::All, d.snapshots));
        std::vector<catalogue::MediaListEntry> entries = TRY(catalogue::list_page_entries(
            ctx, d.queries, viewing(ctx), l, marks, now, sources_of(d)));
        const std::string sort = in.sort.value_or("");
        const catalogue::TitleOrder order =
            TRY(catalogue::title_order_for(ctx, sort, d.queries, d.articles));
        // Filtering comes before sorting and counting, so the totals and the page describe the
        // chosen media type only.
        entries_of_type(entries, in.media_type.value_or(""));
        sort_entries(entries, sort, order);
        MediaListEntries out{.limit = in.limit.value_or(100), .offset = in.offset.value_or(0)};
        for (size_t i = 0; i < entries.size(); ++i) {
          // Counted over the whole filtered list, before the page is cut out and its entries are
          // moved away.
          if (entries[i].item) ++out.in_library;
          // A watchlist's ranks follow the order being shown, whatever the sort. Other lists keep
          // the rank of their source, so a chart sorted by title still shows each title's place in
          // it.
          if (l.source_kind == "watchlist") entries[i].rank = static_cast<int64_t>(i) + 1;
        }
        out.total = static_cast<int64_t>(entries.size());
        // Both ends are held to the total: for 120 titles, offset 100 and limit 100 give 100 to
        // 120, and offset 300 gives an empty page instead of iterators past the end.
        const int64_t from = std::min(out.offset, out.total);
        const int64_t to = std::min(from + out.limit, out.total);
        out.items.assign(std::make_move_iterator(entries.begin() + from),
                         std::make_move_iterator(entries.begin() + to));
        // Request states are worked out after the cut, for the titles on this page only. With
        // Seerr each may cost a look-up, so doing it earlier would ask about the whole list.
        const PageRequesting asking = requesting(ctx, d);
        catalogue::request_states(out.items, asking.requesting);
        if (asking.seerr_person) seerr_states(ctx, d, *asking.seerr_person, out.items);
        return out;
      });

  api.op<NoInput, MediaListItems>(
      list_op("GET", "/api/lists", "listMediaLists",
              "The signed-in person's lists and the household's", "From API level 22.", {}),
      [d](Call& call, const NoInput&) -> Result<MediaListItems> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        std::vector<db::MediaList> rows =
            TRY(d.queries.get<db::MediaListQueries>().list_visible_media_lists(ctx, user.id));
        // While seeing as somebody else, lists that have an owner are left out and the household's
        // remain. Tonight is left out for everyone, as it has its own switch.
        const bool seeing = seeing_as(ctx) != 0;
        std::erase_if(rows, [&](const db::MediaList& l) {
          return (seeing && l.owner_id) || lists::is_tonight(l);
        });
        // Own lists first, each group newest first.
        std::stable_partition(rows.begin(), rows.end(),
                              [](const db::MediaList& l) { return l.owner_id.has_value(); });
        return MediaListItems{.items = TRY(views_of(ctx, d, user, rows))};
      });

  Operation create =
      list_op("POST", "/api/lists", "createMediaList",
              "Make a list; its row goes at the top of the screen it was made on",
              "Fetches it at once (for tmdb and mdblist). Members may make 25; shared lists are "
              "for admins. Sends lists.changed.",
              {403, 409, 422, 429, 502, 503}, 201);
  // The pasted text of an import may be 1 MiB, and JSON escaping makes it
  // larger: the body may be 8 MiB so its own limit answers in words.
  create.max_body = 8u << 20;
  api.op<CreateMediaListInput, MediaList>(
      std::move(create), [d](Call& call, const CreateMediaListInput& in) -> Result<MediaList> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        const MediaListBody& b = in.body;
        // Trimmed before the check, so a name of spaces counts as none.
        const std::string name(trim(b.name));
        if (name.empty()) return fail(problem(422, "give the list a name"));
        const bool shared = b.shared.value_or(false);
        if (shared && !effective_admin(ctx, user))
          return fail(problem(403, "only admins can make lists for everyone"));
        auto screen = screens::parse_screen(b.screen);
        if (!screen) return fail(problem(422, screen.error().message()));
        const std::string media_type =
            TRY(list_media_type(ctx, d.queries, screen->library_id, b.media_type, b.source));
        // Room is checked before the allowance is drawn on, so a person whose lists are full does
        // not spend a fetch to learn it. The allowance in turn comes before collecting, so a
        // refusal sends nothing to the source.
        TRY(list_room(ctx, d.queries, shared, user.id));
        TRY(limited(d.state->fetches.fetch(b.source.kind, asker(ctx, user))));
        lists::Params params = source_params(b.source);
        const int64_t limit = stored_limit(b.limit);
        const lists::FetchResult got = TRY(collect_list(
            ctx, d, b.source.kind, {.params = params, .media_type = media_type, .limit = limit}));
        // The format is known only after the fetch has read the text. The text is cleared before
        // the params are encoded, and that is what keeps pasted titles out of the stored row.
        params.format = got.format;
        params.text.clear();
        const Time now = d.clock.now();
        std::optional<Time> fetched;
        if (fetched_kind(b.source.kind)) fetched = now;
        // No owner is what makes a list the household's, so a shared list leaves this empty. Who
        // made it is still kept in created_by.
        std::optional<int64_t> owner;
        if (!shared) owner = user.id;
        // The room is counted again where the list is stored, so requests
        // made at once cannot pass the limits together.
        const db::MediaList made =
            TRY(d.lists->create(ctx,
                                {.owner_id = owner,
                                 .created_by = user.id,
                                 .screen = screen->name,
                                 .name = name,
                                 .source_kind = b.source.kind,
                                 .params = lists::encode(params),
                                 .media_type = media_type,
                                 .entry_limit = limit,
                                 .source_url = got.url,
                                 .fetched_at = fetched,
                                 .next_fetch_at = lists::next_fetch(b.source.kind, now, params),
                                 .wanted_at = now},
                                got.entries, [&](const db::Queries& tx) {
                                  return list_room(ctx, tx, shared, user.id);
                                }));
        // Sent only once the list is stored, so whoever hears of it can read it.
        lists::publish_list_changed(d.bus, made);
        return output_of(ctx, d, user, made);
      });

  Operation preview =
      list_op("POST", "/api/lists/preview", "previewMediaList",
              "What a list would hold, and how much of it the library has, without saving it", "",
              {422, 429, 502, 503});
  // An import's pasted text, as for createMediaList.
  preview.max_body = 8u << 20;
  api.op<PreviewMediaListInput, MediaListPreview>(
      std::move(preview),
      [d](Call& call, const PreviewMediaListInput& in) -> Result<MediaListPreview> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        const PreviewMediaListBody& b = in.body;
        // Screen 0, as a preview belongs to no screen: only the source can narrow the media type.
        const std::string media_type =
            TRY(list_media_type(ctx, d.queries, 0, b.media_type, b.source));
        const Time now = d.clock.now();
        const catalogue::Viewing v = viewing(ctx);
        const auto marks = TRY(catalogue::load_watch_marks(
            ctx, d.queries, v, now, catalogue::MarkedKinds::All, d.snapshots));
        const lists::Params params = source_params(b.source);
        const int64_t limit = stored_limit(b.limit);
        // Answered apart from the cache, because which shelves and marks count depends on the
        // person asking. It also draws on no allowance.
        if (b.source.kind == "library")
          return library_preview(ctx, d, params, media_type, limit, marks, now);

        const std::string key = preview_key(b.source.kind, media_type, limit, params);
        // A cached preview is free, so the allowance is asked only on a miss. It is asked outside
        // the loader because the loader's result is shared, while the charge and a possible 429
        // belong to this person.
        if (!d.state->previews.get(key))
          TRY(limited(d.state->fetches.fetch(b.source.kind, asker(ctx, user))));
        // A copy for the loader to hold, as b refers to the request's input.
        const std::string kind = b.source.kind;
        const std::shared_ptr<const lists::FetchResult> got = TRY(memo::load(
            d.state->previews, ctx, d.state->preview_flights, key,
            // Never the whole record: the load may outlive the request, and the
            // state that owns its group must not end on the load's own thread.
            [service = d.lists, log = d.log, kind, params, media_type,
             limit](const Context& c) -> Result<std::shared_ptr<const lists::FetchResult>> {
              // Uses the loader's own context c and not the request's, for the same reason that
              // nothing here refers back to the request.
              auto r =
                  TRY(collect_with(c, *service, log, kind,
                                   {.params = params, .media_type = media_type, .limit = limit}));
              // One constant result is shared by everyone who previews the same source, so what is
              // personal has to be added to copies below and not to these entries.
              return std::make_shared<const lists::FetchResult>(std::move(r));
            }));
        const LibraryMatch lib =
            TRY(library_items_by_tmdb(ctx, d.queries, v, marks, got->entries, now));
        // Null for a person without limits, hence the check before the ratings are read.
        const access::Limits* limits = v.viewer.limits();
        const bool rated = limits && (limits->movie_ratings || limits->show_ratings);
        MediaListPreview out{.format = got->format, .unread = got->unread};
        for (const lists::Entry& e : got->entries) {
          const std::string k = fmt::format("{}/{}", e.media_type, e.tmdb_id);
          // Left out before anything is counted, so neither the totals nor the items betray a
          // hidden title. Entries without a TMDB ID skip the look-up, as their key would name no
          // title.
          if (e.tmdb_id > 0 && lib.hidden.contains(k)) continue;
          const auto item = e.tmdb_id > 0 ? lib.items.find(k) : lib.items.end();
          // With rating limits a title the library lacks can't be checked.
          if (rated && item == lib.items.end()) continue;
          ++out.total;
          if (item != lib.items.end()) ++out.in_library;
          if (e.tmdb_id <= 0) ++out.not_found;
          // Continues instead of stopping, because the totals must cover all entries: 120 titles
          // give a total of 120 with 50 items.
          if (out.items.size() >= kPreviewItems) continue;
          catalogue::MediaListEntry shown = catalogue::api_entry(e);
          if (item != lib.items.end()) shown.item = item->second;
          // Renumbers for a person with limits, since gaps would show that something was dropped:
          // a title at rank 6 behind four dropped ones becomes rank 2. Others see the rank from
          // the source.
          if (v.viewer.limited()) shown.rank = out.total;
          out.items.push_back(std::move(shown));
        }
        return out;
      });

  api.op<NoInput, MediaListSources>(
      list_op("GET", "/api/list-sources", "getMediaListSources",
              "The sources lists can be made from, and their options", "", {}),
      [d](Call& call, const NoInput&) -> Result<MediaListSources> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        // Read once before the loop, to tell whether a library list can be made at all.
        const bool no_library =
            TRY(d.queries.get<db::LibraryQueries>().list_libraries(ctx)).empty();
        MediaListSources out{.max_lists = kMostOwnLists};
        struct Kind {
          std::string_view kind, name;
        };
        // The sources are sent in this order.
        for (const Kind k : {Kind{"tmdb", "TMDB"}, Kind{"mdblist", "MDBList"},
                             Kind{"library", "Your library"}, Kind{"import", "An import"}}) {
          const lists::Service::Readiness r = d.lists->ready(k.kind);
          MediaListSourceKind s{.kind = std::string(k.kind),
                                .name = std::string(k.name),
                                .ready = r.ready,
                                .reason = r.reason};
          // Overrides the service's own answer, which is asked by kind and not by how many
          // libraries there are.
          if (k.kind == "library" && no_library) {
            s.ready = false;
            s.reason = "Add a library first";
          }
          if (k.kind == "tmdb")
            s.charts = {"trending-day", "trending-week", "popular",    "top-rated",
                        "now-playing",  "upcoming",      "on-the-air", "airing-today",
                        "discover",     "list",          "collection"};
          out.sources.push_back(std::move(s));
        }
        // Without a working TMDB the genres are left empty, instead of trying a fetch that can
        // only fail and log a warning.
        if (d.lists->ready("tmdb").ready) {
          out.movie_genres = tmdb_genres(ctx, d, "movie");
          out.tv_genres = tmdb_genres(ctx, d, "tv");
        }
        // Sent beside max_lists, so a client can tell that the person has no room left before they
        // fill in a form.
        out.lists =
            TRY(d.queries.get<db::MediaListQueries>().count_owned_media_lists(ctx, user.id));
        return out;
      });

  api.op<MediaListIdInput, MediaList>(
      list_op("GET", "/api/lists/{id}", "getMediaList", "A list", "", {404}),
      [d](Call& call, const MediaListIdInput& in) -> Result<MediaList> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        const db::MediaList l = TRY(visible_list(ctx, d.queries, in.id));
        d.lists->want(ctx, std::span<const db::MediaList>(&l, 1));
        return output_of(ctx, d, user, l);
      });

  api.op<UpdateMediaListInput, MediaList>(
      list_op("PATCH", "/api/lists/{id}", "updateMediaList",
              "Rename a list, change its source or limit, or share it with the household", "",
              {403, 404, 422, 429, 502, 503}),
      [d](Call& call, const UpdateMediaListInput& in) -> Result<MediaList> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        const db::MediaList before = TRY(editable_list(ctx, d.queries, in.id));
        if (before.source_kind == "watchlist")
          return fail(problem(422, std::string(kWatchlistRefusal)));
        const UpdateMediaListBody& b = in.body;
        // Starts as a copy of the stored row, since the update writes all these fields at once:
        // whatever the request leaves out is written back as it was.
        db::MediaListChange change{.name = before.name,
                                   .source_kind = before.source_kind,
                                   .params = before.params,
                                   .entry_limit = before.entry_limit,
                                   .owner_id = before.owner_id,
                                   .source_url = before.source_url};
        if (before.next_fetch_at) change.next_fetch_at = db::parse_time(*before.next_fetch_at);
        if (b.name) {
          change.name = std::string(trim(*b.name));
          if (change.name.empty()) return fail(problem(422, "give the list a name"));
        }
        if (b.shared) {
          // Asked whenever the field is sent, even as false, so only an admin can move a list in
          // either direction.
          if (!effective_admin(ctx, user))
            return fail(problem(403, "only admins can share lists with everyone"));
          // Sharing clears the owner. Unsharing hands a household list to the admin who asks, and
          // a list that has an owner already keeps them.
          if (*b.shared)
            change.owner_id.reset();
          else if (!before.owner_id)
            change.owner_id = user.id;
        }
        // Set when the limit or the source changes, as the stored titles then no longer match. A
        // new name or owner alone fetches nothing and costs no allowance.
        bool again = false;
        if (b.limit && *b.limit != before.entry_limit) {
          change.entry_limit = stored_limit(b.limit);
          again = true;
        }
        if (b.source) {
          // The pasted text was not kept, so an import cannot be read again, and turning another
          // list into one would leave it with params that have lost their text.
          if (before.source_kind == "import" || b.source->kind == "import")
            return fail(problem(422, "an import's titles can't be changed: make a new list"));
          // Checked against the list's present type, without a screen. A library source answers
          // with its own type, so a movie list pointed at a TV library is caught by the comparison
          // below.
          const std::string media_type =
              TRY(list_media_type(ctx, d.queries, 0, before.media_type, *b.source));
          if (media_type != before.media_type)
            return fail(problem(422, "a list's media type can't change: make a new list"));
          change.source_kind = b.source->kind;
          change.params = lists::encode(source_params(*b.source));
          again = true;
        }
        std::optional<lists::FetchResult> gathered;
        const Time now = d.clock.now();
        // Everything is gathered before the row is updated, so a refused or failed fetch returns
        // early and leaves the list with its old settings.
        if (again) {
          lists::Params params = lists::decode_params(change.params);
          if (b.source) params = source_params(*b.source);
          if (change.source_kind == "import") {
            // An import has only its stored entries to draw on. Lowering the limit from 120 to 10
            // keeps the first ten; raising it to 200 brings nothing new.
            std::vector<lists::Entry> kept = TRY(d.lists->entries(ctx, before.id));
            if (static_cast<int64_t>(kept.size()) > change.entry_limit)
              kept.resize(static_cast<size_t>(change.entry_limit));
            gathered = lists::FetchResult{.entries = std::move(kept), .url = change.source_url};
          } else if (change.source_kind == "library") {
            // Run for its refusals only. It stands before the deletion, so a bad library leaves
            // the old entries in place.
            TRY(collect_list(
                ctx, d, "library",
                {.params = params, .media_type = before.media_type, .limit = change.entry_limit}));
            // A library list is read from the shelves, so entries fetched for an earlier source
            // would be left over. The source link and the next fetch go with them, and gathered
            // stays empty so that nothing is stored in their place.
            TRY(d.queries.get<db::MediaListQueries>().delete_media_list_entries(ctx, before.id));
            change.source_url.clear();
            change.next_fetch_at.reset();
          } else {
            // The same order as when a list is made: the allowance first, then the source.
            TRY(limited(d.state->fetches.fetch(change.source_kind, asker(ctx, user))));
            lists::FetchResult got = TRY(collect_list(
                ctx, d, change.source_kind,
                {.params = params, .media_type = before.media_type, .limit = change.entry_limit}));
            change.source_url = got.url;
            change.next_fetch_at = lists::next_fetch(change.source_kind, now, params);
            gathered = std::move(got);
          }
        }
        db::MediaList after =
            TRY(d.queries.get<db::MediaListQueries>().update_media_list(ctx, before.id, change));
        if (gathered) {
          // Takes the updated row, so it follows the update. The row is read again afterwards so
          // that the event and the answer show it as it stands once the entries are in.
          TRY(d.lists->replace(ctx, after, *gathered, now));
          after = TRY(d.queries.get<db::MediaListQueries>().get_media_list(ctx, before.id));
        }
        lists::publish_list_changed(d.bus, after);
        // Moved between a person and the household: the former audience
        // hears of it too.
        if (before.owner_id.has_value() != after.owner_id.has_value())
          lists::publish_list_changed(d.bus, before);
        return output_of(ctx, d, user, after);
      });

  api.op<MediaListIdInput, NoBody>(
      list_op("DELETE", "/api/lists/{id}", "deleteMediaList",
              "Delete a list and its row from every screen", "", {403, 404, 422}),
      [d](Call& call, const MediaListIdInput& in) -> Result<NoBody> {
        // All the checks are in here: signed in, able to see the list, and allowed to change it.
        const db::MediaList l = TRY(editable_list(call.ctx(), d.queries, in.id));
        TRY(delete_list(call.ctx(), d.queries, d.bus, l));
        return NoBody{};
      });

  api.op<MediaListIdInput, MediaList>(
      list_op("POST", "/api/lists/{id}/refresh", "refreshMediaList", "Fetch a list again now",
              "409 while a fetch runs. Imports and library lists are not fetched.",
              {403, 404, 409, 422, 429}),
      [d](Call& call, const MediaListIdInput& in) -> Result<MediaList> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        const db::MediaList l = TRY(editable_list(ctx, d.queries, in.id));
        if (l.source_kind == "watchlist") return fail(problem(422, std::string(kWatchlistRefusal)));
        // Only these two have a source to ask again; an import's text is gone, and a library list
        // is read as it stands.
        if (l.source_kind != "tmdb" && l.source_kind != "mdblist")
          return fail(problem(422, "imports and library lists are not fetched"));
        const lists::Asker who = asker(ctx, user);
        // The limit per list goes first, and passing it records the refresh at once. From here on,
        // each way out on which no fetch took place has to call forget(), or the list would be
        // held back for a refresh it did not get.
        TRY(limited(d.state->fetches.refresh(l.id, who)));
        if (auto st = limited(d.state->fetches.fetch(l.source_kind, who)); !st) {
          d.state->fetches.forget(l.id);
          return fail(std::move(st).error());
        }
        d.lists->want(ctx, std::span<const db::MediaList>(&l, 1));
        // Waits for the fetch, so the answer can show the new titles and not only that work has
        // begun.
        auto got = d.lists->fetch(ctx, l.id);
        if (!got) {
          // Another fetch of this list is under way, so this request did nothing and its mark is
          // taken back. The person may try again without waiting out the interval.
          if (got.error().is(lists::kErrFetching)) {
            d.state->fetches.forget(l.id);
            return fail(problem(409, "this list is being fetched"));
          }
          if (got.error().is(lists::kErrDisabled)) {
            d.state->fetches.forget(l.id);
            return fail(problem(422, got.error().message()));
          }
          // Other failures keep the refresh mark, so a source that is failing is not asked again
          // for this list until the interval is over, except by someone exempt.
          return fail(std::move(got).error());
        }
        // Uses the row the fetch returned; l was read before it and still has the old times.
        return output_of(ctx, d, user, got->list);
      });
}

}  // namespace vc::api
