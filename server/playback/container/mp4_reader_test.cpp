/*
 * Drives the MP4 table reader with movies assembled in memory by the mp4test builders, and with
 * films FFmpeg encodes whose boxes are then edited one at a time. A test enters at one of two
 * depths: tables_of stops at the parsed tables of read_mp4, while reader_of goes on to a whole
 * Mp4Reader, where the stream number, the codecs and the edit list's trims are checked as well.
 * Refusals are compared by their exact message, so a changed wording fails here. Positions and
 * keyframe times are checked against a plain walk from the first sample.
 */
#include "playback/container/mp4_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "base/io.h"
#include "ffexec/ffexec.h"
#include "playback/container/lavfi_testing.h"
#include "playback/container/mp4_edit_testing.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

using mp4test::BuiltTrack;
using mp4test::Step;

// The edit_end of a track that no edit cuts short. As the largest int64_t it lies after every
// media time, so a comparison with it needs no special case.
constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();

// The source lives only for this call. The tables can outlast it because Mp4Table keeps what it
// read in strings and vectors of its own.
Result<std::vector<Mp4Table>> tables_of(const std::string& file) {
  io::BytesReaderAt src(file);
  return read_mp4(src, static_cast<int64_t>(file.size()));
}

// For a play without copied sound, pass stream -1 and an empty ac together; the defaults fit a
// video of avc1 with mp4a sound.
Result<std::unique_ptr<Mp4Reader>> reader_of(const std::string& file, int stream,
                                             std::string_view vc = "h264",
                                             std::string_view ac = "aac") {
  io::BytesReaderAt src(file);
  return Mp4Reader::read(src, static_cast<int64_t>(file.size()), stream, vc, ac);
}

// Leaves id, handler and entry at the builder's defaults, which read as an avc1 video. At the
// default scale a frame lasts 1001 ÷ 24,000 s, so times in microseconds seldom come out whole and
// rounding shows.
BuiltTrack video_track(int frames, uint32_t dur = 1001, uint32_t scale = 24'000) {
  BuiltTrack t;
  t.timescale = scale;
  t.durs.assign(static_cast<size_t>(frames), dur);
  return t;
}

// Frames of 1024 ticks at 48,000 last 21.3 ms against the video's 41.7 ms, so the borders of sound
// and video samples rarely meet. A movie with a third track has to pass another id.
BuiltTrack sound_track(int frames, uint32_t id = 2) {
  BuiltTrack t;
  t.id = id;
  t.handler = "soun";
  t.entry = "mp4a";
  t.timescale = 48'000;
  t.durs.assign(static_cast<size_t>(frames), 1024);
  t.sample_size = 20;
  return t;
}

