/*
 * Checks what prepare_recording_play decides for a growing capture, and which refusal each
 * unusable input gets. One real capture is made for the whole suite and read by a real prober,
 * while the preferences and the recorder's facts are fixed values. No session is started: the
 * tests look only at the returned decision and spec. A counter raised by the resume callback shows
 * whether the person's place was read.
 */
#include "playstart/recordings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "playback/container/lavfi_testing.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/manager_off.h"
#include "playstart/refusals.h"
#include "preferences/preferences.h"
#include "probe/probe.h"
#include "testing/testing.h"

namespace vc::playstart {
namespace {

using namespace std::chrono_literals;

// The person's stored preferences, as the test sets them.
class SetPreferences final : public preferences::Reader {
 public:
  explicit SetPreferences(preferences::Preferences p) : prefs_(std::move(p)) {}
  Result<preferences::Preferences> load(const Context&, int64_t) const override { return prefs_; }

 private:
  preferences::Preferences prefs_;
};

// A 10 s capture with two sound tracks, English then French, as a tuner's
// transport stream is made.
class RecordingStart : public ::testing::Test {
 protected:
  // Encoding is the slow part, so the capture is made once and shared; the tests only read it and
  // keep their own files in work_.
  static void SetUpTestSuite() {
    shared_dir = new testing::TempDir();
    // The same audio input is mapped twice, so the two tracks differ only in their language tag
    // and place. A test can therefore tell which one was chosen by its stream index alone.
    const Status made = playback::lavfi::make_film(
        shared_dir->file("capture.ts"), 10,
        {"-map", "0:v", "-map", "1:a", "-map", "1:a", "-c:v", "libx264", "-c:a", "aac",
         "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=fra", "-f", "mpegts"});
    ASSERT_TRUE(made) << made.error().message();
  }
  static void TearDownTestSuite() {
    delete shared_dir;
    shared_dir = nullptr;
  }

  Services services(std::shared_ptr<const preferences::Reader> prefs = nullptr) {
    return Services{.manager = manager_, .prober = prober_, .preferences = std::move(prefs)};
  }

  // The path doubles as the id, which gives each file its own entry in probes_. The 30 s recorded
  // is the recorder's figure, not the 10 s the file holds: the start is worked out from it, so the
  // latest one is 30000 - 8000 = 22000 ms.
  RecordingFacts facts(std::string path) {
    return RecordingFacts{.id = path,
                          .path = path,
                          .recorded_ms = 30'000,
                          .growing = playback::Growing{.started_at = Time::from_unix(1000),
                                                       .ends_at = Time::from_unix(4600)},
                          .resume_ms = [this](const Context&) -> Result<int64_t> {
                            ++resume_reads_;
                            return 12'000;
                          },
                          .opener = [](const Context&, int64_t) -> Result<playback::GrowingInput> {
                            return fail(Error::internal("not read in these tests"));
                          }};
  }

