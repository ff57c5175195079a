#include "livetv/sessions.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <vector>

#include "db/catalogue_test_db.h"
#include "livetv/errors.h"
#include "playback/sessions/session.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/errors.h"
#include "tuner/fake_tuner.h"

namespace vc::livetv {
namespace {

using std::chrono::seconds;

// The registry over a migrated database, the tuner service and a fake
// tuner with two tuners. The test's worker plays at once (unless told
// not to) and ends when its session's context ends, but not before the
// test lets stopping sessions go (hold_).
class LiveSessionsTest : public db::testing::MigratedDb {
 protected:
  void SetUp() override {
    MigratedDb::SetUp();
    store_ = std::make_unique<settings::Store>(*q_);
    auto transport = tuner::make_transport({.connect_to = tuner::connect_to(one_.connect_to())});
    svc_ = std::make_unique<Service>(
        *q_, *store_, [transport](std::string_view a) { return tuner::Client::New(a, transport); },
        clock_);
    auto src = svc_->add(ctx_, "192.168.77.2", "Den");
    ASSERT_TRUE(src.has_value()) << src.error().message();
    source_ = src->id;
    auto all = svc_->channels(ctx_, true);
    ASSERT_TRUE(all.has_value());
    for (auto& c : *all) channels_[c.number] = c.id;
    make_sessions();
  }

  void make_sessions() {
    SessionOptions o;
    o.validate = [this](const Context&, std::string_view sign_in) -> Result<Owner> {
      if (validate_error_) return fail(Error::internal("store closed"));
      if (sign_in == alice_.sign_in_id) return alice_;
      if (sign_in == alice_phone_.sign_in_id) return alice_phone_;
      if (sign_in == bob_.sign_in_id) return bob_;
      return fail(kErrSignInEnded);
    };
    o.on_admit = [this](const Context&, std::string_view id, std::string_view) -> Status {
      if (refuse_admit_) return fail(Error::invalid("upload full"));
      booked_.push_back(std::string(id));
      return {};
    };
    o.on_end = [this](std::string_view id) { std::erase(booked_, std::string(id)); };
    o.recordings_on = [this](std::string_view) { return recordings_.load(); };
    sessions_ = std::make_unique<Sessions>(
        *svc_, *q_, std::move(o),
        [this](Sessions& reg, const std::shared_ptr<LiveSession>& s) {
          if (play_) reg.set_playing(*s, std::make_shared<std::string>("#EXTM3U\n"));
          s->ctx().wait();
          hold_.context().wait();
        },
        clock_);
  }

  void TearDown() override {
    hold_.cancel();
    sessions_->close();  // the workers still reach sessions_
    sessions_.reset();
  }

  Result<SessionView> start(std::string_view number, std::string_view request, const Owner& who,
                            std::string_view quality = "") {
    return sessions_->start(ctx_, channels_[std::string(number)], quality, request, who, "Browser",
                            std::nullopt);
  }
  SessionView started(std::string_view number, std::string_view request, const Owner& who) {
    auto v = start(number, request, who);
    EXPECT_TRUE(v.has_value()) << v.error().message();
    // The test's worker plays at once; wait for it so states are settled.
    if (v && play_) EXPECT_TRUE(sessions_->status_wait(ctx_, v->id, seconds(10), who));
    return v.value_or(SessionView{});
  }
  std::string state(const std::string& id, const Owner& who) {
    auto v = sessions_->status(ctx_, id, who);
    return v ? v->state + "/" + v->reason : v.error().message();
  }
  bool ended(const std::string& id, const Owner& who) {
    return vc::testing::eventually([&] {
      auto v = sessions_->status(ctx_, id, who);
      return v && (v->state == "stopped" || v->state == "failed");
    });
  }

  vc::testing::FakeClock clock_;
  std::unique_ptr<settings::Store> store_;
  tuner::FakeTuner one_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<Sessions> sessions_;
  std::string source_;
  std::map<std::string, std::string> channels_;
  Owner alice_{.user_id = 1, .sign_in_id = "s-alice", .name = "Alice", .admin = true};
  Owner alice_phone_{.user_id = 1, .sign_in_id = "s-alice-phone", .name = "Alice", .admin = true};
  Owner bob_{.user_id = 2, .sign_in_id = "s-bob", .name = "Bob", .admin = false};
  std::vector<std::string> booked_;
  std::atomic<int64_t> recordings_{0};
  std::atomic<bool> refuse_admit_{false};
  std::atomic<bool> validate_error_{false};
  bool play_ = true;
  CancelSource hold_{Context::background()};
};

TEST_F(LiveSessionsTest, AStartAndItsView) {
  auto v = started("5.1", "r1", alice_);
  EXPECT_EQ(v.state, "starting");
  EXPECT_EQ(v.quality, "1080");
  EXPECT_EQ(v.channel.number, "5.1");
  EXPECT_EQ(v.channel.source_id, source_);
  EXPECT_EQ(v.user_name, "Alice");
  EXPECT_EQ(v.client_name, "Browser");
  EXPECT_EQ(v.url, "/api/live-tv/sessions/" + v.id + "/hls/live.m3u8");
  EXPECT_EQ(v.buffer_seconds, 60);
  EXPECT_EQ(v.pause_remaining_seconds, 300);
  EXPECT_EQ(booked_, std::vector<std::string>{v.id});
  auto w = sessions_->status_wait(ctx_, v.id, seconds(10), alice_);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->state, "playing");
  EXPECT_FALSE(w->ready_at.is_zero());

