// The matcher's verdicts and index rows over a real catalogue, with a small
// scripted server answering the show and section reads.
#include "plexsync/matcher.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/queries.h"
#include "httpx/fake_server.h"

namespace vc::plexsync {
namespace {

// The extra text is pasted in raw after the title, so it must be empty or begin with a comma. Each
// reply names section 2, which is where a show without its own ordering gets one.
std::string show_reply(std::string key, std::string type, std::string extra) {
  return R"({"MediaContainer":{"size":1,"librarySectionID":"2","Metadata":[{"ratingKey":")" + key +
         R"(","type":")" + type + R"(","title":"Dragon Throne")" + extra + "}]}}";
}

// Sets up one movie and one TV library with a scripted Plex server. The routes cover one kind of
// show each, so a test picks a situation by the show key it gives an episode.
class PlexMatcher : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    films_ = library("movie", "/films");
    tv_ = library("tv", "/tv");
    alien_ = movie(films_, 348, "Alien").id;
    aliens_ = movie(films_, 679, "Aliens").id;
    twin_a_ = movie(films_, 700, "Twin A").id;
    twin_b_ = movie(films_, 701, "Twin B").id;
    // Alien can be found by either id, while the twins share one IMDb id, so that a lookup by it
    // returns two movies.
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET imdb_id = 'tt0078748' WHERE id = ?", alien_));
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET imdb_id = 'tt0000007' WHERE id IN (?, ?)",
                         twin_a_, twin_b_));
    const auto show_id = show(tv_, 1399, "Dragon Throne").id;
    const auto s1 = season(show_id, 1);
    // Only the first episode has a local air date; the second lets a test reach the case where the
    // local side cannot date the episode.
    e1_ = episode(s1, 1, "", std::string("2011-04-17")).id;
    e2_ = episode(s1, 2).id;
    special_ = episode(season(show_id, 0), 1).id;

    const std::string tmdb = R"(,"Guid":[{"id":"tmdb://1399"}])";
    // Show 300 names no ordering and falls back to its section's, while 301 and 302 carry their
    // own and need no section read.
    srv_.route("GET", "/library/metadata/300", {.body = show_reply("300", "show", tmdb)});
    srv_.route("GET", "/library/metadata/301",
               {.body = show_reply("301", "show", tmdb + R"(,"showOrdering":"tmdbAiring")")});
    srv_.route("GET", "/library/metadata/302",
               {.body = show_reply("302", "show", tmdb + R"(,"showOrdering":"dvd")")});
    srv_.route(
        "GET", "/library/metadata/303",
        {.body = show_reply("303", "show", R"(,"Guid":[{"id":"tmdb://1"},{"id":"tmdb://2"}])")});
    // The next four shows fail in different ways: no outside ids, not found, the wrong type, and a
    // server error. The first three become verdicts, the last an error.
    srv_.route("GET", "/library/metadata/304", {.body = show_reply("304", "show", "")});
    srv_.route("GET", "/library/metadata/305", {.status = 404});
    srv_.route("GET", "/library/metadata/306", {.body = show_reply("306", "movie", tmdb)});
    srv_.route("GET", "/library/metadata/307", {.status = 503});
    // The value is empty and the default is "aired"; the source identity expected below,
    // "1399:aired:", shows that the default is taken.
    srv_.route(
        "GET", "/library/sections/2/prefs",
        {.body =
             R"({"MediaContainer":{"Setting":[{"id":"showOrdering","value":"","default":"aired"}]}})"});
    auto c = plex::Client::create(srv_.url(), "tok", {.client_identifier = "c"});
    ASSERT_TRUE(c);
    owner_ = std::move(*c);
  }

  // The ids go through normalize_guids, so the conflict flag comes from the real parsing: two
  // different TMDB ids in the list are enough to set it.
  static plex::Item film(std::vector<std::string> guids, std::string edition = "") {
    plex::Item it{.rating_key = "11", .type = "movie", .library_section_id = "1", .title = "F"};
    it.external_ids = plex::normalize_guids(guids);
    it.edition_title = std::move(edition);
    return it;
  }
  // The numbers are optional, so a test can leave one out. An empty ordering means the show's
  // applies.
  static plex::Item ep(std::string show, std::optional<int64_t> season,
                       std::optional<int64_t> number, std::string aired = "",
                       std::string ordering = "") {
    return {.rating_key = "21",
            .type = "episode",
            .library_section_id = "2",
            .title = "E",
            .grandparent_rating_key = std::move(show),
            .season_number = season,
            .episode_number = number,
            .show_ordering = std::move(ordering),
            .aired_on = std::move(aired)};
  }

  // Counts requests by exact path, which is how the tests tell a cached answer from a second read.
  size_t asked(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : srv_.requests()) n += r.path == path;
    return n;
  }

  httpx::FakeServer srv_;
  // Declared after the server, so the client is destroyed before the server it talks to.
  std::unique_ptr<plex::Client> owner_;
  int64_t films_ = 0, tv_ = 0, alien_ = 0, aliens_ = 0, twin_a_ = 0, twin_b_ = 0;
  int64_t e1_ = 0, e2_ = 0, special_ = 0;
};

