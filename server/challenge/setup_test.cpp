/*
 * Tests the start-up of sign-in protection with keys from the configuration, with keys saved in
 * Settings, and with a store that fails for a while or throughout. MemoryStore stands in for
 * Settings and counts its reads, LogRecorder captures the warnings, and FakeClock records the
 * waits, so the thirty seconds of retries need no real time.
 */
#include "challenge/setup.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vc::challenge {
namespace {

// Settings in memory whose reads fail the first `failing` times.
class MemoryStore final : public KeyStore {
 public:
  Result<std::string> get(const Context&, std::string_view key,
                          std::string_view fallback) const override {
    ++reads;
    // Failures are used up one per read, so failing = 3 makes the first three reads fail and the
    // fourth succeed.
    if (failing > 0) {
      --failing;
      return fail(ErrorKind::Busy, "database is locked");
    }
    auto it = values.find(std::string(key));
    return it == values.end() ? std::string(fallback) : it->second;
  }
  Status set(const Context&, std::string_view key, std::string_view value) const override {
    values[std::string(key)] = std::string(value);
    return ok();
  }
  Status set_many(const Context& ctx, const std::map<std::string, std::string>& v) const override {
    for (const auto& [k, x] : v) TRY(set(ctx, k, x));
    return ok();
  }
  // The KeyStore methods are const, so the state they change has to be mutable.
  mutable int failing = 0;
  mutable int reads = 0;
  mutable std::map<std::string, std::string> values;
};

const std::string kTurnstileSite = "0x4AAAAAAAAAAAAAAAAAAAAA";
const std::string kTurnstileSecret = "0x4AAAAAAAAAAAAAAAAAAAAAsecret";
// 2 + 38 characters give the 40 that recaptcha_valid demands.
const std::string kRecaptchaSite = "6L" + std::string(38, 's');
const std::string kRecaptchaSecret = "6L" + std::string(38, 'x');

TEST(SignInProtection, ConfiguredKeysFixTheGate) {
  struct Case {
    const char* name;
    config::AuthConfig auth;
    std::string provider;  // installed
    bool required;
    std::string warning;
  };
  auto cfg = [](config::ChallengeConfig t, config::ChallengeConfig r) {
    config::AuthConfig a;
    a.turnstile = std::move(t);
    a.recaptcha = std::move(r);
    return a;
  };
  // The second case trips the shape warning because the empty secret isn't 40 characters long. In
  // the third, turnstile_valid would accept the 6L keys, but reCAPTCHA recognizes them and
  // Turnstile doesn't, so the other warning is due. The last keeps its provider installed while
  // required() is false.
  const std::vector<Case> cases{
      {"both configured: turnstile, no warning",
       cfg({kTurnstileSite, kTurnstileSecret}, {kRecaptchaSite, kRecaptchaSecret}), "turnstile",
       true, ""},
      {"recaptcha without a secret: fixed, no keys", cfg({}, {kRecaptchaSite, ""}), "", false,
       "auth.recaptcha's keys don't look like reCAPTCHA keys: sign-in will fail if they are "
       "wrong; copy them from the key's Integration tab in Google Cloud (Use legacy key)"},
      {"recaptcha keys under turnstile", cfg({kRecaptchaSite, kRecaptchaSecret}, {}), "turnstile",
       true,
       "auth.turnstile holds what look like reCAPTCHA keys: sign-in will fail until they are "
       "Turnstile ones, from the widget in Cloudflare's dashboard, or move to auth.recaptcha"},
      {"disabled with keys", cfg({kTurnstileSite, kTurnstileSecret, true}, {}), "turnstile", false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [logger, rec] = testing::LogRecorder::make();
    MemoryStore store;
    testing::FakeClock clock;
    auto gate = sign_in_protection({}, store, nullptr, logger, c.auth, clock);
    ASSERT_TRUE(gate.has_value());
    EXPECT_TRUE((*gate)->fixed());
    EXPECT_EQ(store.reads, 0);  // configured keys never read Settings
    const Provider* p = (*gate)->keys().provider;
    // The case without a secret leaves the provider null, which the table writes as an empty name.
    EXPECT_EQ(p ? p->name() : "", c.provider);
    EXPECT_EQ((*gate)->required(), c.required);
    if (c.warning.empty()) {
      EXPECT_TRUE(rec->messages().empty());
    } else {
      // Comparing the whole list also proves that no second warning followed.
      EXPECT_EQ(rec->messages(), std::vector<std::string>{c.warning});
    }
  }
}

TEST(SignInProtection, SavedKeysAreLoadedAndTheIgnoredOneNamed) {
  auto [logger, rec] = testing::LogRecorder::make();
  MemoryStore store;
  // These short values fit neither provider's key shape; saved keys don't go through
  // warn_config_keys, so the one expected warning is about the ignored provider.
  store.values = {{"auth.turnstile.site_key", "t"},
                  {"auth.turnstile.secret_key", "ts"},
                  {"auth.recaptcha.site_key", "r"},
                  {"auth.recaptcha.secret_key", "rs"}};
  testing::FakeClock clock;
  auto gate = sign_in_protection({}, store, nullptr, logger, {}, clock);
  ASSERT_TRUE(gate.has_value());
  EXPECT_FALSE((*gate)->fixed());
  EXPECT_EQ((*gate)->keys().provider->name(), "turnstile");
  EXPECT_EQ(rec->count("keys for two sign-in checks are saved; using one and ignoring the other "
                       "until a check is saved in Settings"),
            1);
}

TEST(SignInProtection, SettingsAreRetriedEachSecondForThirtySeconds) {
  {
    // Three failed reads, then it works: three waits of one second.
    MemoryStore store;
    store.failing = 3;
    testing::FakeClock clock;
    auto gate =
        sign_in_protection({}, store, nullptr, vc::testing::LogRecorder::make().first, {}, clock);
    ASSERT_TRUE(gate.has_value());
    EXPECT_EQ(clock.sleeps(), std::vector<Duration>(3, std::chrono::seconds(1)));
  }
  {
    MemoryStore store;
    // Far more failures than the retries can use up, so every load fails until the limit.
    store.failing = 1000;
    testing::FakeClock clock;
    auto gate =
        sign_in_protection({}, store, nullptr, vc::testing::LogRecorder::make().first, {}, clock);
    ASSERT_FALSE(gate.has_value());
    EXPECT_EQ(gate.error().message(),
              "read sign-in protection's keys from Settings: database is locked (the server "
              "doesn't start rather than run with sign-in protection off; if the database is "
              "busy, try again)");
    // The first load comes before any wait, so 30 waits of one second go with 31 loads, the last
    // one at the deadline.
    EXPECT_EQ(clock.sleeps().size(), 30u);
  }
}

}  // namespace
}  // namespace vc::challenge
