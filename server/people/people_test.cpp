/*
 * Checks the trimming of cast and crew on plain values first, then the two store functions against
 * a catalogue database. The database tests share a fixture that makes one movie and one show
 * library, a fixed time and helpers that read the cast rows back. They compare the title's JSON
 * columns with the rows in movie_cast or show_cast, since both must tell the same story after a
 * store, a repeated store, a store without details and a failed one.
 */
#include "people/people.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/catalogue_test_db.h"
#include "db/time_text.h"

namespace vc::people {
namespace {

// A movie_cast row as read back by movie_cast(). profile_path is optional so that a NULL column
// can be told from an empty string.
struct CastRow {
  int64_t billing = 0;
  int64_t person_id = 0;
  std::string name;
  std::string character;
  std::optional<std::string> profile_path;
};
BOOST_DESCRIBE_STRUCT(CastRow, (), (billing, person_id, name, character, profile_path))

tmdb::CastMember cast_member(int64_t id, std::string name, std::string character = "",
                             std::string profile = "") {
  return {.id = id,
          .name = std::move(name),
          .character = std::move(character),
          .profile_path = std::move(profile)};
}

// A cast of n, person ids 100 + position, names "P<position>".
tmdb::Credits cast_of(int n) {
  tmdb::Credits c;
  for (int i = 0; i < n; ++i)
    c.cast.push_back(cast_member(100 + i, fmt::format("P{}", i), fmt::format("C{}", i)));
  return c;
}

// Drops the names, so the table of cases compares only who was taken, for which job and in what
// order.
std::vector<std::pair<int64_t, std::string>> crew_pairs(const std::vector<CrewMember>& crew) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& m : crew) out.emplace_back(m.person_id, m.job);
  return out;
}

TEST(CreditsJson, KeepsTheFirstTwelveInBillingOrderWithTheirKeys) {
  tmdb::Credits c = cast_of(30);
  // The first three entries cover a full credit, one without a person id and one with neither
  // character nor profile. The JSON below must leave out exactly those empty keys, while the entry
  // without an id keeps its place.
  c.cast[0] = cast_member(10205, "Sigourney Weaver", "Ripley", "/sw.jpg");
  c.cast[1] = cast_member(0, "Uncredited Voice", "Mother");
  c.cast[2] = cast_member(7, "No Part");

  const auto credits = billed_credits(c);
  ASSERT_EQ(credits.size(), kBilledCast);
  // Twelve entries kept from position 0 end at position 11.
  EXPECT_EQ(credits.back().name, "P11");

  const std::string text = credits_json(c);
  EXPECT_TRUE(text.starts_with(
      R"([{"personId":10205,"name":"Sigourney Weaver","character":"Ripley","profilePath":"/sw.jpg"},)"
      R"({"name":"Uncredited Voice","character":"Mother"},{"personId":7,"name":"No Part"},)"))
      << text;
  // P12 is the first name past the limit, so finding it would mean the cut came one entry late.
  EXPECT_EQ(text.find("P12"), std::string::npos);
  EXPECT_EQ(credits_json({}), "[]");
}

