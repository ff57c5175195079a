/*
 * Checks tag building on plain in-memory records, then tag storing against a real catalogue
 * database. The building tests flatten tags into tuples and compare whole lists, so order and rank
 * count as well as content. The storing tests share a fixture with one movie library and one show
 * library, and read rows back by SQL to see what a store left behind. The last test runs a chain
 * of writes in which each step starts from the rows the one before it left, and compares
 * trigger-kept counts with fresh ones after each.
 */
#include "related/tags.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "db/catalogue_test_db.h"
#include "db/time_text.h"

namespace vc::related {
namespace {

using Tags = std::vector<std::tuple<std::string, std::string, int64_t>>;

// Tuples bring their own equality and ordering, so whole lists can be compared in one expectation
// without giving Tag an operator of its own.
Tags flat(const std::vector<Tag>& tags) {
  Tags out;
  for (const auto& t : tags) out.emplace_back(t.kind, t.value, t.rank);
  return out;
}

// Keeps the order of the tags it lets through, so a case can check one kind's order and ranks
// while ignoring the rest.
Tags of_kind(const std::vector<Tag>& tags, std::string_view kind) {
  Tags out;
  for (const auto& t : flat(tags))
    if (std::get<0>(t) == kind) out.push_back(t);
  return out;
}

// Ids start at 100 and follow the position, so an expected id shows where the member stood: 103 is
// position 3.
tmdb::Credits cast_of(int n) {
  tmdb::Credits c;
  for (int i = 0; i < n; ++i) c.cast.push_back({.id = 100 + i, .name = fmt::format("P{}", i)});
  return c;
}

TEST(MovieTags, AllKindsInTheirOrder) {
  tmdb::Movie m;
  m.recommendations.results = {{679}, {8077}};
  m.keywords.keywords = {{1, "spaceship"}, {2, "android"}};
  // The genre with an empty name must vanish. Its neighbours are tagged by name, not by id, so 27
  // and 878 appear nowhere in the expected list.
  m.genres = {{27, "Horror"}, {0, ""}, {878, "Science Fiction"}};
  m.credits = cast_of(1);
  // Only the first crew entry yields a tag; the writer has a usable id but the wrong job.
  m.credits.crew = {{578, "Ridley Scott", "Director"}, {5, "w", "Writer"}};
  m.original_language = "en";
  // Only the recommendations count upwards here. The single cast member has rank 0 because it
  // stands at position 0, and the other kinds are given rank 0 whatever their order.
  const Tags want = {{"rec", "679", 0},    {"rec", "8077", 1},     {"keyword", "1", 0},
                     {"keyword", "2", 0},  {"genre", "Horror", 0}, {"genre", "Science Fiction", 0},
                     {"person", "100", 0}, {"director", "578", 0}, {"language", "en", 0}};
  EXPECT_EQ(flat(movie_tags(m)), want);
}

TEST(MovieTags, EdgeCases) {
  struct Case {
    const char* name;
    tmdb::Movie movie;
    const char* kind;
    Tags want;
  };
  // Builds a movie from defaults plus one edit, so each case shows just the field it is about.
  auto with = [](auto edit) {
    tmdb::Movie m;
    edit(m);
    return m;
  };
  std::vector<Case> cases;
  cases.push_back({"recommendations drop ids that are not positive and rank the kept ones",
                   with([](tmdb::Movie& m) {
                     m.recommendations.results = {{0}, {55}, {-1}, {77}};
                   }),
                   "rec",
                   {{"rec", "55", 0}, {"rec", "77", 1}}});
  // The cast ids run from 100 to 114. The loop looks at positions 0 to 9 and skips position 2, so
  // nine tags come out, and the member at position 10 does not fill the free place.
  cases.push_back({"a cast of 15 with no id at position 2 tags positions 0-9 but 2",
                   with([](tmdb::Movie& m) {
                     m.credits = cast_of(15);
                     m.credits.cast[2].id = 0;
                   }),
                   "person",
                   {{"person", "100", 0},
                    {"person", "101", 1},
                    {"person", "103", 3},
                    {"person", "104", 4},
                    {"person", "105", 5},
                    {"person", "106", 6},
                    {"person", "107", 7},
                    {"person", "108", 8},
                    {"person", "109", 9}}});
  // Each of the first two entries fails one condition: "director" differs in case from the job
  // looked for, and id 0 is not positive. Only the third meets both.
  cases.push_back(
      {"directors need the exact job and a person id",
       with([](tmdb::Movie& m) {
         m.credits.crew = {{1, "a", "director"}, {0, "b", "Director"}, {3, "c", "Director"}};
       }),
       "director",
       {{"director", "3", 0}}});
  cases.push_back({"a language is trimmed and lower-cased",
                   with([](tmdb::Movie& m) { m.original_language = " EN "; }),
                   "language",
                   {{"language", "en", 0}}});
  cases.push_back({"no spoken language gives no tag",
                   with([](tmdb::Movie& m) { m.original_language = "xx"; }),
                   "language",
                   {}});
  // The text is two spaces, not an empty string, so this also shows that trimming happens before
  // the test for emptiness.
  cases.push_back({"an empty language gives no tag",
                   with([](tmdb::Movie& m) { m.original_language = "  "; }),
                   "language",
                   {}});
  for (const auto& c : cases) {
    // Adds the case's name to any failure below, since all cases share the same expectation line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(of_kind(movie_tags(c.movie), c.kind), c.want);
  }
}

TEST(ShowTags, CreatorsInPlaceOfDirectorsAndShowKeywords) {
  tmdb::TVShow s;
  s.recommendations.results = {{1402}};
  s.keywords.results = {{818, "based on novel"}};
  s.genres = {{18, "Drama"}};
  s.credits = cast_of(1);
  // A show's crew is not searched for directors, so this entry must leave no trace in the expected
  // list.
  s.credits.crew = {{578, "Someone", "Director"}};
  // Only the id decides for creators: the one with id 0 is dropped, while id 7 is kept although
  // its name is empty.
  s.created_by = {{9813, "A Writer"}, {0, "No Id"}, {7, ""}};
  s.original_language = "En";
  const Tags want = {{"rec", "1402", 0},   {"keyword", "818", 0},  {"genre", "Drama", 0},
                     {"person", "100", 0}, {"creator", "9813", 0}, {"creator", "7", 0},
                     {"language", "en", 0}};
  EXPECT_EQ(flat(show_tags(s)), want);
}

class StoreTagsTest : public db::testing::CatalogueDb {
 protected:
  // The base fixture is set up first because the libraries are created through it. Their ids are
  // what the tests pass when they add movies and shows.
  void SetUp() override {
    CatalogueDb::SetUp();
    movies_ = library("movie", "/films");
    shows_ = library("tv", "/tv");
  }

