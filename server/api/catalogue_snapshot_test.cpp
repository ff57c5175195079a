/*
 * Sends the same requests to two frames over one database, one reading only from the database and
 * one given the snapshots, and expects equal status and body. The fixture builds both from the
 * same services, clock and pool, so the snapshots are their only difference. The test fills a
 * movie and a tv library, then alternates one change at a time with a full comparison. Pointer
 * checks show when a snapshot was kept or rebuilt, and a few literal expectations catch an answer
 * that both frames get wrong alike.
 */
#include "api/catalogue_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/service.h"
#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "db/catalogue_test_db.h"

namespace vc::api {
namespace {

using testing::run;
using testing::Sent;
using testing::TestRequest;

// The movie and show pages answered from the library snapshots, beside the
// same frame answering from the database alone, after each kind of write
// through the pool: every page must be the same, byte for byte.
class SnapshotPages : public db::testing::CatalogueDb {
 protected:
  // The order matters: the base class sets up the database first, deps() reads the services made
  // before it, and the accounts need auth_.
  void SetUp() override {
    CatalogueDb::SetUp();
    auth_ = std::make_shared<auth::Service>(*q_, clock_,
                                            auth::ServiceOptions{.hash_params = {1024, 1, 1}});
    limits_ = std::make_unique<access::Service>(*q_, log::Logger(nullptr));
    // Watches the counters of the same pool the frames are given as their connection.
    snapshots_ = std::make_unique<CatalogueSnapshots>(*q_, pool_->changes());
    direct_ = New(deps(nullptr));
    snapshot_ = New(deps(snapshots_.get()));
    owner_ = account("owner", true, owner_token_);
    grown_ = account("grown-up", false, grown_token_);
    kid_ = account("kid", false, kid_token_);
    movies_ = library("movie", "/movies");
    tv_ = library("tv", "/tv");
  }

  // Most of these are raw pointers into the fixture, which must outlive the frames built from
  // them.
  Deps deps(CatalogueSnapshots* snapshots) {
    Deps d = version_only("2.0.0");
    d.auth_service = auth_;
    d.auth = std::make_shared<ServiceSignIn>(auth_);
    d.clock = &clock_;
    d.queries = q_.get();
    d.conn = pool_.get();
    d.access = limits_.get();
    d.snapshots = snapshots;
    return d;
  }

  // Uses EXPECT because gtest's ASSERT macros return nothing and can't stand in a method that
  // returns a value. The session's token goes out through the reference.
  int64_t account(std::string_view name, bool admin, std::string& token) {
    auto u = auth_->create_user(ctx_, name, "correct horse battery", admin);
    EXPECT_TRUE(u.has_value()) << u.error().message();
    auto g = auth_->create_session(ctx_, u->id, auth::Client{.kind = "device"});
    EXPECT_TRUE(g.has_value());
    token = g ? g->token : "";
    return u ? u->id : 0;
  }

  // Sets two kinds of limit: a quality cap, which touches titles with 2160 files, and titles
  // hidden one by one. The ids are TMDB ids, not the ids of movie rows.
  void limit_kid(std::vector<int64_t> hidden_movie_tmdb_ids) {
    access::Limits l;
    l.max_quality = "1080p";
    auto saved = limits_->save(ctx_, kid_, owner_, l, 0);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    for (int64_t tmdb : hidden_movie_tmdb_ids) {
      auto st = limits_->set_title(ctx_, kid_, owner_, "movie", tmdb, "hide");
      ASSERT_TRUE(st.has_value()) << st.error().message();
    }
  }

