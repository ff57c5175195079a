/*
 * Runs the playback manager and the stored capability file against shell scripts that take
 * FFmpeg's place. The detection tests share one course: start a detection while the script is
 * held, look at what the manager serves meanwhile, write the release file, wait for a log message,
 * then look at the final record. Log messages are the only signal that background work has got
 * somewhere, so their exact text matters here. Destroying a manager waits for its detections,
 * which makes log counts taken afterwards final. The remaining tests count first-picture listings
 * with the real FFmpeg, and pin down the file key and the JSON form.
 */
#include "playback/sessions/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/io.h"
#include "base/json.h"
#include "hwdevice/caps_file.h"
#include "playback/container/lavfi_testing.h"
#include "playback/keyframes/keyframes_near.h"
#include "probe/probe.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

using namespace std::chrono_literals;

// Keeps every record's message so tests can wait for one.
class Lines final : public log::Handler {
 public:
  bool enabled(int) const override { return true; }
  void handle(const log::Record& r) override {
    std::lock_guard lock(mu_);
    messages_.push_back(r.message);
    cv_.notify_all();
  }
  // Compares whole messages, so counting "transcoder" leaves out "transcoder speed on the
  // processor" and the line about the last detection.
  int count(std::string_view message) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(messages_.begin(), messages_.end(), message));
  }
  // Waits (bounded, so a broken build fails instead of hanging) for the
  // n-th record with the message.
  bool wait_for(std::string_view message, int n = 1) {
    // The condition is checked before the first sleep, so a record logged before the call counts
    // too. n is a total since the handler was made, not a number of new records.
    std::unique_lock lock(mu_);
    return cv_.wait_for(
        lock, 60s, [&] { return std::count(messages_.begin(), messages_.end(), message) >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

// A stand-in FFmpeg that answers -version at once and holds every other
// run until the test writes the release file.
class HeldFfmpeg {
 public:
  HeldFfmpeg() : path_(dir_.file("ffmpeg")), release_(dir_.file("release")) {
    // The for loop leaves the last argument, the output path, in $last. -version is answered
    // before the wait loop, so a key for the capability file can be made while everything else is
    // held. In the second case the first matching pattern wins: a run with both matroska and
    // -progress only writes its output. The two progress reports differ by 230 frames and come
    // about 0.2 s apart, which gives a measured speed above zero.
    std::string script = R"(#!/bin/sh
for a in "$@"; do last="$a"; done
case "$*" in *-version*) echo 'ffmpeg version 5.1-test'; echo 'built with tests'; exit 0 ;; esac
while [ ! -e ')" + release_ +
                         R"(' ]; do sleep 0.02; done
case "$*" in
  *-encoders*) echo ' V..... libx264 H.264' ;;
  *-filters*) echo ' ... zscale tonemap alimiter ...' ;;
  *matroska*) printf 'x' > "$last" ;;
  *-progress*) printf 'frame=10\nprogress=continue\n'; sleep 0.2; printf 'frame=240\nprogress=end\n' ;;
esac
exit 0
)";
    // EXPECT, because the fatal ASSERT macros can't be used in a constructor. The script needs its
    // execute bits to be run as a program.
    EXPECT_TRUE(io::write_file_atomic(path_, script, 0755));
  }
  // Only the file's existence is tested, so its content can stay empty. Runs stay released until
  // the file is removed again.
  void release() { EXPECT_TRUE(io::write_file_atomic(release_, "")); }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return dir_.file(name); }

 private:
  // Must stay declared before the two paths: members are initialised in declaration order and both
  // are built from it.
  testing::TempDir dir_;
  std::string path_;
  std::string release_;
};

