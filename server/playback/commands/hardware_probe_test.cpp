/*
 * Checks the hardware probe against a shell script that plays FFmpeg, so encoder choice,
 * diagnostics and benchmarks can be tested without a GPU. Each detection test writes such a
 * script, passes its runners to detect_hardware_on through a ProbeEnv, then reads the returned
 * capabilities, their diagnostics and sometimes the script's call log. The progress timing and the
 * error text clean-up are pure functions and are tested on literal input. The last test runs the
 * real FFmpeg when the machine has one with libx264. All tests share the process-wide ProbeSlot
 * and TMPDIR, so a test that takes the slot must give it back.
 */
#include "playback/commands/hardware_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/io.h"
#include "base/text.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

// Probe folders are made under TMPDIR. A private one for this program keeps
// the probes of other test programs running at the same time (the server
// tests start real servers) out of the leftover checks below.
class PrivateTempDir : public ::testing::Environment {
 public:
  // The system's temporary folder is looked up before TMPDIR changes, so the private folder lands
  // inside it. mkdtemp replaces the six X's in place, which is why it gets the string's writable
  // buffer and dir_ is copied only afterwards.
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "vc-playback-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so a failed clean-up cannot turn a passed run
    // into a failed one.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};
// The variable exists for its initializer: it registers the environment before main runs the
// tests, and googletest then calls SetUp ahead of the first one. Googletest owns the object and
// deletes it.
const ::testing::Environment* const kPrivateTempDir =
    ::testing::AddGlobalTestEnvironment(new PrivateTempDir);

using ::testing::HasSubstr;

// A stand-in for FFmpeg: a script that lists the given encoders and
// filters, fails the encode test of the encoders named in `failing`, writes
// the synthetic inputs it is asked for and prints progress blocks.
class FakeFfmpeg {
 public:
  // `encoders` and `failing` are lists separated by spaces. libx264 is listed whatever the caller
  // passes; a test that wants it gone must edit the script.
  FakeFfmpeg(std::string encoders, std::string failing,
             std::string filters = " zscale tonemap subtitles overlay alimiter acompressor ")
      : path_(dir_.file("ffmpeg")), log_(dir_.file("calls")) {
    // The first matching case wins and exits, so the order matters: list runs, then writing an
    // input (Matroska output, to the last argument), then benchmarks. Only a run that matches none
    // of them reaches the loop over `failing`, so a failing encoder fails its encode test but not
    // a benchmark. The pattern ends in a space, so h264_nvenc does not match a longer name. The
    // sleep gives the two progress blocks different arrival times; without it they could arrive
    // together and yield no rate.
    std::string script = R"(#!/bin/sh
echo "$*" >> ')" + log_ + R"('
for a in "$@"; do last="$a"; done
case "$*" in
  *-encoders*) printf ' V..... libx264 H.264\n)" +
                         list(encoders) + R"(' ; exit 0 ;;
  *-filters*) echo ' ... )" +
                         filters + R"( ...' ; exit 0 ;;
  *-bsfs*) echo 'h264_mp4toannexb'; exit 0 ;;
  *matroska*) printf 'x' > "$last"; exit 0 ;;
  *-progress*) printf 'frame=10\nprogress=continue\n'; sleep 0.2; printf 'frame=240\nprogress=end\n'; exit 0 ;;
esac
for f in )" + failing + R"(; do
  case "$*" in *"-c:v $f "*) echo "$f: Cannot load libcuda.so.1" >&2; exit 1 ;; esac
done
exit 0
)";
    // The mode makes the script executable, which the runners need to start it. A constructor
    // cannot use ASSERT, which returns from the function, hence EXPECT.
    EXPECT_TRUE(io::write_file_atomic(path_, script, 0755));
  }
  const std::string& path() const { return path_; }
  // One line of arguments per run. The script creates the log on its first run, so a missing file
  // reads as an empty string: nothing has run.
  std::string calls() const {
    auto text = io::read_file(log_);
    return text ? *text : "";
  }
  // Without a lookup every device resolves to an empty path, which the probe takes as no render
  // node. Both runners start the same script, so calls() shows runs of either priority.
  ProbeEnv env(std::string os, RenderNodeLookup lookup = nullptr) const {
    return ProbeEnv{
        .run = probe_runner(path_, false),
        .run_low = probe_runner(path_, true),
        .os = std::move(os),
        .render_node = lookup ? lookup : [](std::optional<int64_t>) { return std::string(); }};
  }

 private:
  static std::string list(const std::string& encoders) {
    std::string out;
    for (const auto& e : split(encoders, ' '))
      if (!e.empty()) out += " V..... " + e + " encoder\\n";
    // The doubled backslash puts a literal \n into the script, and the shell's printf turns it
    // into the line break.
    return out;
  }
  // Must stay above path_ and log_: members are initialized in declaration order, and both paths
  // come from it.
  testing::TempDir dir_;
  std::string path_;
  std::string log_;
};