  void sql(std::string_view text, int64_t id) {
    auto st = q_->exec(ctx_, text, id);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  // Calls the router's handler directly with the person's bearer token, so sign-in and limits
  // apply as for a real request.
  Sent get(Frame& f, const std::string& target, const std::string& token) {
    TestRequest r{.target = target, .headers = {{"Authorization", "Bearer " + token}}};
    return run(f.router->handler(), r);
  }

  // Every page of both kinds, for each person, from both frames.
  void expect_same_pages(std::string_view after) {
    // Adds the name of the latest change to each failure message, since the same comparison runs
    // many times in one test.
    SCOPED_TRACE(after);
    const std::string lists[] = {"/api/libraries/" + std::to_string(movies_) + "/movies",
                                 "/api/libraries/" + std::to_string(tv_) + "/shows"};
    // The default page, a first page, one that starts inside it, one near the end and one past the
    // end. With the six films visible at first, limit 3 at offset 4 leaves only the last two.
    const std::string pages[] = {"", "?limit=2", "?limit=2&offset=1", "?limit=3&offset=4",
                                 "?offset=50"};
    // One person without limits and one with them share the same snapshots, so limits that leaked
    // into a shared value would show up as a difference.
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
      const std::string grid_queries[] = {"",
                                          "?limit=2&offset=1",
                                          "?sort=year&order=asc",
                                          "?sort=added",
                                          "?sort=title&order=desc",
                                          "?filter=unwatched",
                                          "?genre=Drama&limit=3",
                                          "?q=e",
                                          "?offset=50"};
      for (int64_t lib : {movies_, tv_}) {
        for (const auto& query : grid_queries) {
          const std::string target = "/api/libraries/" + std::to_string(lib) + "/items" + query;
          SCOPED_TRACE(target + (token == &kid_token_ ? " kid" : " grown-up"));
          const Sent want = get(direct_, target, *token);
          const Sent got = get(snapshot_, target, *token);
          EXPECT_EQ(got.status, want.status);
          EXPECT_EQ(got.body, want.body);
        }
      }
      // Search ranked from the remembered names: index words, a year, typed
      // syntax, accents, and the short and blank texts the scan answers.
      const std::string searches[] = {"show",  "Show%201",  "bee",     "Bee%202026", "%C3%A9mile",
                                      "emile", "dog",       "%22show", "sho*",       "show%20-b",
                                      "e",     "do",        "%20",     "zebra",      "aardvark",
                                      "chien", "le%20chien"};
      for (const std::string& text : searches) {
        // The limit of 1 also tests the ranking, as only the best match of each kind may remain.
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
      // Asks the snapshots directly, without a viewer, so no one's limits enter into the figures.
      // After the tv library is deleted this still runs, and both sides must agree on an id that
      // is gone.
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
    // An error answer has no items to read; the empty list makes the caller's comparison fail with
    // a readable message.
    if (s.status != 200) return out;
    const json::value body = s.json();
    for (const auto& m : body.at("items").as_array()) out.emplace_back(m.at("title").as_string());
    return out;
  }

  vc::testing::FakeClock clock_;
  std::shared_ptr<auth::Service> auth_;
  std::unique_ptr<access::Service> limits_;
  std::unique_ptr<CatalogueSnapshots> snapshots_;
  // Declared after the services and snapshots they point to, so they are destroyed before them.
  Frame direct_, snapshot_;
  std::string owner_token_, grown_token_, kid_token_;
  int64_t owner_ = 0, grown_ = 0, kid_ = 0;
  int64_t movies_ = 0, tv_ = 0;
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
  for (int i = 1; i <= 4; ++i) {
    // The second show breaks the pattern so that title order, Show 1, Show 3, show b, differs from
    // the order of insertion.
    const db::Show s = show(tv_, 40 + i, i == 2 ? "show b" : "Show " + std::to_string(i));
    show_ids.push_back(s.id);
    const db::Season se = season(s.id, 1);
    // Show i gets i episodes, and the second episode of shows 2 and 3 exists only in 2160, above
    // the kid's cap. The first three shows have 1 + 2 + 3 = 6 episodes with files.
    for (int n = 1; n <= i; ++n) {
      const db::Episode e = episode(se, n);
      if (i == 4) continue;  // a show without files
      const db::MediaFile f =
          file(tv_, fmt::format("/tv/{}/{}.mkv", i, n), "", n == 2 ? 2160 : 1080);
      link_episode(e.id, f.id);
      if (i == 3 && n == 1) first_episode = f;
    }
  }
  // An unmatched file in each library, shown on the grid.
  file(movies_, "/movies/unknown.mkv");
  file(tv_, "/tv/unknown/s01e01.mkv");
  // Gives the genre filter a film to match and search an original title that differs from the
  // title.
  sql("UPDATE movies SET genres = '[\"Drama\",\"Comedy\"]', original_title = 'Le Chien' "
      "WHERE id = ?",
      dog.id);
  // Only the grown-up has watch state, so the unwatched filter must work from each person's own
  // rows over the same shared cards.
  watch(grown_, "movie", ant.id, true);
  watch(grown_, "movie", dog.id, false, 1000);
  // 5 is the TMDB id of Dog.
  limit_kid({5});
  expect_same_pages("built");
  // Spelled out because equal pages could still be equally wrong. The two bees tie once case is
  // folded, so the id decides. Émile comes last because its first byte lies above ASCII, and No
  // Files is absent because nothing in it can play.
  EXPECT_EQ(movie_titles(grown_token_),
            (std::vector<std::string>{"Ant", "bee", "Bee", "Cat", "Dog", "Émile"}));
  // The search compared above finds things: both bees, and a film by its
  // original title.
  const json::value bees = get(snapshot_, "/api/search?q=bee", grown_token_).json();
  EXPECT_EQ(bees.at("movies").as_array().size(), 2u);
  const json::value chien = get(snapshot_, "/api/search?q=chien", grown_token_).json();
  ASSERT_EQ(chien.at("movies").as_array().size(), 1u);
  EXPECT_EQ(chien.at("movies").as_array()[0].at("title").as_string(), "Dog");

  // The snapshot is kept while nothing changes, and rebuilt after a write.
  auto held = snapshots_->library(ctx_, movies_);
  ASSERT_TRUE(held.has_value());
  // Comparing addresses is sound because held keeps the first snapshot alive, so a rebuilt one
  // can't be given the same address.
  EXPECT_EQ(snapshots_->library(ctx_, movies_)->get(), held->get());

  // Time moves on without a write: the same cards, no longer new.
  clock_.advance(std::chrono::hours(24 * 7));
  expect_same_pages("a week later");
  EXPECT_EQ(snapshots_->library(ctx_, movies_)->get(), held->get());

  // title_ratings_fetches isn't among kTables, so this write doesn't outdate the held values.
  // Whatever a page shows of it must be read for each request.
  sql("INSERT INTO title_ratings_fetches (media_type, tmdb_id, lead_source, lead_value) "
      "VALUES ('movie', ?, 'critics', 91)",
      5);
  expect_same_pages("a rating lead arrived");
  // Now the Drama filter has a show to match as well, through a table that is among kTables.
  sql("UPDATE shows SET genres = '[\"Drama\"]' WHERE id = ?", show_ids.front());
  expect_same_pages("a show's genres changed");

  set_missing(q_->list_movie_files(ctx_, bee.id)->front().id);
  // Asked straight after the write: the changed counter alone has to cause the rebuild.
  EXPECT_NE(snapshots_->library(ctx_, movies_)->get(), held->get());
  expect_same_pages("a file went missing");

  // Show 3 still has two episodes with files, so it must stay listed with a smaller count.
  set_missing(first_episode.id);
  expect_same_pages("an episode's file went missing");

  // The film called Cat until now must move to the front, which fails if the held order outlives
  // the rename. The aardvark search also finds its first match here.
  sql("UPDATE movies SET title = 'Aardvark' WHERE id = ?", uhd.id);
  expect_same_pages("a title changed");
  EXPECT_EQ(movie_titles(grown_token_).front(), "Aardvark");

  // Adds a row instead of changing one, and gives the zebra search something to find.
  const db::Movie late = movie_with_file(movies_, 8, "Zebra");
  expect_same_pages("a film arrived");

  // Limits aren't built into a snapshot, so hiding Zebra, TMDB id 8, must work on the held one
  // without a rebuild.
  ASSERT_TRUE(limits_->set_title(ctx_, kid_, owner_, "movie", 8, "hide").has_value());
  expect_same_pages("the kid's visible titles changed");
  const auto kids = movie_titles(kid_token_);
  // Checked directly, since the comparison would also pass if both frames still showed the film.
  EXPECT_EQ(std::find(kids.begin(), kids.end(), "Zebra"), kids.end());

  // Removes the rows, where the earlier steps only marked files as missing. The film itself stays
  // but has nothing to play.
  sql("DELETE FROM media_files WHERE movie_id = ?", late.id);
  expect_same_pages("files deleted");

  sql("DELETE FROM libraries WHERE id = ?", tv_);
  expect_same_pages("a library deleted");
  // The comparison proves only that the frames agree; this pins the answer, so titles held for a
  // deleted library can't be served.
  EXPECT_EQ(get(snapshot_, "/api/libraries/" + std::to_string(tv_) + "/shows", grown_token_).status,
            404);
}

}  // namespace
}  // namespace vc::api