  // Rows come back sorted by kind and value, not in insertion order, so expected lists must be
  // written in that order. The table and column names are formatted into the statement because a
  // placeholder can stand only for a value; the id is bound.
  Tags stored(std::string_view table, std::string_view id_column, int64_t id) {
    auto rows = q_->query_all<Tag>(
        ctx_,
        fmt::format("SELECT kind, value, rank FROM {} WHERE {} = ? ORDER BY kind, value", table,
                    id_column),
        id);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    // A failed query has already been reported above, and the empty list lets the test go on
    // without reading a value that is not there.
    return flat(rows.value_or(std::vector<Tag>{}));
  }

  // Opens the transaction that store_movie expects from its caller, so a failure part-way undoes
  // the statements before it. It stamps now_; tests that need another check time call store_movie
  // themselves.
  Status store(int64_t movie_id, const tmdb::Movie* details) {
    return q_->transaction(ctx_, [&](const db::Queries& tx) {
      return store_movie(ctx_, tx, movie_id, details, now_);
    });
  }

  // A fixed time makes the stored stamp predictable, so it can be compared exactly.
  const Time now_ = Time::from_civil(2026, 3, 1, 12);
  int64_t movies_ = 0;
  int64_t shows_ = 0;
};

TEST_F(StoreTagsTest, MovieTagsAndCollectionReplaceTheOldOnes) {
  const db::Movie m = movie(movies_, 348, "Alien");
  tmdb::Movie details;
  details.collection = tmdb::CollectionRef{8091, "Alien Collection"};
  details.recommendations.results = {{679}, {679}, {8077}};  // a repeat keeps its first rank
  details.credits.crew = {{578, "a", "Director"}, {578, "a", "Director"}};
  details.genres = {{27, "Horror"}};
  ASSERT_TRUE(store(m.id, &details));
  // The recommendations are ranked 0, 1, 2 before storing. The second 679 is then ignored as a
  // repeat, which leaves 8077 at rank 2 with a gap at 1. The doubled director likewise ends up as
  // one row.
  EXPECT_EQ(
      stored("movie_tags", "movie_id", m.id),
      (Tags{
          {"director", "578", 0}, {"genre", "Horror", 0}, {"rec", "679", 0}, {"rec", "8077", 2}}));
  auto info = *q_->get_movie_related_info(ctx_, m.id);
  EXPECT_EQ(info.collection_id, 8091);
  EXPECT_EQ(info.collection_name, "Alien Collection");
  EXPECT_EQ(info.related_checked_at, db::format_time(now_));

  // Leaving the collection: the collection goes, the tags are replaced.
  tmdb::Movie later;
  // These details carry no collection, and the single genre shares no tag with the first store, so
  // any old row still present would show up in the comparison.
  later.genres = {{878, "Science Fiction"}};
  ASSERT_TRUE(store(m.id, &later));
  EXPECT_EQ(stored("movie_tags", "movie_id", m.id), (Tags{{"genre", "Science Fiction", 0}}));
  info = *q_->get_movie_related_info(ctx_, m.id);
  EXPECT_EQ(info.collection_id, std::nullopt);
  EXPECT_EQ(info.collection_name, std::nullopt);

  // A collection id that is not positive counts as none.
  later.collection = tmdb::CollectionRef{0, "Broken"};
  // The name "Broken" must not be stored either: id and name are set together or not at all.
  ASSERT_TRUE(store(m.id, &later));
  EXPECT_EQ(q_->get_movie_related_info(ctx_, m.id)->collection_name, std::nullopt);
}

TEST_F(StoreTagsTest, NoDetailsClearsEverythingAndStillStamps) {
  const db::Movie m = movie(movies_, 348, "Alien");
  tmdb::Movie details;
  details.collection = tmdb::CollectionRef{8091, "Alien Collection"};
  details.genres = {{27, "Horror"}};
  ASSERT_TRUE(store(m.id, &details));

  // Written out instead of using store(), because the check time must differ from the first one to
  // prove that this second store stamped it.
  ASSERT_TRUE(q_->transaction(ctx_, [&](const db::Queries& tx) {
    return store_movie(ctx_, tx, m.id, nullptr, Time::from_civil(2026, 4, 1));
  }));
  EXPECT_TRUE(stored("movie_tags", "movie_id", m.id).empty());
  const auto info = *q_->get_movie_related_info(ctx_, m.id);
  EXPECT_EQ(info.collection_id, std::nullopt);
  EXPECT_EQ(info.related_checked_at, "2026-04-01T00:00:00.000Z");
}

TEST_F(StoreTagsTest, VanishedTitlesAreNotAnErrorAndWriteNothing) {
  tmdb::Movie movie_details;
  movie_details.genres = {{27, "Horror"}};
  // No movie or show is added in this test, so id 9999 matches no row. The details do carry a
  // genre, so a store that went on past the update would have something to insert.
  EXPECT_TRUE(store(9999, &movie_details));
  tmdb::TVShow show_details;
  show_details.genres = {{18, "Drama"}};
  EXPECT_TRUE(store_show(ctx_, *q_, 9999, &show_details, now_));
  // Counts the whole table instead of one id's rows, so a tag written under any title would be
  // noticed.
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT COUNT(*) FROM movie_tags"), 0);
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT COUNT(*) FROM show_tags"), 0);
}

TEST_F(StoreTagsTest, AFailedInsertRollsTheStoreBack) {
  const db::Movie m = movie(movies_, 348, "Alien");
  tmdb::Movie details;
  details.genres = {{27, "Horror"}};
  ASSERT_TRUE(store(m.id, &details));
  // The language tag is the last one inserted. When this trigger aborts it, the new stamp, the
  // delete of the old tags and the insert of the new genre have already run, so the rollback has
  // all three to undo.
  ASSERT_TRUE(q_->exec(ctx_,
                       "CREATE TRIGGER refuse_language BEFORE INSERT ON movie_tags "
                       "WHEN NEW.kind = 'language' BEGIN SELECT RAISE(ABORT, 'no language'); END"));
  details.genres = {{878, "Science Fiction"}};
  details.original_language = "en";
  const Status st = q_->transaction(ctx_, [&](const db::Queries& tx) {
    return store_movie(ctx_, tx, m.id, &details, Time::from_civil(2026, 4, 1));
  });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no language"), std::string::npos);
  // The old genre and, below, the old check time must both be back. A half-undone store would show
  // "Science Fiction", no tags, or the April stamp.
  EXPECT_EQ(stored("movie_tags", "movie_id", m.id), (Tags{{"genre", "Horror", 0}}));
  EXPECT_EQ(q_->get_movie_related_info(ctx_, m.id)->related_checked_at, db::format_time(now_));
}

TEST_F(StoreTagsTest, ShowTagsAndTheirCheckTime) {
  const db::Show s = show(shows_, 1399, "Dragon Throne");
  tmdb::TVShow details;
  details.created_by = {{9813, "A Writer"}};
  details.original_language = "en";
  ASSERT_TRUE(store_show(ctx_, *q_, s.id, &details, now_));
  EXPECT_EQ(stored("show_tags", "show_id", s.id),
            (Tags{{"creator", "9813", 0}, {"language", "en", 0}}));
  EXPECT_EQ(q_->get_show_related_info(ctx_, s.id)->related_checked_at, db::format_time(now_));

  // A null record clears the show's tags but moves the check time on, as for movies; the later
  // date tells the two stores apart.
  ASSERT_TRUE(store_show(ctx_, *q_, s.id, nullptr, Time::from_civil(2026, 6, 1)));
  EXPECT_TRUE(stored("show_tags", "show_id", s.id).empty());
  EXPECT_EQ(q_->get_show_related_info(ctx_, s.id)->related_checked_at, "2026-06-01T00:00:00.000Z");
}

// The scoring reads each tag's title count and the number of checked titles
// from rows the tag tables' triggers keep; after every kind of write they
// must equal a count made afresh from the tags themselves.
TEST_F(StoreTagsTest, KeptCountsEqualAFreshCountAfterEveryWrite) {
  // Three movies and two shows are enough for tags to be shared, replaced and removed. None counts
  // as checked until a step stores it.
  const int64_t alien = movie(movies_, 348, "Alien").id;
  const int64_t aliens = movie(movies_, 679, "Aliens").id;
  const int64_t station = movie(movies_, 90001, "Deep Station").id;
  const int64_t desk = show(shows_, 5100, "Night Desk").id;
  const int64_t harbour = show(shows_, 5200, "Split Harbour").id;

  // All genres get id 1 and all keywords the name "k", since tags use a genre's name and a
  // keyword's id; the other half is filler.
  auto film = [](std::vector<int64_t> keywords, std::vector<std::string> genres,
                 std::string language) {
    tmdb::Movie m;
    for (int64_t k : keywords) m.keywords.keywords.push_back({k, "k"});
    for (auto& g : genres) m.genres.push_back({1, g});
    m.original_language = std::move(language);
    m.recommendations.results = {{679}};  // kinds that are not counted ride along
    m.credits = cast_of(2);
    return m;
  };
  auto series = [](std::vector<int64_t> keywords, std::string genre, std::string language) {
    tmdb::TVShow s;
    for (int64_t k : keywords) s.keywords.results.push_back({k, "k"});
    s.genres = {{1, std::move(genre)}};
    s.original_language = std::move(language);
    s.created_by = {{9813, "A Writer"}};
    return s;
  };
  auto store_series = [&](int64_t id, const tmdb::TVShow* details) {
    return q_->transaction(
        ctx_, [&](const db::Queries& tx) { return store_show(ctx_, tx, id, details, now_); });
  };

  // One write and the state expected right after it. The steps build on each other, so moving or
  // removing one changes the numbers of those that follow.
  struct Step {
    const char* name;
    std::function<Status()> write;
    const char* movie_counts;  // kind:value=titles, in key order
    const char* show_counts;
    const char* checked;  // checked movies, checked shows
  };
  const Step steps[] = {
      {"a first title matched",
       [&] {
         const auto d = film({1, 2}, {"Horror", "Science Fiction"}, "en");
         return store(alien, &d);
       },
       "genre:Horror=1,genre:Science Fiction=1,keyword:1=1,keyword:2=1,language:en=1", "", "1,0"},
      {"a second title shares some, a repeated tag counts once",
       [&] {
         // The doubled keyword and genre must add one title each: keyword 1 goes from 1 to 2, not
         // to 3. " EN " is normalised to "en" before storing, so it joins the first movie's
         // language count.
         auto d = film({1, 1}, {"Horror", "Horror"}, " EN ");
         return store(aliens, &d);
       },
       "genre:Horror=2,genre:Science Fiction=1,keyword:1=2,keyword:2=1,language:en=2", "", "2,0"},
      {"a refresh replaces the title's tags",
       [&] {
         // Against this movie's first store, keyword 1 and "Science Fiction" go, keyword 3 comes,
         // and "en" gives way to "fr". Keyword 1 stays at 1 through the other movie, while
         // "Science Fiction" reaches zero and must disappear from the list, not remain as "=0".
         const auto d = film({2, 3}, {"Horror"}, "fr");
         return store(alien, &d);
       },
       "genre:Horror=2,keyword:1=1,keyword:2=1,keyword:3=1,language:en=1,language:fr=1", "", "2,0"},
      {"a store rolled back leaves the counts as they were",
       [&]() -> Status {
         const auto d = film({1, 3}, {"Drama"}, "en");
         const Status st = q_->transaction(ctx_, [&](const db::Queries& tx) -> Status {
           // The store itself succeeds and moves the counts; the failure returned after it makes
           // the transaction undo them together with the tags.
           TRY(store_movie(ctx_, tx, station, &d, now_));
           return fail(ErrorKind::Internal, "the rest of the write failed");
         });
         // The result is turned round: this step passes only if the transaction failed, since a
         // success would mean the rollback was never tried.
         return st ? fail(ErrorKind::Internal, "the failing write went through") : ok();
       },
       "genre:Horror=2,keyword:1=1,keyword:2=1,keyword:3=1,language:en=1,language:fr=1", "", "2,0"},
      {"a title TMDB no longer knows loses its tags and stays checked",
       [&] { return store(alien, nullptr); }, "genre:Horror=1,keyword:1=1,language:en=1", "",
       "2,0"},
      {"shows count apart from movies",
       [&]() -> Status {
         // Both shows have keyword 818 and "Drama", giving 2 each. Keyword 1 is also on a movie,
         // yet stays at 1 on either side because the two tables are counted separately.
         const auto a = series({1, 818}, "Drama", "en");
         const auto b = series({818}, "Drama", "ja");
         TRY(store_series(desk, &a));
         return store_series(harbour, &b);
       },
       "genre:Horror=1,keyword:1=1,language:en=1",
       "genre:Drama=2,keyword:1=1,keyword:818=2,language:en=1,language:ja=1", "2,2"},
      {"removing a checked title takes its tags with it",
       [&]() -> Status {
         // The other movie lost its tags in an earlier step, so this delete empties the movie
         // counts. That movie still counts as checked, hence "1,1" with no movie tags at all.
         TRY(q_->delete_movie(ctx_, aliens));
         return q_->delete_show(ctx_, desk);
       },
       "", "genre:Drama=1,keyword:818=1,language:ja=1", "1,1"},
      {"removing a title never checked changes no count",
       [&] { return q_->delete_movie(ctx_, station); }, "",
       "genre:Drama=1,keyword:818=1,language:ja=1", "1,1"},
      {"a title whose check time is cleared is no longer counted",
       [&] {
         // This is the last checked movie and it has no tags, so only the checked number changes,
         // from 1 to 0.
         return q_->exec(ctx_, "UPDATE movies SET related_checked_at = NULL WHERE id = ?", alien);
       },
       "", "genre:Drama=1,keyword:818=1,language:ja=1", "0,1"},
      {"a tag row edited in place moves its count",
       [&] {
         // An update neither inserts nor deletes a row, so it has to be counted on its own: "ja"
         // loses its only title and disappears, and "ko" starts at 1.
         return q_->exec(
             ctx_, "UPDATE show_tags SET value = 'ko' WHERE kind = 'language' AND show_id = ?",
             harbour);
       },
       "", "genre:Drama=1,keyword:818=1,language:ko=1", "0,1"},
  };

  // group_concat over no rows gives NULL, which becomes "" here and matches the empty strings in
  // the steps. The outer value_or covers a failed query, the inner one the NULL.
  auto text = [&](std::string_view sql) {
    auto v = q_->query_one<std::optional<std::string>>(ctx_, sql);
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v.value_or(std::nullopt).value_or("");
  };
  // The inner query sorts the rows before they are joined, so equal counts give equal text.
  auto kept = [&](std::string_view table) {
    return text(
        fmt::format("SELECT group_concat(kind || ':' || value || '=' || titles, ',') FROM "
                    "(SELECT * FROM {} ORDER BY kind, value)",
                    table));
  };
  // Limited to the three kinds that are counted; the "rec", "person" and "creator" rows stored
  // along with them would otherwise make the texts differ.
  auto fresh = [&](std::string_view table) {
    return text(fmt::format(
        "SELECT group_concat(kind || ':' || value || '=' || n, ',') FROM "
        "(SELECT kind, value, count(*) AS n FROM {} "
        "WHERE kind IN ('keyword', 'genre', 'language') GROUP BY kind, value ORDER BY kind, value)",
        table));
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Runs when its turn comes, not when the table is built, so each write sees the database as
    // the previous step left it.
    const Status st = step.write();
    ASSERT_TRUE(st) << st.error().message();
    // Kept and fresh counts could agree and both be wrong, for instance if a store wrote no tags,
    // so the kept ones are also held against the literal text.
    EXPECT_EQ(kept("movie_tag_counts"), fresh("movie_tags"));
    EXPECT_EQ(kept("show_tag_counts"), fresh("show_tags"));
    EXPECT_EQ(kept("movie_tag_counts"), step.movie_counts);
    EXPECT_EQ(kept("show_tag_counts"), step.show_counts);
    // Checked titles are compared in the same two ways: with a fresh count over the titles' check
    // times, and with the step's own numbers.
    const int64_t movies = *q_->count_related_movies(ctx_);
    const int64_t shows = *q_->count_related_shows(ctx_);
    EXPECT_EQ(movies,
              *q_->query_one<int64_t>(
                  ctx_, "SELECT count(*) FROM movies WHERE related_checked_at IS NOT NULL"));
    EXPECT_EQ(shows, *q_->query_one<int64_t>(
                         ctx_, "SELECT count(*) FROM shows WHERE related_checked_at IS NOT NULL"));
    EXPECT_EQ(fmt::format("{},{}", movies, shows), step.checked);
  }
}

}  // namespace
}  // namespace vc::related
