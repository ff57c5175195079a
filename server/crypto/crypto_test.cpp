#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace vc::crypto {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string_view plain, padded, unpadded;
  };
  static const Case kCases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.plain));
    EXPECT_EQ(base64_encode(c.plain, Padding::Padded), c.padded);
    EXPECT_EQ(base64_encode(c.plain, Padding::Unpadded), c.unpadded);
    EXPECT_EQ(base64_decode(c.padded, Padding::Padded).value_or("<error>"), c.plain);
    EXPECT_EQ(base64_decode(c.unpadded, Padding::Unpadded).value_or("<error>"), c.plain);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  const std::string bytes = "\xfb\xff\xbf"s;
  EXPECT_EQ(base64_encode(bytes, Padding::Unpadded), "+/+/");
  EXPECT_EQ(base64url_encode(bytes, Padding::Unpadded), "-_-_");
  EXPECT_EQ(base64url_encode("\xff"s, Padding::Padded), "_w==");
  EXPECT_EQ(base64url_decode("-_-_", Padding::Unpadded).value_or(""), bytes);
  EXPECT_FALSE(base64url_decode("+/+/", Padding::Unpadded));
  EXPECT_FALSE(base64_decode("-_-_", Padding::Unpadded));

  // Every byte value survives a round trip in both alphabets and both forms.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (Padding p : {Padding::Padded, Padding::Unpadded}) {
    EXPECT_EQ(base64_decode(base64_encode(all, p), p).value_or(""), all);
    EXPECT_EQ(base64url_decode(base64url_encode(all, p), p).value_or(""), all);
  }
}

TEST(Base64, RefusesEverythingButTheOneCanonicalText) {
  struct Case {
    std::string_view text;
    Padding padding;
  };
  static const Case kCases[] = {
      {"Zg", Padding::Padded},         // padding missing
      {"Zg=", Padding::Padded},        // padding short
      {"Zg===", Padding::Padded},      // padding long
      {"Zm8==", Padding::Padded},      // one pad too many for two bytes
      {"Z===", Padding::Padded},       // a single character before padding
      {"Zg==Zg==", Padding::Padded},   // padding in the middle
      {"Zg==", Padding::Unpadded},     // padding where none is allowed
      {"Zm8=", Padding::Unpadded},     //
      {"Z", Padding::Unpadded},        // one character cannot hold a byte
      {"Zm9vY", Padding::Unpadded},    //
      {"Zh", Padding::Unpadded},       // stray bits: "Zg" is the text of "f"
      {"Zm9=", Padding::Padded},       // stray bits with padding
      {"Zm 9v", Padding::Unpadded},    // white space
      {"Zm9v\n", Padding::Unpadded},   //
      {"Zm9v*A", Padding::Unpadded},   // outside the alphabet
      {"Zm\0v"sv, Padding::Unpadded},  // a NUL byte
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    auto r = base64_decode(c.text, c.padding);
    ASSERT_FALSE(r) << "decoded to " << *r;
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
    EXPECT_FALSE(base64url_decode(c.text, c.padding));
  }
}

TEST(Hex, WritesLowerCaseAndReadsOnlyThat) {
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(hex_encode("\x00\x01\x7f\x80\xfe\xff"s), "00017f80feff");
  EXPECT_EQ(hex_decode("00017f80feff").value_or(""), "\x00\x01\x7f\x80\xfe\xff"s);
  EXPECT_EQ(hex_decode("").value_or("x"), "");
  for (std::string_view bad : {"0", "abc", "0G", "AB", "0x12", " 12", "1 2"}) {
    SCOPED_TRACE(std::string(bad));
    auto r = hex_decode(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
  }
}

TEST(Sha256, MatchesTheStandardVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256("abc"), *hex_decode(sha256_hex("abc")));
}

TEST(HmacSha256, MatchesTheStandardVectors) {
  // RFC 4231 cases 1, 2 and 6 (a key longer than the hash's block), then an
  // empty key and message, which must not sign with the key used before.
  struct Case {
    std::string key;
    std::string data;
    std::string mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.mac);
  }
  // A key with no bytes behind it at all is the empty key too, not the key
  // the thread used last.
  ASSERT_NE(hex_encode(hmac_sha256("Jefe", "")), cases[3].mac);
  EXPECT_EQ(hex_encode(hmac_sha256(std::string_view(), "")), cases[3].mac);
}

TEST(Random, GivesTheAskedLengthAndFreshBytesEachTime) {
  EXPECT_EQ(random_bytes(0).value_or("x"), "");
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto r = random_bytes(32);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 32u);
    seen.insert(*r);
  }
  // 16 draws of 256 bits: a repeat means the source is not random.
  EXPECT_EQ(seen.size(), 16u);
  uint8_t buf[64] = {};
  ASSERT_TRUE(fill_random(buf));
  EXPECT_NE(std::string(reinterpret_cast<char*>(buf), 32), std::string(32, '\0'));
}

TEST(ConstantTimeEqual, ComparesWholeByteStrings) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  static const Case kCases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},  // last byte differs
      {"Secret", "secret", false},  // first byte differs
      {"secret", "secret\0"sv, false},
      {"secret", "secre", false},
      {"", "x", false},
      {"a\0b"sv, "a\0c"sv, false},  // a difference after a NUL counts
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal);
    EXPECT_EQ(constant_time_equal(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace vc::crypto