  // Another sign-in of the same person does not find it; an admin stops it.
  EXPECT_TRUE(sessions_->status(ctx_, v.id, alice_phone_).error().is(kErrSessionNotFound));
  EXPECT_TRUE(sessions_->stop(v.id, alice_phone_).error().is(kErrSessionNotFound));
  hold_.cancel();
  ASSERT_TRUE(sessions_->admin_stop(v.id));
  EXPECT_EQ(state(v.id, alice_), "stopped/stopped_by_admin");
  EXPECT_TRUE(booked_.empty());
  EXPECT_TRUE(sessions_->activity(true, alice_).empty());
}

TEST_F(LiveSessionsTest, AdmissionRefusesAndLeavesNothing) {
  EXPECT_TRUE(start("5.1", "r2", bob_).error().is(kErrAccessOff));  // admins only while unset
  ASSERT_TRUE(svc_->set_access(ctx_, "everyone"));
  auto first = started("5.1", "r1", alice_);
  struct Case {
    std::string name, number, request, quality, client;
    const Sentinel* want;
  };
  const std::string cjk40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xE6\x97\xA5";  // 日
    return s;
  }();
  const std::vector<Case> cases = {
      {"another quality", "5.1", "r1", "720", "Browser", &kErrRequestReused},
      {"another channel", "7.1", "r1", "", "Browser", &kErrRequestReused},
      {"bad quality on a reused id", "5.1", "r1", "1080p", "Browser", &kErrQuality},
      {"65 characters", "5.1", std::string(65, 'a'), "", "Browser", &kErrSessionNotFound},
      {"empty request id", "5.1", "", "", "Browser", &kErrSessionNotFound},
      {"129-character client", "5.1", "r9", "", std::string(129, 'c'), &kErrSessionNotFound},
      {"protected channel", "9.1", "r9", "", "Browser", &kErrAccessOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = sessions_->start(ctx_, channels_[c.number], c.quality, c.request, alice_, c.client,
                              std::nullopt);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().is(*c.want)) << v.error().message();
  }
  EXPECT_EQ(booked_.size(), 1u);
  EXPECT_EQ(sessions_->activity(true, alice_).size(), 1u);

  // The same request again ("" and "1080" are one quality) answers the same session.
  EXPECT_EQ(start("5.1", "r1", alice_, "1080")->id, first.id);
  // Counted in characters: 40 CJK characters (120 bytes) are a valid id.
  auto wide = sessions_->start(ctx_, channels_["7.1"], "", cjk40, alice_, "Browser", std::nullopt);
  ASSERT_TRUE(wide.has_value()) << wide.error().message();

  // Both tuners are taken now; an upload refusal leaves no key behind.
  EXPECT_TRUE(start("5.1", "r2", bob_).error().is(tuner::kStreamTunersBusy));
  hold_.cancel();
  ASSERT_TRUE(sessions_->stop(wide->id, alice_));
  refuse_admit_ = true;
  EXPECT_FALSE(start("5.1", "r2", bob_).has_value());
  refuse_admit_ = false;
  EXPECT_EQ(booked_.size(), 1u);
  auto bobs = started("5.1", "r2", bob_);
  EXPECT_NE(bobs.id, first.id);

  sessions_->close();
  EXPECT_TRUE(start("5.1", "r3", alice_).error().is(playback::kErrSessionStopped));
  EXPECT_EQ(state(first.id, alice_), "stopped/server_stopped");
  EXPECT_TRUE(booked_.empty());
}

TEST_F(LiveSessionsTest, TunersHeldByStoppingSessionsAndRecordings) {
  auto a = started("5.1", "r1", alice_);
  recordings_ = 1;
  EXPECT_TRUE(start("5.1", "r2", alice_).error().is(tuner::kStreamTunersBusy));
  recordings_ = 0;
  auto b = started("5.1", "r2", alice_);
  // A session that is stopping still holds its tuner until its worker ends.
  sessions_->stop_session(*sessions_->find(b.id, alice_).value(), "stopped");
  EXPECT_EQ(state(b.id, alice_), "stopping/stopped");
  EXPECT_TRUE(start("5.1", "r3", alice_).error().is(tuner::kStreamTunersBusy));
  hold_.cancel();
  ASSERT_TRUE(ended(b.id, alice_));
  EXPECT_EQ(state(b.id, alice_), "stopped/stopped");
  EXPECT_TRUE(start("5.1", "r3", alice_).has_value());
  (void)a;
}

