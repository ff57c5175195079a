/*
 * Checks the I-frame track code on three kinds of input: track records filled in by hand, small
 * MP4 files put together from box helpers, and streams that ffmpeg encodes during the test. The
 * first two pin exact numbers, texts and error messages; the encoded streams are held against what
 * ffprobe reports. The encoding tests therefore need ffmpeg with libx264 and libx265, and ffprobe,
 * on the machine that runs them.
 */
#include "playback/container/iframes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/io.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "playback/container/fmp4_testing.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

using namespace mp4test;
using ::testing::HasSubstr;

// Makes a track of pictures 10 s apart behind a 700-byte init, with the ranges laid end to end as
// pack_iframes lays them. The default sizes put the pictures at offsets 700, 5700 and 25700, which
// the playlist test expects.
IFrameTrack three(std::vector<int64_t> sizes = {5000, 20000, 4000}) {
  IFrameTrack t{.init_size = 700, .interval_ms = 10000, .codecs = "avc1.640028"};
  int64_t at = 700;
  for (int64_t s : sizes) {
    t.frames.push_back({at, s});
    at += s;
  }
  return t;
}

TEST(IFrameTrack, DurationsTargetAndBandwidth) {
  struct Case {
    int64_t duration_ms;
    std::vector<int64_t> want;
    // In whole seconds: the longest picture, rounded up.
    int64_t target;
  } cases[] = {
      {25000, {10000, 10000, 5000}, 10},
      {35000, {10000, 10000, 15000}, 15},
      {20000, {10000, 10000, 10000}, 10},
      {0, {10000, 10000, 10000}, 10},
  };
  // Only the third picture follows the title's length. A title of 35000 ms leaves it 15000 ms,
  // which also raises the target to 15; at 20000 and 0 ms the rest is not above 0, so the interval
  // is used.
  const IFrameTrack t = three();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration_ms);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(t.frame_ms(i, c.duration_ms), c.want[i]);
    EXPECT_THAT(t.playlist(c.duration_ms),
                HasSubstr(fmt::format("#EXT-X-TARGETDURATION:{}\n", c.target)));
  }
  EXPECT_EQ(IFrameTrack{}.bandwidth(30000), 0);
  // The rate of pictures in a row lasting half to one and a half target
  // durations: a last picture of 21 ms counts only with the one before it.
  struct Rate {
    int64_t duration_ms;
    int64_t want;
  } rates[] = {
      {30000, 20000 * 8000 / 10000},
      {20021, (20000 + 4000) * 8000 / 10021},
      {25000, 20000 * 8000 / 10000},
  };
  // At 25000 ms the last two pictures fill 15000 ms, just inside the limit, but their 24000 bytes
  // come to 12800 bit/s, less than the 16000 of the middle picture alone. At 20021 ms the same two
  // last 10021 ms and set the peak.
  for (const auto& r : rates) {
    SCOPED_TRACE(r.duration_ms);
    EXPECT_EQ(t.bandwidth(r.duration_ms), r.want);
  }
  // Compared as a whole, so the order of the tags and each size@offset pair are pinned too.
  EXPECT_EQ(t.playlist(25000),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-I-FRAMES-ONLY\n"
            "#EXT-X-MAP:URI=\"iframes.mp4\",BYTERANGE=\"700@0\"\n"
            "#EXTINF:10.000,\n#EXT-X-BYTERANGE:5000@700\niframes.mp4\n"
            "#EXTINF:10.000,\n#EXT-X-BYTERANGE:20000@5700\niframes.mp4\n"
            "#EXTINF:5.000,\n#EXT-X-BYTERANGE:4000@25700\niframes.mp4\n"
            "#EXT-X-ENDLIST\n");
  EXPECT_THAT(IFrameTrack{}.playlist(1000), HasSubstr("#EXT-X-TARGETDURATION:0\n"));
}

TEST(IFrameTrack, AvcConfigCodecs) {
  // The length is given because the bytes hold a zero, at which a plain literal would end.
  const std::string avcc = "avcC" + std::string("\x01\x64\x00\x28", 4);
  EXPECT_EQ(avc_config_codecs("xxxx" + avcc + "tail"), "avc1.640028");
  EXPECT_EQ(avc_config_codecs("no configuration here"), "avc1.4D401E");
  EXPECT_EQ(avc_config_codecs("xxavcC\x01\x64\x00"), "avc1.4D401E");  // 7 bytes from avcC
  EXPECT_EQ(avc_config_codecs(avcc), "avc1.640028");                  // exactly 8
}

