// The parameter sets of an init's picture track, and an init that lists a
// re-encoded stretch's sets beside the copied pictures' own: FFmpeg, which
// keeps the first init it reads, then decodes both stretches exactly.
#include "playback/container/parameter_sets.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/io.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "playback/container/fmp4.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

// A fragmented MP4 cut into its init (ftyp, moov) and its fragments (each
// moof with its mdat).
struct Cut {
  std::string init;
  std::vector<std::string> fragments;
};

Cut cut_film(const std::string& file) {
  Cut c;
  auto bytes = io::read_file(file);
  EXPECT_TRUE(bytes) << file;
  if (!bytes) return c;
  auto boxes = mp4_boxes(*bytes, 0, static_cast<int64_t>(bytes->size()));
  EXPECT_TRUE(boxes);
  if (!boxes) return c;
  for (const auto& b : *boxes) {
    std::string whole =
        bytes->substr(static_cast<size_t>(b.start), static_cast<size_t>(b.end - b.start));
    if (b.typ == "ftyp" || b.typ == "moov")
      c.init += whole;
    else if (b.typ == "moof")
      c.fragments.push_back(whole);
    else if (b.typ == "mdat" && !c.fragments.empty())
      c.fragments.back() += whole;
  }
  return c;
}

// seconds of 160×90 test pictures as a fragmented MP4, one fragment a
// keyframe, encoded as x264 says.
Cut make_film(const testing::TempDir& dir, const std::string& name, int seconds,
              const std::vector<std::string>& x264) {
  std::string file = dir.file(name);
  std::vector<std::string> a{"-v",
                             "error",
                             "-y",
                             "-f",
                             "lavfi",
                             "-i",
                             "testsrc2=size=160x90:rate=24",
                             "-t",
                             std::to_string(seconds),
                             "-pix_fmt",
                             "yuv420p",
                             "-c:v",
                             "libx264",
                             "-g",
                             "48",
                             "-keyint_min",
                             "48",
                             "-sc_threshold",
                             "0"};
  a.insert(a.end(), x264.begin(), x264.end());
  a.insert(a.end(), {"-movflags", "frag_keyframe+empty_moov+default_base_moof", file});
  Status st = ffexec::command(Context{}, "ffmpeg", a)->run();
  EXPECT_TRUE(st) << st.error().message();
  return cut_film(file);
}

// The hash of every picture FFmpeg decodes from bytes, and whether it
// reported no error.
struct Decoded {
  std::vector<std::string> hashes;
  bool clean = false;
};

Decoded decode(const testing::TempDir& dir, const std::string& bytes) {
  std::string file = dir.file("decode.mp4");
  EXPECT_TRUE(io::write_file_atomic(file, bytes));
  io::StringWriter out;
  auto cmd = ffexec::command(Context{}, "ffmpeg",
                             {"-v", "error", "-i", file, "-map", "0:v", "-f", "framemd5", "-"});
  cmd->Stdout = &out;
  Decoded d;
  // FFmpeg's errors go to the command's kept tail of its error output.
  d.clean = cmd->run() && cmd->tail().string().empty();
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto f = split(line, ',');
    if (f.size() >= 6) d.hashes.push_back(std::string(trim(f[5])));
  }
  return d;
}

uint32_t video_of(const std::string& init) {
  auto parsed = parse_init(init);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message());
  return parsed ? parsed->video : 0;
}

