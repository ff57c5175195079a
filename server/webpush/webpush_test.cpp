/*
 * Checks Web Push from the encryption of one message up to whole sends against a push service on
 * loopback. The first tests call the functions directly: RFC 8291's published values pin the
 * encryption byte for byte, and tables walk the limits of endpoints, browser keys and the server's
 * stored key. SendTest then joins a fake clock, a fake push service and a client with its own name
 * lookup and address rule, so that a message travels to the service, which records it for
 * FakeBrowser to decrypt. Failures are compared by message text, so a change of wording in the
 * library shows up here.
 */
#include "webpush/webpush.h"

#include <gtest/gtest.h>

#include <sstream>

#include "crypto/crypto.h"
#include "testing/testing.h"
#include "webpush/fake_push_service.h"

namespace vc::webpush {
namespace {

using namespace std::chrono_literals;

// ASSERT macros need a function that returns void, so a bad string is reported with EXPECT and ""
// is returned, which lets the calling test run on to its own checks.
std::string b64(std::string_view text) {
  auto d = decode(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or("");
}

// RFC 8291's worked example (section 5 and appendix A).
constexpr std::string_view kRfcPlain = "When I grow up, I want to be a watermelon";
// The sender's one-time private key. encrypt makes a new one for each message; with this one and
// the salt fixed, the output has a single right value.
constexpr std::string_view kRfcAsPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
// An uncompressed P-256 point: 0x04, then 32 bytes each of x and y. Those 65 bytes make 87
// base64url characters.
constexpr std::string_view kRfcUaPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr std::string_view kRfcUaPrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
constexpr std::string_view kRfcAuth = "BTBZMqHH6r4Tts7J_aSIgg";
constexpr std::string_view kRfcSalt = "DGv6ra1nlYgDCS1FRnbzlw";
// Opens with the same 22 characters as kRfcSalt, because the aes128gcm header starts with the
// salt. The sender's public key follows in that header, so the browser needs nothing beyond its
// own keys to decrypt.
constexpr std::string_view kRfcBody =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6"
    "TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulc"
    "y4a-fN";

// 0x04 and 64 bytes that are not a point on the curve.
std::string off_curve() {
  // The lead byte and the length of 65 are those of a real uncompressed point, so a check of size
  // or prefix alone would let this through. Only testing the curve equation refuses it.
  return std::string(1, '\x04') + std::string(64, '\x01');
}

// A fixed salt, a fixed sender key and a pad of 0 make encrypt_with repeatable, so the whole body
// can be compared, header and tag included. Decrypting it then checks FakeBrowser against the same
// published values, which matters because later tests use FakeBrowser as the judge.
TEST(Encrypt, ReproducesTheRfcExample) {
  auto body = encrypt_with(kRfcPlain, b64(kRfcUaPublic), b64(kRfcAuth), b64(kRfcSalt),
                           b64(kRfcAsPrivate), 0);
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(encode(*body), kRfcBody);
  // And the browser's side opens it.
  FakeBrowser ua{
      .private_scalar = b64(kRfcUaPrivate), .p256dh = b64(kRfcUaPublic), .auth = b64(kRfcAuth)};
  auto plain = ua.decrypt(*body);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*plain, kRfcPlain);
}

// Text, one delimiter byte and padding together fill a multiple of 256, which blurs the message's
// length: 200 + 1 + 55 = 256 and 256 + 1 + 255 = 512. Near the top the record is the limit
// instead: 3900 + 1 + 93 = 3994, not 4096, and a text of 3993 leaves room for the delimiter alone.
TEST(Encrypt, PadsToBlocksWithinOneRecord) {
  const FakeBrowser ua = FakeBrowser::make();
  struct Case {
    size_t n;
    int64_t pad;
  };
  for (const Case c :
       {Case{0, 255}, Case{200, 55}, Case{255, 0}, Case{256, 255}, Case{3900, 93}, Case{3993, 0}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(pad_for(c.n), c.pad);
    const std::string message(c.n, 'm');
    auto body = encrypt(message, ua.p256dh, ua.auth);
    ASSERT_TRUE(body.has_value()) << body.error().message();
    // The 1 is the delimiter RFC 8188 puts between text and padding; without it the receiver could
    // not tell where the text ends.
    EXPECT_EQ(body->size(), kHeaderSize + c.n + 1 + static_cast<size_t>(c.pad) + kTagSize);
    EXPECT_LE(body->size(), kRecordSize);
    size_t pad = 0;
    // decrypt reports through the pointer how much padding it stripped, so the padding is checked
    // from the receiving side too and not just by the body's size.
    auto plain = ua.decrypt(*body, &pad);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(*plain, message);
    EXPECT_EQ(pad, static_cast<size_t>(c.pad));
  }
  // One byte more leaves no room even for an empty padding. pad_for says so with -1, and encrypt
  // answers with kTooLong.
  EXPECT_EQ(pad_for(3994), -1);
  auto too_long = encrypt(std::string(3994, 'm'), ua.p256dh, ua.auth);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), kTooLong);
  // A fresh key and salt for every message.
  auto a = encrypt("same", ua.p256dh, ua.auth);
  auto b = encrypt("same", ua.p256dh, ua.auth);
  ASSERT_TRUE(a && b);
  // Equal texts must not give equal headers: repeating both key and salt would repeat the AES-GCM
  // key and nonce, which breaks the cipher's secrecy.
  EXPECT_NE(a->substr(0, kHeaderSize), b->substr(0, kHeaderSize));
}

// Each row spoils one argument of the RFC example and leaves the others valid, so the expected
// message belongs to that argument alone. The last row is over by a single byte: the plaintext has
// 41 bytes, and 41 + 3953 = 3994 where 3993 is the most.
TEST(Encrypt, RefusesBadInputs) {
  const std::string ua = b64(kRfcUaPublic), auth = b64(kRfcAuth), salt = b64(kRfcSalt),
                    eph = b64(kRfcAsPrivate);
  struct Case {
    const char* name;
    std::string p256dh, auth, salt;
    int64_t pad;
    std::string_view message;
  };
  const Case cases[] = {
      {"off the curve", off_curve(), auth, salt, 0, kBadBrowserKey},
      {"short point", ua.substr(0, 64), auth, salt, 0, kBadBrowserKey},
      {"auth of 15", ua, auth.substr(0, 15), salt, 0, kBadSecretSize},
      {"salt of 17", ua, auth, salt + "x", 0, kBadSecretSize},
      {"negative pad", ua, auth, salt, -1, kTooLong},
      {"pad past the record", ua, auth, salt, 3993 - 40, kTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = encrypt_with(kRfcPlain, c.p256dh, c.auth, c.salt, eph, c.pad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(CheckEndpoint, OnlyHttpsAddressesOfAHost) {
  struct Case {
    std::string endpoint;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://push.example/send/abc?x=1", ""},
      {"HTTPS://push.example:8443/send", ""},
      {"http://push.example/send", kEndpointNotHttps},
      {"https://user:pw@push.example/send", kEndpointNotHttps},
      {"https://push.example/send#frag", kEndpointNotHttps},
      {"https:///send", kEndpointNotHttps},
      {"https:opaque", kEndpointNotHttps},
      {"/send/abc", kEndpointNotHttps},
      {"not a url", kEndpointNotHttps},
      {"https://push.example/" + std::string(2048 - 21, 'a'), ""},
      {"https://push.example/" + std::string(2049 - 21, 'a'), kEndpointTooLong},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so that the two long rows do not flood a failure report.
    SCOPED_TRACE(c.endpoint.substr(0, 60));
    auto r = check_endpoint(c.endpoint);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->scheme(), "https");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// parse_key forgives surrounding white space and "=" padding but not the standard alphabet's "+"
// and "/". The rows of 15 and 17 bytes sit either side of the 16 an auth secret has. When both
// values are bad the p256dh error wins, so the order of the checks is fixed by this test.
TEST(ParseKey, ReadsTheBrowsersKeys) {
  const std::string p = std::string(kRfcUaPublic), a = std::string(kRfcAuth);
  struct Case {
    const char* name;
    std::string p256dh, auth;
    std::string_view error;
  };
  const Case cases[] = {
      {"as sent", p, a, ""},
      {"padding and spaces", "  " + p + "=\n", " " + a + "==  ", ""},
      {"auth of 15", p, encode(std::string(15, 'a')), kBadAuth},
      {"auth of 17", p, encode(std::string(17, 'a')), kBadAuth},
      {"auth in the standard alphabet", p, "BTBZMqHH6r4Tts7J/aSIgg", kBadAuth},
      {"p256dh off the curve", encode(off_curve()), a, kBadP256dh},
      {"p256dh compressed", encode(b64(kRfcUaPublic).substr(0, 33)), a, kBadP256dh},
      {"p256dh with +",
       "BCVxsr7N+eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6"
       "SRpkNtoIAiw4",
       a, kBadP256dh},
      {"both bad: p256dh first", "", "", kBadP256dh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_key(c.p256dh, c.auth);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // The result holds raw bytes, not the text that was passed in, hence the comparison with
      // decoded constants.
      EXPECT_EQ(r->p256dh, b64(kRfcUaPublic));
      EXPECT_EQ(r->auth, b64(kRfcAuth));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Keys, StoredFormReadsBackAndTextShowsOnlyThePublicKey) {
  auto k = Keys::make();
  ASSERT_TRUE(k.has_value()) << k.error().message();
  EXPECT_EQ(k->public_key().size(), 87u);
  EXPECT_EQ(b64(k->public_key())[0], '\x04');
  const std::string stored = k->stored();
  // The stored form is the private scalar alone: 32 bytes as 43 characters without padding.
  EXPECT_EQ(stored.size(), 43u);
  auto again = Keys::parse(stored);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The public key follows from the private one, so equal public keys show that the same key came
  // back.
  EXPECT_EQ(again->public_key(), k->public_key());
  std::ostringstream os;
  os << *k;
  EXPECT_EQ(os.str(), "web push key " + k->public_key());
  EXPECT_EQ(os.str().find(stored), std::string::npos);
  EXPECT_EQ(k->to_string(), os.str());

  // The curve's order n and n - 1.
  const std::string order =
      crypto::hex_decode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")
          .value();
  // A P-256 private key must lie between 1 and n - 1. The order ends in 0x51, so lowering the last
  // byte to 0x50 needs no borrow and gives the largest valid key. The table below then refuses n
  // itself and zero.
  std::string below = order;
  below.back() = static_cast<char>(below.back() - 1);
  EXPECT_TRUE(Keys::parse(encode(below)).has_value());
  struct Case {
    std::string stored;
    std::string_view error;
  };
  // Stricter than parse_key: here even one trailing "=" is refused.
  const Case cases[] = {
      {"not base64url!", "webpush: the stored key is not base64url"},
      {stored + "=", "webpush: the stored key is not base64url"},
      {encode(std::string(31, 'k')), "webpush: the stored key is not a P-256 key"},
      {encode(std::string(32, '\0')), "webpush: the stored key is not a P-256 key"},
      {encode(order), "webpush: the stored key is not a P-256 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto r = Keys::parse(c.stored);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Members are built in the order they are declared, not as listed in the constructor. service_
// needs dir_ for its CA file, and client_ needs keys_, clock_ and service_, so moving a
// declaration can hand a constructor something that is not built yet.
class SendTest : public ::testing::Test {
 protected:
  SendTest()
      : service_(dir_.file("ca.pem")),
        keys_(Keys::make().value()),
        client_(keys_, new_http_client(allow_loopback, {.ca_file = service_.ca_file()}, resolve),
                "mailto:admin@localhost", clock_) {}

  static bool allow_loopback(std::string_view ip) { return ip == "127.0.0.1"; }
  // Replaces DNS: push.test leads to the fake service, inside.test to a private address that
  // allow_loopback turns down, and other names fail.
  static Result<std::vector<std::string>> resolve(const Context&, const std::string& host) {
    if (host == "push.test") return std::vector<std::string>{"127.0.0.1"};
    if (host == "inside.test") return std::vector<std::string>{"10.0.0.1"};
    return fail(ErrorKind::Unavailable, "no such host");
  }

  // Encrypts to browser_'s keys, so a recorded body can be opened with browser_.decrypt.
  Sent send(std::string_view endpoint, std::string_view message = R"({"type":"new-episodes"})",
            Duration ttl = 24h) {
    return client_.send(Context::background(), message, ttl, "low", endpoint, browser_.p256dh,
                        browser_.auth);
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  FakePushService service_;
  Keys keys_;
  Client client_;
  FakeBrowser browser_ = FakeBrowser::make();
};

// Follows one message to the service and back through the browser's decryption, then reads the
// token. Its audience is the origin without the path, and its expiry can be compared to the second
// because time comes from clock_. Twelve hours ahead is within the 24 that RFC 8292 allows.
TEST_F(SendTest, PostsWhatTheBrowserOpensWithAVapidToken) {
  const std::string message = R"({"type":"new-episodes","title":"New episode"})";
  Sent s = send(service_.url("/send/secret-capability?q=1"), message);
  EXPECT_EQ(s.outcome, Outcome::Delivered);
  EXPECT_EQ(s.status, 201);
  EXPECT_FALSE(s.error.has_value());
  auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 1u);
  const PushRequest& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/send/secret-capability?q=1");
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("Content-Encoding"), "aes128gcm");
  EXPECT_EQ(r.header("TTL"), "86400");
  EXPECT_EQ(r.header("Urgency"), "low");
  auto plain = browser_.decrypt(r.body);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*plain, message);

  auto token = read_vapid(r.header("Authorization"));
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(token->header_json, R"({"typ":"JWT","alg":"ES256"})");
  EXPECT_EQ(token->aud, "https://push.test:" + std::to_string(service_.port()));
  EXPECT_EQ(token->exp, clock_.now().add(12h).unix());
  EXPECT_EQ(token->sub, "mailto:admin@localhost");
  EXPECT_EQ(token->public_key, keys_.public_key());

  // A longer life is capped at 28 days.
  EXPECT_EQ(send(service_.url("/send/b"), "x", 40 * 24h).outcome, Outcome::Delivered);
  // 28 * 86400 = 2419200 seconds; the 40 days asked for would have been 3456000.
  EXPECT_EQ(service_.requests().back().header("TTL"), "2419200");
}

// An answer of any status in this table leaves error empty: error is for sends that got no answer,
// and the outcome carries the verdict.
TEST_F(SendTest, SortsTheAnswers) {
  struct Case {
    int status;
    std::vector<httpx::Header> headers;
    Outcome outcome;
    Duration wait;
  };
  // 404 and 410 mean the subscription has ended. A Retry-After of 36000 seconds, ten hours, is cut
  // to six, and "soon" is no number, so it yields no wait.
  const Case cases[] = {
      {201, {}, Outcome::Delivered, 0s},
      {410, {}, Outcome::Gone, 0s},
      {404, {}, Outcome::Gone, 0s},
      {400, {}, Outcome::Rejected, 0s},
      {413, {}, Outcome::Rejected, 0s},
      {301, {{"Location", "https://push.test/elsewhere"}}, Outcome::Rejected, 0s},
      {429, {{"Retry-After", "120"}}, Outcome::RetryLater, 120s},
      {503, {{"Retry-After", "36000"}}, Outcome::RetryLater, 6h},
      {500, {}, Outcome::RetryLater, 0s},
      {502, {{"Retry-After", "soon"}}, Outcome::RetryLater, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    service_.answer([&](const PushRequest&) { return PushReply{c.status, c.headers, "ignored"}; });
    // The service keeps its requests from earlier rows, so the count is taken first. Exactly one
    // more also shows that send does not retry a 5xx by itself.
    const size_t before = service_.requests().size();
    Sent s = send(service_.url("/send/abc"));
    EXPECT_EQ(s.outcome, c.outcome) << outcome_name(s.outcome);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.retry_after, c.wait);
    EXPECT_FALSE(s.error.has_value());
    // Redirects are never followed.
    EXPECT_EQ(service_.requests().size(), before + 1);
  }
}

// Whoever knows an endpoint's path can address that browser, so error text may give the host and
// port but never the path. Status 0 marks a send that got no answer.
TEST_F(SendTest, RefusedAddressesNameOnlyTheHost) {
  const std::string port = std::to_string(service_.port());
  Sent inside = send("https://inside.test:" + port + "/send/secret-capability");
  EXPECT_EQ(inside.outcome, Outcome::RetryLater);
  EXPECT_EQ(inside.status, 0);
  ASSERT_TRUE(inside.error.has_value());
  EXPECT_TRUE(inside.error->is(kErrNotAllowed)) << inside.error->message();
  EXPECT_TRUE(inside.error->message().starts_with("push to inside.test:" + port + ": "))
      << inside.error->message();
  EXPECT_EQ(inside.error->message().find("secret-capability"), std::string::npos);

  // Loopback refused by allow, as the server's own check does.
  Client strict(keys_,
                new_http_client([](std::string_view) { return false; },
                                {.ca_file = service_.ca_file()}, resolve),
                "mailto:admin@localhost", clock_);
  Sent s = strict.send(Context::background(), "x", 1h, "", service_.url("/send/secret"),
                       browser_.p256dh, browser_.auth);
  ASSERT_TRUE(s.error.has_value());
  EXPECT_TRUE(s.error->is(kErrNotAllowed));
  // The service listens on the very address that was refused, so zero connections shows the check
  // comes before connecting.
  EXPECT_EQ(service_.connections(), 0u);

  // An unknown certificate authority is a failure without an answer.
  Client untrusting(keys_,
                    new_http_client(allow_loopback, {.ca_file = dir_.file("none.pem")}, resolve),
                    "mailto:admin@localhost", clock_);
  Sent t = untrusting.send(Context::background(), "x", 1h, "", service_.url("/send/secret"),
                           browser_.p256dh, browser_.auth);
  EXPECT_EQ(t.outcome, Outcome::RetryLater);
  ASSERT_TRUE(t.error.has_value());
  EXPECT_EQ(t.error->message().find("/send/secret"), std::string::npos) << t.error->message();
}

// These inputs would fail the same way on every attempt, so the outcome is Rejected, whereas the
// refused addresses and the certificate failure above, also without an answer, give RetryLater.
// The error is the bare constant, without the "push to" prefix.
TEST_F(SendTest, FailuresBeforeTheRequestAreRejected) {
  struct Case {
    std::string endpoint;
    std::string p256dh;
    std::string_view error;
  };
  const Case cases[] = {
      {"http://push.test/send", browser_.p256dh, kEndpointNotHttps},
      {service_.url("/send"), off_curve(), kBadBrowserKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Sent s =
        client_.send(Context::background(), "x", 1h, "low", c.endpoint, c.p256dh, browser_.auth);
    EXPECT_EQ(s.outcome, Outcome::Rejected);
    EXPECT_EQ(s.status, 0);
    ASSERT_TRUE(s.error.has_value());
    EXPECT_EQ(s.error->message(), c.error);
  }
  EXPECT_TRUE(service_.requests().empty());
}

// An explicit port is part of the origin and stays. An IPv6 host keeps its brackets, without which
// the port could not be told from the address.
TEST(Audience, SchemeHostAndPortNeverThePath) {
  struct Case {
    std::string_view endpoint, aud;
  };
  for (const auto& c : {Case{"https://push.example/a/b?c", "https://push.example"},
                        Case{"https://push.example:8443/a", "https://push.example:8443"},
                        Case{"https://[2001:db8::1]:9/x", "https://[2001:db8::1]:9"}}) {
    SCOPED_TRACE(c.endpoint);
    auto u = check_endpoint(c.endpoint);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(audience(*u), c.aud);
  }
}

}  // namespace
}  // namespace vc::webpush
