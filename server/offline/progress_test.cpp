/*
 * Runs apply_progress against a catalogue test database and a watch state service that share one
 * fake clock. Each test builds titles, sends entries as one person and checks both the outcomes
 * and the stored state. The cases cover clock correction and order, the watched point, and entries
 * that cannot be applied.
 */
#include "offline/progress.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "offline/access.h"
#include "testing/testing.h"
#include "watchstate/service.h"

namespace vc::offline {
namespace {

using std::chrono::minutes;

// Holds two people and one movie library; titles are added by the tests as they need them.
class ApplyProgress : public db::testing::CatalogueDb {
 protected:
  // The base SetUp has to run first, since the people, the library and the service all use the
  // database. The service gets the same clock that apply takes its server time from, so expected
  // times can be exact.
  void SetUp() override {
    CatalogueDb::SetUp();
    ana_ = person("ana");
    bo_ = person("bo");
    lib_ = library("movie", "/movies");
    watch_ =
        std::make_unique<watchstate::Service>(*q_, watchstate::ServiceOptions{.clock = &clock_});
  }

  struct Title {
    int64_t movie = 0;
    int64_t file = 0;
  };
  // A movie with its file, 4 seconds long.
  Title title() {
    // The counter goes into the movie's number, its name and the file's path, which keeps the
    // titles of one test apart.
    const int64_t n = next_++;
    const int64_t m = movie(lib_, n, fmt::format("Movie {}", n)).id;
    const int64_t f = file(lib_, fmt::format("/movies/{}.mkv", n)).id;
    link_movie(f, m);
    // The length is set by hand because the watched point depends on it: 92 % of 4000 ms is 3680
    // ms.
    EXPECT_TRUE(
        q_->exec(ctx_, "UPDATE media_files SET duration_ms = 4000 WHERE id = ?", f).has_value());
    return {m, f};
  }
  // A download record of the person that names no file and no title: one
  // whose file is gone.
  std::string gone_download(int64_t user) {
    // With no file id and no item type, download_state has neither a file of its own to check nor
    // candidates to look for, and ends at "gone".
    auto r = q_->create_offline_download(
        ctx_, db::CreateOfflineDownloadParams{.public_id = new_id().value(),
                                              .user_id = user,
                                              .device_key = "phone",
                                              .file_size = 1,
                                              .mode = "direct",
                                              .request = "{}"});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? r->public_id : std::string();
  }

  // Sends the entries as ana, at the fake clock's present time; the service is a parameter so that
  // a test can pass none.
  Result<std::vector<ProgressResult>> apply(std::span<const ProgressEntry> entries, Time sent_at,
                                            const watchstate::Service* watch) {
    return apply_progress(
        ctx_, *q_, watch,
        {.user_id = ana_, .entries = entries, .sent_at = sent_at, .server_time = clock_.now()},
        log::Logger(nullptr));
  }