struct Fixture {
  // Tests declare their manager after the fixture, so it is destroyed first, while the script and
  // its directory still exist.
  HeldFfmpeg ff;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  // A limit of 0 means automatic and leads to a speed measurement; wait bounds how long
  // capabilities() blocks on a running detection.
  std::unique_ptr<Manager> manager(int64_t limit, Duration wait = 30s,
                                   hwdevice::Scanner adapters = {}) {
    // "given" is an encoder name no detection here produces, so a test can tell the initial record
    // from a provisional or detected one.
    return std::make_unique<Manager>(
        ff.path(), ff.file("transcode"), 5min, limit, log::Logger(lines),
        hwdevice::Capabilities{.encoder = "given"},
        ManagerOptions{.caps_wait = wait, .adapter_scanner = std::move(adapters)});
  }
};

TEST(Manager, ReadersBeforeAnyDetectionGetTheGivenRecord) {
  Fixture f;
  auto m = f.manager(4);
  EXPECT_EQ(m->capabilities().encoder, "given");
  EXPECT_FALSE(m->hardware_adapters());
  EXPECT_EQ(m->limit(), 4);
}

TEST(Manager, AnsweredCapsAreNoneOnlyWhileADetectionIsAwaited) {
  Fixture f;
  auto m = f.manager(4);
  ASSERT_TRUE(m->answered_caps());
  EXPECT_EQ(m->answered_caps()->encoder, "given");
  m->detect_on_device_in_background("software", std::nullopt, f.ff.file("transcoder.json"));
  // No race here: the detection can't finish until the script is released.
  EXPECT_FALSE(m->answered_caps());
  EXPECT_EQ(m->current_caps().encoder, "libx264");  // the provisional record meanwhile
  f.ff.release();
  ASSERT_TRUE(f.lines->wait_for("transcoder"));
  // Read straight after the log line, so the manager must set the record before it logs
  // "transcoder".
  ASSERT_TRUE(m->answered_caps());
  EXPECT_EQ(m->answered_caps()->encoders, std::vector<std::string>{"libx264"});
}

TEST(Manager, SlowDetectionGivesSoftwareDefaultsAfterTheWait) {
  Fixture f;
  auto m = f.manager(4, 50ms);
  m->detect_on_device_in_background("software", std::nullopt, f.ff.file("transcoder.json"));
  // Blocks for the 50 ms wait, then falls back, since the script is still held.
  hwdevice::Capabilities caps = m->capabilities();
  EXPECT_EQ(caps.encoder, "libx264");
  // The empty list is what tells the defaults from the detected record; both name libx264 as the
  // encoder.
  EXPECT_TRUE(caps.encoders.empty());
  EXPECT_EQ(caps.max_height, 1080);
  EXPECT_EQ(f.lines->count("encoder detection is taking long; using software defaults meanwhile"),
            1);
  f.ff.release();
  ASSERT_TRUE(f.lines->wait_for("transcoder"));
  EXPECT_EQ(m->capabilities().encoders, std::vector<std::string>{"libx264"});
}

TEST(Manager, OnlyTheNewestDetectionSetsLogsAndStores) {
  Fixture f;
  auto m = f.manager(4, 30s, [](const Context&) {
    return hwdevice::Inventory{.supported = true,
                               .adapters = {{.namespace_ = "cuda", .name = "GPU"}}};
  });
  std::string file = f.ff.file("transcoder.json");
  m->detect_on_device_in_background("nvenc", std::nullopt, file);
  m->set_hardware_preference_in_background("qsv", std::nullopt);
  m->set_hardware_preference_in_background("software", std::nullopt);
  // All three detections are started while the script is held, so the first two are already
  // superseded when any of them can finish.
  f.ff.release();
  ASSERT_TRUE(f.lines->wait_for("transcoder"));
  m.reset();  // waits for every detection
  EXPECT_EQ(f.lines->count("transcoder"), 1);
  auto key = hwdevice::caps_key_for_device(Context{}, f.ff.path(), "software", std::nullopt);
  // A zero key never matches a stored record, so the two loads below would say nothing about which
  // detection was stored.
  ASSERT_FALSE(key.zero());
  EXPECT_TRUE(hwdevice::load_caps(file, key));  // the later detection kept the start-up path
  auto stale = hwdevice::caps_key_for_device(Context{}, f.ff.path(), "nvenc", std::nullopt);
  EXPECT_FALSE(hwdevice::load_caps(file, stale));
}

