// An adaptive automatic session end to end: the recorder's real capture of
// the fake tuner's interlaced channel, the real live worker and FFmpeg. The
// player is handed a master of two renditions whose windows line up.
#include <gtest/gtest.h>

#include "dvr/dvr_testing.h"
#include "livetv/errors.h"
#include "livetv/live_family.h"
#include "livetv/live_worker.h"
#include "livetv/sessions.h"

namespace vc::dvr {
namespace {

using namespace std::chrono_literals;

// How long a start may take here: the worker's own 20 s are for a viewer.
constexpr Duration kBusyStart = std::chrono::minutes(3);

// Swaps the base fixture's service for one wired to a session registry and a real live worker,
// then lets the one test start an adaptive session and read its playlists through that registry.
// The registry calls back into worker_, and the service holds a plain pointer to the registry, so
// the order in which they are built and torn down matters. The test waits for the session to leave
// "starting", checks the master's lines, and then compares the low and high windows entry by
// entry.
class DvrAdaptiveSessions : public testing::DvrTest {
 protected:
  int tuners() const override { return 1; }
  void tuner_options(tuner::FakeTunerOptions& o) const override {
    o.ffmpeg = "ffmpeg";
    o.clip_dir = clips_.path();
  }
  void SetUp() override {
    testing::DvrTest::SetUp();
    // Whatever service the base SetUp left goes first: the one created below works on the same q_,
    // store_ and live_, and also needs sessions_, which does not exist yet.
    svc_.reset();
    livetv::SessionOptions o;
    o.share_sources = true;
    o.dir = cache_.path();
    o.automatic_start_deadline = kBusyStart;
    // Every check answers with ann_, so the test needs no stored sign-in.
    o.validate = [this](const Context&, std::string_view) -> Result<livetv::Owner> { return ann_; };
    livetv::WorkerOptions w;
    w.dir = cache_.path();
    // Two renditions encoded in real time: on a busy machine the first
    // segments may take minutes, and this test is of what they hold.
    w.start_deadline = kBusyStart;
    w.stall_limit = kBusyStart;
    worker_ = std::make_unique<livetv::LiveWorker>(std::move(w));
    sessions_ = std::make_unique<livetv::Sessions>(
        *live_, *q_, std::move(o),
        [this](livetv::Sessions& reg, const std::shared_ptr<livetv::LiveSession>& s) {
          worker_->run(reg, s);
        });  // the worker's deadlines run on the real clock
    // Both disk figures are fixed, so the space on the machine running the test cannot affect the
    // outcome.
    auto svc = Service::create(
        *q_, *store_, *live_,
        {.clock = &clock_,
         .free_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 50; },
         .total_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{4} << 40; },
         .bus = &bus_,
         .sessions = sessions_.get()});
    ASSERT_TRUE(svc.has_value());
    svc_ = std::move(*svc);
  }
  void TearDown() override {
    // The service was given sessions_.get(), so it has to go before the registry does.
    svc_.reset();
    sessions_->close();
    sessions_.reset();
  }
  // A failed request and a reply that is no playlist both give an empty string, which the caller's
  // checks then report.
  std::string text(const std::string& url_id, std::string_view name) {
    auto m = sessions_->media(ctx_, url_id, name, ann_);
    return m && m->playlist() ? *m->playlist() : std::string();
  }
  // "/api/live-tv/sessions/abc/live.m3u8" gives "abc": the head is 22 characters, the next slash
  // is at 25, so 3 are taken.
  static std::string output_id(const std::string& url) {
    const std::string head = "/api/live-tv/sessions/";
    return url.substr(head.size(), url.find('/', head.size()) - head.size());
  }

  vc::testing::TempDir clips_, cache_;
  livetv::Owner ann_{.user_id = 1, .sign_in_id = "s-ann", .name = "Ann", .admin = true};
  // Declared before sessions_ and so destroyed after it, because the registry's callback uses the
  // worker.
  std::unique_ptr<livetv::LiveWorker> worker_;
  std::unique_ptr<livetv::Sessions> sessions_;
};

TEST_F(DvrAdaptiveSessions, AnAdaptiveSessionPlaysATwoRenditionMasterWhoseWindowsLineUp) {
  const livetv::LiveProfile profile{
      .segment_formats = {"fmp4"}, .video_codecs = {"h264"}, .audio_codecs = {"aac"}};
  auto v = sessions_->start_adaptive(ctx_, channel_ids_.at("5.1"), "a1", ann_, "Browser", profile,
                                     0, false);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  auto playing = sessions_->status_wait(ctx_, v->id, 10s, ann_);
  // The limit is 10 s beyond the worker's own deadline, so a start that runs out of time can show
  // up as a state with a reason instead of a bare timeout here.
  ASSERT_TRUE(vc::testing::eventually(
      [&] {
        playing = sessions_->status(ctx_, v->id, ann_);
        return playing && playing->state != "starting";
      },
      kBusyStart + 10s));
  ASSERT_TRUE(playing.has_value());
  ASSERT_EQ(playing->state, "playing") << playing->reason;
  const std::string out = output_id(playing->url);
  // The URL carries an id of its own: media is fetched by that one, while status and stop take
  // v->id.
  ASSERT_NE(out, v->id);

  const std::string master = text(out, "live.m3u8");
  EXPECT_NE(master.find("#EXT-X-STREAM-INF:"), std::string::npos) << master;
  // The newlines on both sides make this match a whole line, not a part of a longer URI.
  EXPECT_NE(master.find("\nlow-live.m3u8\n"), std::string::npos) << master;
  EXPECT_NE(master.find("\nhigh-live.m3u8\n"), std::string::npos) << master;
  EXPECT_NE(master.find("RESOLUTION=1280x720"), std::string::npos) << master;
  EXPECT_NE(master.find("RESOLUTION=640x360"), std::string::npos) << master;

  auto low = livetv::family_window(text(out, "low-live.m3u8"), "low");
  auto high = livetv::family_window(text(out, "high-live.m3u8"), "high");
  ASSERT_TRUE(low.has_value()) << low.error().message();
  ASSERT_TRUE(high.has_value()) << high.error().message();
  // The same first number and the same count mean that entry j of one window pairs with entry j of
  // the other, which the loop relies on.
  EXPECT_EQ(low->first, high->first);
  ASSERT_EQ(low->names.size(), high->names.size());
  EXPECT_GE(low->names.size(), 3u);
  for (size_t j = 0; j < low->durations.size(); ++j) {
    SCOPED_TRACE(j);
    EXPECT_NEAR(low->durations[j], high->durations[j], 1e-6);
  }
  auto seg = sessions_->media(ctx_, out, low->names.back(), ann_);
  ASSERT_TRUE(seg.has_value()) << seg.error().message();
  EXPECT_NE(seg->file(), nullptr);
  ASSERT_TRUE(sessions_->stop(v->id, ann_));
}

}  // namespace
}  // namespace vc::dvr
