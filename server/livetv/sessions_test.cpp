/*
 * Exercises the live-session registry against a migrated database, the tuner service, a fake tuner
 * and a fake clock, with a small worker in place of real capture. The fixture wires callbacks for
 * sign-in checks, bookings, recording counts and folder removal into the registry, and tests steer
 * them through members shared with the worker threads. A started session plays as soon as its
 * worker publishes a playlist, and it stays "stopping" until hold_ is cancelled. Tests that call
 * something which waits for a session's end must therefore release hold_ first. Time limits are
 * reached by advancing the clock and, for leases, pauses and attendance, calling sweep().
 */
#include "livetv/sessions.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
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
  // The order matters: the base sets up first because q_ is dereferenced here, the store precedes
  // the service that takes it, and make_sessions() comes last because it dereferences svc_.
  void SetUp() override {
    MigratedDb::SetUp();
    store_ = std::make_unique<settings::Store>(*q_);
    // Clients built by the service share this transport, whose connect_to mapping comes from the
    // fake tuner, so the source address added below needs no real device.
    auto transport = tuner::make_transport({.connect_to = tuner::connect_to(one_.connect_to())});
    svc_ = std::make_unique<Service>(
        *q_, *store_, [transport](std::string_view a) { return tuner::Client::New(a, transport); },
        clock_);
    auto src = svc_->add(ctx_, "192.168.77.2", "Den");
    ASSERT_TRUE(src.has_value()) << src.error().message();
    source_ = src->id;
    auto all = svc_->channels(ctx_, true);
    ASSERT_TRUE(all.has_value());
    // Lets tests name a channel by its number, such as "5.1", while the registry is given the id.
    for (auto& c : *all) channels_[c.number] = c.id;
    make_sessions();
  }

  // The callbacks capture the fixture and may run on session threads, which is why what they touch
  // is either atomic or guarded by a mutex.
  void make_sessions() {
    SessionOptions o;
    // Separates two kinds of failure: validate_error_ means the check itself could not be made,
    // which must not end a session, while an unknown sign-in is reported as ended.
    o.validate = [this](const Context&, std::string_view sign_in) -> Result<Owner> {
      if (validate_error_) return fail(Error::internal("store closed"));
      if (sign_in == alice_.sign_in_id) return alice_;
      if (sign_in == alice_phone_.sign_in_id) return alice_phone_;
      if (sign_in == bob_.sign_in_id) return bob_;
      return fail(kErrSignInEnded);
    };
    // A refusal returns before the id is pushed, so booked_ lists just the sessions that were
    // admitted and have not ended.
    o.on_admit = [this](const Context&, std::string_view id, std::string_view) -> Status {
      if (refuse_admit_) return fail(Error::invalid("upload full"));
      std::lock_guard lock(booked_mu_);
      booked_.push_back(std::string(id));
      return {};
    };
    // Sessions end on their own threads, several at once at the close.
    o.on_end = [this](std::string_view id) {
      std::lock_guard lock(booked_mu_);
      std::erase(booked_, std::string(id));
    };
    // Ignores which source is asked about. A value of 1 makes one of the two tuners count as taken
    // by a recording.
    o.recordings_on = [this](std::string_view) { return recordings_.load(); };
    o.live_slot_free = [this] { return slot_free_.load(); };
    o.dir = dir_.path();
    // Records the request without deleting anything, so a test can check both which folder was
    // given up and how often.
    o.remove_dir = [this](const std::string& folder) {
      std::lock_guard lock(removed_mu_);
      removed_.push_back(folder);
    };
    // The worker body runs once per session. It returns only after both the session's context and
    // hold_ have ended, and its return is what lets the registry mark the session ended.
    sessions_ = std::make_unique<Sessions>(
        *svc_, *q_, std::move(o),
        [this](Sessions& reg, const std::shared_ptr<LiveSession>& s) {
          // The folder is the configured directory plus the session id, the same path the removal
          // check expects later.
          const std::string folder = dir_.path() + "/" + s->id;
          std::filesystem::create_directories(folder);
          // Written before set_playing, so a session seen as playing already has the segment its
          // playlist names. The 1000 bytes are what the media test compares the file size with.
          std::ofstream(folder + "/segment-000000001.ts") << std::string(1000, 'G');
          // With play_ false the session stays "starting", since nothing else here publishes a
          // playlist.
          if (play_) reg.set_playing(*s, std::make_shared<std::string>(kPlaylist));
          s->ctx().wait();
          // hold_ is looked up only once the session's own context is done, so a test can hold
          // back the end of a session that was already told to stop.
          hold_.context().wait();
        },
        clock_);
  }

  // hold_ is released before close(), because a worker blocked on it could not end. close() also
  // has to accept a second call, as one test has closed the registry itself.
  void TearDown() override {
    hold_.cancel();
    sessions_->close();  // the workers still reach sessions_
    sessions_.reset();
  }

  // An unlisted number goes through operator[] and so yields an empty channel id rather than
  // failing here. An empty quality leaves the choice to the registry, which picks "1080".
  Result<SessionView> start(std::string_view number, std::string_view request, const Owner& who,
                            std::string_view quality = "") {
    return sessions_->start(ctx_, channels_[std::string(number)], quality, request, who, "Browser",
                            std::nullopt);
  }
  // Returns the view that start() produced, not the one after the wait, so its state reads
  // "starting" even though the session is playing by the time the caller gets it.
  SessionView started(std::string_view number, std::string_view request, const Owner& who) {
    auto v = start(number, request, who);
    EXPECT_TRUE(v.has_value()) << v.error().message();
    // The test's worker plays at once; wait for it so states are settled.
    if (v && play_) {
      // Up to ten seconds of waiting for the session to settle. It is skipped when play_ is false,
      // where the session would not become ready.
      EXPECT_TRUE(sessions_->status_wait(ctx_, v->id, seconds(10), who));
    }
    return v.value_or(SessionView{});
  }
  // Joins state and reason with a slash, so a playing session without a reason gives "playing/".
  // When the viewer may not see the session, the error's message is returned instead.
  std::string state(const std::string& id, const Owner& who) {
    auto v = sessions_->status(ctx_, id, who);
    return v ? v->state + "/" + v->reason : v.error().message();
  }
  // Polls, for stops that return before the worker has finished. A status error counts as not
  // ended, so this cannot be used for a session that the viewer can no longer read.
  bool ended(const std::string& id, const Owner& who) {
    return vc::testing::eventually([&] {
      auto v = sessions_->status(ctx_, id, who);
      return v && (v->state == "stopped" || v->state == "failed");
    });
  }

  // Copies under the lock, since a removal may be recorded from another thread while the test
  // compares.
  std::vector<std::string> removed() {
    std::lock_guard lock(removed_mu_);
    return removed_;
  }

  // Names the one segment the worker writes; the media test expects this text back unchanged.
  static constexpr std::string_view kPlaylist = "#EXTM3U\n#EXTINF:2.0,\nsegment-000000001.ts\n";
  vc::testing::TempDir dir_;
  std::mutex removed_mu_;
  std::vector<std::string> removed_;  // guarded by removed_mu_
  vc::testing::FakeClock clock_;
  std::unique_ptr<settings::Store> store_;
  tuner::FakeTuner one_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<Sessions> sessions_;
  std::string source_;
  std::map<std::string, std::string> channels_;
  // The two Alice owners share user_id 1 but differ in sign_in_id, which lets tests tell rules per
  // person from rules per sign-in. Bob is the one viewer who is not an admin.
  Owner alice_{.user_id = 1, .sign_in_id = "s-alice", .name = "Alice", .admin = true};
  Owner alice_phone_{.user_id = 1, .sign_in_id = "s-alice-phone", .name = "Alice", .admin = true};
  Owner bob_{.user_id = 2, .sign_in_id = "s-bob", .name = "Bob", .admin = false};
  std::mutex booked_mu_;
  std::vector<std::string> booked_;  // written under booked_mu_
  std::atomic<int64_t> recordings_{0};
  std::atomic<bool> refuse_admit_{false};
  std::atomic<bool> validate_error_{false};
  std::atomic<bool> slot_free_{true};
  // A plain flag read by the worker, so it has to be set before the start it is meant for.
  bool play_ = true;
  // Declared after sessions_ and therefore destroyed before it, as are the booking members.
  // TearDown resets sessions_ explicitly so that no worker outlives what it uses.
  CancelSource hold_{Context::background()};
};