// The codec text comes from the stream's own parameter sets: a constrained
// baseline SPS says 42C01F, not a table's 42E01E; an HEVC stream's
// compatibility and constraint flags are its own.
TEST(VideoConfigCodecs, FromTheParameterSets) {
  // Surrounds the sample entry name and the hvcC bytes with filler, so both have to be found by
  // search and not by position.
  auto hvcc = [](std::string entry, std::string bytes) {
    return "xxxx" + entry + "yyyyhvcC" + bytes + "tail";
  };
  struct Case {
    const char* name;
    std::string init;
    std::optional<std::string> want;
  };
  // In the HEVC Main case 60 00 00 00 reversed is 6, the level byte 5D is 93, and of the six
  // constraint bytes only 90 is left. In the profile space case 0x41 is space 1, written "A", with
  // profile 1.
  const Case cases[] = {
      {"constrained baseline", "avc1....avcC" + std::string("\x01\x42\xC0\x1F", 4), "avc1.42C01F"},
      {"high 4.0", "avcC" + std::string("\x01\x64\x00\x28", 4), "avc1.640028"},
      {"HEVC Main, progressive only",
       hvcc("hvc1", std::string("\x01\x01\x60\x00\x00\x00\x90\x00\x00\x00\x00\x00\x5D", 13)),
       "hvc1.1.6.L93.90"},
      {"HEVC Main 10 in hev1, high tier, two constraint bytes",
       hvcc("hev1", std::string("\x01\x22\x20\x00\x00\x00\xB0\x01\x00\x00\x00\x00\x78", 13)),
       "hev1.2.4.H120.B0.01"},
      {"HEVC with a profile space",
       hvcc("hvc1", std::string("\x01\x41\x60\x00\x00\x00\x00\x00\x00\x00\x00\x00\x5A", 13)),
       "hvc1.A1.6.L90"},
      {"a cut-short hvcC", "hvc1hvcC" + std::string("\x01\x01\x60", 3), std::nullopt},
      {"no video configuration", "mp4a esds", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(video_config_codecs(c.init), c.want);
  }
}

// The codec text of streams FFmpeg's encoders make, each checked against
// what FFprobe reads of the stream's level: profile and constraint flags as
// the encoder writes them (x264 marks baseline as constrained, main as
// constrained_set1; x265 marks its pictures progressive and frame-only).
TEST(VideoConfigCodecs, FromStreamsFfmpegMakes) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> codec_args;
    std::string prefix;  // the text before the level
    std::string suffix;  // after it
    bool hevc;
  };
  const Case cases[] = {
      {"H.264 constrained baseline",
       {"-c:v", "libx264", "-profile:v", "baseline"},
       "avc1.42C0",
       "",
       false},
      {"H.264 main", {"-c:v", "libx264", "-profile:v", "main"}, "avc1.4D40", "", false},
      {"H.264 high", {"-c:v", "libx264", "-profile:v", "high"}, "avc1.6400", "", false},
      {"H.264 high 10",
       {"-c:v", "libx264", "-profile:v", "high10", "-pix_fmt", "yuv420p10le"},
       "avc1.6E00",
       "",
       false},
      {"HEVC main", {"-c:v", "libx265", "-pix_fmt", "yuv420p"}, "hev1.1.6.L", ".90", true},
      {"HEVC main 10", {"-c:v", "libx265", "-pix_fmt", "yuv420p10le"}, "hev1.2.4.L", ".90", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share this path; the -y among the arguments lets ffmpeg overwrite the file of the
    // case before.
    const std::string path = dir.file("stream.mp4");
    std::vector<std::string> args{"-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=24",
                                  "-t", "1"};
    args.insert(args.end(), c.codec_args.begin(), c.codec_args.end());
    // x265 prints its own log, apart from ffmpeg's, and has to be quieted through its own
    // parameters.
    if (c.hevc) args.insert(args.end(), {"-x265-params", "log-level=error"});
    // The init first, as runs write it.
    args.insert(args.end(), {"-movflags", "frag_keyframe+empty_moov", path});
    Status made = ffexec::command(Context{}, "ffmpeg", ffexec::ffmpeg_args(args))->run();
    ASSERT_TRUE(made) << made.error().message();
    io::StringWriter out;
    auto probe = ffexec::command(Context{}, "ffprobe",
                                 {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=level", "-of", "csv=p=0", path});
    probe->Stdout = &out;
    ASSERT_TRUE(probe->run());
    // ffprobe ends the number with a newline, which trim takes off. atoi gives 0 for text that is
    // no number, and the check below stops the test then.
    const int level = std::atoi(std::string(trim(out.str())).c_str());
    ASSERT_GT(level, 0);
    auto file = io::read_file(path);
    ASSERT_TRUE(file.has_value());
    // The level is decimal in the HEVC text and two hex digits in the H.264 one: 30 is "L30" in
    // the first and "1E" in the second.
    const std::string want = c.hevc ? fmt::format("{}{}{}", c.prefix, level, c.suffix)
                                    : fmt::format("{}{:02X}{}", c.prefix, level, c.suffix);
    EXPECT_EQ(video_config_codecs(*file), want);
  }
}

TEST(IFrameTrack, StructuralErrors) {
  // The smallest input that can pack: one video track in the init, and a fragment for that track
  // which the cases repeat or leave incomplete.
  const std::string init = moov(1000, {trak(1, "vide", 90000, "")}, true);
  const std::string frag = fragment({traf_box(1, tfdt_v0(0), {})}, 16);
  struct Case {
    std::string name;
    std::string bytes;
    std::string pack_error;  // "" packs
    // Differs from pack_error for the file without video: read_iframes goes by the top-level boxes
    // and does not look at the tracks.
    std::string read_error;  // "" reads
  } cases[] = {
      {"moof first", frag + frag, "mp4: no init segment and fragments",
       "mp4: not an I-frame track"},
      {"init only", init, "mp4: no init segment and fragments", "mp4: not an I-frame track"},
      {"last box a moof", init + frag + moof_box({traf_box(1, tfdt_v0(0), {})}),
       "mp4: fragment without mdat", "mp4: fragment without mdat"},
      {"no video", moov(1000, {trak(1, "soun", 48000, "")}, true) + frag, "mp4: no video track",
       ""},
      {"styp and sidx between fragments",
       init + frag + box("styp", "msdh") + box("sidx", std::string(24, '\0')) + frag, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // pack_iframes changes the string it is given, so it works on a copy and read_iframes below
    // still sees the bytes as built.
    std::string buf = c.bytes;
    Result<PackedIFrames> packed = pack_iframes(buf);
    if (c.pack_error.empty()) {
      ASSERT_TRUE(packed) << packed.error().message();
      // The one case that packs has two fragments, with a styp and a sidx between them that must
      // not reach the packed file.
      EXPECT_EQ(packed->track.frames.size(), 2u);
      EXPECT_EQ(packed->bytes.find("styp"), std::string::npos);
      EXPECT_EQ(packed->bytes.find("sidx"), std::string::npos);
    } else {
      ASSERT_FALSE(packed);
      EXPECT_EQ(packed.error().message(), c.pack_error);
    }
    Result<IFrameTrack> read = read_iframes(c.bytes);
    if (c.read_error.empty()) {
      EXPECT_TRUE(read) << read.error().message();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.read_error);
    }
  }
}

// Five pictures encoded as FFmpeg encodes seek thumbnails: H.264, one
// picture per fragment.
std::string thumbnails(const testing::TempDir& dir) {
  const std::string out = dir.file("thumbs.mp4");
  // With -g 1 each picture is a keyframe and frag_keyframe starts a fragment at each keyframe, so
  // five seconds at one picture per second become five fragments.
  auto cmd = ffexec::command(
      Context{}, "ffmpeg",
      ffexec::ffmpeg_args({"-y", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=1:duration=5",
                           "-c:v", "libx264", "-preset", "ultrafast", "-g", "1", "-movflags",
                           "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", out}));
  // ASSERT_TRUE cannot be used in a function that returns a value. After a failure the caller
  // stops at its own check for empty output.
  EXPECT_TRUE(cmd->run());
  return io::read_file(out).value_or("");
}

TEST(IFrameTrack, PacksFfmpegOutputEachRangeOneDecodableFrame) {
  testing::TempDir dir;
  std::string output = thumbnails(dir);
  ASSERT_FALSE(output.empty());
  Result<PackedIFrames> packed = pack_iframes(output);
  ASSERT_TRUE(packed) << packed.error().message();
  const IFrameTrack& t = packed->track;
  ASSERT_EQ(t.frames.size(), 5u);
  EXPECT_THAT(t.codecs, ::testing::StartsWith("avc1."));
  // This and the next two checks leave no gap and no overlap: the first range begins where the
  // init ends, each other one where its neighbour ends, and the last one stops at the end of the
  // file.
  EXPECT_EQ(t.frames[0].offset, t.init_size);
  for (size_t i = 1; i < t.frames.size(); ++i)
    EXPECT_EQ(t.frames[i].offset, t.frames[i - 1].offset + t.frames[i - 1].size);
  EXPECT_EQ(t.frames.back().offset + t.frames.back().size,
            static_cast<int64_t>(packed->bytes.size()));

  // Reading the packed file back must give the same record, although read_iframes sees nothing but
  // the bytes.
  Result<IFrameTrack> back = read_iframes(packed->bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->init_size, t.init_size);
  EXPECT_EQ(back->frames, t.frames);
  EXPECT_EQ(back->codecs, t.codecs);

  const std::string init = packed->bytes.substr(0, static_cast<size_t>(t.init_size));
  for (size_t i = 0; i < t.frames.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string one = dir.file(fmt::format("one{}.mp4", i));
    // The init and a single range are what a player fetches for one picture, so together they must
    // make a file that decodes alone.
    ASSERT_TRUE(io::write_file_atomic(
        one, init + packed->bytes.substr(static_cast<size_t>(t.frames[i].offset),
                                         static_cast<size_t>(t.frames[i].size))));
    // -count_frames makes ffprobe decode the stream and count, so a range that is well formed but
    // cannot be decoded fails here too.
    auto probe = ffexec::command(
        Context{}, "ffprobe",
        {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=nb_read_frames", "-of", "default=nokey=1:noprint_wrappers=1", one});
    ffexec::Captured got = probe->output();
    ASSERT_TRUE(got.status) << got.status.error().message();
    EXPECT_EQ(std::string(trim(got.out)), "1");
  }
}

}  // namespace
}  // namespace vc::playback
