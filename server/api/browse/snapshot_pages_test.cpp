// The pages answered from the catalogue snapshots, compared with the same
// frame answering from the database alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/snapshot_test_frames.h"

namespace vc::api {
namespace {

using testing::Sent;

// The movie and show pages answered from the library snapshots, beside the
// same frame answering from the database alone, after each kind of write
// through the pool: every page must be the same, byte for byte.
class SnapshotPages : public testing::SnapshotFrames {
 protected:
  // Cards read in several parts even at this size.
  SnapshotPages()
      : SnapshotFrames(
            catalogue::CardReading{.movies_per_part = 2, .shows_per_part = 1, .max_parts = 4}) {}

  void SetUp() override {
    SnapshotFrames::SetUp();
    movies_ = library("movie", "/movies");
    tv_ = library("tv", "/tv");
  }

  void limit_kid(std::vector<int64_t> hidden_movie_tmdb_ids) {
    limit(kid_, owner_, hidden_movie_tmdb_ids);
  }

  // Every page of both kinds, for each person, from both frames.
  void expect_same_pages(std::string_view after) {
    SCOPED_TRACE(after);
    const std::string lists[] = {"/api/libraries/" + std::to_string(movies_) + "/movies",
                                 "/api/libraries/" + std::to_string(tv_) + "/shows"};
    const std::string pages[] = {"", "?limit=2", "?limit=2&offset=1", "?limit=3&offset=4",
                                 "?offset=50"};
    for (const std::string* token : {&grown_token_, &kid_token_}) {
      for (const auto& list : lists) {
        for (const auto& page : pages) {
          SCOPED_TRACE(list + page + (token == &kid_token_ ? " kid" : " grown-up"));
          const Sent want = get(direct_, list + page, *token);
          const Sent got = get(snapshot_, list + page, *token);
          EXPECT_EQ(got.status, want.status);
          EXPECT_EQ(got.body, want.body);
        }
      }
      // The grid: title order at several pages, other keys both ways, and
      // filters, whose counts follow the cards the snapshot gave.
      // Every sort both ways at two pages (unmatched cards fall among the
      // matched ones by their keys), each named filter, and the filters that
      // read cast, lengths and collections.
      std::vector<std::string> grid_queries = {"",
                                               "?limit=2&offset=1",
                                               "?limit=1&offset=7",
                                               "?genre=Drama&limit=3",
                                               "?genre=drama%20",
                                               "?genres=DRAMA,comedy",
                                               "?genres=%20",
                                               "?q=e",
                                               "?q=%20B",
                                               "?offset=50",
                                               "?decade=2000",
                                               "?yearFrom=2000&yearTo=2010",
                                               "?yearTo=1990&sort=year",
                                               "?runtimeMin=100",
                                               "?runtimeMax=100&runtimeMin=1",
                                               "?contentRating=PG-13,unrated",
                                               "?contentRating=TV-MA&genre=Drama",
                                               "?people=501,502",
                                               "?people=501",
                                               "?collection=77",
                                               "?filters=4k,unwatched&sort=added",
                                               "?filters=continuing,ended"};
      for (const std::string sort :
           {"title", "added", "year", "rating", "released", "runtime", "aired"})
        for (const std::string order : {"", "asc", "desc"})
          for (const std::string page : {"", "&limit=2&offset=3"})
            grid_queries.push_back("?sort=" + sort + "&order=" + order + page);
      for (const std::string named :
           {"continuing", "ended", "4k", "hdr", "unwatched", "inProgress", "following", "watched"})
        grid_queries.push_back("?filter=" + named);
      for (int64_t lib : {movies_, tv_}) {
        for (const auto& query : grid_queries) {
          const std::string target = "/api/libraries/" + std::to_string(lib) + "/items" + query;
          SCOPED_TRACE(target + (token == &kid_token_ ? " kid" : " grown-up"));
          const Sent want = get(direct_, target, *token);
          const Sent got = get(snapshot_, target, *token);
          EXPECT_EQ(want.status, lib == tv_ && tv_deleted_ ? 404 : 200);
          EXPECT_EQ(got.status, want.status);
          EXPECT_EQ(got.body, want.body);
        }
      }
      // Search ranked from the remembered names: index words, a year, typed
      // syntax, accents, and the short and blank texts the scan answers.
      const std::string searches[] = {
          "show",     "Show%201", "bee",          "Bee%202026", "%C3%A9mile", "emile", "dog",
          "%22show",  "sho*",     "show%20-b",    "e",          "do",         "%20",   "zebra",
          "aardvark", "chien",    "le%20chien",   "b",          "ch",         "rm",    "er",
          "l%27e",    "ro",       "s%201",        "%3F",        "-",          "mi",    "em",
          "EP",       "2",        "a%20b%20c%20d"};
      for (const std::string& text : searches) {
        for (const std::string limit : {"", "&limit=1"}) {
          const std::string target = "/api/search?q=" + text + limit;
          SCOPED_TRACE(target + (token == &kid_token_ ? " kid" : " grown-up"));
          const Sent want = get(direct_, target, *token);
          const Sent got = get(snapshot_, target, *token);
          EXPECT_EQ(got.status, want.status);
          EXPECT_EQ(got.body, want.body);
        }
      }
    }
    // The home screen's figures of each library equal the statements'.
    for (int64_t lib : {movies_, tv_}) {
      SCOPED_TRACE("counts of library " + std::to_string(lib));
      auto got = snapshots_->counts(ctx_, lib);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->movies, *q_->count_movie_items(ctx_, lib));
      const db::CountShowItemsRow shows = *q_->count_show_items(ctx_, lib);
      EXPECT_EQ(got->shows, shows.shows);
      EXPECT_EQ(got->episodes, shows.episodes);
      EXPECT_EQ(got->size, *q_->sum_library_size(ctx_, lib));
    }
  }

