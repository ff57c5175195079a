// Rematching whole titles and season line-ups against the fake TMDB, on a
// migrated database with the real watch-state service.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/queries.h"
#include "metadata/matcher.h"
#include "metadata/no_match.h"
#include "parser/parser.h"
#include "tmdb/fake_tmdb.h"
#include "watchstate/service.h"

namespace vc::metadata {
namespace {

using namespace std::chrono_literals;

// Shared ground for the tests below: a database with one TV and one movie library, a matcher whose
// client talks to the fake TMDB, and the real watch-state service, so that marks really move
// between rows.
class Repairs : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    tmdb::Client::Options o;
    o.key = "k";
    o.base_url = fake_.base_url();
    // A roomy request budget and a backoff of 1 ms keep the tests from waiting, also when the fake
    // answers with an error.
    o.limiter = std::make_shared<httpx::TokenBucket>(100000, 1000);
    o.backoff = 1ms;
    client_ = tmdb::Client::new_with(std::move(o));
    // Built here and not as a plain member, because it needs the database that the base SetUp
    // opens. The matcher options below keep a pointer into this optional, so it must not be filled
    // again while m_ lives.
    watch_.emplace(*q_);
    MatcherOptions mo;
    mo.startup_delay = 1h;
    mo.watch = &*watch_;
    m_ = std::make_unique<Matcher>(*q_, client_.get(), bus_, log::default_logger(), mo);
    tv_ = *q_->get_library(ctx_, library("tv", "/tv"));
    films_ = *q_->get_library(ctx_, library("movie", "/films"));
  }

  // A TMDB show whose season n has sizes[n - first] episodes, each named
  // "Name sxe" unless names gives another.
  void show(int64_t id, std::string name, std::string first_air, std::vector<int> sizes,
            std::map<std::pair<int, int>, std::string> names = {}, int first = 1) {
    // Registers one reply per season and one for the show itself. The show reply lists the seasons
    // with their episode counts, and the season replies carry the episodes, so both are built in
    // the same loop and agree.
    std::string summaries;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Sizes {1, 5, 2, 2} with first 1 make seasons 1 to 4.
      const int n = first + static_cast<int>(i);
      summaries += fmt::format(
          R"({}{{"id":{},"season_number":{},"name":"Season {}","air_date":"20{:02}-01-01","episode_count":{}}})",
          i ? "," : "", id * 100 + n, n, n, 10 + n, sizes[i]);
      std::string eps;
      for (int e = 1; e <= sizes[i]; ++e) {
        auto it = names.find({n, e});
        // Names go into the JSON as they are, so they must not hold quotes or backslashes.
        const std::string title =
            it != names.end() ? it->second : fmt::format("{} {}x{}", name, n, e);
        // Ids are built from the numbers: show 8100, season 2, episode 3 becomes 81000203, which
        // stays unique while seasons and episodes are below 100. The day is e % 28 + 1, so long
        // seasons still get valid dates.
        eps += fmt::format(
            R"({}{{"id":{},"episode_number":{},"season_number":{},"name":"{}","air_date":"20{:02}-01-{:02}"}})",
            e > 1 ? "," : "", id * 10000 + n * 100 + e, e, n, title, 10 + n, e % 28 + 1);
      }
      fake_.set(fmt::format("/tv/{}/season/{}", id, n),
                fmt::format(R"({{"id":{},"season_number":{},"name":"Season {}","episodes":[{}]}})",
                            id * 100 + n, n, n, eps));
    }
    fake_.set(fmt::format("/tv/{}", id),
              fmt::format(R"({{"id":{},"name":"{}","first_air_date":"{}","status":"Ended",)"
                          R"("poster_path":"/p{}.jpg","seasons":[{}]}})",
                          id, name, first_air, id, summaries));
  }

  // Stores a file as if a scan had just read its name: the parser for the library's type fills the
  // guess, and the status is pending. The guess comes from the path relative to the library, so
  // folder names count too.
  db::MediaFile put(const db::Library& l, std::string_view rel) {
    db::MediaFile f = file(l.id, l.path + "/" + std::string(rel));
    parser::Guess g = l.type == "tv" ? parser::parse_episode(rel) : parser::parse_movie(rel);
    EXPECT_TRUE(q_->exec(ctx_,
                         "UPDATE media_files SET parsed = ?, match_status = 'pending' WHERE id = ?",
                         json::encode(g), f.id));
    // Read again, because f was made before the update and lacks the guess.
    return *q_->get_media_file(ctx_, f.id);
  }
  db::MediaFile row(int64_t id) { return *q_->get_media_file(ctx_, id); }
  // "SxE" of every episode the file is linked to, with the show's TMDB id.
  std::vector<std::string> linked(int64_t file_id) {
    // Sorted by season and episode, so that a test can compare the whole list, as in {"8200:1x1"}.
    return *q_->query_all<std::string>(
        ctx_,
        "SELECT sh.tmdb_id || ':' || s.number || 'x' || e.number FROM episode_files ef "
        "JOIN episodes e ON e.id = ef.episode_id JOIN seasons s ON s.id = e.season_id "
        "JOIN shows sh ON sh.id = s.show_id WHERE ef.media_file_id = ? ORDER BY s.number, "
        "e.number",
        file_id);
  }
  // Finds the episode through its show and season numbers, since row ids are handed out by the
  // database. A missing episode fails the test and gives 0.
  int64_t episode(int64_t show_tmdb, int season, int number) {
    auto id = q_->query_one<int64_t>(
        ctx_,
        "SELECT e.id FROM episodes e JOIN seasons s ON s.id = e.season_id JOIN shows sh ON "
        "sh.id = s.show_id WHERE sh.library_id = ? AND sh.tmdb_id = ? AND s.number = ? AND "
        "e.number = ?",
        tv_.id, show_tmdb, season, number);
    EXPECT_TRUE(id.has_value()) << show_tmdb << " " << season << "x" << number;
    return id.value_or(0);
  }
  db::Show show_row(int64_t tmdb_id) { return *q_->get_show_by_tmdb(ctx_, tv_.id, tmdb_id); }
  int64_t count(std::string_view sql) { return *q_->query_one<int64_t>(ctx_, sql); }
  void guard(int64_t user, std::string_view type, int64_t item) {
    ASSERT_TRUE(q_->claim_watch_guard(ctx_, user, type, item, 1));
  }
  // Who has state on the item: "user:completed".
  std::vector<std::string> states(std::string_view type, int64_t item) {
    // Ordered by user id, so people added earlier come first in the expected lists.
    return *q_->query_all<std::string>(
        ctx_,
        "SELECT user_id || ':' || completed FROM watch_state WHERE item_type = ? AND item_id = ? "
        "ORDER BY user_id",
        type, item);
  }
  // Lets a test show that a repeated call was answered without asking TMDB again.
  size_t tmdb_requests() { return fake_.request_count(); }

  // Members are destroyed in reverse order, so the matcher goes before the client, the bus and the
  // watch service it was given.
  tmdb::FakeTmdb fake_;
  std::unique_ptr<tmdb::Client> client_;
  events::Bus bus_;
  std::optional<watchstate::Service> watch_;
  std::unique_ptr<Matcher> m_;
  db::Library tv_, films_;
};