TEST(Manager, StoredRecordServedAtOnceAndSpeedCarriedOver) {
  Fixture f;
  std::string file = f.ff.file("transcoder.json");
  {
    auto first = f.manager(0);  // automatic limit: the processor is measured
    first->detect_on_device_in_background("software", std::nullopt, file);
    f.ff.release();
    ASSERT_TRUE(f.lines->wait_for("transcoder speed on the processor"));
    hwdevice::Capabilities caps = first->capabilities();
    EXPECT_GT(caps.speed1080, 0);
    EXPECT_GE(first->limit(), 1);
    EXPECT_LE(first->limit(), 8);
  }
  // Holds the script again. The first manager is gone by now, so none of its runs can get stuck on
  // this.
  ASSERT_TRUE(std::filesystem::remove(f.ff.file("release")));
  auto second = f.manager(0);
  second->detect_on_device_in_background("software", std::nullopt, file);
  // The probe is held; the stored record arrives after the -version run.
  ASSERT_TRUE(f.lines->wait_for("transcoder (from last detection; detecting again)"));
  hwdevice::Capabilities stored = second->capabilities();
  EXPECT_EQ(stored.encoders, std::vector<std::string>{"libx264"});
  EXPECT_GT(stored.speed1080, 0);
  f.ff.release();
  // Both managers log to the same handler: the first one's "transcoder" is number one, so the
  // second detection's is number two.
  ASSERT_TRUE(f.lines->wait_for("transcoder", 2));
  second.reset();
  // Still 1 after two detections with an automatic limit: the second took the speed from the
  // stored record instead of measuring again.
  EXPECT_EQ(f.lines->count("transcoder speed on the processor"), 1);
}

TEST(Manager, FixedLimitNeverMeasures) {
  Fixture f;
  auto m = f.manager(3);
  m->detect_on_device_in_background("software", std::nullopt, f.ff.file("transcoder.json"));
  f.ff.release();
  ASSERT_TRUE(f.lines->wait_for("transcoder"));
  // Waits for the detection to end, so a measurement begun after the "transcoder" line would show
  // up in the count.
  m.reset();
  EXPECT_EQ(f.lines->count("transcoder speed on the processor"), 0);
}

