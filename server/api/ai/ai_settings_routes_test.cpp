// The AI settings pages over HTTP: the admin's and a person's own, with the
// real AI core on the fixture's database, the key store on disk, the fake
// model server through the real HTTP client, the real sign-in and
// confirmation, and a guard whose admin network is 192.168.0.0/16.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "ai/core/core.h"
#include "ai/fake_models.h"
#include "api/ai/ai_settings_routes.h"
#include "api/signed_in_frame.h"
#include "db/queries.h"
#include "netguard/guard.h"

namespace vc::api {
namespace {

using testing::run;
using testing::Sent;
using testing::TestRequest;

// Replies may show only its last four characters, 6789. Some request bodies below spell the key
// out again, so a change here must be made there too, or the searches for this constant would look
// for a string nobody sent.
constexpr std::string_view kServerKey = "sk-test-123456789";
// The person's key, sent as a google one. Its ending, 4321, differs from the server key's, so
// last4 tells which of the two a page shows.
constexpr std::string_view kOwnKey = "AIza-own-key-of-kid-4321";

// The account routes' link to the AI core, as the server makes it.
class CoreKeys final : public AiKeys {
 public:
  // Shares ownership, so the core lives as long as the frame that holds this link.
  explicit CoreKeys(std::shared_ptr<ai::Core> core) : core_(std::move(core)) {}
  Status forget_key(const Context& ctx, int64_t user_id) override {
    return core_->forget_key(ctx, user_id);
  }

