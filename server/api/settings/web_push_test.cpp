/*
 * Drives the Web Push routes and the notification sender end to end against the test database and
 * a fake push service. The fixture hands one Notices object to the router and keeps it at hand, so
 * subscriptions made over HTTP are what check() later works from. Route tests send requests
 * through the router and count table rows; sender tests subscribe a browser, insert arrivals, call
 * check() themselves and read what the fake service received. Pauses and expiry follow the
 * fixture's clock, which the tests advance by hand. Recorded log lines are part of what is
 * expected.
 */
#include "webpush/notices.h"

#include <gtest/gtest.h>

#include "api/settings/web_push_routes.h"
#include "api/signed_in_frame.h"
#include "crypto/crypto.h"
#include "db/time_text.h"
#include "settings/store.h"
#include "webpush/fake_push_service.h"

namespace vc::api {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::Sent;
using testing::TestRequest;

// subscribe() sends this, and the server turns it into the label "Chrome on macOS" when the body
// brings no label.
constexpr std::string_view kChromeOnMac =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// A record's message and its text attributes, to look for what must not be
// logged.
std::string text_of(const log::Record& r) {
  std::string out = r.message;
  // Attributes that hold no string are passed over. A message "m" with the text attribute k = "v"
  // gives "m k=v".
  for (const auto& a : r.attrs)
    if (const auto* s = std::get_if<std::string>(&a.value)) out += " " + a.key + "=" + *s;
  return out;
}

// Two signed-in people and a library, around a push service whose replies each test can choose.
class WebPushRoutes : public testing::SignedInFrame {
 protected:
  // The order matters: the base sets up what the store is built on, make_push() reads both the
  // store and the service, and the router's dependencies carry push_ as a raw pointer, so it has
  // to exist before New.
  void SetUp() override {
    SignedInFrame::SetUp();
    settings::SecretBox::Key key{};
    key.fill(7);
    store_ = std::make_unique<settings::Store>(*q_, settings::SecretBox::from_key(key));
    // The service gets a path for its certificate authority file; make_push() names that file as
    // the one to verify TLS against.
    service_ = std::make_unique<webpush::FakePushService>(dir_.file("ca.pem"));
    push_ = make_push();
    testing::Deps d = deps();
    d.web_push = push_.get();
    frame_ = New(std::move(d));
    ana_ = account("ana", true, ana_token_);
    bo_ = account("bo", false, bo_token_);
    tv_ = library("tv", "/tv");
  }

  // Each call gives a Notices with nothing in memory but the same database, settings and clock,
  // which is how the key test plays a restart.
  std::unique_ptr<webpush::Notices> make_push() {
    return std::make_unique<webpush::Notices>(webpush::NoticesOptions{
        .queries = *q_,
        .settings = *store_,
        .access = limits_.get(),
        .log = recorder_.first,
        .allow = [](std::string_view ip) { return ip == "127.0.0.1"; },
        .lookup = [](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
          // The host name picks the case: push.test resolves to the one address `allow` lets
          // through, inside.test to a private one it doesn't, empty.test to a lookup that succeeds
          // with no address, and other names to a failed lookup.
          if (host == "push.test") return std::vector<std::string>{"127.0.0.1"};
          if (host == "inside.test") return std::vector<std::string>{"10.0.0.1"};
          if (host == "empty.test") return std::vector<std::string>{};
          return fail(ErrorKind::Unavailable, "no such host");
        },
        .tls = {.ca_file = service_->ca_file()},
        .clock = &clock_});
  }

  Sent send(const std::string& method, const std::string& target, const std::string& token,
            std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
    TestRequest r{.method = method, .target = target, .body = std::move(body)};
    // This assignment replaces the whole header list, so it has to come before the caller's
    // headers are appended. An empty token sends no Authorization header at all: a signed-out
    // request.
    if (!token.empty()) r.headers = {{"Authorization", "Bearer " + token}};
    for (auto& h : headers) r.headers.push_back(std::move(h));
    return run(frame_.router->handler(), r);
  }

  std::string subscription(const std::string& endpoint, const webpush::FakeBrowser& b,
                           std::string label = "") {
    // The shape a browser's PushSubscription serializes to, plus an optional label. The label is
    // left out when empty, so the server has to derive one itself.
    json::object o{{"endpoint", endpoint},
                   {"expirationTime", nullptr},
                   {"keys", json::object{{"p256dh", b.p256dh_text()}, {"auth", b.auth_text()}}}};
    if (!label.empty()) o["label"] = label;
    return json::serialize(o);
  }

