/*
 * Runs the MDBList source against fake MDBList and TMDB servers, after checking the reference
 * parser and the poster pattern on their own. The fixture's source starts with the client that has
 * no key, and a test calls use_client to reach the fake. Results are judged both by the entries
 * and by the requests the fakes recorded, which shows how many items were asked for and which
 * titles were looked up.
 */
#include "lists/mdblist_source.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/json.h"
#include "lists/service.h"
#include "mdblist/fake_mdblist.h"
#include "testing/testing.h"
#include "tmdb/fake_tmdb.h"

namespace vc::lists {
namespace {

using namespace std::chrono_literals;

// An error without a reason gives "(no words)" and its message, so a comparison with a sentence
// fails and shows what came instead.
std::string words(const Error& err) {
  return reason_of(err).value_or("(no words) " + err.message());
}

TEST(MdblistRef, ReferencesAsPeoplePasteThem) {
  struct Case {
    std::string text;
    mdblist::ListRef want;
    std::string refusal;  // empty: read
  };
  const std::string bad = "That isn't an MDBList list's ID, user/name, or link";
  // One over the 100 characters a part may have; a case below with exactly 100 is read.
  const std::string long_part(101, 'a');
  // The refusal shows which step stopped the text: nothing entered, another host, a path outside
  // lists/, or parts that aren't a user and a slug. The link to lists/4242 is refused because a
  // number is read just from the whole text, before links are taken apart.
  const std::vector<Case> cases = {
      {" 12345 ", {.id = 12345}, ""},
      {"jo/best-of_2024", {.user = "jo", .slug = "best-of_2024"}, ""},
      {"/jo/best/", {.user = "jo", .slug = "best"}, ""},
      {"https://www.mdblist.com:8443/lists/jo/best/", {.user = "jo", .slug = "best"}, ""},
      {"mdblist.com/lists/jo/best?x=1", {.user = "jo", .slug = "best"}, ""},
      {"", {}, "Enter the MDBList list's ID, user/name, or its link"},
      {"   ", {}, "Enter the MDBList list's ID, user/name, or its link"},
      {"a/b/c", {}, bad},
      {"jo/" + long_part, {}, bad},
      {"jo/" + std::string(100, 'a'), {.user = "jo", .slug = std::string(100, 'a')}, ""},
      {"0", {}, bad},
      {"jo/bad name", {}, bad},
      {"https://mdblist.com/movie/tt1", {}, "That link isn't to an MDBList list"},
      {"https://mdblist.com/lists/", {}, "That link isn't to an MDBList list"},
      {"https://mdblist.com/lists/4242", {}, bad},
      {"https://example.com/mdblist.com/lists/jo/best",
       {},
       "That isn't a link to a list on mdblist.com"},
      {"https://notmdblist.com/lists/jo/best", {}, "That isn't a link to a list on mdblist.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_mdblist_ref(c.text);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      ASSERT_TRUE(got.error().as<InvalidError>());
      EXPECT_EQ(words(got.error()), c.refusal);
    }
  }
}

TEST(MdblistRef, PostersOnlyFromTmdbsPictureHost) {
  EXPECT_EQ(tmdb_poster_path("https://image.tmdb.org/t/p/w500/abc_D-1.jpg"), "/abc_D-1.jpg");
  EXPECT_EQ(tmdb_poster_path("https://image.tmdb.org/t/p/original/x.webp"), "/x.webp");
  // In turn these break the scheme, the host, the lower-case size, the file ending, the single
  // file name after the size and the end of the host; the last is empty.
  for (std::string_view bad :
       {"http://image.tmdb.org/t/p/w500/a.jpg", "https://evil.org/t/p/w500/a.jpg",
        "https://image.tmdb.org/t/p/W500/a.jpg", "https://image.tmdb.org/t/p/w500/a.gif",
        "https://image.tmdb.org/t/p/w500/../a.jpg", "https://image.tmdb.org.evil/t/p/w5/a.jpg", ""})
    EXPECT_EQ(tmdb_poster_path(bad), "") << bad;
}

class MdblistSourceTest : public ::testing::Test {
 protected:
  // opts_ has to be complete before SetUp builds the fake from it. The items of list 777 take
  // different ways to an id: the outer tmdb_id behind a zero in ids, a padded IMDb id, no id at
  // all, an id with a foreign poster, and a TVDB id.
  MdblistSourceTest() {
    opts_.lists = mdblist::builtin_lists();
    opts_.lists.push_back(mdblist::FakeList{
        .id = 777,
        .user = "t",
        .slug = "ids",
        .items = *json::parse(
            R"([{"rank":1,"title":"Matrix","ids":{"tmdb":0},"tmdb_id":603},)"
            R"({"rank":2,"title":"By IMDb","imdb_id":" tt0078748 ","poster":"https://elsewhere.org/p.jpg"},)"
            R"({"rank":3,"title":"Nothing"},)"
            R"({"rank":4,"title":"Foreign poster","tmdb_id":5,"poster":"https://elsewhere.org/q.jpg"},)"
            R"({"rank":5,"title":"By TVDB","mediatype":"show","tvdb_id":121361}])")});
  }
  void SetUp() override {
    fake_ = std::make_unique<mdblist::FakeMdblist>(opts_);
    // Made here and not beside its declaration, because it needs the address of the fake created
    // just above.
    mdb_ = mdblist::Client::create(
        {.key = "demo",
         .base_url = fake_->base_url(),
         .limiter = std::make_shared<httpx::TokenBucket>(1000.0, 100, clock_),
         .clock = &clock_});
    tmdb_fake_.set(
        "/find/121361",
        R"({"movie_results":[],"tv_results":[{"id":1399,"name":"Dragon Throne","first_air_date":"2011-04-17","poster_path":"/dt.jpg"}]})");
  }
  Result<FetchResult> fetch(std::string ref, std::string media_type, int64_t limit) {
    return source_.fetch(ctx_, Request{.params = {.ref = std::move(ref)},
                                       .media_type = std::move(media_type),
                                       .limit = limit});
  }
  // Keeps just the item requests, so the description request of a numbered list doesn't shift the
  // indexes.
  std::vector<std::string> items_queries() const {
    std::vector<std::string> out;
    for (const auto& s : fake_->requests())
      if (s.path.ends_with("/items")) out.push_back(s.query);
    return out;
  }