// Each case gives a crew list and the expected id and job pairs. Together they cover the size
// limit, the first job winning, one person in two groups, ids of 0 and below, exact job matching
// and repeated entries.
TEST(MovieCrew, TakesEachGroupInTurnUpToItsSize) {
  struct Case {
    const char* name;
    std::vector<tmdb::CrewMember> crew;
    std::vector<std::pair<int64_t, std::string>> want;
  };
  const Case cases[] = {
      {"five directors give three",
       {{1, "a", "Director"},
        {2, "b", "Director"},
        {3, "c", "Director"},
        {4, "d", "Director"},
        {5, "e", "Director"}},
       {{1, "Director"}, {2, "Director"}, {3, "Director"}}},
      {"screenplay and story of one person are one writer, with the first job",
       {{9, "w", "Story"}, {9, "w", "Screenplay"}, {8, "x", "Writer"}},
       {{9, "Story"}, {8, "Writer"}}},
      {"a writer-director is in both groups, directors first",
       {{9, "w", "Screenplay"}, {9, "w", "Director"}},
       {{9, "Director"}, {9, "Screenplay"}}},
      {"entries without a person id never count",
       {{0, "nobody", "Director"}, {-1, "nobody", "Producer"}, {4, "d", "Director"}},
       {{4, "Director"}}},
      {"jobs compare exactly and others are left out",
       {{1, "a", "director"}, {2, "b", "Editor"}, {3, "c", "Original Music Composer"}},
       {{3, "Original Music Composer"}}},
      {"a person listed twice under one job counts once",
       {{1, "a", "Producer"}, {1, "a", "Producer"}, {2, "b", "Producer"}},
       {{1, "Producer"}, {2, "Producer"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only crew is set, so the cast stays empty and can't affect the result.
    EXPECT_EQ(crew_pairs(movie_crew({.crew = c.crew})), c.want);
  }
}

TEST(MovieCrew, FullGroupsGiveThreeFourTwoThree) {
  tmdb::Credits c;
  // Interleaved jobs, ten people each, so each group is read across the list.
  const std::string_view jobs[] = {"Producer", "Original Music Composer", "Writer", "Screenplay",
                                   "Director"};
  // The id tells job and round apart: 1000 * (j + 1) + i gives producers 1000 to 1009, composers
  // from 2000, writers from 3000, screenplays from 4000 and directors from 5000.
  for (int i = 0; i < 10; ++i)
    for (size_t j = 0; j < std::size(jobs); ++j)
      c.crew.push_back({static_cast<int64_t>(1000 * (j + 1) + i), "n", std::string(jobs[j])});

  const auto crew = movie_crew(c);
  std::vector<std::string> got;
  for (const auto& m : crew) got.push_back(m.job);
  // Writer and Screenplay share one group of four, so they alternate as in the list: 3000, 4000,
  // 3001, 4001. Directors lead although they are last in each round of the input.
  const std::vector<std::string> want = {"Director",
                                         "Director",
                                         "Director",
                                         "Writer",
                                         "Screenplay",
                                         "Writer",
                                         "Screenplay",
                                         "Original Music Composer",
                                         "Original Music Composer",
                                         "Producer",
                                         "Producer",
                                         "Producer"};
  EXPECT_EQ(got, want);
  // Within a group, TMDB's order: the writers come as listed, 3000 before 4000.
  EXPECT_EQ(crew[3].person_id, 3000);
  // Index 3 is the first writer, after three directors; index 4 is the screenplay entry of the
  // same round.
  EXPECT_EQ(crew[4].person_id, 4000);
  EXPECT_EQ(crew[5].person_id, 3001);
}

TEST(ShowCrew, CreatorsWithAnIdAndANameInTmdbOrder) {
  tmdb::TVShow show;
  // Only 5 and 3 remain: the others have no id, a name of spaces or an empty name. The result
  // keeps list order, not id order.
  show.created_by = {{5, " Ann "}, {0, "No Id"}, {6, "  "}, {7, ""}, {3, "Bo"}};
  const auto crew = show_crew(show);
  ASSERT_EQ(crew.size(), 2u);
  EXPECT_EQ(crew[0].person_id, 5);
  EXPECT_EQ(crew[0].name, " Ann ");  // stored as TMDB gives it
  EXPECT_EQ(crew[0].job, "Creator");
  EXPECT_EQ(crew[1].person_id, 3);
  EXPECT_EQ(json::encode(crew[1]), R"({"personId":3,"name":"Bo","job":"Creator"})");
  EXPECT_TRUE(show_crew({}).empty());
}

// Fixture for the store tests. The base class is set up first, because the libraries are made in
// its database; their ids are then used by each test to add a title.
class StorePeopleTest : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    movies_ = library("movie", "/films");
    shows_ = library("tv", "/tv");
  }

  // Rows come sorted by billing, so tests can index them. A failed query reads as an empty list,
  // which then fails the size checks in the tests.
  std::vector<CastRow> movie_cast(int64_t movie_id) {
    return q_
        ->query_all<CastRow>(ctx_,
                             "SELECT billing, person_id, name, character, profile_path "
                             "FROM movie_cast WHERE movie_id = ? ORDER BY billing",
                             movie_id)
        .value_or(std::vector<CastRow>{});
  }

  std::vector<int64_t> show_billings(int64_t show_id) {
    return q_
        ->query_all<int64_t>(ctx_, "SELECT billing FROM show_cast WHERE show_id = ? ORDER BY 1",
                             show_id)
        .value_or(std::vector<int64_t>{});
  }

  // Runs store_movie in a transaction, as its callers are expected to, so an error it returns
  // undoes everything it wrote.
  Status store(int64_t movie_id, const tmdb::Movie* details) {
    return q_->transaction(ctx_, [&](const db::Queries& tx) {
      return store_movie(ctx_, tx, movie_id, details, now_);
    });
  }

  // A fixed time, so the stored check time can be compared as exact text.
  const Time now_ = Time::from_civil(2026, 3, 1, 12);
  int64_t movies_ = 0;
  int64_t shows_ = 0;
};

// Follows one movie through two stores and checks that the cast rows, the credits JSON, the crew
// and the check time agree.
TEST_F(StorePeopleTest, MovieCastRowsFollowTheStoredCredits) {
  const db::Movie m = movie(movies_, 348, "Alien");
  tmdb::Movie details;
  details.credits = cast_of(30);
  details.credits.cast[3].id = 0;                            // no person id
  // The cast is not reduced to one entry per person, unlike a crew group: person 100 holds
  // billings 0 and 5.
  details.credits.cast[5] = cast_member(100, "P0", "Twin");  // P0 billed again
  details.credits.cast[1].profile_path = "/p1.jpg";
  details.credits.crew = {{578, "Ridley Scott", "Director"}};
  ASSERT_TRUE(store(m.id, &details));

  const auto rows = movie_cast(m.id);
  std::vector<int64_t> billings;
  for (const auto& r : rows) billings.push_back(r.billing);
  // Twelve credits are kept and the one at position 3 has no id, so eleven rows remain and number
  // 3 is skipped rather than closed up.
  EXPECT_EQ(billings, (std::vector<int64_t>{0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11}));
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[0].person_id, 100);
  // Billing 5 sits at index 4, because billing 3 has no row.
  EXPECT_EQ(rows[4].person_id, 100);  // the same person, a second part
  EXPECT_EQ(rows[4].character, "Twin");
  // An empty profile path must arrive as NULL, not as an empty string.
  EXPECT_EQ(rows[0].profile_path, std::nullopt);
  EXPECT_EQ(rows[1].profile_path, "/p1.jpg");

  const db::Movie stored = *q_->get_movie(ctx_, m.id);
  // The JSON still holds all twelve credits, including the one that has no row.
  EXPECT_EQ(stored.credits, credits_json(details.credits));
  EXPECT_EQ(stored.crew, R"([{"personId":578,"name":"Ridley Scott","job":"Director"}])");
  EXPECT_EQ(stored.cast_checked_at, db::format_time(now_));

  // Storing again replaces the rows rather than adding to them.
  details.credits = cast_of(2);
  ASSERT_TRUE(store(m.id, &details));
  EXPECT_EQ(movie_cast(m.id).size(), 2u);
  // The new credits carry no crew, so the earlier director is overwritten with an empty array
  // instead of being kept.
  EXPECT_EQ(q_->get_movie(ctx_, m.id)->crew, "[]");
}