// ---- rematching a show ----

class ShowRematch : public Repairs {
 protected:
  void SetUp() override {
    Repairs::SetUp();
    // The old show has nine seasons and the new one four, with a shorter season 1. That gives one
    // file that fits in part (1x1 and 1x2), one that fits fully (2x3) and two whose seasons are
    // missing (5 and 9).
    show(8100, "Wrong Harbour", "2010-01-01", {3, 5, 1, 1, 1, 1, 1, 1, 1});
    show(8200, "Right Harbour", "2010-01-01", {1, 5, 2, 2});
    double_ = put(tv_, "Harbour/Season 1/Harbour.S01E01E02.mkv");
    s02e03_ = put(tv_, "Harbour/Season 2/Harbour.S02E03.mkv");
    s05e01_ = put(tv_, "Harbour/Season 5/Harbour.S05E01.mkv");
    s09e01_ = put(tv_, "Harbour/Season 9/Harbour.S09E01.mkv");
    for (const auto& f : {double_, s02e03_, s05e01_, s09e01_})
      ASSERT_TRUE(m_->apply(ctx_, 8100, std::nullopt, {}, tv_, f));
    ann_ = person("ann");
    bob_ = person("bob");
    // Two people share a mark on 2x3, one of them unfinished. The mark on 9x1 has no place to go
    // in the new show.
    watch(ann_, "episode", episode(8100, 2, 3), true);
    watch(bob_, "episode", episode(8100, 2, 3), false, 600);
    watch(ann_, "episode", episode(8100, 9, 1), true);
    guard(bob_, "episode", episode(8100, 2, 5));  // no state, only a guard
    // Read after the files were applied, since applying them is what stores the show.
    old_ = show_row(8100);
  }

  db::MediaFile double_, s02e03_, s05e01_, s09e01_;
  int64_t ann_ = 0, bob_ = 0;
  db::Show old_;
};

TEST_F(ShowRematch, PreviewCountsAndWritesNothing) {
  // The dump is compared again at the end, so a write to any dumped table by the preview would
  // show.
  const std::string before = dump();
  auto plan = m_->preview_show_rematch(ctx_, 8200, old_);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->files, 4);
  EXPECT_EQ(plan->found, 1);  // S01E02 is past the new season 1; seasons 5 and 9 are not there
  // Counts episodes, not people: 2x3 counts once although two people have state on it, and 9x1 is
  // the second. The guard on 2x5 is not counted.
  EXPECT_EQ(plan->watched, 2);
  EXPECT_EQ(plan->watched_kept, 1);
  EXPECT_EQ(json::encode(*plan), R"({"files":4,"found":1,"watched":2,"watchedKept":1})");
  EXPECT_EQ(dump(), before);
}

