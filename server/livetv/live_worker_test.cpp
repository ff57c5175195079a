// The worker end to end: the fake tuner's real clips through the real
// FFmpeg into the session's folder.
#include "livetv/live_worker.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "db/catalogue_test_db.h"
#include "livetv/errors.h"
#include "livetv/live_output.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/errors.h"
#include "tuner/fake_tuner.h"

namespace vc::livetv {
namespace {

using std::chrono::seconds;

std::string entry(std::string_view number, std::string_view stream) {
  return fmt::format(
      R"({{"GuideNumber":"{}","GuideName":"Fake {}","URL":"http://192.168.77.2:5004/auto/v{}","FakeStream":"{}"}})",
      number, number, number, stream);
}

class LiveWorkerTest : public db::testing::MigratedDb {
 protected:
  void SetUp() override {
    MigratedDb::SetUp();
    store_ = std::make_unique<settings::Store>(*q_);
    tuner::FakeTunerOptions o;
    o.ffmpeg = "ffmpeg";
    o.clip_dir = clips_.path();
    auto fake = tuner::FakeTuner::start(o);
    ASSERT_TRUE(fake.has_value()) << fake.error().message();
    fake_ = std::move(*fake);
    fake_->set_lineup_body("[" + entry("5.1", "h264-720p") + "," + entry("6.1", "close") + "," +
                           entry("7.1", "stall") + "]");
    auto transport = tuner::make_transport({.connect_to = tuner::connect_to(fake_->connect_to())});
    auto maker = [transport](std::string_view a) { return tuner::Client::New(a, transport); };
    svc_ = std::make_unique<Service>(*q_, *store_, maker);
    auto src = svc_->add(ctx_, "192.168.77.2", "Den");
    ASSERT_TRUE(src.has_value()) << src.error().message();
    auto all = svc_->channels(ctx_, true);
    ASSERT_TRUE(all.has_value());
    for (auto& c : *all) channels_[c.number] = c.id;

    WorkerOptions w;
    w.dir = cache_.path();
    w.open = [maker](const Context& ctx,
                     const LiveSession& s) -> Result<std::unique_ptr<io::Reader>> {
      auto client = TRY(maker(s.address));
      return client.open(ctx, s.path);
    };
    w.record_start = [this](playback::StartRecord r) {
      std::lock_guard lock(starts_mu_);
      starts_.push_back(std::move(r));
    };
    worker_ = std::make_unique<LiveWorker>(std::move(w));
    SessionOptions so;
    so.validate = [this](const Context&, std::string_view) -> Result<Owner> { return owner_; };
    sessions_ = std::make_unique<Sessions>(
        *svc_, *q_, std::move(so),
        [this](Sessions& reg, const std::shared_ptr<LiveSession>& s) { worker_->run(reg, s); });
  }
  void TearDown() override {
    if (sessions_) sessions_->close();
  }

  SessionView start(std::string_view number) {
    auto v = sessions_->start(ctx_, channels_[std::string(number)], "720", fmt::format("r{}", ++n_),
                              owner_, "Test", std::nullopt);
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v.value_or(SessionView{});
  }
  SessionView await(const std::string& id, std::string_view state) {
    SessionView last;
    vc::testing::eventually(
        [&] {
          auto v = sessions_->heartbeat(ctx_, id, false, false, owner_);
          if (v) last = *v;
          return v && v->state == state;
        },
        seconds(40));
    return last;
  }
  std::string folder(const std::string& id) { return cache_.path() + "/" + id; }

  std::vector<playback::StartRecord> starts() {
    std::lock_guard lock(starts_mu_);
    return starts_;
  }

