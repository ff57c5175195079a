/*
 * Builds small Matroska files in memory, opens them with the reader and compares the fragments or
 * errors that come back with values worked out by hand. Most tests start from `base_file`, change
 * a field or two of the description, turn it into bytes with `mkvtest::write` and open those
 * through `open_bytes`. The regular layout, with one cluster and one cue for each keyframe
 * interval, is what lets the tests predict every decode time and sound position by arithmetic.
 * Failures are matched by their full message, so rewording an error in the reader means changing
 * it here too.
 */
#include "playback/container/mkv_reader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include "playback/container/mkv_testing.h"

namespace vc::playback {
namespace {

using mkvtest::Block;
using mkvtest::Cluster;
using mkvtest::Cue;
using mkvtest::File;
using mkvtest::Track;

// Also usable directly as a number of ticks, because `File` defaults to a scale of 1,000,000 ns,
// which makes one tick one millisecond.
constexpr int64_t kFrameMs = 40;  // 25 fps

Track video_track() {
  // The default duration is written in nanoseconds, not ticks: 40 ms becomes 40,000,000.
  return Track{.number = 1, .type = 1, .default_dur = kFrameMs * 1'000'000};
}
Track aac_track() {
  return Track{
      .number = 2, .type = 2, .codec = "A_AAC", .codec_private = std::nullopt, .rate = 48'000};
}

// Frame bytes that tell where they came from.
std::string frame_bytes(char tag, int i, size_t n = 12) {
  // The tag and five digits take six bytes and the rest is padded with the tag, so video frame 3
  // is "v00003vvvvvv". A length under 6 would cut digits off and frames could no longer be told
  // apart.
  std::string s = fmt::format("{}{:05}", tag, i);
  s.resize(n, tag);
  return s;
}

// gops clusters, each one keyframe interval of `order` (presentation order
// of its frames in frame units, relative to the interval's start), with
// AAC frames of 1024 samples at 48 kHz up to sound_ms, stored in rounded
// milliseconds as FFmpeg writes them.
File base_file(int gops, std::vector<int> order = {0, 3, 1, 2}, int64_t sound_ms = -1) {
  File f;
  f.tracks = {video_track(), aac_track()};
  // Frames in one interval; with the default order that is 4, so clusters start at 0, 160, 320 ms
  // and so on.
  auto per = static_cast<int64_t>(order.size());
  int64_t total = gops * per * kFrameMs;
  if (sound_ms < 0) sound_ms = total;
  // Counts across all clusters rather than restarting in each one, so the sound stays on one
  // unbroken grid of 1024 samples over the whole file.
  int64_t k = 0;  // sound frames written
  int v = 0;
  for (int g = 0; g < gops; ++g) {
    Cluster c{.time = g * per * kFrameMs};
    int64_t end = (g + 1) * per * kFrameMs;
    for (int i = 0; i < per; ++i) {
      // Blocks go in decode order while `rel` holds the presentation time. The order must begin
      // with 0, since the cue below gives the cluster's own time as the keyframe's. `rel` is 16
      // bits wide, so an interval can't run past 32,767 ms.
      c.blocks.push_back({.track = 1,
                          .rel = static_cast<int16_t>(order[i] * kFrameMs),
                          .key = i == 0,
                          .frames = {frame_bytes('v', v++)}});
      // The sound up to this frame's decode slot.
      int64_t slot = c.time + (i + 1) * kFrameMs;
      // A slot can take several sound frames or none: with the default order, the sound at 0 and
      // 21 ms follows the first video frame (slot 40), and the one at 43 ms waits for the second.
      for (;;) {
        // There are 48 samples in a millisecond, so frames 1, 2 and 3 at 21.33, 42.67 and 64 ms
        // are stored as 21, 43 and 64. The reader has to recover the exact positions from these
        // rounded times.
        auto ms = static_cast<int64_t>(std::llround(k * 1024 / 48.0));
        // Once `sound_ms` is reached, `k` stops moving, so every later cluster gets video only.
        if (ms >= std::min(slot, end) || ms >= sound_ms) break;
        c.blocks.push_back({.track = 2,
                            .rel = static_cast<int16_t>(ms - c.time),
                            .key = true,
                            .frames = {frame_bytes('a', static_cast<int>(k), 8)}});
        ++k;
      }
    }
    f.clusters.push_back(std::move(c));
    // The cue holds an index into the clusters; `write` turns it into a byte position. Tests can
    // therefore point a cue at the wrong cluster without touching its time.
    f.cues.push_back({.time = g * per * kFrameMs, .cluster = static_cast<size_t>(g)});
  }
  return f;
}

// A reader over bytes in memory, as the fuzz target reads.
Result<std::unique_ptr<MkvReader>> open_bytes(std::string bytes, int stream = 1,
                                              std::string vc = "h264", std::string ac = "aac") {
  // Shared ownership keeps the bytes alive inside the opener, which the reader calls again for
  // each request, long after this function has returned.
  auto held = std::make_shared<std::string>(std::move(bytes));
  MkvOpener opener = [held]() -> Result<MkvSource> {
    return MkvSource{std::make_unique<io::BytesReaderAt>(*held),
                     static_cast<int64_t>(held->size())};
  };
  return MkvReader::read(std::move(opener), stream, vc, ac);
}

// Cases named "also with" or "also without" break two rules at once, and the expected message
// fixes which check comes first. A null `err` means the file must open.
TEST(MkvReader, RefusesWhatItCannotServeInOrder) {
  struct Case {
    const char* name;
    std::function<void(File&)> edit;
    int stream;
    std::string ac;
    const char* err;
  };
  const Case cases[] = {
      {"a 300,000 ns tick, also with Opus",
       [](File& f) {
         // A second of 300,000 ns ticks would be 3333.3 ticks, which is no whole timescale. The
         // Opus codec is wrong for "aac" as well, but the tick must be reported first.
         f.scale = 300'000;
         f.tracks[1].codec = "A_OPUS";
       },
       1, "aac", "mkv: timestamps of 300000 ns"},
      {"no video track", [](File& f) { f.tracks[0].type = 2; }, 1, "aac",
       "mkv: no video track, or stream 1 is not sound"},
      {"a stream that is the video", [](File&) {}, 0, "aac",
       "mkv: no video track, or stream 0 is not sound"},
      {"a track without CodecID is not a stream",
       [](File& f) {
         // An empty codec makes `track_entry` leave the CodecID out. Although this track now comes
         // first, the video must remain stream 0 and the sound stream 1.
         f.tracks.insert(f.tracks.begin(), Track{.number = 9, .type = 1, .codec = ""});
       },
       1, "aac", nullptr},
      {"Opus sound, also with ContentEncodings",
       [](File& f) {
         f.tracks[1].codec = "A_OPUS";
         f.tracks[1].encoded = true;
       },
       1, "aac", "mkv: tracks of V_MPEG4/ISO/AVC and A_OPUS, not h264 and aac"},
      {"an AAC profile id reads as aac", [](File& f) { f.tracks[1].codec = "A_AAC/MPEG4/LC"; }, 1,
       "aac", nullptr},
      {"ContentEncodings, also without CodecPrivate",
       [](File& f) {
         f.tracks[0].encoded = true;
         f.tracks[0].codec_private.reset();
       },
       1, "aac", "mkv: compressed or encrypted frames"},
      {"no CodecPrivate", [](File& f) { f.tracks[0].codec_private.reset(); }, 1, "aac",
       "mkv: the video has no avcC or hvcC header"},
      {"a CodecPrivate of Annex B", [](File& f) { f.tracks[0].codec_private = "\x00\x00\x01"; }, 1,
       "aac", "mkv: the video has no avcC or hvcC header"},
      {"scaled times", [](File& f) { f.tracks[1].track_scale = 2.0; }, 1, "aac",
       "mkv: a track's times are scaled"},
      {"sound at 44,100.5 Hz, also without Cues",
       [](File& f) {
         f.tracks[1].rate = 44'100.5;
         f.has_cues = false;
       },
       1, "aac", "mkv: sound at 44100.5 Hz"},
      {"no Cues", [](File& f) { f.has_cues = false; }, 1, "aac", "mkv: no Cues index"},
      {"Cues of another track only",
       [](File& f) {
         for (auto& c : f.cues) c.track = 2;
       },
       1, "aac", "mkv: Cues list no video keyframes"},
      {"no sound blocks",
       [](File& f) {
         // Only the blocks go; the sound's track entry stays. The stream is still found, and
         // opening fails later, when no sound frame turns up.
         for (auto& c : f.clusters)
           std::erase_if(c.blocks, [](const Block& b) { return b.track == 2; });
       },
       1, "aac", "mkv: no frames"},
      {"no sound blocks, none read",
       [](File& f) {
         // The same file opens when stream -1 asks for no sound, so missing sound blocks matter
         // only if the sound is to be copied.
         for (auto& c : f.clusters)
           std::erase_if(c.blocks, [](const Block& b) { return b.track == 2; });
       },
       -1, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File f = base_file(4);
    c.edit(f);
    auto r = open_bytes(mkvtest::write(f), c.stream, "h264", c.ac);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ((*r)->keyframes().size(), 4u);
    }
  }
}

TEST(MkvReader, RefusesFramesItMeetsOnlyWhenWalking) {
  struct Case {
    const char* name;
    std::function<void(File&)> edit;
    const char* err;
    size_t frames = 0;  // video frames of the segment when it is served
  };
  const Case cases[] = {
      {"laced video",
       [](File& f) {
         auto& blocks = f.clusters[2].blocks;
         // The search starts after the first block, which is the keyframe, so the laced block is
         // an ordinary frame in the middle of the segment.
         auto second = std::find_if(blocks.begin() + 1, blocks.end(),
                                    [](const Block& b) { return b.track == 1; });
         Block& b = *second;
         // Fixed lacing stores no sizes, so both frames have to be equally long; here each is 12
         // bytes.
         b.frames = {frame_bytes('v', 90), frame_bytes('v', 91)};
         b.lacing = 2;
       },
       "mkv: laced video"},
      {"a cue off its keyframe", [](File& f) { f.cues[2].time += 1; },
       "mkv: keyframe 2 or 3 is not where the Cues say"},
      {"a cluster of unknown size ends at the next cluster",
       [](File& f) {
         // Leaves the keyframe alone in the cluster, so the segment must come out with exactly one
         // video frame. If the walk ran past the end of the cluster wrongly, the count or the next
         // keyframe would be off.
         f.clusters[2].blocks.resize(1);
         f.clusters[2].unknown_size = true;
       },
       nullptr, 1},
      {"one of known size holds the same", [](File& f) { f.clusters[2].blocks.resize(1); }, nullptr,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File f = base_file(4);
    c.edit(f);
    auto r = open_bytes(mkvtest::write(f));
    // Opening has to succeed in every case here, even for files whose segment 2 is refused; the
    // error belongs to the request that walks into it.
    ASSERT_TRUE(r) << r.error().message();
    auto got = (*r)->fragments(2, 3);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].video.size(), c.frames);
    }
  }
  // An unknown-size child inside a cluster the probe doesn't reach.
  File f = base_file(12);
  std::string bytes = mkvtest::write(f);
  // Frame 44 opens cluster 11 and its number is part of the bytes, so the search can match only
  // this block.
  std::string block = mkvtest::block(f.clusters[11].blocks[0]);
  auto at = bytes.find(block);
  ASSERT_NE(at, std::string::npos);
  // A SimpleBlock's id is one byte and its size is always written in eight, so bytes 1 to 8 are
  // exactly the size field and nothing after them moves.
  bytes.replace(at + 1, 8, mkvtest::kUnknownSize);
  auto r = open_bytes(bytes);
  ASSERT_TRUE(r) << r.error().message();
  auto got = (*r)->fragments(11, 12);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "mkv: a cluster's element of unknown size");
}

