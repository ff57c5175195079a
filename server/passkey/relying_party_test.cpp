/*
 * Runs the relying party's begin and finish calls against SoftAuthenticator, with no browser, and
 * checks the parsing of sites by table. A ceremony test takes the session of a begin call, has the
 * authenticator fill a matching reply struct, edits fields of it, encodes it to JSON and passes
 * that to the finish call with the same session. Edits come before encode, which signs last, so a
 * reply fails for the edited field and not for a stale signature. The time is a parameter, so
 * expiry is tested without waiting.
 */
#include "passkey/relying_party.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "crypto/crypto.h"
#include "passkey/soft_authenticator.h"

namespace vc::passkey {
namespace {

using testing::Assertion;
using testing::Registration;
using testing::SoftAuthenticator;

// A fixed moment given to both begin and finish, so a test moves the clock only by passing another
// value.
const Time kNow = Time::from_unix(1'800'000'000);
// The port is in the origin but not in the id. That lets the origin cases below drop it and expect
// a refusal although the host still matches.
const Site kSite{.id = "media.example.org", .origin = "https://media.example.org:8443"};

// Stands in for the caller's store: it turns the result of a registration into the account that
// later ceremonies look up. The handle must equal the one in empty_account, because the
// registration was begun for that account.
Account account_of(const SoftAuthenticator& a, const Created& c) {
  return Account{.handle = std::string(32, '\x42'),
                 .name = "ann",
                 .credentials = {StoredCredential{.id = c.credential_id,
                                                  .public_key = c.public_key,
                                                  .transports = c.transports,
                                                  .sign_count = c.sign_count,
                                                  .backup_eligible = c.backup_eligible}}};
  (void)a;
}

// The account before its first passkey. With no credentials there is nothing for begin_add to
// exclude.
Account empty_account() {
  return Account{.handle = std::string(32, '\x42'), .name = "ann", .credentials = {}};
}

TEST(RelyingParty, EveryAlgorithmRegistersSignsInAndConfirms) {
  for (int64_t alg : kAlgorithms) {
    SCOPED_TRACE(alg);
    SoftAuthenticator auth(alg);
    // One session serves all four finish_add calls of this algorithm. Finishing does not use it
    // up; spending a session once is left to the caller.
    Begun add = begin_add(kSite, empty_account(), kNow).value();
    for (const char* fmt : {"none", "packed-self", "packed-x5c"}) {
      SCOPED_TRACE(fmt);
      Registration r = auth.registration(kSite, add.session);
      // "packed-self" and "packed-x5c" are names of this test only. Both go out as format "packed"
      // and differ in whether a certificate chain is attached.
      if (std::string_view(fmt) != "none") r.format = "packed";
      r.x5c = std::string_view(fmt) == "packed-x5c";
      auto created = finish_add(kSite, add.session, auth.encode(r), kNow);
      ASSERT_TRUE(created) << created.error().message();
      EXPECT_EQ(created->credential_id, auth.credential_id());
      EXPECT_EQ(created->public_key, auth.key().cose());
      // The type follows from who signed: nobody for "none", the new credential's own key for
      // "self", and the key of the attached certificate for "basic".
      EXPECT_EQ(created->attestation_type, std::string_view(fmt) == "none"          ? "none"
                                           : std::string_view(fmt) == "packed-self" ? "self"
                                                                                    : "basic");
      EXPECT_EQ(created->transports, "internal,hybrid");
      EXPECT_TRUE(created->user_verified);
    }
    // A plain registration, with neither format nor chain changed, supplies the stored passkey for
    // the sign-in and confirmation below.
    Registration r = auth.registration(kSite, add.session);
    Account acct = account_of(auth, finish_add(kSite, add.session, auth.encode(r), kNow).value());

    Begun in = begin_sign_in(kSite, kNow).value();
    Assertion a = auth.assertion(kSite, in.session, acct.handle);
    // Must be above the count stored at registration, or the clone warning checked below would be
    // set.
    a.count = 3;
    auto signed_in = finish_sign_in(
        kSite, in.session, auth.encode(a),
        [&](std::string_view id, std::string_view handle) -> Result<Account> {
          // The lookup gets decoded bytes, not the base64url text of the reply, so a store can
          // compare them with what it saved.
          EXPECT_EQ(id, auth.credential_id());
          EXPECT_EQ(handle, acct.handle);
          return acct;
        },
        kNow);
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    EXPECT_EQ(signed_in->used.sign_count, 3u);
    EXPECT_FALSE(signed_in->used.clone_warning);

    Begun confirm = begin_confirm(kSite, acct, kNow).value();
    Assertion c = auth.assertion(kSite, confirm.session, acct.handle);
    auto used = finish_confirm(kSite, acct, confirm.session, auth.encode(c), kNow);
    ASSERT_TRUE(used) << used.error().message();
    EXPECT_TRUE(used->user_verified);
  }
}

// Each case breaks one aspect of a registration that would otherwise pass, so a refusal points at
// the check named by the case. An edit that a second check would also catch first has to be made
// consistent, as the long credential id is.
TEST(RelyingParty, EachRegistrationCheckRefuses) {
  SoftAuthenticator auth(-7);
  SoftAuthenticator other(-7);
  struct Case {
    const char* name;
    std::function<void(Registration&)> damage;
    // The moment of finishing. The expired case sets it to exactly kCeremonyLifetime after kNow,
    // which shows that the last instant itself is already too late.
    Time at = kNow;
  };
  // One byte above kMaxCredentialIdBytes, 1023. Its case also copies it to id and rawId, so that
  // the three agree and only the length is wrong.
  std::string long_id(1024, 'x');
  const Case cases[] = {
      {"type", [](Registration& r) { r.type = "webauthn.get"; }},
      {"challenge", [](Registration& r) { r.challenge[0] ^= 1; }},
      {"origin", [](Registration& r) { r.origin = "https://media.example.org"; }},
      {"cross origin", [](Registration& r) { r.cross_origin = true; }},
      {"top origin", [](Registration& r) { r.top_origin = "https://evil.example"; }},
      {"bytes after the map", [](Registration& r) { r.after_object = std::string(1, '\0'); }},
      {"rp id hash", [](Registration& r) { r.rp_id = "example.org"; }},
      {"no user presence", [](Registration& r) { r.flags &= ~testing::kUp; }},
      {"no attested data", [](Registration& r) { r.flags &= ~testing::kAt; }},
      {"credential id not rawId", [](Registration& r) { r.raw_id = r.id = "other"; }},
      {"id not rawId", [](Registration& r) { r.id = "other"; }},
      {"credential id too long",
       [&](Registration& r) { r.credential_id = r.raw_id = r.id = long_id; }},
      {"extensions without ED", [](Registration& r) { r.after_key = std::string("\xa0", 1); }},
      {"backed up, not eligible", [](Registration& r) { r.flags |= testing::kBs; }},
      {"expired", [](Registration&) {}, kNow.add(kCeremonyLifetime)},
      {"none with a statement", [](Registration& r) { r.none_statement_filled = true; }},
      {"self alg not the key's",
       [](Registration& r) {
         // Only a packed statement carries an algorithm. The signature is a good one by the -7
         // key, while the statement claims -35.
         r.format = "packed";
         r.statement_alg = -35;
       }},
      {"self signature",
       [](Registration& r) {
         // Without x5c the credential's own key signs, so this reaches the self attestation path.
         r.format = "packed";
         r.break_signature = true;
       }},
      {"x5c signature",
       [](Registration& r) {
         // With x5c the separate attestation key signs, so the broken signature is checked against
         // the certificate instead of the credential key.
         r.format = "packed";
         r.x5c = true;
         r.break_signature = true;
       }},
      {"another format", [](Registration& r) { r.format = "tpm"; }},
      {"inconsistent key",
       [](Registration& r) {
         // Curve 2 belongs with algorithm -35 in SoftKey::cose, while this key claims -7. The
         // format stays "none", so no signature can fail and the key itself has to be judged.
         r.cose_key = testing::cose_map({{1, int64_t{2}}, {3, int64_t{-7}}, {-1, int64_t{2}}});
       }},
      {"duplicate COSE label",
       [&](Registration& r) {
         // Shaped like the Ed25519 key of SoftKey::cose, but label -1 appears twice. Both entries
         // hold the same value, so the repetition alone must cause the refusal.
         r.cose_key = testing::cose_map({{1, int64_t{1}},
                                         {3, int64_t{-8}},
                                         {-1, int64_t{6}},
                                         {-1, int64_t{6}},
                                         {-2, std::string(32, 'k')}});
       }},
      {"point off the curve",
       [](Registration& r) {
         // Type, algorithm, curve and coordinate lengths all fit P-256. Only the curve equation
         // can tell that these coordinates are no point on it.
         r.cose_key = testing::cose_map({{1, int64_t{2}},
                                         {3, int64_t{-7}},
                                         {-1, int64_t{1}},
                                         {-2, std::string(32, '\x01')},
                                         {-3, std::string(32, '\x02')}});
       }},
      {"small RSA modulus",
       [](Registration& r) {
         // 128 bytes with the top bit set make a modulus of exactly 1024 bits, half the size
         // SoftKey generates. The exponent is the usual 65537.
         r.cose_key = testing::cose_map({{1, int64_t{3}},
                                         {3, int64_t{-257}},
                                         {-1, std::string(128, '\xc5')},
                                         {-2, std::string("\x01\x00\x01", 3)}});
       }},
      {"unoffered algorithm",
       [](Registration& r) {
         r.cose_key = testing::cose_map({{1, int64_t{2}}, {3, int64_t{-9}}});
       }},
  };
  Begun add = begin_add(kSite, empty_account(), kNow).value();
  // Every case starts from a fresh, valid registration for the same session, so damage does not
  // carry over to the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registration r = auth.registration(kSite, add.session);
    c.damage(r);
    auto got = finish_add(kSite, add.session, auth.encode(r), c.at);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(kRefused)) << got.error().message();
    // The colon matters: it shows that a reason follows the sentinel's text, so a bare kRefused
    // would fail here.
    EXPECT_TRUE(got.error().message().starts_with("that passkey didn't work here: "));
  }
  Registration r = auth.registration(kSite, add.session);
  r.format = "tpm";
  EXPECT_EQ(finish_add(kSite, add.session, auth.encode(r), kNow).error().message(),
            "that passkey didn't work here: attestation format \"tpm\" is not supported");
}

// The sign-in counterpart of the registration cases: one good assertion, one edit per case, and
// each must end in kRefused.
TEST(RelyingParty, EachAssertionCheckRefuses) {
  SoftAuthenticator auth(-7);
  Begun add = begin_add(kSite, empty_account(), kNow).value();
  Registration reg = auth.registration(kSite, add.session);
  // Makes the stored passkey backup eligible. Assertions must then carry the same flag, and the
  // "backup eligibility" case clears it to disagree with the store.
  reg.flags |= testing::kBe;
  Account acct = account_of(auth, finish_add(kSite, add.session, auth.encode(reg), kNow).value());
  // With 10 stored and 11 sent, the counter moves forward in each case and plays no part in the
  // refusals.
  acct.credentials[0].sign_count = 10;
  struct Case {
    const char* name;
    std::function<void(Assertion&)> damage;
    Time at = kNow;
  };
  const Case cases[] = {
      {"type", [](Assertion& a) { a.type = "webauthn.create"; }},
      {"challenge", [](Assertion& a) { a.challenge[5] ^= 1; }},
      {"origin", [](Assertion& a) { a.origin = "https://media.example.org"; }},
      {"cross origin", [](Assertion& a) { a.cross_origin = true; }},
      {"rp id hash", [](Assertion& a) { a.rp_id = "other.example.org"; }},
      {"no user presence", [](Assertion& a) { a.flags &= ~testing::kUp; }},
      {"user handle", [](Assertion& a) { a.user_handle = std::string(32, 'z'); }},
      {"no user handle", [](Assertion& a) { a.user_handle.reset(); }},
      {"backup eligibility", [](Assertion& a) { a.flags &= ~testing::kBe; }},
      {"signature", [](Assertion& a) { a.break_signature = true; }},
      {"unknown credential", [](Assertion& a) { a.raw_id = a.id = "unknown"; }},
      {"expired", [](Assertion&) {}, kNow.add(kCeremonyLifetime)},
  };
  Begun in = begin_sign_in(kSite, kNow).value();
  // Returns the account whatever it is asked for. The "unknown credential" case therefore has to
  // be refused by finish_sign_in itself, when the account holds no credential with that id.
  auto lookup = [&](std::string_view, std::string_view) -> Result<Account> { return acct; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assertion a = auth.assertion(kSite, in.session, acct.handle);
    a.flags |= testing::kBe;
    a.count = 11;
    // Runs after the flag and count are set, so a case can undo them.
    c.damage(a);
    auto got = finish_sign_in(kSite, in.session, auth.encode(a), lookup, c.at);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(kRefused)) << got.error().message();
  }
  // A lookup's refusal is the relying party's refusal, keeping the cause.
  Assertion a = auth.assertion(kSite, in.session, acct.handle);
  a.flags |= testing::kBe;
  auto got = finish_sign_in(
      kSite, in.session, auth.encode(a),
      [](std::string_view, std::string_view) -> Result<Account> {
        // Any error will do here. The two checks below show that the result counts as kRefused and
        // still carries this text.
        return fail(Error::not_found("no such passkey"));
      },
      kNow);
  EXPECT_TRUE(got.error().is(kRefused));
  EXPECT_EQ(got.error().message(), "that passkey didn't work here: no such passkey");
}

