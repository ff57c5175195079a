/*
 * Exercises the sign-in service end to end against a migrated test database: making accounts,
 * first-run set-up, sessions, cookies, and the limits on password and bot checks. The base fixture
 * builds a service over a database handle and a clock that the tests move by hand; tests that need
 * other options replace it or build another beside it. Expected results are mostly checked twice,
 * once through the service's answer and once by reading the database directly, so a right answer
 * over wrong rows still fails. The login fixture adds one account, and its tests rely on exact
 * numbers of failed attempts, so an extra attempt in one of them changes what the following lines
 * prove.
 */
#include "auth/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "auth/throttled.h"
#include "crypto/crypto.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "netguard/guard.h"
#include "testing/testing.h"

namespace vc::auth {
namespace {

using namespace std::chrono_literals;

// Cheap hashes: verification honours the parameters stored in each one.
constexpr HashParams kCheap{1024, 1, 1};

// The service gets the database handle by value and the clock by reference. Services built by make
// therefore see the same rows and the same time as service_, while what a service keeps in memory,
// such as failure counts and password-check slots, starts afresh in each.
class ServiceTest : public db::testing::MigratedDb {
 protected:
  // The base has to run first, because the service is built from *q_.
  void SetUp() override {
    MigratedDb::SetUp();
    service_ = std::make_unique<Service>(*q_, clock_, ServiceOptions{.hash_params = kCheap});
  }
  // Takes options by value and overwrites hash_params, so a test cannot choose its own hash cost
  // through this helper; the other options pass through as given.
  std::unique_ptr<Service> make(ServiceOptions o) {
    o.hash_params = kCheap;
    return std::make_unique<Service>(*q_, clock_, std::move(o));
  }
  // A request context whose client facts say where it came from.
  Context from(std::string_view ip, bool https = false) {
    // home is not set here, so a test that needs a client counted as at home has to build its own
    // Info, as the last login test does.
    netguard::Info info;
    info.ip = netguard::parse_hop(ip);
    info.https = https;
    info.trusted = true;
    return netguard::new_context(ctx_, info);
  }
  // A failed query gives -1, which no count can be, so an expectation of 0 rows cannot pass
  // because the SQL was wrong.
  int64_t rows(std::string_view sql) { return q_->query_one<int64_t>(ctx_, sql).value_or(-1); }