 private:
  std::shared_ptr<ai::Core> core_;
};

// Puts a whole server behind send(): SetUp makes the key store, provider client, core and two
// accounts, then build() wires them into a frame. Tests drive it over HTTP and look behind the
// replies through q_, records() and files(). gtest makes a new fixture for each test, so nothing
// saved in one reaches the next.
class AiSettingsRoutesTest : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    // Runs first because the steps below use what the base holds, such as q_ and the accounts.
    SignedInFrame::SetUp();
    auto keys = ai::KeyStore::open(dir_.file("ai-keys"));
    // A fatal failure here ends SetUp and skips the test body, so the dereference below is reached
    // only with an open store.
    ASSERT_TRUE(keys.has_value());
    keys_ = std::move(*keys);
    provider_ = std::make_unique<ai::ProviderClient>(
        ai::ProviderOptions{.openai_url = fake_.openai_url(),
                            .google_url = fake_.google_url(),
                            .pause = std::chrono::milliseconds(1)});
    // The core gets the key store, the provider client and the clock as plain pointers and owns
    // none of them: the fixture must keep them alive for as long as the core is used.
    core_ = std::make_shared<ai::Core>(ai::CoreOptions{.queries = *q_,
                                                       .keys = keys_.get(),
                                                       .provider = provider_.get(),
                                                       .log = recorded_.first,
                                                       .clock = &clock_});
    // The calls fill in the tokens as well as returning the ids. Both accounts live in the
    // database and not in the frame, so they outlast a later build().
    admin_ = account("Owner", true, admin_token_);
    kid_ = account("Kid", false, kid_token_);
    build(core_);
  }
  // Makes the frame, with the AI core or, given null, without one. Calling it again replaces the
  // frame but keeps the database, accounts, tokens and log recorder, so a test can go on with the
  // same people on a server without AI.
  void build(std::shared_ptr<ai::Core> core) {
    Deps d = deps();
    d.net = std::shared_ptr<netguard::Guard>(
        netguard::Guard::New({*netguard::Prefix::parse("127.0.0.1/32")},
                             {*netguard::Prefix::parse("192.168.0.0/16")}, {}));
    // Without a core, the set's AI stand-ins: the AI of a server that has
    // none set up.
    d.ai_gateway = ai_off();
    d.ai_core = ai_setup_off();
    if (core) {
      d.ai_gateway = core;
      d.ai_keys = std::make_shared<CoreKeys>(core);
      // Moved last: the two lines above still copy the pointer, which is empty after the move.
      d.ai_core = std::move(core);
    }
    d.log = recorded_.first;
    frame_ = std::make_unique<Frame>(New(std::move(d)));
  }
  Sent send(std::string method, const std::string& target, const std::string& token,
            std::string body = "", bool away = false) {
    TestRequest r{.method = std::move(method), .target = target, .body = std::move(body)};
    r.headers = {{"Host", "media.example.org"},
                 {"X-Forwarded-For", away ? "8.8.8.8" : "192.168.1.7"},
                 {"X-Forwarded-Proto", "https"},
                 {"Content-Type", "application/json"}};
    // An empty token sends no Authorization header at all, which is how a table row asks as
    // someone signed out.
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    return run(frame_->router->handler(), r);
  }
  // The reply's detail text, or "" when the body is no object or has no such string. A reply of
  // the wrong shape then fails the comparison and prints its body. The text is copied out because
  // d points into the local v.
  std::string detail(const Sent& s) {
    const json::value v = s.json();
    const json::value* d = v.is_object() ? v.as_object().if_contains("detail") : nullptr;
    return d && d->is_string() ? std::string(d->as_string()) : "";
  }
  // Returns the whole problem type, not just its last part, so callers compare with ends_with:
  // "confirm-password" matches however the type begins.
  std::string slug(const Sent& s) {
    const json::value v = s.json();
    const json::value* t = v.is_object() ? v.as_object().if_contains("type") : nullptr;
    return t && t->is_string() ? std::string(t->as_string()) : "";
  }
  // A saved key has two halves, a row counted here and a file counted by files(). Tests of a
  // removal check both, since either could be left behind without the other.
  int64_t records() { return q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM ai_keys").value(); }
  size_t files() {
    // Counts every entry in the directory, whatever its name, so a leftover temporary file would
    // show up as well.
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.file("ai-keys")))
      ++n;
    return n;
  }
  // The body that turns on ask and recap with an openai key. Doubled braces are fmt's escape for
  // single ones. The extra text goes in just before the last brace, so it has to begin with a
  // comma, as in ,"limit":{...}. The key is put in unescaped and must hold no quote or backslash.
  std::string turn_on_body(std::string_view key, std::string_view extra = "") {
    return fmt::format(R"({{"features":["ask","recap"],"key":{{"provider":"openai","key":"{}",)"
                       R"("model":"gpt-6.3-astra"}},"ownKeysAllowed":true{}}})",
                       key, extra);
  }
  // Nothing the log holds names either key.
  void expect_no_key_in_log() {
    for (const auto& r : recorded_.second->records()) {
      std::string all = r.message;
      // Joins the message and its string attributes with spaces. Neither key contains a space, so
      // two neighbouring pieces can't make up a match between them. Attributes of other types are
      // passed over.
      for (const auto& a : r.attrs)
        if (const auto* s = std::get_if<std::string>(&a.value)) all += " " + *s;
      EXPECT_EQ(all.find(kServerKey), std::string::npos) << all;
      EXPECT_EQ(all.find(kOwnKey), std::string::npos) << all;
    }
  }

  // Members are destroyed in reverse order, so this order matters: the frame goes before the core,
  // and the core before the provider client and key store it points to. The fake server goes last
  // of these.
  ai::FakeModels fake_;
  std::unique_ptr<ai::KeyStore> keys_;
  std::unique_ptr<ai::ProviderClient> provider_;
  std::shared_ptr<ai::Core> core_;
  std::unique_ptr<Frame> frame_;
  // The logger is handed to both the core and each frame, and the recorder beside it reads back
  // what either wrote, across a second build() too.
  std::pair<log::Logger, std::shared_ptr<vc::testing::LogRecorder>> recorded_ =
      vc::testing::LogRecorder::make();
  int64_t admin_ = 0, kid_ = 0;
  std::string admin_token_, kid_token_;
};

TEST(AiSettingsMoneyTest, CostsAreRoundedToCents) {
  // The two halves show the direction of rounding: 0.125 is 12.5 cents and becomes 13, where
  // rounding half to even would give 12, and 0.005 is half a cent and becomes a whole one. 1.994
  // is 199.4 cents and drops to 199.
  const std::pair<double, double> cases[] = {{0.125, 0.13}, {0.004, 0},    {0.005, 0.01},
                                             {22.5, 22.5},  {1.994, 1.99}, {0, 0}};
  for (const auto& [usd, want] : cases) {
    SCOPED_TRACE(usd);
    EXPECT_DOUBLE_EQ(cents(usd), want);
  }
}