TEST_F(ShowRematch, FilesStateAndGuardsFollowAndTheOldShowGoes) {
  auto [res, st] = m_->rematch_show(ctx_, 8200, false, tv_, old_);
  ASSERT_TRUE(st) << st.error().message();
  // One more than the preview's found: the double episode keeps its first half and so counts as
  // moved.
  EXPECT_EQ(res.moved, 2);
  EXPECT_EQ(res.need_episodes, 2);
  EXPECT_EQ(res.watched_kept, 1);
  // The mark on 9x1, which has no counterpart.
  EXPECT_EQ(res.watched_cleared, 1);
  EXPECT_EQ(res.show_id, show_row(8200).id);
  EXPECT_TRUE(res.folder.empty());

  struct FileCase {
    const char* name;
    int64_t id;
    const char* status;
    int locked;
    std::vector<std::string> linked;
    const char* error;
  };
  // A partly fitting file is matched and locked without an error, while a file that lost its
  // season is left unlocked and carries the reason.
  const FileCase files[] = {
      {"a double episode onto a season with only the first",
       double_.id,
       "matched",
       1,
       {"8200:1x1"},
       ""},
      {"the same numbers", s02e03_.id, "matched", 1, {"8200:2x3"}, ""},
      {"a season the new show lacks",
       s05e01_.id,
       "unmatched",
       0,
       {},
       R"("Right Harbour" has no season 5 on TMDB)"},
      {"another season it lacks",
       s09e01_.id,
       "unmatched",
       0,
       {},
       R"("Right Harbour" has no season 9 on TMDB)"},
  };
  for (const auto& c : files) {
    SCOPED_TRACE(c.name);
    const db::MediaFile f = row(c.id);
    EXPECT_EQ(f.match_status, c.status);
    EXPECT_EQ(f.match_locked, c.locked);
    EXPECT_EQ(linked(c.id), c.linked);
    EXPECT_EQ(f.match_error.value_or(""), c.error);
  }
  // Both marks arrive with their completed flags unchanged.
  EXPECT_EQ(states("episode", episode(8200, 2, 3)),
            (std::vector<std::string>{fmt::format("{}:1", ann_), fmt::format("{}:0", bob_)}));
  // This episode had no watch state, so its guard must have been carried by the second list of
  // moves.
  EXPECT_TRUE(q_->get_watch_guard(ctx_, bob_, "episode", episode(8200, 2, 5)));
  EXPECT_TRUE(q_->get_show(ctx_, old_.id).error().is(db::kNoRows));
  EXPECT_EQ(count("SELECT count(*) FROM watch_state"), 2);  // the S09E01 mark is gone
}

TEST_F(ShowRematch, RememberWritesTheOverrideOnlyForOneSharedFolder) {
  auto [res, st] = m_->rematch_show(ctx_, 8200, true, tv_, old_);
  ASSERT_TRUE(st) << st.error().message();
  // The folder is relative to the library's path, and all four files lie below it.
  EXPECT_EQ(res.folder, "Harbour");
  EXPECT_EQ(*q_->query_one<int64_t>(
                ctx_, "SELECT tmdb_id FROM match_overrides WHERE library_id = ? AND folder = ?",
                tv_.id, "Harbour"),
            8200);

  // Files over two show folders: nothing remembered.
  show(8300, "Third Harbour", "2010-01-01", {5, 5});
  const db::MediaFile other = put(tv_, "Elsewhere/Elsewhere.S02E04.mkv");
  // Links a file from a second folder to the new show, so that the next rematch finds files in
  // both Harbour and Elsewhere.
  ASSERT_TRUE(m_->apply(ctx_, 8200, std::nullopt, {}, tv_, other));
  auto [spread, st2] = m_->rematch_show(ctx_, 8300, true, tv_, show_row(8200));
  ASSERT_TRUE(st2) << st2.error().message();
  EXPECT_TRUE(spread.folder.empty());
  // Still the row written by the first rematch.
  EXPECT_EQ(count("SELECT count(*) FROM match_overrides"), 1);
  EXPECT_EQ(json::encode(spread).find("folder"), std::string::npos);
}

TEST_F(ShowRematch, AShowWithNothingToCarryIsRefusedAndNothingChanges) {
  // Named with its class because Repairs::show hides it. This one inserts a bare show row, with no
  // files, state or guards.
  const db::Show empty = CatalogueDb::show(tv_.id, 8300, "Empty Harbour");
  const std::string before = dump();
  auto [res, st] = m_->rematch_show(ctx_, 8200, false, tv_, empty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"("Empty Harbour" has no files to move)");
  // A no-match reason, so a person sees why nothing happened instead of an internal error.
  EXPECT_NE(as_no_match(st.error()), nullptr);
  EXPECT_EQ(dump(), before);
}

TEST_F(ShowRematch, ARunStoppedBeforeTheStateMovedIsFinishedByTheNext) {
  // The state move fails once: the files are on the new show already.
  ASSERT_TRUE(q_->exec(ctx_,
                       "CREATE TRIGGER refuse_state_move BEFORE DELETE ON watch_state "
                       "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END"));
  // The trigger aborts deletes from watch_state, so the run gets as far as relinking the files and
  // then fails when the state should move.
  auto [first, st] = m_->rematch_show(ctx_, 8200, false, tv_, old_);
  ASSERT_FALSE(st);
  // The counts are given back even though the run failed.
  EXPECT_EQ(first.moved, 2);
  EXPECT_EQ(linked(s02e03_.id), std::vector<std::string>{"8200:2x3"});
  EXPECT_TRUE(q_->get_show(ctx_, old_.id));  // the old show keeps its marks
  // Both marks are still on the old episode, so the failed move took nothing away.
  EXPECT_EQ(states("episode", episode(8100, 2, 3)).size(), 2u);
  ASSERT_TRUE(q_->exec(ctx_, "DROP TRIGGER refuse_state_move"));

  // The old show has no files left, but its marks still have to move.
  auto [second, st2] = m_->rematch_show(ctx_, 8200, false, tv_, old_);
  ASSERT_TRUE(st2) << st2.error().message();
  // The first run already took every file off the old show: two were relinked and the other two
  // were recorded as unmatched.
  EXPECT_EQ(second.moved, 0);
  EXPECT_EQ(second.watched_kept, 1);
  EXPECT_EQ(second.watched_cleared, 1);
  EXPECT_EQ(states("episode", episode(8200, 2, 3)).size(), 2u);
  EXPECT_TRUE(q_->get_watch_guard(ctx_, bob_, "episode", episode(8200, 2, 5)));
  EXPECT_TRUE(q_->get_show(ctx_, old_.id).error().is(db::kNoRows));

  // Now nothing is left to carry.
  auto [third, st3] = m_->rematch_show(ctx_, 8300, false, tv_, old_);
  ASSERT_FALSE(st3);
  // old_ is a copy of a row that no longer exists. Its id finds nothing to carry and its title
  // still fills the message. The refusal comes before TMDB is asked, so show 8300 needs no reply
  // here.
  EXPECT_EQ(st3.error().message(), R"("Wrong Harbour" has no files to move)");
}

