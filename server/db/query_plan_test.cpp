// The browse and search statements on a database that was never analysed,
// as a real server's is until its first optimize: each must reach its rows
// through the intended index, so a lost statistic can never turn a page of
// milliseconds into a scan of the whole catalogue.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "db/aired_reads.h"
#include "db/catalogue_test_db.h"
#include "db/conn.h"
#include "db/next_up_reads.h"
#include "db/optimize.h"

namespace vc::db {
namespace {

// Seeds the catalogue the plan tests share: 30 films with a file each, and 5 shows of one season
// with 4 episodes, so 20 episode files. The tests judge the text of SQLite's query plan, not the
// rows returned, so a few titles are enough. The tests that need other tables filled, such as the
// guide's, insert those rows themselves.
class QueryPlanFixture : public testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    // One connection that never idles out, so the trace sees every statement.
    one_connection();

    movies_ = library("movie", "/m");
    tv_ = library("tv", "/tv");
    // Films and episodes share the word Night in their titles, and so do the shows, so the search
    // statements have something to match in each of the three kinds.
    for (int i = 1; i <= 30; ++i) movie_with_file(movies_, i, fmt::format("Night {}", i));
    for (int i = 1; i <= 5; ++i) {
      // Shows are numbered 101 to 105 and films 1 to 30, so the two ranges don't meet. The list 1,
      // 2, 101 in the browse test draws on both.
      const Show s = show(tv_, 100 + i, fmt::format("Night Show {}", i));
      const Season se = season(s.id, 1);
      for (int n = 1; n <= 4; ++n) {
        const Episode e = episode(se, n, fmt::format("Night {}", n));
        // Show and episode number make each path distinct, from /tv/1/1.mkv to /tv/5/4.mkv.
        // Leaving either out would repeat paths in a table whose path has an automatic index,
        // which SQLite builds for a uniqueness rule.
        link_episode(e.id, file(tv_, fmt::format("/tv/{}/{}.mkv", i, n)).id);
      }
    }
    limited_ = person("kid");
  }

  // Set afresh by SetUp, since googletest builds a new fixture object for each test. Ids must not
  // be carried from one test to another.
  int64_t movies_ = 0, tv_ = 0, limited_ = 0;
};

// Runs each plan test twice. The parameter alone does nothing to the database: a test must call
// optimize itself when it is true, and only after its rows are in, or the statistics would not
// count them. A new test that forgets this would run twice on the same unanalysed state.
class QueryPlanTest : public QueryPlanFixture, public ::testing::WithParamInterface<bool> {};