  // Declared before service_ and so destroyed after it: the service keeps a reference to this
  // clock for its whole life.
  vc::testing::FakeClock clock_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, CreateUserRulesInOrder) {
  const std::string e_acute = "\xC3\xA9";  // two bytes, one character
  struct Case {
    std::string name;
    std::string password;
    std::string error;  // empty: created
  };
  // The two-byte character separates counting characters from counting bytes. name64 is 128 bytes
  // and must be accepted; pw7 is 14 bytes and must still be refused as shorter than 8.
  std::string name64, name65, pw7, pw8;
  for (int i = 0; i < 64; ++i) name64 += e_acute;
  name65 = name64 + e_acute;
  for (int i = 0; i < 7; ++i) pw7 += e_acute;
  pw8 = pw7 + e_acute;
  // The rows share one database and depend on their order: "ANN" and " ann " are refused only
  // because "  Ann \t" was created just before. The refusal quotes the name as typed, after
  // trimming, and not the stored spelling.
  const Case cases[] = {
      {"   ", "long enough", "name must be 1-64 characters"},
      {name65, "long enough", "name must be 1-64 characters"},
      // The name is checked before the password.
      {"", "short", "name must be 1-64 characters"},
      {"ann", pw7, "password must be at least 8 characters"},
      {"ann", "", "password must be at least 8 characters"},
      {name64, pw8, ""},
      {"  Ann \t", "correct horse", ""},
      {"ANN", "correct horse", "a user named \"ANN\" already exists"},
      {" ann ", "correct horse", "a user named \"ann\" already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.error);
    auto u = service_->create_user(ctx_, c.name, c.password, false);
    if (c.error.empty()) {
      ASSERT_TRUE(u.has_value()) << u.error().message();
      continue;
    }
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(u.error().message(), c.error);
  }
  // Looking up "ann" finds the account stored as "Ann", so names are matched without regard to
  // case while their spelling is kept.
  auto ann = q_->get_user_by_name(ctx_, "ann");
  ASSERT_TRUE(ann.has_value());
  EXPECT_EQ(ann->name, "Ann");  // stored trimmed
  EXPECT_EQ(ann->is_admin, 0);
  // The prefix repeats the numbers of kCheap, which proves that the configured parameters reached
  // the hash; verification reads them back from this text.
  EXPECT_TRUE(ann->password_hash.starts_with("$argon2id$v=19$m=1024,t=1,p=1$"));
  EXPECT_TRUE(verify_password(ann->password_hash, "correct horse"));
  EXPECT_EQ(rows("SELECT count(*) FROM users WHERE password_hash LIKE '%correct horse%'"), 0);
  // Only the two rows with an empty error made accounts, name64 and Ann; the seven refused ones
  // left nothing behind.
  EXPECT_EQ(*q_->count_users(ctx_), 2);
}

// Two slots taken under the empty key fill the bound, so the empty key is not held to one check at
// a time as a name and client key is. create_user would be the third and is refused at once,
// before any account is written.
TEST_F(ServiceTest, CreateUserWaitsForNoOneAndRefusesAThirdCheck) {
  auto a = service_->passwords().admit(ctx_, "");
  auto b = service_->passwords().admit(ctx_, "");
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto u = service_->create_user(ctx_, "ann", "correct horse", false);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), "too many concurrent password checks; try again in 1s");
  ASSERT_NE(u.error().as<ThrottledDetail>(), nullptr);
  EXPECT_EQ(u.error().as<ThrottledDetail>()->retry_after, 1s);
  EXPECT_EQ(*q_->count_users(ctx_), 0);