// The AI core's use and account records are what the pages receive: the
// cost under costUsd in whole cents, a total without its feature, the
// account's admin flag under isAdmin.
TEST(AiSettingsRecordsTest, TheCoresRecordsAsThePagesReadThem) {
  // A cost that isn't whole cents, so 1.99 in the results proves the rounding took place in the
  // row, in the month's features and in its total.
  const ai::UseRow scene{.feature = "scene", .times = 2, .tokens = 70, .cost = 1.994};
  // The encoded text is compared whole, so the order of fields counts, and so does what is left
  // out: a row without a cost has no costUsd, not a 0, while flags left at their default, such as
  // limited, are still written as false.
  const struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"a priced row", json::encode(ai_use_row(scene)),
       R"({"feature":"scene","times":2,"tokens":70,"costUsd":1.99})"},
      {"an unpriced total", json::encode(ai_use_row({.times = 1, .tokens = 5})),
       R"({"times":1,"tokens":5})"},
      {"a month", json::encode(ai_use({.month = "2026-05", .features = {scene}, .total = scene})),
       R"({"month":"2026-05","features":[{"feature":"scene","times":2,"tokens":70,)"
       R"("costUsd":1.99}],"total":{"feature":"scene","times":2,"tokens":70,"costUsd":1.99}})"},
      {"an account",
       json::encode(ai::PersonView{.id = 3, .name = "Kid", .admin = true, .access = "own"}),
       R"({"id":3,"name":"Kid","isAdmin":true,"limited":false,"access":"own","ownKey":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Three stages: a core that is present but never turned on, then a server without a core for the
// admin, then the same server for a person. No row turns AI on, so the rows of a table don't
// depend on one another.
TEST_F(AiSettingsRoutesTest, RefusalsComeInTheirOrder) {
  struct Case {
    std::string name;
    std::string method, target, token, body;
    bool away;
    int status;
    std::string words;  // the detail, or the problem type's end
  };
  const std::string on = turn_on_body(kServerKey);
  // Pairs of rows show which refusal wins. Removing the key from away gives 403 confirm-password,
  // and the same request from home gets as far as 404 for the missing key. A key check by the
  // admin passes from away and with AI off, while a person's own is refused while AI is off.
  const Case with_core[] = {
      {"a member on the admin's page", "GET", "/api/settings/ai", "kid", "", false, 403, ""},
      {"unconfirmed away from home", "POST", "/api/settings/ai/on", "admin", on, true, 403,
       "confirm-password"},
      {"removing unconfirmed away", "DELETE", "/api/settings/ai/key", "admin", "", true, 403,
       "confirm-password"},
      {"checking needs no confirmation and no AI on", "POST", "/api/settings/ai/key/check", "admin",
       R"({"provider":"openai","key":"sk-test-123456789"})", true, 200, ""},
      {"saving the server's key while off", "PUT", "/api/settings/ai/key", "admin",
       R"({"provider":"openai","key":"sk-test-123456789","model":"gpt-6.3-astra"})", false, 409,
       "AI features are off on this server: turn them on first"},
      {"updating while off", "PUT", "/api/settings/ai", "admin", R"({"ownKeysAllowed":false})",
       false, 409, "AI features are off on this server: turn them on first"},
      {"no server key", "DELETE", "/api/settings/ai/key", "admin", "", false, 404,
       "there is no saved key"},
      {"no such account", "GET", "/api/users/999/ai", "admin", "", false, 404, "user not found"},
      {"a month outside the calendar", "GET", "/api/settings/ai/use?month=2026-13", "admin", "",
       false, 422, "Give the month as YYYY-MM, such as 2026-12."},
      {"a person's key check while off", "POST", "/api/me/ai/key/check", "kid",
       R"({"provider":"openai","key":"sk-test-123456789"})", false, 403, "ai-unavailable"},
      {"signed out", "GET", "/api/me/ai", "", "", false, 401, "sign in required"},
  };
  // A row names its sender as "admin" or "kid", and this puts in the real token. Any other text
  // goes out as it stands, so "" means signed out.
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    const std::string& token =
        c.token == "admin" ? admin_token_ : (c.token == "kid" ? kid_token_ : c.token);
    const Sent s = send(c.method, c.target, token, c.body, c.away);
    EXPECT_EQ(s.status, c.status) << s.body;
    // The wanted words may be the exact detail or the end of the problem type. Rows with empty
    // words check the status alone.
    if (!c.words.empty()) {
      EXPECT_TRUE(detail(s) == c.words || slug(s).ends_with(c.words)) << s.body;
    }
    EXPECT_EQ(s.body.find(kServerKey), std::string::npos);
  };
  for (const auto& c : with_core) check(c);

  // From here there is no core. The check lambda still works because send() reads frame_ at each
  // call, and the tokens still work because the accounts are in the database.
  build(nullptr);
  // The same body is sent twice to turn AI on: from away it stops at the confirmation with 403,
  // and from home it reaches the missing service and gets 503. Swapping those two checks would
  // break the first row.
  const Case without[] = {
      {"the admin's page", "GET", "/api/settings/ai", "admin", "", false, 503,
       "AI features aren't set up on this server"},
      {"confirmation first", "POST", "/api/settings/ai/on", "admin", on, true, 403,
       "confirm-password"},
      {"then the missing service", "POST", "/api/settings/ai/on", "admin", on, false, 503,
       "AI features aren't set up on this server"},
      {"a person's change", "PUT", "/api/me/ai", "kid", R"({"switches":{}})", false, 403,
       "ai-unavailable"},
  };
  for (const auto& c : without) check(c);
  // Every other page of the admin's answers the same refusal.
  const std::string no_ai = "AI features aren't set up on this server";
  const std::string key = R"({"provider":"openai","key":"sk-test-123456789"})";
  // These rows are sent from home, so a request to confirm the password can't come before the 503
  // they look for.
  const Case every_admin_page[] = {
      {"turning off", "POST", "/api/settings/ai/off", "admin", "", false, 503, no_ai},
      {"updating", "PUT", "/api/settings/ai", "admin", R"({"ownKeysAllowed":false})", false, 503,
       no_ai},
      {"checking a key", "POST", "/api/settings/ai/key/check", "admin", key, false, 503, no_ai},
      {"saving the key", "PUT", "/api/settings/ai/key", "admin",
       R"({"provider":"openai","key":"sk-test-123456789","model":"gpt-6.3-astra"})", false, 503,
       no_ai},
      {"the key's models", "GET", "/api/settings/ai/key/models", "admin", "", false, 503, no_ai},
      {"another model", "PUT", "/api/settings/ai/key/model", "admin", R"({"model":"m"})", false,
       503, no_ai},
      {"checking the key again", "POST", "/api/settings/ai/key/recheck", "admin", "", false, 503,
       no_ai},
      {"removing the key", "DELETE", "/api/settings/ai/key", "admin", "", false, 503, no_ai},
      {"the month's use", "GET", "/api/settings/ai/use", "admin", "", false, 503, no_ai},
      {"one person's access", "GET", "/api/users/1/ai", "admin", "", false, 503, no_ai},
      {"setting it", "PUT", "/api/users/1/ai", "admin", R"({"access":"none"})", false, 503, no_ai},
  };
  for (const auto& c : every_admin_page) check(c);
  // A person's own key and Tonight are off for them, not a missing service:
  // the settings' Off form refuses them as AI off, never 503.
  const std::string mine = R"({"provider":"openai","key":"sk-test-123456789","model":"m"})";
  // Removing a key that was never saved gives 403 here and not 404: without a core, AI being off
  // for the person is the answer before any question of a saved key.
  const Case every_own_page[] = {
      {"checking their key", "POST", "/api/me/ai/key/check", "kid", key, false, 403,
       "ai-unavailable"},
      {"saving it", "PUT", "/api/me/ai/key", "kid", mine, false, 403, "ai-unavailable"},
      {"its models", "GET", "/api/me/ai/key/models", "kid", "", false, 403, "ai-unavailable"},
      {"another model", "PUT", "/api/me/ai/key/model", "kid", R"({"model":"m"})", false, 403,
       "ai-unavailable"},
      {"checking it again", "POST", "/api/me/ai/key/recheck", "kid", "", false, 403,
       "ai-unavailable"},
      {"removing it", "DELETE", "/api/me/ai/key", "kid", "", false, 403, "ai-unavailable"},
      {"turning Tonight on", "PUT", "/api/me/ai", "kid", R"({"switches":{"tonight":true}})", false,
       403, "ai-unavailable"},
      {"or through its own route", "PUT", "/api/me/tonight", "kid", R"({"on":true})", false, 403,
       "ai-unavailable"},
  };
  for (const auto& c : every_own_page) check(c);
  // Reading the page still succeeds, unlike the changes above: the person gets state off and an
  // empty list of switches, not an error.
  const Sent page = send("GET", "/api/me/ai", kid_token_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json().at("state"), "off");
  EXPECT_TRUE(page.json().at("switches").as_array().empty());
}