  Sent subscribe(const std::string& token, const std::string& endpoint,
                 const webpush::FakeBrowser& b) {
    return send("POST", "/api/web-push/subscriptions", token, subscription(endpoint, b),
                {{"User-Agent", std::string(kChromeOnMac)}});
  }

  // Reads the table instead of the listing route, so a test sees what is stored whatever the
  // routes answer.
  int64_t rows(int64_t user) {
    return *q_->query_one<int64_t>(
        ctx_, "SELECT COUNT(*) FROM push_subscriptions WHERE user_id = ?", user);
  }

  // A followed show with episodes 3 to 5 of season 2, each with a file.
  int64_t followed_show_with_arrival(int64_t tmdb, const std::string& token) {
    // The TMDB id goes into the file paths, as in /tv/900/2x3.mkv. Only episode 3 gets a title,
    // which the sender test expects to find in its message.
    const int64_t show_id = show(tv_, tmdb, "Severance").id;
    const db::Season s2 = season(show_id, 2);
    for (int64_t n : {3, 4, 5}) {
      const int64_t e = episode(s2, n, n == 3 ? "Who Is Alive?" : "").id;
      link_episode(e, file(tv_, fmt::format("/tv/{}/2x{}.mkv", tmdb, n)).id);
    }
    // EXPECT and not ASSERT: a fatal assertion can only stand in a function returning void, and
    // this one returns the show's id.
    EXPECT_EQ(send("PUT", fmt::format("/api/shows/{}/follow", show_id), token).status, 204);
    return show_id;
  }
  // Arrivals name their episode by TMDB id, season and number, not by row id. Each is dated three
  // minutes before the test clock, so two inserted without advancing the clock carry the same
  // time.
  void arrive(int64_t tmdb, int64_t season_no, int64_t number) {
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO episode_arrivals (tmdb_id, season, number, arrived_at) "
                         "VALUES (?, ?, ?, ?)",
                         tmdb, season_no, number, db::format_time(clock_.now().add(-3min)))
                    .has_value());
  }

  // Members are destroyed in reverse order: frame_ goes before push_, whose pointer its router was
  // given, and push_ before the service and the store it was built from.
  vc::testing::TempDir dir_;
  std::pair<log::Logger, std::shared_ptr<vc::testing::LogRecorder>> recorder_ =
      vc::testing::LogRecorder::make();
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<webpush::FakePushService> service_;
  std::unique_ptr<webpush::Notices> push_;
  Frame frame_;
  std::string ana_token_, bo_token_;
  int64_t ana_ = 0, bo_ = 0, tv_ = 0;
};

TEST_F(WebPushRoutes, TheKeyIsMadeOnceSealedAndKeptAcrossRestarts) {
  const Sent first = send("GET", "/api/web-push/key", bo_token_);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string key = std::string(first.json().as_object().at("publicKey").as_string());
  // An uncompressed P-256 point is 65 bytes, or 520 bits; at 6 bits a character, unpadded
  // base64url needs 87 characters.
  EXPECT_EQ(key.size(), 87u);
  EXPECT_EQ(std::string(send("GET", "/api/web-push/key", ana_token_)
                            .json()
                            .as_object()
                            .at("publicKey")
                            .as_string()),
            key);
  // get_setting reads the row as stored, still sealed, while store_->get below opens it. That
  // opened value is the one no log record may contain.
  const std::string raw = *q_->get_setting(ctx_, webpush::kVapidKeySetting);
  EXPECT_TRUE(raw.starts_with(settings::kSealedPrefix)) << raw;
  // Two people have asked by now, yet the key was made once: the first request makes it and later
  // ones read it.
  EXPECT_EQ(recorder_.second->count("made the server's Web Push key"), 1);
  for (const auto& r : recorder_.second->records())
    EXPECT_EQ(text_of(r).find(*store_->get(ctx_, webpush::kVapidKeySetting, "")),
              std::string::npos);

  // After a restart: the same key.
  auto again = make_push()->keys(ctx_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key(), key);

  // A plain value an earlier run stored is read and written back sealed.
  auto plain = webpush::Keys::make().value();
  // Written past the store, so the value lands without the sealed prefix.
  ASSERT_TRUE(q_->set_setting(ctx_, webpush::kVapidKeySetting, plain.stored()).has_value());
  auto read = make_push()->keys(ctx_);
  ASSERT_TRUE(read.has_value());
  // The same public key shows that the plain value was taken over and not replaced; the check
  // after it shows that reading also sealed it.
  EXPECT_EQ(read->public_key(), plain.public_key());
  EXPECT_TRUE(
      q_->get_setting(ctx_, webpush::kVapidKeySetting)->starts_with(settings::kSealedPrefix));

  // An unreadable one is replaced, with the warning.
  ASSERT_TRUE(q_->set_setting(ctx_, webpush::kVapidKeySetting, "not a key").has_value());
  auto replaced = make_push()->keys(ctx_);
  ASSERT_TRUE(replaced.has_value());
  // Browsers subscribed under the old public key are bound to it, so a replacement is worth a
  // warning and must not pass silently.
  EXPECT_NE(replaced->public_key(), plain.public_key());
  EXPECT_EQ(recorder_.second->count(webpush::kUnreadableVapidKey), 1);
  EXPECT_EQ(send("GET", "/api/web-push/key", "").status, 401);
}

