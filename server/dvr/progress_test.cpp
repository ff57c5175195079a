/*
 * Follows a viewer's place from the recording's own row into the watch state of the episodes its
 * file is linked to. The fixture joins the recorder and a watch-state service on one database and
 * one hand-driven clock, because the time of a place decides which one wins. Tests report a place,
 * let tick link the file to the recording, then read the place back through the recorder or
 * straight from the watch state.
 */
#include <gtest/gtest.h>

#include "db/queries.h"
#include "dvr/dvr_testing.h"
#include "watchstate/service.h"

namespace vc::dvr {
namespace {

using namespace std::chrono_literals;

class DvrProgress : public testing::DvrTest {
 protected:
  void SetUp() override {
    DvrTest::SetUp();
    // Made before the recorder, whose options take a bare pointer to it. Without that pointer
    // transfer_progress returns at once and the places would stay in their rows.
    watch_ =
        std::make_unique<watchstate::Service>(*q_, watchstate::ServiceOptions{.clock = &clock_});
    // Lets go of the service set up by DvrTest before one with a watch-state service takes its
    // place.
    svc_.reset();
    // The disk figures are fixed, so the space on the machine running the tests has no bearing on
    // the results.
    auto svc = Service::create(
        *q_, *store_, *live_,
        {.clock = &clock_,
         .free_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 50; },
         .total_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{4} << 40; },
         .bus = &bus_,
         .watch = watch_.get()});
    ASSERT_TRUE(svc.has_value());
    svc_ = std::move(*svc);
  }