// Checks the view at the start, the view once playing, and who may see or stop the session.
TEST_F(LiveSessionsTest, AStartAndItsView) {
  auto v = started("5.1", "r1", alice_);
  // The view was made at the start, so it does not follow the session to "playing"; the later
  // status_wait does.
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
  EXPECT_TRUE(w->ready_at.has_value());
  EXPECT_FALSE(v.ready_at.has_value());  // left out of a starting session's view
  EXPECT_FALSE(v.takeover_at.has_value());

  // Another sign-in of the same person does not find it; an admin stops it.
  EXPECT_TRUE(sessions_->status(ctx_, v.id, alice_phone_).error().is(kErrSessionNotFound));
  EXPECT_TRUE(sessions_->stop(v.id, alice_phone_).error().is(kErrSessionNotFound));
  // admin_stop returns only after the session has ended, so with hold_ still in force the next
  // line would not return.
  hold_.cancel();
  ASSERT_TRUE(sessions_->admin_stop(v.id));
  EXPECT_EQ(state(v.id, alice_), "stopped/stopped_by_admin");
  // The on_end callback has already run by the time the stop returns, so the booking is gone.
  EXPECT_TRUE(booked_.empty());
  EXPECT_TRUE(sessions_->activity(true, alice_).empty());
}

// Runs through refusals and then proves that none of them left a session, a booking or a used
// request id behind.
TEST_F(LiveSessionsTest, AdmissionRefusesAndLeavesNothing) {
  EXPECT_TRUE(start("5.1", "r2", bob_).error().is(kErrAccessOff));  // admins only while unset
  ASSERT_TRUE(svc_->set_access(ctx_, "everyone"));
  auto first = started("5.1", "r1", alice_);
  struct Case {
    std::string name, number, request, quality, client;
    const Sentinel* want;
  };
  // Each appended character is three bytes in UTF-8, so the id has 120 bytes but 40 characters. A
  // limit counted in bytes would refuse it, as 65 single-byte characters are refused above 64.
  const std::string cjk40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xE6\x97\xA5";  // 日
    return s;
  }();
  // The third case shows the order of checks: an invalid quality is reported as such even though
  // its request id is already in use. Ids or client names of a wrong length answer like a session
  // that does not exist.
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
  // Seven refusals later, only the first session is booked and listed.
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
  // Frees one tuner so that the next refusal comes from on_admit and not from the tuner count.
  ASSERT_TRUE(sessions_->stop(wide->id, alice_));
  refuse_admit_ = true;
  EXPECT_FALSE(start("5.1", "r2", bob_).has_value());
  refuse_admit_ = false;
  EXPECT_EQ(booked_.size(), 1u);
  // Bob's r2 was refused twice, once for tuners and once by on_admit. That it now starts a session
  // shows that neither refusal kept the request id.
  auto bobs = started("5.1", "r2", bob_);
  EXPECT_NE(bobs.id, first.id);

  // Returns with the sessions ended, so the state and the bookings can be read directly below.
  // Later starts are refused.
  sessions_->close();
  EXPECT_TRUE(start("5.1", "r3", alice_).error().is(playback::kErrSessionStopped));
  EXPECT_EQ(state(first.id, alice_), "stopped/server_stopped");
  EXPECT_TRUE(booked_.empty());
}

