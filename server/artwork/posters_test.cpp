/*
 * Runs the poster service over a catalogue test database and temporary folders: one test follows
 * an upload until a reset removes its file, the other gathers the refusals in a table. The fixture
 * adds one movie with a poster of its own, and each test builds its picture store and its service
 * over that. The pictures are made in memory and no TMDB client is given, so no case needs the
 * network.
 */
#include "artwork/posters.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "artwork/store.h"
#include "artwork/test_pictures.h"
#include "db/catalogue_test_db.h"
#include "testing/testing.h"

namespace vc::artwork {
namespace {

class PosterService : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    movie_ = movie(library("movie", "/movies"), 348, "Alien").id;
    // Gives the movie a match's own poster, so that a reset has a path to go back to that differs
    // from both an empty one and a custom one.
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET poster_path = '/alien.jpg' WHERE id = ?", movie_)
                    .has_value());
  }
  // The options hold `store` by reference, so a test must declare the store before the Posters
  // that uses it. The bus and the TMDB client stay null.
  PostersOptions options(const Pictures& store) {
    return {
        .queries = *q_, .store = store, .images_dir = images_.path(), .log = log::Logger(nullptr)};
  }

  vc::testing::TempDir pictures_, images_;
  int64_t movie_ = 0;
};

TEST_F(PosterService, AnUploadStandsUntilAResetSweepsIt) {
  const Store store({.dir = pictures_.path()});
  Posters posters(options(store));
  auto up = posters.upload(ctx_, "owner", PosterKind::Movie, movie_,
                           testing::jpeg(testing::plain(40, 60, 200, 10, 10)));
  ASSERT_TRUE(up.has_value()) << up.error().message();
  EXPECT_EQ(up->poster_source, "upload");
  ASSERT_TRUE(up->poster_path.starts_with("/c-")) << up->poster_path;
  // The poster path starts with a slash and the file name on disk does not, hence substr(1).
  const std::filesystem::path kept =
      std::filesystem::path(pictures_.path()) / up->poster_path.substr(1);
  EXPECT_TRUE(std::filesystem::exists(kept));
  auto shown = posters.options(ctx_, PosterKind::Movie, movie_);
  ASSERT_TRUE(shown.has_value()) << shown.error().message();
  EXPECT_EQ(shown->poster_path, up->poster_path);
  EXPECT_EQ(shown->tmdb_path, "/alien.jpg") << "the match's own, which a reset goes back to";
  EXPECT_FALSE(shown->tmdb_available) << "no TMDB client";

  auto reset = posters.reset(ctx_, "owner", PosterKind::Movie, movie_);
  ASSERT_TRUE(reset.has_value()) << reset.error().message();
  EXPECT_EQ(reset->poster_path, "/alien.jpg");
  EXPECT_EQ(reset->poster_source, "");
  // The sweep runs inside the reset call, so the file is gone as soon as reset returns.
  EXPECT_FALSE(std::filesystem::exists(kept)) << "nothing names the picture any more";
}

TEST_F(PosterService, RefusalsNameWhatIsMissing) {
  const Off none;
  Posters posters(options(none));
  const std::string picture = testing::jpeg(testing::plain(4, 6, 1, 2, 3));
  struct Case {
    const char* what;
    Result<PosterResult> got;
    const Sentinel* sentinel;  // else the kind and message below
    ErrorKind kind;
    const char* message;
  };
  // The calls run in order while the table is filled, and the loop below only looks at their
  // results. Two cases choose a TMDB poster without a client yet expect different errors:
  // "/../etc.jpg" must be refused for its form before the missing key is noticed.
  const Case cases[] = {
      {"a link without a store",
       posters.choose_link(ctx_, "owner", PosterKind::Movie, movie_, "https://example.com/a.jpg"),
       &kNoStore, ErrorKind::Unavailable, "this server keeps no pictures of its own"},
      {"an upload without a store",
       posters.upload(ctx_, "owner", PosterKind::Movie, movie_, picture), &kNoStore,
       ErrorKind::Unavailable, "this server keeps no pictures of its own"},
      {"one of TMDB's without a key",
       posters.choose_tmdb(ctx_, "owner", PosterKind::Movie, movie_, "/other.jpg"), &kNoTmdbKey,
       ErrorKind::Unavailable, "TMDB API key not configured"},
      {"a path TMDB could not list",
       posters.choose_tmdb(ctx_, "owner", PosterKind::Movie, movie_, "/../etc.jpg"), nullptr,
       ErrorKind::Invalid, "not one of TMDB's posters for this"},
      {"a movie that is not there", posters.reset(ctx_, "owner", PosterKind::Movie, movie_ + 100),
       nullptr, ErrorKind::NotFound, "movie not found"},
      {"a show that is not there", posters.reset(ctx_, "owner", PosterKind::Show, 77), nullptr,
       ErrorKind::NotFound, "show not found"},
      {"a season that is not there", posters.reset(ctx_, "owner", PosterKind::Season, 77), nullptr,
       ErrorKind::NotFound, "season not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got.has_value());
    if (c.sentinel) {
      EXPECT_TRUE(c.got.error().is(*c.sentinel));
    }
    // Checked for the sentinel cases too, which pins the text an admin reads.
    EXPECT_TRUE(c.got.error().is(c.kind));
    EXPECT_EQ(c.got.error().message(), c.message);
  }
  // The match's own path is a reset, whatever TMDB lists.
  auto own = posters.choose_tmdb(ctx_, "owner", PosterKind::Movie, movie_, "/alien.jpg");
  // Succeeds without a TMDB client, where "/other.jpg" failed with kNoTmdbKey, and the empty
  // source shows that no custom choice was recorded.
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_EQ(own->poster_source, "");
}

}  // namespace
}  // namespace vc::artwork