TEST_F(LiveSessionsTest, SixtyFourPerSignIn) {
  // Ended sessions count until they are purged.
  hold_.cancel();
  for (int i = 0; i < 64; ++i) {
    auto v = started("5.1", fmt::format("r{}", i), alice_);
    ASSERT_TRUE(sessions_->stop(v.id, alice_));
  }
  EXPECT_TRUE(start("5.1", "r64", alice_).error().is(playback::kErrTooManySessions));
  EXPECT_TRUE(start("5.1", "r64", alice_phone_).has_value());
  clock_.advance(seconds(121));
  sessions_->sweep(clock_.now());
  EXPECT_TRUE(start("5.1", "r64", alice_).has_value());
}

TEST_F(LiveSessionsTest, TimersOnTheClock) {
  struct Case {
    std::string name;
    bool paused;
    bool interacted;
    int64_t step;   // seconds between heartbeats
    int64_t total;  // seconds the heartbeats cover
    std::string want;
  };
  const std::vector<Case> cases = {
      {"lease kept at 60 s", false, false, 0, 60, "playing/"},
      {"lease lapses at 61 s", false, false, 0, 61, "stopping/lease_expired"},
      {"pause allowed 300 s", true, true, 30, 300, "playing/"},
      {"pause over at 301 s", true, true, 30, 301, "stopping/pause_expired"},
      {"attended 14460 s", false, false, 30, 14'460, "playing/"},
      {"unattended at 14461 s", false, false, 30, 14'461, "stopping/inactive"},
      {"input keeps it attended", false, true, 30, 14'461, "playing/"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = started("5.1", fmt::format("t{}", n++), alice_);
    ASSERT_TRUE(sessions_->status_wait(ctx_, v.id, seconds(10), alice_));
    ASSERT_TRUE(sessions_->heartbeat(ctx_, v.id, c.paused, c.interacted, alice_));
    int64_t t = 0;
    while (c.step > 0 && t + c.step <= c.total) {
      clock_.advance(seconds(c.step));
      t += c.step;
      auto hb = sessions_->heartbeat(ctx_, v.id, c.paused, c.interacted, alice_);
      ASSERT_TRUE(hb.has_value());
      if (c.paused) EXPECT_EQ(hb->pause_remaining_seconds, std::max<int64_t>(0, 300 - t));
    }
    clock_.advance(seconds(c.total - t));
    sessions_->sweep(clock_.now());
    EXPECT_EQ(state(v.id, alice_), c.want);
    hold_.cancel();
    ASSERT_TRUE(sessions_->admin_stop(v.id));
    hold_ = CancelSource(Context::background());
  }
  // A heartbeat on a stopping session does not renew it.
  auto v = started("5.1", "s", alice_);
  sessions_->stop_session(*sessions_->find(v.id, alice_).value(), "stopped");
  clock_.advance(seconds(5));
  EXPECT_EQ(sessions_->heartbeat(ctx_, v.id, false, true, alice_)->last_seen_at, v.last_seen_at);
}

TEST_F(LiveSessionsTest, AccessRevokedStopsSessions) {
  ASSERT_TRUE(svc_->set_access(ctx_, "everyone"));
  hold_.cancel();
  auto a = started("5.1", "r1", alice_);
  auto b = started("7.1", "r1", bob_);
  // Hiding the channel stops its sessions through the service's change hook.
  ASSERT_TRUE(svc_->enable_channel(ctx_, channels_["5.1"], false));
  // stop_matching returned after the end: only Bob's session is listed, and
  // a status of Alice's finds the channel hidden.
  auto listed = sessions_->activity(true, alice_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, b.id);
  EXPECT_EQ(state(a.id, alice_), "live TV access is turned off");
  EXPECT_EQ(state(b.id, bob_), "playing/");
  // A failing check leaves the session running.
  validate_error_ = true;
  sessions_->sweep(clock_.now());
  EXPECT_TRUE(sessions_->status(ctx_, b.id, bob_).error().is(kErrAccessCheck));
  validate_error_ = false;
  EXPECT_EQ(state(b.id, bob_), "playing/");
  // The sweep notices a rule that no longer admits the viewer.
  ASSERT_TRUE(store_->set(ctx_, "livetv.access", "admins"));
  sessions_->sweep(clock_.now());
  EXPECT_TRUE(vc::testing::eventually([&] { return sessions_->activity(true, alice_).empty(); }));
  auto after = sessions_->status(ctx_, b.id, bob_);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().is(kErrAccessOff));
  // The viewer limits stop a person's sessions.
  auto c = started("7.1", "r2", alice_);
  sessions_->stop_user(1, "access_changed");
  EXPECT_EQ(state(c.id, alice_), "stopped/access_changed");
}

}  // namespace
}  // namespace vc::livetv