TEST(MkvReader, CountsStreamsAndReadsTheSoundsFrameGrid) {
  struct Case {
    const char* name;
    std::vector<Track> tracks;
    int stream;
    std::string ac;
    int64_t rate, frame;
  };
  Track sub{.number = 3, .type = 17, .codec = "S_TEXT/UTF8", .codec_private = std::nullopt};
  Track he = aac_track();
  // The coded rate is half the output rate. A frame of 1024 samples at 24 kHz therefore lasts 2048
  // samples on the 48 kHz scale that is served.
  he.rate = 24'000;
  he.out_rate = 48'000;
  Track ac3 = aac_track();
  ac3.codec = "A_AC3";
  const Case cases[] = {
      {"video, subtitle, sound: the sound is stream 2",
       {video_track(), sub, aac_track()},
       2,
       "aac",
       48'000,
       1024},
      {"HE-AAC at 24 kHz shown at 48 kHz", {video_track(), he}, 1, "aac", 48'000, 2048},
      {"AC-3", {video_track(), ac3}, 1, "ac3", 48'000, 1536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The blocks keep their 1024-sample spacing whatever codec the track claims; only the rate and
    // frame length are checked, not the sound's times.
    File f = base_file(3);
    f.tracks = c.tracks;
    auto r = open_bytes(mkvtest::write(f), c.stream, "h264", c.ac);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->scales(), (std::pair<int64_t, int64_t>{1000, c.rate}));
    EXPECT_EQ((*r)->frame(), c.frame);
  }
  // Subtitles ahead of the sound move it to stream 2: stream 1 is no sound.
  File f = base_file(3);
  // Streams are counted by the order of the entries, not by track number: the sound still has
  // number 2 but is now the third entry, hence stream 2.
  f.tracks = {video_track(), sub, aac_track()};
  auto r = open_bytes(mkvtest::write(f), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkv: no video track, or stream 1 is not sound");
}

TEST(MkvReader, LowersBlockTimesByTheCodecDelayRoundedHalfUp) {
  // With ticks of 1,000,000 ns, 6.5 ms gives 7 and 6.4 ms gives 6. Only the sound track has a
  // delay, so the video's shift must stay 0.
  for (auto [ns, ticks] : {std::pair<int64_t, int64_t>{6'500'000, 7}, {6'400'000, 6}}) {
    SCOPED_TRACE(ns);
    File f = base_file(3);
    f.tracks[1].codec_delay = ns;
    auto r = open_bytes(mkvtest::write(f));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->shifts(), (std::pair<int64_t, int64_t>{0, ticks}));
  }
}

TEST(MkvReader, LaceSizesFitTheirBlock) {
  struct Case {
    const char* name;
    uint8_t flags;
    std::string header;  // count byte and sizes
    int64_t payload;     // bytes after the header
    std::vector<int64_t> want;
    const char* err;
  };
  // The count byte is the number of frames less one, and the last frame takes whatever is left. In
  // the EBML case 0x4064 is 100, 0x6004 is 8196 - 8191 = +5 and 0x5FFC is 8188 - 8191 = -3, giving
  // 100, 105, 102 and 400 - 307 = 93. Headers containing a zero byte need the explicit string
  // length, or they would end there.
  const Case cases[] = {
      {"none", 0x00, "", 77, {77}, nullptr},
      {"fixed: 3 frames in 301 bytes", 0x04, "\x02", 301, {100, 100, 101}, nullptr},
      {"Xiph: 255, 255, 10 is one frame of 520",
       0x02,
       std::string("\x01\xFF\xFF\x0A", 4),
       600,
       {520, 80},
       nullptr},
      {"EBML: 100, then +5 and -3",
       0x06,
       std::string("\x03\x40\x64\x60\x04\x5F\xFC", 7),
       400,
       {100, 105, 102, 93},
       nullptr},
      {"Xiph sizes beyond the block",
       0x02,
       std::string("\x01\xFF\xFF\x0A", 4),
       100,
       {},
       "mkv: lacing larger than its block"},
      {"Xiph running off the end of its block",
       0x02,
       std::string("\x01\xFF\xFF", 3),
       0,
       {},
       "mkv: lacing larger than its block"},
      {"EBML going below zero",
       0x06,
       std::string("\x02\x40\x05\x40\x00", 5),
       50,
       {},
       "mkv: lacing larger than its block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.header + std::string(static_cast<size_t>(c.payload), 'x');
    io::BytesReaderAt r(bytes);
    int64_t pos = 0;
    auto got = mkv_lace_sizes(r, c.flags, pos, static_cast<int64_t>(bytes.size()));
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
      // The position must stop right after the lace header, on the first frame's first byte,
      // because the frame offsets are counted from there.
      EXPECT_EQ(pos, static_cast<int64_t>(c.header.size()));
    }
  }
}

// The frames of fragments [from, to) laid end to end in decode order.
std::vector<PkgSample> video_of(const std::vector<PkgFragment>& frags) {
  std::vector<PkgSample> out;
  for (const auto& f : frags) out.insert(out.end(), f.video.begin(), f.video.end());
  return out;
}

TEST(MkvReader, MakesDecodeTimesFromTheReorderDepth) {
  File f = base_file(4);
  std::string bytes = mkvtest::write(f);
  auto r = open_bytes(bytes);
  ASSERT_TRUE(r) << r.error().message();
  MkvReader& m = **r;
  // Frame 3 is decoded ahead of 1 and 2, but no frame has more than one later picture ahead of it,
  // so the depth is 1.
  EXPECT_EQ(m.delay(), 1);
  EXPECT_EQ(m.last_dur(), kFrameMs);
  auto got = m.fragments(0, 4);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  // Presentation 0, 3, 1, 2 (frames of 40 ms) decode at -1, 0, 1, 2.
  auto v = video_of(*got);
  ASSERT_EQ(v.size(), 16u);
  const int64_t pts_units[] = {0, 3, 1, 2};
  for (size_t i = 0; i < v.size(); ++i) {
    SCOPED_TRACE(i);
    // For i = 5 the presentation time is (4 + 3) * 40 = 280 and the decode time 4 * 40 = 160, so
    // `cto` must be 120.
    int64_t pts = (static_cast<int64_t>(i / 4) * 4 + pts_units[i % 4]) * kFrameMs;
    EXPECT_EQ(v[i].dts, (static_cast<int64_t>(i) - 1) * kFrameMs);
    EXPECT_EQ(v[i].dts + v[i].cto, pts);
    EXPECT_EQ(v[i].dur, kFrameMs);
    EXPECT_EQ(v[i].sync, i % 4 == 0);
    // Each sample points at its own bytes in the file.
    EXPECT_EQ(bytes.substr(static_cast<size_t>(v[i].off), v[i].size),
              frame_bytes('v', static_cast<int>(i)));
  }
  for (size_t i = 0; i < got->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i].seq, i + 1);
    EXPECT_EQ((*got)[i].last, i == 3);
    if (i < 3) {
      // Each fragment must end exactly where the following one starts to decode, leaving neither a
      // gap nor an overlap.
      EXPECT_EQ((*got)[i].next, (*got)[i + 1].video.front().dts);
    }
  }
  // A segment alone is cut as in the whole walk.
  auto one = m.fragments(2, 3);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  // Numbering follows the segment's place in the file, not in the request: segment 2 is number 3
  // even when fetched alone.
  EXPECT_EQ((*one)[0].seq, 3u);
  EXPECT_FALSE((*one)[0].last);
  ASSERT_EQ((*one)[0].video.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*one)[0].video[i].dts, (*got)[2].video[i].dts);
  // The init's edit of two frames (at 12,288 ticks a second) sets the depth.
  m.use_delay(1024, 12'288);
  EXPECT_EQ(m.delay(), 2);
}

