/*
 * Runs the restore key code against real signatures: a SoftKey makes the key pair, a Reply holds
 * fields a case may spoil, encode() signs and writes the JSON, parse_assertion() reads it back and
 * verify() judges it with the key from parse_key(). Table refusals are matched by their whole
 * message, not just their sentinel, which pins down which check refused. Rewording or reordering
 * checks in the package therefore means updating these tables.
 */
#include "restorekey/restorekey.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crypto/crypto.h"
#include "restorekey/soft_key.h"

namespace vc::restorekey {
namespace {

using testing::KeyType;
using testing::Reply;
using testing::SoftKey;

// Raw bytes: client_json() writes them as base64url, while verify() is handed them undecoded.
const std::string kChallenge(32, '\x11');
const std::string kLabel = "0123456789abcdef0123456789abcdef";

std::string b64(std::string_view s) {
  return crypto::base64url_encode(s, crypto::Padding::Unpadded);
}

// Fills the two plain fields that Reply leaves empty. Returned by value, so what one case changes
// never reaches the next.
Reply good_reply() {
  Reply r;
  r.challenge = kChallenge;
  r.rp_id = kLabel;
  return r;
}

TEST(ParseKey, AcceptsExactlyTheThreePairings) {
  struct Case {
    const char* name;
    KeyType type;
    int bits;
    int64_t alg;
    bool ok;
    const char* refusal;  // the words after the sentinel's text
  };
  // A refusal gives the stored number and what the key turned out to be, with the size for RSA.
  // 2047 and 2048 bits sit on either side of the lower limit, and sound keys under a wrong number
  // must fail too.
  const Case cases[] = {
      {"P-256 with ES256", KeyType::P256, 0, -7, true, ""},
      {"P-384 with ES256", KeyType::P384, 0, -7, false, "algorithm -7 with a P-384 ECDSA key"},
      {"Ed25519 with EdDSA", KeyType::Ed25519, 0, -8, true, ""},
      {"Ed25519 with ES256", KeyType::Ed25519, 0, -7, false, "algorithm -7 with a Ed25519 key"},
      {"P-256 with EdDSA", KeyType::P256, 0, -8, false, "algorithm -8 with a P-256 ECDSA key"},
      {"RSA 2048 with RS256", KeyType::Rsa, 2048, -257, true, ""},
      {"RSA 2047 with RS256", KeyType::Rsa, 2047, -257, false,
       "algorithm -257 with a 2047-bit RSA key"},
      {"RSA 1024 with RS256", KeyType::Rsa, 1024, -257, false,
       "algorithm -257 with a 1024-bit RSA key"},
      {"RSA 2048 with ES256", KeyType::Rsa, 2048, -7, false,
       "algorithm -7 with a 2048-bit RSA key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftKey key(c.type, c.bits);
    auto k = parse_key(key.der(), c.alg);
    ASSERT_EQ(k.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(k->algorithm(), c.alg);
      continue;
    }
    EXPECT_TRUE(k.error().is(kUnusableKey));
    EXPECT_EQ(k.error().message(), std::string(kUnusableKey.message) + ": " + c.refusal);
  }
}

TEST(ParseKey, RefusesWhatIsNoPublicKey) {
  SoftKey key(KeyType::P256);
  const std::string der = key.der();
  // The last two inputs are a real key with one byte cut off and with one zero byte added; a
  // parser that stopped at the end of the DER structure without looking further would accept the
  // longer one.
  for (const std::string& bytes : {std::string(), std::string("\x30\x03\x02\x01\x01", 5),
                                   der.substr(0, der.size() - 1), der + std::string(1, '\0')}) {
    SCOPED_TRACE(b64(bytes));
    auto k = parse_key(bytes, -7);
    ASSERT_FALSE(k);
    EXPECT_TRUE(k.error().is(kUnusableKey));
    EXPECT_TRUE(k.error().message().starts_with(std::string(kUnusableKey.message) + ": "));
  }
}

TEST(Decode, DropsPaddingAndReadsOnlyTheUrlAlphabet) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  };
  // _-8 stands for the six-bit values 63, 62 and 60, that is 11111111 11101111 and two spare zero
  // bits, hence ff ef. /+8 is the same value in the standard alphabet and must fail. A single
  // character carries six bits, too few for a byte. Empty text decodes to nothing without an
  // error, so refusing empty members falls to parse_assertion().
  const Case cases[] = {
      {"_-8", true, "\xff\xef"}, {"_-8=", true, "\xff\xef"}, {"_-8===", true, "\xff\xef"},
      {"/+8", false, ""},        {"ab+c", false, ""},        {"", true, ""},
      {"a", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = decode(c.text);
    ASSERT_EQ(d.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*d, c.bytes);
    }
  }
}

TEST(AndroidOrigin, NeedsThePrefixAndA32ByteHash) {
  struct Case {
    std::string origin;
    bool want;
  };
  // 31 and 33 bytes bracket the one accepted length. A trailing = is tolerated, as in decode(),
  // but the prefix is matched with its case.
  const Case cases[] = {
      {testing::android_origin_of('a', 32), true},
      {testing::android_origin_of('a', 32) + "=", true},
      {testing::android_origin_of('a', 31), false},
      {testing::android_origin_of('a', 33), false},
      {"android:apk-key-hash:", false},
      {"https://example.com", false},
      {"Android:apk-key-hash:" + b64(std::string(32, 'a')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(android_origin(c.origin), c.want);
  }
}

TEST(ParseAssertion, ReadsTheFourMembersInOrder) {
  SoftKey key(KeyType::P256);
  struct Case {
    const char* name;
    std::function<std::string()> json;
    const char* refusal;  // "" for a reply that reads
  };
  const std::string id = b64(good_reply().credential_id);
  const Case cases[] = {
      {"whole", [&] { return good_reply().encode(key); }, ""},
      {"id without rawId",
       [&] {
         Reply r = good_reply();
         // Setting the optional to an empty string makes encode() write an empty member; leaving
         // it unset would write the default id instead.
         r.raw_id = "";
         return r.encode(key);
       },
       ""},
      {"rawId without id",
       [&] {
         Reply r = good_reply();
         r.id = "";
         return r.encode(key);
       },
       ""},
      {"ids that differ in = only",
       [&] {
         Reply r = good_reply();
         // Sixteen bytes encode to 22 characters, so == is their ordinary padding.
         r.id = id + "==";
         return r.encode(key);
       },
       ""},
      {"ids that differ",
       [&] {
         Reply r = good_reply();
         r.id = b64("another credential");
         return r.encode(key);
       },
       "id and rawId differ"},
      {"a + in rawId",
       [&] {
         Reply r = good_reply();
         // id stays good here, so this shows a malformed rawId is refused rather than replaced by
         // id.
         r.raw_id = "ab+c" + id;
         return r.encode(key);
       },
       "rawId missing or not base64url"},
      {"a bad id and no rawId names rawId",
       [&] {
         Reply r = good_reply();
         r.raw_id = "";
         // With rawId empty the id is read in its place, yet the refusal still names rawId.
         r.id = "a/b";
         return r.encode(key);
       },
       "rawId missing or not base64url"},
      {"no ids",
       [&] {
         Reply r = good_reply();
         r.raw_id = "";
         r.id = "";
         return r.encode(key);
       },
       "rawId missing or not base64url"},
      {"differing ids are checked after the members decode",
       [&] {
         Reply r = good_reply();
         r.id = b64("another credential");
         // Two faults at once: the refusal for the signature shows that the members are decoded
         // before the ids are compared.
         r.signature_override = "";
         return r.encode(key);
       },
       "signature missing or not base64url"},
      {"empty signature",
       [&] {
         Reply r = good_reply();
         r.signature_override = "";
         return r.encode(key);
       },
       "signature missing or not base64url"},
      {"empty authenticator data",
       [&] {
         Reply r = good_reply();
         r.auth_data_override = "";
         return r.encode(key);
       },
       "authenticatorData missing or not base64url"},
      {"wrong type",
       [&] {
         Reply r = good_reply();
         r.type = "Public-Key";
         return r.encode(key);
       },
       "type \"Public-Key\""},
      {"no response", [] { return std::string(R"({"type":"public-key","rawId":"QkJC"})"); },
       "clientDataJSON missing or not base64url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = parse_assertion(c.json());
    if (std::string(c.refusal).empty()) {
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_EQ(a->credential_id, good_reply().credential_id);
      EXPECT_EQ(a->client_data, good_reply().client_json());
      continue;
    }
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().is(kKeyRefused));
    EXPECT_EQ(a.error().message(), std::string(kKeyRefused.message) + ": " + c.refusal);
  }
  // An unfinished object, a JSON array and no text at all must end in the same sentinel as a bad
  // member.
  for (std::string_view bad : {"{", "[1]", ""}) {
    SCOPED_TRACE(bad);
    auto a = parse_assertion(bad);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().is(kKeyRefused));
  }
}

TEST(Verify, ChecksInOrderAndReportsOriginAndCounter) {
  struct Case {
    const char* name;
    std::function<void(Reply&)> change;
    std::string expected_origin;  // what the caller expects ("" any Android app)
    const char* refusal;          // "" for a reply that verifies
    uint32_t counter = 0;
  };
  const std::string origin = testing::android_origin_of();
  // encode() signs after the change, so a reply with a wrong type, challenge or origin still has a
  // matching signature and is refused by the check meant. The counter is big-endian: bytes 00 00
  // 01 02 are 1 * 256 + 2 = 258. With no origin expected its form decides; with a stored one,
  // another Android app is refused too.
  const Case cases[] = {
      {"good", [](Reply&) {}, "", ""},
      {"good with the stored origin", [](Reply&) {}, origin, ""},
      {"counter bytes 00 00 01 02", [](Reply& r) { r.counter = 0x0102; }, "", "", 258},
      {"flags 0", [](Reply& r) { r.flags = 0; }, "", ""},
      {"crossOrigin false, topOrigin empty",
       [](Reply& r) {
         // Members that are present but say nothing was embedded must count like absent ones.
         r.cross_origin = false;
         r.top_origin = "";
       },
       "", ""},
      {"37 bytes with extensions after",
       [](Reply& r) {
         Reply plain = r;
         // auth_data() gives 32 + 1 + 4 = 37 bytes; the longer string is what gets signed, so the
         // tail must be covered by the signature and otherwise ignored.
         r.auth_data_override = plain.auth_data() + "extension bytes";
       },
       "", ""},
      {"webauthn.create", [](Reply& r) { r.client_type = "webauthn.create"; }, "",
       "client data type \"webauthn.create\""},
      {"another challenge", [](Reply& r) { r.challenge = std::string(32, '\x12'); }, "",
       "another challenge"},
      {"a shorter challenge", [](Reply& r) { r.challenge.pop_back(); }, "", "another challenge"},
      {"crossOrigin true", [](Reply& r) { r.cross_origin = true; }, "", "made inside another page"},
      {"topOrigin set", [](Reply& r) { r.top_origin = "https://example.com"; }, "",
       "made inside another page"},
      {"a web page's origin", [](Reply& r) { r.origin = "https://example.com"; }, "",
       "the reply didn't come from an Android app"},
      {"a 31-byte app hash", [](Reply& r) { r.origin = testing::android_origin_of('a', 31); }, "",
       "the reply didn't come from an Android app"},
      {"a 33-byte app hash", [](Reply& r) { r.origin = testing::android_origin_of('a', 33); }, "",
       "the reply didn't come from an Android app"},
      {"another app than stored", [](Reply& r) { r.origin = testing::android_origin_of('b'); },
       origin, "another origin"},
      {"36 bytes of authenticator data",
       [](Reply& r) {
         Reply plain = r;
         // One byte short of the whole counter, though the 32-byte hash is intact: the length has
         // to be checked before the counter is read.
         r.auth_data_override = plain.auth_data().substr(0, 36);
       },
       "", "authenticator data too short"},
      {"another relying party", [](Reply& r) { r.rp_id = "fedcba9876543210fedcba9876543210"; }, "",
       "another relying party"},
      {"re-spaced client data",
       [](Reply& r) {
         std::string compact = r.client_json();
         r.signed_client_json = compact;
         std::string spaced;
         for (char ch : compact) {
           spaced.push_back(ch);
           // None of the values holds a comma, so the spaces land between members and the JSON
           // means the same. The signature covers the compact text, so a verifier that hashed a
           // re-serialised form would wrongly accept this reply.
           if (ch == ',') spaced.push_back(' ');
         }
         r.client_json_override = spaced;
       },
       "", "bad signature"},
      {"a signature over other bytes", [](Reply& r) { r.signature_override = "not this"; }, "",
       "bad signature"},
  };
  // The signature check depends on the key type, so the whole table runs for all three.
  for (KeyType type : {KeyType::P256, KeyType::Ed25519, KeyType::Rsa}) {
    SoftKey soft(type);
    Key key = parse_key(soft.der(), soft.algorithm()).value();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " with algorithm " + std::to_string(soft.algorithm()));
      Reply r = good_reply();
      c.change(r);
      // Every changed reply must still parse, which leaves the refusal to verify().
      Assertion a = parse_assertion(r.encode(soft)).value();
      auto v = a.verify(key, kChallenge, kLabel, c.expected_origin);
      if (std::string(c.refusal).empty()) {
        ASSERT_TRUE(v) << v.error().message();
        EXPECT_EQ(v->origin, r.origin);
        EXPECT_EQ(v->counter, c.counter);
        continue;
      }
      ASSERT_FALSE(v);
      EXPECT_TRUE(v.error().is(kKeyRefused));
      EXPECT_EQ(v.error().message(), std::string(kKeyRefused.message) + ": " + c.refusal);
      // The inner sentinel must be found for a non-Android origin and for no other refusal, not
      // even that of another Android app's origin.
      EXPECT_EQ(caused_by(v.error(), kNotAndroid), std::string(c.refusal) == kNotAndroid.message);
    }
  }
}

