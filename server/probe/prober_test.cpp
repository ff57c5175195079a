/*
 * Tests Prober in two ways. One fixture has ffmpeg make a short clip and runs the installed
 * FFprobe on it, which checks that arguments and parsing fit the real tool, so both programs must
 * be present. The other puts a shell script in FFprobe's place to bring about time-outs, odd
 * output lines and failures at will and to record argument lists. The clip is shared by its tests,
 * while each script test has its own directory.
 */
#include <gtest/gtest.h>

#include "base/io.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "probe/probe.h"
#include "testing/testing.h"

namespace vc::probe {
namespace {

using namespace std::chrono_literals;

// A two-second clip with a keyframe every half second, an English audio
// track, a French subtitle track and two chapters, made once for the suite.
class RealClip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing::TempDir();
    ASSERT_TRUE(io::write_file_atomic(dir->file("subs.srt"),
                                      "1\n00:00:00,200 --> 00:00:01,000\nBonjour\n\n"));
    ASSERT_TRUE(
        io::write_file_atomic(dir->file("chapters.txt"),
                              ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\n"
                              "title=Opening\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\n"
                              "END=2000\ntitle=Rest\n"));
    clip = dir->file("clip.mkv");
    Context ctx;
    // The maps name inputs by their order: 0 the picture, 1 the tone, 2 the subtitles, 3 the
    // chapter file. At 24 frames a second a group of 12 frames gives a keyframe every 0.5 s, so
    // the 48 frames hold four, at frames 0, 12, 24 and 36. The equal minimum and the scene
    // threshold of 0 keep the encoder from adding others.
    auto cmd = ffexec::command(ctx, "ffmpeg",
                               ffexec::ffmpeg_args({"-f",
                                                    "lavfi",
                                                    "-i",
                                                    "testsrc2=size=160x120:rate=24:duration=2",
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "sine=frequency=440:duration=2",
                                                    "-i",
                                                    dir->file("subs.srt"),
                                                    "-i",
                                                    dir->file("chapters.txt"),
                                                    "-map",
                                                    "0:v",
                                                    "-map",
                                                    "1:a",
                                                    "-map",
                                                    "2:s",
                                                    "-map_chapters",
                                                    "3",
                                                    "-c:v",
                                                    "libx264",
                                                    "-preset",
                                                    "ultrafast",
                                                    "-g",
                                                    "12",
                                                    "-keyint_min",
                                                    "12",
                                                    "-sc_threshold",
                                                    "0",
                                                    "-c:a",
                                                    "aac",
                                                    "-c:s",
                                                    "srt",
                                                    "-metadata:s:a:0",
                                                    "language=eng",
                                                    "-metadata:s:s:0",
                                                    "language=fre",
                                                    clip}));
    Status st = cmd->run();
    ASSERT_TRUE(st) << st.error().message();
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  static inline testing::TempDir* dir = nullptr;
  static inline std::string clip;
  Prober prober_;
  Context ctx_;
};

TEST_F(RealClip, ProbeChaptersAndStartTime) {
  auto info = prober_.probe(ctx_, clip);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->container, "matroska");
  EXPECT_EQ(info->format_name, "matroska,webm");
  EXPECT_GE(info->duration_ms, 1900);
  EXPECT_LE(info->duration_ms, 2200);
  EXPECT_GT(info->size, 0);
  ASSERT_EQ(info->video.size(), 1u);
  EXPECT_EQ(info->video[0].codec, "h264");
  EXPECT_EQ(info->video[0].width, 160);
  EXPECT_EQ(info->video[0].height, 120);
  EXPECT_DOUBLE_EQ(info->video[0].frame_rate, 24);
  EXPECT_EQ(info->video[0].hdr, "");
  ASSERT_EQ(info->audio.size(), 1u);
  EXPECT_EQ(info->audio[0].codec, "aac");
  EXPECT_EQ(info->audio[0].language, "eng");
  ASSERT_EQ(info->subtitles.size(), 1u);
  EXPECT_EQ(info->subtitles[0].codec, "subrip");
  EXPECT_EQ(info->subtitles[0].language, "fre");
  EXPECT_FALSE(info->subtitles[0].image);
  const std::vector<Chapter> want = {{0, 1000, "Opening"}, {1000, 2000, "Rest"}};
  EXPECT_EQ(info->chapters, want);
  EXPECT_TRUE(info->extended);