  mdblist::FakeMdblist::Options opts_;
  std::unique_ptr<mdblist::FakeMdblist> fake_;
  testing::FakeClock clock_{Time::from_civil(2026, 3, 5, 7, 0, 0)};
  std::unique_ptr<mdblist::Client> mdb_;
  tmdb::FakeTmdb tmdb_fake_;
  std::unique_ptr<tmdb::Client> tmdb_ =
      tmdb::Client::new_with({.key = "k", .base_url = tmdb_fake_.base_url(), .backoff = 1ms});
  // Members are initialised in declaration order, so the fake TMDB, its client and the resolver
  // have to stay above what uses them.
  Resolver resolver_{tmdb_.get(), clock_};
  MdblistSource source_{mdblist_off(), &resolver_};
  Context ctx_;

  // The source keeps a pointer to the client, so a later set_key on mdb_ still reaches it.
  void use_client() { source_ = MdblistSource(*mdb_, &resolver_); }
};

TEST_F(MdblistSourceTest, TheBuiltInListForMoviesAsksTwiceTheLimit) {
  use_client();
  auto got = fetch("demo/top-films", "movie", 50);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->url, "https://mdblist.com/lists/demo/top-films");
  ASSERT_EQ(got->entries.size(), 2u);
  const Entry& aliens = got->entries[0];
  EXPECT_EQ(aliens.tmdb_id, 679);
  EXPECT_EQ(aliens.poster_path, "/aliens.jpg");
  EXPECT_EQ(aliens.imdb_id, "tt0090605");
  const Entry& alien = got->entries[1];
  EXPECT_EQ(alien.tmdb_id, 348);  // through the resolver
  EXPECT_EQ(alien.title, "Alien");
  EXPECT_EQ(alien.year, 1979);
  EXPECT_EQ(alien.poster_path, "/alien.jpg");
  EXPECT_EQ(alien.rank, 2);

