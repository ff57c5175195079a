/*
 * Tests that a hold on a settings name shuts out changes to overlapping names and leaves unrelated
 * names free. The name rule is checked by itself first; the fixture then runs a real store on a
 * temporary database, where threads take holds around their reads and writes. Holds are
 * cooperative: the store's own get and set take none, so each change here has to take its hold
 * before it touches the setting.
 */
#include "settings/holds.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/text.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "settings/store.h"
#include "testing/testing.h"

namespace vc::settings {
namespace {

TEST(Overlaps, SameKeyOrDottedPrefix) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool want;
  };
  // A prefix counts only when it ends at a dot: "auth" covers "auth.turnstile.site_key" but not
  // "authority", and "network.upload" does not cover "network.upload_limit".
  const Case cases[] = {
      {"network.upload", "network.upload", true},
      {"auth", "auth.turnstile.site_key", true},
      {"auth.turnstile", "auth.turnstile.secret_key", true},
      {"network", "network.remote_admin", true},
      {"network.upload", "network.remote_admin", false},
      {"network.upload", "network.upload_limit", false},
      {"auth", "authority", false},
      {"transcode.device", "transcode.hwaccel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.a, c.b));
    EXPECT_EQ(overlaps(c.a, c.b), c.want);
    // The rule has no direction: a held group must stop one of its keys, and a held key must stop
    // its group.
    EXPECT_EQ(overlaps(c.b, c.a), c.want);
  }
}

class StoreHolds : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = db::open_busy(dir_.file("vellumcast.db"), std::chrono::seconds(5));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    pool_ = std::move(*p);
    auto st = db::migrate(ctx_, *pool_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    q_ = std::make_unique<db::Queries>(*pool_);
    store_ = std::make_unique<Store>(*q_);
  }

  std::string value(std::string_view key) {
    auto v = store_->get(ctx_, key, "");
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v ? *v : "";
  }

  testing::TempDir dir_;
  Context ctx_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<db::Queries> q_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreHolds, ChangesOfOneSettingNeverInterleave) {
  // Each change reads the count, checks nobody else is inside, and stores
  // one more: an interleaving would lose a step or meet another change.
  constexpr int kThreads = 4;
  constexpr int kSteps = 20;
  std::atomic<int> inside = 0;
  std::atomic<int> met = 0;
  const Store copy = *store_;  // copies share their holds
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads go through the store and odd ones through its copy, so holds that were not
      // shared would let them meet.
      const Store& s = t % 2 == 0 ? *store_ : copy;
      for (int i = 0; i < kSteps; ++i) {
        auto held = s.hold({"test.count"});
        // fetch_add returns the count before the step, so anything but 0 means another thread is
        // inside the same hold.
        if (inside.fetch_add(1) != 0) met.fetch_add(1);
        auto text = s.get(ctx_, "test.count", "0");
        const int64_t n = text ? parse_int(*text).value_or(0) : 0;
        std::this_thread::yield();
        EXPECT_TRUE(s.set(ctx_, "test.count", std::to_string(n + 1)).has_value());
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(met.load(), 0);
  // 4 threads with 20 steps each must give 80; a lost update would leave less.
  EXPECT_EQ(value("test.count"), std::to_string(kThreads * kSteps));
}

TEST_F(StoreHolds, ChangesOfOtherSettingsGoOnMeanwhile) {
  auto upload = store_->hold({"network.upload"});
  // Another setting's change runs to its end while the first is held.
  auto other = std::async(std::launch::async, [&] {
    auto held = store_->hold({"network.remote_admin"});
    return store_->set(ctx_, "network.remote_admin", "1").has_value();
  });
  ASSERT_EQ(other.wait_for(std::chrono::minutes(1)), std::future_status::ready)
      << "a hold on another setting waited for the first";
  EXPECT_TRUE(other.get());
  // A hold on the whole group waits for the first change and sees it.
  auto group = std::async(std::launch::async, [&] {
    auto held = store_->hold({"network"});
    return value("network.upload");
  });
  // The first hold is still in force here, so the group reader gets "late" only if it waited for
  // the release.
  ASSERT_TRUE(store_->set(ctx_, "network.upload", "late").has_value());
  upload.release();
  EXPECT_EQ(group.get(), "late");
  EXPECT_EQ(value("network.remote_admin"), "1");
}

}  // namespace
}  // namespace vc::settings