  auto stored = encode(*info);
  ASSERT_TRUE(stored);
  auto back = parse(*stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *info);

  auto chapters = prober_.chapters(ctx_, clip);
  ASSERT_TRUE(chapters) << chapters.error().message();
  EXPECT_EQ(*chapters, want);
  auto start = prober_.start_time(ctx_, clip);
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(*start, info->start_us);
}

TEST_F(RealClip, KeyframesAndPackets) {
  auto keys = prober_.keyframes(ctx_, clip);
  ASSERT_TRUE(keys) << keys.error().message();
  // A keyframe every half second; the first sits at the start, give or take
  // the encoder's priming delay.
  ASSERT_EQ(keys->size(), 4u);
  EXPECT_LT(keys->front(), 50000);
  // Twelve frames take 500 ms; the 1 ms of room is for timestamps, which Matroska usually keeps in
  // whole milliseconds.
  for (size_t i = 1; i < keys->size(); ++i) EXPECT_NEAR((*keys)[i] - (*keys)[i - 1], 500000, 1000);

  // The window starts at the keyframe before its start and reaches its end.
  std::vector<Packet> window;
  // The window is sent as "0.600000%1.000000". FFprobe seeks back to the keyframe near 0.5 s, so
  // packets from before the asked start arrive as well, and a caller has to expect them.
  Status st = prober_.video_packets(ctx_, clip, 600000, 1000000, [&](const Packet& p) {
    window.push_back(p);
    return true;
  });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(window.front().key);
  EXPECT_GE(window.front().pts_us, 500000);
  EXPECT_LE(window.front().pts_us, 600000);
  EXPECT_GE(window.back().pts_us, 950000);
  EXPECT_LE(window.back().pts_us, 1100000);

  int seen = 0;
  // Answering false at the first packet ends the run, and video_packets then returns success
  // without calling again.
  st = prober_.video_packets(ctx_, clip, 0, 2000000, [&](const Packet&) {
    ++seen;
    return false;
  });
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(seen, 1);
}

TEST_F(RealClip, MissingFile) {
  std::string missing = dir->file("missing.mkv");
  auto info = prober_.probe(ctx_, missing);
  ASSERT_FALSE(info);
  // run replaces the error's text with the first line FFprobe printed but keeps the error itself,
  // which is why the ExitError can still be found below.
  EXPECT_EQ(info.error().message(), "ffprobe: " + missing + ": No such file or directory");
  ASSERT_NE(info.error().as<ffexec::ExitError>(), nullptr);
  EXPECT_EQ(info.error().as<ffexec::ExitError>()->name, "ffprobe");

  auto keys = prober_.keyframes(ctx_, missing);
  ASSERT_FALSE(keys);
  // keyframes only puts "ffprobe" in front of the error from wait, so the exit status shows in its
  // message, unlike in that of probe.
  EXPECT_TRUE(keys.error().message().starts_with("ffprobe: ffprobe exited: exit status 1: "))
      << keys.error().message();
}

// FFprobe stand-ins: small scripts named ffprobe that behave as told.
class StandIn : public ::testing::Test {
 protected:
  // Each call writes the same path, so a second script in one test replaces the first, and a
  // Prober made earlier would run the new one. The mode 0755 lets the script be started like a
  // program.
  Prober with_script(std::string_view body) {
    std::string path = dir_.file("ffprobe");
    EXPECT_TRUE(io::write_file_atomic(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755));
    return Prober(path);
  }
  std::string args_file() const { return dir_.file("args.txt"); }