// Compares the stored and the sent counter. A counter that fails to advance sets clone_warning but
// does not refuse the sign-in, so what to do about it is up to the caller.
TEST(RelyingParty, CounterAndCloneWarning) {
  SoftAuthenticator auth(-8);
  Begun add = begin_add(kSite, empty_account(), kNow).value();
  Account acct = account_of(
      auth, finish_add(kSite, add.session, auth.encode(auth.registration(kSite, add.session)), kNow)
                .value());
  struct Case {
    int64_t stored;
    uint32_t sent;
    bool warning;
  };
  // Zero on both sides means no counter is kept and gives no warning. Otherwise the sent value
  // must be greater: 5 then 6 is fine, 5 then 5 warns. Stored -5 is clamped to 0, so sending 0
  // gives no warning; 2^40 is clamped to 4294967295, so sending 7 warns.
  for (Case c : {Case{0, 0, false}, Case{0, 1, false}, Case{5, 6, false}, Case{5, 5, true},
                 Case{5, 4, true}, Case{-5, 0, false}, Case{int64_t{1} << 40, 7, true}}) {
    SCOPED_TRACE(c.stored);
    acct.credentials[0].sign_count = c.stored;
    Begun in = begin_sign_in(kSite, kNow).value();
    Assertion a = auth.assertion(kSite, in.session, acct.handle);
    a.count = c.sent;
    auto got = finish_sign_in(
        kSite, in.session, auth.encode(a),
        [&](std::string_view, std::string_view) -> Result<Account> { return acct; }, kNow);
    // Must succeed even in the rows that expect a warning.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->used.clone_warning, c.warning);
  }
  EXPECT_EQ(clamp_count(-5), 0u);
  EXPECT_EQ(clamp_count(int64_t{1} << 40), 4294967295u);
}