// Each step fills both tuners in a different way: viewer plus recording, then viewer plus a viewer
// that is still stopping.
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
  // Has to poll, because cancelling hold_ only lets the worker go and does not wait for it.
  ASSERT_TRUE(ended(b.id, alice_));
  EXPECT_EQ(state(b.id, alice_), "stopped/stopped");
  EXPECT_TRUE(start("5.1", "r3", alice_).has_value());
  (void)a;
}

TEST_F(LiveSessionsTest, SixtyFourPerSignIn) {
  // Ended sessions count until they are purged.
  hold_.cancel();
  // Each session is stopped before the next starts, so tuners are never short and the count of
  // kept sessions is the only limit reached.
  for (int i = 0; i < 64; ++i) {
    auto v = started("5.1", fmt::format("r{}", i), alice_);
    ASSERT_TRUE(sessions_->stop(v.id, alice_));
  }
  EXPECT_TRUE(start("5.1", "r64", alice_).error().is(playback::kErrTooManySessions));
  // The same person on another sign-in still gets in, so the 64 belong to the sign-in and not to
  // the user.
  EXPECT_TRUE(start("5.1", "r64", alice_phone_).has_value());
  // The clock stood still through the loop, so all 64 ended at the same instant. 121 s later one
  // sweep purges them and r64 is accepted.
  clock_.advance(seconds(121));
  sessions_->sweep(clock_.now());
  EXPECT_TRUE(start("5.1", "r64", alice_).has_value());
}

// Checks each time limit on both sides of its boundary, one second apart: the last second that is
// allowed and the first that is not.
TEST_F(LiveSessionsTest, TimersOnTheClock) {
  struct Case {
    std::string name;
    bool paused;
    bool interacted;
    // Zero means no heartbeat after the first, which is how the lease is left to run out.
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
    // This first heartbeat sets the starting point at t = 0 for the pause and for the lease.
    ASSERT_TRUE(sessions_->heartbeat(ctx_, v.id, c.paused, c.interacted, alice_));
    int64_t t = 0;
    // Stops at the last full step. For 301 s in steps of 30, ten heartbeats reach t = 300 and the
    // remaining second is added after the loop; for 14461 s, 482 heartbeats reach 14460. The lease
    // is then at most one second old, so it cannot be what ends the session.
    while (c.step > 0 && t + c.step <= c.total) {
      clock_.advance(seconds(c.step));
      t += c.step;
      auto hb = sessions_->heartbeat(ctx_, v.id, c.paused, c.interacted, alice_);
      ASSERT_TRUE(hb.has_value());
      if (c.paused) {
        // The pause allowance counts down from the first paused heartbeat: 270 after one step, 0
        // at t = 300.
        EXPECT_EQ(hb->pause_remaining_seconds, std::max<int64_t>(0, 300 - t));
      }
    }
    // Covers what the steps left over: 1 s for a total of 301, nothing for 300, the whole total
    // when there are no steps.
    clock_.advance(seconds(c.total - t));
    sessions_->sweep(clock_.now());
    EXPECT_EQ(state(v.id, alice_), c.want);
    hold_.cancel();
    // Waits for the end, which also gives the tuner back before the next case starts a session.
    ASSERT_TRUE(sessions_->admin_stop(v.id));
    // A new hold is needed because a cancelled one would let later sessions go straight to
    // "stopped", and the cases expect "stopping". It is replaced only after admin_stop returned,
    // when the old worker no longer uses it.
    hold_ = CancelSource(Context::background());
  }
  // A heartbeat on a stopping session does not renew it.
  auto v = started("5.1", "s", alice_);
  sessions_->stop_session(*sessions_->find(v.id, alice_).value(), "stopped");
  clock_.advance(seconds(5));
  // Five seconds have passed, yet last_seen_at still equals the value from the start; otherwise a
  // player could keep a stopping session's lease alive.
  EXPECT_EQ(sessions_->heartbeat(ctx_, v.id, false, true, alice_)->last_seen_at, v.last_seen_at);
}