  std::mutex starts_mu_;
  std::vector<playback::StartRecord> starts_;  // guarded by starts_mu_
  vc::testing::TempDir clips_, cache_;
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<tuner::FakeTuner> fake_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<LiveWorker> worker_;
  std::unique_ptr<Sessions> sessions_;
  std::map<std::string, std::string> channels_;
  Owner owner_{.user_id = 1, .sign_in_id = "s1", .name = "Alice", .admin = true};
  int n_ = 0;
};

TEST_F(LiveWorkerTest, PlaysAWindowAndStopsClean) {
  auto v = start("5.1");
  auto playing = await(v.id, "playing");
  ASSERT_EQ(playing.state, "playing") << playing.reason;
  EXPECT_EQ(playing.mode, "video");  // no profile: the legacy conversion
  EXPECT_TRUE(playing.ready_at.has_value());
  auto s = sessions_->find(v.id, owner_);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(std::filesystem::exists(folder(v.id)));
  EXPECT_EQ(std::filesystem::status(folder(v.id)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(vc::testing::eventually([&] { return fake_->streams_open() == 1; }));

  ASSERT_TRUE(sessions_->stop(v.id, owner_));
  // One start timing, logged when it first played.
  auto timed = starts();
  ASSERT_EQ(timed.size(), 1u);
  EXPECT_EQ(timed[0].kind, "live");
  EXPECT_EQ(timed[0].mode, "video");
  EXPECT_FALSE(timed[0].failed);
  std::vector<std::string> steps;
  for (const auto& st : timed[0].steps)
    if (st.name != "rest") steps.push_back(st.name);  // the moment after the last mark
  EXPECT_EQ(steps, (std::vector<std::string>{"reserve", "tuner", "encoder", "first_segment"}));
  auto ended = sessions_->status(ctx_, v.id, owner_);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->state, "stopped");
  EXPECT_EQ(ended->reason, "stopped");
  EXPECT_FALSE(std::filesystem::exists(folder(v.id)));
  EXPECT_TRUE(vc::testing::eventually([&] { return fake_->streams_open() == 0; }));
}

TEST_F(LiveWorkerTest, SourceFaultsFailWithTheirReasons) {
  struct Case {
    std::string number, want;
  };
  for (const auto& c : std::vector<Case>{{"6.1", "signal_lost"}, {"7.1", "stream_stalled"}}) {
    SCOPED_TRACE(c.number);
    auto v = start(c.number);
    auto failed = await(v.id, "failed");
    EXPECT_EQ(failed.state, "failed");
    EXPECT_EQ(failed.reason, c.want);
    EXPECT_TRUE(vc::testing::eventually([&] { return !std::filesystem::exists(folder(v.id)); }));
  }
}

// The id of this test's ffmpeg that writes into folder (0 when none).
pid_t ffmpeg_writing(const std::string& folder) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find("ffmpeg") != std::string::npos && cmdline.find(folder) != std::string::npos)
      return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

TEST_F(LiveWorkerTest, EncoderDeathAndAFullFolderFailThePlayingSession) {
  // ffmpeg killed while the tuner still delivers.
  auto a = start("5.1");
  ASSERT_EQ(await(a.id, "playing").state, "playing");
  pid_t pid = ffmpeg_writing(folder(a.id));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto failed = await(a.id, "failed");
  EXPECT_EQ(failed.reason, "encoder_failed");
  EXPECT_TRUE(vc::testing::eventually([&] { return !std::filesystem::exists(folder(a.id)); }));

  // One byte over the folder's cap (a sparse file: its size is what counts).
  auto b = start("5.1");
  ASSERT_EQ(await(b.id, "playing").state, "playing");
  { std::ofstream big(folder(b.id) + "/filler", std::ios::binary); }
  std::filesystem::resize_file(folder(b.id) + "/filler", kMaxLiveFolderBytes + 1);
  failed = await(b.id, "failed");
  EXPECT_EQ(failed.reason, "storage_limit");
  EXPECT_GT(failed.buffer_bytes, kMaxLiveFolderBytes);
  EXPECT_TRUE(vc::testing::eventually([&] { return !std::filesystem::exists(folder(b.id)); }));
}

}  // namespace
}  // namespace vc::livetv
