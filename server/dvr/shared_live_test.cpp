// Live sessions in shared mode over the recorder's real capture and the
// fake tuner: viewers of a channel read one tuner stream, and the tuner
// service's own stops end them without waiting on its lock.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>

#include "dvr/dvr_testing.h"
#include "livetv/errors.h"
#include "livetv/sessions.h"
#include "tuner/errors.h"

namespace vc::dvr {
namespace {

using namespace std::chrono_literals;

class DvrSharedSessions : public testing::DvrTest {
 protected:
  int tuners() const override { return 1; }
  void SetUp() override {
    testing::DvrTest::SetUp();
    svc_.reset();
    livetv::SessionOptions o;
    o.share_sources = true;
    o.validate = [this](const Context&, std::string_view sign_in) -> Result<livetv::Owner> {
      for (const auto* who : {&ann_, &ben_, &cat_})
        if (who->sign_in_id == sign_in) return *who;
      return fail(livetv::kErrSignInEnded);
    };
    // Each viewer plays once the capture's bytes reach it, and reads on.
    sessions_ = std::make_unique<livetv::Sessions>(
        *live_, *q_, std::move(o),
        [this](livetv::Sessions& reg, const std::shared_ptr<livetv::LiveSession>& s) {
          std::array<char, 4096> buf;
          bool playing = false;
          while (!s->ctx().done()) {
            auto n = s->input->read(std::span<char>(buf));
            if (!n || *n == 0) break;
            bytes_ += static_cast<int64_t>(*n);
            if (!std::exchange(playing, true))
              reg.set_playing(*s, std::make_shared<std::string>("#EXTM3U\n"));
          }
        },
        clock_);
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
    svc_.reset();
    sessions_->close();
    sessions_.reset();
  }
  Result<livetv::SessionView> start(std::string_view number, std::string_view request,
                                    const livetv::Owner& who) {
    return sessions_->start(ctx_, channel_ids_.at(std::string(number)), "720", request, who,
                            "Browser", std::nullopt);
  }
  std::string state(const std::string& id, const livetv::Owner& who) {
    auto v = sessions_->status(ctx_, id, who);
    return v ? v->state + "/" + v->reason : v.error().message();
  }

  livetv::Owner ann_{.user_id = 1, .sign_in_id = "s-ann", .name = "Ann", .admin = true};
  livetv::Owner ben_{.user_id = 2, .sign_in_id = "s-ben", .name = "Ben", .admin = true};
  livetv::Owner cat_{.user_id = 3, .sign_in_id = "s-cat", .name = "Cat", .admin = true};
  std::unique_ptr<livetv::Sessions> sessions_;
  std::atomic<int64_t> bytes_{0};
};

TEST_F(DvrSharedSessions, ViewersOfAChannelReadOneTunerStreamUntilTheTunerGoes) {
  for (const auto* who : {&ann_, &ben_, &cat_}) {
    auto v = start("5.1", "r1", *who);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    auto w = sessions_->status_wait(ctx_, v->id, 10s, *who);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->state, "playing");
  }
  // An automatic session of the channel joins the same capture, and so
  // does its output.
  const livetv::LiveProfile profile{
      .segment_formats = {"mpegts"}, .video_codecs = {"h264"}, .audio_codecs = {"aac"}};
  auto automatic = sessions_->start_automatic(ctx_, channel_ids_.at("5.1"), "a1", ann_, "Browser",
                                              profile, 0, false);
  ASSERT_TRUE(automatic.has_value()) << automatic.error().message();
  auto playing = sessions_->status_wait(ctx_, automatic->id, 20s, ann_);
  ASSERT_TRUE(playing.has_value());
  EXPECT_EQ(playing->state, "playing");
  EXPECT_EQ(fake_->streams_open(), 1);
  // The one tuner is the capture's: another channel finds none free.
  auto other = start("7.1", "r2", ann_);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(livetv::failed_with(other.error(), tuner::kStreamTunersBusy))
      << other.error().message();

  // Removing the tuner stops them all from the tuner service's hook, which
  // holds its lock while the capture gives the tuner back: no end may wait
  // for that release.
  auto removed = std::async(std::launch::async, [&] { return live_->remove(ctx_, source_id_); });
  ASSERT_EQ(removed.wait_for(20s), std::future_status::ready) << "the removal never returned";
  ASSERT_TRUE(removed.get().has_value());
  EXPECT_TRUE(sessions_->activity(true, ann_).empty());
  ASSERT_TRUE(vc::testing::eventually([&] { return fake_->streams_open() == 0; }));
}

TEST_F(DvrSharedSessions, RemovingTheTunerUnderAnAutomaticSessionEndsIt) {
  // The automatic session alone reads the capture, so its own end is the
  // one that ends the capture, inside the tuner service's stop.
  const livetv::LiveProfile profile{
      .segment_formats = {"mpegts"}, .video_codecs = {"h264"}, .audio_codecs = {"aac"}};
  auto automatic = sessions_->start_automatic(ctx_, channel_ids_.at("5.1"), "a1", ann_, "Browser",
                                              profile, 0, false);
  ASSERT_TRUE(automatic.has_value()) << automatic.error().message();
  auto playing = sessions_->status_wait(ctx_, automatic->id, 20s, ann_);
  ASSERT_TRUE(playing.has_value());
  ASSERT_EQ(playing->state, "playing");
  auto removed = std::async(std::launch::async, [&] { return live_->remove(ctx_, source_id_); });
  ASSERT_EQ(removed.wait_for(20s), std::future_status::ready) << "the removal never returned";
  ASSERT_TRUE(removed.get().has_value());
  EXPECT_TRUE(sessions_->activity(true, ann_).empty());
}

TEST_F(DvrSharedSessions, AChannelChangeOnOneTunerGetsTheTunerBackFirst) {
  auto a = start("5.1", "r1", ann_);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(sessions_->status_wait(ctx_, a->id, 10s, ann_));
  // One tuner: the new start finds none free, so the old session ends and
  // the start is tried once more; by then its capture must have given the
  // tuner back.
  auto b = sessions_->start_replacing(
      ctx_, a->id, "r2", [&] { return start("7.1", "r2", ann_); }, ann_);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(state(a->id, ann_), "stopped/replaced");
  const auto running = sessions_->activity(true, ann_);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].id, b->id);
}

}  // namespace
}  // namespace vc::dvr