TEST_F(LiveSessionsTest, AccessRevokedStopsSessions) {
  ASSERT_TRUE(svc_->set_access(ctx_, "everyone"));
  // Changing the channel waits for its sessions to end, so hold_ must not keep them.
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
  // state() returns the error's text here, because the status is refused for a hidden channel.
  EXPECT_EQ(state(a.id, alice_), "live TV access is turned off");
  EXPECT_EQ(state(b.id, bob_), "playing/");
  // A failing check leaves the session running.
  validate_error_ = true;
  sessions_->sweep(clock_.now());
  // A check that cannot be made gives its own error and not a refusal. Once it works again the
  // session is still playing, so neither the sweep nor this call ended it.
  EXPECT_TRUE(sessions_->status(ctx_, b.id, bob_).error().is(kErrAccessCheck));
  validate_error_ = false;
  EXPECT_EQ(state(b.id, bob_), "playing/");
  // The sweep notices a rule that no longer admits the viewer.
  ASSERT_TRUE(store_->set(ctx_, "livetv.access", "admins"));
  sessions_->sweep(clock_.now());
  // The sweep does not wait for the sessions it stops, so the list is polled.
  EXPECT_TRUE(vc::testing::eventually([&] { return sessions_->activity(true, alice_).empty(); }));
  auto after = sessions_->status(ctx_, b.id, bob_);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().is(kErrAccessOff));
  // The viewer limits stop a person's sessions.
  auto c = started("7.1", "r2", alice_);
  // Takes the user id, not a sign-in, and returns once the sessions have ended, as the next line
  // reads "stopped" without polling.
  sessions_->stop_user(1, "access_changed");
  EXPECT_EQ(state(c.id, alice_), "stopped/access_changed");
}

