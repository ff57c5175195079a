/*
 * Runs probe_live_command in process against a generated MPEG-2 sample and checks either the JSON
 * report it writes or the error it returns. The sample is made once and shared by the suite, while
 * each test has its own data directory, which env() hands to the command. Tests call probe(),
 * which supplies standard input, captures the output and parses it; the help check goes through
 * run() instead.
 */
#include "cmd/server/probe_live.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "cmd/server/commands.h"
#include "livetv/live_testing.h"
#include "testing/testing.h"

namespace vc::cmd {
namespace {

namespace lt = livetv::testing;

class ProbeLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures = new vc::testing::TempDir();
    ASSERT_TRUE(lt::make_mpeg2_1080i(fixtures->file("s.ts"), 10));
  }
  static void TearDownTestSuite() {
    delete fixtures;
    fixtures = nullptr;
  }
  config::Env env() const { return config::map_env({{"VELLUMCAST_DATA_DIR", data_.path()}}); }

  struct Ran {
    Status st;
    json::object report;
  };
  // The report stays empty when the output is not a JSON object, so tests assert on st before
  // looking up keys.
  Ran probe(std::vector<std::string> args, std::string stdin_bytes = "") {
    io::StringReader in(std::move(stdin_bytes));
    io::StringWriter out;
    Status st = probe_live_command(Context{}, args, env(), in, out);
    Ran r{std::move(st), {}};
    if (auto v = json::parse(out.str()); v && v->is_object()) r.report = v->as_object();
    return r;
  }
  // Each call overwrites the same profile.json, so a test holds one profile at a time. The
  // temporary stream closes at the end of its statement, so the text is written out before the
  // path is used.
  std::string profile(const std::string& text) {
    std::string path = data_.file("profile.json");
    std::ofstream(path) << text;
    return path;
  }

  // Tests must leave s.ts unchanged, since the others read the same file; Refusals cuts a copy.
  static vc::testing::TempDir* fixtures;
  vc::testing::TempDir data_;
};
vc::testing::TempDir* ProbeLive::fixtures = nullptr;

TEST_F(ProbeLive, ALegacyClientGetsAConversion) {
  // No --profile is passed, which is what yields the legacy_client reason below.
  Ran r = probe({fixtures->file("s.ts")});
  ASSERT_TRUE(r.st) << r.st.error().message();
  const auto& source = r.report["source"].as_object();
  EXPECT_EQ(source.at("videoCodec"), "mpeg2video");
  EXPECT_EQ(source.at("width"), 1920);
  EXPECT_EQ(source.at("height"), 1080);
  EXPECT_EQ(source.at("interlaced"), true);
  EXPECT_GT(source.at("bitrate").as_int64(), 4'000'000);
  const auto& plan = r.report["plan"].as_object();
  EXPECT_EQ(plan.at("mode"), "video");
  EXPECT_EQ(plan.at("reason"), "legacy_client");
  EXPECT_EQ(plan.at("segmentFormat"), "mpegts");
  EXPECT_EQ(r.report["encoder"], "libx264");
  const auto& args = r.report["args"].as_array();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args[0], "-nostdin");
  EXPECT_EQ(args.back(), "live-out/live.m3u8");
  EXPECT_FALSE(r.report.contains("run"));
}

TEST_F(ProbeLive, RunsTheOutputAndTheTrial) {
  std::string out = data_.file("live-out");
  std::string sample = lt::read_file(fixtures->file("s.ts"));
  // Covers both flag spellings, --quality=720 and a value as the next argument, and sends the
  // sample through standard input for "-".
  Ran r = probe(
      {"--profile",
       profile(R"({"segmentFormats":["mpegts","fmp4"],"videoCodecs":["h264"],)"
               R"("audioCodecs":["aac"]})"),
       "--quality=720", "--effects", "dialogue=high", "--run", "30", "--out", out, "--trial", "-"},
      sample);
  ASSERT_TRUE(r.st) << r.st.error().message();
  const auto& plan = r.report["plan"].as_object();
  // The profile accepts h264, but the source is interlaced, so the video still has to be
  // converted.
  EXPECT_EQ(plan.at("reason"), "deinterlace_required");
  EXPECT_EQ(plan.at("copyAudio"), false);
  const auto& run = r.report["run"].as_object();
  EXPECT_EQ(run.at("ready"), true);
  EXPECT_EQ(run.at("targetDurationMs"), 2000);
  EXPECT_GE(run.at("segments").as_int64(), 3);
  std::string playlist = lt::read_file(out + "/live.m3u8");
  EXPECT_NE(playlist.find("#EXTINF:2"), std::string::npos);
  // Whether an encoder works depends on the machine, so ok may be true or false here; only the
  // shape of the trial's result is checked.
  const auto& trial = r.report["trial"].as_object();
  EXPECT_EQ(trial.at("encoder").as_string().empty(), false);
  EXPECT_TRUE(trial.at("ok").is_bool());
  EXPECT_GE(trial.at("elapsedMs").as_int64(), 0);
}

TEST_F(ProbeLive, Refusals) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    // Expected exit status: 2 for arguments that are refused, 1 when the profile or sample they
    // name is unusable.
    int status;
    const char* message;
  };
  std::string bad_profile = profile(R"({"segmentFormats":[]})");
  std::string cut = data_.file("cut.ts");
  // 12,031 bytes is 63 whole 188-byte transport packets (11,844) plus 187 bytes, so the last
  // packet is one byte short.
  std::ofstream(cut) << lt::read_file(fixtures->file("s.ts")).substr(0, 12'031);
  const Row rows[] = {
      {"unknown flag",
       {"--fast", fixtures->file("s.ts")},
       2,
       "probe-live: unknown flag \"--fast\""},
      {"no sample", {"--trial"}, 2, "probe-live: a sample file or - is needed"},
      {"bad quality", {"--quality", "4k", "x"}, 2, "probe-live: quality is one of"},
      {"run without out", {"--run", "3", "x"}, 2, "probe-live: --run and --out go together"},
      {"bad effects", {"--effects", "bass=high", "x"}, 2, "probe-live: effects are"},
      {"invalid profile",
       {"--profile", bad_profile, fixtures->file("s.ts")},
       1,
       "probe-live: invalid Live TV device profile"},
      {"cut sample", {cut}, 1, "probe-live: live source properties are unknown"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Ran ran = probe(r.args);
    ASSERT_FALSE(ran.st);
    EXPECT_EQ(exit_status(ran.st.error()), r.status);
    // Only the start is compared, so a row can leave out the detail that follows.
    EXPECT_TRUE(ran.st.error().message().starts_with(r.message)) << ran.st.error().message();
  }
  // Help through the command line.
  io::StringWriter out, err;
  std::vector<std::string> help{"probe-live", "--help"};
  ASSERT_TRUE(run(help, {out, err, env()}));
  EXPECT_NE(out.str().find("Usage: vellumcast-server probe-live [--profile FILE]"),
            std::string::npos);
}

}  // namespace
}  // namespace vc::cmd
