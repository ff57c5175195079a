/*
 * Compares the live argument lists word for word with lists spelled out here, then runs the
 * playlist readers over tables of good and broken texts, and last takes real files from a
 * temporary folder. The shared pieces below are joined by cat, so a test shows only what is
 * special to its case. Since order matters to ffmpeg, whole lists are compared wherever practical;
 * the later video cases look up single options instead.
 */
#include "livetv/live_args.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "playback/commands/encoders.h"
#include "playback/commands/gpu.h"
#include "testing/testing.h"

namespace vc::livetv {
namespace {

using Args = std::vector<std::string>;

// These come from ffexec::ffmpeg_args, which both forms pass their list through at the end.
const Args kLead = {"-nostdin", "-hide_banner", "-loglevel", "error"};
// Written out by hand instead of taken from the code under test, so a changed or moved input
// option fails every full comparison.
const Args kInput = {"-y",         "-fflags", "+genpts+discardcorrupt",
                     "-probesize", "5000000", "-analyzeduration",
                     "3000000",    "-f",      "mpegts",
                     "-i",         "pipe:0",  "-map",
                     "0:v:0",      "-map",    "0:a:0?",
                     "-sn",        "-dn"};
// The part of the output that is the same for both segment formats; what follows it differs.
const Args kHls = {"-f",
                   "hls",
                   "-hls_time",
                   "2",
                   "-hls_list_size",
                   "30",
                   "-hls_delete_threshold",
                   "30",
                   "-hls_flags",
                   "delete_segments+temp_file+independent_segments+omit_endlist"};

// Flattens the parts in the order given, which is the order ffmpeg would see.
Args cat(std::initializer_list<Args> parts) {
  Args a;
  for (const auto& p : parts) a.insert(a.end(), p.begin(), p.end());
  return a;
}

// The MPEG-TS ending names no segment type, since that is the muxer's default, and closes with the
// playlist path.
Args ts_out(const std::string& dir) {
  return cat({kHls, {"-hls_segment_filename", dir + "/segment-%09d.ts", dir + "/live.m3u8"}});
}

// Uses the same whole-number division as the code: cap 720 gives 1280 and cap 1080 gives 1920.
std::string field_chain(int64_t cap) {
  return "bwdif=mode=send_field:parity=auto:deint=interlaced,scale=w='max(2,trunc(oh*dar/2)*2)':"
         "h='max(2,trunc(min(min(ih," +
         std::to_string(cap) + ")," + std::to_string(cap * 16 / 9) + "/dar)/2)*2)',setsar=1";
}

// Fields not set here keep their defaults, and the tests rely on those meaning converted sound,
// one picture per field and no tone mapping.
LivePlan video_plan(int64_t channels) {
  LivePlan p;
  p.mode = "video";
  p.reason = "deinterlace_required";
  p.segment_format = "mpegts";
  p.source_audio = "ac3";
  p.audio_channels = channels;
  return p;
}

// The callers pass the buffer size themselves, so the rule that it is twice the rate is checked
// against literal numbers.
Args x264_rate(const char* r, const char* b) {
  return {"-preset", "veryfast", "-crf", "22", "-maxrate", r, "-bufsize", b, "-profile:v", "high"};
}

TEST(LiveArgs, CopyForms) {
  // AAC going into fmp4 is the one copy case that needs the bitstream filter. The 720 and 3000
  // passed along must not appear in the result.
  LivePlan remux;
  remux.mode = "remux";
  remux.reason = "compatible_source";
  remux.segment_format = "fmp4";
  remux.source_audio = "aac";
  EXPECT_EQ(hls_args_for_plan("/c/live/a", "libx264", 720, 3000, std::nullopt, remux),
            cat({kLead,
                 kInput,
                 {"-c:v", "copy", "-c:a", "copy", "-bsf:a", "aac_adtstoasc"},
                 kHls,
                 {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                  "-hls_segment_filename", "/c/live/a/segment-%09d.m4s", "/c/live/a/live.m3u8"}}));

  // With MPEG-TS segments copied sound needs no filter, so both codecs are a plain copy.
  LivePlan original;
  original.mode = "original";
  original.segment_format = "mpegts";
  // The encoder, device and caps do not reach the copy form.
  EXPECT_EQ(hls_args_for_plan("/c/live/b", "h264_amf", 360, 800, 1, original),
            cat({kLead, kInput, {"-c:v", "copy", "-c:a", "copy"}, ts_out("/c/live/b")}));

  // The picture is copied and only the sound converted: 6 * 64 gives 384k, even though 1000 kbit/s
  // would force stereo in mode "video".
  LivePlan audio;
  audio.mode = "audio";
  audio.segment_format = "mpegts";
  audio.audio_channels = 6;
  // Converted surround at any video rate: 64 kbit/s a channel.
  EXPECT_EQ(hls_args_for_plan("/c", "libx264", 720, 1000, std::nullopt, audio),
            cat({kLead,
                 kInput,
                 {"-c:v", "copy", "-c:a", "aac", "-ac", "6", "-b:a", "384k", "-af",
                  "aresample=async=1:first_pts=0"},
                 ts_out("/c")}));
}

TEST(LiveArgs, VideoForms) {
  const std::string dir = "/c/live/v";
  // Neither list has an effects part before aresample, because the plans here carry no effects.
  const Args sound6 = {"-c:a", "aac",  "-ac", "6",
                       "-b:a", "384k", "-af", "aresample=async=1:first_pts=0"};
  const Args stereo = {"-c:a", "aac",  "-ac", "2",
                       "-b:a", "192k", "-af", "aresample=async=1:first_pts=0"};
  const Args tail = {"-fps_mode", "vfr", "-force_key_frames", "expr:gte(t,n_forced*2)"};
  // Below 4000 kbit/s the sound is stereo however many channels were planned.
  EXPECT_EQ(hls_args_for_plan(dir, "libx264", 720, 3000, std::nullopt, video_plan(6)),
            cat({kLead,
                 kInput,
                 {"-vf", field_chain(720), "-c:v", "libx264", "-pix_fmt", "yuv420p",
                  "-sc_threshold", "0"},
                 x264_rate("3000000", "6000000"),
                 tail,
                 stereo,
                 ts_out(dir)}));
  // At 8000 kbit/s the six channels are kept. The buffer is 16000000, twice the rate.
  EXPECT_EQ(hls_args_for_plan(dir, "libx264", 1080, 8000, std::nullopt, video_plan(6)),
            cat({kLead,
                 kInput,
                 {"-vf", field_chain(1080), "-c:v", "libx264", "-pix_fmt", "yuv420p",
                  "-sc_threshold", "0"},
                 x264_rate("8000000", "16000000"),
                 tail,
                 sound6,
                 ts_out(dir)}));

  // A hardware encoder with an upload filter: captions removed first, the
  // upload last, and neither -pix_fmt nor -sc_threshold.
  LivePlan hdr = video_plan(2);
  // Any non-empty type adds the tone mapping, and the frame flag switches the chain to send_frame.
  hdr.hdr_type = "hdr10";
  hdr.frame_deinterlace = true;
  // 4000 is not below the stereo limit, but the plan has only two channels, so the sound is stereo
  // anyway.
  Args amf = hls_args_for_plan(dir, "h264_amf", 720, 4000, 0, hdr);
  playback::DeviceArgs dev = playback::encoder_device_args("h264_amf", 0);
  // Spelled out in full to pin the order: captions, deinterlacing, scaling, tone mapping, upload.
  // The 1280 is 720 * 16 / 9.
  std::string chain =
      "sidedata=mode=delete:type=A53_CC,bwdif=mode=send_frame:parity=auto:deint=interlaced,"
      "scale=w='max(2,trunc(oh*dar/2)*2)':h='max(2,trunc(min(min(ih,720),1280/dar)/2)*2)',"
      "setsar=1,zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
      "tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,format=nv12,hwupload";
  // Device and rate options are asked from the playback helpers, so this checks where they stand
  // in the list and not what they contain.
  EXPECT_EQ(amf, cat({kLead,
                      dev.input,
                      kInput,
                      {"-vf", chain, "-c:v", "h264_amf"},
                      dev.output,
                      playback::h264_rate_args("h264_amf", 4'000'000),
                      tail,
                      stereo,
                      ts_out(dir)}));

  // NVENC keeps the caption data and takes its device after the codec.
  Args nv = hls_args_for_plan(dir, "h264_nvenc", 720, 4000, 1, video_plan(2));
  auto at = std::find(nv.begin(), nv.end(), "-vf");
  ASSERT_NE(at, nv.end());
  // Equality with the plain chain also proves that no caption removal, tone mapping or upload was
  // added.
  EXPECT_EQ(*(at + 1), field_chain(720));
  auto gpu = std::find(nv.begin(), nv.end(), "-gpu");
  ASSERT_NE(gpu, nv.end());
  EXPECT_EQ(*(gpu + 1), "1");
  // Scene-cut control is passed to libx264 alone.
  EXPECT_EQ(std::find(nv.begin(), nv.end(), "-sc_threshold"), nv.end());

  // Copied sound in video mode, and backslashes in the folder.
  LivePlan copied = video_plan(0);
  // Copying wins before the channel count is looked at, so a plan with 0 channels is fine here.
  copied.copy_audio = true;
  Args win = hls_args_for_plan("C:\\cache\\live\\x", "libx264", 480, 2000, std::nullopt, copied);
  EXPECT_EQ(win.back(), "C:/cache/live/x/live.m3u8");
  EXPECT_EQ(win[win.size() - 2], "C:/cache/live/x/segment-%09d.ts");
  auto ca = std::find(win.begin(), win.end(), "-c:a");
  ASSERT_NE(ca, win.end());
  EXPECT_EQ(*(ca + 1), "copy");
  // The output options follow at once, so no channel, bitrate or filter option slipped in after
  // the copy.
  EXPECT_EQ(*(ca + 2), "-f");
}

// A cap of 0 leaves plain ih in the height, still rounded to an even number, and a rate of 0
// becomes 8000 kbit/s, or 8000000 in ffmpeg's bits.
TEST(LiveArgs, NoCapKeepsTheSourceHeightAtEightMegabits) {
  Args a = hls_args_for_plan("/c", "libx264", 0, 0, std::nullopt, video_plan(2));
  auto vf = std::find(a.begin(), a.end(), "-vf");
  ASSERT_NE(vf, a.end());
  EXPECT_EQ(*(vf + 1),
            "bwdif=mode=send_field:parity=auto:deint=interlaced,scale=w='max(2,trunc(oh*dar/2)*2)':"
            "h='max(2,trunc(ih/2)*2)',setsar=1");
  auto rate = std::find(a.begin(), a.end(), "-maxrate");
  ASSERT_NE(rate, a.end());
  EXPECT_EQ(*(rate + 1), "8000000");
}

TEST(LiveArgs, StartupReadiness) {
  // n must be a single digit for the name to have nine digits, though this reader doesn't look at
  // names.
  auto seg = [](const char* d, int n) {
    return std::string("#EXTINF:") + d + ",\nsegment-00000000" + std::to_string(n) + ".ts\n";
  };
  // Holds other tags and an empty line, which the reader must skip without losing count.
  const std::string head = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n\n";
  struct Row {
    const char* name;
    std::string playlist;
    bool ready;
  };
  // The malformed rows still contain 6 s of well-formed segments, so their refusal comes from the
  // fault and not from a short total. In the row just under the limit, 1.999 + 2 + 2 is 5.999.
  const Row rows[] = {
      {"three 2 s segments", head + seg("2.000000", 0) + seg("2.000000", 1) + seg("2.000000", 2),
       true},
      {"two segments", head + seg("2.000000", 0) + seg("2.000000", 1), false},
      {"trailing EXTINF", head + seg("2", 0) + seg("2", 1) + seg("2", 2) + "#EXTINF:2.0,\n", false},
      {"segment before EXTINF", head + "segment-0.ts\n" + seg("3", 1) + seg("3", 2), false},
      {"duration not a number", head + seg("two", 0) + seg("3", 1) + seg("3", 2), false},
      {"two EXTINF in a row", head + "#EXTINF:3,\n" + seg("3", 1) + seg("3", 2), false},
      {"zero duration", head + seg("0", 0) + seg("6", 1), false},
      {"CRLF and spaces", "#EXTM3U\r\n  #EXTINF:3.1,\r\n a.ts \r\n#EXTINF:2.9\r\nb.ts\r\n", true},
      {"just under 6 s", head + seg("1.999", 0) + seg("2", 1) + seg("2", 2), false},
      {"empty", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(live_startup_ready(r.playlist), r.ready);
  }
}

TEST(LiveArgs, TargetDuration) {
  // 60 is the highest value accepted and 61 the first refused. The row with 2.5 carries a valid
  // tag after it, which shows that the search stops at the first one.
  const std::pair<const char*, int64_t> rows[] = {
      {"#EXTM3U\n#EXT-X-TARGETDURATION:2\n", 2000},
      {"#EXTM3U\n  #EXT-X-TARGETDURATION:60\r\n", 60000},
      {"#EXT-X-TARGETDURATION:0\n", 0},
      {"#EXT-X-TARGETDURATION:61\n", 0},
      {"#EXT-X-TARGETDURATION:2.5\n#EXT-X-TARGETDURATION:2\n", 0},
      {"#EXTM3U\n#EXTINF:2,\na.ts\n", 0},
  };
  for (const auto& [text, ms] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(live_target_duration_ms(text), ms);
  }
}

TEST(LiveArgs, TakesThePlaylistAndLeavesNoSnapshot) {
  testing::TempDir dir;
  auto snapshot = dir.file("live.m3u8.snapshot");
  auto missing = take_named_playlist(dir.path(), "live.m3u8");
  ASSERT_FALSE(missing);
  // LiveFamily::update tells "nothing new yet" from a real failure by this errno, so it has to
  // survive in the error.
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(snapshot));

  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is taken.
  std::ofstream(dir.file("live.m3u8")) << "#EXTM3U\n";
  auto taken = take_named_playlist(dir.path(), "live.m3u8");
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, "#EXTM3U\n");
  EXPECT_FALSE(std::filesystem::exists(snapshot));
  // Not published again since: the rename fails.
  EXPECT_FALSE(take_named_playlist(dir.path(), "live.m3u8"));

  // 70,000 bytes is over the limit of 65,536. The failed read still uses the playlist up: neither
  // the file nor its snapshot remains.
  std::ofstream(dir.file("live.m3u8")) << std::string(70'000, '#');
  auto big = take_named_playlist(dir.path(), "live.m3u8");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("larger than allowed"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(snapshot));
  EXPECT_FALSE(std::filesystem::exists(dir.file("live.m3u8")));

  // Exactly the limit is still accepted.
  std::ofstream(dir.file("live.m3u8")) << std::string(65'536, '#');
  EXPECT_TRUE(take_named_playlist(dir.path(), "live.m3u8"));
}

}  // namespace
}  // namespace vc::livetv