  testing::TempDir dir_;
  Context ctx_;
};

// Walks through ways a probe can fail. Its own limit running out gives Timeout and the caller's
// deadline gives DeadlineExceeded, told apart by whether the caller's context is done. When the
// child fails by itself, the first line of its error output is the message, or the exit status if
// it printed nothing.
TEST_F(StandIn, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    const char* script;
    Duration timeout;
    Duration caller_deadline;  // 0: the caller never ends
    std::string message;
    ErrorKind kind;
  };
  // exec puts sleep in the shell's place, so ending the child ends the sleep itself and leaves no
  // process behind.
  const Case cases[] = {
      {"own time-out", "exec sleep 30", 200ms, 0ms,
       "ffprobe timed out after 200ms: context deadline exceeded", ErrorKind::Timeout},
      {"caller's deadline", "exec sleep 30", 30s, 150ms, "ffprobe: context deadline exceeded",
       ErrorKind::DeadlineExceeded},
      {"first line of the error output", "printf 'first problem\\nsecond\\n' >&2; exit 1", 0ms, 0ms,
       "ffprobe: first problem", ErrorKind::Internal},
      {"silent failure", "exit 3", 0ms, 0ms, "ffprobe: ffprobe exited: exit status 3",
       ErrorKind::Internal},
      {"not json", "echo '{not json'", 0ms, 0ms,
       "parse ffprobe output: json: ", ErrorKind::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // with_script returns a Prober with the default limit, so a second one is built on the same
    // path with the limit of the case; 0 stands for 60 s.
    Prober p(with_script(c.script).bin(), c.timeout);
    Context root;
    std::optional<CancelSource> caller;
    if (c.caller_deadline > 0ms) caller.emplace(root, c.caller_deadline);
    auto info = p.probe(caller ? caller->context() : root, "/media/film.mkv");
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().message().starts_with(c.message)) << info.error().message();
    // For output that is not JSON the parser's own words follow the prefix, so only the prefix is
    // compared.
    if (c.kind != ErrorKind::Invalid) {
      EXPECT_EQ(info.error().message(), c.message);
      EXPECT_EQ(info.error().kind(), c.kind);
    }
    // A time-out, ours or the caller's, keeps the context's deadline error
    // as its cause.
    EXPECT_EQ(info.error().is(kDeadlineExceeded), c.timeout == 200ms || c.caller_deadline > 0ms);
  }
  EXPECT_EQ(Prober{}.effective_timeout(), 60s);
  EXPECT_EQ(format_duration(Prober{}.effective_timeout()), "1m0s");
}