// Unanalysed as a fresh server's database, and as start-up's optimize
// leaves it.
INSTANTIATE_TEST_SUITE_P(Statistics, QueryPlanTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Optimized" : "Unanalysed"; });

TEST_P(QueryPlanTest, BrowseAndSearchUseTheirIndexes) {
  if (GetParam()) {
    ASSERT_TRUE(optimize(ctx_, *pool_).has_value());
    // Rows in sqlite_stat1 prove that optimize gathered statistics. Without this check the
    // Optimized run could quietly repeat the Unanalysed one and still pass.
    auto analysed = q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM sqlite_stat1");
    ASSERT_TRUE(analysed.has_value()) << analysed.error().message();
    EXPECT_GT(*analysed, 0);
  } else {
    // ANALYZE creates sqlite_stat1, so a missing table means a database that was not analysed. The
    // question goes to sqlite_schema because selecting from a table that does not exist is an
    // error, not a count of zero.
    auto stat = q_->query_one<int64_t>(
        ctx_, "SELECT count(*) FROM sqlite_schema WHERE name = 'sqlite_stat1'");
    ASSERT_EQ(*stat, 0);
  }
  struct Case {
    const char* name;
    // Makes the call whose plan is wanted. The result is cast away since the rows don't matter
    // here; failure to reach a statement shows up as an empty plan instead.
    std::function<void()> run;
    std::vector<std::string> uses;  // plan lines that must appear
  };
  // No statement may read every present file of the server, nor a whole
  // table of titles or files.
  const std::vector<std::string> refused = {
      "media_files_trickplay_idx", "SCAN m\n", "SCAN s\n", "SCAN f\n", "SCAN e\n", "SCAN ef\n"};
  const Context& ctx = ctx_;
  Queries& q = *q_;
  // The inner quotes belong to the value: the full-text index reads a quoted word as a string to
  // find, not as query syntax. The LIKE pattern %night% is passed beside it where a statement
  // takes both.
  const std::string match = "\"night\"";
  // SetUp adds no media lists, so these ids need not match anything. A statement that finds no
  // rows still has a plan to check.
  const std::vector<int64_t> lists{1, 2};
  const std::vector<int64_t> tmdb_ids{1, 2, 101};
  const std::vector<std::string> imdb_ids{"tt0000001", "tt0000002"};
  // Each statement must keep its index for viewer 0 and for the limited person alike. The cases
  // are built inside the loop because their lambdas capture viewer by reference; calls that take
  // no viewer simply run twice.
  for (int64_t viewer : {int64_t{0}, limited_}) {
    // In a plan, SEARCH seeks part of a table or index, SCAN walks all of it, and COVERING INDEX
    // means the table's own rows are not read. The bracket lists the columns the seek uses. A
    // closed "(library_id=?)" demands exactly that column, while the open "(library_id=?" of
    // count_show_items also accepts "(library_id=? AND status=?)".
    const Case cases[] = {
        {"list_movies",
         [&] { (void)q.list_movies(ctx, movies_, viewer, 20, 10); },
         {"SEARCH m USING COVERING INDEX movies_library_title_idx",
          "media_files_movie_status_idx"}},
        {"count_movies",
         [&] { (void)q.count_movies(ctx, movies_, viewer); },
         {"media_files_movie_status_idx"}},
        {"list_shows",
         [&] { (void)q.list_shows(ctx, tv_, viewer, 1, 2); },
         {"SEARCH s USING COVERING INDEX shows_library_title_idx", "media_files_id_status_idx"}},
        {"count_shows",
         [&] { (void)q.count_shows(ctx, tv_, viewer); },
         {"(library_id=?)", "media_files_id_status_idx"}},
        {"count_movie_items",
         [&] { (void)q.count_movie_items(ctx, movies_); },
         {"media_files_movie_status_idx"}},
        {"count_show_items", [&] { (void)q.count_show_items(ctx, tv_); }, {"(library_id=?"}},
        {"sum_library_size",
         [&] { (void)q.sum_library_size(ctx, movies_); },
         {"COVERING INDEX media_files_library_size_idx (library_id=? AND status=? AND "
          "extra_kind=?)"}},
        {"list_movie_items",
         [&] { (void)q.list_movie_items(ctx, movies_); },
         {"SEARCH m USING INDEX sqlite_autoindex_movies_1 (library_id=?)",
          "media_files_movie_status_idx"}},
        {"each_movie_item_between",
         [&] {
           (void)q.each_movie_item_between(ctx, movies_, 1, 1000,
                                           [](const ListMovieItemsRow&) { return ok(); });
         },
         {"media_files_movie_status_idx"}},
        {"each_show_item_between",
         [&] {
           (void)q.each_show_item_between(ctx, tv_, 1, 1000,
                                          [](const ListShowItemsRow&) { return ok(); });
         },
         {"SEARCH f USING INTEGER PRIMARY KEY"}},
        {"movie_id_span", [&] { (void)q.movie_id_span(ctx, movies_); }, {"(library_id=?)"}},
        {"show_id_span", [&] { (void)q.show_id_span(ctx, tv_); }, {"(library_id=?)"}},
        {"list_show_items",
         [&] { (void)q.list_show_items(ctx, tv_); },
         {"SEARCH s USING INDEX sqlite_autoindex_shows_1 (library_id=?)",
          "SEARCH f USING INTEGER PRIMARY KEY"}},
        {"recently_added_movies",
         [&] { (void)q.list_recently_added_movie_items(ctx, movies_, viewer, 20); },
         {"media_files_movie_added_idx (status=?)", "SEARCH m USING INTEGER PRIMARY KEY"}},
        {"library_movie_entries",
         [&] { (void)q.list_library_movie_entries(ctx, movies_); },
         {"movies_library_title_idx (library_id=?)", "media_files_movie_status_idx"}},
        {"library_show_episodes",
         [&] { (void)q.list_library_show_episodes(ctx, tv_); },
         {"shows_library_title_idx (library_id=?)", "media_files_id_status_idx"}},
        {"search_movie_titles",
         [&] { (void)q.search_movie_titles(ctx, "%night%", match, viewer); },
         {"SCAN x VIRTUAL TABLE", "media_files_movie_status_idx"}},
        {"search_show_titles",
         [&] { (void)q.search_show_titles(ctx, "%night%", match, viewer); },
         {"SCAN x VIRTUAL TABLE", "media_files_id_status_idx"}},
        {"search_episode_titles",
         [&] { (void)q.search_episode_titles(ctx, "%night%", match, viewer); },
         {"SCAN x VIRTUAL TABLE", "media_files_id_status_idx"}},
        {"search_movie_ids", [&] { (void)q.search_movie_ids(ctx, match); }, {"VIRTUAL TABLE"}},
        {"search_show_ids", [&] { (void)q.search_show_ids(ctx, match); }, {"VIRTUAL TABLE"}},
        {"search_episode_ids", [&] { (void)q.search_episode_ids(ctx, match); }, {"VIRTUAL TABLE"}},
        {"list_media_list_movie_ranks",
         [&] { (void)q.list_media_list_movie_ranks(ctx, lists); },
         {"SEARCH e USING INDEX sqlite_autoindex_media_list_entries_1 (list_id=?)", "tmdb_id=?)",
          "media_files_movie_status_idx"}},
        {"list_media_list_show_ranks",
         [&] { (void)q.list_media_list_show_ranks(ctx, lists); },
         {"shows_tmdb_idx (tmdb_id=?)", "(episode_id=?)", "SEARCH f USING INTEGER PRIMARY KEY"}},
        {"count_media_list_entries",
         [&] { (void)q.count_media_list_entries(ctx, lists); },
         {"(list_id=?)"}},
        {"list_due_media_lists",
         [&] {
           const std::vector<std::string> kinds{"tmdb", "mdblist"};
           (void)q.list_due_media_lists(ctx, Time::now(), Time::now(), kinds);
         },
         {"media_lists_due_idx (next_fetch_at>? AND next_fetch_at<?)"}},
        {"list_movie_items_by_tmdb",
         [&] { (void)q.list_movie_items_by_tmdb(ctx, tmdb_ids); },
         {"movies_tmdb_idx (tmdb_id=?)", "media_files_movie_status_idx"}},
        {"list_show_items_by_tmdb",
         [&] { (void)q.list_show_items_by_tmdb(ctx, tmdb_ids); },
         {"shows_tmdb_idx (tmdb_id=?)", "(episode_id=?)"}},
        {"list_movies_by_imdb",
         [&] { (void)q.list_movies_by_imdb(ctx, imdb_ids); },
         {"movies_imdb_idx (imdb_id=?)"}},
        {"list_watchlist_entries",
         [&] { (void)q.list_watchlist_entries(ctx, limited_); },
         {"media_lists_owner_idx (owner_id=?)", "(list_id=?)"}},
        {"list_visible_media_lists",
         [&] { (void)q.list_visible_media_lists(ctx, limited_); },
         {"media_lists_owner_idx (owner_id=?)"}},
        {"get_user_preference",
         [&] { (void)q.get_user_preference(ctx, limited_, "rows.home"); },
         {"sqlite_autoindex_user_preferences_1 (user_id=? AND key=?)"}},
        {"list_leaving_watchlist_entries",
         [&] { (void)q.list_leaving_watchlist_entries(ctx, "movie", limited_, lists); },
         {"media_list_entries_tmdb_idx (media_type=? AND tmdb_id=?)"}},
    };
    for (const auto& c : cases) {
      // All cases share the checks below, so without this trace a failure would not say which
      // statement or which viewer it came from.
      SCOPED_TRACE(fmt::format("{} viewer {}", c.name, viewer));
      const std::string plan = first_plan(c.run);
      // An empty plan contains none of the refused lines and would pass those checks for nothing.
      // The ASSERT ends the whole test here, while the EXPECTs below let the remaining cases still
      // report.
      ASSERT_FALSE(plan.empty());
      // Each expected text may stand anywhere in the plan, in any order. This pins which index is
      // used, not the order of the joins. The full plan is printed on failure, so a new SQLite
      // wording is easy to tell from a lost index.
      for (const auto& line : c.uses) EXPECT_NE(plan.find(line), std::string::npos) << plan;
      // The newline closing most refused texts matters. "SCAN m\n" refuses a bare walk of the
      // table but lets "SCAN m USING INDEX ..." through. It also keeps "SCAN e\n" from matching
      // "SCAN ef\n", which is why both are listed.
      for (const auto& line : refused) EXPECT_EQ(plan.find(line), std::string::npos) << plan;
    }
  }
  // The search names read every title once per change, by design; each
  // title's file probe still goes through the narrow indexes, never from
  // every file.
  const Case names[] = {
      {"search_movie_names",
       [&] { (void)q.list_search_movie_names(ctx); },
       {"media_files_movie_status_idx"}},
      {"search_show_names",
       [&] { (void)q.list_search_show_names(ctx); },
       {"media_files_id_status_idx"}},
      {"search_episode_names",
       [&] {
         (void)q.each_search_episode_name(ctx, [](const SearchEpisodeNameRow&) { return ok(); });
       },
       {"media_files_id_status_idx", "SEARCH s USING INTEGER PRIMARY KEY"}},
  };
  // These take no viewer, so they run once. They can't share the refused list above, because
  // reading every title is their job and a bare scan of m, s or e is allowed; only walks of the
  // file side and sorts are refused.
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    const std::string plan = first_plan(c.run);
    ASSERT_FALSE(plan.empty());
    for (const auto& line : c.uses) EXPECT_NE(plan.find(line), std::string::npos) << plan;
    // The episodes' id order comes from their scan, not a sort.
    for (const std::string line :
         {"SCAN f\n", "SCAN ef\n", "media_files_trickplay_idx", "TEMP B-TREE"})
      EXPECT_EQ(plan.find(line), std::string::npos) << plan;
  }
}

