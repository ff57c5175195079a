/*
 * Checks the list functions at two levels: requests sent by a real Client to a FakeMdblist, and
 * replies parsed from literals and given straight to read_items. The request tests share Rig,
 * which ties the client to the fake's address and to a fake clock. The last test sets up its own
 * fake, with lists that read_lists takes from JSON text.
 */
#include "mdblist/lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "mdblist/fake_mdblist.h"
#include "testing/testing.h"

namespace vc::mdblist {
namespace {

// The client comes after the clock and the fake, so it is destroyed first, while the clock it
// points to still exists.
struct Rig {
  Rig() : fake(FakeMdblist::Options{}) {
    client = Client::create({.key = "demo",
                             .base_url = fake.base_url(),
                             .limiter = std::make_shared<httpx::TokenBucket>(1000.0, 100, clock),
                             .clock = &clock});
  }
  testing::FakeClock clock{Time::from_civil(2026, 3, 5, 7, 8, 9)};
  FakeMdblist fake;
  std::unique_ptr<Client> client;
  Context ctx;
};

// Flattens each item to "title/mediatype", so a single comparison covers order, titles and media
// types. An item without a media type shows up with a bare slash, as "A/".
std::vector<std::string> titles(const std::vector<ListItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.title + "/" + i.mediatype);
  return out;
}

TEST(MdblistLists, PathsEscapeEachSegmentAndLinksNeedOwnerAndName) {
  EXPECT_EQ(path({.id = 12345}), "/lists/12345");
  EXPECT_EQ(path({.user = "jo smith", .slug = "a/b"}), "/lists/jo%20smith/a%2Fb");
  EXPECT_EQ(url({.user_name = "jo smith", .slug = "best"}),
            "https://mdblist.com/lists/jo%20smith/best");
  EXPECT_EQ(url({.slug = "best"}), "");
  EXPECT_EQ(url({.user_name = "jo"}), "");

  // The escaped path reaches MDBList as two segments, "/items" a third.
  Rig rig;
  // The call itself is expected to fail; what counts is the path the fake recorded for it.
  auto got = items(*rig.client, rig.ctx, {.user = "jo smith", .slug = "a/b"}, 0);
  ASSERT_FALSE(got);
  const auto seen = rig.fake.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().path, "/lists/jo%20smith/a%2Fb/items");
}

TEST(MdblistLists, InfoOfTheBuiltInListsAndOfNone) {
  Rig rig;
  auto by_id = info(*rig.client, rig.ctx, {.id = 4242});
  ASSERT_TRUE(by_id) << by_id.error().message();
  EXPECT_EQ(by_id->user_name, "demo");
  EXPECT_EQ(by_id->slug, "top-films");
  EXPECT_EQ(url(*by_id), "https://mdblist.com/lists/demo/top-films");

  // An unknown number must come back as kErrNotFound, not as a decoding error.
  auto none = info(*rig.client, rig.ctx, {.id = 99});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kErrNotFound));

  // MDBList accepts the key but won't share the list.
  auto hidden = items(*rig.client, rig.ctx, {.user = "demo", .slug = "private"}, 5);
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(hidden.error().is(kErrRefusedList)) << hidden.error().message();
}

TEST(MdblistLists, ItemsReadBothShapesSortedStablyByRank) {
  Rig rig;
  auto top = items(*rig.client, rig.ctx, {.user = "demo", .slug = "top-films"}, 10);
  ASSERT_TRUE(top) << top.error().message();
  ASSERT_EQ(top->size(), 3u);
  // Ids may arrive at the top level or inside ids. They are checked where the reply put them,
  // since read_items does not merge the two.
  EXPECT_EQ((*top)[0].tmdb_id.v, 679);  // sent as the string "679"
  EXPECT_EQ((*top)[1].ids.imdb, "tt0078748");
  EXPECT_EQ((*top)[2].ids.tmdb.v, 1399);

  auto shapes = items(*rig.client, rig.ctx, {.id = 4243}, 10);
  ASSERT_TRUE(shapes) << shapes.error().message();
  EXPECT_EQ(titles(*shapes), (std::vector<std::string>{"Dragon Throne/show", "Alien/movie"}));

  // One request for each of the two items calls so far: no further page is fetched.
  auto seen = rig.fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The count of 0 asks for one.
  auto one = items(*rig.client, rig.ctx, {.id = 4242}, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);

  // A reply is given as JSON text, and want holds the expected output of titles, in order.
  struct Case {
    std::string name, reply;
    std::vector<std::string> want;  // empty: a decoding failure
  };
  // In the first case the items are read as M, S, Z with ranks 1, 1, 0: sorting brings Z to the
  // front and leaves M before S. In the second, the rank sent as the text "1" still sorts as a
  // number, so A passes C and D, which keep their order at rank 3.
  const std::vector<Case> cases = {
      {"equal ranks keep the reply's order, movies before shows",
       R"({"movies":[{"rank":1,"title":"M"}],"shows":[{"rank":1,"title":"S"},{"rank":0,"title":"Z"}]})",
       {"Z/show", "M/movie", "S/show"}},
      {"an array keeps the media type as sent",
       R"([{"rank":3,"title":"C","mediatype":"tv"},{"rank":"1","title":"A"},{"rank":3,"title":"D"}])",
       {"A/", "C/tv", "D/"}},
      {"a title that is not text", R"([{"rank":1,"title":5}])", {}},
      {"neither shape", R"(7)", {}},
      {"shows not a list", R"({"shows":3})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parse result is dereferenced unchecked, so each reply must be valid JSON; the failures
    // wanted here come from decoding alone.
    auto got = read_items(*json::parse(c.reply));
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      // Only the common prefix is compared, because the rest of the message differs with the
      // cause.
      EXPECT_TRUE(got.error().message().starts_with("mdblist: decode items: "))
          << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(titles(*got), c.want);
    }
  }
}

TEST(MdblistLists, TheFakeServesListsReadFromAFile) {
  auto read =
      read_lists(R"([{"id":9,"user_name":"me","slug":"mine","name":"Mine","mediatype":"show",)"
                 R"("items":[{"rank":1,"title":"One","mediatype":"show","ids":{"tmdb":5}}]}])");
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 1u);
  FakeMdblist::Options o;
  o.lists = std::move(*read);
  FakeMdblist fake(o);
  // Unlike Rig, this passes no limiter or clock, so the client runs with its defaults.
  auto client = Client::create({.key = "demo", .base_url = fake.base_url()});
  const Context ctx;
  // The list is fetched once by owner and name and once by number, so the fake must match the same
  // entry from either path.
  auto by_name = items(*client, ctx, {.user = "me", .slug = "mine"}, 5);
  ASSERT_TRUE(by_name) << by_name.error().message();
  EXPECT_EQ(titles(*by_name), std::vector<std::string>{"One/show"});
  auto by_id = info(*client, ctx, {.id = 9});
  ASSERT_TRUE(by_id) << by_id.error().message();
  EXPECT_EQ(by_id->name, "Mine");
  // Only the file's lists, and the private one, are served.
  EXPECT_TRUE(info(*client, ctx, {.id = 4242}).error().is(kErrNotFound));

  // Refused in turn: an object instead of an array, an element that is not an object, a list with
  // neither id nor owner and slug, and text that is not JSON.
  for (std::string_view bad : {"{}", "[1]", R"([{"name":"no id or names"}])", "not json"})
    EXPECT_FALSE(read_lists(bad)) << bad;
}

}  // namespace
}  // namespace vc::mdblist