  auto all = fetch("4242", "all", 50);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->entries.size(), 3u);
  EXPECT_EQ(all->entries[2].media_type, "tv");
  EXPECT_EQ(all->url, "https://mdblist.com/lists/demo/top-films");  // from the description

  const auto q = items_queries();
  // One item request for each of the two fetches; looking up a title sends nothing more to this
  // path.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_NE(q[0].find("limit=100"), std::string::npos) << q[0];
  EXPECT_NE(q[0].find("append_to_response=poster"), std::string::npos) << q[0];
  EXPECT_NE(q[1].find("limit=50"), std::string::npos) << q[1];
  // 900 is cut to 250 before it is doubled, hence 500 and not 1000.
  auto big = fetch("demo/top-films", "tv", 900);
  ASSERT_TRUE(big);
  EXPECT_NE(items_queries().back().find("limit=500"), std::string::npos);  // 250 kept at most
}

TEST_F(MdblistSourceTest, TmdbIdsFromTheItemThenTheResolver) {
  use_client();
  auto got = fetch("t/ids", "all", 10);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->entries.size(), 5u);
  struct Want {
    int64_t tmdb_id;
    std::string media_type, poster;
  };
  // 603 comes from the item itself. 348 and 1399 come from lookups and bring their posters, since
  // those items have no poster on TMDB's host. The third has nothing to look up and stays 0, and
  // the fourth has an id, so no lookup fills its empty poster.
  const std::vector<Want> want = {{603, "movie", ""},
                                  {348, "movie", "/alien.jpg"},
                                  {0, "movie", ""},
                                  {5, "movie", ""},
                                  {1399, "tv", "/dt.jpg"}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(got->entries[i].title);
    EXPECT_EQ(got->entries[i].tmdb_id, want[i].tmdb_id);
    EXPECT_EQ(got->entries[i].media_type, want[i].media_type);
    EXPECT_EQ(got->entries[i].poster_path, want[i].poster);
  }
  // Only the two without ids were looked up.
  EXPECT_EQ(tmdb_fake_.request_count(), 2u);
}

TEST_F(MdblistSourceTest, RefusalsInWordsLimitsUnchanged) {
  // No client (its Off form): nothing sent.
  auto none = fetch("demo/top-films", "movie", 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(words(none.error()), "An admin can add an MDBList key in Settings \u203a Lists");
  EXPECT_TRUE(fake_->requests().empty());

  use_client();
  struct Case {
    std::string ref, words;
  };
  // "a/b/c" is stopped by the parser; the others get their words from mdblist_error.
  const std::vector<Case> cases = {
      {"demo/private", "MDBList won't share this list with the server's key; it may be private"},
      {"99", "MDBList has no such list; it may be private or deleted"},
      {"nobody/none", "MDBList has no such list; it may be private or deleted"},
      {"a/b/c", "That isn't an MDBList list's ID, user/name, or link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto got = fetch(c.ref, "movie", 10);
    ASSERT_FALSE(got);
    EXPECT_EQ(words(got.error()), c.words);
  }

  mdb_->set_key("wrong");
  auto wrong = fetch("demo/top-films", "movie", 10);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(words(wrong.error()), "MDBList refused the key");
  // With the good key back, the next fetch differs from a working one by the 429 alone.
  mdb_->set_key("demo");

  fake_->answer_with([](const mdblist::FakeMdblist::Seen&) -> std::optional<httpx::FakeReply> {
    return httpx::FakeReply{.status = 429, .body = R"({"error":"Daily API limit reached"})"};
  });
  auto limited = fetch("demo/top-films", "movie", 10);
  ASSERT_FALSE(limited);
  const auto* limit = mdblist::limit_of(limited.error());
  ASSERT_TRUE(limit) << limited.error().message();
  EXPECT_TRUE(limit->daily);
  // Having no reason shows that the limit passed through mdblist_error unchanged, which is what
  // lets back_off read its wait.
  EXPECT_FALSE(reason_of(limited.error()));
  // The list waits at least until MDBList's day turns.
  EXPECT_GE(back_off(1, limited.error()), limit->retry_after);
}

}  // namespace
}  // namespace vc::lists
