/*
 * Tests the scoring from the inside out. due, similar and Signals are checked on values built by
 * hand, with no database; movie_for and show_for then run against a catalogue database whose rows
 * and tags each test inserts. The clock is fixed, so the expected ages and date cutoffs stay the
 * same whenever the tests run. The expected lists are compared in order, which makes each of them
 * a check of the ranking as well as of who is kept.
 */
#include "related/scoring.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/catalogue_test_db.h"
#include "db/time_text.h"

namespace vc::related {
namespace {

// One year before this is 2025-03-01, the cutoff that the release dates in the Due cases are set
// around.
const Time kNow = Time::from_civil(2026, 3, 1, 12);

// Written with the database's own time format, since due reads the text back through
// db::parse_time.
std::optional<std::string> days_ago(int days) {
  return db::format_time(kNow.add(-std::chrono::days(days)));
}

TEST(Due, AgeByReleaseDate) {
  struct Case {
    const char* name;
    std::optional<std::string> checked;
    std::string released;
    bool due;
  };
  // The ages sit on both sides of each limit: 29 and 30 days for a release within the last year,
  // 89 and 90 with no release date.
  const Case cases[] = {
      {"never checked", std::nullopt, "1979-05-25", true},
      {"40 days, released five years ago", days_ago(40), "2021-03-01", false},
      {"40 days, released four months ago", days_ago(40), "2025-11-01", true},
      {"29 days, released four months ago", days_ago(29), "2025-11-01", false},
      {"released exactly a year ago counts as recent", days_ago(30), "2025-03-01", true},
      {"not yet released", days_ago(31), "2027-01-01", true},
      {"no release date, 89 days", days_ago(89), "", false},
      {"no release date, 90 days", days_ago(90), "", true},
      {"unreadable check time", std::string("yesterday"), "1979-05-25", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(due(c.checked, c.released, kNow), c.due);
  }
}

// Signals built by hand for the title {id 1, TMDB 100, library 1, 1979}.
struct Built {
  Signals s;
  // The default library 1 is also kSelf's, so a ref counts as the asking library's copy unless a
  // case says otherwise. Year and rating default to 0, which means unknown.
  void ref(int64_t id, int64_t tmdb_id, std::string title, int64_t year = 0, double rating = 0,
           int64_t library = 1) {
    s.refs[id] = Ref{id, tmdb_id, library, std::move(title), year, rating};
  }
  // With both ranks left at 0 a person match counts as lead billing on both sides and weighs 1.5.
  void match(int64_t other, std::string kind, std::string value, int64_t ra = 0, int64_t rb = 0) {
    s.matches.push_back({other, std::move(kind), std::move(value), ra, rb});
  }
};

// The year matters only to refs that are given one; a ref with year 0 never earns the half point
// for being close in time.
const Ref kSelf{1, 100, 1, "", 1979, 0};

// Keeps the order, so a comparison covers the ranking too.
std::vector<int64_t> ids(const std::vector<Ref>& refs) {
  std::vector<int64_t> out;
  for (const auto& r : refs) out.push_back(r.id);
  return out;
}

TEST(Similar, Steps) {
  struct Case {
    const char* name;
    std::function<void(Built&)> build;
    size_t limit;
    std::vector<int64_t> want;
  };
  std::vector<Case> cases;
  cases.push_back({"a keyword every checked title carries weighs nothing and is not strong",
                   [](Built& b) {
                     // Count and total are both 10, so rarity gives 0. Title 2 then has no score
                     // and no strong signal.
                     b.s.total = 10;
                     b.s.tag_titles[{"keyword", "space"}] = 10;
                     b.ref(2, 200, "Everywhere");
                     b.match(2, "keyword", "space");
                     // A recommended title is there to show the call works.
                     b.ref(3, 300, "Recommended");
                     b.s.recommended[3] = 0;
                   },
                   40,
                   {3}});
  cases.push_back({"genre, rare language and year alone score 3.5 and are dropped",
                   [](Built& b) {
                     // The genre is worth half of ln 1000, about 3.45, and is capped at 2; the
                     // language adds 1 and the year 0.5. That passes the minimum of 3, but the
                     // universal keyword leaves the title without a strong signal, so the list is
                     // empty.
                     b.s.total = 1000;
                     b.s.tag_titles[{"keyword", "space"}] = 1000;
                     b.s.tag_titles[{"genre", "Horror"}] = 1;
                     b.s.tag_titles[{"language", "ja"}] = 2;
                     b.ref(2, 200, "Weak", 1980);
                     b.match(2, "keyword", "space");
                     b.s.tags_of[2] = {{"genre", "Horror"}, {"language", "ja"}};
                   },
                   40,
                   {}});
  cases.push_back({"a director alone makes 3 and is kept; a lead actor pair of 1.5 is not",
                   [](Built& b) {
                     // No total is set here, which does no harm because neither a director nor a
                     // person match uses rarity.
                     b.ref(2, 200, "Director");
                     b.match(2, "director", "578");
                     b.ref(3, 300, "Actor");
                     // Ranks 0 and 1 are both below the lead billing limit of 5, so this is the
                     // higher of the two cast weights and still only half of the minimum.
                     b.match(3, "person", "10", 0, 1);
                   },
                   40,
                   {2}});
  cases.push_back({"cast is capped at 4, keywords at 6",
                   [](Built& b) {
                     // Uncapped, the keywords would make about 69 and the cast 15, and both would
                     // pass the 5 of the recommending title. With the caps the order is 6, 5, 4.
                     b.s.total = 1000;
                     for (int i = 0; i < 10; ++i) {
                       b.s.tag_titles[{"keyword", std::to_string(i)}] = 1;  // ln 1000 each
                       b.match(2, "keyword", std::to_string(i));
                     }
                     b.ref(2, 200, "Keywords");  // 6
                     for (int i = 0; i < 10; ++i) b.match(3, "person", std::to_string(i));
                     b.ref(3, 300, "Cast", 0, 9.9);  // 4 (rating does not lift it above)
                     b.ref(4, 400, "Recommending");  // 5
                     b.s.recommending = {4};
                   },
                   40,
                   {2, 4, 3}});
  cases.push_back({"TMDB's first recommendation beats its 21st; both and recommending add up",
                   [](Built& b) {
                     // Rank 25 is past the point where rank still helps, so it scores 8, against
                     // 10 for rank 0. Title 4 gets 8 for its own rank and 5 for recommending, 13
                     // in all.
                     b.ref(2, 200, "Late");
                     b.s.recommended[2] = 25;
                     b.ref(3, 300, "First");
                     b.s.recommended[3] = 0;
                     b.ref(4, 400, "Both");
                     b.s.recommended[4] = 30;
                     b.s.recommending = {4};
                   },
                   40,
                   {4, 3, 2}});
  cases.push_back({"equal score and rating: lower-cased title, then id",
                   [](Built& b) {
                     // Rank 0 gives all four the same score of 10, so the tie-breaks alone decide
                     // the order.
                     for (int64_t id : {5, 4, 3, 2}) {
                       b.s.recommended[id] = 0;
                     }
                     // Zed's higher rating beats its late title. Alpha and alpha are equal once
                     // lower-cased, so id 3 comes before id 4, and beta is last.
                     b.ref(5, 500, "beta", 0, 7);
                     b.ref(4, 400, "Alpha", 0, 7);
                     b.ref(3, 300, "alpha", 0, 7);
                     b.ref(2, 200, "Zed", 0, 8);
                   },
                   40,
                   {2, 3, 4, 5}});
  cases.push_back({"one per TMDB id: the asking library's copy, else the lower id",
                   [](Built& b) {
                     // Title 8 wins over 7 by its library although its id is higher; neither 9 nor
                     // 10 is in the asking library, so the lower id wins. The survivors tie on
                     // score and rating, and "lower" sorts before "own library", hence 9 before 8.
                     b.ref(7, 200, "Other library, lower id", 0, 0, 2);
                     b.ref(8, 200, "Own library", 0, 0, 1);
                     b.ref(9, 300, "Lower", 0, 0, 3);
                     b.ref(10, 300, "Higher", 0, 0, 2);
                     for (int64_t id : {7, 8, 9, 10}) b.s.recommended[id] = 0;
                   },
                   40,
                   {9, 8}});
  cases.push_back({"the title itself elsewhere, the excluded and the unseen never appear",
                   [](Built& b) {
                     // Shares TMDB id 100 with kSelf, which is what drops it; the row ids differ.
                     b.ref(2, 100, "Itself in another library", 0, 0, 2);
                     b.ref(3, 300, "Collection film");
                     b.s.exclude = {3};
                     b.ref(5, 500, "Kept");
                     for (int64_t id : {2, 3, 4, 5}) b.s.recommended[id] = 0;  // 4: no ref
                   },
                   40,
                   {5}});
  cases.push_back({"55 qualifying give the best 40",
                   [](Built& b) {
                     // The TMDB ids all end in 1, so they are distinct and none equals kSelf's
                     // 100, which would drop a title.
                     for (int64_t id = 2; id < 57; ++id) {
                       b.ref(id, id * 10 + 1, fmt::format("t{:03}", id));
                       // From rank 20 on the score stays at 8, and the zero-padded titles then
                       // keep the ids in ascending order. Ids 2 to 41 are therefore the best 40.
                       b.s.recommended[id] = id;  // lower rank, higher score
                     }
                   },
                   40,
                   [] {
                     std::vector<int64_t> want;
                     for (int64_t id = 2; id < 42; ++id) want.push_back(id);
                     return want;
                   }()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh value for each case, so no signals carry over from the one before.
    Built b;
    c.build(b);
    EXPECT_EQ(ids(similar(kSelf, b.s, c.limit)), c.want);
  }
}

TEST(Signals, CandidatesAndRarity) {
  Signals s;
  // Repeats are planted within and across the sources: 9 is matched twice, 3 is both matched and
  // recommended, and 5 is both recommended and recommending. Each may appear once in the result.
  s.matches = {{9, "keyword", "a"}, {3, "person", "b"}, {9, "person", "c"}};
  s.recommended = {{5, 0}, {3, 1}};
  s.recommending = {12, 5};
  EXPECT_EQ(s.candidates(), (std::vector<int64_t>{3, 5, 9, 12}));
  s.total = 100;
  s.tag_titles[{"keyword", "a"}] = 10;
  s.tag_titles[{"keyword", "all"}] = 100;
  // 100 titles over 10 with the tag. The two checks after it cover a tag on every title and one
  // that has no count, which both weigh 0.
  EXPECT_DOUBLE_EQ(s.rarity({"keyword", "a"}), std::log(10.0));
  EXPECT_EQ(s.rarity({"keyword", "all"}), 0);
  EXPECT_EQ(s.rarity({"keyword", "absent"}), 0);
}

class MovieForTest : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    lib_ = library("movie", "/m");
  }
  // Inserts a movie and sets the columns that movie_for reads. A lib of 0 means the fixture's own
  // library; no collection leaves the collection name null as well; checked false leaves the check
  // time null, which makes movie_for stop after the collection.
  int64_t film(int64_t tmdb_id, std::string_view title, std::string_view released,
               std::optional<int64_t> collection = std::nullopt, bool checked = true,
               int64_t lib = 0) {
    const db::Movie m = movie(lib ? lib : lib_, tmdb_id, title);
    EXPECT_TRUE(q_->exec(ctx_,
                         "UPDATE movies SET release_date = ?, collection_id = ?, "
                         "collection_name = CASE WHEN ? IS NULL THEN NULL ELSE 'Alien Collection' "
                         "END, related_checked_at = ? WHERE id = ?",
                         std::string(released), collection, collection,
                         checked ? days_ago(1) : std::nullopt, m.id));
    return m.id;
  }
  // For the kind "rec" the value is the TMDB id of the recommended movie, as text, and id is the
  // movie that recommends it.
  void tag(int64_t id, std::string_view kind, std::string_view value, int64_t rank = 0) {
    EXPECT_TRUE(q_->insert_movie_tag(ctx_, id, kind, value, rank));
  }
  int64_t lib_ = 0;
};

TEST_F(MovieForTest, CollectionExcludedEvenWhenHiddenAndNeverChecked) {
  const int64_t alien = film(348, "Alien", "1979-05-25", 8091);
  const int64_t aliens = film(679, "Aliens", "1986-07-18", 8091);
  const int64_t a3 = film(8077, "Alien 3", "1992-05-22", 8091);
  const int64_t other_lib = library("movie", "/n");
  // Same TMDB id as the film above but in another library, so the collection has two rows for one
  // film.
  const int64_t aliens_copy = film(679, "Aliens", "1986-07-18", 8091, true, other_lib);
  // Every film recommends Alien, so each would rank high but for the collection.
  for (int64_t id : {aliens, a3, aliens_copy}) tag(id, "rec", "348");
  const int64_t outsider = film(1091, "The Thing", "1982-06-25");
  // Recommending alone is worth 5, enough for the outsider to be listed. It is the control: the
  // collection films carry the same tag and must still be missing.
  tag(outsider, "rec", "348");

  auto all = movie_for(ctx_, *q_, alien, kNow);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->collection_name, "Alien Collection");
  // Release order; Aliens once, the asking library's copy.
  EXPECT_EQ(all->collection, (std::vector<int64_t>{aliens, a3}));
  EXPECT_EQ(all->similar, std::vector<int64_t>{outsider});
  EXPECT_FALSE(all->due);