// A first store fills the title, then a second with null details and a later time must change
// cast_checked_at and leave credits, crew and rows as they were.
TEST_F(StorePeopleTest, NoDetailsStampsOnlyTheCheckTime) {
  const db::Movie m = movie(movies_, 348, "Alien");
  tmdb::Movie details;
  details.credits = cast_of(3);
  details.credits.crew = {{1, "a", "Director"}};
  ASSERT_TRUE(store(m.id, &details));
  const db::Movie before = *q_->get_movie(ctx_, m.id);

  ASSERT_TRUE(q_->transaction(ctx_, [&](const db::Queries& tx) {
    return store_movie(ctx_, tx, m.id, nullptr, Time::from_civil(2026, 4, 1));
  }));
  const db::Movie after = *q_->get_movie(ctx_, m.id);
  EXPECT_EQ(after.credits, before.credits);
  EXPECT_EQ(after.crew, before.crew);
  EXPECT_EQ(after.cast_checked_at, "2026-04-01T00:00:00.000Z");
  EXPECT_EQ(movie_cast(m.id).size(), 3u);
}

TEST_F(StorePeopleTest, VanishedTitlesAreNotAnError) {
  tmdb::Movie movie_details;
  movie_details.credits = cast_of(2);
  // No movie has id 9999. Details are given, so the call gets as far as the update, which changes
  // no row and must end in success without inserting any cast.
  EXPECT_TRUE(store(9999, &movie_details));
  tmdb::TVShow show_details;
  show_details.credits = cast_of(2);
  EXPECT_TRUE(store_show(ctx_, *q_, 9999, &show_details, now_));
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT COUNT(*) FROM movie_cast"), 0);
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT COUNT(*) FROM show_cast"), 0);
}

