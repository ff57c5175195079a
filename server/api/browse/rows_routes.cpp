#include "api/browse/rows_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "access/service.h"
#include "api/browse/home_records.h"
#include "api/browse/library_item_records.h"
#include "api/browse/screen_rows_routes.h"
#include "api/frame/auth_guards.h"
#include "api/frame/library_rows.h"
#include "api/frame/operation.h"
#include "api/frame/problem.h"
#include "api/frame/viewer_link.h"
#include "auth/request_credentials.h"
#include "base/text.h"
#include "catalogue/library_counts.h"
#include "catalogue/library_items.h"
#include "catalogue/list_rows.h"
#include "catalogue/new_episodes.h"
#include "db/change_counters.h"
#include "db/queries.h"
#include "lists/model.h"
#include "screens/drawn_rows.h"

namespace vc::api {
namespace {

catalogue::GridQuery grid_query(const ItemsInput& in) {
  return {.sort = in.sort,
          .order = in.order,
          .filter = in.filter,
          .filters = in.filters,
          .content_rating = in.content_rating,
          .collection = in.collection,
          .genre = in.genre,
          .decade = in.decade,
          .q = in.q,
          .runtime_min = in.runtime_min,
          .runtime_max = in.runtime_max,
          .people = in.people,
          .genres = in.genres,
          .year_from = in.year_from,
          .year_to = in.year_to,
          .limit = in.limit,
          .offset = in.offset};
}

// What the arranged shapes read the layouts with; they publish nothing.
ScreenRowsDeps screens_of(const RowsDeps& d) {
  return {.queries = d.queries,
          .settings = d.settings,
          .tonight = d.tonight,
          .live_tv = d.live_tv,
          .lists = d.lists,
          .articles = d.articles,
          .list_caches = d.list_caches,
          .snapshots = d.snapshots};
}

// The switches of the fixed shapes: every row but the followed episodes.
catalogue::RowWants fixed_wants(bool next_up) {
  return {.continue_watching = true, .released = true, .aired = true, .next_up = next_up};
}

// Where the row of layout entry `at` goes among rows drawn in layout order:
// before the first row of a later entry.
size_t row_place(const ArrangedScreen& a, size_t at,
                 const std::vector<catalogue::ScreenRow>& rows) {
  std::map<std::string, size_t> entry_of;
  for (size_t i = 0; i < a.layout.entries.size(); ++i) entry_of.emplace(a.layout.entries[i].id, i);
  for (size_t r = 0; r < rows.size(); ++r)
    if (const auto it = entry_of.find(rows[r].id); it != entry_of.end() && it->second > at)
      return r;
  return rows.size();
}

// The person's Tonight list row, unless they hid it: dressed with its
// picks' reasons and record, and today's picks started when they are due
// (the row is not shown while it has no picks, and picks are what would
// show it). A Tonight list without picks whose day failed is still drawn,
// empty, so that the row says why.
Status tonight_rows(const Context& ctx, const screens::TonightLink& tonight,
                    const ArrangedScreen& a, std::vector<catalogue::ScreenRow>& rows) {
  const std::optional<int64_t> person = screen_user(ctx);
  for (size_t i = 0; i < a.layout.entries.size(); ++i) {
    const auto& list = a.layout.placed[i].row.list;
    if (a.layout.entries[i].hidden || !list || !lists::is_tonight(*list)) continue;
    if (person && list->owner_id == person) tonight.start_if_due(ctx, *person);
    bool drawn = false;
    for (catalogue::ScreenRow& row : rows)
      if (row.list_id == list->id) {
        TRY(tonight.dress_row(ctx, *list, row));
        drawn = true;
      }
    const auto counts = a.layout.lists.counts.find(list->id);
    const bool empty = counts == a.layout.lists.counts.end() || counts->second.in_library == 0;
    if (drawn || !empty) continue;
    catalogue::ScreenRow row = catalogue::list_row(*list);
    row.style = a.layout.entries[i].style;
    TRY(tonight.dress_row(ctx, *list, row));
    if (!row.tonight || !row.tonight->failure) continue;
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(row_place(a, i, rows)), std::move(row));
  }
  return ok();
}

// Whom a Home is built for. Only one a person is shown has its Tonight row
// dressed (today's picks started when due) and tells the list service which
// lists were shown (which may start their refresh): a warm-up shows nobody.
enum class HomeFor { Request, WarmUp };

// Home in the person's order (arranged=true): only the shown rows are
// built, and the fixed arrays come back empty.
Result<catalogue::HomeData> arranged_home(const Context& ctx, const RowsDeps& d,
                                          const std::optional<catalogue::WatchMarks>& marks,
                                          const HomeInput& in, HomeFor for_whom) {
  ArrangedScreen a =
      TRY(arranged_screen(ctx, screens_of(d), {.name = std::string(screens::kHome)}));
  if (for_whom == HomeFor::WarmUp) a.layout.list_service = nullptr;
  const catalogue::RowWants wants = screens::wants_of(a.layout.entries, in.next_up.value_or(false));
  catalogue::HomeData home = TRY(request_home(ctx, d, marks, wants));
  const catalogue::Viewing v = viewing(ctx);
  std::vector<catalogue::EpisodeCard> followed;
  if (v.person != 0 && wants.followed && seeing_as(ctx) == 0)
    followed = TRY(catalogue::followed_episodes(ctx, d.queries, v, d.clock.now()));
  home.rows = TRY(screens::home_rows(
      ctx, d.queries, a.layout,
      in.empty_rows.value_or(false) ? screens::EmptyRows::Sent : screens::EmptyRows::Left, a.cat,
      home, std::move(followed), marks, d.clock.now()));
  if (for_whom == HomeFor::Request) TRY(tonight_rows(ctx, *d.tonight, a, home.rows));
  home.continue_watching.clear();
  home.recently_added_shows.clear();
  home.recently_aired.clear();
  home.recently_added_movies.clear();
  home.recently_released.clear();
  return home;
}

void register_home(Api& api, const RowsDeps& d) {
  api.op<HomeInput, catalogue::HomeData>(
      {.method = "GET",
       .path = "/api/home",
       .id = "getHome",
       .summary = "Everything the home screen shows",
       .description = "The hero, Continue watching, the newest titles and episodes of every "
                      "library, the totals, the first movie and TV library and the latest scan.",
       .tags = {"browse"},
       .etag = true},
      [d](Call& call, const HomeInput& in) -> Result<catalogue::HomeData> {
        const Context& ctx = call.ctx();
        d.home_asked->store(true, std::memory_order_relaxed);
        const auto marks = TRY(request_marks(ctx, d));
        const bool next_up = in.next_up.value_or(false);
        if (!in.arranged.value_or(false)) return request_home(ctx, d, marks, fixed_wants(next_up));
        return arranged_home(ctx, d, marks, in, HomeFor::Request);
      });
}

void register_library_rows(Api& api, const RowsDeps& d) {
  api.op<LibraryRowsInput, catalogue::LibraryRows>(
      {.method = "GET",
       .path = "/api/libraries/{id}/rows",
       .id = "getLibraryRows",
       .summary = "Recently added / aired / released rows for a library",
       .tags = {"browse"},
       .etag = true,
       .errors = {404}},
      [d](Call& call, const LibraryRowsInput& in) -> Result<catalogue::LibraryRows> {
        const Context& ctx = call.ctx();
        const db::Library library = TRY(get_library(ctx, in.id, d.queries));
        const auto marks = TRY(request_marks(ctx, d));
        if (!in.arranged.value_or(false))
          return request_library_rows(ctx, d, marks, fixed_wants(false), library);
        const ArrangedScreen a = TRY(arranged_screen(
            ctx, screens_of(d),
            {.name = fmt::format("library-{}", library.id), .library_id = library.id}));
        catalogue::LibraryRows rows = TRY(request_library_rows(
            ctx, d, marks, screens::wants_of(a.layout.entries, false), library));
        rows.rows = TRY(screens::library_screen_rows(ctx, d.queries, a.layout, a.cat, rows, marks,
                                                     d.clock.now()));
        rows.recently_added.clear();
        rows.recently_aired.clear();
        rows.recently_released.clear();
        return rows;
      });
}

}  // namespace

