/*
 * Exercises the encoder trial with the real ffmpeg, mostly behind small shell wrappers that delay
 * or fail the pipeline run. The fixture points TMPDIR at a folder of its own, so leftover probe
 * folders can be counted, and the wrappers' call logs show how many trials really ran. The cases
 * cover the probe alone, then the sharing, keeping and dropping of verdicts, and last the choice
 * of encoder.
 */
#include "livetv/encoder_trial.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/worker.h"
#include "livetv/live_testing.h"
#include "testing/testing.h"

namespace vc::livetv {
namespace {

namespace lt = livetv::testing;

// Probe folders left in a temporary directory of the test's own.
int probe_folders(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("vellumcast-live-probe-")) ++n;
  return n;
}

class EncoderTrial : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = ::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer getenv returned. An empty old_tmp_
    // makes TearDown unset the variable.
    if (old) old_tmp_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmp_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", old_tmp_.c_str(), 1);
  }
  // A wrapper around the real ffmpeg whose pipeline run (the one reading
  // standard input) first runs `before`.
  std::string wrapper(const std::string& name, const std::string& before) {
    std::string path = bin_.file(name);
    // The sample run has no "pipe:0" among its arguments and goes straight to ffmpeg. With exec,
    // the exit status is ffmpeg's own, unless `before` exits first.
    lt::write_script(path, "case \"$*\" in *pipe:0*) " + before + " ;; esac\nexec ffmpeg \"$@\"");
    return path;
  }
  // Counts pipeline runs, not ffmpeg calls: a full trial calls the wrapper twice, but its sample
  // run does not match.
  int runs(const std::string& path) {
    std::string calls = lt::read_file(path + ".calls");
    int n = 0;
    for (size_t at = 0; (at = calls.find("pipe:0", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // libx264 lets the trial run without a GPU. Changing detected_s alone changes the key.
  hwdevice::Capabilities caps(int64_t detected_s = 1) {
    hwdevice::Capabilities c;
    c.encoder = "libx264";
    c.detected = Time::from_unix(detected_s, 0);
    return c;
  }

  vc::testing::TempDir tmp_, bin_;
  std::string old_tmp_;
};

TEST_F(EncoderTrial, RunsTheLivePipelineOnABroadcastSample) {
  auto took = probe_live_pipeline(Context{}, "ffmpeg", "libx264", std::nullopt);
  ASSERT_TRUE(took) << took.error().message();
  EXPECT_GT(took->count(), 0);
  EXPECT_EQ(probe_folders(tmp_.path()), 0);

  // What the sample is made with, exactly.
  std::string ff = wrapper("ffmpeg", ":");
  ASSERT_TRUE(probe_live_pipeline(Context{}, ff, "libx264", std::nullopt));
  std::string calls = lt::read_file(ff + ".calls");
  // The match stops at the folder's prefix because the rest of the name is random.
  EXPECT_NE(calls.find("-nostdin -hide_banner -loglevel error -f lavfi -i "
                       "testsrc2=size=640x360:rate=30000/1001 -f lavfi -i "
                       "sine=frequency=440:sample_rate=48000 -t 3 -c:v mpeg2video -threads 1 "
                       "-flags +ilme+ildct -top 1 -b:v 2000k -c:a ac3 -b:a 192k -f mpegts " +
                       tmp_.path() + "/vellumcast-live-probe-"),
            std::string::npos)
      << calls;
  // The deinterlacing filter and the stereo audio settings show that the second run went through
  // the live conversion's arguments.
  EXPECT_NE(calls.find("-vf bwdif=mode=send_field"), std::string::npos);
  EXPECT_NE(calls.find("-ac 2 -b:a 192k"), std::string::npos);
}

TEST_F(EncoderTrial, Failures) {
  struct Row {
    const char* name;
    std::string script;
    const char* message;
  };
  std::string no_sample = bin_.file("nosample");
  lt::write_script(no_sample, "echo 'no lavfi' >&2; exit 1");
  std::string no_playlist = bin_.file("noplaylist");
  // For the pipeline run, this drains standard input, takes the last argument as the playlist path
  // and writes a header with no segments. Exiting 0 makes the playlist check the one that must
  // fail.
  lt::write_script(no_playlist,
                   "case \"$*\" in *pipe:0*) cat > /dev/null; for a; do last=\"$a\"; done; "
                   "printf '#EXTM3U\\n' > \"$last\"; exit 0;; esac\nexec ffmpeg \"$@\"");
  // One row for each stage: making the sample, running the pipeline, reading its playlist.
  const Row rows[] = {
      {"sample", no_sample, "make live sample: "},
      {"pipeline", wrapper("failing", "echo 'no device' >&2; exit 3"), "live pipeline: "},
      {"no segments", no_playlist, "live pipeline published no playlist"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto took = probe_live_pipeline(Context{}, r.script, "libx264", std::nullopt);
    ASSERT_FALSE(took);
    EXPECT_TRUE(took.error().message().starts_with(r.message)) << took.error().message();
    EXPECT_EQ(probe_folders(tmp_.path()), 0);
  }
}

TEST_F(EncoderTrial, OneTrialPerKeyForEveryone) {
  // The delay holds the first trial open long enough for the other tasks to ask while it is still
  // running.
  std::string ff = wrapper("ffmpeg", "sleep 0.3");
  EncoderTrials trials;
  // The verdict itself depends on the machine's load; that everyone gets
  // the same one from a single run does not.
  std::atomic<int> yes{0};
  {
    TaskSet set;
    for (int i = 0; i < 4; ++i)
      set.spawn([&] {
        if (trials.works(Context{}, ff, caps())) ++yes;
      });
    set.join();
  }
  EXPECT_TRUE(yes.load() == 0 || yes.load() == 4) << yes.load();
  EXPECT_EQ(runs(ff), 1);
  // A later ask must return the remembered verdict, and the run count below must stay at 1.
  EXPECT_EQ(trials.works(Context{}, ff, caps()), yes.load() == 4);
  EXPECT_EQ(runs(ff), 1);
  // A new detection is a new key.
  (void)trials.works(Context{}, ff, caps(2));
  EXPECT_EQ(runs(ff), 2);
  hwdevice::Capabilities on_gpu = caps();
  EXPECT_EQ(EncoderTrials::key("ff", on_gpu), "ff|libx264|-1|1000000000");
  on_gpu.device = 2;
  EXPECT_EQ(EncoderTrials::key("ff", on_gpu), "ff|libx264|2|1000000000");
}

TEST_F(EncoderTrial, TooSlowIsFalseAndRemembered) {
  // 2.5 s is over the 2.4 s limit yet well inside the 10 s deadline, so the run can finish and be
  // judged slow rather than be cut off.
  std::string ff = wrapper("slow", "sleep 2.5");
  EncoderTrials trials;
  EXPECT_FALSE(trials.works(Context{}, ff, caps()));
  EXPECT_FALSE(trials.works(Context{}, ff, caps()));
  EXPECT_EQ(runs(ff), 1);
  EXPECT_EQ(probe_folders(tmp_.path()), 0);
}

TEST_F(EncoderTrial, ACancelledRunnerLeavesNoVerdict) {
  // The marker file tells the test that the pipeline run has begun; the long sleep keeps it there
  // until the cancel arrives.
  std::string ff = wrapper("ffmpeg", "touch '" + bin_.file("started") + "'; sleep 5");
  EncoderTrials trials;
  CancelSource runner(Context{});
  // Starts as true so that the check for false proves works() returned and stored its answer.
  std::atomic<bool> runner_said{true};
  TaskSet set;
  set.spawn([&] { runner_said = trials.works(runner.context(), ff, caps()); });
  ASSERT_TRUE(
      vc::testing::eventually([&] { return std::filesystem::exists(bin_.file("started")); }));
  // A waiter whose own context ends leaves at once.
  CancelSource impatient(Context{});
  impatient.cancel();
  // The key's entry already exists, so this call joins as a waiter and starts no run of its own.
  EXPECT_FALSE(trials.works(impatient.context(), ff, caps()));
  runner.cancel();
  set.join();
  EXPECT_FALSE(runner_said.load());
  EXPECT_EQ(probe_folders(tmp_.path()), 0);
  std::filesystem::remove(bin_.file("started"));
  // The next asker runs a new trial.
  lt::write_script(ff, "exec ffmpeg \"$@\"");
  (void)trials.works(Context{}, ff, caps());
  // The cancelled run is the first of the two. A remembered verdict would have left the count at
  // 1.
  EXPECT_EQ(runs(ff), 2);
}

TEST_F(EncoderTrial, SelectsTheLiveEncoder) {
  // Its pipeline run fails on any machine, so the profiled NVENC row gets the same result with or
  // without the hardware.
  std::string failing = wrapper("failing", "exit 1");
  hwdevice::Capabilities c = caps();
  struct Row {
    const char* encoder;
    bool has_profile;
    const char* chosen;
  };
  // The QSV row has a profile but is refused by name before any trial; the NVENC and AMF rows
  // without a profile are accepted untested.
  const Row rows[] = {
      {"h264_qsv", true, "libx264"},       {"h264_vaapi", false, "libx264"},
      {"h264_nvenc", false, "h264_nvenc"}, {"h264_amf", false, "h264_amf"},
      {"h264_nvenc", true, "libx264"},  // its trial fails here
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.encoder) + (r.has_profile ? " with a profile" : ""));
    c.encoder = r.encoder;
    EXPECT_EQ(select_live_encoder(Context{}, failing, r.has_profile, c), r.chosen);
  }
  EXPECT_EQ(runs(failing), 1);  // only the profiled NVENC start asked for a trial
}

}  // namespace
}  // namespace vc::livetv
