/*
 * Pins the access switch, the download decision, the public ids and the base32 encoder. The switch
 * is read back through a settings store on a migrated test database; the rest are plain function
 * calls.
 */
#include "offline/access.h"

#include <gtest/gtest.h>

#include <set>

#include "db/catalogue_test_db.h"
#include "settings/store.h"

namespace vc::offline {
namespace {

class AccessSetting : public db::testing::MigratedDb {};

TEST_F(AccessSetting, OnlyNoneAndEveryoneChangeTheAdminsDefault) {
  struct Case {
    const char* stored;  // nullptr: nothing stored
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "admins"},    {"none", "none"},    {"everyone", "everyone"}, {"admins", "admins"},
      {"Everyone", "admins"}, {" none", "admins"}, {"nobody", "admins"},
  };
  const settings::Store store(*q_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(nothing)");
    // One store serves all the cases, so each set replaces the value of the case before.
    ASSERT_TRUE(store.set(ctx_, kAccessKey, c.stored ? c.stored : "").has_value());
    EXPECT_EQ(access_setting(ctx_, &store), c.want);
  }
  EXPECT_EQ(access_setting(ctx_, nullptr), "admins");
}

TEST(MayDownload, FollowsTheSwitch) {
  EXPECT_TRUE(may_download("everyone", false));
  EXPECT_TRUE(may_download("admins", true));
  EXPECT_FALSE(may_download("admins", false));
  EXPECT_FALSE(may_download("none", true));
}

TEST(NewID, SixteenCharactersOfTheLowerBase32Alphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_id().value();
    ASSERT_EQ(id.size(), 16u) << id;
    for (char c : id) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so 200 entries after 200 draws mean that no id came twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Base32, MatchesTheStandardVectors) {
  // RFC 4648's vectors, lower-cased and without padding.
  EXPECT_EQ(base32_lower(""), "");
  EXPECT_EQ(base32_lower("f"), "my");
  // Two bytes are 16 bits: three full groups of 5 and one filled up with zero bits, so 4
  // characters.
  EXPECT_EQ(base32_lower("fo"), "mzxq");
  EXPECT_EQ(base32_lower("foobar"), "mzxw6ytboi");
  // Ten bytes of ones are 80 bits, sixteen groups of the value 31, the alphabet's last character.
  EXPECT_EQ(base32_lower(std::string(10, '\xff')), "7777777777777777");
}

}  // namespace
}  // namespace vc::offline