TEST_F(AiSettingsRoutesTest, TurningOnWithARefusedKeyChangesNothing) {
  // The fake's refusal echoes the key; no reply or log line may.
  fake_.set_script({.refused = {std::string(kServerKey)}});
  // The body is a complete and valid one, so the provider's refusal of the key is the one thing
  // that stops it.
  const Sent refused = send("POST", "/api/settings/ai/on", admin_token_, turn_on_body(kServerKey));
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(refused.body.find(kServerKey), std::string::npos) << refused.body;
  // Reads the stores directly, not a page: the settings row, the feature switches, the key's
  // record and its file. A key checked after any of these was written would leave a half-made
  // setup.
  EXPECT_EQ(q_->get_ai_settings(ctx_)->enabled, 0);
  EXPECT_TRUE(q_->list_ai_feature_switches(ctx_)->empty());
  EXPECT_EQ(records(), 0);
  EXPECT_EQ(files(), 0u);

  // A key of 600 characters is refused by the frame's validation, which
  // names the field and never the value.
  const std::string long_key(600, 'k');
  // The search is for eight k's and not all 600, so a reply that quotes a shortened key fails too.
  const Sent too_long = send("POST", "/api/settings/ai/on", admin_token_, turn_on_body(long_key));
  EXPECT_EQ(too_long.status, 422);
  EXPECT_EQ(too_long.body.find("kkkkkkkk"), std::string::npos) << too_long.body;
  EXPECT_NE(too_long.body.find("key"), std::string::npos) << too_long.body;
  // AI is still off, yet the person gets 422 and not 403: the body is validated before the AI
  // settings are asked.
  const Sent own_long = send("PUT", "/api/me/ai/key", kid_token_,
                             R"({"provider":"google","model":"m","key":")" + long_key + R"("})");
  EXPECT_EQ(own_long.status, 422);
  EXPECT_EQ(own_long.body.find("kkkkkkkk"), std::string::npos) << own_long.body;
  expect_no_key_in_log();
}