// Home's statements, for a person and for a limited one: each reaches its
// rows through its index and stops at its row's size, so a Home costs the
// same however large the catalogue or the person's history.
TEST_P(QueryPlanTest, HomeStatementsUseTheirIndexes) {
  // SetUp has already filled the catalogue, so the statistics cover its titles and files. ANALYZE
  // writes no rows for an empty table, so a table left empty is planned without statistics even in
  // the Optimized run.
  if (GetParam()) {
    ASSERT_TRUE(optimize(ctx_, *pool_).has_value());
  }
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> uses;
  };
  // Adds bare scans of w and ws to the list of the browse test. Alias ws is the one under which
  // next_episodes reads watch_state_finished_idx, so a plan that walks the whole watch history
  // under it fails.
  const std::vector<std::string> refused = {"media_files_trickplay_idx",
                                            "SCAN m\n",
                                            "SCAN s\n",
                                            "SCAN f\n",
                                            "SCAN e\n",
                                            "SCAN ef\n",
                                            "SCAN w\n",
                                            "SCAN ws\n"};
  const Context& ctx = ctx_;
  Queries& q = *q_;
  const std::vector<int64_t> ids{1, 2, 3};
  for (int64_t viewer : {int64_t{0}, limited_}) {
    // An index seek can pin leading columns by equality and then take a range on the next one. In
    // "(user_id=? AND item_type=? AND completed=? AND updated_at>?)" the last term is the one that
    // bounds the work: without it the seek would read all of the person's finished episodes,
    // however old.
    const Case cases[] = {
        {"recently_released_movies",
         [&] { (void)q.list_recently_released_movie_items(ctx, movies_, viewer, 20); },
         {"movies_library_release_idx (library_id=? AND release_date>?)",
          "media_files_movie_status_idx"}},
        {"recently_added_episode_files",
         [&] { (void)q.list_recently_added_episode_files(ctx, tv_, viewer, 500); },
         {"media_files_added_idx"}},
        {"new_episode_files",
         [&] {
           (void)q.list_new_episode_files(ctx, limited_, tv_, "2026-01-01", "2026-03-01", viewer,
                                          500);
         },
         {"media_files_added_idx"}},
        {"recently_aired_episodes",
         [&] {
           (void)q.list_recently_aired_episodes(ctx, tv_, "2026-01-01", "2026-03-01", viewer, 20);
         },
         {"episodes_show_air_date_idx (show_id=? AND air_date>? AND air_date<?)"}},
        {"newest_aired_episodes",
         [&] { (void)list_newest_aired_episodes(q, ctx, tv_, "2026-03-01", viewer, 20, 2000); },
         // Its first statement: the walk's lower edge, from the index alone.
         {"SEARCH episodes USING COVERING INDEX episodes_air_date_idx (air_date>? AND "
          "air_date<?)"}},
        {"show_items_by_ids",
         [&] { (void)q.list_show_items_by_ids(ctx, tv_, ids); },
         {"episodes_show_air_date_idx (show_id=?)",
          "SEARCH s USING INTEGER PRIMARY KEY (rowid=?)"}},
        {"continue_watching_items",
         [&] { (void)q.list_continue_watching_items(ctx, limited_, viewer, 20); },
         {"watch_state_partway_idx"}},
        // The shows finished lately from the finished episodes alone, never
        // the table's rows of the window (partway films included).
        {"next_episodes",
         [&] { (void)q.list_next_episodes(ctx, limited_, "2026-01-01", viewer); },
         {"SEARCH ws USING COVERING INDEX watch_state_finished_idx (user_id=? AND "
          "item_type=? AND completed=? AND updated_at>?)"}},
        {"shows_with_new_episodes",
         [&] { (void)q.list_shows_with_new_episodes(ctx, "2026-01-01", limited_, viewer); },
         {"media_files_added_idx"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} viewer {}", c.name, viewer));
      // The plan covers the first statement the call makes. For list_newest_aired_episodes that is
      // the search for the lower edge, so a change to a later statement of the same call needs its
      // own case to be covered.
      const std::string plan = first_plan(c.run);
      ASSERT_FALSE(plan.empty());
      for (const auto& line : c.uses) EXPECT_NE(plan.find(line), std::string::npos) << plan;
      for (const auto& line : refused) EXPECT_EQ(plan.find(line), std::string::npos) << plan;
    }
  }
  // The person's statements, which no viewer cuts.
  const Case person[] = {
      {"count_episodes_by_shows",
       [&] { (void)q.count_episodes_by_shows(ctx, ids); },
       {"(show_id=?)"}},
      {"movie_cards_by_ids",
       [&] { (void)q.list_movie_cards_by_ids(ctx, ids); },
       {"SEARCH m USING INTEGER PRIMARY KEY (rowid=?)", "media_files_movie_status_idx"}},
      {"show_cards_by_ids",
       [&] { (void)q.list_show_cards_by_ids(ctx, ids); },
       {"episodes_show_air_date_idx (show_id=?)", "SEARCH s USING INTEGER PRIMARY KEY (rowid=?)"}},
      {"watched_episode_ids",
       [&] { (void)q.list_watched_episode_ids(ctx, limited_, ids); },
       {"(user_id=? AND item_type=? AND item_id=?)"}},
      {"show_watched_counts",
       [&] { (void)q.list_show_watched_counts(ctx, limited_); },
       {"(user_id=? AND item_type=?", "(episode_id=?)", "media_files_id_status_idx (id=?"}},
      // Whether any show's next card could reach the row: two seeks.
      {"next_candidates",
       [&] { (void)list_next_candidates(q, ctx, limited_, "2026-01-01"); },
       {"SEARCH ws USING COVERING INDEX watch_state_finished_idx (user_id=? AND "
        "item_type=? AND completed=? AND updated_at>?)",
        "episode_arrivals_announced_idx"}},
      // Once partway cards fill the row: from the newest end of the
      // person's finishes and of the announced arrivals, each show named
      // by an arrival alone then by its own seasons.
      {"next_candidates_from",
       [&] { (void)list_next_candidates_from(q, ctx, limited_, "2026-01-01", "2026-03-01"); },
       {"SEARCH ws USING COVERING INDEX watch_state_finished_idx (user_id=? AND "
        "item_type=? AND completed=? AND updated_at>?)",
        "episode_arrivals_arrived_idx (arrived_at>?)", "sqlite_autoindex_seasons_1 (show_id=?"}},
      {"next_card_could_reach",
       [&] { (void)next_card_could_reach(q, ctx, limited_, "2026-01-01"); },
       {"watch_state_finished_idx (user_id=? AND item_type=? AND completed=? AND updated_at>?)",
        "episode_arrivals_arrived_idx (arrived_at>?)"}},
      {"movie_watch_states",
       [&] { (void)q.list_watch_states_by_type(ctx, limited_, "movie"); },
       {"(user_id=? AND item_type=?)"}},
      {"files_needing_match",
       [&] { (void)q.list_files_needing_match(ctx, movies_); },
       {"media_files_match_idx"}},
      {"library_counts_version", [&] { (void)q.library_counts_version(ctx); }, {}},
      // The recordings' files, which Home leaves out of its rows: from the
      // recordings to each file by its path, never from every file, even
      // though a server that never recorded has no statistics on them.
      {"recording_file_ids",
       [&] { (void)q.list_recording_file_ids(ctx); },
       {"sqlite_autoindex_media_files_1 (path=?)"}},
      // The libraries' match counts leave the recordings' files out the
      // same way, and still count over the match index alone.
      {"count_media_files_by_match",
       [&] { (void)q.count_media_files_by_match(ctx); },
       {"media_files_match_idx", "sqlite_autoindex_media_files_1 (path=?)"}},
      {"files_to_match_keys",
       [&] { (void)q.list_files_to_match_keys(ctx); },
       {"media_files_match_idx", "sqlite_autoindex_media_files_1 (path=?)"}},
      // The AI budget's two sums, read before every call on the server key.
      {"sum_ai_server_tokens",
       [&] { (void)q.sum_ai_server_tokens(ctx, "2026-03-01", "2026-04-01"); },
       {"COVERING INDEX ai_calls_whose_at_idx (whose=? AND at>? AND at<?)"}},
      {"sum_ai_share_tokens",
       [&] { (void)q.sum_ai_share_tokens(ctx, limited_, "2026-03-01", "2026-04-01"); },
       {"COVERING INDEX ai_calls_user_at_idx (user_id=? AND at>? AND at<?)"}},
      {"sum_ai_budget_tokens",
       [&] { (void)q.sum_ai_budget_tokens(ctx, limited_, "2026-03-01", "2026-04-01"); },
       {"COVERING INDEX ai_calls_whose_at_idx (whose=? AND at>? AND at<?)",
        "COVERING INDEX ai_calls_user_at_idx (user_id=? AND at>? AND at<?)"}},
      // The sums afresh after a call read only the calls since the first.
      {"sum_ai_budget_tokens_after",
       [&] { (void)q.sum_ai_budget_tokens_after(ctx, limited_, 10, "2026-03-01", "2026-04-01"); },
       {"USING INTEGER PRIMARY KEY (rowid>?)"}},
  };
  for (const auto& c : person) {
    SCOPED_TRACE(c.name);
    const std::string plan = first_plan(c.run);
    ASSERT_FALSE(plan.empty());
    // library_counts_version names no expected text, so this loop does nothing for it. Its plan is
    // held only to being present and free of the refused scans.
    for (const auto& line : c.uses) EXPECT_NE(plan.find(line), std::string::npos) << plan;
    for (const auto& line : refused) EXPECT_EQ(plan.find(line), std::string::npos) << plan;
  }
}