TEST_F(WebPushRoutes, AddingChecksInOrder) {
  const auto b = webpush::FakeBrowser::make();
  const std::string port = std::to_string(service_->port());
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    // An empty type_slug means the problem's type is not compared for that case.
    std::string type_slug, detail;
  };
  auto body = [&](const std::string& endpoint) { return subscription(endpoint, b); };
  // The endpoint and the public key are good here, so only the auth secret can cause the refusal.
  std::string bad_key = json::serialize(
      json::object{{"endpoint", service_->url("/s/1")},
                   {"keys", json::object{{"p256dh", b.p256dh_text()}, {"auth", "short"}}}});
  const Case cases[] = {
      {"http",
       body("http://push.test/s/1"),
       {},
       422,
       "push-endpoint",
       "the push service's address must be an https address"},
      {"user information",
       body("https://u@push.test/s/1"),
       {},
       422,
       "push-endpoint",
       "the push service's address must be an https address"},
      {"keys", bad_key, {}, 422, "", "auth is not a 16-byte secret in base64url"},
      {"home network",
       body("https://inside.test:" + port + "/s/1"),
       {},
       422,
       "push-endpoint",
       "the push service's address leads somewhere that isn't on the internet"},
      {"loopback literal",
       body("https://127.0.0.2:" + port + "/s/1"),
       {},
       422,
       "push-endpoint",
       "the push service's address leads somewhere that isn't on the internet"},
      {"no answer",
       body("https://unknown.test/s/1"),
       {},
       503,
       "",
       "the server couldn't look up the push service's address; try again"},
      {"no address",
       body("https://empty.test/s/1"),
       {},
       503,
       "",
       "the server couldn't look up the push service's address; try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent s = send("POST", "/api/web-push/subscriptions", ana_token_, c.body, c.headers);
    EXPECT_EQ(s.status, c.status) << s.body;
    const json::value j = s.json();
    const json::object& o = j.as_object();
    EXPECT_EQ(std::string(o.at("detail").as_string()), c.detail);
    if (!c.type_slug.empty()) {
      EXPECT_EQ(std::string(o.at("type").as_string()), problem_type(c.type_slug));
    }
  }
  // None of the refusals left a row behind.
  EXPECT_EQ(rows(ana_), 0);

  const Sent ok = subscribe(ana_token_, service_->url("/s/1"), b);
  ASSERT_EQ(ok.status, 201) << ok.body;
  const json::value okj = ok.json();
  const json::object& v = okj.as_object();
  EXPECT_EQ(std::string(v.at("label").as_string()), "Chrome on macOS");
  EXPECT_EQ(std::string(v.at("pushService").as_string()), "push.test");
  // `current` marks the subscription of the session that asks. lastUsedAt is left out until a
  // notification has been delivered.
  EXPECT_TRUE(v.at("current").as_bool());
  EXPECT_FALSE(v.contains("lastUsedAt"));
  EXPECT_EQ(v.at("id").as_string().size(), 16u);
  EXPECT_EQ(recorder_.second->count("web push subscription added"), 1);
  for (const auto& r : recorder_.second->records())
    EXPECT_EQ(text_of(r).find("/s/1"), std::string::npos) << "the endpoint is never logged";

  const Sent labelled = send("POST", "/api/web-push/subscriptions", ana_token_,
                             subscription(service_->url("/s/2"), b, "  Kitchen \t laptop "));
  ASSERT_EQ(labelled.status, 201) << labelled.body;
  // The ends are trimmed and the inner run of space, tab, space becomes a single space.
  EXPECT_EQ(std::string(labelled.json().as_object().at("label").as_string()), "Kitchen laptop");

  // While seeing the server as someone else: refused, and the list is empty.
  const Sent seeing = send("POST", "/api/web-push/subscriptions", ana_token_,
                           body(service_->url("/s/3")), {{"X-View-As", std::to_string(bo_)}});
  EXPECT_EQ(seeing.status, 403) << seeing.body;
  const Sent list_as = send("GET", "/api/web-push/subscriptions", ana_token_, "",
                            {{"X-View-As", std::to_string(bo_)}});
  ASSERT_EQ(list_as.status, 200) << list_as.body;
  EXPECT_TRUE(list_as.json().as_object().at("subscriptions").as_array().empty());
  // The two rows are /s/1 and /s/2; the refused /s/3 was not stored.
  EXPECT_EQ(rows(ana_), 2);
}