// One server taken through its whole life, each step building on the last: on, updated, a person
// given access, the key changed and removed, then off. Moving a step changes what the later ones
// find.
TEST_F(AiSettingsRoutesTest, TheAdminTurnsOnAndManagesTheServer) {
  fake_.set_script({});
  const Sent on = send("POST", "/api/settings/ai/on", admin_token_, turn_on_body(kServerKey));
  ASSERT_EQ(on.status, 200) << on.body;
  const json::value page = on.json();
  EXPECT_EQ(page.at("on"), true);
  EXPECT_EQ(page.at("key").at("last4"), "6789");
  EXPECT_EQ(page.at("key").at("modelName"), "GPT-6.3 Astra");
  EXPECT_EQ(page.at("key").at("state"), "working");
  // The body names no limit, so these two numbers are the defaults for one left out.
  EXPECT_EQ(page.at("limit").at("monthlyTokens"), 5000000) << "the default limit";
  EXPECT_EQ(page.at("limit").at("sharePercent"), 20);
  // 5,000,000 tokens of the model's price, seven eighths in and one out.
  EXPECT_DOUBLE_EQ(page.at("limit").at("monthlyCostUsd").to_number<double>(), 60);
  EXPECT_TRUE(std::string(page.at("limit").at("until").as_string()).ends_with("Z"))
      << page.at("limit").at("until");
  // Collected in a map, so the order in which the page lists people doesn't matter, but one
  // missing or one too many does.
  std::map<std::string, bool> admins;
  for (const auto& p : page.at("people").as_array())
    admins[std::string(p.at("name").as_string())] = p.at("isAdmin").as_bool();
  EXPECT_EQ(admins, (std::map<std::string, bool>{{"Kid", false}, {"Owner", true}}));
  EXPECT_EQ(page.at("kept").at("recaps"), 0);
  const auto& features = page.at("features").as_array();
  // Later checks use positions in this list: 2 is ask, 3 recap and 4 scene. The body turned on ask
  // and recap alone, so position 0 is off and position 2 is on.
  ASSERT_EQ(features.size(), 6u);
  EXPECT_EQ(features[0].at("feature"), "match");
  EXPECT_EQ(features[0].at("admins"), true);
  EXPECT_EQ(features[0].at("on"), false);
  EXPECT_EQ(features[2].at("on"), true);
  EXPECT_EQ(features[2].at("sends"), "the question, and this server's genres and ratings");
  EXPECT_EQ(features[5].at("sends"),
            "about 150 titles with a line each, the last 30 titles the person watched with how "
            "long ago, and which of their last picks they didn't start");
  EXPECT_EQ(on.body.find(kServerKey), std::string::npos);

  // Switches and the limit; an empty object of features changes none.
  const Sent updated = send("PUT", "/api/settings/ai", admin_token_,
                            R"({"features":{"recap":false,"scene":true},"limit":)"
                            R"({"monthlyTokens":1000,"sharePercent":50}})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json().at("features").at(3).at("on"), false);
  EXPECT_EQ(updated.json().at("features").at(4).at("on"), true);
  EXPECT_EQ(updated.json().at("limit").at("monthlyTokens"), 1000);
  // The estimate follows the limit: 5,000,000 tokens cost 60, so 1,000 cost 60 / 5,000 = 0.012,
  // which is shown as 0.01.
  EXPECT_DOUBLE_EQ(updated.json().at("limit").at("monthlyCostUsd").to_number<double>(), 0.01)
      << "0.012 in whole cents";
  // Scene was turned on by the request before this one and has to stay on, while the own-keys
  // setting in the same body does change.
  const Sent unchanged =
      send("PUT", "/api/settings/ai", admin_token_, R"({"features":{},"ownKeysAllowed":false})");
  ASSERT_EQ(unchanged.status, 200);
  EXPECT_EQ(unchanged.json().at("features").at(4).at("on"), true);
  EXPECT_EQ(unchanged.json().at("ownKeysAllowed"), false);

  // A limited person starts with none; the admin gives them the server's key.
  limit(kid_, admin_, {});
  const Sent before = send("GET", fmt::format("/api/users/{}/ai", kid_), admin_token_);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.json().at("access"), "none");
  EXPECT_EQ(before.json().at("limited"), true);
  const Sent given =
      send("PUT", fmt::format("/api/users/{}/ai", kid_), admin_token_, R"({"access":"server"})");
  ASSERT_EQ(given.status, 200) << given.body;
  EXPECT_EQ(given.json().at("access"), "server");
  EXPECT_EQ(given.json().at("share").at("usedPercent"), 0);
  EXPECT_EQ(
      send("PUT", fmt::format("/api/users/{}/ai", kid_), admin_token_, R"({"access":"everything"})")
          .status,
      422);
  // Read after the refused "everything", so "server" also shows that the bad value didn't replace
  // the access given before it.
  const Sent kid_page = send("GET", "/api/me/ai", kid_token_);
  EXPECT_EQ(kid_page.json().at("state"), "server");
  EXPECT_EQ(kid_page.json().at("serverKey"), true);

  // The key: models, another model, a recheck, then removed.
  const Sent models = send("GET", "/api/settings/ai/key/models", admin_token_);
  ASSERT_EQ(models.status, 200) << models.body;
  EXPECT_FALSE(models.json().at("models").as_array().empty());
  // Only the model is sent: the saved key is used again, and the admin need not enter it. A model
  // the key doesn't offer is refused with 422.
  const Sent moved =
      send("PUT", "/api/settings/ai/key/model", admin_token_, R"({"model":"gpt-6.2-sol"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json().at("key").at("model"), "gpt-6.2-sol");
  EXPECT_EQ(send("PUT", "/api/settings/ai/key/model", admin_token_, R"({"model":"gpt-1"})").status,
            422);
  EXPECT_EQ(send("POST", "/api/settings/ai/key/recheck", admin_token_).status, 200);
  const Sent removed = send("DELETE", "/api/settings/ai/key", admin_token_);
  ASSERT_EQ(removed.status, 200) << removed.body;
  // Without a key the field is gone from the page, not null, so readers must test for its
  // presence.
  EXPECT_FALSE(removed.json().as_object().contains("key"));
  EXPECT_EQ(records(), 0);
  EXPECT_EQ(files(), 0u);

  const Sent off = send("POST", "/api/settings/ai/off", admin_token_);
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.json().at("on"), false);
  // The 1000 comes from the update much earlier in this test, not from the defaults.
  EXPECT_EQ(off.json().at("limit").at("monthlyTokens"), 1000) << "turning off keeps the limit";
  expect_no_key_in_log();
}

