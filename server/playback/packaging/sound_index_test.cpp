/*
 * Checks the grid shift on bare numbers, then the index itself on fragments that a real FFmpeg run
 * writes into a temporary folder. The later tests share one path: make_sound_run fills a SoundRun,
 * its fragments go to add in number order with the run's one init, and the result is compared with
 * the bytes or files on disk. The order matters, because sample times and file numbers are
 * expected to rise together.
 */
#include "playback/packaging/sound_index.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <filesystem>
#include <limits>
#include <sstream>

#include "base/io.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "playback/container/fmp4.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

namespace fs = std::filesystem;

// At 48 kHz a millisecond is 48 ticks, so the cases step around a distance of 48 from the nearest
// multiple of the frame, counted from the 10 s lead.
TEST(SoundIndex, SnapsAFirstSampleWithinAMillisecondOfTheFrameGrid) {
  constexpr int64_t kLead = 10 * 48'000;
  struct Case {
    const char* name;
    int64_t scale, rate, frame, t, want;
  };
  // The case before the lead shows why the division floors: a = -49 plus half of 96 is -1, floored
  // to -1, so the grid point is -96 and the shift -47. Rounded toward 0 the point would be 0, 49
  // ticks away, and nothing would move. In the last case scale and rate differ, so a frame counted
  // in samples is no length in ticks and the answer is 0.
  const Case cases[] = {
      {"on the grid", 48'000, 48'000, 1024, kLead + 100 * 1024, 0},
      {"0.5 ms late moves back", 48'000, 48'000, 1024, kLead + 100 * 1024 + 24, -24},
      {"0.5 ms early moves on", 48'000, 48'000, 1024, kLead + 100 * 1024 - 24, 24},
      {"exactly 1 ms still moves", 48'000, 48'000, 1024, kLead + 100 * 1024 + 48, -48},
      {"1.5 ms off stays", 48'000, 48'000, 1024, kLead + 100 * 1024 + 72, 0},
      {"half a frame goes up", 48'000, 48'000, 96, kLead + 48, 48},
      {"before the lead the grid point is below, not toward 0", 48'000, 48'000, 96, kLead - 49,
       -47},
      {"no known frame", 48'000, 48'000, 0, kLead + 24, 0},
      {"a clock other than the sample rate", 90'000, 48'000, 1024, 10 * 90'000 + 24, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // grid_snap reads nothing but these three fields, so no file has to be indexed first.
    SoundIndex idx{.scale = c.scale, .rate = c.rate, .frame = c.frame};
    EXPECT_EQ(idx.grid_snap(c.t), c.want);
  }
}

// The fragment paths point into dir, so a SoundRun has to outlive the index that reads or deletes
// them.
struct SoundRun {
  testing::TempDir dir;
  std::vector<std::string> fragments;
  Fmp4Init init;
};

// FFmpeg's sound-only fragments of about a second, as a sound run writes
// them.
void make_sound_run(SoundRun& r, int seconds) {
  // With avoid_negative_ts disabled, FFmpeg does not shift the encoder's priming frame up to time
  // 0. The check that the first sample lies 1024 ticks before the lead depends on this.
  auto cmd = ffexec::command(Context{}, "ffmpeg",
                             ffexec::ffmpeg_args({"-y",
                                                  "-f",
                                                  "lavfi",
                                                  "-i",
                                                  "sine=frequency=440:sample_rate=48000",
                                                  "-t",
                                                  std::to_string(seconds),
                                                  "-c:a",
                                                  "aac",
                                                  "-b:a",
                                                  "96k",
                                                  "-avoid_negative_ts",
                                                  "disabled",
                                                  "-f",
                                                  "hls",
                                                  "-hls_time",
                                                  "1",
                                                  "-hls_playlist_type",
                                                  "event",
                                                  "-hls_segment_type",
                                                  "fmp4",
                                                  "-hls_fmp4_init_filename",
                                                  "s1-init.mp4",
                                                  "-hls_segment_filename",
                                                  r.dir.file("s1-%05d.m4s"),
                                                  r.dir.file("s1.m3u8")}));
  ASSERT_TRUE(cmd->run());
  auto init = io::read_file(r.dir.file("s1-init.mp4"));
  ASSERT_TRUE(init);
  auto parsed = parse_init(*init);
  ASSERT_TRUE(parsed) << parsed.error().message();
  r.init = *parsed;
  // Numbers are tried from 0 up to the first gap, which gives playing order without sorting a
  // folder listing; the five-digit padding must match the %05d above.
  for (int i = 0; fs::exists(r.dir.file(fmt::format("s1-{:05}.m4s", i))); ++i)
    r.fragments.push_back(r.dir.file(fmt::format("s1-{:05}.m4s", i)));
  // The tests below use fragments[1], so a run that gave a single file would be of no use to them.
  ASSERT_GE(r.fragments.size(), 2u);
}

// The mdat payloads of a fragment file, in order.
std::string payloads(const std::string& bytes) {
  std::string out;
  auto top = mp4_boxes(bytes, 0, static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(top);
  // body lies behind the box header, so end - body is the payload's length without it.
  for (const auto& b : *top)
    if (b.typ == "mdat") out += bytes.substr(static_cast<size_t>(b.body), b.end - b.body);
  return out;
}

TEST(SoundIndex, IndexesEverySampleWhereItsBytesLie) {
  SoundRun r;
  make_sound_run(r, 3);
  // rate and frame stay 0, which makes grid_snap return 0: the times checked below are those of
  // the files, unshifted.
  SoundIndex idx{.scale = r.init.tracks.at(r.init.audio).timescale};
  std::string want;
  for (const auto& f : r.fragments) {
    ASSERT_TRUE(idx.add(f, r.init));
    auto bytes = io::read_file(f);
    ASSERT_TRUE(bytes);
    want += payloads(*bytes);
  }
  ASSERT_EQ(idx.files, r.fragments);
  ASSERT_FALSE(idx.samples.empty());
  // Every sample's bytes, read where the index says, give the payloads back.
  std::string got;
  // The pieces are joined in index order and compared with the whole payloads, so a missing,
  // doubled, misplaced or wrongly sized sample would show in got.
  for (size_t i = 0; i < idx.samples.size(); ++i) {
    const SoundSample& s = idx.samples[i];
    auto bytes = io::read_file(idx.files[static_cast<size_t>(s.file)]);
    ASSERT_TRUE(bytes);
    got += bytes->substr(static_cast<size_t>(s.off), s.size);
    // The check also runs across file bounds, where a new fragment must carry on exactly at the
    // end of the last one.
    if (i > 0) {
      EXPECT_EQ(s.dts, idx.samples[i - 1].dts + idx.samples[i - 1].dur) << i;
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(idx.end, idx.samples.back().dts + idx.samples.back().dur);
  // Re-timed on the 10 s lead: the first sample a priming frame before it.
  EXPECT_EQ(idx.samples.front().dts, 10 * 48'000 - 1024);
  // An exact time finds its own sample and one tick more finds the next. A time past the last
  // sample gives samples.size(), which is no valid index, so a caller has to check for it.
  EXPECT_EQ(idx.first_at(idx.samples[5].dts), 5u);
  EXPECT_EQ(idx.first_at(idx.samples[5].dts + 1), 6u);
  EXPECT_EQ(idx.first_at(std::numeric_limits<int64_t>::max()), idx.samples.size());
}

TEST(SoundIndex, RefusesAFragmentWithoutItsMdatAndKeepsWhatItHad) {
  SoundRun r;
  make_sound_run(r, 2);
  auto bytes = io::read_file(r.fragments[1]);
  ASSERT_TRUE(bytes);
  // The new type has the same four letters' length, so no box size or offset changes; the moof is
  // simply followed by a box that is not its mdat.
  size_t at = bytes->find("mdat");
  ASSERT_NE(at, std::string::npos);
  bytes->replace(at, 4, "free");
  ASSERT_TRUE(io::write_file_atomic(r.fragments[1], *bytes));
  SoundIndex idx{.scale = 48'000};
  ASSERT_TRUE(idx.add(r.fragments[0], r.init));
  size_t had = idx.samples.size();
  Status st = idx.add(r.fragments[1], r.init);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mp4: moof without its mdat");
  // The missing mdat is noticed before a sample of that moof is read, so nothing was appended, and
  // the path is listed only after a whole file has gone through.
  EXPECT_EQ(idx.samples.size(), had);
  EXPECT_EQ(idx.files.size(), 1u);
}

TEST(SoundIndex, DroppingLeadingFilesDeletesThemAndRaisesFrom) {
  SoundRun r;
  make_sound_run(r, 3);
  // A from of 1 µs lies below the first sample left after the drop, so the rise can be seen.
  SoundIndex idx{.scale = 48'000, .from = 1};
  for (const auto& f : r.fragments) ASSERT_TRUE(idx.add(f, r.init));
  size_t in_first = 0;
  while (idx.samples[in_first].file == 0) ++in_first;
  size_t total = idx.samples.size();
  idx.drop_files(1);
  EXPECT_FALSE(fs::exists(r.fragments[0]));
  EXPECT_TRUE(fs::exists(r.fragments[1]));
  EXPECT_EQ(idx.files[0], "") << "the list keeps its length";
  EXPECT_EQ(idx.files.size(), r.fragments.size());
  ASSERT_EQ(idx.samples.size(), total - in_first);
  EXPECT_EQ(idx.samples.front().file, 1);
  EXPECT_EQ(idx.from, idx.us(idx.samples.front().dts) - 10'000'000);
  // The entry is already empty and no sample names file 0 any more, so both steps of drop_files
  // find nothing to do.
  idx.drop_files(1);  // again: nothing more goes
  EXPECT_EQ(idx.samples.size(), total - in_first);
}

}  // namespace
}  // namespace vc::playback