TEST(MkvReader, PutsTheSoundOnItsSampleGridAndCutsItAtVideoDecodeTimes) {
  auto r = open_bytes(mkvtest::write(base_file(6)));
  ASSERT_TRUE(r) << r.error().message();
  MkvReader& m = **r;
  // FFmpeg's sound at 0, 1024, 2048, … rounds to 0, 21, 43 ms: the grid
  // found starts within a sample of 0.
  EXPECT_LE(std::llabs(m.phase()), 8);
  auto all = m.fragments(0, 6);
  ASSERT_TRUE(all) << all.error().message();
  // Starts one frame before the grid so that the first sample must fall on `phase`. The value
  // carries over between fragments, so a sound frame lost or repeated at a cut fails the test.
  int64_t prev = m.phase() - 1024;
  for (size_t i = 0; i < all->size(); ++i) {
    SCOPED_TRACE(i);
    const auto& frag = (*all)[i];
    for (const auto& s : frag.audio) {
      EXPECT_EQ(s.dts, prev + 1024);
      EXPECT_EQ(s.dur, 1024);
      prev = s.dts;
      // Within the fragment's video decode span.
      if (i > 0) {
        EXPECT_GE(s.dts * 1000, frag.video.front().dts * 48'000);
      }
      if (!frag.last) {
        // Sound positions are in samples and video times in milliseconds, so both sides are
        // multiplied out to avoid rounding. Fragment 0 ends at 120 ms, or 5760 samples: the sound
        // frame near 5120 belongs to it and the one near 6144 to fragment 1.
        EXPECT_LT(s.dts * 1000, frag.next * 48'000);
      }
    }
  }
  auto one = m.fragments(3, 4);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  ASSERT_EQ((*one)[0].audio.size(), (*all)[3].audio.size());
  for (size_t i = 0; i < (*one)[0].audio.size(); ++i)
    EXPECT_EQ((*one)[0].audio[i].dts, (*all)[3].audio[i].dts);
}

TEST(MkvReader, RetriesFromAnEarlierCueWhenTheDecodeTimeIsOpen) {
  auto want = open_bytes(mkvtest::write(base_file(5)));
  ASSERT_TRUE(want) << want.error().message();
  auto a = (*want)->fragments(3, 4);
  ASSERT_TRUE(a) << a.error().message();
  // Cue 2 names cue 3's cluster: a walk for segment 3 from cue 2 meets the
  // keyframe first, with no frame ahead of it to give its decode time, so
  // it walks again from cue 1.
  File f = base_file(5);
  // The cue's time stays at 320 ms, so the list of keyframes is unchanged and only the place where
  // a walk begins is wrong.
  f.cues[2].cluster = 3;
  auto r = open_bytes(mkvtest::write(f));
  ASSERT_TRUE(r) << r.error().message();
  auto b = (*r)->fragments(3, 4);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ(a->size(), 1u);
  ASSERT_EQ(b->size(), 1u);
  ASSERT_EQ((*b)[0].video.size(), 4u);
  // Equal decode times show that starting further back changes only how much is read, not the
  // result.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*b)[0].video[i].dts, (*a)[0].video[i].dts);
  // When no cue back to the first gives it, the segment is no empty one:
  // the error hands it to the runs.
  File g = base_file(5);
  // Now even the first cue leads straight to keyframe 1, and there is no earlier cue left to try.
  g.cues[0].cluster = 1;
  auto open = open_bytes(mkvtest::write(g));
  ASSERT_TRUE(open) << open.error().message();
  auto none = (*open)->fragments(1, 2);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kErrPackagerCantServe));
  EXPECT_EQ(none.error().message(), "mkv: no decode time for keyframe 1");
  EXPECT_TRUE((*open)->fragments(0, 1)) << "the first segment walks from the first cluster";
}