TEST(RelyingParty, ConfirmationWithoutVerificationIsNotVerifiedBeforeSignatureWork) {
  SoftAuthenticator auth(-7);
  Begun add = begin_add(kSite, empty_account(), kNow).value();
  Account acct = account_of(
      auth, finish_add(kSite, add.session, auth.encode(auth.registration(kSite, add.session)), kNow)
                .value());
  Begun confirm = begin_confirm(kSite, acct, kNow).value();
  Assertion a = auth.assertion(kSite, confirm.session, acct.handle);
  a.flags &= ~testing::kUv;
  a.break_signature = true;  // never looked at
  auto got = finish_confirm(kSite, acct, confirm.session, auth.encode(a), kNow);
  ASSERT_FALSE(got);
  // The signature is broken too and would give kRefused if it were checked first. Getting
  // kNotVerified proves the order, and lets a caller tell a missing fingerprint or PIN from a bad
  // passkey.
  EXPECT_TRUE(got.error().is(kNotVerified));

  // A credential the ceremony did not allow is refused.
  SoftAuthenticator other(-7);
  // The session, site and user handle are right and the signature is sound, but the id is not
  // among the session's allowed_ids.
  Assertion b = other.assertion(kSite, confirm.session, acct.handle);
  EXPECT_TRUE(
      finish_confirm(kSite, acct, confirm.session, other.encode(b), kNow).error().is(kRefused));
}