// Makes an insert fail halfway through a second store, after the title was updated and the old
// rows deleted, and expects the transaction to bring the first state back.
TEST_F(StorePeopleTest, AFailedInsertRollsTheWholeStoreBack) {
  const db::Movie m = movie(movies_, 348, "Alien");
  tmdb::Movie details;
  details.credits = cast_of(2);
  ASSERT_TRUE(store(m.id, &details));
  const db::Movie before = *q_->get_movie(ctx_, m.id);

  // The first store used billings 0 and 1 only. With four cast entries, 0 and 1 go in and billing
  // 2 is refused, so there are already writes to undo.
  ASSERT_TRUE(q_->exec(ctx_,
                       "CREATE TRIGGER refuse_third BEFORE INSERT ON movie_cast "
                       "WHEN NEW.billing = 2 BEGIN SELECT RAISE(ABORT, 'no third'); END"));
  details.credits = cast_of(4);
  const Status st = store(m.id, &details);
  ASSERT_FALSE(st);
  // The database's own message must come through store_movie and the transaction.
  EXPECT_NE(st.error().message().find("no third"), std::string::npos) << st.error().message();

  const db::Movie after = *q_->get_movie(ctx_, m.id);
  EXPECT_EQ(after.credits, before.credits);
  EXPECT_EQ(after.cast_checked_at, before.cast_checked_at);
  EXPECT_EQ(movie_cast(m.id).size(), 2u);
}

// Covers what differs for shows: the crew is taken from created_by, and the rows go to show_cast.
// It then stores again without creators and once without details.
TEST_F(StorePeopleTest, ShowsStoreTheirCreatorsAsCrew) {
  const db::Show s = show(shows_, 1399, "Dragon Throne");
  tmdb::TVShow details;
  details.credits = cast_of(14);
  details.credits.cast[0].id = 0;
  details.credits.crew = {{1, "a", "Director"}};  // a show's crew is only its creators
  details.created_by = {{9813, "A Writer"}, {0, "Nobody"}};
  ASSERT_TRUE(store_show(ctx_, *q_, s.id, &details, now_));

  // Of 14 entries, positions 0 to 11 are kept; position 0 has no id, so the rows start at billing
  // 1.
  EXPECT_EQ(show_billings(s.id), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  const db::Show stored = *q_->get_show(ctx_, s.id);
  EXPECT_EQ(stored.crew, R"([{"personId":9813,"name":"A Writer","job":"Creator"}])");
  EXPECT_EQ(stored.credits, credits_json(details.credits));
  EXPECT_EQ(stored.cast_checked_at, db::format_time(now_));

  details.created_by.clear();
  ASSERT_TRUE(store_show(ctx_, *q_, s.id, &details, now_));
  // Details with no creators clear the crew, while null details, below, leave the stored data
  // alone.
  EXPECT_EQ(q_->get_show(ctx_, s.id)->crew, "[]");

  ASSERT_TRUE(store_show(ctx_, *q_, s.id, nullptr, Time::from_civil(2026, 5, 1)));
  EXPECT_EQ(q_->get_show(ctx_, s.id)->cast_checked_at, "2026-05-01T00:00:00.000Z");
  // The eleven rows of the earlier stores survive; only the check time moved.
  EXPECT_EQ(show_billings(s.id).size(), 11u);
}

}  // namespace
}  // namespace vc::people
