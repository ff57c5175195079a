// Browser replies are network input: damaged ones, at the JSON, base64url
// and CBOR levels, are refused and never crash (run under AddressSanitizer
// to see a stray read).
#include <gtest/gtest.h>

#include <random>

#include "base/json.h"
#include "crypto/crypto.h"
#include "passkey/relying_party.h"
#include "passkey/soft_authenticator.h"

namespace vc::passkey {
namespace {

// Ceremonies begin and end at this same instant, so none runs out during the test and an expiry
// cannot hide another refusal.
const Time kNow = Time::from_unix(1'800'000'000);
const Site kSite{.id = "media.example.org", .origin = "https://media.example.org"};

// Applies one of six kinds of damage at a random place. The result can equal the input: a byte may
// be overwritten with its own value.
std::string damage(std::string s, std::mt19937& rng) {
  std::uniform_int_distribution<int> how(0, 5);
  // This must precede the next line, since size() - 1 would wrap for an empty string.
  if (s.empty()) return s;
  std::uniform_int_distribution<size_t> at(0, s.size() - 1);
  switch (how(rng)) {
    case 0:
      s[at(rng)] ^= static_cast<char>(1 << (rng() % 8));
      break;
    case 1:
      // at(rng) is at most size - 1, so this cuts off at least one byte.
      s.resize(at(rng));
      break;
    case 2:
      s.insert(at(rng), 1, static_cast<char>(rng()));
      break;
    case 3:  // a huge declared length
      s.insert(at(rng), std::string("\x5b\xff\xff\xff\xff\xff\xff\xff\xf0", 9));
      break;
    case 4:  // a huge map
      s.insert(at(rng), std::string("\xbb\x7f\xff\xff\xff\xff\xff\xff\xff", 9));
      break;
    default:
      s[at(rng)] = static_cast<char>(rng());
      s[at(rng)] = static_cast<char>(rng());
  }
  return s;
}

std::string b64u(std::string_view b) {
  return crypto::base64url_encode(b, crypto::Padding::Unpadded);
}

std::string unb64u(const json::value& v) {
  return crypto::base64url_decode(v.as_string(), crypto::Padding::Unpadded).value();
}

// One good registration and one good sign-in are made first, and value() would stop the test if
// either step were refused. The loop then damages copies of these two replies.
TEST(DamagedReplies, AreRefusedNeverCrash) {
  // The fixed seed repeats the same sequence of damage from run to run with the same standard
  // library.
  std::mt19937 rng(20261227);
  testing::SoftAuthenticator auth(-7);
  Account acct{.handle = std::string(32, 'h'), .name = "ann", .credentials = {}};
  Begun add = begin_add(kSite, acct, kNow).value();
  testing::Registration reg = auth.registration(kSite, add.session);
  // The packed format leads finish_add through read_packed and a signature check.
  reg.format = "packed";
  std::string good_reg = auth.encode(reg);
  Created created = finish_add(kSite, add.session, good_reg, kNow).value();
  acct.credentials.push_back({.id = created.credential_id, .public_key = created.public_key});
  Begun in = begin_sign_in(kSite, kNow).value();
  std::string good_get = auth.encode(auth.assertion(kSite, in.session, acct.handle));
  // Returns the account whatever id and handle it is asked for, so matching them is left to
  // check_assertion.
  auto lookup = [&](std::string_view, std::string_view) -> Result<Account> { return acct; };

  const json::value reg_json = json::parse(good_reg).value();
  const json::value get_json = json::parse(good_get).value();
  int accepted = 0;
  // Even rounds register and odd rounds sign in. Both sessions can be used again and again because
  // the finish functions take them as const.
  for (int i = 0; i < 100'000; ++i) {
    std::string reply;
    bool registration = i % 2 == 0;
    const json::value& base = registration ? reg_json : get_json;
    // i / 2 gives both kinds the same treatment in turn: of every eight rounds, two damage the
    // JSON text and six a binary member.
    switch (i / 2 % 4) {
      case 0:  // the JSON text
        reply = damage(registration ? good_reg : good_get, rng);
        break;
      default: {  // one binary member, damaged inside its base64url
        json::value v = base;
        json::object& resp = v.as_object()["response"].as_object();
        const char* keys_reg[] = {"attestationObject", "clientDataJSON", "attestationObject"};
        const char* keys_get[] = {"authenticatorData", "clientDataJSON", "signature"};
        // The member changes every eight rounds, and attestationObject is listed twice to get a
        // double share.
        const char* key = (registration ? keys_reg : keys_get)[i / 8 % 3];
        // Damage is done to the decoded bytes and encoded again, so the base64url stays valid and
        // the parsers behind it are reached.
        resp[key] = b64u(damage(unb64u(resp[key]), rng));
        reply = json::serialize(v);
      }
    }
    if (registration) {
      auto got = finish_add(kSite, add.session, reply, kNow);
      if (got)
        ++accepted;
      else
        ASSERT_TRUE(got.error().is(kRefused)) << got.error().message();
    } else {
      auto got = finish_sign_in(kSite, in.session, reply, lookup, kNow);
      if (got)
        ++accepted;
      else
        ASSERT_TRUE(got.error().is(kRefused)) << got.error().message();
    }
  }
  // Some damage lands where nothing checks it (a byte of an ignored
  // member); most must be refused.
  EXPECT_LT(accepted, 5'000);
}

}  // namespace
}  // namespace vc::passkey
