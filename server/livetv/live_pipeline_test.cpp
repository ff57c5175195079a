// The live arguments through the real FFmpeg: what a player receives.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "livetv/live_args.h"
#include "livetv/live_testing.h"
#include "testing/testing.h"

namespace vc::livetv {
namespace {

namespace lt = livetv::testing;

// Interlaced stays false and the height, rate and channel limits stay 0, so the plans below turn
// on the scan, the codecs, the formats and the quality step.
LiveProfile browser() {
  LiveProfile p;
  p.segment_formats = {"fmp4", "mpegts"};
  p.video_codecs = {"h264"};
  p.audio_codecs = {"aac"};
  return p;
}

// Runs the plan's ffmpeg over the whole stream into out.
Status run_live(const std::string& stream, const std::string& out, const LivePlan& plan,
                int64_t cap, int64_t kbps) {
  int fd = ::open(stream.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno, "open"));
  io::FdReader in{io::Fd(fd)};
  auto cmd = ffexec::command(Context{}, "ffmpeg",
                             hls_args_for_plan(out, "libx264", cap, kbps, std::nullopt, plan));
  // The command gets only a pointer, so the reader has to stay alive until run() returns.
  cmd->Stdin = &in;
  return cmd->run();
}

// Full paths of the files with that extension. The directory iterator promises no order, so they
// are sorted; name order is playing order as long as the numbers in the names have the same width.
std::vector<std::string> segments(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == suffix) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The hashes of the decoded pictures, in order (timestamps left out).
std::vector<std::string> picture_hashes(const std::string& input) {
  auto c =
      ffexec::command(Context{}, "ffmpeg",
                      ffexec::ffmpeg_args({"-i", input, "-map", "0:v:0", "-f", "framemd5", "-"}));
  // A failed run is recorded but does not stop the test here, so the list may come back short or
  // empty.
  auto got = c->output();
  EXPECT_TRUE(got.status) << got.status.error().message();
  std::vector<std::string> hashes;
  std::istringstream lines(got.out);
  for (std::string line; std::getline(lines, line);) {
    // framemd5 puts header lines starting with '#' before one comma-separated line per picture,
    // whose last field is the hash.
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(std::string(trim(line.substr(line.rfind(',') + 1))));
  }
  return hashes;
}

// Joins the files byte by byte, which gives a playable stream for MPEG-TS, and for fragmented MP4
// when the init section comes first.
std::string concat(const std::vector<std::string>& files, const std::string& to) {
  std::string all;
  for (const auto& f : files) all += lt::read_file(f);
  std::ofstream(to, std::ios::binary) << all;
  return to;
}

// Describes the first stream that matches the selector. Output that is not a JSON object, or has
// no such stream, gives an empty object, so the comparisons in the caller fail.
json::object probe_streams(const std::string& file, const char* which) {
  auto c = ffexec::command(Context{}, "ffprobe",
                           {"-v", "error", "-select_streams", which, "-show_entries",
                            "stream=codec_name,width,height,r_frame_rate,field_order,channels",
                            "-print_format", "json", file});
  auto got = c->output();
  EXPECT_TRUE(got.status);
  auto v = json::parse(got.out);
  if (!v || !v->is_object()) return {};
  const auto& streams = v->as_object().at("streams").as_array();
  return streams.empty() ? json::object{} : streams[0].as_object();
}

TEST(LivePipeline, ConvertsInterlacedMpeg2For720pBrowsers) {
  vc::testing::TempDir dir;
  ASSERT_TRUE(lt::make_mpeg2_1080i(dir.file("in.ts"), 8));
  auto info = inspect_sample(Context{}, "ffprobe",
                             lt::read_file(dir.file("in.ts")).substr(0, kLookAhead), 0);
  ASSERT_TRUE(info) << info.error().message();
  LivePlan plan = choose_live_plan(browser(), "720", *info);
  ASSERT_EQ(plan.mode, "video");
  // This check comes after the one for unknown sources, so the reason also shows that the
  // inspection found the codecs, size, rate, scan and sound.
  ASSERT_EQ(plan.reason, "deinterlace_required");
  std::string out = dir.file("out");
  std::filesystem::create_directory(out);
  ASSERT_TRUE(run_live(dir.file("in.ts"), out, plan, 720, 4000));

  auto playlist = take_named_playlist(out, "live.m3u8");
  ASSERT_TRUE(playlist) << playlist.error().message();
  EXPECT_TRUE(live_startup_ready(*playlist)) << *playlist;
  EXPECT_EQ(live_target_duration_ms(*playlist), 2000);
  auto segs = segments(out, ".ts");
  // Eight seconds at a target of two would make about four segments; asking for three leaves room
  // for where the cuts fall.
  ASSERT_GE(segs.size(), 3u);
  json::object video = probe_streams(segs[0], "v:0");
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["width"], 1280);
  EXPECT_EQ(video["height"], 720);
  // About 59.94 pictures a second.
  EXPECT_EQ(video["r_frame_rate"], "60000/1001");
  EXPECT_EQ(video["field_order"], "progressive");
  json::object sound = probe_streams(segs[0], "a:0");
  EXPECT_EQ(sound["codec_name"], "aac");
  // The profile's channel limit of 0 is below 6, so converted sound goes out as stereo.
  EXPECT_EQ(sound["channels"], 2);
}

TEST(LivePipeline, CopyFormsCarryTheSourcePicturesUnchanged) {
  vc::testing::TempDir dir;
  ASSERT_TRUE(lt::make_h264_720p(dir.file("in.ts"), 4));
  auto info = inspect_sample(Context{}, "ffprobe",
                             lt::read_file(dir.file("in.ts")).substr(0, kLookAhead), 2'000'000);
  ASSERT_TRUE(info) << info.error().message();
  const auto source = picture_hashes(dir.file("in.ts"));
  // Two failed decodes would give equal empty lists, so the source must first yield a real number
  // of pictures: over 200 in four seconds.
  ASSERT_GT(source.size(), 200u);

  LivePlan original = choose_live_plan(browser(), "1080", *info);
  ASSERT_EQ(original.mode, "original");
  std::string ts = dir.file("ts");
  std::filesystem::create_directory(ts);
  ASSERT_TRUE(run_live(dir.file("in.ts"), ts, original, 1080, 8000));
  // Encoding the pictures again would change their hashes, so equal lists mean that each picture
  // was copied, none was lost or doubled at a segment border and the order held.
  EXPECT_EQ(picture_hashes(concat(segments(ts, ".ts"), dir.file("all.ts"))), source);

  LiveProfile fmp4 = browser();
  // Without MPEG-TS in the list the same source has to be repackaged, which gives "remux" in place
  // of "original".
  fmp4.segment_formats = {"fmp4"};
  LivePlan remux = choose_live_plan(fmp4, "1080", *info);
  ASSERT_EQ(remux.mode, "remux");
  std::string mp4 = dir.file("mp4");
  std::filesystem::create_directory(mp4);
  ASSERT_TRUE(run_live(dir.file("in.ts"), mp4, remux, 1080, 8000));
  // The .m4s files do not carry the decoder setup; it is in init.mp4, which therefore goes first.
  std::vector<std::string> parts{mp4 + "/init.mp4"};
  auto m4s = segments(mp4, ".m4s");
  // With two or more segments the comparison covers at least one border.
  ASSERT_GE(m4s.size(), 2u);
  parts.insert(parts.end(), m4s.begin(), m4s.end());
  EXPECT_EQ(picture_hashes(concat(parts, dir.file("all.mp4"))), source);
}

}  // namespace
}  // namespace vc::livetv