// Each row gives an item and its expected category and reason. The item id stays 0 unless a match
// is expected, so the loop also checks that a refusal leaves no target behind.
TEST_F(PlexMatcher, VerdictsNeverTrustWhatTheIdsDoNotSettle) {
  struct Case {
    std::string name;
    plex::Item item;
    std::string category, reason;
    int64_t item_id = 0;
  } cases[] = {
      {"movie by TMDB", film({"tmdb://348"}), "matched", "", alien_},
      {"movie by TMDB and IMDb agreeing", film({"tmdb://348", "imdb://tt0078748"}), "matched", "",
       alien_},
      {"movie by IMDb alone", film({"imdb://tt0078748"}), "matched", "", alien_},
      {"ids that conflict", film({"tmdb://348", "tmdb://349"}), "ambiguous", "conflicting_ids"},
      {"an edition", film({"tmdb://348"}, "Director's Cut"), "ambiguous", "edition"},
      {"IMDb finds a movie of another TMDB id", film({"tmdb://679", "imdb://tt0078748"}),
       "ambiguous", "conflicting_ids"},
      {"IMDb finds two", film({"imdb://tt0000007"}), "ambiguous", "several_matches"},
      {"not here", film({"tmdb://999"}), "unmatched", "not_in_library"},
      {"no ids", film({"plex://movie/5d77"}), "unmatched", "no_tmdb_or_imdb_id"},
      {"episode without numbers", ep("300", 1, std::nullopt), "unmatched", "no_episode_number"},
      {"aired, same air date", ep("300", 1, 1, "2011-04-17"), "matched", "", e1_},
      {"aired, no Plex air date", ep("300", 1, 1), "ambiguous", "air_date_differs"},
      {"aired, another air date", ep("300", 1, 1, "2011-04-18"), "ambiguous", "air_date_differs"},
      {"aired, no local air date", ep("300", 1, 2, "2011-04-24"), "ambiguous", "air_date_differs"},
      {"tmdbAiring needs no air date", ep("301", 1, 1), "matched", "", e1_},
      {"the show is in dvd order", ep("302", 1, 1, "2011-04-17"), "ambiguous", "alternate_order"},
      {"the episode's own ordering wins", ep("300", 1, 1, "2011-04-17", "dvd"), "ambiguous",
       "alternate_order"},
      {"a special", ep("301", 0, 1), "ambiguous", "special"},
      {"show ids conflict", ep("303", 1, 1), "ambiguous", "conflicting_ids"},
      {"show without TMDB id", ep("304", 1, 1), "unmatched", "no_show_tmdb_id"},
      {"show gone", ep("305", 1, 1), "unmatched", "show_unreadable"},
      {"show is a movie", ep("306", 1, 1), "unmatched", "show_unreadable"},
      {"season not here", ep("301", 5, 1), "unmatched", "not_in_library"},
  };
  // One matcher runs all the cases, so the request counts after the loop cover every use of a
  // show.
  Matcher m(*q_, *owner_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lookups are bound to a library, so each item is matched against the one of its kind.
    const int64_t lib = c.item.type == "episode" ? tv_ : films_;
    auto f = m.match(ctx_, lib, c.item);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->category, c.category);
    EXPECT_EQ(f->example.reason, c.reason);
    EXPECT_EQ(f->target.item_id, c.item_id);
    if (c.category == "matched") {
      EXPECT_EQ(f->target.identity.library_id, lib);
    }
  }
  // The show and its section's ordering are read once for the whole matcher.
  EXPECT_EQ(asked("/library/metadata/300"), 1u);
  // Shows 300, 303 and 304 all lack an ordering and lie in section 2, so one read serves three
  // shows.
  EXPECT_EQ(asked("/library/sections/2/prefs"), 1u);

  auto f = m.match(ctx_, tv_, ep("300", 1, 1, "2011-04-17"));
  // The last part is empty because the show has no reason against it.
  EXPECT_EQ(f->source_identity, "1399:aired:");
  EXPECT_EQ(f->example.show, "Dragon Throne");
  EXPECT_EQ(f->target.identity.tmdb_id, 1399);
  EXPECT_EQ(f->target.identity.season, 1);

  // A show read failing some other way is an error, and is not cached.
  EXPECT_FALSE(m.match(ctx_, tv_, ep("307", 1, 1)));
  // The second try sends a new request, hence the count of 2 below; a cached failure would leave
  // it at 1.
  EXPECT_FALSE(m.match(ctx_, tv_, ep("307", 1, 1)));
  EXPECT_EQ(asked("/library/metadata/307"), 2u);
}