  static testing::TempDir* shared_dir;
  // Declared before manager_, whose initializer takes a directory from it: members are built in
  // this order and destroyed in reverse.
  testing::TempDir work_;
  probe::Prober prober_;
  playback::Manager manager_{"ffmpeg",
                             work_.file("transcode"),
                             5min,
                             4,
                             log::Logger(nullptr),
                             hwdevice::default_caps("ffmpeg"),
                             playback::ManagerOptions{}};
  playback::TranscoderOff no_transcoder_;
  RecordingProbes probes_;
  int resume_reads_ = 0;
};
testing::TempDir* RecordingStart::shared_dir = nullptr;

// The decision of a growing capture: an HLS event play started clear of
// the recorded edge, with the recorder's place and window, and the
// person's sound choices applied as for any other play.
TEST_F(RecordingStart, DecidesAnEventPlayFromTheRecordersFactsAndThePersonsChoices) {
  preferences::Preferences prefs;
  // A two-letter code on purpose: it has to match the track tagged "fra".
  prefs.audio.languages = {"fr"};
  prefs.audio.dialogue_boost = "high";
  // Only "medium" and "high" are passed on as effects, so "off" must come out as an empty string
  // below.
  prefs.audio.reduce_loud_sounds = "off";
  const auto reader = std::make_shared<SetPreferences>(prefs);
  const std::string capture = shared_dir->file("capture.ts");

  struct Case {
    const char* name;
    std::optional<int64_t> start_ms;
    int64_t want_start_ms;
  };
  const Case cases[] = {
      {"from the start", std::nullopt, 0},
      {"inside what was captured", 5'000, 5'000},
      {"past the edge: 8 s before it", 600'000, 22'000},
      {"before the start: the start", -4'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    playback::Request req;
    req.profile.video_codecs = {"h264"};
    req.profile.audio_codecs = {"aac"};
    // The client could take the transport stream as it is, yet the decision must still be HLS,
    // because preparing the play clears this list.
    req.profile.containers = {"mpegts", "mp4"};
    req.start_ms = c.start_ms;
    req.play_id = "play-1";
    auto play = prepare_recording_play(Context{}, services(reader), probes_, access::Viewer{}, 7,
                                       facts(capture), req);
    ASSERT_TRUE(play) << play.error().message();
    const playback::Decision& d = play->decision;
    EXPECT_EQ(d.protocol, "hls");
    EXPECT_EQ(d.playlist, "event");
    EXPECT_EQ(d.mime_type, "application/vnd.apple.mpegurl");
    EXPECT_EQ(d.play_id, "play-1");
    EXPECT_EQ(d.start_ms, c.want_start_ms);
    EXPECT_EQ(d.duration_ms, 30'000);
    EXPECT_EQ(d.resume_ms, 12'000);
    ASSERT_TRUE(d.growing);
    EXPECT_EQ(d.growing->ends_at, Time::from_unix(4600));
    // French, the person's language, over the file's first (English) track.
    ASSERT_EQ(prober_.probe(Context{}, capture)->audio.size(), 2u);
    EXPECT_EQ(d.audio.index, prober_.probe(Context{}, capture)->audio[1].index);
    EXPECT_FALSE(d.reasons.empty());
    ASSERT_TRUE(d.audio.effects);
    EXPECT_EQ(d.audio.effects->dialogue, "high");
    EXPECT_EQ(d.audio.effects->loudness, "");
    // The session the play asks for reads the capture as it grows.
    EXPECT_EQ(play->spec.user_id, 7);
    EXPECT_TRUE(play->spec.growing);
  }
  // One read for each of the four cases.
  EXPECT_EQ(resume_reads_, 4);
}

// What a play of a capture refuses before it decides anything, the
// person's place not read.
TEST_F(RecordingStart, RefusesWithoutATranscoderOrACaptureItCanRead) {
  const std::string empty = work_.file("empty.ts");
  // Seven bytes, less than one 188-byte packet, so the size check refuses it before any probe. The
  // 4096 bytes of noise below pass that check, and it is the probe that fails on them.
  std::ofstream(empty) << "not yet";
  const std::string noise = work_.file("noise.ts");
  std::ofstream(noise) << std::string(4096, 'x');

  struct Case {
    const char* name;
    Services d;
    std::string path;
    const Sentinel* want;
  };
  // The first two cases use the good capture, so only the absent service can explain their
  // refusal.
  const Case cases[] = {
      {"no transcoder", Services{.manager = no_transcoder_, .prober = prober_},
       shared_dir->file("capture.ts"), &kNoTranscoder},
      {"no prober", Services{.manager = manager_}, shared_dir->file("capture.ts"), &kNoTranscoder},
      {"not one packet written yet", services(), empty, &kRecordingStarting},
      {"no file yet", services(), work_.file("missing.ts"), &kRecordingStarting},
      {"nothing a probe can read", services(), noise, &kRecordingNotReady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto play = prepare_recording_play(Context{}, c.d, probes_, access::Viewer{}, 7, facts(c.path),
                                       playback::Request{});
    ASSERT_FALSE(play);
    EXPECT_TRUE(play.error().is(*c.want)) << play.error().message();
  }
  // The place is read after the decision, which none of these cases reaches.
  EXPECT_EQ(resume_reads_, 0);
}

}  // namespace
}  // namespace vc::playstart