// Reads the shift and end straight from the tables. Trims are not refused at this depth: the row
// that ends at tick 2 still yields a table, though its four samples last 4004 ticks.
TEST(Mp4Reader, EditShiftAndEnd) {
  struct Case {
    const char* name;
    uint32_t movie_scale;
    uint32_t scale;
    // Duration in movie ticks, start in media ticks, then the rate. A start of 0xFFFFFFFF is -1,
    // which marks an empty edit: a delay before the track shows.
    std::vector<std::array<uint32_t, 3>> edits;
    int64_t shift;
    // On the track's own clock and before the shift: 12,000 movie ticks at 600 are 20 s, so
    // 1,800,000 ticks at 90,000, counted from the edit's start at 2002.
    int64_t end;
    const char* err;
  };
  // Rate 1.0 as 16.16 fixed point; 0x20000 is therefore 2.0.
  constexpr uint32_t kOne = 0x10000;
  // An empty edit adds to the shift and the start of an ordinary edit is taken off it, so the row
  // with both gives 45,000 - 2002 = 42,998. Rounding adds half the movie timescale before
  // dividing: 1 tick at 1000 on a clock of 1500 is (1500 + 500) ÷ 1000 = 2. Refused rows carry
  // zeros for shift and end, which the loop does not look at.
  const Case cases[] = {
      {"no edit list", 600, 90'000, {}, 0, kNoEnd, nullptr},
      {"an empty edit of 300 at 600 and 90,000: (90,000 × 300 + 300) ÷ 600",
       600,
       90'000,
       {{300, 0xFFFFFFFF, kOne}},
       45'000,
       kNoEnd,
       nullptr},
      {"an empty edit, then the edit from 2002 for 20 s",
       600,
       90'000,
       {{300, 0xFFFFFFFF, kOne}, {12'000, 2002, kOne}},
       45'000 - 2002,
       2002 + 1'800'000,
       nullptr},
      {"an edit of duration 0 does not end",
       1000,
       24'000,
       {{0, 1001, kOne}},
       -1001,
       kNoEnd,
       nullptr},
      {"the edit's end rounds half up", 1000, 1500, {{1, 0, kOne}}, 0, 2, nullptr},
      {"two ordinary edits",
       1000,
       24'000,
       {{100, 0, kOne}, {100, 0, kOne}},
       0,
       0,
       "mp4: edit list of 2 edits"},
      {"an empty edit after an ordinary one",
       1000,
       24'000,
       {{100, 0, kOne}, {100, 0xFFFFFFFF, kOne}},
       0,
       0,
       "mp4: edit list of 2 edits"},
      {"rate 2.0", 1000, 24'000, {{100, 0, 0x20000}}, 0, 0, "mp4: edit list of 1 edits"},
      {"an empty edit without a movie timescale",
       0,
       24'000,
       {{100, 0xFFFFFFFF, kOne}},
       0,
       0,
       "mp4: empty edit without a movie timescale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltTrack v = video_track(4);
    if (!c.edits.empty()) v.edts = mp4test::elst_box(c.edits);
    v.timescale = c.scale;
    std::string file = mp4test::build_movie({v}, c.movie_scale);
    auto got = tables_of(file);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].shift, c.shift);
    EXPECT_EQ((*got)[0].edit_end, c.end);
  }
}

TEST(Mp4Reader, KeyframeTimes) {
  struct Case {
    const char* name;
    uint32_t scale;
    std::vector<int32_t> ctts;
    std::vector<uint32_t> stss;
    std::string edts;
    // In microseconds from the file's start, with the composition offset and the edit shift
    // already applied.
    std::vector<int64_t> keys;
    const char* err;
  };
  // A key's time is (dts + offset + shift) × 1,000,000 ÷ scale, rounded down. In the first row
  // sample 3 decodes at 2002 and shows at 3003, which is 100,100 µs at 30,000. In the last row the
  // first key would show at 0 - 1001, before the file starts, so the reader refuses it.
  const Case cases[] = {
      {"truncated: 1001 at 30,000 is 33,366 µs",
       30'000,
       {1001, 1001, 1001, 1001},
       {1, 3},
       "",
       {33'366, 100'100},
       nullptr},
      {"every sample without an stss", 24'000, {}, {}, "", {0, 41'708, 83'416, 125'125}, nullptr},
      {"an edit from 2002 shows the first key at 0",
       24'000,
       {2002, 2002, 2002, 2002},
       {1},
       mp4test::elst_box({{1000, 2002, 0x10000}}),
       {0},
       nullptr},
      {"an edit past the first key trims the start",
       24'000,
       {0, 0, 0, 0},
       {1},
       mp4test::elst_box({{100, 1001, 0x10000}}),
       {},
       "mp4: the edit list trims the start of the video"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltTrack v = video_track(4, 1001, c.scale);
    v.ctts = c.ctts;
    v.stss = c.stss;
    v.edts = c.edts;
    auto r = reader_of(mp4test::build_movie({v}), -1, "h264", "");
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->keyframes(), c.keys);
  }
}

// A sync table that is present but empty differs from an absent one, where every sample is a key.
// The builder writes no stss for an empty list, so the box has to be added by hand. The reader
// still opens, with no keyframes.
TEST(Mp4Reader, AnEmptyStssMakesNoKeyframe) {
  BuiltTrack v = video_track(4);
  std::string file = mp4test::build_movie({v});
  auto edited = mp4test::edit(file, {{"moov"}, {"trak"}, {"mdia"}, {"minf"}, {"stbl"}},
                              mp4test::append_child(mp4test::table("stss", {})));
  ASSERT_TRUE(edited);
  auto r = reader_of(*edited, -1, "h264", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE((*r)->keyframes().empty());
}

// The text trak gets no table but keeps its place, so the sound is second in the tables and yet
// stream 2. Numbering by table index would pick the wrong stream for a play.
TEST(Mp4Reader, SkippedTraksCountInTheStreamNumbers) {
  BuiltTrack v = video_track(4);
  BuiltTrack text = sound_track(2, 2);
  text.handler = "text";
  text.entry = "tx3g";
  BuiltTrack a = sound_track(8, 3);
  std::string file = mp4test::build_movie({v, text, a});
  auto tables = tables_of(file);
  ASSERT_TRUE(tables) << tables.error().message();
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[0].stream, 0);
  EXPECT_EQ((*tables)[1].stream, 2);
  EXPECT_EQ((*tables)[1].id, 3u);
  auto r = reader_of(file, 2);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->scales(), (std::pair<int64_t, int64_t>{24'000, 48'000}));
  // Stream 1 is the text trak, which exists in the file but has no table to serve.
  auto wrong = reader_of(file, 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "mp4: no video track, or stream 1 is not sound");
  // The play's codec names must match the sample entries: avc1 goes by h264, so asking for hevc is
  // refused even though both tracks can be read.
  auto codecs = reader_of(file, 2, "hevc", "aac");
  ASSERT_FALSE(codecs);
  EXPECT_EQ(codecs.error().message(), "mp4: tracks of avc1 and mp4a, not hevc and aac");
}

// The sound of each fragment is every sound sample from its first video
// decode time up to the next fragment's, on either clock; the first takes
// all sound before it. Here the video starts 5 frames before 0 (an edit
// from 5005), so later keyframes still decode at negative times.
TEST(Mp4Reader, FragmentsShareTheSoundByDecodeTime) {
  BuiltTrack v = video_track(40);
  // 5005 is five frames of 1001. The offset cancels the edit's start, so the first picture shows
  // at 0 while it decodes at -5005; without it the edit would trim the start and the file would be
  // refused.
  v.ctts.assign(40, 5005);
  // Sample numbers count from 1, so keys at 1, 3, … 39 make 20 fragments of two frames each.
  for (uint32_t s = 1; s <= 40; s += 2) v.stss.push_back(s);
  v.edts = mp4test::elst_box({{0, 5005, 0x10000}});
  BuiltTrack a = sound_track(80);
  a.edts = mp4test::elst_box({{20, 0xFFFFFFFF, 0x10000}, {0, 0, 0x10000}});  // starts 20 ms late
  std::string file = mp4test::build_movie({v, a});
  auto r = reader_of(file, 1);
  ASSERT_TRUE(r) << r.error().message();
  int n = static_cast<int>((*r)->keyframes().size());
  ASSERT_EQ(n, 20);
  auto frags = (*r)->fragments(0, n);
  ASSERT_TRUE(frags) << frags.error().message();
  ASSERT_EQ(frags->size(), 20u);
  const Mp4Table& at = *(*r)->audio();
  auto all = at.samples(0, at.count);
  std::vector<PkgSample> joined;
  // Times on the two clocks are compared by cross-multiplying, which loses nothing to rounding.
  // The fourth fragment starts at video tick 6 × 1001 - 5005 = 1001, which is 2002 on the sound
  // clock. Sound at 960 and 1984 therefore belongs to the third fragment, and 3008 opens the
  // fourth.
  int64_t vs = 24'000, as = 48'000;
  for (size_t k = 0; k < frags->size(); ++k) {
    SCOPED_TRACE(k);
    const PkgFragment& f = (*frags)[k];
    EXPECT_EQ(f.seq, k + 1);
    EXPECT_EQ(f.video.size(), 2u);
    EXPECT_EQ(f.last, k + 1 == frags->size());
    int64_t from = f.video.front().dts;
    for (const auto& s : f.audio) {
      // The first fragment has no lower bound, since sound that decodes before the video has
      // nowhere else to go.
      if (k > 0) {
        EXPECT_GE(s.dts * vs, from * as);
      }
      // The last fragment has no upper bound: it also takes the sound that runs on after the
      // video, here up to tick 82,880 where the video stops at 70,070.
      if (!f.last) {
        EXPECT_LT(s.dts * vs, f.next * as);
      }
      joined.push_back(s);
    }
  }
  // The bounds alone would let a sample go missing. Comparing the joined list with the whole track
  // shows that each sample is served once and in order.
  ASSERT_EQ(joined.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(joined[i].dts, all[i].dts);
    EXPECT_EQ(joined[i].off, all[i].off);
  }
  EXPECT_EQ(all.front().dts, 960);  // 20 ms at 48 kHz
  EXPECT_EQ((*frags)[0].video.front().dts, -5005);
}

// Durations that change with every sample rule out finding a time by one multiplication. With 7
// samples to a chunk, sample index 512 = 73 × 7 + 1 is the second in its chunk, so its mark must
// also carry the offset inside the chunk.
TEST(Mp4Reader, CursorsFromMarksAgreeWithAWholeWalk) {
  BuiltTrack v = video_track(2000);
  v.per = 7;
  v.stss = {1, 600, 1200, 1999};
  for (int i = 0; i < 2000; ++i)
    v.durs[static_cast<size_t>(i)] = 1000 + static_cast<uint32_t>(i % 3);
  std::string file = mp4test::build_movie({v});
  auto tables = tables_of(file);
  ASSERT_TRUE(tables) << tables.error().message();
  const Mp4Table& t = (*tables)[0];
  // One mark every 512 samples, at indexes 0, 512, 1024 and 1536.
  EXPECT_EQ(t.marks.size(), 4u);
  std::vector<Mp4At> walked;
  Mp4Cursor c = t.start();
  // Each sample is read before the cursor moves, so the last one is included when next returns
  // false.
  do walked.push_back(t.at(c));
  while (t.next(c));
  ASSERT_EQ(walked.size(), 2000u);
  // Both sides of a mark, both ends of the track and places between marks.
  for (int64_t k : {0, 1, 511, 512, 513, 1023, 1500, 1999}) {
    SCOPED_TRACE(k);
    Mp4At a = t.at(t.cursor(k));
    EXPECT_EQ(a.dts, walked[static_cast<size_t>(k)].dts);
    EXPECT_EQ(a.off, walked[static_cast<size_t>(k)].off);
    EXPECT_EQ(t.first_at(walked[static_cast<size_t>(k)].dts), k);
    // One tick earlier still gives k, because the sample before decodes at least 1000 ticks sooner
    // and the search wants the first at or after the time.
    EXPECT_EQ(t.first_at(walked[static_cast<size_t>(k)].dts - 1), k);
  }
  // Past the last decode time the answer is the sample count, which is an end position and not a
  // sample to read.
  EXPECT_EQ(t.first_at(walked.back().dts + 1), 2000);
  EXPECT_TRUE(walked[1199].sync);  // sample number 1200
  EXPECT_FALSE(walked[1200].sync);
}

// Keyframe times come from one walk over the video: each is its sample's
// presentation time, wherever it lies among the marks and the offsets.
TEST(Mp4Reader, KeyframeTimesAcrossTheMarksAreTheirSamples) {
  BuiltTrack v = video_track(2000);
  v.per = 7;
  // Numbers from 1, so 513, 1025 and 1537 are the samples that stand on marks; the others are
  // their neighbours and the two ends of the track.
  v.stss = {1, 2, 511, 512, 513, 514, 1024, 1025, 1537, 2000};
  for (int i = 0; i < 2000; ++i) {
    v.durs[static_cast<size_t>(i)] = 1000 + static_cast<uint32_t>(i % 3);
    v.ctts.push_back(1001 * (i % 4));
  }
  auto r = reader_of(mp4test::build_movie({v}), -1, "h264", "");
  ASSERT_TRUE(r) << r.error().message();
  const Mp4Table& t = (*r)->video();
  std::vector<int64_t> want;
  // Seeks each key on its own through the marks, whereas the loop below reaches the same samples
  // step by step. The two lists must agree before either can vouch for the reader.
  for (uint32_t s : v.stss) want.push_back(t.at(t.cursor(s - 1)).pts * 1'000'000 / 24'000);
  std::vector<int64_t> walked;
  Mp4Cursor c = t.start();
  // The count ends this loop; the false that next returns on the last sample is not needed.
  for (int64_t i = 0; i < t.count; t.next(c), ++i)
    if (std::find(v.stss.begin(), v.stss.end(), i + 1) != v.stss.end())
      walked.push_back(t.at(c).pts * 1'000'000 / 24'000);
  EXPECT_EQ(want, walked);
  // Keys stay in sample order even where their times step back: index 511 shows at tick 511,510 +
  // 3003 = 514,513, but index 512 at 512,511.
  EXPECT_EQ((*r)->keyframes(), want);
}

// ---- refusals of FFmpeg's own files, one edit each ----

std::string ffmpeg_fixture(const testing::TempDir& dir, const std::string& name,
                           std::vector<std::string> codec_args) {
  std::string p = dir.file(name);
  Status st = lavfi::make_film(p, 3, codec_args);
  EXPECT_TRUE(st) << st.error().message();
  auto bytes = io::read_file(p);
  EXPECT_TRUE(bytes) << bytes.error().message();
  // GoogleTest's ASSERT macros need a function returning void, so a failure is recorded with
  // EXPECT and handed on as an empty string. Callers must check for it before using the bytes.
  return bytes ? *bytes : "";
}

TEST(Mp4Reader, RefusesWhatItCannotServeSampleForSample) {
  testing::TempDir dir;
  std::string src = ffmpeg_fixture(dir, "src.mp4",
                                   {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g",
                                    "24", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  ASSERT_FALSE(src.empty());
  // The unedited film has to open first, or a refusal further down could have a cause other than
  // the edit.
  ASSERT_TRUE(reader_of(src, 1)) << reader_of(src, 1).error().message();
  const std::vector<Step> moov{{"moov"}};
  // Builds the path to a box inside the trak at the given place, from 0: the video is 0 and the
  // sound 1.
  auto in = [](int trak, std::vector<Step> rest) {
    std::vector<Step> p{{"moov"}, {"trak", trak}};
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
  };
  const std::vector<Step> vstbl = in(0, {{"mdia"}, {"minf"}, {"stbl"}});
  const std::vector<Step> astbl = in(1, {{"mdia"}, {"minf"}, {"stbl"}});
  std::string cover = mp4test::box(
      "udta", mp4test::box("meta", mp4test::full(0, 0) +
                                       mp4test::box("ilst", mp4test::box("covr", "jpeg"))));
  int64_t size = static_cast<int64_t>(src.size());
  struct Case {
    const char* name;
    std::vector<Step> path;
    std::function<std::string(std::string_view)> change;
    const char* err;  // nullptr: still read
  };
  // The put32 offsets count from the start of a box's body. Offset 4 skips version and flags and
  // lands on the entry count; offset 8 in stco is the first chunk's position, put here 10 bytes
  // before the end of the file. The ctts value 0xFFFFFFFF is -1 as a signed offset. Cover art is
  // refused by its place, so the same box after the last trak passes.
  const Case cases[] = {
      {"an mvex", moov, mp4test::append_child(mp4test::box("mvex", "")), "mp4: fragmented"},
      {"cover art before the first trak", in(0, {}), mp4test::put_before(cover),
       "mp4: cover art before a track"},
      {"cover art after the last trak", moov, mp4test::append_child(cover), nullptr},
      // Read as absent it would make every picture a keyframe to cut on.
      {"a sync-sample table that overruns its box", in(0, {{"mdia"}, {"minf"}, {"stbl"}, {"stss"}}),
       mp4test::put32(4, 0x7FFFFFFF), "mp4: unreadable stss"},
      {"compact sizes", vstbl, mp4test::append_child(mp4test::box("stz2", std::string(12, '\0'))),
       "mp4: compact sample sizes"},
      {"two sample descriptions", in(0, {{"mdia"}, {"minf"}, {"stbl"}, {"stsd"}}),
       mp4test::put32(4, 2), "mp4: more than one sample description"},
      {"a negative composition offset in the sound", astbl,
       mp4test::append_child(mp4test::table("ctts", {{1, 0xFFFFFFFF}})),
       "mp4: negative composition offsets"},
      {"two edits", in(0, {{"edts"}}),
       mp4test::replace_with(mp4test::elst_box({{100, 0, 0x10000}, {100, 0, 0x10000}})),
       "mp4: edit list of 2 edits"},
      {"rate 2.0", in(0, {{"edts"}}),
       mp4test::replace_with(mp4test::elst_box({{3000, 0, 0x20000}})), "mp4: edit list of 1 edits"},
      {"an edit that ends before the last frames", in(0, {{"edts"}}),
       mp4test::replace_with(mp4test::elst_box({{1000, 1024, 0x10000}})),
       "mp4: the edit list trims the end of a track"},
      {"a chunk at the end of the file", in(0, {{"mdia"}, {"minf"}, {"stbl"}, {"stco"}}),
       mp4test::put32(8, static_cast<uint32_t>(size - 10)),
       "mp4: the sample table points outside the file"},
      {"a sample count above the file size", vstbl,
       [](std::string_view whole) {
         // One constant size over billions of samples, with an stts that
         // covers them.
         auto s = mp4test::edit(
             std::string(whole), {{"stbl"}, {"stsz"}},
             mp4test::replace_with(mp4test::box(
                 "stsz", mp4test::full(0, 0) + mp4test::be(1) + mp4test::be(0xFFFFFFF0))));
         // The stts must cover the same 4,294,967,280 samples, or the mismatch could be refused
         // before the size check is reached. At one byte each they need far more room than the
         // file has. Paths start at stbl because the change receives that whole box.
         s = mp4test::edit(*s, {{"stbl"}, {"stts"}},
                           mp4test::replace_with(mp4test::table("stts", {{0xFFFFFFF0, 1}})));
         return *s;
       },
       "mp4: the sample table points outside the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = mp4test::edit(src, c.path, c.change);
    ASSERT_TRUE(edited);
    auto got = reader_of(*edited, 1);
    if (!c.err) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
}

// The last moov decides alone: an earlier bad one does no harm, and a bad last one is refused
// without falling back to a good one before it. A moof refuses the file even though a readable
// moov is there.
TEST(Mp4Reader, ReadsTheLastMoovAndRefusesAMoof) {
  testing::TempDir dir;
  std::string src = ffmpeg_fixture(
      dir, "src.mp4",
      {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  ASSERT_FALSE(src.empty());
  auto moovs = mp4_boxes(src, 0, static_cast<int64_t>(src.size()));
  ASSERT_TRUE(moovs);
  std::string moov;
  // Overwrites on every match, so the last top-level moov is the one kept.
  for (const auto& b : *moovs)
    if (b.typ == "moov")
      moov = src.substr(static_cast<size_t>(b.start), static_cast<size_t>(b.end - b.start));
  ASSERT_FALSE(moov.empty());
  // An stz2 with an empty body is enough, as its presence alone causes the refusal. Appending the
  // result moves none of the earlier bytes, so the chunk offsets, which count from the start of
  // the file, still point at the samples.
  auto broken = mp4test::edit(moov, {{"moov"}, {"trak"}, {"mdia"}, {"minf"}, {"stbl"}},
                              mp4test::append_child(mp4test::box("stz2", "")));
  ASSERT_TRUE(broken);
  // A broken moov earlier in the file is left for the last one.
  EXPECT_TRUE(reader_of(src + *broken + moov, 1));
  auto last_broken = reader_of(src + *broken, 1);
  ASSERT_FALSE(last_broken);
  EXPECT_EQ(last_broken.error().message(), "mp4: compact sample sizes");
  auto moof = reader_of(src + mp4test::box("moof", ""), 1);
  ASSERT_FALSE(moof);
  EXPECT_EQ(moof.error().message(), "mp4: fragmented");
  auto none = reader_of(mp4test::box("ftyp", "isom"), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "mp4: no moov");
}

// A moov of boxes nested far deeper than the way to the sample tables is
// read without walking down them, and refused as the track it is not.
TEST(Mp4Reader, BoxesNestedWithoutEndAreRefusedNotWalkedDown) {
  constexpr uint32_t kLevels = 300'000;
  std::string file = mp4test::box("ftyp", "isom") + mp4test::be(8 + 8 * kLevels) + "moov";
  // Each box holds exactly the next one: sizes fall by 8, from 2,400,000 for the outermost trak to
  // 8 for the innermost, which is empty. Every header is thus valid, and a reader that recursed
  // into each box would go 300,000 calls deep. Looking for tkhd directly inside the first trak
  // finds only another trak, hence the error.
  for (uint32_t i = 0; i < kLevels; ++i) file += mp4test::be(8 * (kLevels - i)) + "trak";
  auto got = tables_of(file);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "mp4: trak without tkhd");
}

}  // namespace
}  // namespace vc::playback