// Returns the first match, or null when there is none. The pointer goes into caps.diagnostics, so
// it is valid only while that object lives and is not reassigned.
const hwdevice::HardwareDiagnostic* find(const hwdevice::Capabilities& caps,
                                         std::string_view encoder, std::string_view stage) {
  for (const auto& d : caps.diagnostics)
    if (d.encoder == encoder && d.stage == stage) return &d;
  return nullptr;
}

bool probe_folders_left() {
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec))
    if (e.path().filename().string().starts_with("vellumcast-hardware-")) return true;
  return false;
}

TEST(HardwareProbe, ValidationComesBeforeAnyRun) {
  // Device 0 is a real adapter index; only nullopt means that none was asked for. An index
  // together with "auto" is refused before FFmpeg is started, so even the working h264_nvenc is
  // not found.
  FakeFfmpeg ff("h264_nvenc", "");
  hwdevice::Capabilities caps =
      detect_hardware_on(Context{}, ff.path(), "auto", 0, ff.env("windows"));
  EXPECT_EQ(ff.calls(), "");
  EXPECT_EQ(caps.encoder, "libx264");
  EXPECT_EQ(caps.hwaccel, "software");
  EXPECT_EQ(caps.max_height, 1080);
  EXPECT_TRUE(caps.encoders.empty());
  ASSERT_EQ(caps.diagnostics.size(), 1u);
  EXPECT_EQ(caps.diagnostics[0].stage, "device");
  EXPECT_EQ(caps.diagnostics[0].encoder, "auto");
  EXPECT_FALSE(caps.diagnostics[0].ok);
  EXPECT_EQ(caps.diagnostics[0].device, 0);

  caps = detect_hardware_on(Context{}, ff.path(), "amf", 0, ff.env("linux"));
  EXPECT_EQ(caps.diagnostics.at(0).detail,
            "explicit amf adapter indices are supported on Windows only");
}

TEST(HardwareProbe, FailingNvencLeavesQuickSync) {
  FakeFfmpeg ff("h264_nvenc hevc_nvenc h264_qsv hevc_qsv", "h264_nvenc");
  hwdevice::Capabilities caps =
      detect_hardware_on(Context{}, ff.path(), "", std::nullopt, ff.env("windows"));
  EXPECT_EQ(caps.hwaccel, "qsv");
  EXPECT_EQ(caps.encoder, "h264_qsv");
  EXPECT_EQ(caps.hevc_encoder, "hevc_qsv");
  // Encoders are tested one by one: hevc_nvenc stays listed although h264_nvenc failed. The HEVC
  // encoder chosen above still comes from the same backend as the H.264 one.
  EXPECT_EQ(caps.encoders,
            (std::vector<std::string>{"libx264", "hevc_nvenc", "h264_qsv", "hevc_qsv"}));
  const auto* nvenc = find(caps, "h264_nvenc", "encode");
  ASSERT_NE(nvenc, nullptr);
  EXPECT_FALSE(nvenc->ok);
  EXPECT_THAT(nvenc->detail, HasSubstr("Cannot load libcuda.so.1"));
  EXPECT_THAT(nvenc->detail, ::testing::StartsWith("ffmpeg exited"));
  EXPECT_THAT(nvenc->detail, ::testing::Not(HasSubstr(ff.path())));
  // GPU checks ran on the one input the fake's libx264 can make; the others
  // need libx265, which it lacks.
  ASSERT_NE(find(caps, "h264_qsv", "decode-scale"), nullptr);
  EXPECT_TRUE(caps.gpu_filters);
  EXPECT_FALSE(find(caps, "h264_qsv", "decode-scale-10bit")->ok);
  EXPECT_THAT(find(caps, "h264_qsv", "decode-tonemap")->detail,
              HasSubstr("libx265 is unavailable; cannot create the synthetic decoder input"));
  EXPECT_FALSE(caps.ten_bit_on_cpu);  // the 10-bit check never ran
  EXPECT_TRUE(caps.tone_map);         // zscale and tonemap listed
  EXPECT_TRUE(caps.zscale);
  EXPECT_FALSE(caps.gpu_tone_map);
  EXPECT_EQ(caps.speed4k, 0);
  EXPECT_EQ(caps.max_height, 1080);
  // The fake reports 10 frames and then 240 about 0.2 s later, so the rate is near 230 ÷ 0.2 =
  // 1150 frames a second. It varies with the machine's load, so only its sign is checked.
  EXPECT_GT(caps.speed1080, 0);
  const auto* bench = find(caps, "h264_qsv", "1080p-pipeline");
  ASSERT_NE(bench, nullptr);
  EXPECT_TRUE(bench->ok);
  EXPECT_EQ(std::count_if(caps.diagnostics.begin(), caps.diagnostics.end(),
                          [](const auto& d) { return d.stage == "fixture"; }),
            2);  // h264.mkv and h264-1080p.mkv, each built once
  EXPECT_FALSE(probe_folders_left());
  EXPECT_THAT(ff.calls(), HasSubstr("-init_hw_device qsv=qs"));
}