  // The viewer may not see Alien 3 nor the own-library Aliens: the copy
  // stands in, and the hidden films still stay out of More like this.
  auto limited =
      movie_for(ctx_, *q_, alien, kNow, [&](int64_t id) { return id != a3 && id != aliens; });
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->collection, std::vector<int64_t>{aliens_copy});
  EXPECT_EQ(limited->similar, std::vector<int64_t>{outsider});

  // Never checked: its collection, no More like this, due.
  const int64_t fresh = film(126889, "Alien: Covenant", "2017-05-19", 8091, false);
  auto never = movie_for(ctx_, *q_, fresh, kNow);
  ASSERT_TRUE(never);
  EXPECT_TRUE(never->due);
  EXPECT_EQ(never->collection.size(), 3u);  // Aliens once
  EXPECT_TRUE(never->similar.empty());

  // An id with no row comes back as the query's own error and not as empty lists.
  auto gone = movie_for(ctx_, *q_, 99999, kNow);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(db::kNoRows));
}

TEST_F(MovieForTest, ShowsAreScoredAlike) {
  const int64_t shows = library("tv", "/s");
  const db::Show a = show(shows, 1396, "Breaking Bad");
  const db::Show b = show(shows, 60059, "Better Call Saul");
  // Without a check time show_for would return before scoring, and the similar list would be
  // empty.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE shows SET related_checked_at = ?", days_ago(1)));
  // A shared creator is worth exactly the minimum score of 3, so this one pair of tags is enough.
  ASSERT_TRUE(q_->insert_show_tag(ctx_, a.id, "creator", "66633", 0));
  ASSERT_TRUE(q_->insert_show_tag(ctx_, b.id, "creator", "66633", 0));
  auto r = show_for(ctx_, *q_, a.id, kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->similar, std::vector<int64_t>{b.id});
  EXPECT_TRUE(r->collection.empty());
  EXPECT_FALSE(r->due);  // no air date: 90 days
}