TEST_F(WebPushRoutes, TenBrowsersAPersonAndSubscribingAgainReplaces) {
  // All the subscriptions below share one browser's keys, so it is the endpoint that tells them
  // apart, both for the limit and for replacing.
  const auto b = webpush::FakeBrowser::make();
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(subscribe(ana_token_, service_->url(fmt::format("/s/{}", i)), b).status, 201);
  const Sent eleventh = subscribe(ana_token_, service_->url("/s/10"), b);
  EXPECT_EQ(eleventh.status, 409) << eleventh.body;
  EXPECT_EQ(std::string(eleventh.json().as_object().at("type").as_string()),
            problem_type("push-limit"));
  EXPECT_EQ(std::string(eleventh.json().as_object().at("detail").as_string()),
            "notifications are on in 10 of your browsers, the most one person may; turn them off "
            "in one first");
  EXPECT_EQ(rows(ana_), 10);
  // One of the ten subscribing again replaces its row.
  EXPECT_EQ(subscribe(ana_token_, service_->url("/s/3"), b).status, 201);
  // The limit holds for new endpoints only: at ten rows, one already stored is still accepted.
  EXPECT_EQ(rows(ana_), 10);
  // The same browser subscribing for another person moves to them.
  EXPECT_EQ(subscribe(bo_token_, service_->url("/s/4"), b).status, 201);
  // An endpoint belongs to one person at a time, so /s/4 leaves ana with 9 rows and gives bo 1.
  EXPECT_EQ(rows(ana_), 9);
  EXPECT_EQ(rows(bo_), 1);
}

TEST_F(WebPushRoutes, ListingRemovingAndSigningOut) {
  const auto b = webpush::FakeBrowser::make();
  std::string other_token;
  // A second session for ana, made directly through the sign-in service, so that she has two
  // browsers with a subscription each.
  auto g = auth_->create_session(ctx_, ana_, auth::Client{.kind = "device"});
  ASSERT_TRUE(g.has_value());
  other_token = g->token;
  const Sent mine = subscribe(ana_token_, service_->url("/s/mine"), b);
  ASSERT_EQ(mine.status, 201);
  const std::string mine_id = std::string(mine.json().as_object().at("id").as_string());
  ASSERT_EQ(subscribe(other_token, service_->url("/s/other"), b).status, 201);
  ASSERT_EQ(subscribe(bo_token_, service_->url("/s/bo"), b).status, 201);

  const Sent list = send("GET", "/api/web-push/subscriptions", ana_token_);
  ASSERT_EQ(list.status, 200);
  const json::value listj = list.json();
  const auto& subs = listj.as_object().at("subscriptions").as_array();
  // Three subscriptions exist, but bo's is not listed for ana.
  ASSERT_EQ(subs.size(), 2u);
  int current = 0;
  // Both rows are ana's, but only /s/mine was made by the session asking, so the flags add up to
  // 1.
  for (const auto& s : subs) current += s.as_object().at("current").as_bool() ? 1 : 0;
  EXPECT_EQ(current, 1);

  // Someone else's id removes nothing; seeing as someone refuses the write.
  EXPECT_EQ(send("DELETE", "/api/web-push/subscriptions/" + mine_id, bo_token_).status, 204);
  // The answer is 204 whether or not something was removed, so the row count is what shows that
  // bo's attempt did nothing.
  EXPECT_EQ(rows(ana_), 2);
  const Sent seeing = send("DELETE", "/api/web-push/subscriptions/" + mine_id, ana_token_, "",
                           {{"X-View-As", std::to_string(bo_)}});
  EXPECT_EQ(seeing.status, 403) << seeing.body;
  EXPECT_EQ(rows(ana_), 2);
  EXPECT_EQ(send("DELETE", "/api/web-push/subscriptions/" + mine_id, ana_token_).status, 204);
  EXPECT_EQ(rows(ana_), 1);
  // Only a real removal is logged: bo's attempt and the refused one added no line.
  EXPECT_EQ(recorder_.second->count("web push subscription removed"), 1);
  EXPECT_EQ(send("DELETE", "/api/web-push/subscriptions/" + mine_id, ana_token_).status, 204)
      << "already off";

  // Signing out ends that browser's notifications only.
  EXPECT_EQ(send("POST", "/api/auth/logout", other_token).status, 204);
  // /s/mine was removed above, and /s/other belonged to the session that just ended, so none of
  // ana's rows are left.
  EXPECT_EQ(rows(ana_), 0);
  EXPECT_EQ(rows(bo_), 1);
}

