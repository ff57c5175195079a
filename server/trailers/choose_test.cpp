/*
 * Checks how trailers are filtered, ranked, named, stored and read back. The tables run choose()
 * and decode() on small inputs and compare only the keys, in order; separate tests cover names and
 * the exact stored text. Inputs come from video(), whose defaults pass every filter, so a case
 * spells out just what it varies.
 */
#include "trailers/choose.h"

#include <gtest/gtest.h>

#include <string>

namespace vc::trailers {
namespace {

// The defaults describe an official English YouTube trailer. Parameters are ordered by how often
// the cases change them, not as in the struct; the designated initializers below must follow the
// struct's own order.
tmdb::Video video(std::string key, std::string type = "Trailer", bool official = true,
                  int64_t size = 1080, std::string published_at = "2020-01-01T00:00:00.000Z",
                  std::string language = "en", std::string site = "YouTube",
                  std::string name = "Official Trailer") {
  return {.key = std::move(key),
          .name = std::move(name),
          .site = std::move(site),
          .type = std::move(type),
          .official = official,
          .size = size,
          .language = std::move(language),
          .published_at = std::move(published_at)};
}

std::vector<std::string> keys(const std::vector<Trailer>& trailers) {
  std::vector<std::string> out;
  for (const auto& t : trailers) out.push_back(t.key);
  return out;
}

TEST(Choose, OrdersAndFilters) {
  struct Case {
    const char* name;
    std::vector<tmdb::Video> videos;
    std::vector<std::string> want;
  };
  // In the size case "old720" has the latest date but comes last, because size is compared before
  // publication. In the key-length case 64 characters pass and 65 do not. In the repeated-key case
  // the limit of three counts distinct keys, so five copies still give one entry.
  const Case cases[] = {
      {"official trailer, official teaser, then the unofficial trailer",
       {video("teaser", "Teaser", true), video("fan", "Trailer", false),
        video("main", "Trailer", true)},
       {"main", "teaser", "fan"}},
      {"larger size first, then later publication",
       {video("old720", "Trailer", true, 720, "2021-01-01"),
        video("old1080", "Trailer", true, 1080, "2019-01-01"),
        video("new1080", "Trailer", true, 1080, "2020-01-01")},
       {"new1080", "old1080", "old720"}},
      {"English before no language; equal videos keep TMDB's order",
       {video("none", "Trailer", true, 1080, "2020", ""), video("a", "Trailer", true, 1080, "2020"),
        video("b", "Trailer", true, 1080, "2020")},
       {"a", "b", "none"}},
      {"the site compares without case; other sites are dropped",
       {video("lower", "Trailer", true, 1080, "2020", "en", "youtube"),
        video("vimeo", "Trailer", true, 1080, "2020", "en", "Vimeo")},
       {"lower"}},
      {"other types and a lower-case type are dropped",
       {video("clip", "Clip"), video("feat", "Featurette"), video("lower", "trailer"),
        video("ok", "Teaser")},
       {"ok"}},
      {"other languages are dropped",
       {video("fr", "Trailer", true, 1080, "2020", "fr"), video("en")},
       {"en"}},
      {"keys with a dot or longer than 64 characters are dropped",
       {video("a.b"), video(std::string(65, 'k')), video(std::string(64, 'k')), video("a_b-C9")},
       {std::string(64, 'k'), "a_b-C9"}},
      {"one key listed five times gives one entry",
       {video("same"), video("same", "Teaser"), video("same", "Trailer", false), video("same"),
        video("same")},
       {"same"}},
      {"more than three distinct keys give three",
       {video("k1"), video("k2"), video("k3"), video("k4"), video("k5")},
       {"k1", "k2", "k3"}},
      {"nothing to choose from", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys(choose(c.videos)), c.want);
  }
}

TEST(Choose, NamesAreTrimmedOrTheType) {
  // The three videos rank equal, so the stable sort leaves them in this order and the indexes
  // below match it. The first name loses its outer blanks; the empty and the all-blank names both
  // fall back to the type.
  const std::vector<tmdb::Video> videos = {
      video("a", "Teaser", true, 1080, "2020", "en", "YouTube", "  Teaser 2 \t"),
      video("b", "Teaser", true, 1080, "2020", "en", "YouTube", ""),
      video("c", "Teaser", true, 1080, "2020", "en", "YouTube", "   "),
  };
  const auto got = choose(videos);
  // Fatal, since the lines below index up to 2.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "Teaser 2");
  EXPECT_EQ(got[1].name, "Teaser");
  EXPECT_EQ(got[2].name, "Teaser");
  EXPECT_EQ(got[2].type, "Teaser");
}

TEST(Encode, StoredTextHasItsKeysInOrder) {
  EXPECT_EQ(encode({}), "[]");
  const Trailer list[] = {{"abc123", "Trailer \"1\"", "Trailer"}, {"x-y_z", "Teaser", "Teaser"}};
  // Compared as exact text: keys follow the order in which Trailer describes its members, quotes
  // in a name are escaped, and no blanks are added.
  EXPECT_EQ(encode(list), R"([{"key":"abc123","name":"Trailer \"1\"","type":"Trailer"},)"
                          R"({"key":"x-y_z","name":"Teaser","type":"Teaser"}])");
}

// Stored keys reach a player's address: only valid ones come back.
TEST(Decode, DropsKeysThatCouldNotBeAVideoId) {
  struct Case {
    const char* name;
    // An owned string, because some cases build their text at run time.
    std::string stored;
    std::vector<std::string> keys;
  };
  // One bad key drops only its own entry, so "ok-1" survives next to "a b". Text that is not JSON,
  // or is JSON but not an array, gives an empty list and no error.
  const Case cases[] = {
      {"what encode wrote", encode(std::vector<Trailer>{{"abc123", "T", "Trailer"}}), {"abc123"}},
      {"a key with a space among good ones",
       R"([{"key":"a b","name":"x","type":"Trailer"},{"key":"ok-1","name":"y","type":"Teaser"}])",
       {"ok-1"}},
      {"a path, a quote, an empty and an overlong key",
       R"([{"key":"../x","name":"","type":""},{"key":"a\"b","name":"","type":""},)"
       R"({"key":"","name":"","type":""},{"key":")" +
           std::string(65, 'a') + R"(","name":"","type":""}])",
       {}},
      {"not JSON", "{", {}},
      {"not a list", R"({"key":"abc"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This local hides the helper function of the same name inside the loop.
    std::vector<std::string> keys;
    for (const auto& t : decode(c.stored)) keys.push_back(t.key);
    EXPECT_EQ(keys, c.keys);
  }
}

}  // namespace
}  // namespace vc::trailers