// A converted play from the start asks FFmpeg for the first picture its
// run is given once per file version and sound track: a play started
// again asks it nothing (each start re-ran that listing, some 100 to 200 ms
// before its first segment), and a file changed under the same name is
// asked again.
TEST(Manager, AConvertedPlayFromTheStartAsksItsFirstPictureOncePerFileVersion) {
  testing::TempDir bin, media, work;
  const std::string listings = bin.file("listings");
  // The real FFmpeg, each first-picture listing counted.
  const std::string ffmpeg = bin.file("ffmpeg");
  // Spaces around $* let the pattern match whole arguments at either end. The options must appear
  // in exactly this order; if the manager's command changes, nothing is counted and the first step
  // fails with 0. The exec finds the real ffmpeg through PATH, where this script's directory is
  // not added, so it doesn't call itself.
  ASSERT_TRUE(io::write_file_atomic(ffmpeg,
                                    "#!/bin/sh\n"
                                    "case \" $* \" in *\" -enc_time_base:v -1 -copyts "
                                    "-start_at_zero -frames:v 1 \"*) echo x >> '" +
                                        listings +
                                        "';; esac\n"
                                        "exec ffmpeg \"$@\"\n",
                                    0755));
  // The file doesn't exist before the first listing, which reads as 0.
  auto listed = [&] {
    auto text = io::read_file(listings);
    return text ? std::count(text->begin(), text->end(), '\n') : 0;
  };
  const std::string film = media.file("film.mkv");
  auto make = [&](int seconds) {
    // -y overwrites the film under the same name, so a different length makes a new version of the
    // same path.
    Status st = lavfi::make_with_ffmpeg(film, {"-y",
                                               "-f",
                                               "lavfi",
                                               "-i",
                                               "testsrc2=size=160x90:rate=24",
                                               "-f",
                                               "lavfi",
                                               "-i",
                                               "sine=frequency=440:sample_rate=48000",
                                               "-t",
                                               std::to_string(seconds),
                                               "-c:v",
                                               "libx264",
                                               "-preset",
                                               "ultrafast",
                                               "-g",
                                               "24",
                                               "-pix_fmt",
                                               "yuv420p",
                                               "-c:a",
                                               "aac"});
    ASSERT_TRUE(st) << st.error().message();
  };
  make(6);
  hwdevice::Capabilities caps = hwdevice::default_caps(ffmpeg);
  // The default record lists no encoders, and no detection runs in this test to fill them in.
  caps.encoders = {"libx264"};
  Manager m(ffmpeg, work.path(), 60s, 4, log::Logger(std::make_shared<Lines>()), caps,
            ManagerOptions{.resources = {.event_ahead = 8s,
                                         .event_keep_behind = 0s,
                                         .free = [](const std::string&) -> Result<uint64_t> {
                                           return uint64_t{1} << 40;
                                         }}});
  probe::Prober prober;
  // Shared by all plays, while each play gets a new finder built on it.
  NearKeyframes memo;
  auto play = [&] {
    Spec spec{
        .file_id = 1,
        .play_id = "play",
        .user_id = 1,
        .path = film,
        .mode = Mode::Transcode,
        .video = {.codec = "h264", .width = 160, .height = 90},
        .audio = {
            .index = 1, .codec = "aac", .channels = 2, .bitrate = 128000, .source_rate = 48000}};
    spec.keyframes = new_keyframe_finder(prober, film, std::nullopt, &memo);
    auto s = m.start(Context{}, spec);
    ASSERT_TRUE(s) << s.error().message();
    // Ends the session so that the next step, with the same ids, has to start one again.
    m.stop((*s)->id);
  };
  struct Step {
    const char* name;
    int remake_seconds;  // 0: the same file
    int64_t listed;      // first-picture listings after the play
  };
  // Counts are running totals and the order matters: 1 after the first play, still 1 after the
  // repeat, 2 once the 6 s film is replaced by a 7 s one.
  const Step steps[] = {
      {"the first play", 0, 1}, {"started again", 0, 1}, {"the file changed", 7, 2}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // An ASSERT inside a lambda only returns from the lambda; this wrapper makes its failure end
    // the test.
    if (step.remake_seconds > 0) ASSERT_NO_FATAL_FAILURE(make(step.remake_seconds));
    ASSERT_NO_FATAL_FAILURE(play());
    EXPECT_EQ(listed(), step.listed);
  }
  // The prober and memo are destroyed before the manager, so sessions are ended while both still
  // exist.
  m.stop_all();
}

