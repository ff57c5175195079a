/*
 * Tests the up next arithmetic by itself, then the file checks and markers against a test database
 * and real files in a temporary directory. The PlayableFiles fixture pairs each file on disk with
 * a database row and a stored probe, so no media is ever probed: the files hold just the word
 * "video". Tests reach the unusual cases by changing the row or the probe text afterwards and
 * calling playable_file again. Most of the marker checks go through add_markers, which needs the
 * PlayableFile of an earlier successful call.
 */
#include "playstart/playable_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/catalogue_test_db.h"
#include "playback/sessions/manager_off.h"
#include "playstart/refusals.h"
#include "testing/testing.h"

namespace vc::playstart {
namespace {

constexpr int64_t kMinute = 60'000;

// Durations are in milliseconds. Rows with final credits pass the same value as credits and as
// lower bound, as add_markers does.
TEST(UpNextAt, LeadsCreditsAndShortFiles) {
  const int64_t d42 = 42 * kMinute;
  const int64_t d20 = 20 * kMinute;
  struct Case {
    const char* name;
    int64_t credits, lower, duration, want;
  };
  // In the preview row the bound of 2,420,000 lies before the normal offer at 2,485,000 and
  // changes nothing. In the last row the bound equals the duration, so the offer moves to the very
  // end.
  const Case cases[] = {
      {"42 minutes without credits: 35 s lead", 0, 0, d42, d42 - 35'000},
      {"9 minutes: not offered", 0, 0, 9 * kMinute, 0},
      {"60 minutes: 40 s lead", 0, 0, 60 * kMinute, 60 * kMinute - 40'000},
      {"20 minutes: 30 s lead", 0, 0, d20, d20 - 30'000},
      {"final credits leaving 5 s or more", d20 - 5000, d20 - 5000, d20, d20 - 5000},
      {"final credits 3 s before the end: at the credits", d20 - 3000, d20 - 3000, d20, d20 - 3000},
      {"a preview after credits 100 s before the end", 0, d42 - 100'000, d42, d42 - 35'000},
      {"credits without a preview after them: the end", 0, d42, d42, d42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(up_next_at(c.credits, c.lower, c.duration), c.want);
  }
}

// Adds a "tv" library on disk and ready Services to the catalogue database. Names used here but
// not declared below, such as q_, pool_ and ctx_, come from the base.
class PlayableFiles : public db::testing::CatalogueDb {
 protected:
  // The base must be set up first, since the library row and the Services are made from its
  // database.
  void SetUp() override {
    CatalogueDb::SetUp();
    // A folder below the temporary directory, so that a test can put a file beside the library
    // root and still have it removed at the end.
    root_ = media_.file("shows");
    std::filesystem::create_directories(root_);
    lib_ = library("tv", root_);
    auto [log, rec] = vc::testing::LogRecorder::make();
    logs_ = rec;
    // Built here and not in a member initialiser because q_ and pool_ are ready only after the
    // base's SetUp.
    deps_.emplace(Services{.queries = *q_,
                           .conn = pool_.get(),
                           .log = log,
                           .clock = clock_,
                           .manager = no_transcoder_});
  }
  // A file on disk with its row and a stored probe of the given length.
  int64_t present(std::string_view name, int64_t duration_ms,
                  std::vector<probe::Chapter> chapters = {}, bool extended = true) {
    // The path is joined as text and not normalised, so the row holds it just as it was put
    // together.
    const std::string path = root_ + "/" + std::string(name);
    std::ofstream(path) << "video";
    const int64_t id = file(lib_, path).id;
    probe::MediaInfo info;
    info.container = "matroska";
    info.format_name = "matroska,webm";
    info.duration_ms = duration_ms;
    info.video.push_back({.codec = "h264", .width = 1280, .height = 720});
    info.chapters = std::move(chapters);
    // With extended true the chapters are taken from this probe; with false, analysis would need a
    // prober, and none is set in deps_.
    info.extended = extended;
    store_probe(id, *probe::encode(info));
    return id;
  }
  // Takes raw text, so a test can store something that is no valid probe. It returns void because
  // ASSERT_TRUE needs that, and a failure ends only this helper, not the calling test.
  void store_probe(int64_t id, const std::string& text) {
    ASSERT_TRUE(
        q_->exec(ctx_, "UPDATE media_files SET probe = ? WHERE id = ?", text, id).has_value());
  }
  // The refusal's sentinel, nullptr for a playable file or another error.
  const Sentinel* refusal(int64_t id) {
    // The default Viewer stands for a viewer without limits in these tests.
    auto pf = playable_file(ctx_, id, access::Viewer(), *deps_);
    if (pf) return nullptr;
    // An error outside kRefusals fails the test, so nullptr from such an error cannot pass for a
    // playable file.
    for (const Sentinel* s : kRefusals)
      if (pf.error().is(*s)) return s;
    ADD_FAILURE() << "not a refusal: " << pf.error().message();
    return nullptr;
  }

  vc::testing::TempDir media_;
  vc::testing::FakeClock clock_;
  playback::TranscoderOff no_transcoder_;
  std::string root_;
  int64_t lib_ = 0;
  std::shared_ptr<vc::testing::LogRecorder> logs_;
  // Declared last and so destroyed first, before the clock and the transcoder it was built from.
  std::optional<Services> deps_;
};

// Each file is sound up to the check it is meant to fail, so the sentinel shows which check
// refused it.
TEST_F(PlayableFiles, StatusesInTheirOrder) {
  const int64_t fine = present("fine.mkv", kMinute);
  const int64_t gone = present("gone.mkv", kMinute);
  // The refusal comes from the status in the row; playable_file does not look for the file on disk
  // at that point.
  set_missing(gone);
  const std::string outside = media_.file("elsewhere.mkv");
  std::ofstream(outside) << "video";
  const int64_t out = file(lib_, outside).id;
  // Any probe text will do here, because the path check refuses the file before the probe is
  // parsed.
  store_probe(out, "{}");
  // As written, the link's path lies inside the root, so it is refused only if links are resolved.
  std::filesystem::create_symlink(outside, root_ + "/link.mkv");
  const int64_t link = file(lib_, root_ + "/link.mkv").id;
  store_probe(link, "{}");
  // This path begins with the root as plain text, so comparing prefixes alone would let it
  // through.
  const int64_t dots = file(lib_, root_ + "/../elsewhere.mkv").id;
  const int64_t unprobed = present("unprobed.mkv", kMinute);
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE media_files SET probe = NULL WHERE id = ?", unprobed).has_value());
  // Differs from the unprobed file only in having a probe_error, which is what selects
  // kProbeFailed over kNotProbed.
  const int64_t failed = present("failed.mkv", kMinute);
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE media_files SET probe = NULL, probe_error = 'moov atom not found' "
                       "WHERE id = ?",
                       failed)
                  .has_value());
  const int64_t garbled = present("garbled.mkv", kMinute);
  store_probe(garbled, "{not json");
  // The name ends in .mkv, so only the container and format in the probe give the playlist away.
  const int64_t playlist = present("playlist.mkv", kMinute);
  probe::MediaInfo hls;
  hls.container = "hls";
  hls.format_name = "hls";
  store_probe(playlist, *probe::encode(hls));
  const int64_t concat = present("concat.mkv", kMinute);
  hls.container = hls.format_name = "concat";
  store_probe(concat, *probe::encode(hls));

  struct Case {
    const char* name;
    int64_t id;
    const Sentinel* refusal;
  };
  const Case cases[] = {
      {"playable", fine, nullptr},
      {"no such row", 9999, &kFileNotFound},
      {"missing from disk", gone, &kFileMissing},
      {"outside the library", out, &kOutsideLibrary},
      {"a link inside leading out", link, &kOutsideLibrary},
      {"dot-dot out of the root", dots, &kOutsideLibrary},
      {"never probed", unprobed, &kNotProbed},
      {"a probe that failed", failed, &kProbeFailed},
      {"unreadable probe", garbled, &kProbeUnreadable},
      {"an HLS playlist named as a video", playlist, &kPlaylistFile},
      {"a concat list named as a video", concat, &kPlaylistFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.id), c.refusal);
  }
  // Matching the sentinel does not cover the text, so the stored reason after the colon is checked
  // separately.
  auto why = playable_file(ctx_, failed, access::Viewer(), *deps_);
  ASSERT_FALSE(why);
  EXPECT_EQ(why.error().message(), "file could not be read: moov atom not found");
}

// The steps build on each other: the first call analyses and stores, the second finds the version
// already done, and the new mtime makes it another version.
TEST_F(PlayableFiles, ChaptersAreAnalysedOncePerFileVersion) {
  const int64_t hour = 60 * kMinute;
  // Three chapters give no end, so their segments have to end where the next chapter starts.
  // "Story" matches no kind and yields no segment.
  const int64_t id = present("ep.mkv", hour,
                             {{.start_ms = 0, .title = "Intro"},
                              {.start_ms = 90'000, .title = "Story"},
                              {.start_ms = 3'312'000, .title = "End Credits"},
                              {.start_ms = 3'540'000, .end_ms = hour, .title = "Preview"}});
  auto pf = playable_file(ctx_, id, access::Viewer(), *deps_);
  ASSERT_TRUE(pf.has_value());
  // Captures pf by reference, so the changed mtime further down reaches file_segments on the next
  // call.
  auto kinds = [&] {
    std::vector<std::string> out;
    for (const auto& s : file_segments(ctx_, *pf, *deps_))
      out.push_back(
          fmt::format("{} {} {}{}", s.kind, s.start_ms, s.end_ms, s.final ? " final" : ""));
    return out;
  };
  // The intro ends at 90000, the start of "Story". The preview's chapter ends with the file, which
  // is stored as 0.
  const std::vector<std::string> want{"intro 0 90000", "credits 3312000 3540000 final",
                                      "preview 3540000 0"};
  EXPECT_EQ(kinds(), want);

  // The same version is not analysed again, even when its rows went.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM media_segments WHERE media_file_id = ?", id).has_value());
  // Empty and not rebuilt: the record that a version was analysed outlives its segment rows.
  EXPECT_TRUE(kinds().empty());
  // A changed file is.
  pf->file.mtime = "2026-03-01T00:00:00.000Z";
  EXPECT_EQ(kinds(), want);

  // The decision: marks, segments, credits and the watched point.
  playback::Decision d;
  add_markers(ctx_, *pf, access::Viewer(), d, *deps_);
  // All four chapters become marks, "Story" included, though just three of them became segments.
  ASSERT_EQ(d.chapters.size(), 4u);
  EXPECT_EQ(d.chapters[2].name, "End Credits");
  EXPECT_EQ(d.segments.size(), 3u);
  EXPECT_EQ(d.credits_ms, 3'312'000);
  EXPECT_EQ(d.watched_at_ms, 3'312'000);
  EXPECT_FALSE(d.next_episode);  // a file of no episode
  // The credits alone would put the offer at 3,312,000, 288 s before the end, but without a next
  // episode it stays 0.
  EXPECT_EQ(d.up_next_ms, 0);
}

// One first episode is kept throughout while the episode after it changes, so only the next file's
// length varies between the cases.
TEST_F(PlayableFiles, NextEpisodeAndItsRuntime) {
  const auto show = this->show(lib_, 1, "Show");
  const auto s1 = season(show.id, 1);
  const auto e1 = episode(s1, 1);
  const int64_t first = present("s01e01.mkv", 42 * kMinute);
  link_episode(e1.id, first);
  struct Case {
    const char* name;
    int64_t next_length;
    int64_t runtime;
  };
  const Case cases[] = {
      {"45 minutes", 45 * kMinute, 45},
      {"44:50 rounds up", 44 * kMinute + 50'000, 45},
      {"a millisecond under 44:30 rounds down", 44 * kMinute + 29'999, 44},
  };
  // The file names below add a single digit after "e0", which fits while n stays under 10.
  int64_t n = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto next = episode(s1, n);
    const int64_t next_file = present(fmt::format("s01e0{}.mkv", n), c.next_length);
    // store_probe writes only the probe column, so the length that the runtime is computed from is
    // set in duration_ms by hand.
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET duration_ms = ? WHERE id = ?", c.next_length,
                         next_file)
                    .has_value());
    link_episode(next.id, next_file);
    auto pf = playable_file(ctx_, first, access::Viewer(), *deps_);
    ASSERT_TRUE(pf.has_value());
    playback::Decision d;
    add_markers(ctx_, *pf, access::Viewer(), d, *deps_);
    ASSERT_TRUE(d.next_episode.has_value());
    EXPECT_EQ(d.next_episode->file_id, next_file);
    EXPECT_EQ(d.next_episode->episode_number, n);
    EXPECT_EQ(d.next_episode->runtime_min, c.runtime);
    // Depends on the playing file alone: 42 minutes without credits gives 2,520,000 less 35,000,
    // whatever the next episode's length.
    EXPECT_EQ(d.up_next_ms, 42 * kMinute - 35'000);
    EXPECT_TRUE(d.segments.empty());
    // Take this one away again so the next case's episode is the next one.
    ASSERT_TRUE(
        q_->exec(ctx_, "DELETE FROM episode_files WHERE media_file_id = ?", next_file).has_value());
    // The used episode keeps its row but has no file now, so the query has to pass over it to
    // reach episode n.
    ++n;
  }
}

}  // namespace
}  // namespace vc::playstart