TEST(Verify, RefusesWithoutAChallengeOrLabelAndWithAnotherKey) {
  SoftKey soft(KeyType::Ed25519);
  SoftKey other(KeyType::Ed25519);
  Key key = parse_key(soft.der(), -8).value();
  Key wrong = parse_key(other.der(), -8).value();
  Assertion a = parse_assertion(good_reply().encode(soft)).value();
  struct Case {
    const char* name;
    const Key* key;
    std::string challenge;
    std::string label;
    const char* refusal;
  };
  const Case cases[] = {
      {"no expected challenge", &key, "", kLabel, "another challenge"},
      {"no label", &key, kChallenge, "", "another relying party"},
      {"another key", &wrong, kChallenge, kLabel, "bad signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = a.verify(*c.key, c.challenge, c.label, "");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), std::string(kKeyRefused.message) + ": " + c.refusal);
  }
  Assertion bad_client = a;
  // Replaced after parsing, so the old signature no longer matches either. The refusal must speak
  // of the client data, which shows that its JSON is read before the signature is checked.
  bad_client.client_data = "{not json";
  auto v = bad_client.verify(key, kChallenge, kLabel, "");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().message().starts_with(std::string(kKeyRefused.message) + ": client data: "))
      << v.error().message();
}

}  // namespace
}  // namespace vc::restorekey