// Follows one key through check, save, failure, recovery, a change of model, removal, and removal
// along with the account.
TEST_F(AiSettingsRoutesTest, APersonsOwnKeyFromCheckToRemoval) {
  // Turned on through the core and without a server key. That is why the person starts at "none":
  // own keys are allowed, but there is no key to use yet.
  ASSERT_TRUE(core_->turn_on(
      ctx_, {.features = {"ask", "recap", "scene", "tonight"}, .own_keys_allowed = true}));
  const Sent page = send("GET", "/api/me/ai", kid_token_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json().at("state"), "none");
  EXPECT_EQ(page.json().at("ownKeysAllowed"), true);
  const json::value body = page.json();
  const auto& switches = body.at("switches").as_array();
  ASSERT_EQ(switches.size(), 4u);
  // The person's page says "your question" where the admin's says "the question": the two pages
  // have wordings of their own.
  EXPECT_EQ(switches[0].at("sends"), "your question, and this server's genres and ratings");
  EXPECT_EQ(switches[0].at("notSent"), "titles or what you watched");
  // The server has this feature on, so the false is the person's own starting choice.
  EXPECT_EQ(switches[3].at("on"), false) << "Tonight starts off";
  EXPECT_FALSE(switches[2].as_object().contains("notSent"));

  // One good switch and one that doesn't exist in the same body. The whole body has to be judged
  // before anything is written, or ask would already be off when explain is refused.
  const Sent explain =
      send("PUT", "/api/me/ai", kid_token_, R"({"switches":{"ask":false,"explain":true}})");
  EXPECT_EQ(explain.status, 422);
  EXPECT_EQ(detail(explain), "There is no switch of your own for explain.");
  EXPECT_TRUE(q_->list_ai_user_switches(ctx_, kid_)->empty()) << "nothing of that body is written";

  // A short key after trimming; a key the provider refuses is an answer.
  const Sent spaced =
      send("POST", "/api/me/ai/key/check", kid_token_, R"({"provider":"google","key":"  abc   "})");
  EXPECT_EQ(spaced.status, 422);
  EXPECT_EQ(detail(spaced), "Enter the key, whole.");
  fake_.set_script({.refused = {std::string(kOwnKey)}});
  const Sent refused = send("POST", "/api/me/ai/key/check", kid_token_,
                            fmt::format(R"({{"provider":"google","key":"{}"}})", kOwnKey));
  // A refused key is a successful check with ok false, so the status is 200. Turning on with a
  // refused key, by contrast, is a 422, because there the change itself fails.
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(refused.json().at("ok"), false);
  EXPECT_EQ(refused.json().at("problem"), "refused");
  EXPECT_EQ(refused.body.find(kOwnKey), std::string::npos) << refused.body;

  fake_.set_script({});
  const Sent checked = send("POST", "/api/me/ai/key/check", kid_token_,
                            fmt::format(R"({{"provider":"google","key":"{}"}})", kOwnKey));
  ASSERT_EQ(checked.status, 200);
  EXPECT_EQ(checked.json().at("ok"), true);
  // The check saved nothing, so the key is sent again in full. The use below is still 0 tokens:
  // the checks before it don't count towards the month.
  const Sent saved =
      send("PUT", "/api/me/ai/key", kid_token_,
           fmt::format(R"({{"provider":"google","key":"{}","model":"gemini-4-carbon"}})", kOwnKey));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json().at("state"), "own");
  EXPECT_EQ(saved.json().at("ownKey").at("last4"), "4321");
  EXPECT_EQ(saved.json().at("ownKey").at("providerName"), "Google");
  EXPECT_EQ(saved.body.find(kOwnKey), std::string::npos);
  EXPECT_EQ(saved.json().at("use").at("total").at("tokens"), 0);

  // The provider starts refusing it: the status says failing until a
  // recheck finds it answering again.
  fake_.set_script({.refused = {std::string(kOwnKey)}});
  // A real question straight to the core, which fails because the provider now refuses the key.
  EXPECT_FALSE(core_->ask(ctx_, {.id = kid_}, "ask",
                          {.instructions = "Answer.",
                           .input = "hi",
                           .schema = R"({"type":"object","properties":{}})"}));
  // The recheck itself succeeds with 200 and reports what it found in two places: the key's state
  // is "refused", and the page as a whole is "failing".
  const Sent failing = send("POST", "/api/me/ai/key/recheck", kid_token_);
  ASSERT_EQ(failing.status, 200) << failing.body;
  EXPECT_EQ(failing.json().at("ownKey").at("state"), "refused");
  EXPECT_EQ(failing.json().at("state"), "failing");
  fake_.set_script({});
  const Sent working = send("POST", "/api/me/ai/key/recheck", kid_token_);
  EXPECT_EQ(working.json().at("ownKey").at("state"), "working");
  // The reason for the refusal must go once the key works, or the page would show an old problem
  // beside a working key.
  EXPECT_FALSE(working.json().at("ownKey").as_object().contains("refusal"));

  const Sent moved =
      send("PUT", "/api/me/ai/key/model", kid_token_, R"({"model":"gemini-4-neon"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json().at("ownKey").at("model"), "gemini-4-neon");

  // The admin sees only that the person has a key.
  const Sent admin_page = send("GET", "/api/settings/ai", admin_token_);
  ASSERT_EQ(admin_page.status, 200);
  EXPECT_EQ(admin_page.json().at("kept").at("ownKeys"), 1);
  EXPECT_EQ(admin_page.body.find(kOwnKey), std::string::npos);

  const Sent removed = send("DELETE", "/api/me/ai/key", kid_token_);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(removed.json().as_object().contains("ownKey"));
  EXPECT_EQ(files(), 0u);
  // With AI on, a missing key is a plain 404, unlike the 403 a server without a core gives to the
  // same request.
  const Sent again = send("DELETE", "/api/me/ai/key", kid_token_);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(detail(again), "there is no saved key");

  // Deleting the account removes the key saved again.
  ASSERT_EQ(
      send("PUT", "/api/me/ai/key", kid_token_,
           fmt::format(R"({{"provider":"google","key":"{}","model":"gemini-4-carbon"}})", kOwnKey))
          .status,
      200);
  // Shows that the key is there first, so the 0 after the account is deleted means it was removed.
  EXPECT_EQ(files(), 1u);
  // The account route reaches the AI core through CoreKeys::forget_key, so this also tests that
  // link in build().
  const Sent deleted = send("DELETE", fmt::format("/api/users/{}", kid_), admin_token_);
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(records(), 0);

  // Neither the database file nor the log holds the key.
  std::string bytes;
  // SQLite may hold recent writes in the -wal file until they are copied into the main one, so
  // both are searched. Deleted rows can also leave their bytes in the file, which a query would
  // not show. A suffix with no file adds nothing.
  for (const char* suffix : {"", "-wal"}) {
    std::ifstream in(server_->data_dir() + "/vellumcast.db" + suffix, std::ios::binary);
    bytes += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(bytes.find(kOwnKey), std::string::npos);
  expect_no_key_in_log();
}

}  // namespace
}  // namespace vc::api