// Fills the cache to its limit and checks that the next show is refused without a request.
TEST_F(PlexMatcher, TheShowCacheIsBounded) {
  // Answers any show key with a valid show, taking the key from the end of the path.
  srv_.fallback([](const httpx::FakeRequest& r) {
    const std::string key = r.path.substr(r.path.rfind('/') + 1);
    return httpx::FakeReply{.body = show_reply(key, "show", R"(,"Guid":[{"id":"tmdb://1399"}])")};
  });
  Matcher m(*q_, *owner_);
  for (size_t i = 0; i < kMaxShows; ++i) {
    // The keys run from 10000 to 19999, so they miss the routes for 300 to 307, and 99999 below is
    // still new.
    auto s = m.show(ctx_, std::to_string(10000 + i));
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(s->reason, "") << i;
  }
  // Taken once the cache is full, so any later request would show up in the comparison.
  const size_t before = srv_.request_count();
  auto f = m.match(ctx_, tv_, ep("99999", 1, 1, "2011-04-17"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->category, "unmatched");
  EXPECT_EQ(f->example.reason, "too_many_shows");
  EXPECT_EQ(srv_.request_count(), before);  // not read, not cached
  // The refused show has no TMDB id, so the candidate lookup finds nothing either and no "doubt"
  // row appears.
  auto idx = m.index_items(ctx_, tv_, {ep("99999", 1, 1, "2011-04-17")});
  ASSERT_TRUE(idx);
  EXPECT_TRUE(idx->empty());
}

// Follows items through each outcome of indexing: exact, edition, several doubtful rows, no row at
// all, and keys that cannot be stored.
TEST_F(PlexMatcher, IndexRowsKeepWhatTheImportWouldNotTrust) {
  // The helpers give every film the key "11" and every episode "21", so rows could not be told
  // apart without this.
  auto with_key = [](plex::Item it, std::string key) {
    it.rating_key = std::move(key);
    return it;
  };
  const std::vector<plex::Item> items = {
      with_key(film({"tmdb://348"}), "1"),
      with_key(film({"tmdb://679"}, "Extended"), "2"),
      with_key(film({"imdb://tt0000007"}), "3"),
      with_key(film({"plex://movie/x"}), "4"),
      with_key(ep("300", 0, 1), "5"),
      with_key(film({"tmdb://348"}), "0"),
      with_key(film({"tmdb://348"}), "abc"),
  };
  Matcher m(*q_, *owner_);
  // Only the four films with usable keys; the special needs the TV library, and the bad keys are
  // tried alone at the end.
  auto got = m.index_items(ctx_, films_, {items.begin(), items.begin() + 4});
  ASSERT_TRUE(got) << got.error().message();
  struct Row {
    int64_t key;
    int64_t item;
    std::string match;
  };
  // Four items give four rows, but not one each: the third has a row for each twin, and the
  // fourth, with no usable id, has none.
  std::vector<Row> want = {
      {1, alien_, "exact"}, {2, aliens_, "edition"}, {3, twin_a_, "doubt"}, {3, twin_b_, "doubt"}};
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i].rating_key, want[i].key);
    EXPECT_EQ((*got)[i].item_id, want[i].item);
    EXPECT_EQ((*got)[i].match, want[i].match);
    EXPECT_EQ((*got)[i].fingerprint.size(), 64u);
  }
  // The verdict on a special is "ambiguous", yet its show and numbers find the local episode, so
  // it is kept as "doubt".
  auto specials = m.index_items(ctx_, tv_, {items[4]});
  ASSERT_TRUE(specials);
  ASSERT_EQ(specials->size(), 1u);
  EXPECT_EQ((*specials)[0].item_id, special_);
  EXPECT_EQ((*specials)[0].match, "doubt");
  // Both films would match Alien by TMDB id, so the empty result is due to the keys "0" and "abc"
  // alone.
  auto bad_keys = m.index_items(ctx_, films_, {items[5], items[6]});
  ASSERT_TRUE(bad_keys);
  EXPECT_TRUE(bad_keys->empty());
}

TEST(PlexFingerprints, MoveWithWhatTheItemIsNotWithPlays) {
  plex::Item a{.rating_key = "1", .type = "movie", .guid = "plex://movie/1"};
  a.external_ids.tmdb = "348";
  plex::Item played = a;
  // Play count and last view are the only differences, and neither may move the fingerprint.
  played.view_count = 3;
  played.last_viewed_at = 1700000000;
  EXPECT_EQ(item_fingerprint(a), item_fingerprint(played));
  plex::Item changed = a;
  changed.external_ids.tmdb = "349";
  EXPECT_NE(item_fingerprint(a), item_fingerprint(changed));
  plex::Item numbered = a;
  // A season of 0 is hashed as a number and a missing one as null, so the two must differ.
  numbered.season_number = 0;
  EXPECT_NE(item_fingerprint(a), item_fingerprint(numbered));  // 0 is not absent
  // The item is the same in both calls; only the show's order differs, and that must be enough to
  // change the candidate fingerprint.
  Found f1{.source_identity = "1399:aired:"}, f2{.source_identity = "1399:dvd:"};
  EXPECT_NE(candidate_fingerprint(a, f1), candidate_fingerprint(a, f2));
  EXPECT_EQ(item_fingerprint(a).size(), 64u);
}

}  // namespace
}  // namespace vc::plexsync
