/*
 * Runs the session registry against a fake tuner, a migrated database and in-memory captures, and
 * checks who shares a run, what a stop closes and how automatic sessions change quality. The join
 * given to the registry hands out FakeCapture readers over one state per channel, and that state
 * counts forks, closes and release waits. run() takes the encoder's place: producers read their
 * input until it fails, other outputs wait for their own end. The registry's clock is a fake, so
 * the automatic tests advance it, publish the output again and then send a heartbeat.
 * AutomaticTest and AdaptiveTest build on the same fixture.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "db/catalogue_test_db.h"
#include "livetv/errors.h"
#include "livetv/live_capture.h"
#include "livetv/sessions.h"
#include "playback/sessions/session.h"
#include "playback/sessions/temp_storage.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/errors.h"
#include "tuner/fake_tuner.h"
#include "upload/limiter.h"

namespace vc::livetv {
namespace {

using std::chrono::seconds;

// Every case starts from the same base and its key goes into one map, so a change is compared with
// the base and with the other changes too. A collision names the earlier case it collided with.
TEST(LiveOutputKey, AllSevenValuesCount) {
  const OutputIdentity base{.capture_id = "live:1",
                            .kind = "ladder",
                            .quality = "720",
                            .generation = 1,
                            .profile = LiveProfile{.segment_formats = {"fmp4"}},
                            .effects = {}};
  const std::string key = live_output_key(base);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Viewers work out the key separately and meet only if equal values give equal keys.
  EXPECT_EQ(live_output_key(base), key);
  struct Case {
    std::string name;
    std::function<void(OutputIdentity&)> change;
  };
  const std::vector<Case> cases = {
      {"capture", [](OutputIdentity& o) { o.capture_id = "live:2"; }},
      {"kind", [](OutputIdentity& o) { o.kind = ""; }},
      {"quality", [](OutputIdentity& o) { o.quality = "480"; }},
      {"generation", [](OutputIdentity& o) { o.generation = 2; }},
      {"no profile", [](OutputIdentity& o) { o.profile.reset(); }},
      {"profile field", [](OutputIdentity& o) { o.profile->max_height = 720; }},
      {"dialogue", [](OutputIdentity& o) { o.effects.dialogue = "boost"; }},
      {"loudness", [](OutputIdentity& o) { o.effects.loudness = "night"; }},
      // Values that would run together in a plain concatenation.
      {"shifted text",
       [](OutputIdentity& o) {
         // "live:1l" followed by "adder" and the base's "live:1" followed by "ladder" both read
         // "live:1ladder" when joined without a boundary, so the key has to keep the fields apart.
         o.capture_id = "live:1l";
         o.kind = "adder";
       }},
  };
  std::map<std::string, std::string> seen{{key, "base"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputIdentity o = base;
    c.change(o);
    const std::string k = live_output_key(o);
    auto [it, fresh] = seen.emplace(k, c.name);
    EXPECT_TRUE(fresh) << "same key as " << it->second;
  }
}

// One capture of a tuner stream as the recorder offers it: readers get a
// byte at a time, a new generation when the test bumps it.
struct FakeCaptureState {
  std::mutex mu;
  std::condition_variable cv;
  // The join sets this before it makes the first reader of the channel, and nothing here changes
  // it later.
  std::string id = "live:one";
  int64_t generation = 1;      // guarded by mu
  int64_t forks = 0;           // guarded by mu
  int64_t closes = 0;          // guarded by mu
  int64_t released_waits = 0;  // guarded by mu

  // Moves the capture to its next generation and wakes the blocked readers, each of which then
  // finds a generation it has not seen.
  void bump() {
    std::lock_guard lock(mu);
    ++generation;
    cv.notify_all();
  }
  // Takes a pointer to the member, so one locked accessor serves the counters. They cover the
  // whole channel: the viewers' own readers and the producers' forks add to the same numbers.
  int64_t count(int64_t FakeCaptureState::*field) {
    std::lock_guard lock(mu);
    return this->*field;
  }
};

// A reader with its own context over state it shares with the channel's other readers. Ending one
// reader leaves the others reading, which is what lets tests tell a viewer's close from a
// producer's.
class FakeCapture final : public LiveCapture {
 public:
  FakeCapture(std::shared_ptr<FakeCaptureState> st, const Context& ctx)
      : st_(std::move(st)), cancel_(ctx) {
    // The hook holds the state and not the reader. It locks mu before notifying, so a reader that
    // has just tested its condition but is not yet asleep cannot miss the wake.
    wake_ = cancel_.context().on_done([st = st_] {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    });
  }
  ~FakeCapture() override { close(); }

  // One byte per generation seen; blocks until the generation moves or the
  // reader ends.
  Result<size_t> read(std::span<char> buf) override {
    std::unique_lock lock(st_->mu);
    // seen_ starts at 0 and the generation at 1, so the first read returns a byte at once and the
    // second blocks until bump() or the end. Cancellation is tested first afterwards, so a closed
    // reader gives no more bytes.
    st_->cv.wait(lock, [&] { return cancel_.context().done() || st_->generation != seen_; });
    if (cancel_.context().done()) return fail(Error(kCanceled));
    seen_ = st_->generation;
    buf[0] = 'x';
    return size_t{1};
  }
  std::pair<std::string, int64_t> capture_identity() const override {
    std::lock_guard lock(st_->mu);
    return {st_->id, st_->generation};
  }
  // The fork runs on the context it is given, not on this reader's, so a viewer can leave while
  // the producer's fork reads on.
  Result<std::unique_ptr<LiveCapture>> fork_capture(const Context& ctx) override {
    {
      std::lock_guard lock(st_->mu);
      ++st_->forks;
    }
    return std::unique_ptr<LiveCapture>(std::make_unique<FakeCapture>(st_, ctx));
  }
  Result<SourceInfo> inspect(const Context&, const std::string&) override {
    return SourceInfo{.video_codec = "h264"};
  }
  Result<SourceInfo> inspect_fresh(const Context& ctx, const std::string& p) override {
    return inspect(ctx, p);
  }
  void close() override {
    // The destructor calls close() as well; the exchange makes each reader count once in closes.
    if (closed_.exchange(true)) return;
    // Done before mu is taken, because the hook set in the constructor locks mu itself and the
    // mutex is not recursive.
    cancel_.cancel();
    std::lock_guard lock(st_->mu);
    ++st_->closes;
  }
  // Only counts the call and returns at once, so tests can see that a stop waited for the release
  // without anything to wait for.
  void wait_released() override {
    std::lock_guard lock(st_->mu);
    ++st_->released_waits;
  }

 private:
  std::shared_ptr<FakeCaptureState> st_;
  CancelSource cancel_;
  Context::Callback wake_;
  int64_t seen_ = 0;
  std::atomic<bool> closed_{false};
};

// The registry in shared mode over a migrated database and a fake tuner;
// its join hands out fake captures. The test's worker plays at once; a
// producer reads its input until it fails (then fails "signal_lost"), and
// ends only once the test lets it (producer_gate_).
class SharedSessionsTest : public db::testing::MigratedDb {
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
    auto all = svc_->channels(ctx_, true);
    ASSERT_TRUE(all.has_value());
    // Tests name channels by number, such as "5.1"; the registry wants the id, so the helpers
    // translate through this map.
    for (auto& c : *all) channels_[c.number] = c.id;
    // Open by default: a producer whose read has failed then returns straight away. A test that
    // needs a lingering producer puts a new, closed gate here.
    producer_gate_.cancel();
    SessionOptions o;
    o.validate = [this](const Context&, std::string_view sign_in) -> Result<Owner> {
      if (sign_in == alice_.sign_in_id) return alice_;
      if (sign_in == bob_.sign_in_id) return bob_;
      if (sign_in == carol_.sign_in_id) return carol_;
      return fail(kErrSignInEnded);
    };
    // Admission and on_end keep booked_ as a ledger by session id. An id left in it after a
    // refusal or a stop would mean a booking was not given back.
    o.on_admit = [this](const Context&, std::string_view id, std::string_view) -> Status {
      if (full_) return fail(playback::kErrTooManySessions);
      std::lock_guard lock(mu_);
      booked_.push_back(std::string(id));
      return {};
    };
    o.on_end = [this](std::string_view id) {
      std::lock_guard lock(mu_);
      std::erase(booked_, std::string(id));
    };
    o.dir = dir_.path();
    o.live_slot_free = [this] { return slot_free_.load(); };
    o.share_sources = true;
    sessions_ = std::make_unique<Sessions>(
        *svc_, *q_, std::move(o),
        [this](Sessions& reg, const std::shared_ptr<LiveSession>& s) { run(reg, s); }, clock_);
    sessions_->set_shared_source_input(
        [this](const Context& ctx, std::string_view,
               std::string_view channel_id) -> Result<std::unique_ptr<io::Reader>> {
          // Called before mu_ is taken: a hook may block until a second start arrives, and that
          // start needs mu_ for its own booking.
          if (join_hook_) TRY(join_hook_());
          std::lock_guard lock(mu_);
          ++joins_;
          // One state per channel, made by the first join. Later joins of the channel get another
          // reader over the same state, as several viewers of one capture would.
          auto& st = captures_[std::string(channel_id)];
          if (!st) {
            st = std::make_shared<FakeCaptureState>();
            st->id = "live:" + std::string(channel_id);
          }
          return std::unique_ptr<io::Reader>(std::make_unique<FakeCapture>(st, ctx));
        });
  }

  void TearDown() override {
    // A producer held at the gate cannot return until it opens, so this comes before the registry
    // is closed.
    producer_gate_.cancel();
    sessions_->close();
    // Destroyed here rather than with the fixture, because its callbacks use members declared
    // after sessions_, and those would be destroyed before it.
    sessions_.reset();
  }

  // The worker the registry calls for a session that runs an encoder. Viewers of a shared output
  // do not come here, only their producer does; a session that is not a producer is a single
  // output of an automatic session.
  void run(Sessions& reg, const std::shared_ptr<LiveSession>& s) {
    if (!s->producer && plain_fails_) return reg.fail_session(*s, "encoder_failed");
    if (!s->producer) {
      {
        std::lock_guard lock(mu_);
        // Tells a test whether an output of its own ran at all, and whether it had been given an
        // input by then.
        plain_inputs_.push_back(s->input != nullptr);
      }
      reg.set_playing(*s, std::make_shared<std::string>("#EXTM3U\n"));
      s->ctx().wait();
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++producers_;
      producer_ids_.push_back(s->id);
    }
    if (s->output_kind == "ladder" && ladder_fails_)
      return reg.fail_session(*s, "ladder_not_ready");
    if (s->output_kind == "ladder") reg.set_renditions(*s, kRungs);
    reg.set_output(*s, "video", "transcode");
    reg.set_playing(*s, std::make_shared<std::string>("#EXTM3U\n"));
    std::array<char, 16> buf;
    for (;;) {
      // With a FakeCapture underneath, the first read succeeds and the next one blocks, so a
      // producer stays in this loop until its generation ends or its context is cancelled.
      auto n = s->input->read(std::span<char>(buf));
      if (!n) {
        {
          std::lock_guard lock(mu_);
          producer_errors_.push_back(n.error().message());
        }
        // A read also fails when the last viewer has left and the producer was cancelled. That is
        // an ordinary end, so only a failure with the context still running is reported as a lost
        // signal.
        if (!s->ctx().done()) reg.fail_session(*s, "signal_lost");
        break;
      }
    }
    // Keeps the producer from ending after its input has failed, so a test can look at the time
    // between the two.
    producer_gate_.context().wait();
  }

  // Defaults to a plain output at 720. The result comes back as soon as the session is registered
  // or refused, so the state is normally still "starting"; playing() waits for more.
  Result<SessionView> start(std::string_view number, std::string_view request, const Owner& who,
                            std::string_view kind = "", std::string_view quality = "720") {
    return sessions_->start_shared(
        ctx_, channels_[std::string(number)], quality, request,
        SharedStart{.owner = who, .client_name = "Browser", .output_kind = std::string(kind)});
  }
  // Starts a session and waits up to ten seconds for it to play. A failure is recorded without
  // ending the test, and an empty view comes back in that case.
  SessionView playing(std::string_view number, std::string_view request, const Owner& who,
                      std::string_view kind = "") {
    auto v = start(number, request, who, kind);
    EXPECT_TRUE(v.has_value()) << v.error().message();
    if (!v) return {};
    auto w = sessions_->status_wait(ctx_, v->id, seconds(10), who);
    EXPECT_TRUE(w.has_value());
    EXPECT_EQ(w ? w->state : "", "playing");
    return w.value_or(SessionView{});
  }
  // Puts state and reason in one string, so a running session reads "playing/" and one its owner
  // stopped "stopped/stopped". If the lookup fails, the error's message is returned instead, which
  // matches neither.
  std::string state(const std::string& id, const Owner& who) {
    auto v = sessions_->status(ctx_, id, who);
    return v ? v->state + "/" + v->reason : v.error().message();
  }
  // Polls, for ends that reach the session from another task. Tests compare state() directly where
  // the call before it must already have finished the job.
  bool ends_as(const std::string& id, const Owner& who, const std::string& want) {
    return vc::testing::eventually([&] { return state(id, who) == want; });
  }
  int64_t producers() {
    std::lock_guard lock(mu_);
    return producers_;
  }
  // Use only after a join of that channel: before one, the map has no state and this returns a
  // null pointer.
  std::shared_ptr<FakeCaptureState> capture(std::string_view number) {
    std::lock_guard lock(mu_);
    return captures_[channels_[std::string(number)]];
  }
  std::vector<std::string> booked() {
    std::lock_guard lock(mu_);
    return booked_;
  }

  vc::testing::TempDir dir_;
  std::atomic<bool> slot_free_{false};  // whether a channel change may overlap
  vc::testing::FakeClock clock_;
  std::unique_ptr<settings::Store> store_;
  tuner::FakeTuner one_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<Sessions> sessions_;
  std::map<std::string, std::string> channels_;
  Owner alice_{.user_id = 1, .sign_in_id = "s-alice", .name = "Alice", .admin = true};
  Owner bob_{.user_id = 2, .sign_in_id = "s-bob", .name = "Bob", .admin = true};
  // Differs from the others in her sound effects, which are part of the output key, so she cannot
  // share their run on the same channel and quality.
  Owner carol_{.user_id = 3,
               .sign_in_id = "s-carol",
               .name = "Carol",
               .admin = true,
               .effects = {.dialogue = "boost"}};
  // The renditions a ladder producer announces.
  static inline const playback::AdaptiveStream kRungs{
      {{.width = 640, .height = 360, .bitrate = 2'256'000},
       {.width = 1280, .height = 720, .bitrate = 6'256'000}}};
  // Atomic, like the flags below, because the registry's tasks read it while the test thread
  // changes it. While set, on_admit refuses new bookings and those already made stay.
  std::atomic<bool> full_{false};
  std::atomic<bool> ladder_fails_{false};  // ladder producers fail at once
  // Read only for sessions that are not producers, so it fails an automatic session's single
  // outputs and leaves ladders and shared runs alone.
  std::atomic<bool> plain_fails_{false};   // outputs of their own fail at once
  std::function<Status()> join_hook_;
  CancelSource producer_gate_{Context::background()};
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeCaptureState>> captures_;  // guarded by mu_
  std::vector<std::string> booked_;                                    // guarded by mu_
  std::vector<bool> plain_inputs_;                                     // guarded by mu_
  std::vector<std::string> producer_errors_;                           // guarded by mu_
  std::vector<std::string> producer_ids_;                              // guarded by mu_
  int64_t producers_ = 0;                                              // guarded by mu_
  int64_t joins_ = 0;                                                  // guarded by mu_
};

TEST_F(SharedSessionsTest, PlainViewersReadTheCaptureWithNoTunerOfTheirOwn) {
  // Three viewers on a source with two tuners: none holds a tuner.
  const auto a = playing("5.1", "r1", alice_);
  const auto b = playing("5.1", "r1", bob_);
  const auto c = playing("7.1", "r2", alice_);
  // Alice and Bob both sent "r1". They get different sessions because the sign-in is part of the
  // request's key.
  EXPECT_NE(a.id, b.id);
  // One run per channel's output, each over a fork of the capture.
  EXPECT_EQ(producers(), 2);
  EXPECT_EQ(capture("5.1")->count(&FakeCaptureState::forks), 1);
  EXPECT_EQ(capture("7.1")->count(&FakeCaptureState::forks), 1);
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(plain_inputs_.empty());  // no viewer ran an output of its own
    EXPECT_EQ(joins_, 3);
  }
  // Three viewers and two runs, but three bookings: the viewers book, the producers they share do
  // not.
  EXPECT_EQ(booked().size(), 3u);
  // The same request answers the same session; another quality is a reuse.
  auto again = start("5.1", "r1", alice_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, a.id);
  EXPECT_TRUE(start("5.1", "r1", alice_, "ladder").error().is(kErrRequestReused));
  EXPECT_TRUE(start("5.1", "r1", alice_, "", "480").error().is(kErrRequestReused));

  ASSERT_TRUE(sessions_->stop(a.id, alice_));
  EXPECT_EQ(state(a.id, alice_), "stopped/stopped");
  // The one close is Alice's own reader. The producer reads from a separate fork, which stays open
  // for Bob.
  EXPECT_EQ(capture("5.1")->count(&FakeCaptureState::closes), 1);  // b's run reads on
  EXPECT_EQ(booked().size(), 2u);
}

// Three viewers, two of them of one sign-in, end up on a single run. After that each value that
// shapes the output is changed in turn, and each time one more run must appear.
TEST_F(SharedSessionsTest, PlainViewersOfOneOutputShareOneRunUntilTheLastLeaves) {
  const auto a = playing("5.1", "r1", alice_);
  const auto b = playing("5.1", "r1", bob_);
  const auto c = playing("5.1", "r3", alice_);
  EXPECT_EQ(producers(), 1);
  EXPECT_EQ(capture("5.1")->count(&FakeCaptureState::forks), 1);
  for (const auto& [v, who] :
       std::vector<std::pair<SessionView, Owner>>{{a, alice_}, {b, bob_}, {c, alice_}}) {
    SCOPED_TRACE(v.id);
    auto m = sessions_->media(ctx_, v.id, "live.m3u8", who);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(*m->playlist(), "#EXTM3U\n");
    EXPECT_EQ(state(v.id, who), "playing/");
  }

  // Whatever changes the output makes another run.
  const LiveProfile profile{
      .segment_formats = {"mpegts"}, .video_codecs = {"h264"}, .audio_codecs = {"aac"}};
  struct Case {
    std::string name, number, quality;
    Owner who;
    std::optional<LiveProfile> profile;
  };
  // Starts at 1 for the run shared above and goes up by one per case, to 5 after the fourth. A
  // case that joined an existing run would leave producers() behind this number.
  int64_t runs = producers();
  int n = 0;
  for (const auto& k :
       std::vector<Case>{{"another quality", "5.1", "480", bob_, std::nullopt},
                         {"a device profile", "5.1", "720", bob_, profile},
                         {"other sound effects", "5.1", "720", carol_, std::nullopt},
                         {"another channel", "7.1", "720", bob_, std::nullopt}}) {
    SCOPED_TRACE(k.name);
    // Every case has a request id of its own, k1 to k4, so none is answered from an earlier start.
    auto v = sessions_->start_shared(
        ctx_, channels_[k.number], k.quality, fmt::format("k{}", ++n),
        SharedStart{.owner = k.who, .client_name = "Browser", .profile = k.profile});
    ASSERT_TRUE(v.has_value()) << v.error().message();
    ASSERT_TRUE(sessions_->status_wait(ctx_, v->id, seconds(10), k.who));
    EXPECT_EQ(state(v->id, k.who), "playing/");
    EXPECT_EQ(producers(), ++runs);
    ASSERT_TRUE(sessions_->stop(v->id, k.who));
  }

  // The first to leave stops only its own reading; the last ends the run.
  const int64_t closes = capture("5.1")->count(&FakeCaptureState::closes);
  ASSERT_TRUE(sessions_->stop(a.id, alice_));
  EXPECT_EQ(state(b.id, bob_), "playing/");
  EXPECT_EQ(state(c.id, alice_), "playing/");
  EXPECT_EQ(capture("5.1")->count(&FakeCaptureState::closes), closes + 1);
  ASSERT_TRUE(sessions_->stop(b.id, bob_));
  EXPECT_EQ(capture("5.1")->count(&FakeCaptureState::closes), closes + 2);
  ASSERT_TRUE(sessions_->stop(c.id, alice_));
  // One each for a and b, then two for c: its own reader and the fork of the run that ended with
  // it.
  EXPECT_EQ(capture("5.1")->count(&FakeCaptureState::closes), closes + 4);  // c's and the run's
  EXPECT_EQ(producers(), runs);
}

TEST_F(SharedSessionsTest, TheStorageCheckStopsASharedRunAndFailsItsViewers) {
  const auto a = playing("5.1", "r1", alice_);
  const auto b = playing("5.1", "r1", bob_);
  std::string folder;
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(producer_ids_.size(), 1u);
    // The producer is not in the session list, so its id is taken from the worker, which noted it
    // when the run began.
    folder = producer_ids_.front();
  }
  // Names the producer and neither viewer. The producer ends with a reason and run_shared_viewer
  // copies it to both, hence "failed" where a viewer stopped directly by the same check reads
  // "stopped".
  sessions_->stop_for_storage(folder);
  EXPECT_TRUE(ends_as(a.id, alice_, "failed/storage_limit"));
  EXPECT_TRUE(ends_as(b.id, bob_, "failed/storage_limit"));
}

// Each refusal is followed by counts of bookings or listed sessions, to show that a start which
// did not succeed took nothing with it.
TEST_F(SharedSessionsTest, RefusalsLeaveNothingBehind) {
  ASSERT_TRUE(
      q_->exec(ctx_, fmt::format("UPDATE live_tv_channels SET available = 0 WHERE id = '{}'",
                                 channels_["7.1"]))
          .has_value());
  struct Case {
    std::string name, number, quality, request;
    const Sentinel* want;
  };
  const std::string cjk40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xE6\x97\xA5";  // 日
    return s;
  }();
  const std::vector<Case> cases = {
      {"auto without automatic quality", "5.1", "auto", "r1", &kErrQuality},
      {"unavailable channel", "7.1", "720", "r2", &kErrAccessOff},
      {"protected channel", "9.1", "720", "r3", &kErrAccessOff},
      {"65 characters", "5.1", "720", std::string(65, 'a'), &kErrSessionNotFound},
  };
  // These four are turned away before the booking step, by the quality check, the request length
  // or the channel's flags.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = start(c.number, c.request, alice_, "", c.quality);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().is(*c.want)) << v.error().message();
  }
  // Forty CJK characters are 120 bytes, and a valid request id.
  auto cjk = start("5.1", cjk40, alice_);
  ASSERT_TRUE(cjk.has_value()) << cjk.error().message();
  // Only the start just made is booked; the four refused ones added nothing.
  EXPECT_EQ(booked().size(), 1u);

  // A join that fails (no free tuner) is returned and frees its upload booking.
  join_hook_ = [] { return Status(fail(tuner::kStreamTunersBusy)); };
  // The join runs after admission, so this start had a booking when it failed. The count staying
  // at 1 shows that on_end gave it back.
  auto busy = start("5.1", "r5", alice_);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(failed_with(busy.error(), tuner::kStreamTunersBusy));
  EXPECT_EQ(booked().size(), 1u);

  // Without the recorder's join there is no shared live TV.
  join_hook_ = nullptr;
  sessions_->set_shared_source_input(nullptr);
  EXPECT_TRUE(start("5.1", "r6", alice_).error().is(kErrAccessOff));
  // The one session listed is the start with the long CJK request id; the failed join and the
  // refused start are absent.
  EXPECT_EQ(sessions_->activity(true, alice_).size(), 1u);
}

TEST_F(SharedSessionsTest, TwoStartsOfOneRequestRacingOnTheJoin) {
  // Both starts are inside the join at once before either registers.
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  // Neither start can leave the join until both are in it. Both have then passed the first reuse
  // lookup, so only the second lookup, made when registering, can tell that they are the same
  // request.
  join_hook_ = [&]() -> Status {
    std::unique_lock lock(m);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return inside >= 2; });
    return {};
  };
  auto first = std::async(std::launch::async, [&] { return start("5.1", "same", alice_); });
  auto second = std::async(std::launch::async, [&] { return start("5.1", "same", alice_); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  // The loser is answered with the winner's view, not with an error, so a client that sent its
  // request twice sees one session.
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(sessions_->activity(true, alice_).size(), 1u);
  // The loser's input is closed and its booking freed.
  EXPECT_EQ(capture("5.1")->count(&FakeCaptureState::closes), 1);
  EXPECT_EQ(booked(), std::vector<std::string>{a->id});
}

TEST_F(SharedSessionsTest, LadderViewersShareOneProducerUntilTheLastLeaves) {
  const auto a = playing("5.1", "r1", alice_, "ladder");
  const auto b = playing("5.1", "r1", bob_, "ladder");
  EXPECT_EQ(producers(), 1);
  EXPECT_EQ(capture("5.1")->count(&FakeCaptureState::forks), 1);
  // The viewers show what the producer makes, and are served its playlist.
  auto v = sessions_->status(ctx_, b.id, bob_);
  ASSERT_TRUE(v.has_value());
  // Only the producer called set_output, so these values must have come from it and not from the
  // viewer's own session.
  EXPECT_EQ(v->mode, "video");
  EXPECT_EQ(v->mode_reason, "transcode");
  auto m = sessions_->media(ctx_, b.id, "live.m3u8", bob_);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(*m->playlist(), "#EXTM3U\n");

  // Other sound effects make another output.
  Owner carol = carol_;
  auto c = start("5.1", "r1", carol, "ladder");
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(vc::testing::eventually([&] { return producers() == 2; }));
  EXPECT_EQ(capture("5.1")->count(&FakeCaptureState::forks), 2);
  ASSERT_TRUE(sessions_->stop(c->id, carol));

  // The first to leave keeps the producer; the last ends it.
  const int64_t closes = capture("5.1")->count(&FakeCaptureState::closes);
  // Compare the counts after the two stops: one close for a, then two for b, whose leaving also
  // ends the run.
  ASSERT_TRUE(sessions_->stop(a.id, alice_));
  EXPECT_EQ(state(b.id, bob_), "playing/");
  EXPECT_EQ(capture("5.1")->count(&FakeCaptureState::closes), closes + 1);  // a's own input
  ASSERT_TRUE(sessions_->stop(b.id, bob_));
  // b's input and the producer's fork.
  EXPECT_EQ(capture("5.1")->count(&FakeCaptureState::closes), closes + 3);
  // A later viewer makes a new producer.
  playing("5.1", "r2", alice_, "ladder");
  // The first run, the one with Carol's sound effects, and this one. The first had ended, so its
  // key was free again.
  EXPECT_EQ(producers(), 3);
}

TEST_F(SharedSessionsTest, ANewGenerationEndsTheProducerAndItsViewers) {
  const auto a = playing("5.1", "r1", alice_, "ladder");
  const auto b = playing("5.1", "r1", bob_, "ladder");
  ASSERT_EQ(producers(), 1);
  // The producer's input is tied to generation 1, so its next read fails. The worker reports
  // "signal_lost", and both viewers take over that reason.
  capture("5.1")->bump();
  EXPECT_TRUE(ends_as(a.id, alice_, "failed/signal_lost"));
  EXPECT_TRUE(ends_as(b.id, bob_, "failed/signal_lost"));
  {
    std::lock_guard lock(mu_);
    // A single entry: there was one producer, and it saw the change of generation and not a plain
    // cancellation.
    EXPECT_EQ(producer_errors_, std::vector<std::string>{std::string(kErrTimelineChanged.message)});
  }
  // The new viewer's key holds generation 2, so it gets a run of its own whatever is left of the
  // old one.
  const auto c = playing("5.1", "r2", alice_, "ladder");
  EXPECT_EQ(producers(), 2);
}

TEST_F(SharedSessionsTest, AViewerArrivingAtAnEndingProducerWaitsForANewOne) {
  const auto a = playing("5.1", "r1", alice_, "ladder");
  ASSERT_EQ(producers(), 1);
  // The producer lingers after its end was asked for.
  producer_gate_ = CancelSource(Context::background());
  // On another thread, because the last viewer's stop does not return until the producer has
  // ended, and that needs the gate opened below.
  auto leaving = std::async(std::launch::async, [&] { return sessions_->stop(a.id, alice_); });
  ASSERT_TRUE(vc::testing::eventually([&] {
    std::lock_guard lock(mu_);
    return !producer_errors_.empty();  // its input was closed: it is ending
  }));
  auto b = start("5.1", "r1", bob_, "ladder");
  ASSERT_TRUE(b.has_value());
  // Bob is registered, but his task is waiting in acquire_output for the old producer to end, so
  // no second run exists yet.
  EXPECT_EQ(state(b->id, bob_), "starting/");
  EXPECT_EQ(producers(), 1);
  // Lets the old producer finish. Alice's stop can then return, and Bob's wait ends with a new
  // producer under the same key.
  producer_gate_.cancel();
  ASSERT_TRUE(leaving.get());
  auto w = sessions_->status_wait(ctx_, b->id, seconds(10), bob_);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->state, "playing");
  EXPECT_EQ(producers(), 2);
}

TEST_F(SharedSessionsTest, AChannelChangeWithoutRoomWaitsForTheOldTuner) {
  const auto a = playing("5.1", "r1", alice_);
  // No free live slot: the old session ends, and its tuner is given back,
  // before the new one starts.
  auto b = sessions_->start_replacing(
      ctx_, a.id, "r2", [&] { return start("7.1", "r2", alice_); }, alice_);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(state(a.id, alice_), "stopped/replaced");
  // The old session's input was asked once to wait for its release; the new channel has a state of
  // its own and does not add to this count.
  EXPECT_EQ(capture("5.1")->count(&FakeCaptureState::released_waits), 1);
}

// Checks three ways of stopping a session against the same promise, and that each leaves its own
// reason behind.
TEST_F(SharedSessionsTest, EveryStopReturnsOnceTheCaptureGaveItsTunerBack) {
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> stop;
    std::string ended;
  };
  const std::vector<Case> cases = {
      {"the owner's", [&](const std::string& id) { ASSERT_TRUE(sessions_->stop(id, alice_)); },
       "stopped/stopped"},
      {"an admin's", [&](const std::string& id) { ASSERT_TRUE(sessions_->admin_stop(id)); },
       "stopped/stopped_by_admin"},
      {"the storage check's", [&](const std::string& id) { sessions_->stop_for_storage(id); },
       "stopped/storage_limit"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = playing("5.1", fmt::format("r{}", ++n), alice_);
    const int64_t before = capture("5.1")->count(&FakeCaptureState::released_waits);
    c.stop(a.id);
    // Compared directly, without polling: the wait has to be over by the time the stop returns.
    // Exactly one more than before means the stop waited once.
    EXPECT_EQ(capture("5.1")->count(&FakeCaptureState::released_waits), before + 1);
    EXPECT_EQ(state(a.id, alice_), c.ended);
  }
}

TEST(AutomaticQuality, DemandFirstStepAndStartFailures) {
  const LiveProfile h264{
      .segment_formats = {"mpegts"}, .video_codecs = {"h264"}, .audio_codecs = {"aac"}};
  const SourceInfo mpeg2{
      .video_codec = "mpeg2video", .audio_codec = "ac3", .height = 1080, .bitrate = 9'000'000};
  // This source fits the h264 and aac profile above, so it can be passed through. Its demand at
  // 1080 is then 4,375,000, well under the 10,625,000 booked when the same quality is transcoded.
  const SourceInfo avc{.video_codec = "h264",
                       .audio_codec = "aac",
                       .width = 1280,
                       .height = 720,
                       .bitrate = 3'000'000,
                       .audio_channels = 2,
                       .audio_present = true,
                       .scan_known = true,
                       .square_pixels = true};
  struct Demand {
    std::string name, quality;
    SourceInfo source;
    int64_t want;
  };
  for (const auto& c : std::vector<Demand>{
           {"720 transcoded", "720", mpeg2, 5'625'000},
           {"1080 transcoded", "1080", mpeg2, 10'625'000},
           {"360 with an unknown source", "360", SourceInfo{}, 1'875'000},
           {"a source passed through books its own rate", "1080", avc, 4'375'000},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(live_demand(c.quality, h264, c.source), c.want);
  }
  struct First {
    std::string name;
    int64_t measured;
    SourceInfo source;
    std::string want;
  };
  // A first step below 1080 needs both a measurement and a source rate. With either missing the
  // answer is 1080, even at 1,000,000 measured, while 1,500,000 against a known 9,000,000 source
  // gives 360.
  for (const auto& c : std::vector<First>{
           {"no measurement", 0, mpeg2, "1080"},
           {"no source rate", 1'000'000, SourceInfo{}, "1080"},
           {"a fast link", 100'000'000, mpeg2, "1080"},
           {"a slow link", 1'500'000, mpeg2, "360"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(initial_live_quality(c.measured, c.source), c.want);
  }
  struct Failure {
    Error err;
    std::string want;
  };
  // Turns the error of a failed start into the short reason a session shows. Two different errors
  // that both mean no room share "server_busy".
  for (const auto& c : std::vector<Failure>{
           {Error(playback::kErrTooManySessions), "server_busy"},
           {Error(upload::kNoCapacity), "server_busy"},
           {Error(playback::kErrStorageUnavailable), "storage_limit"},
           {Error(tuner::kStreamTunersBusy), "switch_failed"},
       }) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(auto_start_failure(c.err), c.want);
  }
}

// A scripted player of an automatic session.
class AutomaticTest : public SharedSessionsTest {
 protected:
  // Starts an automatic session on 5.1 and waits until it has left the starting state. Its quality
  // stays "auto"; the step in use is in actual_quality.
  SessionView started(std::string_view request = "a1") {
    auto v = sessions_->start_automatic(ctx_, channels_["5.1"], request, alice_, "Browser",
                                        kProfile, 0, false);
    EXPECT_TRUE(v.has_value()) << v.error().message();
    if (!v) return {};
    EXPECT_TRUE(v->automatic);
    EXPECT_EQ(v->quality, "auto");
    auto w = sessions_->status_wait(ctx_, v->id, seconds(10), alice_);
    EXPECT_TRUE(w.has_value());
    return w.value_or(SessionView{});
  }
  // Sends one heartbeat. The policy acts on heartbeats, so a test that wants a step advances the
  // clock and then calls this.
  Result<SessionView> beat(const std::string& id, AutomaticHeartbeat hb, bool paused = false) {
    return sessions_->heartbeat_automatic(ctx_, id, alice_, paused, false, hb);
  }
  SessionView view(const std::string& id) {
    auto v = sessions_->status(ctx_, id, alice_);
    EXPECT_TRUE(v.has_value());
    return v.value_or(SessionView{});
  }
  // The output the player is on publishes again, as a running encoder does.
  void refresh(const SessionView& logical) {
    const std::string child = output_id(logical.url);
    auto s = sessions_->find(child, alice_);
    ASSERT_TRUE(s.has_value());
    // Each call gives the playlist new text, so it counts as fresh output. Without it, advancing
    // the clock would make the output look stale and the heartbeat would answer "source_wait"
    // instead of taking a step.
    sessions_->publish(**s, std::make_shared<std::string>(fmt::format("#EXTM3U\n#{}\n", ++n_)),
                       true);
  }
  // Cuts the id out of a playlist URL: "/api/live-tv/sessions/abc/hls/live.m3u8" gives "abc". For
  // an automatic session this is the output being played, not the session itself.
  static std::string output_id(const std::string& url) {
    const std::string head = "/api/live-tv/sessions/";
    return url.substr(head.size(), url.find('/', head.size()) - head.size());
  }
  // A player slow to show its first picture: the policy steps down to 720.
  SessionView offered_720(const SessionView& v) {
    return offered_after(v, seconds(9), {.state = "buffering", .buffered_ms = 500});
  }
  // The order matters: time passes, the output publishes, and only then does the player report.
  // The new output starts on another task, so the offer is polled for and not read from the
  // heartbeat's answer.
  SessionView offered_after(const SessionView& v, Duration after, AutomaticHeartbeat hb) {
    clock_.advance(after);
    refresh(v);
    auto b = beat(v.id, hb);
    EXPECT_TRUE(b.has_value()) << b.error().message();
    EXPECT_TRUE(vc::testing::eventually([&] { return view(v.id).switch_status == "ready"; }))
        << view(v.id).switch_status;
    return view(v.id);
  }
  static inline const LiveProfile kProfile{
      .segment_formats = {"mpegts"}, .video_codecs = {"h264"}, .audio_codecs = {"aac"}};
  int n_ = 0;
};

TEST_F(AutomaticTest, AChannelChangeEndsTheOldChannelOnceThePlayerReadsTheNewOutput) {
  // Says there is room for both channels at once; otherwise the old session would be ended before
  // the new one starts.
  slot_free_ = true;
  const SessionView a = started("a1");
  auto b = sessions_->start_replacing(
      ctx_, a.id, "a2",
      [&] {
        return sessions_->start_automatic(ctx_, channels_["7.1"], "a2", alice_, "Browser", kProfile,
                                          0, false);
      },
      alice_);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  auto w = sessions_->status_wait(ctx_, b->id, seconds(10), alice_);
  ASSERT_TRUE(w.has_value());
  ASSERT_FALSE(w->url.empty());
  // The change overlaps: the old channel plays on until the new is read.
  EXPECT_EQ(view(a.id).state, "playing");
  const std::string output = output_id(w->url);
  ASSERT_NE(output, b->id);
  refresh(*w);
  // The fake worker writes no segments, so the test puts one in the output's folder. Fetching it
  // through media() is what shows the registry that the player has reached the new output.
  std::filesystem::create_directories(dir_.path() + "/" + output);
  { std::ofstream(dir_.path() + "/" + output + "/segment-000000001.ts") << "ts"; }
  auto media = sessions_->media(ctx_, output, "segment-000000001.ts", alice_);
  ASSERT_TRUE(media.has_value()) << media.error().message();
  // Long before the change's deadline (the registry's clock stands still).
  EXPECT_TRUE(vc::testing::eventually([&] { return state(a.id, alice_) == "stopped/replaced"; }))
      << state(a.id, alice_);
  // Ending the old channel must not touch the session that replaced it.
  EXPECT_EQ(view(b->id).state, "playing");
}

TEST_F(AutomaticTest, AcknowledgementsAndStaleGenerations) {
  const SessionView v = started();
  EXPECT_EQ(v.state, "playing");
  EXPECT_EQ(v.actual_quality, "1080");  // never "original" at an unknown source rate
  EXPECT_EQ(v.output_generation, 1u);
  const std::string first = output_id(v.url);
  EXPECT_NE(first, v.id);  // the player follows the output, not the logical session
  EXPECT_EQ(sessions_->activity(true, alice_).size(), 1u);  // outputs are not listed

  struct Case {
    std::string name;
    uint64_t ack, failed;
    bool ok;
  };
  // Generation 1 is the one playing, so acknowledging it again is harmless. Generation 5 was not
  // offered, and 2 cannot have failed because nothing was offered yet; these and the mixed report
  // get kErrStaleGeneration.
  for (const auto& c : std::vector<Case>{
           {"nothing to acknowledge", 0, 0, true},
           {"a repeated acknowledgement", 1, 0, true},
           {"an unknown generation", 5, 0, false},
           {"both fields", 1, 1, false},
           {"a failure with nothing offered", 0, 2, false},
       }) {
    SCOPED_TRACE(c.name);
    auto b = beat(
        v.id,
        {.state = "playing", .switch_generation = c.ack, .switch_failed_generation = c.failed});
    EXPECT_EQ(b.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(b.error().is(kErrStaleGeneration)) << b.error().message();
    } else {
      EXPECT_EQ(b->output_generation, 1u);
    }
  }
  // A session that is not automatic knows no generation.
  const auto plain = playing("7.1", "p1", alice_);
  EXPECT_TRUE(beat(plain.id, {.switch_generation = 1}).error().is(kErrStaleGeneration));
  EXPECT_TRUE(beat(plain.id, {}).has_value());
  // A paused player gets no step and no source wait, however stale the output.
  clock_.advance(seconds(30));
  auto paused = beat(v.id, {.state = "paused"}, true);
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ(paused->switch_status, "");
  auto waiting = beat(v.id, {.state = "playing"});
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->switch_status, "source_wait");
}

TEST_F(AutomaticTest, AStepDownIsOfferedThenAcknowledged) {
  const SessionView v = started();
  const std::string first = output_id(v.url);
  const SessionView offered = offered_720(v);
  ASSERT_TRUE(offered.directive.has_value());
  // The output playing is generation 1 and the offer is the next number. The player names it when
  // it has switched.
  EXPECT_EQ(offered.directive->generation, 2u);
  EXPECT_EQ(offered.directive->from, "1080");
  EXPECT_EQ(offered.directive->to, "720");
  EXPECT_EQ(offered.url, v.url);  // the old output plays on until the player switches
  const std::string next = output_id(offered.directive->url);
  EXPECT_NE(next, first);

  // The acknowledgement moves the session over: quality, generation and URL change together, the
  // directive goes, and the old output is stopped by the time the answer is back.
  auto b = beat(v.id, {.state = "playing", .switch_generation = 2});
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->actual_quality, "720");
  EXPECT_EQ(b->output_generation, 2u);
  EXPECT_FALSE(b->directive.has_value());
  EXPECT_EQ(b->url, offered.directive->url);
  EXPECT_EQ(state(first, alice_), "stopped/stopped");  // the old output goes
  EXPECT_EQ(state(next, alice_), "playing/");

  // Ending the logical session ends its outputs.
  ASSERT_TRUE(sessions_->stop(v.id, alice_));
  EXPECT_EQ(state(next, alice_), "stopped/stopped");
}

TEST_F(AutomaticTest, AnOfferNeverAcknowledgedOrReportedFailedIsWithdrawn) {
  const SessionView v = started();
  const std::string first = output_id(v.url);
  // Reported failed by the player.
  SessionView offered = offered_720(v);
  ASSERT_TRUE(offered.directive.has_value());
  const std::string failed = output_id(offered.directive->url);
  // The report names generation 2, the one offered. The new output is dropped, and the session
  // stays on the first, which was not stopped for the offer.
  auto b = beat(v.id, {.state = "playing", .switch_failed_generation = 2});
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->switch_status, "playback_failed");
  EXPECT_FALSE(b->directive.has_value());
  EXPECT_EQ(state(failed, alice_), "stopped/stopped");
  EXPECT_EQ(state(first, alice_), "playing/");
  EXPECT_EQ(b->state, "playing");

  // A stall on a link that carries 720: the step is held back 15 s after
  // its failure, then offered again.
  const AutomaticHeartbeat stall{.state = "buffering",
                                 .buffered_ms = 500,
                                 .throughput_bps = 7'000'000,
                                 .throughput_age_ms = 100,
                                 .stalls = 1};
  // Eleven seconds after the failure is within the 15 s hold, so this stall brings no offer. The
  // five seconds added below make it sixteen, and the same step is offered again.
  clock_.advance(seconds(11));
  refresh(v);
  ASSERT_TRUE(beat(v.id, stall).has_value());
  EXPECT_EQ(view(v.id).switch_status, "playback_failed");
  // One more stall than the heartbeat before, so the second report describes a new one and does
  // not repeat the first.
  AutomaticHeartbeat again = stall;
  again.stalls = 2;
  offered = offered_after(view(v.id), seconds(5), again);
  ASSERT_TRUE(offered.directive.has_value());
  EXPECT_EQ(offered.directive->to, "720");

  // Unacknowledged for 30 s (on the monotonic clock): withdrawn, the
  // current output plays on.
  const std::string ignored = output_id(offered.directive->url);
  clock_.advance(seconds(31));
  ASSERT_TRUE(vc::testing::eventually(
      [&] { return view(v.id).switch_status == "acknowledgement_timeout"; }));
  EXPECT_FALSE(view(v.id).directive.has_value());
  EXPECT_TRUE(vc::testing::eventually([&] { return state(ignored, alice_) == "stopped/stopped"; }));
  EXPECT_EQ(state(first, alice_), "playing/");
  EXPECT_EQ(view(v.id).state, "playing");
}

// When the smaller output is refused for lack of room, the playing one is given up to make some.
// Here admission refuses regardless, so the session is left with no output and fails.
TEST_F(AutomaticTest, AStepDownAtCapacityStopsThePlayingOutputFirst) {
  const SessionView v = started();
  const std::string first = output_id(v.url);
  // Set after the first output has been admitted, so only the step down meets the refusal.
  full_ = true;  // no output may start now
  clock_.advance(seconds(9));
  refresh(v);
  ASSERT_TRUE(beat(v.id, {.state = "buffering", .buffered_ms = 500}).has_value());
  EXPECT_TRUE(ends_as(v.id, alice_, "failed/switch_failed"));
  EXPECT_EQ(state(first, alice_), "stopped/stopped");
}

TEST_F(AutomaticTest, TheEncoderSpeedCountsWhileItsReportIsRecent) {
  struct Case {
    std::string name;
    Duration age;  // of the output's last progress report
    bool slow;     // the step down blames the encoder
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{{"a report a moment old", seconds(1), true},
                                         {"a report 4 s old", seconds(4), false}}) {
    SCOPED_TRACE(c.name);
    const SessionView v = started(fmt::format("speed{}", ++n));
    ASSERT_EQ(v.state, "playing");
    clock_.advance(seconds(9));
    refresh(v);
    // The fake worker reports no encoder progress, so speed and time of report are written
    // straight into the output's session. The time is the fake clock's now minus the case's age.
    auto out = sessions_->find(output_id(v.url), alice_);
    ASSERT_TRUE(out.has_value());
    (*out)->encoder_speed = 0.6;
    (*out)->encoder_progress_at = clock_.now().unix_nano() - c.age.count();
    ASSERT_TRUE(beat(v.id, {.state = "buffering", .buffered_ms = 500}).has_value());
    ASSERT_TRUE(vc::testing::eventually([&] { return view(v.id).switch_status == "ready"; }))
        << view(v.id).switch_status;
    const auto d = view(v.id).directive;
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->to, "720");
    // Both cases step down, since the buffer is low either way. Only the wording differs: a speed
    // reported a second ago is blamed, one from four seconds ago is left out.
    EXPECT_EQ(d->reason.find("the server transcodes at 0.6x") != std::string::npos, c.slow)
        << d->reason;
    ASSERT_TRUE(sessions_->stop(v.id, alice_));
  }
}

TEST_F(AutomaticTest, StepsUpSkip2160AndWaitForCapacity) {
  // A link far above every step's needs, held with a full buffer.
  const AutomaticHeartbeat good{.state = "playing",
                                .buffered_ms = 30'000,
                                .throughput_bps = 60'000'000,
                                .throughput_age_ms = 100,
                                .stalls = 0};
  // Holds the link good until the policy asks to climb (a minute after
  // the first good report), and answers the beat that asks.
  auto climb = [&](const SessionView& v, Duration settle) {
    clock_.advance(settle);
    refresh(v);
    EXPECT_TRUE(beat(v.id, good).has_value());
    clock_.advance(seconds(61));
    refresh(v);
    auto b = beat(v.id, good);
    EXPECT_TRUE(b.has_value());
    return b.value_or(SessionView{});
  };

  // At 1080 the step above is 2160, which no live output has.
  const SessionView top = started("top");
  ASSERT_EQ(top.actual_quality, "1080");
  const SessionView asked = climb(top, seconds(181));
  // The link would carry more, but there is no step to go to, so the session shows no status, no
  // offer and the same URL.
  EXPECT_EQ(asked.switch_status, "");
  EXPECT_FALSE(asked.directive.has_value());
  EXPECT_EQ(asked.url, top.url);
  ASSERT_TRUE(sessions_->stop(top.id, alice_));

  // From 720 back to 1080 while no output may start: refused, and the
  // 720 output plays on.
  const SessionView v = started("low");
  const SessionView offered = offered_720(v);
  ASSERT_TRUE(offered.directive.has_value());
  auto acked = beat(v.id, {.state = "playing", .switch_generation = offered.directive->generation});
  ASSERT_TRUE(acked.has_value()) << acked.error().message();
  ASSERT_EQ(acked->actual_quality, "720");
  // Set once the 720 output is playing, so only the climb is refused.
  full_ = true;
  // The step left is held back ten minutes after it failed.
  const SessionView up = climb(*acked, seconds(601));
  // The heartbeat answers before the new output has been tried; the refusal comes from another
  // task, so the next status is polled for.
  EXPECT_EQ(up.switch_status, "preparing");
  ASSERT_TRUE(vc::testing::eventually([&] {
    return view(v.id).switch_status == "waiting_capacity";
  })) << view(v.id).switch_status;
  const SessionView after = view(v.id);
  // Unlike a refused step down, a refused step up costs nothing: the output that plays is kept and
  // no offer is made.
  EXPECT_EQ(after.state, "playing");
  EXPECT_EQ(after.actual_quality, "720");
  EXPECT_EQ(after.url, acked->url);
  EXPECT_FALSE(after.directive.has_value());
  EXPECT_EQ(state(output_id(acked->url), alice_), "playing/");
}

class AdaptiveTest : public AutomaticTest {
 protected:
  // Waits as started() does but leaves the state to the caller, since some tests expect other
  // outcomes. The profile is optional, because without one such a start is refused.
  SessionView adaptive(const std::optional<LiveProfile>& profile, std::string_view request = "d1") {
    auto v = sessions_->start_adaptive(ctx_, channels_["5.1"], request, alice_, "Browser", profile,
                                       0, false);
    EXPECT_TRUE(v.has_value()) << v.error().message();
    if (!v) return {};
    auto w = sessions_->status_wait(ctx_, v->id, seconds(10), alice_);
    EXPECT_TRUE(w.has_value());
    return w.value_or(SessionView{});
  }
  // Whether the output behind a playlist URL is a ladder.
  bool ladder(const std::string& url) {
    // Also false when the output cannot be found, so a true answer means it exists and is a
    // ladder.
    auto s = sessions_->find(output_id(url), alice_);
    return s && (*s)->output_kind == "ladder";
  }
  static inline const LiveProfile kFmp4{
      .segment_formats = {"fmp4"}, .video_codecs = {"h264"}, .audio_codecs = {"aac"}};
};

TEST_F(AdaptiveTest, OutputsAreLaddersOnlyForPlayersThatCanTakeThem) {
  struct Case {
    std::string name;
    LiveProfile profile;
    bool ladder;
  };
  // One audio channel at most. Together with the MPEG-TS profile below it shows that a player has
  // to take both the container and the sound of a ladder to be given one.
  LiveProfile mono = kFmp4;
  mono.max_audio_channels = 1;
  LiveProfile ts_only = kFmp4;
  ts_only.segment_formats = {"mpegts"};
  int n = 0;
  for (const auto& c : std::vector<Case>{{"fMP4 H.264 AAC", kFmp4, true},
                                         {"mono only", mono, false},
                                         {"MPEG-TS only", ts_only, false}}) {
    SCOPED_TRACE(c.name);
    const SessionView v = adaptive(c.profile, fmt::format("d{}", ++n));
    ASSERT_EQ(v.state, "playing") << v.reason;
    EXPECT_TRUE(v.automatic);
    // The two other players are not refused. They get an automatic session on a single rendition.
    EXPECT_EQ(ladder(v.url), c.ladder);
    ASSERT_TRUE(sessions_->stop(v.id, alice_));
  }
  // No profile: refused before anything starts.
  auto none = sessions_->start_adaptive(ctx_, channels_["5.1"], "d9", alice_, "Browser",
                                        std::nullopt, 0, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(kErrDeviceProfile)) << none.error().message();
}

TEST_F(AdaptiveTest, OnlyARenditionOfTheLadderIsTakenAsWhatThePlayerPlays) {
  const SessionView v = adaptive(kFmp4);
  ASSERT_EQ(v.state, "playing") << v.reason;
  ASSERT_TRUE(v.adaptive.has_value());
  // The worker announced these renditions on the producer; seeing them here shows that they pass
  // through the output to the logical session.
  EXPECT_EQ(*v.adaptive, kRungs);
  struct Case {
    std::string name;
    int64_t height, bitrate;
    int64_t want_height, want_bitrate;  // what the view shows after the report
  };
  // The cases run in order on one session, so a rejected report must leave the previous answer:
  // 720 with 2,256,000 pairs one rung's height with another's rate and is ignored. After the low
  // rung is accepted, an empty report keeps showing 360.
  for (const auto& c : std::vector<Case>{
           {"the high rung", 720, 6'256'000, 720, 6'256'000},
           {"a height with another rung's rate", 720, 2'256'000, 720, 6'256'000},
           {"a rate no rung has", 360, 2'000'000, 720, 6'256'000},
           {"the low rung", 360, 2'256'000, 360, 2'256'000},
           {"no report", 0, 0, 360, 2'256'000},
       }) {
    SCOPED_TRACE(c.name);
    refresh(v);
    auto b = beat(
        v.id, {.rendition_height = c.height, .rendition_bitrate = c.bitrate, .state = "playing"});
    ASSERT_TRUE(b.has_value()) << b.error().message();
    EXPECT_EQ(b->rendition_height, c.want_height);
    EXPECT_EQ(b->rendition_bitrate, c.want_bitrate);
  }
  // A session on one rendition has none to match.
  const SessionView single = started();
  refresh(single);
  auto b = beat(single.id,
                {.rendition_height = 720, .rendition_bitrate = 6'256'000, .state = "playing"});
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->adaptive.has_value());
  EXPECT_EQ(b->rendition_height, 0);
}

TEST_F(AdaptiveTest, ALadderThatDoesNotStartGivesWayToOneRenditionAtTheSameStep) {
  // Set before the start, so the first ladder already fails. The session must still come up
  // playing, on a single rendition at 1080 and not at a lower step.
  ladder_fails_ = true;
  const SessionView v = adaptive(kFmp4);
  ASSERT_EQ(v.state, "playing") << v.reason;
  EXPECT_EQ(v.actual_quality, "1080");
  EXPECT_FALSE(ladder(v.url));
}

TEST_F(AdaptiveTest, APlayerThatCannotPlayTheLadderFallsBackTo720Once) {
  const SessionView v = adaptive(kFmp4);
  ASSERT_EQ(v.state, "playing") << v.reason;
  ASSERT_TRUE(ladder(v.url));
  refresh(v);
  // The report comes from the player, while the ladder itself runs on. It stays in use until the
  // single 720 output is ready to be offered.
  ASSERT_TRUE(beat(v.id, {.adaptive_failed = true, .state = "playing"}).has_value());
  ASSERT_TRUE(vc::testing::eventually([&] { return view(v.id).switch_status == "ready"; }))
      << view(v.id).switch_status;
  const SessionView offered = view(v.id);
  ASSERT_TRUE(offered.directive.has_value());
  EXPECT_EQ(offered.directive->to, "720");
  EXPECT_EQ(offered.directive->reason, "adaptive playback failed");
  EXPECT_FALSE(ladder(offered.directive->url));
  // A second report changes nothing: the one fallback is under way.
  auto again = beat(v.id, {.adaptive_failed = true, .state = "playing"});
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->directive.has_value());
  // The same generation shows that no second output was prepared for the repeated report.
  EXPECT_EQ(again->directive->generation, offered.directive->generation);

  auto b = beat(v.id, {.state = "playing", .switch_generation = offered.directive->generation});
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->actual_quality, "720");
  EXPECT_FALSE(ladder(b->url));
  // Ladders stay off for the session: a later report asks for nothing.
  refresh(*b);
  auto after = beat(v.id, {.adaptive_failed = true, .state = "playing"});
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->directive.has_value());
  // "preparing" would mean that another step had been started.
  EXPECT_NE(after->switch_status, "preparing");
}

TEST_F(AdaptiveTest, AFallbackFromALadderThatCannotStartEndsTheSession) {
  struct Case {
    std::string name;
    bool full;  // else the new output fails to start
    std::string want;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{
           // No room: the ladder the player cannot play goes first, even
           // from its low rung (below the 720 asked for).
           {"no room", true, "failed/switch_failed"},
           {"another failure", false, "failed/output_failed"},
       }) {
    SCOPED_TRACE(c.name);
    // Cleared for each round, since a flag left set by the round before could spoil this round's
    // start.
    full_ = false;
    plain_fails_ = false;
    const SessionView v = adaptive(kFmp4, fmt::format("f{}", ++n));
    ASSERT_EQ(v.state, "playing") << v.reason;
    const std::string ladder_id = output_id(v.url);
    refresh(v);
    // Puts the player on the 360 rung, so 720 is higher than what it plays. The ladder must still
    // be given up when there is no room, though this is no step down in height.
    ASSERT_TRUE(
        beat(v.id, {.rendition_height = 360, .rendition_bitrate = 2'256'000, .state = "playing"})
            .has_value());
    (c.full ? full_ : plain_fails_) = true;
    ASSERT_TRUE(beat(v.id, {.adaptive_failed = true, .state = "playing"}).has_value());
    // The two causes keep their own reasons, but both end the session: the player cannot play the
    // ladder, so there is nothing to fall back on.
    EXPECT_TRUE(ends_as(v.id, alice_, c.want)) << state(v.id, alice_);
    EXPECT_TRUE(ends_as(ladder_id, alice_, "stopped/stopped")) << state(ladder_id, alice_);
  }
}

TEST_F(AdaptiveTest, ALadderThatEndsGivesWayTo720Once) {
  const SessionView v = adaptive(kFmp4);
  ASSERT_EQ(v.state, "playing") << v.reason;
  ASSERT_TRUE(ladder(v.url));
  // Stops the output behind the URL and not the logical session, as if the ladder had ended by
  // itself.
  ASSERT_TRUE(sessions_->stop(output_id(v.url), alice_));
  ASSERT_TRUE(vc::testing::eventually([&] { return view(v.id).switch_status == "ready"; }))
      << view(v.id).switch_status;
  const SessionView offered = view(v.id);
  // The logical session outlives its output: it still reads "playing" while it offers 720. The
  // reason below differs from the one given when the player reports the failure.
  EXPECT_EQ(offered.state, "playing");
  ASSERT_TRUE(offered.directive.has_value());
  EXPECT_EQ(offered.directive->to, "720");
  EXPECT_EQ(offered.directive->reason, "adaptive output failed");
  EXPECT_FALSE(ladder(offered.directive->url));
}

}  // namespace
}  // namespace vc::livetv