// ---- rematching a movie ----

TEST_F(Repairs, MovieRematchMovesEveryFileAndEveryonesState) {
  const db::MediaFile a = put(films_, "Alien (1979)/Alien.1979.mkv");
  const db::MediaFile b = put(films_, "Alien (1979)/Alien.1979.Directors.Cut.mkv");
  // Both cuts are linked to the same movie, so a single rematch has two files to take along.
  for (const auto& f : {a, b}) ASSERT_TRUE(m_->apply(ctx_, 679, std::nullopt, {}, films_, f));
  const db::Movie wrong = *q_->get_movie(ctx_, *row(a.id).movie_id);
  const int64_t ann = person("ann"), bob = person("bob"), cy = person("cy");
  // Three people in three stages: finished, part way through, and barely started. All three states
  // must follow, not just the finished one.
  watch(ann, "movie", wrong.id, true);
  watch(bob, "movie", wrong.id, false, 1000);
  watch(cy, "movie", wrong.id, false, 5);

  const std::string before = dump();
  auto plan = m_->preview_movie_rematch(ctx_, wrong);
  ASSERT_TRUE(plan) << plan.error().message();
  // A movie has no numbers to miss, so found equals files and watchedKept equals watched.
  EXPECT_EQ(json::encode(*plan), R"({"files":2,"found":2,"watched":3,"watchedKept":3})");
  EXPECT_EQ(dump(), before);

  auto [res, st] = m_->rematch_movie(ctx_, 348, false, films_, wrong);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(res.moved, 2);
  EXPECT_EQ(res.watched_kept, 3);
  // Stops the test here, since the lines below read the optional.
  ASSERT_TRUE(res.movie_id);
  EXPECT_EQ(q_->get_movie(ctx_, *res.movie_id)->tmdb_id, 348);
  EXPECT_EQ(states("movie", *res.movie_id).size(), 3u);
  EXPECT_TRUE(q_->get_movie(ctx_, wrong.id).error().is(db::kNoRows));
  for (const auto& f : {a, b}) {
    EXPECT_EQ(row(f.id).movie_id, res.movie_id);
    // Locked as well as relinked.
    EXPECT_EQ(row(f.id).match_locked, 1);
  }

  // Onto its own row: the files are recorded again, nothing moves or goes.
  const db::Movie right = *q_->get_movie(ctx_, *res.movie_id);
  auto [same, st2] = m_->rematch_movie(ctx_, 348, false, films_, right);
  ASSERT_TRUE(st2) << st2.error().message();
  EXPECT_EQ(same.moved, 2);
  // Zero because no state had to move; the next check shows that the three marks are still on the
  // movie.
  EXPECT_EQ(same.watched_kept, 0);
  EXPECT_EQ(states("movie", right.id).size(), 3u);
  EXPECT_TRUE(q_->get_movie(ctx_, right.id));
}

// The tag counts the likeness scoring reads are kept beside the tags; a
// match and a rematch (its old title removed, the new one stored) leave them
// equal to a fresh count.
TEST_F(Repairs, MatchAndRematchKeepTheTagCountsRight) {
  // group_concat over no rows gives NULL, which becomes an empty string here, so an empty table
  // can be compared like any other.
  auto text = [&](std::string_view sql) {
    auto v = q_->query_one<std::optional<std::string>>(ctx_, sql);
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v.value_or(std::nullopt).value_or("");
  };
  auto kept = [&] {
    return text(
        "SELECT group_concat(kind || ':' || value || '=' || titles, ',') FROM "
        "(SELECT * FROM movie_tag_counts ORDER BY kind, value)");
  };
  // Recounts from the tags themselves, limited to the three kinds that are kept as counts. The
  // inner sort matches the one in kept, so equal counts give equal strings.
  auto fresh = [&] {
    return text(
        "SELECT group_concat(kind || ':' || value || '=' || n, ',') FROM "
        "(SELECT kind, value, count(*) AS n FROM movie_tags "
        "WHERE kind IN ('keyword', 'genre', 'language') GROUP BY kind, value ORDER BY kind, "
        "value)");
  };
  auto checked = [&] { return *q_->count_related_movies(ctx_); };

  const db::MediaFile a = put(films_, "Alien (1979)/Alien.1979.mkv");
  const db::MediaFile b = put(films_, "Deep Station (1981)/Deep.Station.1981.mkv");
  ASSERT_TRUE(m_->apply(ctx_, 679, std::nullopt, {}, films_, a));
  ASSERT_TRUE(m_->apply(ctx_, 90001, std::nullopt, {}, films_, b));
  EXPECT_EQ(kept(), fresh());
  // Spelled out because two empty strings would be equal as well.
  EXPECT_EQ(kept(),
            "genre:Action=1,genre:Horror=1,genre:Science Fiction=1,keyword:1=2,language:en=2");
  EXPECT_EQ(checked(), 2);

  const db::Movie wrong = *q_->get_movie(ctx_, *row(a.id).movie_id);
  auto [res, st] = m_->rematch_movie(ctx_, 348, false, films_, wrong);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(res.movie_id);
  EXPECT_TRUE(q_->get_movie(ctx_, wrong.id).error().is(db::kNoRows));
  EXPECT_EQ(kept(), fresh());
  // Action came from the replaced title and its row is gone, not left at 0. Horror and Science
  // Fiction are now on both movies and go from 1 to 2.
  EXPECT_EQ(kept(), "genre:Horror=2,genre:Science Fiction=2,keyword:1=2,language:en=2");
  EXPECT_EQ(checked(), 2);
}

