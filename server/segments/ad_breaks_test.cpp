/*
 * Checks the ad break code from its plain functions up to the detector. The first tests feed
 * made-up stretches and metadata text to ad_breaks, read_ad_evidence and ad_timeout. The later
 * ones run a real FFmpeg, found through the search path, over a recording that recording() builds
 * once and both share. The last test drives run_once against a test database and counts the events
 * it publishes; its steps build on one another, so their order matters.
 */
#include "segments/ad_breaks.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "db/catalogue_test_db.h"
#include "db/queries.h"
#include "events/events.h"
#include "probe/probe.h"
#include "segments/segment_store.h"
#include "segments/signal.h"
#include "testing/testing.h"

namespace vc::segments {
namespace {

class TextReader final : public io::Reader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  Result<size_t> read(std::span<char> buf) override {
    // Gives 0 once the text is used up, which the line reader takes as the end.
    const size_t n = std::min(buf.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

// Black stretches 0.4 s long at each time, each with a silence over it.
std::pair<std::vector<QuietSpan>, std::vector<QuietSpan>> cuts(std::vector<double> at) {
  std::vector<QuietSpan> black, silence;
  for (double t : at) {
    // The middle of the black lies at t + 0.2, so a cut at 600 is expected as 600200 ms below.
    black.push_back({t, t + 0.4});
    silence.push_back({t - 0.1, t + 0.5});
  }
  return {black, silence};
}

TEST(AdBreaks, BoundariesFifteenSecondsApartMakeABreak) {
  // Just the two ends, so that a whole list of results compares in one go.
  struct Break {
    int64_t start, end;
    bool operator==(const Break&) const = default;
  };
  // Cuts at 600, 630 and 655 fail on the gap of 25 s, 5 s away from 30. The 375 s chain has
  // fitting gaps throughout but exceeds 360 s. Without the 2.5 s black stretch two boundaries are
  // left, whose 60 s gap fits but which are one too few. For black starting at 600 the silence
  // must end at 599.5 or later, so 599.6 counts and 599.4 does not.
  const struct {
    std::string_view what;
    std::vector<QuietSpan> black, silence;
    std::vector<Break> want;
  } cases[] = {
      {"three cuts 30 s apart", cuts({600, 630, 660}).first, cuts({600, 630, 660}).second,
       {{600200, 660200}}},
      {"a gap 5 s from a multiple of 15", cuts({600, 630, 655}).first,
       cuts({600, 630, 655}).second, {}},
      {"two boundaries only", cuts({600, 630}).first, cuts({600, 630}).second, {}},
      {"boundaries at 600, 615 and 630 s", cuts({600, 615, 630}).first,
       cuts({600, 615, 630}).second, {{600200, 630200}}},
      {"a chain spanning 375 s is not cut shorter", cuts({0,   15,  30,  45,  60,  75,  90,
                                                          105, 120, 135, 150, 165, 180, 195,
                                                          210, 225, 240, 255, 270, 285, 300,
                                                          315, 330, 345, 360, 375})
                                                        .first,
       cuts({0,   15,  30,  45,  60,  75,  90,  105, 120, 135, 150, 165, 180,
             195, 210, 225, 240, 255, 270, 285, 300, 315, 330, 345, 360, 375})
           .second,
       {}},
      {"a black stretch of 2.5 s is no boundary",
       {{600, 600.4}, {630, 632.5}, {660, 660.4}},
       cuts({600, 630, 660}).second,
       {}},
      {"a silence ending 0.4 s before the black counts",
       cuts({600, 630, 660}).first,
       {{599.0, 599.6}, {629.9, 630.5}, {659.9, 660.5}},
       {{600200, 660200}}},
      {"a silence ending 0.6 s before does not",
       cuts({600, 630, 660}).first,
       {{599.0, 599.4}, {629.9, 630.5}, {659.9, 660.5}},
       {}},
      {"a boundary 1.5 s after the last is dropped",
       cuts({600, 601.5, 615, 630}).first,
       cuts({600, 601.5, 615, 630}).second,
       {{600200, 630200}}},
      {"two breaks apart", cuts({100, 115, 130, 400, 430, 460}).first,
       cuts({100, 115, 130, 400, 430, 460}).second, {{100200, 130200}, {400200, 460200}}},
      {"no silence at all", cuts({600, 630, 660}).first, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Break> got;
    for (const auto& s : ad_breaks(c.black, c.silence)) {
      got.push_back({s.start_ms, s.end_ms});
      EXPECT_EQ(s.kind, "commercial");
      EXPECT_EQ(s.source, "blackframe");
      EXPECT_DOUBLE_EQ(s.confidence, 0.99);
      EXPECT_FALSE(s.final);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(AdBreaks, EvidenceIsReadLineByLine) {
  // A well-formed frame line, which the reader must pass over without a trace in the result.
  const std::string header = "frame:12 pts:3456 pts_time:1.2\n";
  const struct {
    std::string_view what;
    std::string text;
    std::vector<QuietSpan> black, silence;
    std::string error;  // empty: read
  } cases[] = {
      {"stretches of both kinds with their frame lines and other keys",
       header + "lavfi.black_start=1.5\nlavfi.black_duration=0.5\nlavfi.black_end=2\n" +
           "frame:13 pts:NOPTS pts_time:NOPTS\nlavfi.silence_start=1.25e0\n"
           "lavfi.silence_end=3\nlavfi.silence_duration=1.75\n",
       {{1.5, 2}},
       {{1.25, 3}},
       ""},
      {"NOPTS closes an open stretch", "lavfi.black_start=1\nlavfi.black_end=NOPTS\n"
                                       "lavfi.black_end=4\n",
       {}, {}, ""},
      {"nan and inf close it too", "lavfi.silence_start=1\nlavfi.silence_end=nan\n"
                                   "lavfi.black_start=inf\nlavfi.black_end=2\n",
       {}, {}, ""},
      {"an end before its start", "lavfi.black_start=5\nlavfi.black_end=4\nlavfi.black_end=6\n",
       {}, {}, ""},
      {"a negative value", "lavfi.black_start=-1\nlavfi.black_end=2\n", {}, {}, ""},
      {"an open stretch at the end is dropped", "lavfi.black_start=1\n", {}, {}, ""},
      {"a word for a number", "lavfi.black_end=soon\n", {}, {},
       "garbled metadata line \"lavfi.black_end=soon\""},
      {"a line that is nothing", "frame: 12\n", {}, {}, "garbled metadata line \"frame: 12\""},
      {"a long garbled line is cut at 80 characters", "\"" + std::string(100, 'x') + "\n", {}, {},
       "garbled metadata line \"\\\"" + std::string(79, 'x') + "\""},
      {"a line over 64 KiB", "lavfi.x=" + std::string(70 * 1024, '1') + "\n", {}, {},
       "metadata line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TextReader r(c.text);
    auto got = read_ad_evidence(r);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      // The whole message is compared, so the quoting and the cut are tested along with the
      // failure.
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->black, c.black);
    EXPECT_EQ(got->silence, c.silence);
  }
  std::string many;
  // Runs to the limit inclusive, one stretch more than allowed. Each is 0.1 s long and well
  // formed, so the count alone makes the read fail.
  for (size_t i = 0; i <= kMaxAdStretches; ++i)
    many += fmt::format("lavfi.black_start={}\nlavfi.black_end={}.1\n", i, i);
  TextReader r(many);
  auto too_many = read_ad_evidence(r);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message(), "too many ad boundaries");
}

TEST(AdBreaks, TimeOutFollowsTheLength) {
  using namespace std::chrono_literals;
  // Twice 30 minutes plus 2 h is 3 h. 3,600,000,000 bytes count as 3600 s, and twice that plus 2 h
  // is 4 h. 999,999 bytes round down to 0 s.
  EXPECT_EQ(ad_timeout(30 * 60'000, 0), Duration(3h));
  EXPECT_EQ(ad_timeout(0, 3'600'000'000), Duration(4h));
  EXPECT_EQ(ad_timeout(0, 999'999), Duration(2h));
}

// A 4-minute transport stream of a test picture and a tone with three cuts
// to black and silence, 0.2 s each, at 60 s, 75 s and 105 s.
const std::string& recording() {
  // Built on first use and kept for the life of the process; the directory is static too, or the
  // file would go with it.
  static const std::string path = [] {
    static vc::testing::TempDir dir;
    std::string p = dir.file("recording.ts");
    // The same expression blackens the picture and mutes the tone, so both detectors see each cut
    // at the same time. The gaps are 15 s and 30 s, 45 s in all, which makes one break.
    const std::string cuts = "between(t,60,60.2)+between(t,75,75.2)+between(t,105,105.2)";
    // The single quotes around {0} keep FFmpeg from taking the commas inside between() as the end
    // of a filter.
    const std::string make = fmt::format(
        "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i "
        "sine=frequency=440 -t 240 -vf \"drawbox=x=0:y=0:w=iw:h=ih:color=black:t=fill:"
        "enable='{0}'\" -af \"volume=volume=0:enable='{0}'\" -c:v libx264 -preset ultrafast "
        "-c:a aac -f mpegts '{1}'",
        cuts, p);
    EXPECT_EQ(std::system(make.c_str()), 0);
    return p;
  }();
  return path;
}

TEST(AdBreaks, OneFFmpegPassFindsTheBreak) {
  using namespace std::chrono_literals;
  // The empty name runs "ffmpeg", and with a null gate the pass starts at once.
  auto found = detect_ad_breaks(Context{}, "", recording(), 10min, nullptr);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  // A cut from 60.0 to 60.2 has its middle at 60.1 s. The 100 ms allowed cover the frame times and
  // time stamps of the encoded stream.
  EXPECT_NEAR(static_cast<double>(found->front().start_ms), 60'100, 100);
  EXPECT_NEAR(static_cast<double>(found->front().end_ms), 105'100, 100);

  vc::testing::TempDir dir;
  const std::string bad = dir.file("bad.ts");
  // "G" is the sync byte of a transport stream and 188 the size of its packets, so this resembles
  // a stream but holds no picture or sound.
  std::ofstream(bad) << std::string(188 * 1000, 'G');
  auto unreadable = detect_ad_breaks(Context{}, "", bad, 10min, nullptr);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().is(kAdUnreadable)) << unreadable.error().message();
  // The recording is good here, so the error must name FFmpeg and not the file.
  auto no_ffmpeg = detect_ad_breaks(Context{}, dir.file("no-ffmpeg"), recording(), 10min, nullptr);
  ASSERT_FALSE(no_ffmpeg.has_value());
  EXPECT_TRUE(no_ffmpeg.error().is(kCouldNotRunFfmpeg)) << no_ffmpeg.error().message();
}

class AdDetectorPass : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    lib_ = library("tv", "/tv");
  }
  int64_t stored_rows(int64_t file) {
    return *q_->query_one<int64_t>(
        ctx_, "SELECT count(*) FROM media_segments WHERE media_file_id = ? AND kind = 'commercial'",
        file);
  }
  // Asks with the same id, mtime, size and version that run_once stores under.
  bool analysed(const db::MediaFile& f) {
    return segments_analysed(ctx_, *q_, {.id = f.id, .mtime = f.mtime, .size = f.size},
                             kAdSource, kAdVersion);
  }
  int64_t lib_ = 0;
  events::Bus bus_;
};

TEST_F(AdDetectorPass, StoresWhatItFoundAndSkipsWhatNeedsNoRun) {
  db::MediaFile rec = file(lib_, recording());
  // Never opened: the probe set below ends the analysis before FFmpeg would read the path.
  db::MediaFile sound = file(lib_, "/tv/radio.ts");
  probe::MediaInfo audio_only;
  // One sound stream and no picture, the case detect answers with no breaks.
  audio_only.audio.push_back({});
  sound.probe = *probe::encode(audio_only);
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET probe = ? WHERE id = ?", *sound.probe,
                       sound.id)
                  .has_value());
  // The detectors below hold these three by reference, so the test steers them by changing the
  // values between passes.
  bool on = false;
  int listed = 0;
  std::vector<db::MediaFile> files{sound};
  auto detector = [&](std::string ffmpeg) {
    return AdDetector(*q_, pool_.get(), &bus_, log::Logger(nullptr),
                      {.ffmpeg = std::move(ffmpeg),
                       .candidates = [&](const Context&) -> Result<std::vector<db::MediaFile>> {
                         ++listed;
                         std::vector<db::MediaFile> out;
                         // Leaves out what is already analysed, so that the second listing within
                         // a pass comes back empty and ends it.
                         for (const auto& f : files)
                           if (!analysed(f)) out.push_back(f);
                         return out;
                       },
                       .enabled = [&](const Context&) { return on; }});
  };
  // Subscribed before the first pass, so that the count at the end covers them all.
  auto sub = bus_.subscribe();
  ASSERT_TRUE(detector("").run_once(ctx_).has_value());
  EXPECT_EQ(listed, 0) << "off: no candidates are even read";

  // No picture: no FFmpeg run (there is none to run), analysed with no breaks.
  on = true;
  // A path that cannot run proves the point: had FFmpeg been started, the pass would have failed.
  auto st = detector("/nonexistent/ffmpeg").run_once(ctx_);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(analysed(sound));
  EXPECT_EQ(stored_rows(sound.id), 0);

  // FFmpeg missing is its fault, not the recording's: the pass ends.
  files = {rec};
  EXPECT_TRUE(detector("/nonexistent/ffmpeg").run_once(ctx_).error().is(kCouldNotRunFfmpeg));
  // The failed pass must leave no mark, or the next one would skip the recording.
  EXPECT_FALSE(analysed(rec));

  st = detector("").run_once(ctx_);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(analysed(rec));
  EXPECT_EQ(stored_rows(rec.id), 1);
  int changed = 0;
  while (auto e = sub.try_next())
    if (e->type == events::kLiveRecordingsChanged) ++changed;
  // One for the sound file, whose empty result is stored too, and one for the recording. The pass
  // while switched off and the one without FFmpeg publish nothing.
  EXPECT_EQ(changed, 2);
}

}  // namespace
}  // namespace vc::segments