// The index refused in the browse and Home tests, media_files_trickplay_idx, is the intended one
// here. A change to its columns must therefore satisfy both sides: these two statements keep using
// it, and the others are not drawn to it.
TEST_P(QueryPlanTest, SeekThumbnailStatementsReadTheirIndexOnly) {
  if (GetParam()) {
    ASSERT_TRUE(optimize(ctx_, *pool_).has_value());
  }
  Queries& q = *q_;
  const Context& ctx = ctx_;
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> uses;
  };
  // The status counts every eligible file from the index without reading a
  // row; the work list seeks its page by key and reads 50 rows.
  const Case cases[] = {
      {"count_trickplay",
       [&] { (void)q.count_trickplay(ctx, true, false, 1); },
       {"USING COVERING INDEX media_files_trickplay_idx"}},
      {"list_files_needing_trickplay",
       [&] {
         (void)q.list_files_needing_trickplay(ctx, 1, false, false, "\xef\xbf\xbf", INT64_MAX, 50);
       },
       {"USING INDEX media_files_trickplay_idx"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plan = first_plan(c.run);
    ASSERT_FALSE(plan.empty());
    // The two expected texts can't stand in for each other. "USING INDEX
    // media_files_trickplay_idx" is not found in "USING COVERING INDEX media_files_trickplay_idx",
    // so the list must read its rows through the index while the count must not read any.
    for (const auto& line : c.uses) EXPECT_NE(plan.find(line), std::string::npos) << plan;
    // There is no newline after the t, so this is stricter than the scans refused elsewhere: "SCAN
    // t USING COVERING INDEX ..." fails too. The index has to be sought, not walked from end to
    // end.
    EXPECT_EQ(plan.find("SCAN t"), std::string::npos) << plan;
    // TEMP B-TREE is how SQLite reports a sort. A sorted work list would have to read every match
    // before giving its first row, and the limit of 50 would save little.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

TEST_P(QueryPlanTest, RequestAndProblemListsUseTheirIndexes) {
  if (GetParam()) {
    ASSERT_TRUE(optimize(ctx_, *pool_).has_value());
  }
  Queries& q = *q_;
  const Context& ctx = ctx_;
  struct Case {
    const char* name;
    std::function<void()> run;
    // One index name per statement, without its columns. Adding a column to such an index leaves
    // these cases passing.
    std::string uses;
  };
  const Case cases[] = {
      {"list_open_requests", [&] { (void)q.list_open_requests(ctx); }, "requests_status_idx"},
      {"list_requests_for_media", [&] { (void)q.list_requests_for_media(ctx, "movie", 348); },
       "requests_media_idx"},
      {"list_user_requests", [&] { (void)q.list_user_requests(ctx, 1, 200); }, "requests_user_idx"},
      {"count_pending_requests", [&] { (void)q.count_pending_requests(ctx); },
       "requests_status_idx"},
      {"list_open_problems", [&] { (void)q.list_open_problems(ctx); }, "problems_status_idx"},
      {"count_open_problems", [&] { (void)q.count_open_problems(ctx); }, "problems_status_idx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plan = first_plan(c.run);
    ASSERT_FALSE(plan.empty());
    EXPECT_NE(plan.find(c.uses), std::string::npos) << plan;
    // With the newline, a walk of r through an index is still accepted, as long as the index named
    // above appears in the plan. Only reading the table itself without one is refused; the same
    // holds for p below.
    EXPECT_EQ(plan.find("SCAN r\n"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN p\n"), std::string::npos) << plan;
  }
}

TEST_P(QueryPlanTest, LibraryByTmdbStatementsStartFromTheTmdbIndexes) {
  if (GetParam()) {
    ASSERT_TRUE(optimize(ctx_, *pool_).has_value());
  }
  Queries& q = *q_;
  const Context& ctx = ctx_;
  // None of these is among the numbers SetUp gives its titles, 1 to 30 and 101 to 105. The lookups
  // find nothing, and their plans are checked all the same.
  const std::vector<int64_t> ids = {348, 1399, 603};
  struct Case {
    const char* name;
    std::function<void()> run;
    // Holds two parts split by one space: the table's alias, then the index name.
    std::string first;  // the plan's first line: the titles, through their TMDB index
  };
  const Case cases[] = {
      {"get_library_movie_by_tmdb", [&] { (void)q.get_library_movie_by_tmdb(ctx, 348); },
       "m movies_tmdb_idx"},
      {"get_library_show_by_tmdb", [&] { (void)q.get_library_show_by_tmdb(ctx, 1399); },
       "s shows_tmdb_idx"},
      {"list_library_movie_copies_by_tmdb",
       [&] { (void)q.list_library_movie_copies_by_tmdb(ctx, ids); }, "m movies_tmdb_idx"},
      {"list_library_show_copies_by_tmdb",
       [&] { (void)q.list_library_show_copies_by_tmdb(ctx, ids); }, "s shows_tmdb_idx"},
      {"count_present_movie_files_by_tmdb",
       [&] { (void)q.count_present_movie_files_by_tmdb(ctx, 348); }, "m movies_tmdb_idx"},
      {"list_season_availability_by_tmdb",
       [&] { (void)q.list_season_availability_by_tmdb(ctx, "2026-01-01", 1399); },
       "s shows_tmdb_idx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plan = first_plan(c.run);
    ASSERT_FALSE(plan.empty());
    // SQLite lists the outer loop of a join first, so the first line shows where the statement
    // starts. If the plan is a single line with no newline, find gives npos and substr keeps the
    // whole text.
    const std::string first = plan.substr(0, plan.find('\n'));
    // For "m movies_tmdb_idx" the space is at position 1, so the alias is "m" and the index, from
    // position 2, is "movies_tmdb_idx".
    const std::string alias = c.first.substr(0, c.first.find(' '));
    const std::string index = c.first.substr(c.first.find(' ') + 1);
    // Checked apart from the index name so that both "SEARCH m USING INDEX ..." and "SEARCH m
    // USING COVERING INDEX ..." pass.
    EXPECT_TRUE(first.starts_with("SEARCH " + alias + " USING ")) << plan;
    EXPECT_NE(first.find("INDEX " + index + " (tmdb_id=?)"), std::string::npos) << plan;
    // The files are reached from the titles, never scanned.
    EXPECT_EQ(plan.find("SCAN f"), std::string::npos) << plan;
    // Without a newline this refuses a scan under any alias that begins with e, through an index
    // or not. An alias se begins with another letter and needs the line below.
    EXPECT_EQ(plan.find("SCAN e"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN se"), std::string::npos) << plan;
  }
}

TEST_P(QueryPlanTest, MatchCheckStatementsReadMatchedFilesByTheirIndex) {
  if (GetParam()) {
    ASSERT_TRUE(optimize(ctx_, *pool_).has_value());
  }
  Queries& q = *q_;
  const Context& ctx = ctx_;
  struct Case {
    const char* name;
    // No expected text per case: the four statements share one requirement on their first plan
    // line, written out in the loop.
    std::function<void()> run;
  };
  // Every statement starts from the library's matched files and joins in
  // the order written.
  const Case cases[] = {
      {"list_check_episode_files", [&] { (void)q.list_check_episode_files(ctx, tv_); }},
      {"list_check_movie_files", [&] { (void)q.list_check_movie_files(ctx, movies_); }},
      {"list_library_match_checks", [&] { (void)q.list_library_match_checks(ctx, tv_); }},
      {"list_failing_match_checks", [&] { (void)q.list_failing_match_checks(ctx, tv_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plan = first_plan(c.run);
    ASSERT_FALSE(plan.empty());
    const std::string first = plan.substr(0, plan.find('\n'));
    EXPECT_TRUE(first.starts_with("SEARCH f USING ")) << plan;
    // The bracket is left open after match_status, so a seek that uses further columns of the
    // index passes too. Seeking by library_id alone fails, as it would read the library's files of
    // every match status.
    EXPECT_NE(first.find("INDEX media_files_match_idx (library_id=? AND match_status=?"),
              std::string::npos)
        << plan;
  }
}

// The guide's search reaches its programmes through the trigram index (a
// word of three characters or more) or the shown channels' window index (a
// shorter one), never by reading every programme, with statistics or
// without.
TEST_P(QueryPlanTest, GuideSearchReadsItsMatchesOnly) {
  // The guide's tables are filled here, parents first: one source, then its channels, then their
  // programmes, each row naming the one above it.
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO live_tv_sources (id, device_id, name, address, model, "
                       "firmware, tuner_count) VALUES ('s', 'd', 'Den', 'h', 'm', 'f', 2)"));
  // The recursive part counts i from 0 to 9, which makes ten channels, c0 to c9.
  ASSERT_TRUE(q_->exec(
      ctx_,
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9) "
      "INSERT INTO live_tv_channels (id, source_id, provider_key, number, name, stream_path, "
      "major, minor, last_seen_at) SELECT 'c' || i, 's', 'k' || i, i || '.1', 'Channel ' || i, "
      "'/auto/v' || i, i, 1, '' FROM n"));
  // Makes 1000 programmes, 100 back to back on each channel. Integer division gives ten neighbours
  // the same slot: i = 123 becomes p123 on c3, from 12 * 1800 = 21600 to 23400. All of them hold
  // the word night, so the search has many matches to choose from.
  ASSERT_TRUE(
      q_->exec(ctx_,
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
               "INSERT INTO live_tv_programmes (id, channel_id, start_at, end_at, title, search) "
               "SELECT 'p' || i, 'c' || (i % 10), (i / 10) * 1800, (i / 10 + 1) * 1800, "
               "'Night ' || i, 'night ' || i FROM n"));
  // Must follow the inserts. Run earlier, optimize would find the guide's tables empty and the
  // Optimized case would plan without their statistics.
  if (GetParam()) {
    ASSERT_TRUE(optimize(ctx_, *pool_).has_value());
  }
  // Two of the ten channels, so the window index leads to 200 of the 1000 programmes.
  const std::string channels = channel_id_list(std::vector<std::string>{"c1", "c2"});
  const std::vector<std::string> others{"1"};
  struct Case {
    const char* word;
    const char* uses;
  };
  // One word on each side of the trigram limit: "night" has five characters and can use that
  // index, "ni" has two and can't form a single trigram.
  for (const Case& c : {Case{"night", "SCAN live_tv_programme_search VIRTUAL TABLE INDEX"},
                        Case{"ni", "COVERING INDEX live_tv_programme_window (channel_id=?)"}}) {
    SCOPED_TRACE(c.word);
    // The time 90,000 is the start of slot 50 out of 100 (50 * 1800), so programmes lie on both
    // sides of it and neither end of the guide is a special case.
    const std::string plan = first_plan(
        [&] { (void)q_->search_programmes(ctx_, 90'000, channels, c.word, others, 50); });
    ASSERT_FALSE(plan.empty());
    EXPECT_NE(plan.find(c.uses), std::string::npos) << plan;
    // The table is refused under its full name and under the alias p. live_tv_programme_end has no
    // newline or SCAN before it, so any use of that index fails, a seek included.
    for (const char* refused : {"SCAN live_tv_programmes\n", "SCAN p\n", "live_tv_programme_end"})
      EXPECT_EQ(plan.find(refused), std::string::npos) << plan;
  }
}

// The schedule takes the time as an argument, so hours pass here without waiting and no database
// is needed. The steps build on each other and must stay in order.
TEST(OptimizeSchedule, FirstChangeAtOnceThenOncePerInterval) {
  using namespace std::chrono_literals;
  OptimizeSchedule s(3h);
  const auto t0 = std::chrono::steady_clock::time_point{} + 100h;
  EXPECT_FALSE(s.due(t0));  // nothing changed
  s.changed(t0);
  EXPECT_TRUE(s.due(t0));
  s.ran(t0);
  // Five hours exceed the three-hour interval, yet nothing is due: time alone does not call for a
  // run, a change since the last one is needed as well.
  EXPECT_FALSE(s.due(t0 + 5h));  // nothing changed since
  s.changed(t0 + 1h);
  EXPECT_FALSE(s.due(t0 + 2h));
  // The interval counts from the last run, not from the change: run at t0 and changed at t0 + 1h
  // gives t0 + 3h, not t0 + 4h. The check below shows that the moment itself already counts as
  // due.
  EXPECT_EQ(s.next_due(), t0 + 3h);
  EXPECT_TRUE(s.due(t0 + 3h));
  s.ran(t0 + 3h);
  // The run has used up the pending change, so there is no next time to give until something
  // changes again.
  EXPECT_EQ(s.next_due(), std::nullopt);
}

}  // namespace
}  // namespace vc::db