// ---- season line-ups ----

// Files S01E01 to S01E26 of a show whose TMDB season 1 has 13 episodes.
class LineUps : public Repairs {
 protected:
  // Makes files for episodes 1 to the given last one, all named "Show" whatever the folder. A
  // title in the map is added after a dash, as in "Show.S02E01 - Lonely Again 1x1.mkv", and stands
  // for an episode name found in the file name.
  std::vector<db::MediaFile> season_of(std::string_view folder, int season, int to,
                                       const std::map<int, std::string>& titles = {}) {
    std::vector<db::MediaFile> out;
    for (int e = 1; e <= to; ++e) {
      auto it = titles.find(e);
      const std::string t = it == titles.end() ? "" : " - " + it->second;
      out.push_back(put(
          tv_, fmt::format("{}/Season {}/Show.S{:02}E{:02}{}.mkv", folder, season, season, e, t)));
    }
    return out;
  }
  std::vector<db::MediaFile> season_one(std::string_view folder, int to = 26) {
    return season_of(folder, 1, to);
  }
};

TEST_F(LineUps, SuggestionsTable) {
  // Twenty-six files numbered on from season 1 leave 13 past its end. Here season 2 has room for
  // exactly those 13.
  show(9100, "Run On", "2010-01-01", {13, 13});
  // The same 13 files are left over, but season 2 holds 10, so no run-on can be offered.
  show(9200, "Short Run", "2010-01-01", {13, 10});
  show(9300, "Fits", "2010-01-01", {30});
  // Files of a season 4 TMDB lacks, whose names are TMDB's season 3.
  show(9400, "Named", "2010-01-01", {13, 13, 13},
       {{{3, 1}, "The Harbour Light"}, {{3, 2}, "Second Tide"}});
  // A season 2 TMDB lists as a later show of its own.
  show(9500, "Lonely", "2010-01-01", {13});
  show(9501, "Lonely Again", "2012-01-01", {13});
  show(9600, "Untitled", "2010-01-01", {13});
  show(9601, "Untitled Returns", "2013-01-01", {13});
  // The fake answers by search text, so each of these shows gets its own results. The later show
  // is among them for Lonely and Untitled, while Named finds nothing and leaves its episode names
  // as the only lead.
  fake_.set_for_query("/search/tv", "Lonely",
                      R"({"page":1,"results":[{"id":9500,"name":"Lonely"},)"
                      R"({"id":9501,"name":"Lonely Again","first_air_date":"2012-01-01"}]})");
  fake_.set_for_query("/search/tv", "Untitled",
                      R"({"page":1,"results":[{"id":9601,"name":"Untitled Returns"}]})");
  fake_.set_for_query("/search/tv", "Named", R"({"page":1,"results":[]})");

  const auto all26 = season_of("Run On", 1, 26);
  const auto one =
      std::vector<db::MediaFile>{put(tv_, "Named/Season 4/Show.S04E01 - The Harbour Light.mkv")};
  // Two files with names and a third without: the two that agree are enough, and the suggestion
  // counts just those.
  const auto two =
      std::vector<db::MediaFile>{put(tv_, "Named 2/Season 4/Show.S04E01 - The Harbour Light.mkv"),
                                 put(tv_, "Named 2/Season 4/Show.S04E02 - Second Tide.mkv"),
                                 put(tv_, "Named 2/Season 4/Show.S04E03.mkv")};
  // One name among two files is too little, although the same single name is enough when the file
  // stands alone.
  const auto half_titled =
      std::vector<db::MediaFile>{put(tv_, "Named 3/Season 4/Show.S04E01 - The Harbour Light.mkv"),
                                 put(tv_, "Named 3/Season 4/Show.S04E02.mkv")};

  // A rule reads from season, from episode, TMDB id, to season, to episode. {1, 14, 9100, 2, 1}
  // sends 1x14 to 2x1 of show 9100, and 1x26 to 2x13.
  struct Case {
    const char* name;
    std::vector<db::MediaFile> files;
    int64_t tmdb_id;
    // Zero means that the files fit and there is nothing to line up. One with an empty source
    // means that they do not fit but no suggestion was found.
    size_t line_ups;
    const char* source;  // empty: no suggestion
    SeasonRule rule;
    const char* detail;
  };
  const Case cases[] = {
      {"numbers that run on",
       all26,
       9100,
       1,
       "runOn",
       {1, 14, 9100, 2, 1},
       "Season 1 has 13 episodes on TMDB, so these run on into season 2."},
      {"a run past the end, and nothing else answers",
       season_of("Short Run", 1, 26),
       9200,
       1,
       "",
       {},
       ""},
      {"files that fit", season_of("Fits", 1, 26), 9300, 0, "", {}, ""},
      {"one file with its name",
       one,
       9400,
       1,
       "names",
       {4, 1, 9400, 3, 1},
       "The episode name in your file is in season 3 on TMDB."},
      {"two titled files",
       two,
       9400,
       1,
       "names",
       {4, 1, 9400, 3, 1},
       "The 2 episode names in your files are season 3's on TMDB."},
      {"one titled file of two: no names", half_titled, 9400, 1, "", {}, ""},
      {"a later show of its own, names agreeing",
       season_of("Lonely", 2, 13, {{1, "Lonely Again 1x1"}, {2, "Lonely Again 1x2"}}),
       9500,
       1,
       "ownShow",
       {2, 1, 9501, 1, 1},
       "TMDB lists this season as a show of its own. All 2 episode names in your files agree."},
      {"a later show of its own, no names",
       season_of("Untitled", 2, 13),
       9600,
       1,
       "ownShow",
       {2, 1, 9601, 1, 1},
       "TMDB lists a later show with this name and 13 episodes in its first season. Check the "
       "names before matching."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = m_->suggest_seasons(ctx_, c.files, c.tmdb_id, tv_);
    ASSERT_TRUE(got) << got.error().message();
    // Must stop the test on a mismatch, because front() below needs an entry.
    ASSERT_EQ(got->size(), c.line_ups);
    if (c.line_ups == 0) continue;
    const auto& s = got->front().suggestion;
    if (std::string_view(c.source).empty()) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s);
    EXPECT_EQ(s->source, c.source);
    EXPECT_EQ(s->rule, c.rule);
    EXPECT_EQ(s->detail, c.detail);
  }

  // The whole answer of the run-on case, word for word.
  auto run_on = m_->suggest_seasons(ctx_, all26, 9100, tv_);
  ASSERT_TRUE(run_on);
  std::vector<int64_t> later;
  // Episodes start at 1, so index 13 is episode 14, the first past season 1. Only files from there
  // on belong to the line-up.
  for (size_t i = 13; i < all26.size(); ++i) later.push_back(all26[i].id);
  EXPECT_EQ(
      json::encode(run_on->front()),
      fmt::format(R"({{"season":1,"fromEpisode":14,"lastEpisode":26,"fileIds":[{}],"onTmdb":13,)"
                  R"("suggestion":{{"rule":{{"fromSeason":1,"fromEpisode":14,"tmdbId":9100,)"
                  R"("toSeason":2,"toEpisode":1}},"show":{{"tmdbId":9100,"title":"Run On",)"
                  R"("year":2010,"posterPath":"/p9100.jpg","seasons":2}},"lastSeason":2,)"
                  R"("lastEpisode":13,"found":13,"source":"runOn","detail":"Season 1 has 13 )"
                  R"(episodes on TMDB, so these run on into season 2."}}}})",
                  fmt::join(later, ",")));

  // A movie library: nothing to line up.
  auto movies = m_->suggest_seasons(ctx_, std::vector<db::MediaFile>{}, 9100, films_);
  ASSERT_TRUE(movies);
  EXPECT_TRUE(movies->empty());
}

