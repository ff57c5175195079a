/*
 * Checks the kept readers at two levels. The first tests drive the list and a single source
 * directly, with a stub reader and a counter of opens, so they need no media and can pass any time
 * they like to the idle check. The last one plays real encoded files through a manager whose
 * ffmpeg is a script that notes each run, so the number of runs shows whether an init was made or
 * reused. Byte and packet comparisons then show that what was served belongs to the right version
 * of the file.
 */
#include "playback/packaging/packaged_sources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <sstream>

#include "base/io.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/session_testing.h"
#include "playback/vod/vod.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

using namespace std::chrono_literals;

// A reader with no keyframes and no fragments, enough where only the identity and lifetime of a
// reader matter.
class NoFrames final : public PkgReader {
 public:
  Result<std::vector<PkgFragment>> fragments(int, int) override {
    return std::vector<PkgFragment>{};
  }
  const std::vector<int64_t>& keyframes() const override { return keys_; }
  std::pair<int64_t, int64_t> scales() const override { return {1000, 0}; }

 private:
  std::vector<int64_t> keys_;
};

// Follows one path through its versions with room for three entries, then fills the list with
// other paths to see which entry is let go.
TEST(PackagedSources, KeepsOneReaderAFileVersionAndOnlyTheLatestFew) {
  PackagedSources sources(3);
  int opens = 0;
  PackagedSources::Open open = [&]() -> Result<std::unique_ptr<PkgReader>> {
    ++opens;
    return std::unique_ptr<PkgReader>(std::make_unique<NoFrames>());
  };
  PackagedSourceKey a{.path = "/m/a.mp4",
                      .size = 10,
                      .mtime_ns = 1,
                      .stream = 1,
                      .video_codec = "h264",
                      .sound_codec = "aac"};
  auto first = sources.find(a, open);
  ASSERT_TRUE(first);
  auto again = sources.find(a, open);
  ASSERT_TRUE(again);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(*first, *again) << "the same version's reader is shared";

  // Only the stream differs here. Entries are dropped for another size or modification time of the
  // same path, so this one lives beside the first.
  PackagedSourceKey other_sound = a;
  other_sound.stream = 2;
  ASSERT_TRUE(sources.find(other_sound, open));
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(sources.size(), 2u) << "another stream of the same version is an entry of its own";

  struct Case {
    const char* name;
    int64_t size, mtime_ns;
  };
  // Each case changes one thing against the entry kept just before it: (10, 1) becomes (10, 2),
  // then (11, 2). The first also has to clear both sound streams' entries, which is why the size
  // falls from 2 to 1.
  const Case versions[] = {{"a new modification time", 10, 2}, {"a new size", 11, 2}};
  for (const auto& c : versions) {
    SCOPED_TRACE(c.name);
    int before = opens;
    PackagedSourceKey changed = a;
    changed.size = c.size;
    changed.mtime_ns = c.mtime_ns;
    auto fresh = sources.find(changed, open);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(opens, before + 1);
    // The test still holds the first source, so its address can't be reused by the new one and the
    // comparison of pointers means something.
    EXPECT_NE(*fresh, *first);
    EXPECT_EQ(sources.size(), 1u) << "the older versions of the file are dropped";
    // The new version becomes the baseline, so the next case differs from it in size alone.
    a = changed;
  }

  auto broken = sources.find({.path = "/m/broken.mkv"}, []() -> Result<std::unique_ptr<PkgReader>> {
    return fail(Error::invalid("mkv: no Cues"));
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "mkv: no Cues");
  EXPECT_EQ(sources.size(), 1u);

  // The least recently used entry goes first.
  for (const char* p : {"/m/b.mp4", "/m/c.mp4", "/m/d.mp4"})
    ASSERT_TRUE(sources.find({.path = p}, open));
  // Four entries met a limit of three: the list is now d, c, b, and the last version of a.mp4 has
  // gone.
  EXPECT_EQ(sources.size(), 3u);
  int before = opens;
  // A hit opens nothing and moves c to the front, leaving b as the oldest; asking for a again then
  // costs an open.
  ASSERT_TRUE(sources.find({.path = "/m/c.mp4"}, open));
  EXPECT_EQ(opens, before);
  ASSERT_TRUE(sources.find(a, open));
  EXPECT_EQ(opens, before + 1) << "the oldest entry was let go";
}

// A kept reader no play holds goes after ten minutes of housekeeping
// passes; one a play holds, or finds again, stays.
TEST(PackagedSources, AnEntryNoPlayHoldsGoesAfterItsIdleTime) {
  PackagedSources sources;
  PackagedSources::Open open = []() -> Result<std::unique_ptr<PkgReader>> {
    return std::unique_ptr<PkgReader>(std::make_unique<NoFrames>());
  };
  const Time t0 = Time::from_unix(1'800'000'000);
  // This result keeps its pointer, so the entry counts as held. The two results below are
  // temporaries that let go at the end of their statements.
  auto held = sources.find({.path = "/m/held.mp4"}, open);
  ASSERT_TRUE(held);
  ASSERT_TRUE(sources.find({.path = "/m/left.mp4"}, open));
  ASSERT_TRUE(sources.find({.path = "/m/found.mp4"}, open));
  // The first pass can't drop anything: it only marks the two unheld entries with t0.
  EXPECT_EQ(sources.drop_idle(t0), 0u);
  EXPECT_EQ(sources.drop_idle(t0.add(std::chrono::minutes(9))), 0u);
  // Found again just before its time: its ten minutes start over.
  ASSERT_TRUE(sources.find({.path = "/m/found.mp4"}, open));
  // The entry left alone has been marked for exactly ten minutes and goes. The one found again
  // lost its mark in find, so this pass marks it anew, at minute 10.
  EXPECT_EQ(sources.drop_idle(t0.add(PackagedSources::kIdle)), 1u) << "the one left unheld";
  EXPECT_EQ(sources.size(), 2u);
  // Marked at minute 10 and looked at in minute 25, the found entry is 15 minutes idle.
  EXPECT_EQ(sources.drop_idle(t0.add(std::chrono::minutes(25))), 1u) << "the one found again";
  EXPECT_EQ(sources.size(), 1u) << "the held one stays";
  held->reset();  // its play ended
  // The release itself sets no mark; this pass does, at minute 26, so the entry goes at minute 36
  // and not before.
  EXPECT_EQ(sources.drop_idle(t0.add(std::chrono::minutes(26))), 0u);
  EXPECT_EQ(sources.drop_idle(t0.add(std::chrono::minutes(36))), 1u);
  EXPECT_EQ(sources.size(), 0u);
}

// Repeating the same pair is accepted, as every play with the same edit does, while another pair
// is refused. Inits are looked up by the exact command text, so one more argument is a miss.
TEST(PackagedSources, AReaderTakesOneDecodeDelayAndKeepsInitsByCommandLine) {
  PackagedSource s(std::make_shared<NoFrames>());
  EXPECT_TRUE(s.claim_delay(2002, 24000));
  EXPECT_TRUE(s.claim_delay(2002, 24000));
  EXPECT_FALSE(s.claim_delay(1001, 24000)) << "a play with another edit reads its own reader";
  EXPECT_FALSE(s.init("ffmpeg -i a"));
  s.keep_init("ffmpeg -i a", Fmp4Init{.served = "init", .video = 1, .audio = 2});
  auto kept = s.init("ffmpeg -i a");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->served, "init");
  EXPECT_FALSE(s.init("ffmpeg -i a -ac 2"));
}

// ---- through the manager ----

struct Film {
  std::string path;
  std::shared_ptr<VodOptions> vod;
};

// A 14 s 24 fps H.264 + AAC file with a keyframe every gop frames, coded
// with field pictures where fields is set.
Film make_film(const std::string& path, int gop, bool fields = false) {
  // Equal maximum and minimum keyframe distances, with scene cut detection off, make the spacing
  // regular: a gop of 48 at 24 fps gives a keyframe every 2 s.
  std::vector<std::string> args{"-c:v",
                                "libx264",
                                "-preset",
                                "veryfast",
                                "-g",
                                std::to_string(gop),
                                "-keyint_min",
                                std::to_string(gop),
                                "-sc_threshold",
                                "0",
                                "-pix_fmt",
                                "yuv420p",
                                "-c:a",
                                "aac"};
  if (fields)
    args.insert(args.end(), {"-vf", "scale=160:96", "-flags", "+ildct+ilme", "-top", "1"});
  make_lavfi_film(path, 14, args);
  FilmFacts facts = film_facts(path);
  Film f{.path = path, .vod = std::make_shared<VodOptions>()};
  f.vod->keyframes = std::move(facts.keyframes);
  f.vod->duration_ms = facts.duration_ms;
  f.vod->frame_rate = 24;
  return f;
}

// Video and sound are both copied, in codecs the packager accepts, so no sound run adds to the
// count of FFmpeg runs. Only the play id tells two plays of a film apart.
Spec film_spec(const Film& f, std::string play_id) {
  return {.file_id = 1,
          .play_id = std::move(play_id),
          .user_id = 1,
          .path = f.path,
          .mode = Mode::Remux,
          .video = {.codec = "h264", .copy = true},
          .audio = {.index = 1, .codec = "aac", .copy = true},
          .vod = f.vod};
}

// The video packets' sizes and key flags, in order.
std::string video_packets(const std::string& file) {
  // Timestamps are left out of the comparison because the served ones are shifted from the file's.
  return ffprobe_out({"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=size,flags",
                      "-of", "csv", file});
}

// The manager is declared last and so destroyed first, while the directories it works in still
// exist; the destructor stops its plays before that.
struct Plays {
  Plays() {
    // FFmpeg, each run noted: a packaged copy play runs it only for its init.
    ffmpeg = bin.file("ffmpeg");
    // The script adds one line to "runs" and then becomes the real ffmpeg with the same arguments,
    // so output and exit status are the real ones.
    EXPECT_TRUE(io::write_file_atomic(
        ffmpeg, "#!/bin/sh\necho run >> '" + bin.file("runs") + "'\nexec ffmpeg \"$@\"\n", 0755));
    hwdevice::Capabilities caps = hwdevice::default_caps("ffmpeg");
    m = std::make_unique<Manager>(
        ffmpeg, dir.path(), 60s, 4, testing::LogRecorder::make().first, caps,
        ManagerOptions{.resources = {.free = [](const std::string&) -> Result<uint64_t> {
                         return uint64_t{1} << 40;
                       }}});
  }
  ~Plays() { m->stop_all(); }
  // A file that can't be read counts as no runs, which is the state before the first one.
  int runs() const {
    auto text = io::read_file(bin.file("runs"));
    return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
  }
  // The whole play, init and every segment, written to a file; the play is
  // stopped after.
  std::string play(const Spec& spec, const std::string& out) {
    // Failures are noted with EXPECT and the function goes on or returns early, since the fatal
    // ASSERT macros can't be used in a function that returns a value.
    auto s = m->start(Context{}, spec);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return "";
    EXPECT_TRUE((*s)->vod()->packaged());
    auto init = (*s)->vod_file(Context{}, "init.mp4");
    EXPECT_TRUE(init) << init.error().message();
    std::string all = init ? init->first : "";
    for (int64_t i = 0; i < (*s)->segments(); ++i) {
      auto seg = (*s)->vod_file(Context{}, fmt::format("v{:05}.m4s", i));
      EXPECT_TRUE(seg) << i << ": " << seg.error().message();
      if (seg) all += seg->first;
    }
    EXPECT_TRUE((*s)->vod()->packaged()) << "no segment dropped the packager";
    m->stop((*s)->id);
    EXPECT_TRUE(io::write_file_atomic(out, all));
    return all;
  }
  testing::TempDir bin, dir;
  std::string ffmpeg;
  std::unique_ptr<Manager> m;
};

TEST(PackagedPlay, ALaterPlayOfTheFileVersionTakesTheReaderAndInitOfTheFirst) {
  testing::TempDir media, out;
  // Field pictures take the play's init from a run, which the stand-in
  // counts (the server writes other H.264 and AAC plays' itself).
  Film film = make_film(media.file("film.mkv"), 48, true);
  Plays p;
  std::string first = p.play(film_spec(film, "one"), out.file("one.mp4"));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(p.runs(), 1);
  std::string second = p.play(film_spec(film, "two"), out.file("two.mp4"));
  EXPECT_EQ(p.runs(), 1) << "the second play made no init of its own";
  EXPECT_EQ(second, first) << "and serves the same bytes";

  // A new version of the file is read anew: first only touched, then
  // written again with keyframes every 1.25 s, where the first version's
  // reader has none at the new segment starts.
  struct Case {
    const char* name;
    int gop;  // 0: the same bytes, a new modification time
  };
  const Case cases[] = {{"touched", 0}, {"written again", 30}};
  int runs = p.runs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.gop == 0) {
      // The access time is left as it is and only the modification time moves. Path, size and
      // bytes stay the same, so the key's mtime_ns alone has to tell the versions apart.
      struct timespec times[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, film.path.c_str(), times, 0), 0);
    } else {
      Film other = make_film(media.file("other.mkv"), c.gop, true);
      // The rename puts the new file at the old path. Its keyframe list has to come along, because
      // the segment bounds must match the keyframes of the file being read.
      ASSERT_EQ(std::rename(other.path.c_str(), film.path.c_str()), 0);
      film.vod = other.vod;
    }
    std::string played = out.file(fmt::format("{}.mp4", c.gop));
    std::string bytes = p.play(film_spec(film, c.name), played);
    EXPECT_EQ(p.runs(), ++runs) << "the new version's init is made again";
    // Sizes and key flags that agree packet by packet show the frames were cut by the current
    // file's tables, not by those of the version before.
    EXPECT_EQ(video_packets(played), video_packets(film.path));
  }
}

}  // namespace
}  // namespace vc::playback