// A keyword shared by more titles than one statement may bind gives the
// same answer as a small set would.
TEST_F(MovieForTest, FortyThousandCandidates) {
  const int64_t self = film(1, "Self", "2000-01-01");
  // Adds 40,000 movies whose TMDB ids run from 2 to 40001, so the tests below can find one by its
  // number.
  ASSERT_TRUE(q_->exec(ctx_,
                       "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n "
                       "WHERE i < 40001) INSERT INTO movies (library_id, tmdb_id, title, "
                       "related_checked_at) SELECT ?, i, 'm' || i, ? FROM n",
                       lib_, days_ago(1)));
  // Tags each movie present so far, self included. It has to run before the untagged movies are
  // added further down.
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO movie_tags (movie_id, kind, value, rank) "
                       "SELECT id, 'keyword', 'common', 0 FROM movies"));
  // A recommending title and two sharing the director score enough.
  const auto id_of = [&](int64_t tmdb) {
    // Row ids are looked up and not assumed to follow the TMDB ids.
    return *q_->query_one<int64_t>(ctx_, "SELECT id FROM movies WHERE tmdb_id = ?", tmdb);
  };
  tag(self, "director", "9");
  tag(id_of(30000), "director", "9");
  tag(id_of(39999), "director", "9");
  tag(id_of(2), "rec", "1");
  // Movies that never got tags keep "common" from being universal.
  ASSERT_TRUE(q_->exec(ctx_,
                       "WITH RECURSIVE n(i) AS (SELECT 50000 UNION ALL SELECT i + 1 FROM n "
                       "WHERE i < 50100) INSERT INTO movies (library_id, tmdb_id, title, "
                       "related_checked_at) SELECT ?, i, 'x' || i, ? FROM n",
                       lib_, days_ago(1)));
  // The 101 untagged movies bring the total to 40,102 against 40,001 with the keyword, a weight of
  // about 0.0025. That makes all the candidates strong, but the minimum score still drops those
  // with nothing else to offer.
  auto r = movie_for(ctx_, *q_, self, kNow);
  ASSERT_TRUE(r) << r.error().message();
  // The common keyword weighs almost nothing: the recommending one first
  // (5), then the two directors (3) by title, read from slices far apart.
  EXPECT_EQ(r->similar, (std::vector<int64_t>{id_of(2), id_of(30000), id_of(39999)}));
}

}  // namespace
}  // namespace vc::related