// Recordings may push viewers out, but viewers and other recordings may not push anyone out.
TEST_F(LiveSessionsTest, RecordingsTakeTunersFromViewers) {
  hold_.cancel();  // stopped viewers end at once
  auto a = started("5.1", "r1", alice_);
  // One viewer and one recording fill the two tuners.
  auto first = sessions_->reserve_recording(ctx_, "rec1", source_, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(state(a.id, alice_), "playing/");
  // A viewer-side reservation is refused when both tuners are taken, even though one of them is
  // held by a viewer.
  EXPECT_TRUE(sessions_->reserve_viewer_source(ctx_, "group", source_)
                  .error()
                  .is(tuner::kStreamTunersBusy));
  EXPECT_TRUE(start("7.1", "r2", alice_phone_).error().is(tuner::kStreamTunersBusy));
  // A second recording takes the viewer's tuner and returns once it let go.
  auto second = sessions_->reserve_recording(ctx_, "rec2", source_, std::nullopt);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(state(a.id, alice_), "stopped/recording");
  // Recordings never displace recordings.
  EXPECT_TRUE(sessions_->reserve_recording(ctx_, "rec3", source_, std::nullopt)
                  .error()
                  .is(tuner::kStreamTunersBusy));
  (*first)();
  (*first)();  // once only
  // rec2 still holds one tuner, so releasing rec1 frees exactly one. "group" gets it and "other"
  // is refused, which would not be so if the repeated release had freed a second tuner.
  auto group = sessions_->reserve_viewer_source(ctx_, "group", source_);
  ASSERT_TRUE(group.has_value());
  EXPECT_TRUE(sessions_->reserve_viewer_source(ctx_, "other", source_)
                  .error()
                  .is(tuner::kStreamTunersBusy));
  (*second)();
  (*group)();
  // A disabled or unknown source reserves nothing.
  EXPECT_TRUE(
      sessions_->reserve_recording(ctx_, "x", "nope", std::nullopt).error().is(kErrAccessOff));
}

TEST_F(LiveSessionsTest, ARecordingThatGivesUpWithdrawsItsReservation) {
  auto a = started("5.1", "r1", alice_);
  auto held = sessions_->reserve_recording(ctx_, "rec1", source_, std::nullopt);
  ASSERT_TRUE(held.has_value());
  // The viewer does not let go (hold_) before the recorder's context ends.
  CancelSource impatient(ctx_, std::chrono::milliseconds(100));
  auto late = sessions_->reserve_recording(impatient.context(), "rec2", source_, std::nullopt);
  ASSERT_FALSE(late.has_value());
  hold_.cancel();
  // The viewer had already been told to stop, so it ends as displaced although the recording gave
  // up.
  ASSERT_TRUE(ended(a.id, alice_));
  EXPECT_EQ(state(a.id, alice_), "stopped/recording");
  // Only rec1 holds a tuner now.
  auto group = sessions_->reserve_viewer_source(ctx_, "group", source_);
  EXPECT_TRUE(group.has_value());
  EXPECT_TRUE(sessions_->reserve_viewer_source(ctx_, "other", source_)
                  .error()
                  .is(tuner::kStreamTunersBusy));
}

// A warning is matched to the viewer who would lose a tuner, not to a viewer of the warned
// channel: R1 is for 5.1, yet it marks the newer viewer, on 7.1.
TEST_F(LiveSessionsTest, WarningsMarkTheViewersRecordingsWillDisplace) {
  ASSERT_TRUE(svc_->set_access(ctx_, "everyone"));
  hold_.cancel();
  // Same start time (the clock stands still): the later start is newer.
  auto older = started("5.1", "r1", bob_);
  auto newer = started("7.1", "r2", alice_);
  const Time at = clock_.now().add(seconds(60));
  // Builds a warning due 60 s from now. The user id bears on who may cancel: Bob can cancel R2
  // because it carries his id 2, while Alice, an admin, can cancel R1 with no id or with id 3.
  auto warning = [&](std::string channel, std::string id, std::optional<int64_t> user) {
    return RecordingWarning{.source_id = source_,
                            .channel_id = channels_[channel],
                            .id = std::move(id),
                            .title = "News",
                            .at = at,
                            .user_id = user};
  };
  // Gives the marked recording's id and whether this viewer may cancel it, as in "R1|true". An
  // unmarked viewer gives "|false".
  auto takeover = [&](const SessionView& v, const Owner& who) {
    auto got = sessions_->status(ctx_, v.id, who);
    if (!got) return std::string("gone");
    return fmt::format("{}|{}", got->takeover_recording_id, got->takeover_can_cancel);
  };
  struct Case {
    std::string name;
    std::vector<RecordingWarning> warnings;
    bool sharing;
    std::string want_older, want_newer;
  };
  // Viewers are marked from the newest back, one for each further tuner needed. With R1 and R2 on
  // two channels, the newer viewer gets R1 and the older R2; two warnings for one channel need one
  // tuner and mark only the newer.
  const std::vector<Case> cases = {
      {"one warning: the newest viewer",
       {warning("5.1", "R1", std::nullopt)},
       false,
       "|false",
       "R1|true"},
      {"two channels: the newer, then the older",
       {warning("5.1", "R1", std::nullopt), warning("7.1", "R2", 2)},
       false,
       "R2|true",
       "R1|true"},
      {"one channel twice warns once",
       {warning("5.1", "R1", 3), warning("5.1", "R3", 3)},
       false,
       "|false",
       "R1|true"},
      {"a channel the recorder captures already",
       {warning("5.1", "R1", 2)},
       true,
       "|false",
       "|false"},
      {"a lapsed warning",
       {RecordingWarning{.source_id = source_, .id = "R9", .at = clock_.now()}},
       false,
       "|false",
       "|false"},
      {"none", {}, false, "|false", "|false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag is captured by value because the registry keeps the function after this statement.
    sessions_->set_recording_input([sharing = c.sharing](std::string_view) { return sharing; },
                                   nullptr);
    // Each call replaces the earlier set, so marks from the previous case vanish: the newer
    // viewer's R1 is gone in the sharing case.
    sessions_->recording_warnings(c.warnings);
    EXPECT_EQ(takeover(older, bob_), c.want_older);
    EXPECT_EQ(takeover(newer, alice_), c.want_newer);
  }
  sessions_->set_recording_input(nullptr, nullptr);

  // The older viewer, warned for R2, is taken for R2 though it is older.
  sessions_->recording_warnings({warning("5.1", "R1", std::nullopt), warning("7.1", "R2", 2)});
  // The older viewer was marked for R2, and the reservation carries that warning, so the mark
  // decides and not the start order.
  auto taken = sessions_->reserve_recording(ctx_, "rec", source_, warning("7.1", "R2", 2));
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_EQ(state(older.id, bob_), "stopped/recording");
  EXPECT_EQ(state(newer.id, alice_), "playing/");
  // Once its time has passed, the other warning lapses at the next pass.
  clock_.advance(seconds(61));
  // The warning was due at 60 s and the clock is now at 61 s. No sweep runs here, so the viewer's
  // equally old lease does not end the session.
  sessions_->rewarn();
  EXPECT_EQ(takeover(newer, alice_), "|false");
  (*taken)();
  // Without a warning, the viewer started last is taken.
  auto third = started("5.1", "r3", alice_);
  // Releasing the earlier reservation left one tuner for the third viewer, so both are taken again
  // and someone has to go.
  auto take = sessions_->reserve_recording(ctx_, "rec", source_, std::nullopt);
  ASSERT_TRUE(take.has_value());
  EXPECT_EQ(state(third.id, alice_), "stopped/recording");
  EXPECT_EQ(state(newer.id, alice_), "playing/");
}

// Follows a source group used only by viewers: a recording may claim its tuner once, which claims
// the viewers reading it as well.
TEST_F(LiveSessionsTest, AViewersOnlyStreamIsTakenBackOnce) {
  // Two shared viewers read the recorder's live source group on 5.1.
  auto group = sessions_->reserve_viewer_source(ctx_, "group", source_);
  ASSERT_TRUE(group.has_value());
  std::atomic<int> takeovers{0};
  // Offers the group's tuner for takeover, with a callback that runs when a recording claims it.
  sessions_->borrowed_recording("group", channels_["5.1"], [&] { ++takeovers; });
  auto x = started("5.1", "r1", alice_);
  // Marked shared, this session no longer counts a tuner of its own. Without that, the group and
  // this viewer would fill both tuners and the next start would be refused.
  sessions_->find(x.id, alice_).value()->shared = true;
  auto y = started("5.1", "r2", alice_phone_);
  sessions_->find(y.id, alice_phone_).value()->shared = true;
  auto rec0 = sessions_->reserve_recording(ctx_, "rec0", source_, std::nullopt);
  ASSERT_TRUE(rec0.has_value());
  EXPECT_EQ(takeovers.load(), 0);  // shared viewers hold no tuner of their own
  // The group and rec0 hold both tuners, so this reservation can succeed only by taking the
  // group's.
  auto rec1 = sessions_->reserve_recording(ctx_, "rec1", source_, std::nullopt);
  ASSERT_TRUE(rec1.has_value()) << rec1.error().message();
  EXPECT_EQ(takeovers.load(), 1);
  EXPECT_TRUE(sessions_->find(x.id, alice_).value()->recording_claimed);
  EXPECT_TRUE(sessions_->find(y.id, alice_phone_).value()->recording_claimed);
  // Protection comes too late for an offer that has been claimed.
  EXPECT_FALSE(sessions_->protect_recording("group"));
  // Claimed viewers are never chosen again: nothing is left to take.
  EXPECT_TRUE(sessions_->reserve_recording(ctx_, "rec2", source_, std::nullopt)
                  .error()
                  .is(tuner::kStreamTunersBusy));
  // An offer withdrawn before any recording used it is protected.
  sessions_->borrowed_recording("rec0", channels_["7.1"], [] {});
  EXPECT_TRUE(sessions_->protect_recording("rec0"));
  hold_.cancel();
  // Ends the viewers sharing that channel and returns after their end, which is why hold_ is
  // released just before.
  sessions_->stop_shared_channel(channels_["5.1"], "recording");
  EXPECT_EQ(state(x.id, alice_), "stopped/recording");
  EXPECT_EQ(state(y.id, alice_phone_), "stopped/recording");
}

// The whole name has to match, with exactly nine digits in a segment. Plain segments may be .ts or
// .m4s, but those with a prefix only .m4s, and a path or an unknown prefix is refused.
TEST(LiveMediaName, OnlyTheOutputsOwnNames) {
  struct Case {
    std::string_view name;
    bool want;
  };
  const Case cases[] = {
      {"live.m3u8", true},
      {"master.m3u8", true},
      {"init.mp4", true},
      {"segment-000000042.ts", true},
      {"segment-000000042.m4s", true},
      {"low-live.m3u8", true},
      {"high-init.mp4", true},
      {"audio-segment-000000001.m4s", true},
      {"segment-00000042.ts", false},    // eight digits
      {"segment-0000000042.ts", false},  // ten
      {"segment-000000042.mp4", false},
      {"segment-00000004x.ts", false},
      {"low-segment-000000001.ts", false},  // the ladder writes fMP4 only
      {"mid-live.m3u8", false},
      {"a/live.m3u8", false},
      {"../live.m3u8", false},
      {"live.m3u8/", false},
      {"index.m3u8", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(live_media_name(c.name), c.want);
  }
}

TEST_F(LiveSessionsTest, MediaOfAPlayingSession) {
  ASSERT_TRUE(svc_->set_access(ctx_, "everyone"));
  // Nothing is served while a session starts.
  play_ = false;
  // started() does not wait here, as the session would not become ready; it remains "starting" and
  // keeps its tuner.
  auto waiting = started("5.1", "w", alice_);
  EXPECT_TRUE(
      sessions_->media(ctx_, waiting.id, "live.m3u8", alice_).error().is(kErrSessionNotFound));
  play_ = true;
  auto v = started("7.1", "r1", bob_);

  // Moves the clock away from the start time, so the renewal checked below cannot pass by
  // coincidence.
  clock_.advance(seconds(30));
  auto playlist = sessions_->media(ctx_, v.id, "live.m3u8", bob_);
  ASSERT_TRUE(playlist.has_value()) << playlist.error().message();
  // Playlists are answered as text and segments as an open file, so a caller has to look at which
  // of the two is set.
  ASSERT_NE(playlist->playlist(), nullptr);
  EXPECT_EQ(*playlist->playlist(), kPlaylist);
  // Every fetch renews the lease.
  EXPECT_EQ(sessions_->status(ctx_, v.id, bob_)->last_seen_at, clock_.now());

  // The master advertises 20 Mbit/s until the player reports what it plays.
  auto master = sessions_->media(ctx_, v.id, "master.m3u8", bob_);
  ASSERT_TRUE(master.has_value());
  EXPECT_NE(master->playlist()->find("BANDWIDTH=20000000"), std::string::npos)
      << *master->playlist();
  // The last argument is the bitrate the player reports; 3,000,000 then replaces the default in
  // the next master playlist.
  ASSERT_TRUE(sessions_->heartbeat(ctx_, v.id, false, false, bob_, 3'000'000));
  master = sessions_->media(ctx_, v.id, "master.m3u8", bob_);
  EXPECT_NE(master->playlist()->find("BANDWIDTH=3000000"), std::string::npos)
      << *master->playlist();

  auto segment = sessions_->media(ctx_, v.id, "segment-000000001.ts", bob_);
  ASSERT_TRUE(segment.has_value()) << segment.error().message();
  ASSERT_NE(segment->file(), nullptr);
  EXPECT_EQ(segment->file()->size, 1000);

  struct Refusal {
    std::string label, name, id;
    const Owner* who;
    // The segment that is gone has a valid name, so it passes the name check and fails only at
    // opening, with ENOENT. The others are refused without saying why.
    const Sentinel* want;  // nullptr: the file's own open error
  };
  const Refusal refusals[] = {
      {"eight digits", "segment-00000001.ts", v.id, &bob_, &kErrSessionNotFound},
      {"an .mp4 segment", "segment-000000001.mp4", v.id, &bob_, &kErrSessionNotFound},
      {"a folder before the name", "x/live.m3u8", v.id, &bob_, &kErrSessionNotFound},
      {"a ladder name without a ladder", "low-live.m3u8", v.id, &bob_, &kErrSessionNotFound},
      {"another person", "live.m3u8", v.id, &alice_, &kErrSessionNotFound},
      {"an unknown session", "live.m3u8", "nope", &bob_, &kErrSessionNotFound},
      {"a segment already gone", "segment-000000002.ts", v.id, &bob_, nullptr},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.label);
    auto got = sessions_->media(ctx_, r.id, r.name, *r.who);
    ASSERT_FALSE(got.has_value());
    if (r.want)
      EXPECT_TRUE(got.error().is(*r.want)) << got.error().message();
    else
      EXPECT_EQ(got.error().sys_errno(), ENOENT) << got.error().message();
  }

  // A reader closed after the end removes the folder, once.
  hold_.cancel();
  ASSERT_TRUE(sessions_->stop(v.id, bob_));
  // The session has ended but its segment is still open, so the folder's removal waits for that
  // reader.
  EXPECT_TRUE(removed().empty());
  segment->close();
  segment->close();
  EXPECT_EQ(removed(), std::vector<std::string>{dir_.path() + "/" + v.id});
  // A reader closed while its session plays leaves the folder.
  auto other = started("5.1", "r2", bob_);
  // Closes a reader of a session that is still playing; the count below stays at the one removal
  // from before.
  sessions_->media(ctx_, other.id, "segment-000000001.ts", bob_)->close();
  EXPECT_EQ(removed().size(), 1u);

  // Once the rule leaves the viewer out, the first fetch stops the session.
  ASSERT_TRUE(store_->set(ctx_, "livetv.access", "admins"));
  EXPECT_TRUE(sessions_->media(ctx_, other.id, "live.m3u8", bob_).error().is(kErrAccessOff));
  // The refused fetch only starts the stop, so the session may remain listed for a moment.
  EXPECT_TRUE(vc::testing::eventually([&] {
    for (const auto& l : sessions_->activity(true, alice_))
      if (l.id == other.id) return false;
    return true;
  }));
}

}  // namespace
}  // namespace vc::livetv