TEST_F(LineUps, ANeighbourLinedUpBeforeAnswersLast) {
  // A folder whose season 1 was lined up as show 9800's season 3: its
  // season 2 follows as season 4.
  show(9800, "Elsewhere", "2010-01-01", {5, 5, 5, 12});
  // One season of 5 episodes and an empty search leave the show itself with no answer for season
  // 2, so that the neighbour's rule gets its turn.
  show(9900, "Folder Show", "2010-01-01", {5});
  fake_.set_for_query("/search/tv", "Folder Show", R"({"page":1,"results":[]})");
  // Season 1 of the folder, from episode 1, was lined up with season 3 of show 9800, from episode
  // 1. The same step of two seasons sends season 2 to season 4.
  ASSERT_TRUE(q_->upsert_season_map(ctx_, tv_.id, "Neighbour", 1, 1, 9800, 3, 1));
  // Twelve files against the 12 episodes of season 4, an exact fit.
  auto n = m_->suggest_seasons(ctx_, season_of("Neighbour", 2, 12), 9900, tv_);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(n->size(), 1u);
  ASSERT_TRUE(n->front().suggestion);
  EXPECT_EQ(n->front().suggestion->source, "neighbour");
  EXPECT_EQ(n->front().suggestion->rule, (SeasonRule{2, 1, 9800, 4, 1}));
  EXPECT_EQ(n->front().suggestion->detail, "Follows season 1, which was lined up as season 3.");

  // Season 4 of the neighbour's show too short for the files: nothing.
  auto too_long = m_->suggest_seasons(ctx_, season_of("Neighbour", 2, 13), 9900, tv_);
  // One file more than season 4 holds, so the suggestion is dropped whole instead of covering the
  // first 12.
  ASSERT_TRUE(too_long) << too_long.error().message();
  EXPECT_FALSE(too_long->front().suggestion);
}