TEST(HardwareProbe, SelectionFallsBackToSoftware) {
  struct Case {
    std::string name, encoders, preference, os;
    std::string diag_encoder, diag_stage, detail;
    std::string want_encoder;
  };
  // In the first case h264_nvenc would work, but a named preference is not swapped for another
  // GPU: the result is software, and the diagnostic carries the preference's name in place of an
  // encoder's. In the second the encoder is listed, yet the empty lookup rules it out on Linux.
  const Case cases[] = {
      {"named preference missing", "h264_nvenc", "amf", "windows", "amf", "selection",
       "requested hardware backend is unavailable on the selected adapter", "libx264"},
      {"qsv without a render node", "h264_qsv", "", "linux", "h264_qsv", "device",
       "no /dev/dri render node is visible; in Docker start the container with --device /dev/dri",
       "libx264"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFfmpeg ff(c.encoders, "");
    hwdevice::Capabilities caps =
        detect_hardware_on(Context{}, ff.path(), c.preference, std::nullopt, ff.env(c.os));
    EXPECT_EQ(caps.encoder, c.want_encoder);
    EXPECT_EQ(caps.hwaccel, "software");
    const auto* d = find(caps, c.diag_encoder, c.diag_stage);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->detail, c.detail);
    // The GPU decode and scale checks are not run for the software encoder.
    EXPECT_EQ(find(caps, c.want_encoder, "decode-scale"), nullptr);
  }
}

TEST(HardwareProbe, ExplicitVaapiDeviceWithoutItsNode) {
  FakeFfmpeg ff("h264_vaapi", "");
  // Index 3 means node 128 + 3 = 131, the name the message must show.
  hwdevice::Capabilities caps =
      detect_hardware_on(Context{}, ff.path(), "vaapi", 3, ff.env("linux"));
  const auto* d = find(caps, "h264_vaapi", "device");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(
      d->detail,
      "/dev/dri/renderD131 does not exist; the render node number counts from 0 at renderD128");
  EXPECT_EQ(d->device, 3);
}

TEST(HardwareProbe, NoH264Encoder) {
  FakeFfmpeg ff("", "");
  // A fake that lists no libx264 at all.
  std::string script = *io::read_file(ff.path());
  // Searches for the script's literal backslash and n, not a line break. The text must match the
  // constructor's; if it is not found, erase throws and the test fails instead of running with
  // libx264 still listed.
  size_t at = script.find(" V..... libx264 H.264\\n");
  script.erase(at, std::string_view(" V..... libx264 H.264\\n").size());
  ASSERT_TRUE(io::write_file_atomic(ff.path(), script, 0755));
  hwdevice::Capabilities caps =
      detect_hardware_on(Context{}, ff.path(), "", std::nullopt, ff.env("linux"));
  // The encoder field names libx264 even when FFmpeg lacks it; the empty list and the diagnostic
  // are what show that nothing can transcode.
  EXPECT_EQ(caps.encoder, "libx264");
  EXPECT_TRUE(caps.encoders.empty());
  const auto* d = find(caps, "libx264", "selection");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->detail, "FFmpeg has no usable H.264 encoder; transcoding is unavailable");
}