namespace vc::livetv {
namespace {

// Channel changes: the session being left plays on while the new one
// starts when there is room, and goes once the player reads the new
// picture; without room it ends first.
class ChannelChangeTest : public LiveSessionsTest {
 protected:
  void SetUp() override {
    LiveSessionsTest::SetUp();
    hold_.cancel();  // stopped sessions end at once
  }
  // The start is handed over as a callback because the registry decides when to run it: alongside
  // the old session, after ending it, or again after a crowded attempt. The request id is passed
  // separately so a retry can be recognised.
  Result<SessionView> change(const std::string& from, std::string_view number,
                             std::string_view request, const Owner& who) {
    return sessions_->start_replacing(
        ctx_, from, request, [&] { return start(number, request, who); }, who);
  }
  // Gives the id of the session that this one is to replace, or an empty string when there is
  // none.
  std::string replacing(const std::string& id, const Owner& who) {
    auto v = sessions_->status(ctx_, id, who);
    return v ? v->replacing : v.error().message();
  }
  // Waits for playing first, since media is refused while a session starts. Fetching a segment is
  // what counts as having read the new picture.
  void read_segment(const std::string& id, const Owner& who) {
    ASSERT_TRUE(sessions_->status_wait(ctx_, id, seconds(10), who));
    auto m = sessions_->media(ctx_, id, "segment-000000001.ts", who);
    ASSERT_TRUE(m.has_value()) << m.error().message();
  }
};

TEST_F(ChannelChangeTest, TheOldPicturePlaysUntilTheNewOneIsRead) {
  const SessionView a = started("5.1", "r1", alice_);
  auto b = change(a.id, "7.1", "r2", alice_);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->replacing, a.id);
  EXPECT_EQ(state(a.id, alice_), "playing/");
  // A retry of that change answers the same session and ends nothing.
  auto again = change(a.id, "7.1", "r2", alice_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, b->id);
  EXPECT_EQ(state(a.id, alice_), "playing/");