Result<std::optional<catalogue::WatchMarks>> request_marks(const Context& ctx, const RowsDeps& d) {
  return catalogue::load_watch_marks(ctx, d.queries, viewing(ctx), d.clock.now(),
                                     catalogue::MarkedKinds::All, d.snapshots);
}

// Home as v sees it; as an admin seeing as someone else (no Continue
// watching) when seeing_as.
Result<catalogue::HomeData> home_as(const Context& ctx, const RowsDeps& d,
                                    const catalogue::Viewing& v, bool seeing_as,
                                    const std::optional<catalogue::WatchMarks>& marks,
                                    const catalogue::RowWants& wants) {
  std::unordered_map<int64_t, int64_t> present;
  for (const auto& [library, counts] :
       *TRY(catalogue::file_counts(ctx, v.viewer, d.queries, *d.counts)))
    present[library] = counts.present;
  return catalogue::home_data(ctx, d.queries, {.snapshots = d.snapshots, .log = d.log},
                              {.viewing = v,
                               .seeing_as = seeing_as,
                               .now = d.clock.now(),
                               .marks = marks,
                               .present_files = present},
                              wants);
}

Result<catalogue::HomeData> request_home(const Context& ctx, const RowsDeps& d,
                                         const std::optional<catalogue::WatchMarks>& marks,
                                         const catalogue::RowWants& wants) {
  return home_as(ctx, d, viewing(ctx), seeing_as(ctx) != 0, marks, wants);
}