  std::vector<std::string> movie_titles(const std::string& token) {
    const Sent s = get(snapshot_, "/api/libraries/" + std::to_string(movies_) + "/movies", token);
    std::vector<std::string> out;
    if (s.status != 200) return out;
    const json::value body = s.json();
    for (const auto& m : body.at("items").as_array()) out.emplace_back(m.at("title").as_string());
    return out;
  }

  int64_t movies_ = 0, tv_ = 0;
  bool tv_deleted_ = false;
};

TEST_F(SnapshotPages, FollowEveryWriteThroughThePool) {
  // Ties in title order that only ASCII case tells apart, a film with two
  // versions, a 4K-only film, shows with and without files.
  const db::Movie bee = movie_with_file(movies_, 1, "bee");
  movie_with_file(movies_, 2, "Bee");
  const db::Movie ant = movie_with_file(movies_, 3, "Ant");
  link_movie(file(movies_, "/movies/ant-2160p.mkv", "", 2160).id, ant.id);
  const db::Movie uhd = movie(movies_, 4, "Cat");
  link_movie(file(movies_, "/movies/cat-2160p.mkv", "", 2160).id, uhd.id);
  const db::Movie dog = movie_with_file(movies_, 5, "Dog");
  // A file four days before the clock: new until the clock moves on.
  link_movie(file(movies_, "/movies/dog-new.mkv", "2026-03-01T00:00:00.000Z", 720).id, dog.id);
  movie_with_file(movies_, 6, "Émile");
  movie(movies_, 7, "No Files");
  db::MediaFile first_episode;
  std::vector<int64_t> show_ids;
  std::vector<int64_t> show3_episodes;
  for (int i = 1; i <= 4; ++i) {
    const db::Show s = show(tv_, 40 + i, i == 2 ? "show b" : "Show " + std::to_string(i));
    show_ids.push_back(s.id);
    const db::Season se = season(s.id, 1);
    for (int n = 1; n <= i; ++n) {
      const db::Episode e = episode(se, n);
      if (i == 3) show3_episodes.push_back(e.id);
      if (i == 4) continue;  // a show without files
      const db::MediaFile f =
          file(tv_, fmt::format("/tv/{}/{}.mkv", i, n), "", n == 2 ? 2160 : 1080);
      link_episode(e.id, f.id);
      if (i == 3 && n == 1) first_episode = f;
    }
  }
  // An unmatched file in each library, shown on the grid, and one in 4K
  // that the limited kid does not see.
  file(movies_, "/movies/unknown.mkv");
  file(movies_, "/movies/big/uhd.mkv", "", 2160);
  file(tv_, "/tv/unknown/s01e01.mkv");
  sql("UPDATE movies SET genres = '[\"Drama\",\"Comedy\"]', original_title = 'Le Chien' "
      "WHERE id = ?",
      dog.id);
  // What the grid sorts and filters by: ties in year and rating, a typed
  // sort title, ratings of each family and none, lengths, an ended show, a
  // cast and a collection.
  sql("UPDATE movies SET year = 2001, release_date = '2001-05-01', rating = 7.5, runtime_min = 95, "
      "content_rating = 'PG-13' WHERE id = ?",
      bee.id);
  sql("UPDATE movies SET year = 2001, rating = 7.5, runtime_min = 120, content_rating = 'R', "
      "genres = '[\"drama\",\"War\"]', collection_id = 77 WHERE id = ?",
      ant.id);
  sql("UPDATE movies SET year = 1987, release_date = '1987-01-01', content_rating = 'NR', "
      "sort_title = 'Zed Cat', collection_id = 77 WHERE id = ?",
      uhd.id);
  sql("UPDATE movies SET year = 2026, content_rating = 'TV-MA' WHERE id = ?", dog.id);
  sql("UPDATE shows SET status = 'Ended', content_rating = 'TV-MA', last_air_date = '2020-01-01', "
      "year = 2019, genres = '[\"Drama\"]' WHERE id = ?",
      show_ids[0]);
  sql("UPDATE shows SET status = 'Returning Series', last_air_date = '2024-01-01', year = 2019, "
      "sort_title = 'A Show' WHERE id = ?",
      show_ids[2]);
  sql("INSERT INTO movie_cast (movie_id, billing, person_id, name) VALUES (?, 1, 501, 'Pat')",
      ant.id);
  sql("INSERT INTO movie_cast (movie_id, billing, person_id, name) VALUES (?, 1, 501, 'Pat')",
      dog.id);
  sql("INSERT INTO movie_cast (movie_id, billing, person_id, name) VALUES (?, 2, 502, 'Sam')",
      dog.id);
  sql("INSERT INTO show_cast (show_id, billing, person_id, name) VALUES (?, 1, 501, 'Pat')",
      show_ids[0]);
  // catalogue::Joiners in an episode's title and a film's original title, which the
  // index's words also hold closed up.
  sql("UPDATE episodes SET title = 'Spider-Man' WHERE show_id = ? AND number = 1", show_ids[2]);
  sql("UPDATE movies SET original_title = 'L''\u00c9mile-Rouge' WHERE tmdb_id = ?", 6);
  watch(grown_, "movie", ant.id, true);
  watch(grown_, "movie", dog.id, false, 1000);
  // One episode of three finished: the show is in progress.
  watch(grown_, "episode", show3_episodes[0], true);
  limit_kid({5});
  expect_same_pages("built");
  EXPECT_EQ(movie_titles(grown_token_),
            (std::vector<std::string>{"Ant", "bee", "Bee", "Cat", "Dog", "Émile"}));
  // The grid's filters compared above keep something: the films with a
  // person billed, those of a collection, and the 4K ones with the
  // unmatched 4K file.
  const std::string grid = "/api/libraries/" + std::to_string(movies_) + "/items";
  EXPECT_EQ(get(snapshot_, grid + "?people=501", grown_token_).json().at("total").as_int64(), 2);
  EXPECT_EQ(get(snapshot_, grid + "?collection=77", grown_token_).json().at("total").as_int64(), 2);
  EXPECT_EQ(get(snapshot_, grid + "?filter=4k", grown_token_).json().at("total").as_int64(), 3);
  // The search compared above finds things: both bees, and a film by its
  // original title.
  const json::value bees = get(snapshot_, "/api/search?q=bee", grown_token_).json();
  EXPECT_EQ(bees.at("movies").as_array().size(), 2u);
  const json::value chien = get(snapshot_, "/api/search?q=chien", grown_token_).json();
  ASSERT_EQ(chien.at("movies").as_array().size(), 1u);
  EXPECT_EQ(chien.at("movies").as_array()[0].at("title").as_string(), "Dog");

  // A short search finds a name by its joiners closed up ("SpiderMan"), and
  // a blank one lists titles.
  const json::value rm = get(snapshot_, "/api/search?q=rm", grown_token_).json();
  ASSERT_EQ(rm.at("episodes").as_array().size(), 1u);
  EXPECT_EQ(rm.at("episodes").as_array()[0].at("title").as_string(), "Spider-Man");
  EXPECT_FALSE(
      get(snapshot_, "/api/search?q=%20", grown_token_).json().at("movies").as_array().empty());

  // The snapshot is kept while nothing changes, and rebuilt after a write.
  auto held = snapshots_->library(ctx_, movies_);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(snapshots_->library(ctx_, movies_)->get(), held->get());

  // Time moves on without a write: the same cards, no longer new.
  clock_.advance(std::chrono::hours(24 * 7));
  expect_same_pages("a week later");
  EXPECT_EQ(snapshots_->library(ctx_, movies_)->get(), held->get());

  // Nobody asks for ten minutes: every kept value is dropped, and the pages
  // built again from the database are the same.
  clock_.advance(catalogue::CatalogueSnapshots::kIdle);
  EXPECT_GT(snapshots_->drop_idle(), 0u);
  expect_same_pages("dropped while nobody asked, then built again");
  EXPECT_NE(snapshots_->library(ctx_, movies_)->get(), held->get());
  held = snapshots_->library(ctx_, movies_);
  ASSERT_TRUE(held.has_value());

  // The kid's limits change with no catalogue write: the same snapshot
  // answers for the kid's new view.
  ASSERT_TRUE(limits_->set_title(ctx_, kid_, owner_, "movie", 1, "hide").has_value());
  expect_same_pages("the kid's limits changed");
  {
    const auto kids = movie_titles(kid_token_);
    EXPECT_EQ(std::find(kids.begin(), kids.end(), "bee"), kids.end());
  }

  sql("INSERT INTO title_ratings_fetches (media_type, tmdb_id, lead_source, lead_value) "
      "VALUES ('movie', ?, 'critics', 91)",
      5);
  expect_same_pages("a rating lead arrived");
  sql("UPDATE shows SET genres = '[\"Drama\"]' WHERE id = ?", show_ids.front());
  expect_same_pages("a show's genres changed");

  // The kept watched-episode counts follow each watch-state write.
  for (int64_t e : show3_episodes) watch(grown_, "episode", e, true);
  expect_same_pages("every episode of a show finished");
  watch(grown_, "episode", show3_episodes[1], false, 500);
  expect_same_pages("an episode unfinished again");
  watch(kid_, "episode", show3_episodes[2], true);
  expect_same_pages("another person finished an episode");
  // And the kept movie watch states.
  watch(grown_, "movie", bee.id, true);
  expect_same_pages("a film finished");
  watch(grown_, "movie", ant.id, false, 700);
  expect_same_pages("a finished film started again");

  set_missing(q_->list_movie_files(ctx_, bee.id)->front().id);
  EXPECT_NE(snapshots_->library(ctx_, movies_)->get(), held->get());
  expect_same_pages("a file went missing");

  set_missing(first_episode.id);
  expect_same_pages("an episode's file went missing");

  sql("UPDATE movies SET title = 'Aardvark' WHERE id = ?", uhd.id);
  expect_same_pages("a title changed");
  EXPECT_EQ(movie_titles(grown_token_).front(), "Aardvark");

  file(tv_, "/tv/later/s01e01.mkv");
  expect_same_pages("an unmatched file arrived");

  const db::Movie late = movie_with_file(movies_, 8, "Zebra");
  expect_same_pages("a film arrived");

  ASSERT_TRUE(limits_->set_title(ctx_, kid_, owner_, "movie", 8, "hide").has_value());
  expect_same_pages("the kid's visible titles changed");
  const auto kids = movie_titles(kid_token_);
  EXPECT_EQ(std::find(kids.begin(), kids.end(), "Zebra"), kids.end());

  sql("DELETE FROM media_files WHERE movie_id = ?", late.id);
  expect_same_pages("files deleted");

  sql("DELETE FROM libraries WHERE id = ?", tv_);
  tv_deleted_ = true;
  expect_same_pages("a library deleted");
  EXPECT_EQ(get(snapshot_, "/api/libraries/" + std::to_string(tv_) + "/shows", grown_token_).status,
            404);
}

}  // namespace
}  // namespace vc::api