  // Changing again before the new picture was read: the one in between
  // goes, and the next overlaps the session still on screen.
  auto c = change(b->id, "7.1", "r3", alice_);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(state(b->id, alice_), "stopped/replaced");
  EXPECT_EQ(c->replacing, a.id);
  EXPECT_EQ(state(a.id, alice_), "playing/");
  // A playlist read is not the picture; a segment is.
  ASSERT_TRUE(sessions_->status_wait(ctx_, c->id, seconds(10), alice_));
  ASSERT_TRUE(sessions_->media(ctx_, c->id, "live.m3u8", alice_).has_value());
  EXPECT_EQ(state(a.id, alice_), "playing/");
  read_segment(c->id, alice_);
  // The segment read triggers the old session's stop without waiting for it, so the end is polled.
  EXPECT_TRUE(ended(a.id, alice_));
  EXPECT_EQ(state(a.id, alice_), "stopped/replaced");
  EXPECT_EQ(replacing(c->id, alice_), "");
}

// In the first case a tuner is free but no conversion slot is, so the old session ends before the
// start. In the second both tuners are taken, so the first attempt fails, the old session ends and
// the start is tried again.
TEST_F(ChannelChangeTest, WithoutRoomTheOldSessionEndsFirst) {
  struct Case {
    std::string name;
    bool slot_free;
    bool other_tuner_taken;  // the person's phone holds the second tuner
  };
  const std::vector<Case> cases = {{"no free conversion", false, false},
                                   {"a crowded start is tried again", true, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slot_free_ = c.slot_free;
    const SessionView a = started("5.1", fmt::format("a{}", n), alice_);
    SessionView other;
    if (c.other_tuner_taken) other = started("7.1", fmt::format("b{}", n), alice_phone_);
    auto b = change(a.id, "7.1", fmt::format("c{}", n), alice_);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    // Empty because the old session was already gone when the new one started, so nothing is left
    // to hand over.
    EXPECT_EQ(b->replacing, "");
    EXPECT_EQ(state(a.id, alice_), "stopped/replaced");
    // Clears the tuners for the next case; the counter n keeps the request ids from repeating
    // across cases.
    ASSERT_TRUE(sessions_->stop(b->id, alice_));
    if (c.other_tuner_taken) {
      ASSERT_TRUE(sessions_->stop(other.id, alice_phone_));
    }
    ++n;
  }
}

TEST_F(ChannelChangeTest, AtTheDeadlineThePlayingNewSessionTakesOver) {
  const SessionView a = started("5.1", "r1", alice_);
  auto b = change(a.id, "7.1", "r2", alice_);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->replacing, a.id);
  ASSERT_TRUE(sessions_->status_wait(ctx_, b->id, seconds(10), alice_));
  // No segment is read and no sweep is called, so passing the deadline alone ends the old session.
  // At 31 s its 60 s lease has not lapsed either.
  clock_.advance(seconds(31));
  EXPECT_TRUE(ended(a.id, alice_));
  EXPECT_EQ(state(a.id, alice_), "stopped/replaced");
}

// An id that this sign-in does not own is treated like an unknown one: the start goes ahead as an
// ordinary one and the other session keeps playing.
TEST_F(ChannelChangeTest, ASessionOfAnotherSignInIsIgnored) {
  const SessionView phone = started("5.1", "r1", alice_phone_);
  struct Case {
    std::string name;
    std::string replaces;
  };
  const std::vector<Case> cases = {{"another sign-in's", phone.id}, {"unknown", "nope"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = change(c.replaces, "7.1", fmt::format("x{}", n++), alice_);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->replacing, "");
    EXPECT_EQ(state(phone.id, alice_phone_), "playing/");
    ASSERT_TRUE(sessions_->stop(v->id, alice_));
  }
}

// Picks out the failures for which ending the old session and starting again is worthwhile; an
// access refusal would stay the same.
TEST(ChannelChange, CrowdedFailures) {
  struct Case {
    std::string name;
    Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {"tuners busy", Error(tuner::kStreamTunersBusy), true},
      {"too many sessions", Error(playback::kErrTooManySessions), true},
      {"another refusal", Error(kErrAccessOff), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crowded(c.err), c.want);
  }
}

TEST_F(LiveSessionsTest, AnAdminsStopIsReadableBeforeTheSessionHasEnded) {
  const SessionView v = started("5.1", "r1", alice_);
  ASSERT_EQ(state(v.id, alice_), "playing/");
  // The worker takes its time to end (hold_): the viewer's player already
  // learns why its media went away.
  auto stopping = std::async(std::launch::async, [&] { return sessions_->admin_stop(v.id); });
  EXPECT_TRUE(
      vc::testing::eventually([&] { return state(v.id, alice_) == "stopping/stopped_by_admin"; }));
  auto media = sessions_->media(ctx_, v.id, "live.m3u8", alice_);
  ASSERT_FALSE(media.has_value());
  EXPECT_TRUE(media.error().is(kErrSessionNotFound));
  // After 100 ms the call is still waiting, which shows that the reason was readable before the
  // end.
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Must come before get(), which would otherwise wait for a worker that hold_ keeps from ending.
  hold_.cancel();
  ASSERT_TRUE(stopping.get());
  EXPECT_EQ(state(v.id, alice_), "stopped/stopped_by_admin");
}

}  // namespace
}  // namespace vc::livetv