TEST(MkvReader, SoundThatEndsEarlyShortensLaterWalks) {
  // 80 one-second keyframe intervals with sound for the first 20 s only.
  File f = base_file(80, {0,  3,  1,  2,  4,  7,  5,  6,  8,  11, 9,  10, 12,
                          15, 13, 14, 16, 19, 17, 18, 20, 23, 21, 22, 24},
                     20'000);
  auto r = open_bytes(mkvtest::write(f));
  ASSERT_TRUE(r) << r.error().message();
  MkvReader& m = **r;
  // Zero stands for an end not yet learned; opening the file alone doesn't set it.
  EXPECT_EQ(m.sound_end(), 0);
  ASSERT_TRUE(m.fragments(30, 31));
  // The walk went 30 s past keyframe 31 without meeting sound.
  EXPECT_EQ(m.sound_end(), 30'001);
  // Later walks stop 2 s past theirs and leave it as it is; an earlier one
  // that goes 30 s never lowers it.
  ASSERT_TRUE(m.fragments(50, 51));
  EXPECT_EQ(m.sound_end(), 30'001);
  ASSERT_TRUE(m.fragments(20, 21));
  // Keyframe 21 at 21,000 ms lies before the recorded end, so this walk searches for sound at full
  // length again, and what it finds must not replace the larger value.
  EXPECT_EQ(m.sound_end(), 30'001);
  auto last = m.fragments(79, 80);
  ASSERT_TRUE(last) << last.error().message();
  ASSERT_EQ(last->size(), 1u);
  EXPECT_TRUE((*last)[0].last);
  EXPECT_EQ((*last)[0].video.size(), 25u);
  // A segment without sound is still served with all 25 of its pictures; an empty sound list is a
  // valid result, not an error.
  EXPECT_TRUE((*last)[0].audio.empty());
}

}  // namespace
}  // namespace vc::playback