TEST(RelyingParty, OptionsAsBrowsersTakeThem) {
  SoftAuthenticator a1(-7), a2(-8);
  // The credentials have no public key because options are built from ids and transports alone.
  // The empty entry in "usb,,nfc" is there to be dropped.
  Account acct{.handle = std::string(32, '\x01'),
               .name = "ann",
               .credentials = {{.id = "one", .transports = "usb,,nfc"}, {.id = "two"}}};
  json::value add = json::parse(begin_add(kSite, acct, kNow).value().options).value();
  const json::object& o = add.as_object();
  // Compared as serialized text, so the order of the members is fixed as well.
  EXPECT_EQ(json::serialize(o.at("rp")), R"({"name":"VellumCast","id":"media.example.org"})");
  EXPECT_EQ(o.at("user").at("id").as_string(),
            crypto::base64url_encode(acct.handle, crypto::Padding::Unpadded));
  // All ten algorithms are offered, and their order states the preference: -8 comes last.
  EXPECT_EQ(o.at("pubKeyCredParams").as_array().size(), 10u);
  EXPECT_EQ(o.at("pubKeyCredParams").as_array()[9].at("alg"), -8);
  // Milliseconds, and the same five minutes as kCeremonyLifetime.
  EXPECT_EQ(o.at("timeout"), 300000);
  // The id "one" becomes "b25l" in base64url, and the empty transport is gone.
  EXPECT_EQ(json::serialize(o.at("excludeCredentials").as_array()[0]),
            R"({"type":"public-key","id":"b25l","transports":["usb","nfc"]})");
  EXPECT_EQ(o.at("excludeCredentials").as_array().size(), 2u);
  EXPECT_EQ(o.at("attestation"), "none");
  json::value none = json::parse(begin_add(kSite, empty_account(), kNow).value().options).value();
  // Without credentials the member is left out, not sent as an empty list.
  EXPECT_FALSE(none.as_object().contains("excludeCredentials"));
  json::value in = json::parse(begin_sign_in(kSite, kNow).value().options).value();
  // Sign-in does not know the person yet, so it names no credentials. The reply's user handle
  // tells whose passkey it was.
  EXPECT_FALSE(in.as_object().contains("allowCredentials"));
  EXPECT_EQ(in.at("rpId"), "media.example.org");
  json::value confirm = json::parse(begin_confirm(kSite, acct, kNow).value().options).value();
  EXPECT_EQ(confirm.at("userVerification"), "required");
  EXPECT_EQ(confirm.at("allowCredentials").as_array().size(), 2u);
}