  // Frees one slot while b keeps the other until the test ends, so both creations below have to
  // share this single slot in turn.
  a->release();
  ASSERT_TRUE(service_->create_user(ctx_, "ann", "correct horse", false).has_value());
  // The slot create_user took went back: one more still fits beside b.
  ASSERT_TRUE(service_->create_user(ctx_, "bo", "correct horse", false).has_value());
}

// A provider that holds every check until the test lets them go.
class HeldChallenge : public Challenge {
 public:
  // pass_challenge asks the provider only when a check is required; with false here no thread
  // would ever be held.
  bool required() const override { return true; }
  bool scarce() const override { return false; }
  Status verify(const Context&, std::string_view, std::string_view) override {
    std::unique_lock lock(mu_);
    // Counts entries and is never lowered, so inside() is the number of calls made so far, not of
    // those still waiting. This lets the test show that a refused check never reached the
    // provider.
    ++inside_;
    cv_.notify_all();
    // Waiting releases mu_, which lets further checks enter and inside() be read meanwhile. Once
    // open_ is set it stays set, so later calls return without blocking.
    cv_.wait(lock, [&] { return open_; });
    return ok();
  }
  int inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }
  void open() {
    std::lock_guard lock(mu_);
    // Set under mu_, so a check cannot test open_, find it false and then miss the notification
    // before it starts waiting.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

TEST_F(ServiceTest, SixteenBotChecksRunAndTheSeventeenthIsRefusedWithoutAsking) {
  auto gate = std::make_shared<HeldChallenge>();
  // The test keeps its own reference to the provider, since it has to read the count and open the
  // gate while the service is using it.
  service_ = make({.challenge = gate});
  const Context ctx = from("192.168.1.20");
  std::vector<std::thread> running;
  std::atomic<int> passed = 0;
  for (int i = 0; i < ChallengeAdmission::kMaxRunning; ++i)
    running.emplace_back([&] {
      // The threads only count successes; the expectation on the total is made on the main thread
      // after the join.
      if (service_->pass_challenge(ctx, "token")) ++passed;
    });
  // All sixteen must be inside before the next call. Were a slot still free, the main thread would
  // take it and wait in verify for a gate that only it can open. The literal 16 also pins the
  // value of kMaxRunning.
  ASSERT_TRUE(vc::testing::eventually([&] { return gate->inside() == 16; }));

  auto refused = service_->pass_challenge(ctx, "token");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "too many concurrent bot checks; try again in 1s");
  ASSERT_NE(refused.error().as<ThrottledDetail>(), nullptr);
  EXPECT_EQ(refused.error().as<ThrottledDetail>()->retry_after, 1s);
  EXPECT_EQ(gate->inside(), 16);  // the provider was not asked

  gate->open();
  for (auto& t : running) t.join();
  EXPECT_EQ(passed.load(), 16);
  // Every slot went back.
  EXPECT_TRUE(service_->pass_challenge(ctx, "token").has_value());
}

TEST_F(ServiceTest, SessionsStoreOnlyTheTokensHashAndClippedClientTexts) {
  // Only the device lifetime is set, so browser sessions keep the default of 720 hours and the two
  // kinds can be told apart by their expiry.
  service_ = make({.device_ttl = 48h});
  // A lifetime not above zero keeps the year.
  EXPECT_EQ(make({.device_ttl = 0s})->device_ttl(), 24h * 365);
  int64_t ann = service_->create_user(ctx_, "ann", "correct horse", false)->id;
  // 70 bytes whose 64th and 65th are one two-byte character.
  std::string long_name = std::string(63, 'n') + "\xC3\xA9" + "tails";
  Client app{.kind = "device",
             .device_key = "  key-1  ",
             .name = long_name,
             .product = "VellumCast iOS",
             .platform = std::string(40, 'p'),
             .version = " 2.1 ",
             .model = "iPhone15,2",
             .user_agent = std::string(250, 'u')};
  struct Case {
    std::string kind;
    std::string want_kind;
    Duration ttl;
  };
  // Only the exact text "device" gives a device session. "Device" and the empty kind both become
  // browser sessions, with the 720 hour lifetime.
  for (const Case& c : {Case{"device", "device", 48h}, Case{"Device", "browser", 720h},
                        Case{"", "browser", 720h}}) {
    SCOPED_TRACE(c.kind);
    app.kind = c.kind;
    auto g = service_->create_session(from("192.168.1.20"), ann, app);
    ASSERT_TRUE(g.has_value()) << g.error().message();
    EXPECT_EQ(g->kind, c.want_kind);
    EXPECT_EQ(g->token.size(), 64u);
    EXPECT_TRUE(crypto::hex_decode(g->token).has_value());
    EXPECT_EQ(g->session_id.size(), 16u);
    EXPECT_TRUE(crypto::hex_decode(g->session_id).has_value());
    EXPECT_EQ(g->expires_at.unix_milli(), clock_.now().add(c.ttl).unix_milli());

    std::string now = db::format_time(clock_.now());
    // Looking the session up by the raw token must find nothing, while its SHA-256 finds the row:
    // the table never holds what the client was given.
    EXPECT_TRUE(q_->get_session(ctx_, g->token, now).error().is(db::kNoRows));
    auto row = q_->get_session(ctx_, crypto::sha256_hex(g->token), now);
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_EQ(row->public_id, g->session_id);
    EXPECT_EQ(row->kind, c.want_kind);
    EXPECT_EQ(row->last_ip, "192.168.1.20");
    EXPECT_EQ(row->expires_at, db::format_time(g->expires_at));
  }
  auto list = q_->list_user_sessions(ctx_, ann, db::format_time(clock_.now()));
  ASSERT_TRUE(list.has_value());
  // Three sessions with the same device key stand side by side; a new one does not replace the one
  // before.
  ASSERT_EQ(list->size(), 3u);
  // The three sessions were made from the same client texts, so it does not matter which one the
  // list puts first.
  const auto& r = (*list)[0];
  EXPECT_EQ(r.device_key, "key-1");
  EXPECT_EQ(r.name, std::string(63, 'n'));  // the cut moved back before é
  EXPECT_EQ(r.product, "VellumCast iOS");
  EXPECT_EQ(r.platform, std::string(32, 'p'));
  EXPECT_EQ(r.version, "2.1");
  EXPECT_EQ(r.model, "iPhone15,2");
  EXPECT_EQ(r.user_agent, std::string(200, 'u'));
  // Three different hashes mean three different tokens, although the client, account and time were
  // the same.
  EXPECT_EQ(rows("SELECT count(DISTINCT token_hash) FROM sessions"), 3);

  // A proxied request's client is unknown: no address is stored.
  netguard::Info proxied;
  proxied.ip = netguard::parse_hop("10.0.0.1");
  proxied.proxied = true;
  auto g = service_->create_session(netguard::new_context(ctx_, proxied), ann, app);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(
      q_->get_session(ctx_, crypto::sha256_hex(g->token), db::format_time(clock_.now()))->last_ip,
      "");
}

TEST_F(ServiceTest, SetupMakesTheFirstAdminOnce) {
  EXPECT_TRUE(*service_->setup_required(ctx_));
  // The empty challenge token passes because this service was made without a bot check.
  auto r = service_->setup(ctx_, " owner ", "correct horse battery", "", Client{});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The database starts empty, so the owner is its first row.
  EXPECT_EQ(r->user.id, 1);
  EXPECT_EQ(r->user.name, "owner");
  EXPECT_TRUE(r->user.is_admin);
  EXPECT_EQ(r->grant.kind, "browser");
  EXPECT_EQ(*q_->get_session_owner(ctx_, r->grant.session_id), 1);
  EXPECT_FALSE(*service_->setup_required(ctx_));

  auto again = service_->setup(ctx_, "other", "correct horse battery", "", Client{});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(kSetupDone));
  EXPECT_EQ(again.error().message(), "setup already completed");
  EXPECT_EQ(*q_->count_users(ctx_), 1);
}