TEST_F(StandIn, ArgumentLists) {
  // The script writes one argument a line, and the quoted "$@" keeps the path with a space in one
  // piece. It then prints {}, which the JSON operations accept as a report and the packet listings
  // skip as a line with too few fields.
  Prober p = with_script("printf '%s\\n' \"$@\" > " + args_file() + "; echo '{}'");
  const std::string file = "/media/a film.mkv";
  struct Case {
    const char* name;
    std::function<bool()> call;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"probe",
       [&] { return p.probe(ctx_, file).has_value(); },
       {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", "-show_chapters",
        "-i", file}},
      {"chapters",
       [&] { return p.chapters(ctx_, file).has_value(); },
       {"-v", "error", "-print_format", "json", "-show_chapters", "-i", file}},
      {"start time",
       [&] { return p.start_time(ctx_, file).has_value(); },
       {"-v", "error", "-print_format", "json", "-show_entries", "format=start_time", "-i", file}},
      {"keyframes",
       [&] { return p.keyframes(ctx_, file).has_value(); },
       {"-v", "error", "-select_streams", "v:0", "-show_entries",
        "packet=pts_time,flags:format=start_time", "-of", "csv", "-o", "pipe:1", file}},
      {"packets",
       [&] {
         return p.video_packets(ctx_, file, 12000000, 13000000, [](const Packet&) { return true; })
             .has_value();
       },
       {"-v", "error", "-select_streams", "v:0", "-read_intervals", "12.000000%13.000000",
        "-show_entries", "packet=pts_time,dts_time,flags", "-of", "csv=p=0", file}},
      {"a name that looks like an option",
       [&] { return p.keyframes(ctx_, "-film.mkv").has_value(); },
       {"-v", "error", "-select_streams", "v:0", "-show_entries",
        "packet=pts_time,flags:format=start_time", "-of", "csv", "-o", "pipe:1", "./-film.mkv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.call());
    // Each run overwrites the argument file, so it must be read before the next call.
    auto got = io::read_file(args_file());
    ASSERT_TRUE(got);
    std::string want;
    for (const auto& a : c.want) want += a + "\n";
    EXPECT_EQ(*got, want);
  }
}

// The start time comes on the last line, so keyframes can subtract it only after reading
// everything. 1.5 s and 2.0000009 s become 1500000 and 2000000 µs, the latter cut and not rounded,
// and less 1000000 they give the wanted values. The packet without a key flag, the one timed N/A
// and the one with no flags field add nothing.
TEST_F(StandIn, KeyframesSubtractALateStartTime) {
  Prober p = with_script(
      "printf 'packet,1.500000,K__\\npacket,1.541667,___\\npacket,N/A,K__\\n"
      "packet,2.0000009,K_\\npacket,3.0\\nformat,1.000000\\n'");
  auto keys = p.keyframes(ctx_, "/m/x.ts");
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<int64_t>{500000, 1000000}));
}

// 12.0000005 s is 12000000.5 µs and rounds to 12000001, and the line with one field is skipped.
// For the N/A line video_packets asks reorder_delay_us, which runs this same script, fails on its
// exit status and so counts as 0. The packets are handed over before the child's failure is known,
// so a caller may hold packets and still get an error.
TEST_F(StandIn, PacketLinesAndFailure) {
  Prober p = with_script(
      "printf '12.000000,11.958000,K__\\n12.041667,N/A,___\\nN/A,12.0,K\\n12.1\\n"
      "12.0000005,12.0000005,K\\n'; echo boom >&2; exit 1");
  std::vector<Packet> got;
  Status st = p.video_packets(ctx_, "/m/x.mkv", 12000000, 13000000, [&](const Packet& pk) {
    got.push_back(pk);
    return true;
  });
  // A packet with no presentation time (AVI) is timed by its decode time.
  const std::vector<Packet> want = {{12000000, 11958000, true},
                                    {12041667, std::nullopt, false},
                                    {12000000, 12000000, true},
                                    {12000001, 12000001, true}};
  EXPECT_EQ(got, want);
  ASSERT_FALSE(st);
  // boom appears twice: once as the first line of the error output, put in front by video_packets,
  // and once in the exit error's own text.
  EXPECT_EQ(st.error().message(), "ffprobe: boom: ffprobe exited: exit status 1: boom");

  Prober quiet = with_script("exit 2");
  st = quiet.video_packets(ctx_, "/m/x.mkv", 0, 1, [](const Packet&) { return true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ffprobe: ffprobe exited: exit status 2");

  // Stopping at the first packet is no error, though the child is killed.
  Prober endless = with_script("while :; do echo '1.0,1.0,K'; done");
  int calls = 0;
  // The answer is true for calls 1 and 2 and false for 3. The script does not end by itself, so
  // this returns only because video_packets cancels the child.
  st = endless.video_packets(ctx_, "/m/x.mkv", 0, 1, [&](const Packet&) { return ++calls < 3; });
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(calls, 3);

  // Here the start fails before a line is read, so the message carries the error of starting the
  // program and no exit status.
  Prober missing(dir_.file("no-such-ffprobe"));
  st = missing.video_packets(ctx_, "/m/x.mkv", 0, 1, [](const Packet&) { return true; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("ffprobe: fork/exec ")) << st.error().message();
}

}  // namespace
}  // namespace vc::probe
