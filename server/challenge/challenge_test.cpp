/*
 * Tests the sign-in bot check against a fake siteverify server: the order of the providers' rules,
 * the reply parser, the monthly meter, and the gate that picks a provider and stores its keys.
 * Script plays fixed replies in turn and form_of reads back what was sent, so a test can judge
 * both sides of an exchange. A FakeClock sets the month, and FlakyStore makes a chosen read or
 * write fail. ProviderTest and GateTest hold their own server and meter, so nothing counted in one
 * test reaches another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "base/text.h"
#include "challenge/challenge.h"
#include "challenge/gate.h"
#include "challenge/meter.h"
#include "challenge/provider.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "httpx/fake_server.h"
#include "settings/store.h"
#include "testing/testing.h"

namespace vc::challenge {
namespace {

const std::string kGoodTurnstileToken(40, 'T');
const std::string kGoodRecaptchaToken(40, 'R');

httpx::FakeReply json_reply(std::string body, int status = 200) {
  return {
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// Replies in turn; the last one repeats.
struct Script {
  std::vector<httpx::FakeReply> replies;
  std::atomic<size_t> next{0};
  httpx::FakeReply take() {
    // fetch_add gives each request its own index even when handlers run on several threads. With
    // two replies, requests take 0, 1, 1 and so on.
    size_t i = next.fetch_add(1);
    return replies.at(std::min(i, replies.size() - 1));
  }
};

// Splits on & and = but undoes no escaping, so tests compare the text as it was sent. A part
// without = is dropped, and the last of two equal names wins.
std::map<std::string, std::string> form_of(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    std::string part =
        body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = part.find('=');
    if (eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

class ProviderTest : public ::testing::Test {
 protected:
  Provider make(ProviderSpec spec) { return Provider(std::move(spec), &meter_); }
  ProviderSpec turnstile() { return turnstile_spec(srv_.url("/verify")); }
  ProviderSpec recaptcha() { return recaptcha_spec(srv_.url("/verify")); }
  // A test may call this more than once and counts on the new script taking over the route. The
  // handler holds its own share of the Script, so putting a new one in script_ doesn't pull it
  // away from a handler still in use.
  void script(std::vector<httpx::FakeReply> replies) {
    script_ = std::make_shared<Script>();
    script_->replies = std::move(replies);
    srv_.route("POST", "/verify", [s = script_](const httpx::FakeRequest&) { return s->take(); });
  }

  httpx::FakeServer srv_;
  std::shared_ptr<Script> script_;
  testing::FakeClock clock_;
  // Must come after clock_, which it takes, as members are built in the order they are declared.
  // These tests give it no store.
  Meter meter_{Meter::kFree, std::string(Meter::kKey), nullptr, clock_};
  Context ctx_;
};

// One row of the table below: what the fake replies, and what the provider, the meter and the
// error must show afterwards. The last two fields default to false, so only rows that expect them
// spell them out.
struct VerifyCase {
  const char* name;
  bool recaptcha;
  std::string token;
  std::vector<httpx::FakeReply> replies;
  size_t sent;           // requests the fake saw
  const Sentinel* kind;  // null: passes
  std::string message;   // the error's message, when given
  int64_t counted;       // the meter's count afterwards
  bool no_result = false;
  bool over = false;
};

TEST_F(ProviderTest, VerifyFollowsTheOrderOfTheRules) {
  const auto pass = json_reply(R"({"success":true})");
  // A token of the wrong shape sends nothing, failed sends and 5xx statuses get a second request,
  // and an unusable reply counts nothing. For recaptcha a usable reply adds one to the count, a
  // rejection included, while the turnstile rows stay at 0. One reply is enough for the twice 503
  // row, because Script repeats the last.
  const std::vector<VerifyCase> cases{
      {"turnstile token of 20 is not sent",
       false,
       std::string(20, 'a'),
       {pass},
       0,
       &auth::kChallengeFailed,
       "the check that you are not a bot did not pass; try it again (not shaped like a token, so "
       "not sent)",
       0},
      {"a plus sign is not sent",
       false,
       std::string(20, 'a') + "+",
       {pass},
       0,
       &auth::kChallengeFailed,
       "",
       0},
      {"503 then a pass counts once",
       true,
       kGoodRecaptchaToken,
       {json_reply("{}", 503), pass},
       2,
       nullptr,
       "",
       1},
      {"twice 503 is unavailable",
       false,
       kGoodTurnstileToken,
       {json_reply("{}", 503)},
       2,
       &auth::kChallengeUnavailable,
       "could not reach Cloudflare to check that you are not a bot; try again in a minute "
       "(siteverify: status 503)",
       0},
      {"a redirect is no result after one attempt",
       false,
       kGoodTurnstileToken,
       {{.status = 302, .headers = {{"Location", "/elsewhere"}}}},
       1,
       &auth::kChallengeUnavailable,
       "could not reach Cloudflare to check that you are not a bot; try again in a minute "
       "(siteverify replied with no result (status 302))",
       0,
       true},
      {"success as text is no result",
       true,
       kGoodRecaptchaToken,
       {json_reply(R"({"success":"yes"})")},
       1,
       &auth::kChallengeUnavailable,
       "",
       0,
       true},
      {"empty codes and no success is no result",
       true,
       kGoodRecaptchaToken,
       {json_reply(R"({"error-codes":[]})")},
       1,
       &auth::kChallengeUnavailable,
       "",
       0,
       true},
      {"not an object is no result",
       false,
       kGoodTurnstileToken,
       {json_reply("[true]")},
       1,
       &auth::kChallengeUnavailable,
       "",
       0,
       true},
      {"false without codes is a rejection",
       true,
       kGoodRecaptchaToken,
       {json_reply(R"({"success":false})")},
       1,
       &auth::kChallengeFailed,
       "the check that you are not a bot did not pass; try it again (no error code)",
       1},
      {"quota in hostname is no quota",
       true,
       kGoodRecaptchaToken,
       {json_reply(R"({"success":true,"hostname":"quota.example"})")},
       1,
       nullptr,
       "",
       1},
      {"quota in a code is over quota for recaptcha",
       true,
       kGoodRecaptchaToken,
       {json_reply(R"({"success":true,"error-codes":["over-QUOTA"]})")},
       1,
       &auth::kChallengeOverQuota,
       "Google's free checks for this month are used up; an admin can link billing in Google "
       "Cloud, or switch the check (over-QUOTA)",
       1,
       false,
       true},
      {"quota in a code is a rejection for turnstile",
       false,
       kGoodTurnstileToken,
       {json_reply(R"({"success":false,"error-codes":["quota"]})")},
       1,
       &auth::kChallengeFailed,
       "",
       0},
      {"a refused secret is unavailable",
       false,
       kGoodTurnstileToken,
       {json_reply(R"({"success":false,"error-codes":["invalid-input-secret"]})")},
       1,
       &auth::kChallengeUnavailable,
       "could not reach Cloudflare to check that you are not a bot; try again in a minute (the "
       "secret key was refused: invalid-input-secret)",
       0},
      {"a broken code is unavailable",
       true,
       kGoodRecaptchaToken,
       {json_reply(R"({"success":false,"error-codes":["bad-request"]})")},
       1,
       &auth::kChallengeUnavailable,
       "",
       1},
      {"recaptcha duplicate after a retry is unavailable",
       true,
       kGoodRecaptchaToken,
       {json_reply("", 500),
        json_reply(R"({"success":false,"error-codes":["timeout-or-duplicate"]})")},
       2,
       &auth::kChallengeUnavailable,
       "could not reach Google to check that you are not a bot; try again in a minute "
       "(timeout-or-duplicate after a retry)",
       1},
      {"turnstile duplicate after a retry is rejected",
       false,
       kGoodTurnstileToken,
       {json_reply("", 500),
        json_reply(R"({"success":false,"error-codes":["timeout-or-duplicate"]})")},
       2,
       &auth::kChallengeFailed,
       "",
       0},
      {"a body over 64 KiB is tried again",
       false,
       kGoodTurnstileToken,
       {json_reply(std::string(65537, ' '))},
       2,
       &auth::kChallengeUnavailable,
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and meter for each row, so sent and counted are that row's alone and the order
    // of rows doesn't matter.
    httpx::FakeServer srv;
    auto s = std::make_shared<Script>();
    s->replies = c.replies;
    srv.route("POST", "/verify", [s](const httpx::FakeRequest&) { return s->take(); });
    Meter meter(Meter::kFree, std::string(Meter::kKey), nullptr, clock_);
    const std::string url = srv.url("/verify");
    Provider p(c.recaptcha ? recaptcha_spec(url) : turnstile_spec(url), &meter);
    Status st = p.verify_with(ctx_, "secret-key", c.token, "");
    EXPECT_EQ(srv.request_count(), c.sent);
    EXPECT_EQ(meter.count(), c.counted);
    EXPECT_EQ(meter.over_quota(), c.over);
    if (!c.kind) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(*c.kind)) << st.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().message(), c.message);
    }
    const auto* f = st.error().as<Failure>();
    // An error with no Failure detail counts as no_result false, which is what a row that leaves
    // the field out expects.
    EXPECT_EQ(f && f->no_result, c.no_result);
  }
}

TEST_F(ProviderTest, TheFormCarriesOnlyWhatItShould) {
  // The first reply says success in its body but has status 503, so the second request shows that
  // the status is judged before the body.
  script({json_reply(R"({"success":true})", 503), json_reply(R"({"success":true})")});
  Provider t = make(turnstile());
  ASSERT_TRUE(t.verify_with(ctx_, "s3cret&=", "  " + kGoodTurnstileToken + " ", "192.0.2.7"));
  auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // Keys in order, the token trimmed, the secret escaped.
  EXPECT_TRUE(reqs[0].body.starts_with("idempotency_key="));
  auto form = form_of(reqs[0].body);
  EXPECT_EQ(form["remoteip"], "192.0.2.7");
  EXPECT_EQ(form["response"], kGoodTurnstileToken);
  // form_of doesn't decode, so & shows as %26 and = as %3D. Left unescaped, the & would have split
  // the secret into two fields.
  EXPECT_EQ(form["secret"], "s3cret%26%3D");
  // The retry keeps the check's key.
  EXPECT_EQ(form_of(reqs[1].body)["idempotency_key"], form["idempotency_key"]);
  EXPECT_EQ(form["idempotency_key"].size(), 36u);
  // Groups of 8 and 4 digits with their hyphens fill places 0 to 13, so place 14 is the version
  // digit.
  EXPECT_EQ(form["idempotency_key"][14], '4');

  ASSERT_TRUE(t.verify_with(ctx_, "s", kGoodTurnstileToken, ""));
  // Requests 0 and 1 were the first check and its retry, so 2 belongs to the next check, which
  // must have a new key and, with an empty address, no remoteip.
  auto third = form_of(srv_.requests().at(2).body);
  EXPECT_NE(third["idempotency_key"], form["idempotency_key"]);
  EXPECT_FALSE(third.contains("remoteip"));

  Provider r = make(recaptcha());
  ASSERT_TRUE(r.verify_with(ctx_, "s", kGoodRecaptchaToken, ""));
  // The whole body is compared, so an extra field such as remoteip or idempotency_key would fail
  // here. response comes before secret because the form is a sorted map.
  EXPECT_EQ(srv_.requests().back().body, "response=" + kGoodRecaptchaToken + "&secret=s");
}

TEST_F(ProviderTest, CheckSecretUsesTheProbe) {
  struct Case {
    const char* reply;
    const Sentinel* kind;
  };
  // The probe's token is not a real answer, so a complaint about the token means that the secret
  // was accepted. A refused secret has its own kind, and an internal error counts as unavailable.
  const Case cases[] = {
      {R"({"success":false,"error-codes":["invalid-input-response"]})", nullptr},
      {R"({"success":false,"error-codes":["invalid-input-secret"]})", &kBadSecret},
      {R"({"success":false,"error-codes":["internal-error"]})", &auth::kChallengeUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    script({json_reply(c.reply)});
    Provider t = make(turnstile());
    Status st = t.check_secret(ctx_, "0x4AAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(form_of(srv_.requests().back().body)["response"], "XXXX.DUMMY.TOKEN.XXXX");
    if (!c.kind) {
      EXPECT_TRUE(st.has_value());
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(*c.kind));
    // The secret never shows in what the check says.
    EXPECT_EQ(st.error().message().find("0x4AAAA"), std::string::npos);
  }
  script({json_reply(R"({"success":false,"error-codes":["invalid-input-secret"]})")});
  // The turnstile checks above used the same meter_, so the count of 1 at the end also shows that
  // they added nothing.
  Provider r = make(recaptcha());
  auto st = r.check_secret(ctx_, "s");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(public_text(st.error()),
            "the secret key was refused by Google; copy the legacy secret key again from the key's "
            "Integration tab in Google Cloud");
  EXPECT_EQ(meter_.count(), 1);  // the probe counts on a metered provider
}

// The reply is read as it streams; the tree form (mentions_quota over the
// decoded reply) is the reference for the quota rule, so the two can never
// drift apart on the cases that matter.
TEST(ParseReply, ShapesCodesAndQuotaMentions) {
  struct Case {
    const char* body;
    bool usable;
    bool success;
    std::vector<std::string> codes;
    bool quota;
  };
  const Case cases[] = {
      {R"({"success":true})", true, true, {}, false},
      {R"({"success":false,"error-codes":["invalid-input-response"]})",
       true,
       false,
       {"invalid-input-response"},
       false},
      {R"({"error-codes":["a","b"]})", true, false, {"a", "b"}, false},
      {R"({"succ\u0065ss":true,"note":"qu\u006fta left: 3"})", true, true, {}, true},
      {R"({"success":false,"error-codes":["QUOTA-exceeded"]})",
       true,
       false,
       {"QUOTA-exceeded"},
       true},
      {R"({"success":true,"quotaLeft":0})", true, true, {}, true},
      {R"({"success":true,"extra":{"deep":[1,{"x":"the Quota"}]}})", true, true, {}, true},
      // The echoed members say what the site sent, not what the provider means.
      {R"({"success":true,"hostname":"quota.example.org"})", true, true, {}, false},
      {R"({"action":{"quota":["quota"]},"success":true,"apk_package_name":"org.quota"})",
       true,
       true,
       {},
       false},
      // ...at the top level only.
      {R"({"success":true,"extra":{"hostname":"quota"}})", true, true, {}, true},
      {R"({"success":true,"error-codes":[]})", true, true, {}, false},
      // Not usable.
      {R"({"error-codes":[]})", false, false, {}, false},
      {R"({"success":"true"})", false, false, {}, false},
      {R"({"success":null})", false, false, {}, false},
      {R"({"success":[true]})", false, false, {}, false},
      {R"({"success":true,"error-codes":"x"})", false, false, {}, false},
      {R"({"success":true,"error-codes":[1]})", false, false, {}, false},
      {R"({"success":true,"error-codes":[["x"]]})", false, false, {}, false},
      {R"({"success":true,"error-codes":{"a":"b"}})", false, false, {}, false},
      {R"([{"success":true}])", false, false, {}, false},
      {R"("success")", false, false, {}, false},
      {R"({"success":true} x)", false, false, {}, false},
      {R"({"success":true)", false, false, {}, false},
      {"", false, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_reply(c.body);
    // Must stop the test on a mismatch, because the lines below read the Reply out of the result.
    ASSERT_EQ(r.has_value(), c.usable);
    if (!c.usable) continue;
    EXPECT_EQ(r->success, c.success);
    EXPECT_EQ(r->error_codes, c.codes);
    EXPECT_EQ(r->quota, c.quota);
    EXPECT_EQ(r->quota, mentions_quota(*json::parse(c.body)));
  }
}

// The provider's sentence wins, then the kind's text. In the first case the error's message also
// holds the cause in brackets, which must not show here. The Internal error is none of the kinds
// public_text looks for, so it falls through to its own message.
TEST(PublicText, ProviderSentenceThenKind) {
  EXPECT_EQ(public_text(failure(auth::kChallengeFailed, "", "invalid-input-response")),
            "the check that you are not a bot did not pass; try it again");
  EXPECT_EQ(public_text(Error(auth::kChallengeOverQuota)),
            "the free checks for this month are used up: could not check that you are not a bot; "
            "try again in a minute");
  EXPECT_EQ(public_text(failure(auth::kChallengeOverQuota, "Google's sentence", "q")),
            "Google's sentence");
  EXPECT_EQ(public_text(Error(ErrorKind::Internal, "other")), "other");
  EXPECT_TRUE(unavailable(Error(auth::kChallengeOverQuota)));
}

// valid_key asks whether a provider accepts the shape, recognizes whether it looks like its own,
// so turnstile accepts a recaptcha-shaped key without recognizing it. The good recaptcha key has 2
// + 38 = 40 characters; 2 + 37 is one short, and 2 + 37 + 1 has the length but ends in a plus
// sign.
TEST(KeyShapes, EachProviderKnowsItsOwn) {
  const Provider t(turnstile_spec(), nullptr);
  const Provider r(recaptcha_spec(), nullptr);
  const std::string recaptcha_key = "6L" + std::string(38, 'a');
  EXPECT_TRUE(t.valid_key("0x4AAAAAAAB"));
  EXPECT_TRUE(t.recognizes("0x4AAAAAAAB"));
  EXPECT_TRUE(t.valid_key(recaptcha_key));
  EXPECT_FALSE(t.recognizes(recaptcha_key));
  EXPECT_FALSE(t.valid_key("short"));
  EXPECT_TRUE(r.recognizes(recaptcha_key));
  EXPECT_FALSE(r.valid_key("6L" + std::string(37, 'a')));
  EXPECT_FALSE(r.valid_key("6L" + std::string(37, 'a') + "+"));
}

// A store whose reads and writes fail while `failing` is above zero.
class FlakyStore final : public KeyStore {
 public:
  Result<std::string> get(const Context&, std::string_view key,
                          std::string_view fallback) const override {
    std::lock_guard lock(mu);
    // Each call uses up one failure, so failing = 1 breaks just the next call and the one after it
    // works.
    if (failing > 0) {
      --failing;
      return fail(ErrorKind::Unavailable, "database is locked");
    }
    auto it = values.find(std::string(key));
    return it == values.end() ? std::string(fallback) : it->second;
  }
  Status set(const Context&, std::string_view key, std::string_view value) const override {
    std::lock_guard lock(mu);
    if (failing > 0) {
      --failing;
      return fail(ErrorKind::Unavailable, "database is locked");
    }
    ++writes;
    values[std::string(key)] = std::string(value);
    return ok();
  }
  Status set_many(const Context& ctx, const std::map<std::string, std::string>& v) const override {
    // mu isn't held here: set locks it for each entry, and one thread can't lock a std::mutex
    // twice. The first failure ends the loop and leaves the earlier entries written.
    for (const auto& [k, x] : v) TRY(set(ctx, k, x));
    return ok();
  }
  mutable std::mutex mu;
  mutable int failing = 0;
  mutable int writes = 0;
  mutable std::map<std::string, std::string> values;
};

TEST(MeterTest, CountsMonthsAndSavesWhenChanged) {
  // One minute before the month ends, so the two-minute step further down lands in the next month.
  testing::FakeClock clock(Time::from_civil(2026, 3, 31, 23, 59, 0));
  FlakyStore store;
  Meter m(10000, std::string(Meter::kKey), &store, clock);
  ASSERT_TRUE(m.load({}));
  EXPECT_EQ(m.count(), 0);
  m.add();
  m.add();
  ASSERT_TRUE(m.flush({}));
  EXPECT_EQ(store.values["auth.recaptcha.checks"], "2026-03 2");
  ASSERT_TRUE(m.flush({}));
  EXPECT_EQ(store.writes, 1);  // nothing changed, nothing written

  // A failed save keeps the count for the next flush.
  m.add();
  // The first flush fails and uses up the failure; the second must still see an unsaved change and
  // write 3.
  store.failing = 1;
  EXPECT_FALSE(m.flush({}));
  ASSERT_TRUE(m.flush({}));
  EXPECT_EQ(store.values["auth.recaptcha.checks"], "2026-03 3");

  // A new month starts from one and reads the old month as zero.
  clock.advance(std::chrono::minutes(2));
  EXPECT_EQ(m.count(), 0);
  m.add();
  ASSERT_TRUE(m.flush({}));
  EXPECT_EQ(store.values["auth.recaptcha.checks"], "2026-04 1");
}

TEST(MeterTest, LoadReadsOnlyThisMonth) {
  struct Case {
    std::string stored;
    bool ok;
    int64_t count;
  };
  // A saved count from another month is no error and reads as 0. A missing number, a non-number
  // and a negative one are errors, and the count is then 0 too.
  const Case cases[] = {
      {"", true, 0},         {"2026-03 412", true, 412}, {"2026-02 9000", true, 0},
      {"2026-03", false, 0}, {"2026-03 x", false, 0},    {"2026-03 -1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    testing::FakeClock clock(Time::from_civil(2026, 3, 5));
    FlakyStore store;
    if (!c.stored.empty()) store.values["auth.recaptcha.checks"] = c.stored;
    Meter m(10000, std::string(Meter::kKey), &store, clock);
    auto st = m.load({});
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "saved check count " + quote(c.stored));
    }
    EXPECT_EQ(m.count(), c.count);
  }
}

// 80 percent of 10000 is 8000, and that count itself is already scarce. With an allowance of 0
// even 100000 isn't scarce.
TEST(MeterTest, ScarceAtEightyPercent) {
  EXPECT_FALSE(scarce_count(7999, 10000));
  EXPECT_TRUE(scarce_count(8000, 10000));
  EXPECT_FALSE(scarce_count(100000, 0));
}

class GateTest : public ::testing::Test {
 protected:
  // Each object is built on the one before it: the queries on the pool, the store on the queries,
  // the keys on the store. An ASSERT that fails here ends the setup, and the test body is then not
  // run.
  void SetUp() override {
    auto p = db::open_busy(dir_.file("vellumcast.db"), std::chrono::seconds(5));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    pool_ = std::move(*p);
    ASSERT_TRUE(db::migrate(ctx_, *pool_).has_value());
    q_ = std::make_unique<db::Queries>(*pool_);
    store_ = std::make_unique<settings::Store>(*q_);
    keys_ = std::make_unique<SettingsKeys>(*store_);
  }
  // Each provider has its own path, so a test can tell from the route which one was asked. Both
  // count on the fixture's meter.
  std::unique_ptr<Gate> gate(GateOptions o = {}) {
    std::vector<std::unique_ptr<Provider>> ps;
    ps.push_back(std::make_unique<Provider>(turnstile_spec(srv_.url("/t")), &meter_));
    ps.push_back(std::make_unique<Provider>(recaptcha_spec(srv_.url("/r")), &meter_));
    return std::make_unique<Gate>(std::move(ps), o);
  }

  // Members are destroyed in reverse order, so keys_, store_, q_ and pool_ go, in that order,
  // before the folder that holds the database.
  testing::TempDir dir_;
  Context ctx_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<db::Queries> q_;
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<SettingsKeys> keys_;
  httpx::FakeServer srv_;
  testing::FakeClock clock_;
  Meter meter_{Meter::kFree, std::string(Meter::kKey), nullptr, clock_};
};

TEST_F(GateTest, LoadPrefersTurnstileAndSaveClearsTheOther) {
  // Both providers have a full pair of keys, the case in which load must choose one and name the
  // other as ignored.
  ASSERT_TRUE(store_->set_many(ctx_, {{"auth.turnstile.site_key", "ts-site"},
                                      {"auth.turnstile.secret_key", "ts-secret"},
                                      {"auth.recaptcha.site_key", "rc-site"},
                                      {"auth.recaptcha.secret_key", "rc-secret"}}));
  auto g = gate();
  auto ignored = g->load(ctx_, *keys_);
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ(*ignored, std::vector<std::string>{"recaptcha"});
  EXPECT_EQ(g->keys().provider->name(), "turnstile");
  EXPECT_EQ(g->keys().secret, "ts-secret");
  EXPECT_TRUE(g->required());

  ASSERT_TRUE(g->save(ctx_, *keys_, g->provider("recaptcha"), "rc2", "rc2-secret"));
  EXPECT_EQ(*store_->get(ctx_, "auth.turnstile.site_key", "gone"), "gone");
  EXPECT_EQ(*store_->get(ctx_, "auth.turnstile.secret_key", "gone"), "gone");
  EXPECT_EQ(*store_->get(ctx_, "auth.recaptcha.secret_key", ""), "rc2-secret");
  EXPECT_EQ(g->keys().provider->name(), "recaptcha");

  // An empty site key turns it off and forgets every key.
  ASSERT_TRUE(g->save(ctx_, *keys_, g->provider("recaptcha"), "", ""));
  EXPECT_FALSE(g->required());
  EXPECT_EQ(*store_->get(ctx_, "auth.recaptcha.site_key", "gone"), "gone");
}

TEST_F(GateTest, EmptySecretOrDisabledAsksNoCheck) {
  // No route is set on srv_, and the request count of 0 shows that verify doesn't even try.
  auto g = gate();
  g->set(g->provider("turnstile"), "site", "");
  EXPECT_FALSE(g->required());
  EXPECT_TRUE(g->verify(ctx_, "", ""));  // off: success without asking
  EXPECT_EQ(srv_.request_count(), 0u);

  // The other way to be off: a full pair of keys is installed, but disabled makes on() null and
  // required() false.
  auto d = gate({.fixed = true, .disabled = true});
  d->set(d->provider("turnstile"), "site", "secret");
  EXPECT_EQ(d->keys().provider->name(), "turnstile");  // installed, but off
  EXPECT_FALSE(d->required());
  EXPECT_EQ(d->on(), nullptr);
  EXPECT_TRUE(d->verify(ctx_, "", ""));
}

TEST_F(GateTest, VerifyUsesTheInstalledSecret) {
  srv_.route("POST", "/t",
             json_reply(R"({"success":false,"error-codes":["invalid-input-response"]})"));
  auto g = gate();
  g->set(g->provider("turnstile"), "site", "the-secret");
  // The token has a good shape, as otherwise it would not be sent and there would be no request to
  // read the secret from.
  auto st = g->verify(ctx_, kGoodTurnstileToken, "");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(auth::kChallengeFailed));
  EXPECT_EQ(form_of(srv_.requests().at(0).body)["secret"], "the-secret");
}

TEST_F(GateTest, LoadErrorLeavesTheKeys) {
  FlakyStore flaky;
  auto g = gate();
  g->set(g->provider("turnstile"), "site", "secret");
  // Makes load's first read fail. The keys set by hand above must survive it, so a store that
  // can't be read doesn't switch the check off.
  flaky.failing = 1;
  EXPECT_FALSE(g->load(ctx_, flaky).has_value());
  EXPECT_EQ(g->keys().secret, "secret");
}

}  // namespace
}  // namespace vc::challenge