TEST(Site, FromOrigin) {
  struct Case {
    const char* origin;
    const char* id;  // nullptr: refused
    const char* site_origin;
  };
  // The id and the origin are normalized differently. Case is lowered in both, a final "/" is
  // dropped from the origin, and the port and a trailing dot stay in the origin but leave the id.
  // Plain http passes for localhost and names below it only.
  const Case cases[] = {
      {"https://Media.Example.ORG:8443", "media.example.org", "https://media.example.org:8443"},
      {"https://media.example.org:8443/", "media.example.org", "https://media.example.org:8443"},
      {"https://media.example.org", "media.example.org", "https://media.example.org"},
      {"https://media.example.org.", "media.example.org", "https://media.example.org."},
      {"http://localhost:27587", "localhost", "http://localhost:27587"},
      {"http://tv.localhost", "tv.localhost", "http://tv.localhost"},
      {"https://localhost", "localhost", "https://localhost"},
      {"http://media.example.org", nullptr, nullptr},
      {"https://media", nullptr, nullptr},
      {"https://192.168.1.5", nullptr, nullptr},
      {"https://[::1]:8443", nullptr, nullptr},
      {"https://media.example.org/?q", nullptr, nullptr},
      {"https://media.example.org/#f", nullptr, nullptr},
      {"https://ann@media.example.org", nullptr, nullptr},
      {"https://media.example.org/path", nullptr, nullptr},
      {"https://example.0x1f", nullptr, nullptr},
      {"https://-bad.example.org", nullptr, nullptr},
      {"ftp://media.example.org", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"null", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    auto got = site_from_origin(c.origin);
    if (!c.id) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(kNeedHttps));
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, c.id);
    EXPECT_EQ(got->origin, c.site_origin);
  }
  // Spaces around the host go, then the port, as in a Host header. Addresses come back empty, with
  // brackets or without a port alike.
  EXPECT_EQ(host_name(" Media.Example.org:80 "), "media.example.org");
  EXPECT_EQ(host_name("localhost:1"), "localhost");
  EXPECT_EQ(host_name("10.0.0.1:80"), "");
  EXPECT_EQ(host_name("[::1]:80"), "");
  EXPECT_EQ(host_name("[::1]"), "");
}

}  // namespace
}  // namespace vc::passkey