TEST_F(LineUps, SuggestionsWriteNothingAndARepeatAsksTmdbNothing) {
  show(9100, "Run On", "2010-01-01", {13, 13});
  const auto files = season_one("Run On");
  const std::string before = dump();
  ASSERT_TRUE(m_->suggest_seasons(ctx_, files, 9100, tv_));
  // Taken after the first call. The second must leave this number unchanged, so its answers have
  // to come from what the matcher or client kept.
  const size_t asked = tmdb_requests();
  auto again = m_->suggest_seasons(ctx_, files, 9100, tv_);
  ASSERT_TRUE(again);
  EXPECT_EQ(tmdb_requests(), asked);
  EXPECT_EQ(dump(), before);

  // Any other TMDB error ends the whole call.
  show(9101, "Broken", "2010-01-01", {13, 13});
  // Fails one path with a 500. Returning nullopt leaves the other requests to the replies set
  // above, so the show and its seasons still load.
  fake_.answer_with([](const tmdb::FakeTmdb::Seen& r) -> std::optional<httpx::FakeReply> {
    if (r.path == "/tv/9101/episode_groups") return tmdb::FakeTmdb::problem(500);
    return std::nullopt;
  });
  const auto broken = season_one("Broken");
  auto failed = m_->suggest_seasons(ctx_, broken, 9101, tv_);
  ASSERT_FALSE(failed);
  // The server's failure must not be reported as a title that TMDB does not have.
  EXPECT_FALSE(failed.error().is(tmdb::kErrNotFound));
}

TEST_F(LineUps, PreviewReasonsTable) {
  show(9100, "Run On", "2010-01-01", {13, 13});
  const db::MediaFile e05 = put(tv_, "Run On/Season 1/Show.S01E05.mkv");
  const db::MediaFile s2 = put(tv_, "Run On/Season 2/Show.S02E01.mkv");
  const db::MediaFile dated = put(tv_, "Run On/Show.2011.03.04.mkv");
  // The stored guess is replaced by one that has both a number and an air date. Episode 12 would
  // be covered by the rule below, so the refusal must come from the date.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET parsed = ? WHERE id = ?",
                       R"({"kind":"episode","title":"Show","season":1,"episodes":[12],)"
                       R"("airDate":"2011-03-04"})",
                       dated.id));
  const db::MediaFile e14 = put(tv_, "Run On/Season 1/Show.S01E14.mkv");
  // Episode 40 in spite of the variable's name: 40 - 13 = 27, far past season 2's 13 episodes.
  const db::MediaFile e27 = put(tv_, "Run On/Season 1/Show.S01E40.mkv");
  // Episode 26 would land on 2x13, but 27 has no place. A file with one episode that cannot be
  // placed gets no targets.
  const db::MediaFile straddle = put(tv_, "Run On/Season 1/Show.S01E26E27.mkv");
  // The dated file is read again, since the variable still holds the guess from before the update.
  const std::vector<db::MediaFile> files{e05, s2, row(dated.id), e14, e27, straddle};

  const std::string before = dump();
  // The rule starts at 1x10 and maps it to itself, so numbers change only past the end of season
  // 1: episode 14 becomes 2x1. Episode 5 lies below the start and is not covered.
  auto got = m_->preview_season(ctx_, files, tv_, SeasonRule{1, 10, 9100, 1, 10});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(dump(), before);
  struct Case {
    const char* name;
    std::string reason;
    std::vector<std::string> to;
  };
  const Case cases[] = {
      {"below the first episode", "Not part of what is being lined up.", {}},
      {"another season", "Not part of what is being lined up.", {}},
      {"named by date", "The name has no season and episode number to line up.", {}},
      {"runs on into season 2", "", {"2x1 Run On 2x1"}},
      {"past the end", "Past the end of Run On on TMDB.", {}},
      {"two episodes over two seasons", "Past the end of Run On on TMDB.", {}},
  };
  // The answers come in the order of the files given, so the loop can pair files, answers and
  // cases by index once the sizes agree.
  ASSERT_EQ(got->files.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& f = got->files[i];
    EXPECT_EQ(f.file_id, files[i].id);
    EXPECT_EQ(f.reason, cases[i].reason);
    std::vector<std::string> to;
    for (const auto& t : f.to) to.push_back(fmt::format("{}x{} {}", t.season, t.number, t.title));
    EXPECT_EQ(to, cases[i].to);
  }
  // Only S01E14 found a place.
  EXPECT_EQ(got->found, 1);
  EXPECT_EQ(got->seasons.size(), 2u);
  EXPECT_EQ(got->episodes.size(), 13u);  // season 1's, to choose the first from

  // A rule whose target season TMDB does not list: no episodes to choose,
  // every covered file past the end.
  auto gone = m_->preview_season(ctx_, files, tv_, SeasonRule{1, 10, 9100, 7, 1});
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_TRUE(gone->episodes.empty());
  // Index 3 is S01E14, the file that the first rule could place.
  EXPECT_EQ(gone->files[3].reason, "Past the end of Run On on TMDB.");
  EXPECT_EQ(gone->found, 0);

  auto films = m_->preview_season(ctx_, {}, films_, SeasonRule{1, 1, 9100, 1, 1});
  // An error here, while suggest_seasons answers a movie library with an empty list.
  ASSERT_FALSE(films);
  EXPECT_EQ(films.error().message(), R"(unsupported library type "movie")");
}