TEST(CapsFile, KeyComparedWholeAndWritesAtomically) {
  // Never released: making a key only needs the -version run.
  HeldFfmpeg ff;
  std::string file = ff.file("transcoder.json");
  hwdevice::CapsKey key = hwdevice::caps_key_for_device(Context{}, ff.path(), "auto", 1);
  ASSERT_FALSE(key.zero());
  // Just the first line of the -version output; "built with tests" is dropped.
  EXPECT_EQ(key.version, "ffmpeg version 5.1-test");
  // Pinned on purpose: a new revision makes stored records unusable, and the altered value tried
  // below must stay different from it.
  EXPECT_EQ(key.revision, 6);
  EXPECT_EQ(key.device, 1);
  EXPECT_EQ(key.path, ff.path());
  EXPECT_GT(key.cpus, 0);

  hwdevice::Capabilities caps = hwdevice::default_caps("ffmpeg");
  caps.encoders = {"libx264"};
  caps.zscale = true;
  // 55.5 has an exact binary form, so the equality check after the round trip is sound.
  caps.speed1080 = 55.5;
  caps.audio.no_dialogue_enhance = true;
  caps.diagnostics = {{.encoder = "libx264", .stage = "1080p-pipeline", .ok = true, .fps = 55.5}};
  hwdevice::store_caps(file, key, caps);
  auto back = hwdevice::load_caps(file, key);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, caps);
  std::string text = *io::read_file(file);
  EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
  EXPECT_THAT(text, ::testing::HasSubstr(R"("audioFilters":{"noDialogueEnhance":true})"));

  // Returns true when the record still loads under a copy of the key with one field altered, so
  // false means the difference was noticed. Each call starts from the original key.
  auto changed = [&](auto mutate) {
    hwdevice::CapsKey k = key;
    mutate(k);
    return hwdevice::load_caps(file, k).has_value();
  };
  EXPECT_FALSE(changed([](hwdevice::CapsKey& k) { k.revision = 5; }));
  EXPECT_FALSE(changed([](hwdevice::CapsKey& k) { k.device = -1; }));
  EXPECT_FALSE(changed([](hwdevice::CapsKey& k) { k.path += "x"; }));
  EXPECT_FALSE(changed([](hwdevice::CapsKey& k) { k.size += 1; }));
  EXPECT_FALSE(changed([](hwdevice::CapsKey& k) { k.mod_time += 1; }));
  EXPECT_FALSE(changed([](hwdevice::CapsKey& k) { k.version += " "; }));
  EXPECT_FALSE(changed([](hwdevice::CapsKey& k) { k.pref = "software"; }));
  EXPECT_FALSE(changed([](hwdevice::CapsKey& k) { k.cpus += 1; }));
  EXPECT_FALSE(hwdevice::load_caps(file, hwdevice::CapsKey{}));

  // A record whose encoder is empty is ignored; null encoders read as [].
  std::string stored = text;
  // 22 is the length of "encoders":["libx264"] with its quotes and brackets; change both together.
  stored.replace(stored.find(R"("encoders":["libx264"])"), 22, R"("encoders":null)");
  ASSERT_TRUE(io::write_file_atomic(file, stored));
  ASSERT_TRUE(hwdevice::load_caps(file, key));
  EXPECT_TRUE(hwdevice::load_caps(file, key)->encoders.empty());

  // A failed write leaves the old file and no temporary one.
  std::filesystem::create_directory(ff.file("dir.json"));
  hwdevice::store_caps(ff.file("dir.json"), key, caps);
  for (const auto& e : std::filesystem::directory_iterator(ff.file("")))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  hwdevice::store_caps(ff.file("zero.json"), hwdevice::CapsKey{}, caps);
  EXPECT_FALSE(std::filesystem::exists(ff.file("zero.json")));
  // Without a program to run there is no key, and a zero key is neither stored nor loaded.
  EXPECT_TRUE(
      hwdevice::caps_key_for_device(Context{}, ff.file("missing"), "", std::nullopt).zero());
}

TEST(Capabilities, JsonForm) {
  hwdevice::Capabilities caps = hwdevice::default_caps("ffmpeg");
  caps.device = -1;
  caps.speed1080 = 10;
  caps.zscale = true;
  // speed1080 and zscale are set above but absent here: this form leaves them out, though the
  // stored file keeps both. Device -1 is written as it stands.
  EXPECT_EQ(json::encode(caps),
            R"({"ffmpeg":"ffmpeg","encoders":[],"encoder":"libx264","hwaccel":"software",)"
            R"("maxHeight":1080,"device":-1,"gpuFilters":false,"toneMap":false,"libass":false,)"
            R"("overlay":false,"detected":"0001-01-01T00:00:00Z","doviToneMap":false})");
  Fixture f;
  auto m = std::make_unique<Manager>("ffmpeg", "", 1min, 2, log::Logger(f.lines), caps);
  EXPECT_FALSE(m->current_caps().device);  // -1 is handed out as absent
}

}  // namespace
}  // namespace vc::playback