// No transcode picks libx265, but a copied HEVC play's first pictures are
// converted with it: the list tells whether FFmpeg has it.
TEST(HardwareProbe, ListsTheSoftwareHevcEncoderWhenFfmpegHasIt) {
  struct Case {
    const char* name;
    std::string encoders;
    bool listed;
  };
  const Case cases[] = {{"with libx265", "libx265", true}, {"without", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFfmpeg ff(c.encoders, "");
    hwdevice::Capabilities caps =
        detect_hardware_on(Context{}, ff.path(), "", std::nullopt, ff.env("linux"));
    EXPECT_EQ(
        std::find(caps.encoders.begin(), caps.encoders.end(), "libx265") != caps.encoders.end(),
        c.listed);
    EXPECT_EQ(caps.encoder, "libx264");
    EXPECT_EQ(caps.hevc_encoder, "");
  }
}

TEST(HardwareProbe, ContextEndsWhileWaitingForTheSlot) {
  FakeFfmpeg ff("h264_nvenc", "");
  ProbeSlot& slot = ProbeSlot::instance();
  // The test holds the slot itself, so the probe has to wait in acquire until its context is
  // cancelled.
  ASSERT_TRUE(slot.acquire(Context{}));
  CancelSource src(Context{});
  // Declared after src and ff, so it is joined before they are destroyed.
  std::jthread stopper([&] {
    // Cancel once the probe has reached the slot: its last list run is -bsfs.
    while (ff.calls().find("-bsfs") == std::string::npos) std::this_thread::yield();
    Context{}.wait_for(std::chrono::milliseconds(50));
    src.cancel();
  });
  hwdevice::Capabilities caps =
      detect_hardware_on(src.context(), ff.path(), "", std::nullopt, ff.env("windows"));
  // Releases the test's own hold; otherwise later probes in this process would wait for the slot
  // with contexts that never end.
  slot.release();
  // The encoder choice survives the cancellation, but nothing unchecked is claimed: no GPU filters
  // and a speed of 0. The reason comes as the last diagnostic.
  EXPECT_EQ(caps.encoder, "h264_nvenc");
  EXPECT_EQ(caps.hwaccel, "nvenc");
  EXPECT_FALSE(caps.device);
  EXPECT_FALSE(caps.gpu_filters);
  EXPECT_EQ(caps.speed1080, 0);
  ASSERT_FALSE(caps.diagnostics.empty());
  EXPECT_EQ(caps.diagnostics.back().stage, "selection");
  EXPECT_EQ(caps.diagnostics.back().encoder, "h264_nvenc");
  EXPECT_EQ(caps.diagnostics.back().detail, "context canceled");
}

TEST(PipelineFps, ProgressBlocks) {
  using std::chrono::milliseconds;
  // One time per output line, so a block of two lines has its time twice.
  auto ms = [](std::initializer_list<int> v) {
    std::vector<Duration> out;
    for (int x : v) out.push_back(milliseconds(x));
    return out;
  };
  Status deadline = fail(Error(kDeadlineExceeded));
  struct Case {
    std::string name, output;
    std::vector<Duration> at;
    Status err;
    double rate;
    std::string error;
  };
  // The rate is the frames between the first and last timed block over the time between them: (240
  // − 10) ÷ 2 s = 115. A run stopped by its limit still counts, (90 − 30) ÷ 2 s = 30, unless it
  // reported its end short of 240 frames. With two times for four lines the last block is dropped,
  // leaving 10 frames. 239 ÷ 3 s = 79.67 is cut to 79.6, not rounded up.
  const Case cases[] = {
      {"two blocks", "frame=10\nprogress=continue\nframe=240\nprogress=end\n",
       ms({500, 500, 2500, 2500}), ok(), 115.0, ""},
      {"one chunk", "frame=120\nprogress=continue\nframe=240\nprogress=end\n",
       ms({900, 900, 900, 900}), ok(), 0,
       "the pipeline reported 240 frames at once, so they could not be timed"},
      {"too few", "frame=10\nprogress=continue\nframe=200\nprogress=end\n",
       ms({500, 500, 2500, 2500}), deadline, 0,
       "the pipeline did not report all 240 encoded frames"},
      {"timed out", "frame=30\nprogress=continue\nframe=90\nprogress=continue\n",
       ms({1000, 1000, 3000, 3000}), deadline, 30.0, ""},
      {"zero frames", "frame=0\nprogress=continue\n", ms({100, 100}), deadline, 0,
       "the pipeline encoded no frame in the time the test allows"},
      {"lines beyond the times", "frame=10\nprogress=continue\nframe=240\nprogress=end\n",
       ms({500, 500}), ok(), 0, "the pipeline did not report all 240 encoded frames"},
      {"rate cut to a decimal", "frame=1\nprogress=continue\nframe=240\nprogress=end\n",
       ms({0, 0, 3000, 3000}), ok(), 79.6, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pipeline_fps(c.output, c.at, c.err, 240);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_DOUBLE_EQ(*got, c.rate);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ProbeDetail, MasksHintsAndCutsOnCodePoints) {
  EXPECT_EQ(probe_detail("/opt/ff/ffmpeg exited: open /tmp/vellumcast-hardware-ab/h264.mkv",
                         "/tmp/vellumcast-hardware-ab", "/opt/ff/ffmpeg", "libx264", "linux", ""),
            "ffmpeg exited: open <hardware-probe>/h264.mkv");
  EXPECT_THAT(
      probe_detail("Permission denied", "", "ffmpeg", "h264_vaapi", "linux", "/dev/dri/renderD128"),
      HasSubstr("cannot open /dev/dri/renderD128: it needs the group"));
  // The same text and node path as above, but the hint about groups is for Linux only, so the text
  // comes back unchanged.
  EXPECT_EQ(
      probe_detail("Permission denied", "", "ffmpeg", "h264_qsv", "windows", "/dev/dri/renderD128"),
      "Permission denied");
  EXPECT_THAT(probe_detail("Failed to init MPP context", "", "ffmpeg", "av1_rkmpp", "linux", ""),
              HasSubstr("MPP needs /dev/mpp_service"));

  // A tail cut mid-character is repaired, then cut at 2000 code points.
  std::string split_tail = std::string("\xA9") + std::string(2100, 'x');
  std::string got = probe_detail(split_tail, "", "ffmpeg", "libx264", "linux", "");
  EXPECT_TRUE(valid_utf8(got));
  EXPECT_TRUE(got.starts_with("\xEF\xBF\xBD"));
  // The stray byte becomes U+FFFD, three bytes but one code point, which leaves room for 1999 of
  // the 2100 x's.
  EXPECT_EQ(got.size(), 3u + 1999u);
  std::string wide;
  for (int i = 0; i < 2100; ++i) wide += "é";
  got = probe_detail(wide + "\xC3", "", "ffmpeg", "libx264", "linux", "");
  // 2000 two-byte characters: the limit counts code points, not bytes. The broken byte at the end
  // lies past the cut.
  EXPECT_EQ(got.size(), 4000u);
  EXPECT_TRUE(valid_utf8(got));
}

TEST(HardwareProbe, RealSoftwareFfmpeg) {
  // The spaces in the pattern keep libx264rgb, a separate encoder, from passing for libx264.
  if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' libx264 '") != 0)
    GTEST_SKIP() << "no ffmpeg with libx264 here";
  hwdevice::Capabilities caps =
      detect_on_device(Context{}, "ffmpeg", "software", std::nullopt, log::default_logger());
  EXPECT_EQ(caps.encoder, "libx264");
  EXPECT_EQ(caps.hwaccel, "software");
  EXPECT_EQ(caps.max_height, 1080);
  EXPECT_TRUE(std::find(caps.encoders.begin(), caps.encoders.end(), "libx264") !=
              caps.encoders.end());
  EXPECT_TRUE(caps.tone_map);
  EXPECT_TRUE(caps.libass);
  EXPECT_FALSE(caps.dovi_tone_map);
  EXPECT_FALSE(caps.audio.no_limiter);
  EXPECT_FALSE(probe_folders_left());
}

}  // namespace
}  // namespace vc::playback