// A copied film's pictures (their sets under id 0) after two seconds
// re-encoded with sets of their own under id 1, read as FFmpeg reads an HLS
// play: one init, then every fragment. With the copied init listing both
// stretches' sets every picture decodes as each film alone gives it; the
// copied init alone cannot describe the re-encoded pictures.
TEST(ParameterSets, AnInitListingBothStretchesDecodesEachExactly) {
  testing::TempDir dir;
  Cut copied = make_film(dir, "copied.mp4", 4, {"-preset", "medium", "-bf", "2"});
  Cut lead = make_film(dir, "lead.mp4", 2, {"-preset", "ultrafast", "-x264-params", "sps-id=1"});
  ASSERT_EQ(copied.fragments.size(), 2u);
  ASSERT_EQ(lead.fragments.size(), 1u);
  const uint32_t video = video_of(copied.init);
  ASSERT_NE(video, 0u);

  auto copied_sets = avc_parameter_sets(copied.init, video);
  ASSERT_TRUE(copied_sets) << copied_sets.error().message();
  auto lead_sets = avc_parameter_sets(lead.init, video_of(lead.init));
  ASSERT_TRUE(lead_sets) << lead_sets.error().message();
  ASSERT_EQ(lead_sets->sps.size(), 1u);
  ASSERT_EQ(lead_sets->pps.size(), 1u);
  EXPECT_EQ(parameter_set_id(copied_sets->sps.front()).value_or(-1), 0);
  EXPECT_EQ(parameter_set_id(lead_sets->sps.front()).value_or(-1), 1);
  EXPECT_EQ(parameter_set_id(lead_sets->pps.front()).value_or(-1), 1);
  EXPECT_EQ(unused_parameter_set_id(*copied_sets).value_or(-1), 1);

  auto merged = with_parameter_sets(copied.init, video, *lead_sets);
  ASSERT_TRUE(merged) << merged.error().message();
  auto listed = avc_parameter_sets(*merged, video);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->sps.size(), 2u);
  EXPECT_EQ(listed->pps.size(), 2u);
  EXPECT_EQ(listed->sps.back(), lead_sets->sps.front());
  auto reparsed = parse_init(*merged);
  ASSERT_TRUE(reparsed) << reparsed.error().message();
  EXPECT_EQ(reparsed->tracks.size(), parse_init(copied.init)->tracks.size());

  const Decoded lead_alone = decode(dir, lead.init + lead.fragments[0]);
  const Decoded copied_alone = decode(dir, copied.init + copied.fragments[0] + copied.fragments[1]);
  ASSERT_TRUE(lead_alone.clean && copied_alone.clean);
  ASSERT_EQ(copied_alone.hashes.size(), 96u);
  std::vector<std::string> want = lead_alone.hashes;
  want.insert(want.end(), copied_alone.hashes.begin() + 48, copied_alone.hashes.end());

  const std::string stretches = lead.fragments[0] + copied.fragments[1];
  const Decoded both = decode(dir, *merged + stretches);
  EXPECT_TRUE(both.clean);
  EXPECT_EQ(both.hashes, want);
  const Decoded unmerged = decode(dir, copied.init + stretches);
  EXPECT_NE(unmerged.hashes, want) << "the copied sets alone should not describe the lead";
}

// Ids read from hand-made NAL units, and what is refused.
TEST(ParameterSets, IdsAndRefusals) {
  struct Case {
    const char* name;
    std::string nal;
    int id;  // -1: refused
  };
  const Case cases[] = {
      {"SPS id 0", std::string("\x67\x64\x00\x28\x80", 5), 0},
      {"SPS id 5 (ue 00110)", std::string("\x67\x64\x00\x28\x30", 5), 5},
      // 00 00 03 is an emulation prevention: the id's code starts in the
      // byte after it.
      {"SPS past an emulation prevention byte", std::string("\x67\x00\x00\x03\x01\x40", 6), 1},
      {"PPS id 2 (ue 011)", std::string("\x68\x60", 2), 2},
      {"a slice is no parameter set", std::string("\x65\x88", 2), -1},
      {"empty", std::string(), -1},
      {"SPS cut before its id", std::string("\x67\x64\x00", 3), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parameter_set_id(c.nal);
    if (c.id < 0) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.id);
    }
  }

  testing::TempDir dir;
  Cut film = make_film(dir, "film.mp4", 2, {"-preset", "ultrafast"});
  const uint32_t video = video_of(film.init);
  auto sets = avc_parameter_sets(film.init, video);
  ASSERT_TRUE(sets) << sets.error().message();
  EXPECT_FALSE(with_parameter_sets(film.init, video, *sets)) << "the same ids twice";
  EXPECT_FALSE(avc_parameter_sets(film.init, video + 7)) << "no such track";
}

}  // namespace
}  // namespace vc::playback