// The count is kept between reads; each account change shows in the next
// read, and a refused one changes nothing.
TEST_F(ServiceTest, AccountCountFollowsEveryChange) {
  // Filled by the "first made" step and read by "first deleted". The steps capture it by reference
  // because they are built before any of them runs.
  int64_t ann = 0;
  struct Case {
    const char* label;
    std::function<void()> change;
    int64_t want;
    bool setup_required;
  };
  // The steps build on one another: the count goes 0, 1, 2, stays 2 on the refused name, then 1
  // and 0. Reaching 0 again also makes set-up required again.
  const Case cases[] = {
      {"none yet", [] {}, 0, true},
      {"first made", [&] { ann = service_->create_user(ctx_, "ann", "correct horse", true)->id; },
       1, false},
      {"second made",
       [&] { ASSERT_TRUE(service_->create_user(ctx_, "bo", "correct horse", false)); }, 2, false},
      {"taken name refused",
       [&] { ASSERT_FALSE(service_->create_user(ctx_, "Bo", "correct horse", false)); }, 2, false},
      {"first deleted", [&] { ASSERT_TRUE(service_->delete_user(ctx_, ann)); }, 1, false},
      {"last deleted",
       [&] { ASSERT_TRUE(service_->delete_user(ctx_, q_->get_user_by_name(ctx_, "bo")->id)); }, 0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(service_->count_users(ctx_).has_value());  // something kept to go stale
    c.change();
    EXPECT_EQ(*service_->count_users(ctx_), c.want);
    EXPECT_EQ(*service_->setup_required(ctx_), c.setup_required);
    // Reads the table itself, so a kept count that drifted from the rows shows up even if the
    // service agrees with itself.
    EXPECT_EQ(*q_->count_users(ctx_), c.want);
  }
}

TEST_F(ServiceTest, TwoSetupsAtOnceMakeOneAccount) {
  // The starting error is neither a success nor kSetupDone, so a call that never stored its result
  // is missing from both totals below.
  Result<SetupResult> results[2] = {fail(Error::internal("not run")),
                                    fail(Error::internal("not run"))};
  {
    // Both threads are joined where the block closes, so the results are read only after both
    // calls have finished.
    std::jthread a([&] { results[0] = service_->setup(ctx_, "ann", "correct horse", "", {}); });
    std::jthread b([&] { results[1] = service_->setup(ctx_, "bo", "correct horse", "", {}); });
  }
  int made = 0, done = 0;
  for (const auto& r : results) {
    if (r.has_value())
      ++made;
    else if (r.error().is(kSetupDone))
      ++done;
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(*q_->count_users(ctx_), 1);
  // The losing set-up must leave no session behind either.
  EXPECT_EQ(rows("SELECT count(*) FROM sessions"), 1);
}

TEST_F(ServiceTest, CookiesCarryTheBrowserLifetime) {
  struct Case {
    Duration ttl;
    bool secure_cookies;
    bool https;
    std::string_view want;
  };
  // Max-Age is whole seconds, rounded down: 90500 ms gives 90. At 500 ms that would be 0, which
  // tells a browser to delete the cookie, so the attribute is left out instead. A lifetime of 0
  // falls back to 30 days, 30 * 86400 = 2592000. Secure appears when either the option or the
  // request's HTTPS asks for it.
  const Case cases[] = {
      {720h, false, false,
       "vellumcast_session=tok; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"},
      {90500ms, false, false, "vellumcast_session=tok; Path=/; Max-Age=90; HttpOnly; SameSite=Lax"},
      {500ms, false, false, "vellumcast_session=tok; Path=/; HttpOnly; SameSite=Lax"},
      {0s, false, false, "vellumcast_session=tok; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"},
      {1h, true, false,
       "vellumcast_session=tok; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax"},
      {1h, false, true,
       "vellumcast_session=tok; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    auto s = make({.session_ttl = c.ttl, .secure_cookies = c.secure_cookies});
    Context ctx = from("192.168.1.2", c.https);
    EXPECT_EQ(s->session_cookie(ctx, "tok"), c.want);
    http::Headers h;
    s->clear_cookie(h, ctx);
    // The clearing cookie follows the same Secure rule as the one it clears. The text brings its
    // own leading space and semicolon so that it fits between the two neighbouring attributes.
    std::string secure = c.secure_cookies || c.https ? " Secure;" : "";
    EXPECT_EQ(h.get("Set-Cookie"),
              "vellumcast_session=; Path=/; Max-Age=0; HttpOnly;" + secure + " SameSite=Lax");
  }
}

}  // namespace
}  // namespace vc::auth

namespace vc::auth {
namespace {

// Adds the account "Ann" to the base fixture. Its login helper signs in as a device from one fixed
// public address unless told otherwise, so repeated calls add up under the same name and client.
class LoginTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto u = service_->create_user(ctx_, "Ann", "correct horse", false);
    ASSERT_TRUE(u.has_value()) << u.error().message();
  }
  Result<SignInResult> login(std::string_view name, std::string_view password,
                             std::string_view ip = "203.0.113.7") {
    return service_->login(from(ip), name, password, "", Client{.kind = "device"});
  }
};

TEST_F(LoginTest, ARightPasswordGivesASessionAndClearsTheFailures) {
  // Five failures are the most that stay free; the sixth would start a lock.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(login("ann", "wrong password").has_value());
  // Signing in as "  ANN " clears failures counted under "ann", so the spelling and surrounding
  // spaces do not make a separate count.
  auto r = login("  ANN ", "correct horse");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->user.name, "Ann");
  EXPECT_EQ(r->grant.kind, "device");
  auto u = service_->validate_session(ctx_, r->grant.token);
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->id, r->user.id);
  // The success forgot the five: five more are free again.
  for (int i = 0; i < 5; ++i) {
    // Had the first five been kept, the first of these would be the sixth failure and start the
    // lock, and the second would read as throttled instead.
    auto w = login("ann", "wrong password");
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().is(kInvalidCredentials)) << w.error().message();
  }
  EXPECT_EQ(rows("SELECT count(*) FROM sessions"), 1);
}