  // A recording of a 30-minute programme that began minutes ago (negative:
  // still ahead), captured since then unless not started.
  Record recording(std::string id, int64_t began_minutes_ago, bool started = true,
                   std::string_view state = "recording") {
    Record r;
    r.rec.id = std::move(id);
    r.rec.source_id = source_id_;
    r.rec.channel_id = channel_ids_.at("5.1");
    r.rec.number = "5.1";
    // Negating the minutes puts the start in the past, and a negative argument puts it ahead: -10
    // starts ten minutes from now.
    r.rec.start = clock_.now().add(-std::chrono::minutes(began_minutes_ago));
    r.rec.end = r.rec.start.add(30min);
    if (started) r.rec.started_at = r.rec.start;
    r.rec.state = std::string(state);
    r.x.library_id = tv_library_;
    r.x.path = tv_dir_ + "/Show/" + r.rec.id + ".ts";
    store(r);
    return r;
  }
  // Writes the row directly, without going through the service. Tests call it again with the same
  // id to add an end time. A failed assertion here leaves only this helper, and the calling test
  // carries on.
  void store(const Record& r) {
    auto st = q_->put_dvr_recording(ctx_, row_of(r, clock_.now().unix()));
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  ViewerProgress place(int64_t user, std::string_view id) {
    auto p = svc_->progress(ctx_, user, id);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    // Falls back to -1, which no stored place can be, so a failed read is not mistaken for a place
    // at 0.
    return p.value_or(ViewerProgress{.position_ms = -1, .duration_ms = -1});
  }
  db::WatchState watched(int64_t user, int64_t episode) {
    auto w = q_->get_watch_state(ctx_, user, "episode", episode);
    EXPECT_TRUE(w.has_value()) << "no watch state of " << episode;
    return w.value_or(db::WatchState{});
  }
  // Counts the places of all persons; 0 after a transfer means that each of them was carried over.
  int64_t rows(std::string_view id) {
    return *q_->query_one<int64_t>(
        ctx_, "SELECT count(*) FROM live_tv_recording_progress WHERE recording_id = ?", id);
  }
  // A present file of the recording linked to two episodes of one season.
  struct Linked {
    int64_t file = 0, first = 0, second = 0;
  };
  // Given the recording's own path, the file is what the next tick links the recording to. With
  // match false it belongs to no title and both episode ids stay 0 until match_file is called.
  Linked two_episode_file(const std::string& path, bool match = true) {
    db::UpsertMediaFileParams p;
    p.library_id = tv_library_;
    p.path = path;
    p.size = 10;
    p.mtime = "2026-01-01T00:00:00.000Z";
    p.last_seen_at = p.mtime;
    p.added_at = p.mtime;
    auto f = q_->upsert_media_file(ctx_, p);
    EXPECT_TRUE(f.has_value());
    Linked out{.file = f ? f->id : 0};
    if (!match) return out;
    match_file(out);
    return out;
  }
  // Gives the file two episodes, the case in which one place has to be written to more than one
  // title.
  void match_file(Linked& l) {
    auto show = q_->upsert_show(ctx_, {.library_id = tv_library_, .tmdb_id = 77, .title = "Show"});
    ASSERT_TRUE(show.has_value());
    db::UpsertSeasonParams sp;
    sp.show_id = show->id;
    sp.number = 1;
    sp.name = "Season 1";
    auto season = q_->upsert_season(ctx_, sp);
    ASSERT_TRUE(season.has_value());
    // Linked in the opposite order, so "first" is by number.
    for (int64_t n : {2, 1}) {
      db::UpsertEpisodeParams ep;
      ep.season_id = season->id;
      ep.show_id = show->id;
      ep.number = n;
      ep.title = fmt::format("Episode {}", n);
      auto e = q_->upsert_episode(ctx_, ep);
      ASSERT_TRUE(e.has_value());
      ASSERT_TRUE(q_->insert_episode_file(ctx_, e->id, l.file).has_value());
      (n == 1 ? l.first : l.second) = e->id;
    }
  }

  std::unique_ptr<watchstate::Service> watch_;
};

TEST_F(DvrProgress, APlaceNeverLiesBeyondWhatWasCaptured) {
  const int64_t five_min = 5 * 60'000;
  // In the first case five minutes are captured, so the reported length of 30 is cut to 5 and the
  // position of 10 to that same 5. A length of 0 counts as sent and pulls the position to 0,
  // whereas no length at all falls back to the captured one. In the last case two hours have
  // passed, but capture is counted only up to the end of the 30-minute programme.
  const struct {
    std::string_view what;
    int64_t began_minutes_ago;
    bool started;
    int64_t position_ms;
    std::optional<int64_t> duration_ms;
    ViewerProgress want;
  } cases[] = {
      {"ten minutes in, five captured, the programme's length reported",
       5,
       true,
       10 * 60'000,
       30 * 60'000,
       {five_min, five_min}},
      {"within what was captured", 5, true, 60'000, 30 * 60'000, {60'000, five_min}},
      {"a duration of 0 sent", 5, true, 60'000, 0, {0, 0}},
      {"no duration sent: the captured length stands for it",
       5,
       true,
       2 * 60'000,
       std::nullopt,
       {2 * 60'000, five_min}},
      {"no duration sent, past the edge", 5, true, 9 * 60'000, std::nullopt, {five_min, five_min}},
      {"not begun, its start still ahead", -10, false, 60'000, 30 * 60'000, {0, 0}},
      {"long finished: the padded end bounds it",
       120,
       true,
       90 * 60'000,
       90 * 60'000,
       {30 * 60'000, 30 * 60'000}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new id for each case, so no place from an earlier case is read back.
    const Record r = recording(fmt::format("r{}", n++), c.began_minutes_ago, c.started);
    auto st = svc_->report_progress(ctx_, alice_.user_id, r.rec.id, c.position_ms, c.duration_ms);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    const ViewerProgress got = place(alice_.user_id, r.rec.id);
    EXPECT_EQ(got.position_ms, c.want.position_ms);
    EXPECT_EQ(got.duration_ms, c.want.duration_ms);
    // Bob has sent no report and the recording has no library file, so he gets the empty place.
    EXPECT_EQ(place(bob_.user_id, r.rec.id).position_ms, 0) << "places are per person";
  }
  const Record r = recording("refused", 5);
  // Negative figures are refused before the recording is looked up; the unknown id further down is
  // sent with valid figures to reach that lookup.
  EXPECT_TRUE(svc_->report_progress(ctx_, alice_.user_id, r.rec.id, -1, 10)
                  .error()
                  .is(kInvalidRecordingRequest));
  EXPECT_TRUE(svc_->report_progress(ctx_, alice_.user_id, r.rec.id, 1, -10)
                  .error()
                  .is(kInvalidRecordingRequest));
  EXPECT_TRUE(
      svc_->report_progress(ctx_, alice_.user_id, "nobody", 1, 10).error().is(kRecordingNotFound));
}

TEST_F(DvrProgress, PlacesMoveToBothEpisodesOfAFileOnceItJoinsTheLibrary) {
  Record r = recording("rec", 60, true, "done");
  // Start to end is 30 minutes, which becomes the recording's length, as the file row made here
  // has no probed duration.
  r.rec.ended_at = r.rec.end;
  store(r);
  // Alice's row keeps her 20 minutes as its length, being below the 30 captured; Bob sends none,
  // so his row gets 30.
  ASSERT_TRUE(svc_->report_progress(ctx_, alice_.user_id, "rec", 10 * 60'000, 20 * 60'000));
  ASSERT_TRUE(svc_->report_progress(ctx_, bob_.user_id, "rec", 4 * 60'000, std::nullopt));

  // A file matched to nothing keeps the places.
  Linked file = two_episode_file(r.x.path, false);
  svc_->tick(ctx_, clock_.now());
  ASSERT_EQ(stored("rec").rec.media_file_id, file.file);
  // The file is linked but has no episodes, so transfer_progress returns before it touches a row,
  // and the place below still comes from Alice's own row.
  EXPECT_EQ(rows("rec"), 2);
  EXPECT_EQ(place(alice_.user_id, "rec").position_ms, 10 * 60'000);

  // Matched later: the next linking pass carries them over.
  match_file(file);
  clock_.advance(1min);
  svc_->tick(ctx_, clock_.now());
  // A row is deleted once its place has been handed to the watch state, so nothing is left to be
  // carried over twice.
  EXPECT_EQ(rows("rec"), 0);
  for (int64_t episode : {file.first, file.second}) {
    SCOPED_TRACE(episode);
    const db::WatchState a = watched(alice_.user_id, episode);
    EXPECT_EQ(a.position_ms, 10 * 60'000);
    // The larger of the row's 20 minutes and the recording's 30 is passed on, so a report with too
    // short a length does not make the place look further along.
    EXPECT_EQ(a.duration_ms, 30 * 60'000) << "the recording's length, above the reported one";
    EXPECT_FALSE(a.completed);
    EXPECT_EQ(watched(bob_.user_id, episode).position_ms, 4 * 60'000);
  }
  // Read back through the first episode by number.
  ASSERT_TRUE(watch_->report(ctx_, {.user_id = alice_.user_id,
                                    .item_type = "episode",
                                    .item_ids = {file.first},
                                    .file_id = file.file,
                                    .position_ms = 12 * 60'000,
                                    .duration_ms = 30 * 60'000}));
  // Only the first episode was moved to 12 minutes and the second still has 10, so this value
  // shows which of the two is read.
  EXPECT_EQ(place(alice_.user_id, "rec").position_ms, 12 * 60'000);

  // A report on a recording in the library goes straight to watch state.
  clock_.advance(1min);
  ASSERT_TRUE(svc_->report_progress(ctx_, alice_.user_id, "rec", 15 * 60'000, std::nullopt));
  // The report is first written as a row and then transferred within the same call, which leaves
  // no row behind.
  EXPECT_EQ(rows("rec"), 0);
  // The second episode moves as well, since a transfer writes to each episode of the file.
  EXPECT_EQ(watched(alice_.user_id, file.second).position_ms, 15 * 60'000);
}

TEST_F(DvrProgress, APlaceInAnotherFileOfTheTitleIsNotTheRecordings) {
  Record r = recording("rec", 60, true, "done");
  r.rec.ended_at = r.rec.end;
  store(r);
  Linked file = two_episode_file(r.x.path);
  svc_->tick(ctx_, clock_.now());
  ASSERT_EQ(stored("rec").rec.media_file_id, file.file);
  // The library's own copy of the episode, played partway.
  db::UpsertMediaFileParams p;
  p.library_id = tv_library_;
  p.path = tv_dir_ + "/Show/Show - S01E01.mkv";
  p.size = 10;
  p.mtime = "2026-01-01T00:00:00.000Z";
  p.last_seen_at = p.mtime;
  p.added_at = p.mtime;
  auto copy = q_->upsert_media_file(ctx_, p);
  ASSERT_TRUE(copy.has_value());
  // Two files now lead to the same episode, so its watch state may hold a place made in either of
  // them.
  ASSERT_TRUE(q_->insert_episode_file(ctx_, file.first, copy->id).has_value());
  const struct {
    std::string_view what;
    int64_t in_file;
    int64_t place;  // what the recording offers
  } cases[] = {
      {"a place in the library's copy", copy->id, 0},
      {"a place in the recording", file.file, 9 * 60'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Makes each report later than the one before, so that it takes over the episode's watch
    // state.
    clock_.advance(1min);
    ASSERT_TRUE(watch_->report(ctx_, {.user_id = alice_.user_id,
                                      .item_type = "episode",
                                      .item_ids = {file.first},
                                      .file_id = c.in_file,
                                      .position_ms = 9 * 60'000,
                                      .duration_ms = 30 * 60'000}));
    // progress() compares the file stored in the watch state with the recording's own and offers
    // an empty place when they differ.
    EXPECT_EQ(place(alice_.user_id, "rec").position_ms, c.place);
    // The listing must give the same answer as the single lookup; a recording without a progress
    // value counts as 0 here.
    std::vector<Recording> listed{Recording{.id = "rec"}};
    ASSERT_TRUE(svc_->viewer_facts(ctx_, alice_.user_id, listed).has_value());
    EXPECT_EQ(listed[0].progress ? listed[0].progress->position_ms : 0, c.place);
  }
}

TEST_F(DvrProgress, AnOlderPlaceNeverOverwritesNewerWatchState) {
  Record r = recording("rec", 60, true, "done");
  Linked file = two_episode_file(r.x.path);
  // The file already has its episodes, but the recording is not linked to it before the tick, so
  // this place stays in a row stamped with the current time.
  ASSERT_TRUE(svc_->report_progress(ctx_, alice_.user_id, "rec", 3 * 60'000, std::nullopt));
  // Makes the watch state one minute newer than the row.
  clock_.advance(1min);
  ASSERT_TRUE(watch_->report(ctx_, {.user_id = alice_.user_id,
                                    .item_type = "episode",
                                    .item_ids = {file.first},
                                    .file_id = file.file,
                                    .position_ms = 20 * 60'000,
                                    .duration_ms = 30 * 60'000}));
  svc_->tick(ctx_, clock_.now());
  // The transfer reports the row under its own older time, so the 20 minutes stay on the first
  // episode. The second has no watch state yet and takes the 3 minutes.
  EXPECT_EQ(watched(alice_.user_id, file.first).position_ms, 20 * 60'000);
  EXPECT_EQ(watched(alice_.user_id, file.second).position_ms, 3 * 60'000);
  EXPECT_EQ(rows("rec"), 0) << "carried over all the same";
}

}  // namespace
}  // namespace vc::dvr