Status warm_home(const Context& ctx, const RowsDeps& d, access::Service& limits) {
  auto stopped_or = [&ctx](Status st) { return ctx.done() ? ok() : st; };
  auto warmed = [&]() -> Status {
    TRY(home_as(ctx, d, {}, false, std::nullopt,
                {.continue_watching = true, .released = true, .aired = true}));
    // The most recently active last: an idle connection keeps only the
    // pages read last, and they are most likely the first to come back.
    const std::vector<db::User> people =
        TRY(d.queries.get<db::UserQueries>().list_users_last_active(
            ctx, static_cast<int64_t>(kWarmHomePeople)));
    for (auto it = people.rbegin(); it != people.rend() && !ctx.done(); ++it) {
      const db::User& p = *it;
      const catalogue::Viewing v{.person = p.id,
                                 .viewer = TRY(limits.viewer_for(ctx, p.id, p.is_admin == 1))};
      const auto marks = TRY(catalogue::load_watch_marks(ctx, d.queries, v, d.clock.now(),
                                                         catalogue::MarkedKinds::All, d.snapshots));
      // In the person's order with the empty rows, as the web client asks
      // for it (their layout and the rows it shows), then in the fixed
      // shape, whose pages an idle connection then keeps: the arranged
      // shape's own rows read more than it keeps at every request anyway.
      const Context as_person = access::with_viewer(
          auth::with_sign_in(ctx, {.id = p.id, .name = p.name, .is_admin = p.is_admin == 1},
                             std::string()),
          v.viewer);
      TRY(arranged_home(as_person, d, marks, {.arranged = true, .empty_rows = true},
                        HomeFor::WarmUp));
      TRY(home_as(ctx, d, v, false, marks, fixed_wants(false)));
    }
    return ok();
  };
  return stopped_or(warmed());
}

HomeWarmMark HomeWarmMark::of(const db::ChangeCounters& c) {
  return {.commits = c.commits(), .sessions = c.version("sessions")};
}

Status keep_home_warm(const Context& ctx, const RowsDeps& d, access::Service& limits,
                      const db::ChangeCounters& commits, HomeWarmMark warmed, Duration lasting) {
  const auto until = d.clock.steady_now() + lasting;
  // A sign-in writes a session, as does a stored one used again after a
  // while: someone's Home is on its way, on the connection that wrote.
  auto asked = [&] {
    return d.home_asked->load(std::memory_order_relaxed) ||
           commits.version("sessions") != warmed.sessions;
  };
  uint64_t seen = warmed.commits;
  Duration quiet{0};
  Duration wanted = kHomeWarmTick;
  while (!asked() && d.clock.steady_now() < until && d.clock.sleep(ctx, kHomeWarmTick)) {
    const uint64_t now = commits.commits();
    if (now != seen) {
      seen = now;  // still writing
      quiet = Duration::zero();
      continue;
    }
    quiet += kHomeWarmTick;
    if (now == warmed.commits || quiet < wanted || asked()) continue;
    warmed.commits = now;
    TRY(warm_home(ctx, d, limits));
    wanted = std::min(wanted * 2, kHomeWarmLongestQuiet);
  }
  return ok();
}

Result<catalogue::LibraryRows> request_library_rows(
    const Context& ctx, const RowsDeps& d, const std::optional<catalogue::WatchMarks>& marks,
    const catalogue::RowWants& wants, const db::Library& library) {
  const catalogue::Viewing v = viewing(ctx);
  return catalogue::library_rows(ctx,
                                 {.q = d.queries,
                                  .viewing = v,
                                  .now = d.clock.now(),
                                  .marks = marks,
                                  .snapshots = d.snapshots},
                                 catalogue::kRowLimit, wants, library);
}

void register_rows(Api& api, const RowsDeps& d) {
  api.op<ItemsInput, catalogue::ItemList>(
      {.method = "GET",
       .path = "/api/libraries/{id}/items",
       .id = "listLibraryItems",
       .summary = "Browse a library's movies or shows with sorting and filters",
       .description = "Counts, facets, totals and letters describe the whole library or the whole "
                      "filtered list, never only the page.",
       .tags = {"browse"},
       .etag = true,
       .errors = {404, 422}},
      [d](Call& call, const ItemsInput& in) -> Result<catalogue::ItemList> {
        const Context& ctx = call.ctx();
        const RowsReads& q = d.queries;
        // The frame checks the single filter; list entries are checked here.
        static const std::vector<std::string_view> named = detail::split_one_of(kNamedFilters);
        for (const std::string& f : in.filters)
          if (std::find(named.begin(), named.end(), f) == named.end())
            return fail(problem(422, fmt::format("filters: {} is not a named filter", quote(f))));
        const db::Library library = TRY(get_library(ctx, in.id, q));
        return catalogue::grid_page(ctx, q, {.articles = d.articles, .snapshots = d.snapshots},
                                    viewing(ctx), library, grid_query(in), d.clock.now());
      });
  register_home(api, d);
  register_library_rows(api, d);
}

}  // namespace vc::api