TEST_F(WebPushRoutes, WithoutTheServiceTheRoutesAnswer503) {
  testing::Deps d = deps();
  d.web_push = &web_push_off();
  Frame bare = New(std::move(d));
  const Sent s =
      run(bare.router->handler(),
          {.target = "/api/web-push/key", .headers = {{"Authorization", "Bearer " + ana_token_}}});
  EXPECT_EQ(s.status, 503);

  // Every route answers the refusal, before any check of its own (a body
  // the service would refuse, a subscription nobody has), and signed out
  // it is sign-in first.
  const auto browser = webpush::FakeBrowser::make();
  struct Case {
    std::string method, target, token, body;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/web-push/key", ana_token_, "", 503},
      {"GET", "/api/web-push/subscriptions", ana_token_, "", 503},
      {"POST", "/api/web-push/subscriptions", ana_token_,
       subscription("http://push.test/x", browser), 503},
      {"DELETE", "/api/web-push/subscriptions/nobody", bo_token_, "", 503},
      {"GET", "/api/web-push/key", "", "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    TestRequest r{.method = c.method, .target = c.target, .body = c.body};
    if (!c.token.empty()) r.headers = {{"Authorization", "Bearer " + c.token}};
    const Sent off = run(bare.router->handler(), r);
    EXPECT_EQ(off.status, c.status) << off.body;
    // The 401 case has its own wording, so the detail is compared for the 503s only.
    if (c.status == 503) {
      EXPECT_EQ(off.json().at("detail"), "web push is not available");
    }
  }
}

TEST_F(WebPushRoutes, TheSenderTellsEachBrowserOnceWhatArrived) {
  const auto b = webpush::FakeBrowser::make();
  followed_show_with_arrival(900, ana_token_);
  arrive(900, 2, 4);  // before the browser subscribed: never sent
  ASSERT_EQ(subscribe(ana_token_, service_->url("/s/ana"), b).status, 201);
  // check() does its sending before it returns, so the requests can be read right after. A new
  // subscription starts behind whatever has already arrived.
  push_->check(ctx_);
  EXPECT_TRUE(service_->requests().empty()) << "nothing new";

  // Same arrived_at as the arrival before the subscription, as the clock has not moved: the order
  // of insertion decides what is new, not the time.
  arrive(900, 2, 3);
  push_->check(ctx_);
  auto seen = service_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/s/ana");
  // In seconds: the push service may hold the message for 24 hours.
  EXPECT_EQ(seen[0].header("TTL"), "86400");
  EXPECT_EQ(seen[0].header("Urgency"), "low");
  auto token = webpush::read_vapid(seen[0].header("Authorization"));
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(token->sub, "mailto:admin@localhost");
  // Twelve hours ahead by the test clock, within the 24 hours VAPID allows a token.
  EXPECT_EQ(token->exp, clock_.now().add(12h).unix());
  // A push service accepts only the key the browser subscribed with, so the signing key must be
  // the one the key route hands out.
  EXPECT_EQ(token->public_key, push_->keys(ctx_)->public_key());
  auto plain = b.decrypt(seen[0].body);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  auto msg = json::decode<webpush::Notice>(*plain);
  ASSERT_TRUE(msg.has_value()) << *plain;
  EXPECT_EQ(msg->title, "New episode · Severance");
  EXPECT_EQ(msg->body, "S2 E3 · Who Is Alive?");
  // "new-episodes:" is 13 characters; what follows it is not checked.
  EXPECT_EQ(msg->tag.substr(0, 13), "new-episodes:");
  EXPECT_FALSE(q_->list_push_subscriptions(ctx_, ana_)->at(0).last_used_at->empty());

  // The first delivery moved this browser's cursor past the arrival, so a second pass finds
  // nothing to send.
  push_->check(ctx_);
  EXPECT_EQ(service_->requests().size(), 1u) << "told once";
}

TEST_F(WebPushRoutes, TheSenderActsOnWhatThePushServiceSays) {
  const auto b = webpush::FakeBrowser::make();
  followed_show_with_arrival(901, ana_token_);
  ASSERT_EQ(subscribe(ana_token_, service_->url("/s/ana"), b).status, 201);
  arrive(901, 2, 3);

  // Busy: left alone for 60 s, then 2 minutes; the cursor stays.
  service_->answer([](const webpush::PushRequest&) { return webpush::PushReply{.status = 429}; });
  push_->check(ctx_);
  EXPECT_EQ(service_->requests().size(), 1u);
  EXPECT_TRUE(push_->left_alone("push.test", clock_.now().add(59s)));
  push_->check(ctx_);
  EXPECT_EQ(service_->requests().size(), 1u) << "left alone";
  // One second past the 60 s pause, so the next check sends again. Its second 429 doubles the
  // pause to 120 s, which still holds at 119 s and is over at exactly 120 s.
  clock_.advance(61s);
  push_->check(ctx_);
  EXPECT_EQ(service_->requests().size(), 2u);
  EXPECT_TRUE(push_->left_alone("push.test", clock_.now().add(119s)));
  EXPECT_FALSE(push_->left_alone("push.test", clock_.now().add(120s)));
  EXPECT_GE(
      recorder_.second->count("a push service didn't take a notification; trying it again later"),
      2);

  // Refused: the cursor moves on without a last use.
  clock_.advance(121s);
  service_->answer([](const webpush::PushRequest&) { return webpush::PushReply{.status = 400}; });
  push_->check(ctx_);
  EXPECT_EQ(service_->requests().size(), 3u);
  // last_used_at records deliveries only, so a refused message leaves it unset even though the
  // cursor moves.
  EXPECT_FALSE(q_->list_push_subscriptions(ctx_, ana_)->at(0).last_used_at.has_value());
  push_->check(ctx_);
  EXPECT_EQ(service_->requests().size(), 3u) << "passed over";

  // Gone: the row goes.
  arrive(901, 2, 4);
  // The cursor has passed episode 3, so it takes the new arrival to make the sender ask again. The
  // clock has not moved since the 400, which shows that a refusal starts no pause.
  service_->answer([](const webpush::PushRequest&) { return webpush::PushReply{.status = 410}; });
  push_->check(ctx_);
  EXPECT_EQ(rows(ana_), 0);
  EXPECT_EQ(recorder_.second->count(
                "removed a browser's new-episode notifications: its push service says it has gone"),
            1);
}

TEST_F(WebPushRoutes, TheSenderRemovesBrowsersItCannotServe) {
  const auto b = webpush::FakeBrowser::make();
  followed_show_with_arrival(902, ana_token_);
  // Both subscriptions are added in good order, since the route would refuse bad ones; the rows
  // are then spoiled directly in the table.
  ASSERT_EQ(subscribe(ana_token_, service_->url("/s/keys"), b).status, 201);
  const std::string port = std::to_string(service_->port());
  ASSERT_EQ(subscribe(ana_token_, "https://push.test:" + port + "/s/moved", b).status, 201);
  // One browser's keys no longer read; the other's push service now leads
  // into the home network.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE push_subscriptions SET p256dh = 'broken' WHERE endpoint = ?",
                       service_->url("/s/keys"))
                  .has_value());
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE push_subscriptions SET endpoint = ? WHERE endpoint = ?",
                       "https://inside.test:" + port + "/s/moved",
                       "https://push.test:" + port + "/s/moved")
                  .has_value());
  arrive(902, 2, 3);
  push_->check(ctx_);
  EXPECT_EQ(rows(ana_), 0);
  // Both faults are found before anything is sent, and one pass removes both rows, each logged
  // with its own reason.
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_EQ(recorder_.second->count(
                "removed a browser's new-episode notifications: its keys are unreadable"),
            1);
  EXPECT_EQ(recorder_.second->count("removed a browser's new-episode notifications: its push "
                                    "service now leads somewhere that isn't on the internet"),
            1);
}

}  // namespace
}  // namespace vc::api