TEST_F(LoginTest, UnknownNamesAndWrongPasswordsCountAlikeAndLockOut) {
  // An unknown name reads exactly as a wrong password.
  auto unknown = login("nobody", "correct horse");
  // This failure falls on another name, so the count for "ann" from this address still starts at
  // zero.
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().is(kInvalidCredentials));
  EXPECT_EQ(unknown.error().message(), "invalid name or password");
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(login("ann", "wrong password").error().is(kInvalidCredentials));
  // The throttle is checked before the password, so the attempt that starts the lock is itself
  // still answered as a wrong password; only the next one is refused.
  EXPECT_TRUE(login("ann", "still wrong").error().is(kInvalidCredentials));  // the sixth
  // Locked now, even with the right password; another client is not.
  auto locked = login("ann", "correct horse");
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().kind(), ErrorKind::Throttled);
  EXPECT_EQ(locked.error().message(), "too many failed sign-ins; try again in 30s");
  EXPECT_EQ(locked.error().retry_after(), Duration(30s));
  EXPECT_TRUE(login("ann", "correct horse", "198.51.100.2").has_value());
  // Advancing by exactly the announced 30 seconds is enough: the lock is over at that moment, not
  // after it.
  clock_.advance(30s);
  EXPECT_TRUE(login("ann", "correct horse").has_value());
}