TEST_F(LineUps, ApplyLinksCoveredFilesAndRemembersPerFolder) {
  show(9100, "Run On", "2010-01-01", {13, 13});
  const auto files = season_one("Run On", 27);
  // Skips episodes 1 to 13 and keeps 14 to 27, which is 14 files.
  std::vector<db::MediaFile> covered(files.begin() + 13, files.end());
  covered.push_back(files[2]);  // S01E03: not part of the line-up
  const SeasonRule rule{1, 14, 9100, 2, 1};
  auto [res, st] = m_->apply_seasons(ctx_, std::vector<SeasonApply>{{rule, covered}}, true, tv_);
  ASSERT_TRUE(st) << st.error().message();
  // Episodes 14 to 26 land on 2x1 to 2x13.
  EXPECT_EQ(res.matched, 13);
  EXPECT_EQ(res.need_episodes, 2);  // E27 past the end, E03 left alone
  EXPECT_EQ(res.folder, "Run On");
  EXPECT_EQ(res.show_id, show_row(9100).id);
  EXPECT_EQ(linked(files[13].id), std::vector<std::string>{"9100:2x1"});
  EXPECT_EQ(row(files[13].id).match_locked, 1);
  // The file past the end is recorded with a reason but not locked.
  EXPECT_EQ(row(files[26].id).match_status, "unmatched");
  EXPECT_EQ(row(files[26].id).match_locked, 0);
  EXPECT_EQ(row(files[26].id).match_error.value_or(""),
            R"(season 1, episode [27] is past the end of "Run On" on TMDB, where this season was )"
            R"(lined up to start at season 2, episode 1)");
  // A file outside the rule counts in need_episodes, but its row keeps the status it had.
  EXPECT_EQ(row(files[2].id).match_status, "pending");  // untouched
  auto stored = q_->list_season_maps(ctx_, tv_.id);
  ASSERT_TRUE(stored && stored->size() == 1u);
  EXPECT_EQ((*stored)[0].folder, "Run On");
  EXPECT_EQ((*stored)[0].to_season, 2);

  // Two show folders: everything covered is linked, nothing stored.
  const db::MediaFile a = put(tv_, "Other A/Season 1/Show.S01E14.mkv");
  const db::MediaFile b = put(tv_, "Other B/Season 1/Show.S01E15.mkv");
  auto [two, st2] = m_->apply_seasons(ctx_, std::vector<SeasonApply>{{rule, {a, b}}}, true, tv_);
  ASSERT_TRUE(st2) << st2.error().message();
  // The links do not depend on a shared folder; only storing the rule does.
  EXPECT_EQ(two.matched, 2);
  EXPECT_TRUE(two.folder.empty());
  EXPECT_EQ(q_->list_season_maps(ctx_, tv_.id)->size(), 1u);

  // Nothing covered, remember: the rule is stored all the same.
  const db::MediaFile early = put(tv_, "Early/Season 1/Show.S01E02.mkv");
  // Episode 2 lies below the rule's start at 14, so nothing is linked. The rule is about the
  // folder and is stored for it anyway.
  auto [none, st3] = m_->apply_seasons(ctx_, std::vector<SeasonApply>{{rule, {early}}}, true, tv_);
  ASSERT_TRUE(st3) << st3.error().message();
  EXPECT_EQ(none.matched, 0);
  EXPECT_EQ(none.need_episodes, 1);
  EXPECT_EQ(none.folder, "Early");
  EXPECT_EQ(q_->list_season_maps(ctx_, tv_.id)->size(), 2u);
}

TEST_F(LineUps, ApplyStopsAtAGoneShowKeepingWhatCameBeforeAndARepeatIsClean) {
  show(9100, "Run On", "2010-01-01", {13, 13});
  const auto first = season_one("Run On", 16);
  const db::MediaFile later = put(tv_, "Gone/Season 1/Show.S01E01.mkv");
  // The first rule covers three files, episodes 14 to 16. The second points to a show that the
  // fake does not have yet.
  const std::vector<SeasonApply> line_ups{
      {SeasonRule{1, 14, 9100, 2, 1}, {first.begin() + 13, first.end()}},
      {SeasonRule{1, 1, 424242, 1, 1}, {later}}};
  auto [res, st] = m_->apply_seasons(ctx_, line_ups, true, tv_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(tmdb::kErrNotFound));
  // The work of the first line-up is kept and counted, although the call as a whole failed.
  EXPECT_EQ(res.matched, 3);
  EXPECT_EQ(linked(first[13].id), std::vector<std::string>{"9100:2x1"});
  // The first line-up's rule was already stored when the second one failed, so a rule does not
  // wait for the whole call to succeed.
  EXPECT_EQ(q_->list_season_maps(ctx_, tv_.id)->size(), 1u);

  // Repeated once the second show is there, the whole apply ends as one
  // clean run would: the same links, one rule per folder.
  show(424242, "Back Again", "2010-01-01", {5});
  auto [again, st2] = m_->apply_seasons(ctx_, line_ups, true, tv_);
  ASSERT_TRUE(st2) << st2.error().message();
  // Three files linked again and one linked for the first time: a repeat counts files that were
  // already in place.
  EXPECT_EQ(again.matched, 4);
  EXPECT_EQ(linked(first[13].id), std::vector<std::string>{"9100:2x1"});
  EXPECT_EQ(linked(later.id), std::vector<std::string>{"424242:1x1"});
  // One rule for Run On and one for Gone; repeating the first did not add another.
  EXPECT_EQ(q_->list_season_maps(ctx_, tv_.id)->size(), 2u);
  // Four files with one link each, so linking again left no duplicates.
  EXPECT_EQ(count("SELECT count(*) FROM episode_files"), 4);
}

}  // namespace
}  // namespace vc::metadata
