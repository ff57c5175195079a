/*
 * Pins down the text form of a stored password hash and which texts verification accepts. One hash
 * is made at the full cost and checked field by field; the other tests that need a fresh hash use
 * cheap parameters. The large table takes one good hash and mostly alters a single part of it, so
 * that a row's outcome hangs on the change its name gives. The last test covers the fixed dummy
 * hash, which goes through the same verification as a real one.
 */
#include "auth/password.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "crypto/crypto.h"

namespace vc::auth {
namespace {

// Written out in a hash this is "m=1024,t=1,p=1". The table below repeats that text by hand, so
// other values here need the same change in those rows, or rows would fail for the wrong reason.
constexpr HashParams kCheap{1024, 1, 1};

// libargon2's own Argon2id (version 19) vectors for "password" and the salt
// "somesalt": a hash written elsewhere with other parameters must verify.
constexpr std::string_view kReferenceOneLane =
    "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4";
constexpr std::string_view kReferenceTwoLanes =
    "$argon2id$v=19$m=256,t=2,p=2$c29tZXNhbHQ$bQk8UB/VmZZF4Oo79iDXuL5/0ttZwg2f/5U52iv1cDc";

TEST(PasswordHash, NewHashesHaveTheFixedFormAndVerify) {
  // The one check at the real cost (64 MiB, 3 passes, 2 lanes).
  auto hash = hash_password("correct horse battery");
  ASSERT_TRUE(hash) << hash.error().message();
  // The text begins with '$', so part 0 is empty and a good hash has six parts: "", the name, the
  // version, the parameters, the salt and the key.
  auto parts = split(*hash, '$');
  ASSERT_EQ(parts.size(), 6u) << *hash;
  EXPECT_EQ(parts[1], "argon2id");
  EXPECT_EQ(parts[2], "v=19");
  EXPECT_EQ(parts[3], "m=65536,t=3,p=2");
  // Unpadded base64 carries 6 bits a character: a 16-byte salt needs 22 characters (128 / 6,
  // rounded up) and a 32-byte key needs 43 (256 / 6, rounded up).
  EXPECT_EQ(parts[4].size(), 22u);
  EXPECT_EQ(parts[5].size(), 43u);
  EXPECT_TRUE(verify_password(*hash, "correct horse battery"));
  EXPECT_FALSE(verify_password(*hash, "correct horse batterY"));
}

TEST(PasswordHash, SaltsAreFreshAndTheRuleOnLengthComesFirst) {
  auto a = hash_password_with("password1", kCheap);
  auto b = hash_password_with("password1", kCheap);
  ASSERT_TRUE(a && b);
  // Part 4 is the salt. The same password at the same cost must still get another one, or equal
  // passwords would show as equal hashes.
  EXPECT_NE(split(*a, '$')[4], split(*b, '$')[4]);
  EXPECT_TRUE(verify_password(*a, "password1"));
  EXPECT_TRUE(verify_password(*b, "password1"));

  // Seven characters, one under the minimum.
  auto short_one = hash_password("seven77");
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(short_one.error().message(), "password must be at least 8 characters");
}

TEST(PasswordHash, VerifiesWithTheParametersWrittenInTheStoredText) {
  auto own = hash_password_with("correct horse battery", kCheap);
  ASSERT_TRUE(own);
  auto own_parts = split(*own, '$');
  const std::string salt = own_parts[4], key = own_parts[5];
  // Rebuilds the hash with other parameters and, if given, another salt or key. An empty argument
  // means "keep the own one", so this helper cannot make a text with an empty salt or key.
  auto with = [&](std::string params, std::string s = "", std::string k = "") {
    return "$argon2id$v=19$" + params + "$" + (s.empty() ? salt : s) + "$" + (k.empty() ? key : k);
  };
  // A salt of 4 bytes and a key of 8 bytes, well-formed otherwise.
  const std::string tiny_salt = crypto::base64_encode("1234", crypto::Padding::Unpadded);
  const std::string short_key = crypto::base64_encode("12345678", crypto::Padding::Unpadded);

  struct Case {
    std::string name;
    std::string stored;
    std::string password;
    bool ok;
  };
  // The offsets follow from the prefix: "$argon2id$" is 10 characters, so replace(10, 4) hits
  // "v=19" and substr(9) starts at the '$' after the name. The limits are tried one step outside:
  // 1048577 KiB is 1 GiB plus 1 KiB, and 17 is one over 16 passes or lanes. Argon2 needs 8 KiB for
  // each lane, so 16 lanes cannot run in m=8.
  const Case cases[] = {
      {"own hash", *own, "correct horse battery", true},
      {"wrong password", *own, "correct horse batter", false},
      {"empty password", *own, "", false},
      {"reference, one lane", std::string(kReferenceOneLane), "password", true},
      {"reference, two lanes", std::string(kReferenceTwoLanes), "password", true},
      {"reference, wrong password", std::string(kReferenceOneLane), "passwore", false},
      // The version is not read; the derivation is the same.
      {"other version text", with("m=1024,t=1,p=1").replace(10, 4, "v=16"), "correct horse battery",
       true},
      {"other cost than written", with("m=1024,t=2,p=1"), "correct horse battery", false},
      {"five parts", "$argon2id$v=19$m=1024,t=1,p=1$" + salt, "correct horse battery", false},
      {"seven parts", *own + "$", "correct horse battery", false},
      {"no leading $", own->substr(1), "correct horse battery", false},
      {"argon2i", "$argon2i" + own->substr(9), "correct horse battery", false},
      {"ARGON2ID", "$ARGON2ID" + own->substr(9), "correct horse battery", false},
      {"truncated key", own->substr(0, own->size() - 4), "correct horse battery", false},
      {"padded salt", with("m=1024,t=1,p=1", salt + "=="), "correct horse battery", false},
      {"padded key", with("m=1024,t=1,p=1", salt, key + "="), "correct horse battery", false},
      {"key outside the alphabet", with("m=1024,t=1,p=1", salt, "*" + key.substr(1)),
       "correct horse battery", false},
      {"params out of order", with("t=1,m=1024,p=1"), "correct horse battery", false},
      {"params with a sign", with("m=+1024,t=1,p=1"), "correct horse battery", false},
      {"params with trailing text", with("m=1024,t=1,p=1x"), "correct horse battery", false},
      {"a fourth param", with("m=1024,t=1,p=1,k=1"), "correct horse battery", false},
      {"memory over 1 GiB", with("m=1048577,t=1,p=1"), "correct horse battery", false},
      {"memory overflowing", with("m=99999999999999999999,t=1,p=1"), "correct horse battery",
       false},
      {"17 passes", with("m=1024,t=17,p=1"), "correct horse battery", false},
      {"17 lanes", with("m=1024,t=1,p=17"), "correct horse battery", false},
      {"zero passes", with("m=1024,t=0,p=1"), "correct horse battery", false},
      {"memory too small for the lanes", with("m=8,t=1,p=16"), "correct horse battery", false},
      {"salt under 8 bytes", with("m=1024,t=1,p=1", tiny_salt), "correct horse battery", false},
      {"key under 16 bytes", with("m=1024,t=1,p=1", salt, short_key), "correct horse battery",
       false},
      {"empty text", "", "correct horse battery", false},
      {"not a hash", "correct horse battery", "correct horse battery", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.stored);
    EXPECT_EQ(verify_password(c.stored, c.password), c.ok);
  }
}

TEST(PasswordHash, DummyHashIsWellFormedAndMatchesNothing) {
  const std::string& dummy = dummy_hash();
  // Two calls must give the same object, not just equal text, so a caller may keep the reference.
  EXPECT_EQ(&dummy, &dummy_hash());
  // The parameters are those of a new hash, so a check against the dummy costs as much as one
  // against a real hash; with cheaper ones the two could be told apart by time.
  EXPECT_EQ(dummy, "$argon2id$v=19$m=65536,t=3,p=2$AAAAAAAAAAAAAAAAAAAAAA$" + std::string(43, 'A'));
  // A real check at the fixed cost that fails only on the key comparison.
  EXPECT_FALSE(verify_password(dummy, "correct horse battery"));
}

}  // namespace
}  // namespace vc::auth