TEST_F(LoginTest, AFailingReadIsNoWrongPasswordAndCountsNothing) {
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(login("ann", "wrong password").has_value());
  // With the table renamed the account read fails, while the failure counts, which the service
  // keeps in memory, stay as they were.
  ASSERT_TRUE(q_->exec(ctx_, "ALTER TABLE users RENAME TO users_away").has_value());
  auto broken = login("ann", "wrong password");
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().is(kInvalidCredentials));
  EXPECT_NE(broken.error().kind(), ErrorKind::Throttled);
  ASSERT_TRUE(q_->exec(ctx_, "ALTER TABLE users_away RENAME TO users").has_value());
  // Had the failed read counted, this would be the seventh failure and
  // refused before any check; it is the sixth.
  EXPECT_TRUE(login("ann", "correct horse").has_value());
}

TEST_F(LoginTest, OneCheckAtATimePerNameAndClient) {
  // Built with the same address and name that the login below uses, so the held slot has exactly
  // the key login will ask for.
  ThrottleKeys k = throttle_keys(from("203.0.113.7"), "ann");
  // One of the two slots is still free, so the refusal below comes from the key being in use and
  // not from the overall bound. The login from the other address then takes that free slot.
  auto held = service_->passwords().admit(ctx_, k.name_client);
  ASSERT_TRUE(held.has_value());
  auto second = login("ann", "correct horse");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "too many concurrent password checks; try again in 1s");
  // Another client has its own key.
  EXPECT_TRUE(login("ann", "correct horse", "198.51.100.2").has_value());
}

TEST_F(LoginTest, ANameGuessedFromEverywhereLocksAwayFromHomeOnly) {
  for (int i = 0; i < 51; ++i) {
    std::string ip = fmt::format("198.51.{}.{}", i / 200, i % 200 + 1);
    ASSERT_FALSE(login("ann", "wrong password", ip).has_value());
  }
  // An address from another range with no failures of its own and the right password: what refuses
  // it is the count kept for the name.
  auto away = login("ann", "correct horse", "203.0.113.200");
  ASSERT_FALSE(away.has_value());
  EXPECT_EQ(away.error().kind(), ErrorKind::Throttled);
  netguard::Info home;
  home.ip = netguard::parse_hop("192.168.1.20");
  home.trusted = true;
  home.home = true;
  // The same name and password pass from home, where the name's own limit is not applied, so
  // failures from elsewhere do not shut the household out.
  EXPECT_TRUE(service_->login(netguard::new_context(ctx_, home), "ann", "correct horse", "", {})
                  .has_value());
}

}  // namespace
}  // namespace vc::auth