  testing::FakeClock clock_;
  std::unique_ptr<watchstate::Service> watch_;
  int64_t ana_ = 0, bo_ = 0, lib_ = 0, next_ = 1;
};

TEST_F(ApplyProgress, InTimeOrderOnTheServersClockKeepingTheOrderSent) {
  const Title a = title();
  const Title b = title();
  const Time now = clock_.now();
  const Time sent = now.add(-minutes(10));  // the device's clock is ten minutes slow
  // With ten minutes added, the stamps become one minute ago, two minutes ago and thirty minutes
  // ahead, and the last is held back to now.
  const ProgressEntry entries[] = {
      {.file_id = a.file, .position_ms = 2000, .duration_ms = 4000, .at = sent.add(-minutes(1))},
      {.file_id = a.file, .position_ms = 1000, .at = sent.add(-minutes(2))},
      {.file_id = b.file, .watched = true, .at = sent.add(minutes(30))},
  };
  auto got = apply(entries, sent, watch_.get());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  // Applied in the order sent, the second entry would meet a newer state of the same movie and be
  // dropped. That all three are applied shows that the oldest went first.
  for (const ProgressResult& r : *got) EXPECT_EQ(r.outcome, "applied");
  // Newest first as sent, applied oldest first: the later position stands,
  // at one minute before the server's time, and each result names its own.
  ASSERT_TRUE((*got)[0].state.has_value());
  EXPECT_EQ((*got)[0].state->position_ms, 2000);
  EXPECT_EQ((*got)[0].state->updated_at, db::format_time(now.add(-minutes(1))));
  // A stamp in the future is applied at the server's time.
  ASSERT_TRUE((*got)[2].state.has_value());
  EXPECT_EQ((*got)[2].state->completed, 1);
  EXPECT_EQ((*got)[2].state->updated_at, db::format_time(now));

  // Without the device's sending time its clock is taken as right; an
  // entry older than what the server has since is dropped.
  const ProgressEntry stale[] = {{.file_id = b.file, .watched = false, .at = now.add(-minutes(5))}};
  // The movie was marked watched at the server's present time just above, so a mark from five
  // minutes before it loses.
  auto dropped = apply(stale, Time{}, watch_.get());
  ASSERT_TRUE(dropped.has_value()) << dropped.error().message();
  EXPECT_EQ(dropped->front().outcome, "newer");
  EXPECT_EQ(q_->get_watch_state(ctx_, ana_, "movie", b.movie).value().completed, 1);
}

TEST_F(ApplyProgress, APositionPastTheWatchedPointMarksTheTitleWatched) {
  const Title a = title();
  // No credits are known: 92 % of the length counts as watched.
  const ProgressEntry entries[] = {{.file_id = a.file, .position_ms = 3700, .at = clock_.now()}};
  // 3700 ms is past the 3680 ms point. No length is sent, so the file's own has to be used to find
  // it.
  auto got = apply(entries, Time{}, watch_.get());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->front().state.has_value());
  EXPECT_EQ(got->front().state->completed, 1);
  EXPECT_EQ(got->front().state->position_ms, 0);
  EXPECT_EQ(got->front().state->duration_ms, 4000) << "the file's length when none is sent";
}

TEST_F(ApplyProgress, WhatCannotBeAppliedIsUnavailable) {
  const Title a = title();
  const Title b = title();
  const Title c = title();
  const std::string mine_gone = gone_download(ana_);
  const std::string theirs_gone = gone_download(bo_);
  const Time at = clock_.now().add(-minutes(1));
  // All entries carry one time, so the stable sort keeps them as listed and the fourth finds the
  // record that the second one read.
  const ProgressEntry entries[] = {
      {.file_id = 999, .position_ms = 1000, .at = at},
      {.download_id = mine_gone, .file_id = a.file, .position_ms = 1000, .at = at},
      {.download_id = theirs_gone, .file_id = b.file, .position_ms = 1000, .at = at},
      {.download_id = mine_gone, .file_id = c.file, .watched = true, .at = at},
  };
  struct Want {
    const char* why;
    const char* outcome;
  };
  // Matched to the entries by index, so the two lists must keep the same order and length.
  const Want want[] = {
      {"a file the library no longer has", "unavailable"},
      {"the person's download whose file is gone", "unavailable"},
      {"another person's download counts for nothing", "applied"},
      {"the same gone download, read once", "unavailable"},
  };
  auto got = apply(entries, Time{}, watch_.get());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].why);
    EXPECT_EQ((*got)[i].outcome, want[i].outcome);
    // One side is made a std::string so that the text is compared and not two pointers. An
    // unavailable entry carries no state.
    EXPECT_EQ((*got)[i].state.has_value(), want[i].outcome == std::string("applied"));
  }
  // The position sent for the gone download must not have reached the movie.
  EXPECT_FALSE(q_->get_watch_state(ctx_, ana_, "movie", a.movie).has_value());

  // Without watch state nothing is written and everything is unavailable.
  const ProgressEntry one[] = {{.file_id = b.file, .watched = true, .at = at}};
  // The file and its title are fine here, so the absent service alone decides the outcome.
  auto without = apply(one, Time{}, nullptr);
  ASSERT_TRUE(without.has_value()) << without.error().message();
  EXPECT_EQ(without->front().outcome, "unavailable");
}

}  // namespace
}  // namespace vc::offline
