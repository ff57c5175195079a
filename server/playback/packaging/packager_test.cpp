#include "playback/packaging/packager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "playback/container/fmp4_testing.h"
#include "playback/container/mp4_reader.h"
#include "playback/keyframes/keyframes.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/session_testing.h"
#include "playback/vod/vod.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mp4test::be;
using mp4test::box;
using mp4test::full;

// ---- pure parts ----

TEST(Packager, MatchesSegmentStartsWithin25Milliseconds) {
  const std::vector<int64_t> keys{0, 2'000'000, 4'000'000, 6'000'000};
  struct Case {
    const char* name;
    std::vector<int64_t> bounds;
    std::vector<int> want;
    const char* err;
  };
  const Case cases[] = {
      {"on the keyframes", {0, 4'000'000, 8'000'000}, {0, 2, 4}, nullptr},
      {"exactly 25 ms away", {0, 2'025'000, 8'000'000}, {0, 1, 4}, nullptr},
      {"25.001 ms away",
       {0, 4'025'001, 8'000'000},
       {},
       "segment 1 starts at 4025001 µs, where the file has no sync sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = match_bounds(keys, c.bounds);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Packager, ServedTimesRoundLikeFFmpeg) {
  struct Case {
    const char* name;
    int64_t scale, reader_scale, ticks, want;
  };
  const Case cases[] = {
      {"a whole factor is exact", 12'288, 24, 5, 10 * 12'288 + 5 * 512},
      {"milliseconds on 12,288: 41 ms is 503.808 ticks", 12'288, 1000, 41, 122'880 + 504},
      {"half a tick rounds away from zero", 3, 2, 1, 30 + 2},
      {"and away from zero below it", 3, 2, -1, 30 - 2},
      {"a little under half rounds down", 12'800, 1000, 1, 128'000 + 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PkgTrack t{.id = 1, .scale = c.scale, .reader_scale = c.reader_scale, .start = c.scale * 10};
    EXPECT_EQ(t.served(c.ticks), c.want);
  }
}

// A 24 fps picture with two B-frames on a 12,288 clock: its decode and
// composition times move later by the reorder delay, so the keyframe
// decodes when it shows once the served edit takes the delay off again, and
// no offset goes negative (an unsigned trun); presentation times through
// that edit and durations stay.
TEST(Packager, MovesVideoTimesLaterByTheReorderDelay) {
  const std::vector<PkgSample> frames{
      {.dts = -2, .dur = 1, .cto = 2, .size = 10, .off = 100, .sync = true},
      {.dts = -1, .dur = 1, .cto = 3, .size = 11, .off = 110},
      {.dts = 0, .dur = 1, .cto = 1, .size = 12, .off = 121},
      {.dts = 1, .dur = 1, .cto = 1, .size = 13, .off = 133},
  };
  struct Case {
    const char* name;
    int64_t later;
    std::vector<int64_t> dts, cto;
  };
  const int64_t t0 = 10 * 12'288;
  const Case cases[] = {
      {"two frames later", 1024, {t0, t0 + 512, t0 + 1024, t0 + 1536}, {1024, 1536, 512, 512}},
      {"not moved", 0, {t0 - 1024, t0 - 512, t0, t0 + 512}, {1024, 1536, 512, 512}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PkgTrack track{
        .id = 1, .scale = 12'288, .reader_scale = 24, .start = t0, .decode_later = c.later};
    OwnedPart got = packaged_part(track, frames, true);
    ASSERT_EQ(got.part.samples.size(), frames.size());
    EXPECT_TRUE(got.tr->cto);
    EXPECT_FALSE(got.tr->signed_offsets);
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      const FragSample& smp = got.part.samples[i];
      EXPECT_EQ(smp.dts, c.dts[i]);
      EXPECT_EQ(static_cast<int32_t>(smp.cto), c.cto[i]);
      EXPECT_EQ(smp.dur, 512u);
      // Shown (through the served edit) where the file shows it, 10 s later.
      EXPECT_EQ(smp.dts + static_cast<int32_t>(smp.cto) - c.later,
                t0 + 512 * (frames[i].dts + frames[i].cto));
    }
  }
}

// On a millisecond reader clock a keyframe's offset of 83 ms rounds four
// ticks short of the init's two frames at 12288: the keyframe shows when it
// decodes rather than before, and the other frames keep their offsets, all
// lifted by the delay the served edit takes off.
TEST(Packager, NoKeyframePresentsBeforeItDecodes) {
  const std::vector<PkgSample> frames{
      {.dts = 0, .dur = 42, .cto = 83, .size = 10, .off = 100, .sync = true},
      {.dts = 42, .dur = 41, .cto = 125, .size = 11, .off = 110},
      {.dts = 83, .dur = 42, .cto = 0, .size = 12, .off = 121},
      {.dts = 125, .dur = 42, .cto = 41, .size = 13, .off = 133, .sync = true},
  };
  const int64_t t0 = 10 * 12'288;
  PkgTrack track{.id = 1, .scale = 12'288, .reader_scale = 1000, .start = t0, .decode_later = 1024};
  ASSERT_EQ(track.served(83) - track.served(0), 1020);  // four ticks short of 1024
  OwnedPart got = packaged_part(track, frames, true);
  ASSERT_EQ(got.part.samples.size(), frames.size());
  EXPECT_FALSE(got.tr->signed_offsets);
  struct Want {
    int32_t cto;
  };
  const Want want[] = {
      {1024},                                                         // lifted onto its decode time
      {static_cast<int32_t>(track.served(167) - track.served(42))},   // kept
      {static_cast<int32_t>(track.served(83) - track.served(83))},    // kept, a whole delay
      {static_cast<int32_t>(track.served(166) - track.served(125))},  // far short: kept
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const FragSample& smp = got.part.samples[i];
    EXPECT_EQ(smp.dts, track.served(frames[i].dts) + 1024);  // decode times never move
    EXPECT_EQ(static_cast<int32_t>(smp.cto), want[i].cto);
  }
}

TEST(Packager, ChecksTheVideoDecodesInOrder) {
  auto frag = [](std::vector<PkgSample> v) { return PkgFragment{.seq = 1, .video = std::move(v)}; };
  struct Case {
    const char* name;
    std::vector<PkgFragment> frags;
    const char* err;
  };
  const Case cases[] = {
      {"rising decode times",
       {frag({{.dts = -2, .dur = 1}, {.dts = -1, .dur = 1, .cto = 2}}),
        frag({{.dts = 0, .dur = 1}})},
       nullptr},
      {"a repeated decode time across fragments",
       {frag({{.dts = 5, .dur = 1}}), frag({{.dts = 5, .dur = 1}})},
       "a frame at 5 decodes out of order"},
      {"a duration of 0", {frag({{.dts = 1, .dur = 0}})}, "a frame at 1 decodes out of order"},
      {"a negative composition offset",
       {frag({{.dts = 7, .dur = 1, .cto = -1}})},
       "a frame at 7 decodes out of order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = check_video(c.frags);
    if (c.err) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
  }
}

std::string init_with(const std::string& entry) {
  std::string stsd = box("stsd", full(0, 0) + be(1) + entry);
  std::string trak = box("trak", box("mdia", box("minf", box("stbl", stsd))));
  return box("ftyp", "isom") + box("moov", trak);
}

TEST(Packager, InitWholeWantsEachEntrysConfigurationBox) {
  std::string visual(78, '\0');
  std::string sound_v1(28 + 16, '\0');
  sound_v1[9] = 1;  // version 1 at body+8
  struct Case {
    const char* name;
    std::string init;
    const char* err;
  };
  const Case cases[] = {
      {"avc1 with avcC", init_with(box("avc1", visual + box("avcC", "x"))), nullptr},
      {"avc1 without", init_with(box("avc1", visual + box("colr", "x"))),
       "the init segment's avc1 track has no avcC"},
      {"a version 1 mp4a with esds after its 16 more bytes",
       init_with(box("mp4a", sound_v1 + box("esds", "x"))), nullptr},
      {"a version 0 reading of the same entry finds no box",
       init_with(box("mp4a", std::string(28, '\0') + std::string(16, '\x7f') + box("esds", "x"))),
       "the init segment's mp4a track has no esds"},
      {"an entry the table doesn't know", init_with(box("vp09", visual)), nullptr},
      {"no stsd", box("moov", box("trak", box("mdia", box("minf", box("stbl", ""))))),
       "the init segment has a track without a sample description"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = init_whole(c.init);
    if (c.err) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
  }
}

// ---- files made by FFmpeg ----

struct Media {
  std::string path;
  int64_t duration_ms = 0;
  std::vector<int64_t> keyframes;  // µs, as the keyframe index gives them
  double fps = 0;
};

std::string run_out(const std::string& bin, const std::vector<std::string>& args) {
  io::StringWriter out;
  auto cmd = ffexec::command(Context{}, bin, args);
  cmd->Stdout = &out;
  Status st = cmd->run();
  EXPECT_TRUE(st) << st.error().message();
  return out.str();
}

Media make_media(const testing::TempDir& dir, const std::string& name, const std::string& rate,
                 std::vector<std::string> codec_args, int seconds = 14) {
  Media m;
  m.path = dir.file(name);
  Status st = lavfi::make_film(m.path, seconds, codec_args, rate);
  EXPECT_TRUE(st) << st.error().message();
  std::string csv = run_out(
      "ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                  "packet=pts_time,flags:format=start_time,duration", "-of", "csv", m.path});
  double start = 0, dur = 0;
  std::vector<double> keys;
  std::istringstream in(csv);
  std::string line;
  while (std::getline(in, line)) {
    auto f = split(line, ',');
    if (f[0] == "packet" && f.size() >= 3 && f[2].starts_with("K"))
      keys.push_back(std::atof(f[1].c_str()));
    if (f[0] == "format" && f.size() >= 3) {
      start = std::atof(f[1].c_str());
      dur = std::atof(f[2].c_str());
    }
  }
  std::sort(keys.begin(), keys.end());
  for (double k : keys) m.keyframes.push_back(static_cast<int64_t>((k - start) * 1e6));
  m.duration_ms = static_cast<int64_t>(dur * 1000);
  int num = 0, den = 1;
  if (auto slash = rate.find('/'); slash != std::string::npos) {
    num = std::atoi(rate.substr(0, slash).c_str());
    den = std::atoi(rate.substr(slash + 1).c_str());
  } else {
    num = std::atoi(rate.c_str());
  }
  m.fps = static_cast<double>(num) / den;
  return m;
}

const std::vector<std::string> kH264B{
    "-c:v",        "libx264", "-preset",       "veryfast", "-bf",      "2",       "-g",   "48",
    "-keyint_min", "48",      "-sc_threshold", "0",        "-pix_fmt", "yuv420p", "-c:a", "aac"};

// H.264 with field pictures (and AAC): the server leaves such a play's
// init to the run.
const std::vector<std::string> kH264Fields{
    "-c:v",     "libx264", "-preset",     "veryfast",     "-bf",           "2",
    "-g",       "48",      "-keyint_min", "48",           "-sc_threshold", "0",
    "-pix_fmt", "yuv420p", "-vf",         "scale=160:96", "-flags",        "+ildct+ilme",
    "-top",     "1",       "-c:a",        "aac"};

Spec copy_spec(const Media& m, std::string vcodec, std::string acodec) {
  auto vod = std::make_shared<VodOptions>();
  vod->duration_ms = m.duration_ms;
  vod->keyframes = m.keyframes;
  vod->frame_rate = m.fps;
  return {.file_id = 1,
          .play_id = "play",
          .user_id = 1,
          .path = m.path,
          .mode = Mode::Remux,
          .video = {.codec = std::move(vcodec), .copy = true},
          .audio = {.index = 1, .codec = std::move(acodec), .copy = true},
          .vod = vod};
}

TEST(Packager, RefusesPlaysOnlyFFmpegServesInTheirOrder) {
  testing::TempDir dir;
  Media m = make_media(dir, "a.mp4", "24", kH264B);
  std::string ts = dir.file("a.ts"), mkv = dir.file("a.MKV");
  fs::copy_file(m.path, ts);
  fs::copy_file(m.path, mkv);
  Spec ok = copy_spec(m, "h264", "aac");
  auto bounds = vod_bounds(*ok.vod, true);
  struct Case {
    const char* name;
    std::function<void(Spec&)> change;
    std::string err;
  };
  const Case cases[] = {
      {"converted video, also with a Dolby Vision strip",
       [](Spec& s) {
         s.video.copy = false;
         s.video.strip_dv = true;
       },
       "the video is converted"},
      {"a Dolby Vision strip on a growing file",
       [](Spec& s) {
         s.video.strip_dv = true;
         s.growing = [](const Context&, int64_t) -> Result<GrowingInput> { return GrowingInput{}; };
       },
       "the video's Dolby Vision is stripped"},
      {"a growing file that is a download",
       [](Spec& s) {
         s.growing = [](const Context&, int64_t) -> Result<GrowingInput> { return GrowingInput{}; };
         s.download = true;
       },
       "the file is still being written"},
      {"a rendition key", [](Spec& s) { s.shared_key = "k"; }, "the play shares its output"},
      {"shared output of a download",
       [](Spec& s) {
         s.shared_output = true;
         s.download = true;
       },
       "the play shares its output"},
      {"a download", [](Spec& s) { s.download = true; }, "downloads go through ffmpeg's runs"},
      {"a missing file with a codec it doesn't copy",
       [&](Spec& s) {
         s.path = dir.file("gone.mp4");
         s.video.codec = "vp9";
       },
       "stat " + dir.file("gone.mp4") + ": No such file or directory"},
      {"vp9 video with converted sound",
       [](Spec& s) {
         s.video.codec = "vp9";
         s.audio = {.index = 1, .codec = "opus"};
       },
       "the packager doesn't copy vp9 with opus"},
      {"copied opus", [](Spec& s) { s.audio.codec = "opus"; },
       "the packager doesn't copy h264 with opus"},
      {"a .ts file", [&](Spec& s) { s.path = ts; }, "the packager doesn't read .ts files"},
      {"an MP4 file named in capitals as Matroska is read as Matroska",
       [&](Spec& s) { s.path = mkv; }, "mkv: not an EBML file"},
      {"converted sound is not read from the file, so a missing sound stream is no matter; the "
       "video's codec still is",
       [](Spec& s) {
         s.audio = {.index = 7, .codec = "aac"};
         s.video.codec = "hevc";
       },
       "mp4: tracks of avc1 and , not hevc and "},
      {"a plan of hevc for an h264 file", [](Spec& s) { s.video.codec = "hevc"; },
       "mp4: tracks of avc1 and mp4a, not hevc and aac"},
      {"a sound stream that is the video", [](Spec& s) { s.audio.index = 0; },
       "mp4: no video track, or stream 0 is not sound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec s = ok;
    c.change(s);
    auto got = Packager::create(bounds, s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
  auto off = bounds;
  off[1] += 30'000;
  auto unmatched = Packager::create(off, ok);
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error().message(),
            fmt::format("segment 1 starts at {} µs, where the file has no sync sample", off[1]));
  EXPECT_TRUE(Packager::create(bounds, ok));
  Spec converted = ok;
  converted.audio = {.index = 1, .codec = "opus"};
  auto takes = Packager::create(bounds, converted);
  ASSERT_TRUE(takes) << takes.error().message();
  EXPECT_TRUE((*takes)->converts_sound());
}

// The reader a play opens ahead of its start is the one its packager takes;
// what the packager refuses keeps nothing.
TEST(Packager, TakesTheReaderOpenedAheadOfThePlay) {
  testing::TempDir dir;
  Media m = make_media(dir, "a.mp4", "24", kH264B, 8);
  Spec spec = copy_spec(m, "h264", "aac");
  auto bounds = vod_bounds(*spec.vod, true);
  PackagedSources sources;
  auto ahead = Packager::open_ahead(spec, sources);
  ASSERT_TRUE(ahead);
  auto pkg = Packager::create(bounds, spec, &sources);
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ((*pkg)->source(), ahead);
  // Converted sound is read by no reader: an entry of its own.
  Spec converted = spec;
  converted.audio = {.index = 1, .codec = "opus"};
  auto silent = Packager::open_ahead(converted, sources);
  ASSERT_TRUE(silent);
  EXPECT_NE(silent, ahead);
  auto converting = Packager::create(bounds, converted, &sources);
  ASSERT_TRUE(converting) << converting.error().message();
  EXPECT_EQ((*converting)->source(), silent);
  Spec download = spec, hevc = spec;
  download.download = true;
  hevc.video.codec = "hevc";
  EXPECT_FALSE(Packager::open_ahead(download, sources));
  EXPECT_FALSE(Packager::open_ahead(hevc, sources));
  EXPECT_EQ(sources.size(), 2u);
}

// Every frame of every fragment the reader answers: what segments are cut
// from.
std::string all_fragments(PkgReader& r) {
  auto got = r.fragments(0, static_cast<int>(r.keyframes().size()));
  EXPECT_TRUE(got) << got.error().message();
  std::string out;
  for (const auto& f : got ? *got : std::vector<PkgFragment>{}) {
    out += fmt::format("fragment {} next {} last {}\n", f.seq, f.next, f.last);
    for (const auto* part : {&f.video, &f.audio}) {
      for (const auto& x : *part)
        out += fmt::format(" {} {} {} {} {} {}\n", x.dts, x.dur, x.cto, x.size, x.off, x.sync);
    }
  }
  return out;
}

// A first play lists the keyframes from an MP4's own tables and then
// packages the file: the packager's reader is made from the tables the list
// was read from, not from a second read of the file's index. The file's
// index is blanked after the list is read (size and time kept), so only a
// reader that does not read it again can serve the play.
TEST(Packager, ReadsAnMp4sIndexOnceForTheKeyframesAndThePackager) {
  testing::TempDir dir;
  Media m = make_media(dir, "a.mp4", "24", kH264B, 8);
  Spec spec = copy_spec(m, "h264", "aac");
  auto bounds = vod_bounds(*spec.vod, true);
  auto intact = Mp4Reader::open(m.path, 1, "h264", "aac");
  ASSERT_TRUE(intact) << intact.error().message();
  const std::string want = all_fragments(**intact);

  struct stat st {};
  ASSERT_EQ(::stat(m.path.c_str(), &st), 0);
  PackagedSources sources;
  auto [log, rec] = testing::LogRecorder::make();
  Keyframes keyframes("", dir.file("keyframes"), log, sources.shelf());
  auto list = keyframes.get(Context(), m.path, st.st_size, "t");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(**list, m.keyframes);
  EXPECT_EQ(sources.shelf()->size(), 1u);

  // The file's "moov" becomes a "free" box of the same size.
  std::string bytes = io::read_file(m.path).value();
  size_t moov = bytes.rfind("moov");
  ASSERT_NE(moov, std::string::npos);
  {
    io::Fd fd(::open(m.path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), "free", 4, static_cast<off_t>(moov)), 4);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, m.path.c_str(), times, 0), 0);
  ASSERT_FALSE(Mp4Reader::open(m.path, 1, "h264", "aac"));

  auto ahead = Packager::open_ahead(spec, sources);
  ASSERT_TRUE(ahead);
  auto pkg = Packager::create(bounds, spec, &sources);
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ((*pkg)->source(), ahead);
  EXPECT_EQ(all_fragments(*ahead->reader()), want);
  EXPECT_EQ(sources.shelf()->size(), 0u);

  {
    SCOPED_TRACE("the tables of another version of the file are not taken");
    Media b = make_media(dir, "b.mp4", "24", kH264B, 4);
    ASSERT_EQ(::stat(b.path.c_str(), &st), 0);
    ASSERT_TRUE(keyframes.get(Context(), b.path, st.st_size, "t"));
    EXPECT_EQ(sources.shelf()->size(), 1u);
    const struct timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 60, st.st_mtim.tv_nsec}};
    ASSERT_TRUE(io::write_file_atomic(b.path, std::string(static_cast<size_t>(st.st_size), 'x')));
    ASSERT_EQ(::utimensat(AT_FDCWD, b.path.c_str(), later, 0), 0);
    Spec changed = copy_spec(b, "h264", "aac");
    EXPECT_FALSE(Packager::open_ahead(changed, sources));
    EXPECT_EQ(sources.shelf()->size(), 1u);
  }
}

// A fake FFmpeg for the init runs: it copies the short init for a one-frame
// run and the long one for a run of seconds, and notes its arguments.
std::string fake_init_ffmpeg(testing::TempDir& bin, const std::string& short_init,
                             const std::string& long_init) {
  std::string s = bin.file("short.mp4"), l = bin.file("long.mp4"), log = bin.file("runs");
  EXPECT_TRUE(io::write_file_atomic(s, short_init));
  EXPECT_TRUE(io::write_file_atomic(l, long_init));
  std::string script =
      "#!/bin/sh\necho \"$*\" >> '" + log + "'\ninit=r0-init.mp4\ncase \"$*\" in *' -t '*) cp '" +
      l + "' \"$init\";; *) cp '" + s + "' \"$init\";; esac\ntouch r0-00000.m4s r0.m3u8\n";
  std::string path = bin.file("ffmpeg");
  EXPECT_TRUE(io::write_file_atomic(path, script, 0755));
  return path;
}

TEST(Packager, MakesItsInitOnceMoreOnlyWhenAConfigurationBoxIsMissing) {
  testing::TempDir dir;
  // Field pictures take the play's init from the runs.
  Media m = make_media(dir, "a.mkv", "24", kH264Fields, 8);
  Spec spec = copy_spec(m, "h264", "aac");
  auto bounds = vod_bounds(*spec.vod, true);
  // A real init of the file, and the same without its avcC.
  testing::TempDir out;
  auto real = ffexec::command(
      Context{}, "ffmpeg",
      ffexec::ffmpeg_args({"-y", "-i", m.path, "-c", "copy", "-frames:v", "1", "-f", "hls",
                           "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "i.mp4",
                           out.file("x.m3u8")}));
  ASSERT_TRUE(real->run());
  auto good = io::read_file(out.file("i.mp4"));
  ASSERT_TRUE(good);
  std::string bad = *good;
  size_t at = bad.find("avcC");
  ASSERT_NE(at, std::string::npos);
  bad.replace(at, 4, "xxxx");
  struct Case {
    const char* name;
    std::string first, second;
    int runs;
    const char* err;
  };
  const Case cases[] = {
      {"a whole init", *good, *good, 1, nullptr},
      {"no avcC at first", bad, *good, 2, nullptr},
      {"no avcC either time", bad, bad, 2, "the init segment's avc1 track has no avcC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir bin, session;
    std::string ffmpeg = fake_init_ffmpeg(bin, c.first, c.second);
    auto p = Packager::create(bounds, spec);
    ASSERT_TRUE(p) << p.error().message();
    auto init =
        (*p)->write_init(Context{}, ffmpeg, hwdevice::default_caps("ffmpeg"), session.path(), spec);
    auto runs = io::read_file(bin.file("runs"));
    ASSERT_TRUE(runs);
    EXPECT_EQ(static_cast<int>(split(trim(*runs), '\n').size()), c.runs);
    if (c.runs == 2) {
      EXPECT_NE(runs->find(" -t 5 "), std::string::npos);
    }
    EXPECT_NE(runs->find("-frames:v 1"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(session.path())) << "the init runs' files are deleted";
    if (c.err) {
      ASSERT_FALSE(init);
      EXPECT_EQ(init.error().message(), c.err);
    } else {
      ASSERT_TRUE(init) << init.error().message();
      EXPECT_EQ((*p)->video().id, init->video);
      EXPECT_EQ((*p)->audio().id, init->audio);
    }
  }
}

// An init run whose FFmpeg never ends is stopped at its limit: the play
// start gets an error (and goes to runs) instead of waiting for ever.
TEST(Packager, StopsAnInitRunThatNeverEnds) {
  testing::TempDir dir, bin, session;
  // Field pictures take the play's init from a run.
  Media m = make_media(dir, "a.mkv", "24", kH264Fields, 8);
  Spec spec = copy_spec(m, "h264", "aac");
  auto p = Packager::create(vod_bounds(*spec.vod, true), spec);
  ASSERT_TRUE(p) << p.error().message();
  std::string pid_file = bin.file("pid");
  std::string ffmpeg = bin.file("ffmpeg");
  ASSERT_TRUE(io::write_file_atomic(
      ffmpeg,
      "#!/bin/sh\necho $$ > '" + pid_file + "'\ntouch r0-init.mp4 r0.m3u8\nexec sleep 600\n",
      0755));
  auto init = (*p)->write_init(Context{}, ffmpeg, hwdevice::default_caps("ffmpeg"), session.path(),
                               spec, 300ms);
  ASSERT_FALSE(init);
  EXPECT_TRUE(init.error().is(kDeadlineExceeded)) << init.error().message();
  EXPECT_EQ(init.error().message(), "ffmpeg init segment: it did not end within 300ms");
  EXPECT_TRUE(fs::is_empty(session.path())) << "the init run's files are deleted";
  auto pid = io::read_file(pid_file);
  ASSERT_TRUE(pid);
  int n = std::atoi(std::string(trim(*pid)).c_str());
  ASSERT_GT(n, 0);
  EXPECT_NE(::kill(n, 0), 0) << "the stand-in was killed and reaped";

  // The caller's own end is still its own error, not the limit's.
  CancelSource gone{Context{}};
  gone.cancel();
  auto cancelled = (*p)->write_init(gone.context(), ffmpeg, hwdevice::default_caps("ffmpeg"),
                                    session.path(), spec, 300ms);
  ASSERT_FALSE(cancelled);
  EXPECT_FALSE(cancelled.error().is(kDeadlineExceeded)) << cancelled.error().message();
}

// ---- whole plays ----

struct Fixture {
  explicit Fixture(std::string ffmpeg = "ffmpeg", Duration vod_ahead = {}) {
    auto [logger, rec] = testing::LogRecorder::make();
    lines = rec;
    hwdevice::Capabilities caps = hwdevice::default_caps("ffmpeg");
    caps.encoders = {"libx264"};
    m = std::make_unique<Manager>(
        std::move(ffmpeg), dir.path(), 60s, 4, logger, caps,
        ManagerOptions{.clock = &clock,
                       .resources = {.vod_ahead = vod_ahead,
                                     .free = [](const std::string&) -> Result<uint64_t> {
                                       return uint64_t{1} << 40;
                                     }}});
  }
  ~Fixture() { m->stop_all(); }
  testing::TempDir dir;
  testing::FakeClock clock;
  std::shared_ptr<testing::LogRecorder> lines;
  std::unique_ptr<Manager> m;
};

struct Pkt {
  int stream = 0;
  double pts = 0, dts = 0;
  int64_t size = 0;
  bool key = false;
};

std::vector<Pkt> show_packets(const std::string& file) {
  std::string csv = run_out(
      "ffprobe", {"-v", "error", "-show_entries",
                  "packet=stream_index,pts_time,dts_time,size,flags", "-of", "csv=p=0", file});
  std::vector<Pkt> out;
  std::istringstream in(csv);
  std::string line;
  while (std::getline(in, line)) {
    auto f = split(line, ',');
    if (f.size() < 5) continue;
    out.push_back({std::atoi(f[0].c_str()), std::atof(f[1].c_str()), std::atof(f[2].c_str()),
                   std::atoll(f[3].c_str()), f[4].starts_with("K")});
  }
  return out;
}

std::vector<Pkt> stream_packets(const std::vector<Pkt>& all, int stream) {
  std::vector<Pkt> out;
  for (const auto& p : all)
    if (p.stream == stream) out.push_back(p);
  return out;
}

// Per stream, each packet's size and checksum as FFmpeg's framecrc gives
// them with the streams copied.
std::map<int, std::vector<std::string>> frame_crcs(const std::string& file) {
  std::string text =
      run_out("ffmpeg",
              ffexec::ffmpeg_args({"-i", file, "-map", "0", "-c", "copy", "-f", "framecrc", "-"}));
  std::map<int, std::vector<std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) continue;
    auto f = split(line, ',');
    if (f.size() < 6) continue;
    out[std::atoi(f[0].c_str())].push_back(std::string(trim(f[4])) + "/" + std::string(trim(f[5])));
  }
  return out;
}

std::string whole_play(Session& s) {
  auto init = s.vod_file(Context{}, "init.mp4");
  EXPECT_TRUE(init) << init.error().message();
  std::string all = init ? init->first : "";
  for (int64_t i = 0; i < s.segments(); ++i) {
    auto seg = s.vod_file(Context{}, fmt::format("v{:05}.m4s", i));
    EXPECT_TRUE(seg) << i << ": " << seg.error().message();
    if (seg) all += seg->first;
  }
  return all;
}

bool has_run_piece(const std::string& dir, int run) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(fmt::format("r{}-", run))) return true;
  return false;
}

// The packets of the play as FFmpeg reads them against the source's: the
// same frames, sizes and key flags, shown 10 s later, picture and sound in
// the source's relation; decode times the source's, 10 s later (FFmpeg
// reads them through the served edit); the same bytes.
// With sound_seam, the sound may jump once where the play went from the
// packager to runs (the packager cuts sound at video decode times, a run
// at its keyframe's presentation time): by less than the video's reorder
// delay, every packet still one of the source's.
// A Matroska source has no decode times (FFmpeg guesses those it shows), so
// there the reordering is checked against an FFmpeg run instead.
void expect_source_packets(const std::string& played, const std::string& source,
                           bool sound_seam = false) {
  bool source_dts = !source.ends_with(".mkv");
  auto got = show_packets(played);
  auto want = show_packets(source);
  auto by_stream = [](const std::vector<Pkt>& ps) {
    std::map<int, std::vector<Pkt>> m;
    for (const auto& p : ps) m[p.stream].push_back(p);
    return m;
  };
  auto g = by_stream(got), w = by_stream(want);
  ASSERT_EQ(g.size(), w.size());
  for (auto& [stream, ws] : w) {
    SCOPED_TRACE(fmt::format("stream {}", stream));
    const auto& gs = g[stream];
    if (sound_seam && stream == 1) {
      double reorder = w[0].front().pts - w[0].front().dts;
      std::map<int64_t, int64_t> sizes;  // by pts in µs
      for (const auto& p : ws) sizes[std::llround((p.pts + 10) * 1e6)] = p.size;
      int jumps = 0;
      double frame = ws[1].pts - ws[0].pts;
      for (size_t i = 0; i < gs.size(); ++i) {
        // One of the source's packets: a run started at a seek places its
        // sound up to a millisecond from where the file has it.
        int64_t at = std::llround(gs[i].pts * 1e6);
        auto it = sizes.lower_bound(at - 1000);
        EXPECT_TRUE(it != sizes.end() && std::llabs(it->first - at) <= 1000 &&
                    it->second == gs[i].size)
            << i << " at " << gs[i].pts << " near " << (it != sizes.end() ? it->first : 0);
        if (i == 0) continue;
        double gap = gs[i].pts - gs[i - 1].pts - frame;
        if (std::abs(gap) > 1e-4) {
          ++jumps;
          EXPECT_LT(std::abs(gap), reorder + frame) << i;
        }
      }
      EXPECT_LE(jumps, 1);
      continue;
    }
    ASSERT_EQ(gs.size(), ws.size());
    for (size_t i = 0; i < ws.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(gs[i].size, ws[i].size);
      EXPECT_EQ(gs[i].key, ws[i].key);
      if (source_dts) {
        EXPECT_NEAR(gs[i].dts, ws[i].dts + 10, 1e-4);
      }
      if (!source_dts && stream == 1) {
        // Matroska keeps sound times in milliseconds; the packager puts each
        // frame on the exact sample grid within half a millisecond of them.
        EXPECT_NEAR(gs[i].pts, ws[i].pts + 10, 0.0005 + 1e-6);
        if (i > 0) {
          EXPECT_NEAR(gs[i].pts - gs[i - 1].pts, gs[1].pts - gs[0].pts, 2.1e-6);
        }
      } else if (!source_dts && ws[i].key) {
        // A Matroska keyframe whose millisecond offset rounds short of the
        // reorder delay shows when it decodes: under a millisecond later.
        EXPECT_GE(gs[i].pts - (ws[i].pts + 10), -1e-4);
        EXPECT_LT(gs[i].pts - (ws[i].pts + 10), 0.001);
      } else {
        EXPECT_NEAR(gs[i].pts, ws[i].pts + 10, 1e-4);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  auto crcs = frame_crcs(played), source_crcs = frame_crcs(source);
  EXPECT_EQ(crcs[0], source_crcs[0]);
  if (!sound_seam) {
    EXPECT_EQ(crcs, source_crcs);
  }
}

// The init and every segment of the play, each written to its own file and
// read in play order by the standard parser. A missing node or parser, or
// one that refuses a file, fails the test.
ParsedPlay parse_play(Session& s, const testing::TempDir& dir) {
  std::vector<std::string> files;
  auto add = [&](const std::string& name) {
    auto got = s.vod_file(Context{}, name);
    EXPECT_TRUE(got) << name << ": " << got.error().message();
    std::string file = dir.file("parsed-" + name);
    EXPECT_TRUE(io::write_file_atomic(file, got ? got->first : ""));
    files.push_back(file);
  };
  add("init.mp4");
  for (int64_t i = 0; i < s.segments(); ++i) add(fmt::format("v{:05}.m4s", i));
  return parse_files(files);
}

// The sample tables the standard parser reads from the play's init and
// segments against the source's packets: per track the same count, sizes
// and sync flags, each frame presented (through the init's edit list) 10 s
// after the source shows it, decode times without a gap or an overlap, and
// for a source with decode times those (as stored, without the edit) moved
// later by the source's reorder delay. Each segment's video begins with the
// keyframe at its playlist start, decoded when it shows: a player that
// places the fragment by its first decode time finds the picture at the
// playlist's start. No composition offset is negative.
void expect_parsed_samples(Session& s, const testing::TempDir& dir, const std::string& source) {
  bool source_dts = !source.ends_with(".mkv");
  ParsedPlay play = parse_play(s, dir);
  auto want = show_packets(source);
  ASSERT_EQ(play.tracks.size(), 2u);
  const auto& bounds = s.vod()->bounds();
  for (size_t stream = 0; stream < play.tracks.size(); ++stream) {
    const ParsedTrack& t = play.tracks[stream];
    SCOPED_TRACE(fmt::format("track {} ({})", t.id, t.codec));
    auto ws = stream_packets(want, static_cast<int>(stream));
    const auto& gs = t.samples;
    ASSERT_EQ(gs.size(), ws.size());
    bool video = stream == 0;
    auto on_play = [&](int64_t ticks) {
      return static_cast<double>(ticks - t.media_time) / static_cast<double>(t.timescale) +
             static_cast<double>(t.empty_us) / 1e6;
    };
    auto shown = [&](const ParsedSample& p) { return on_play(p.cts); };
    auto decoded = [&](const ParsedSample& p) {
      return static_cast<double>(p.dts) / static_cast<double>(t.timescale) +
             static_cast<double>(t.empty_us) / 1e6;
    };
    const double reorder = ws[0].pts - ws[0].dts;
    int64_t segment = -1;
    std::vector<double> earliest;                // per segment, its earliest video presentation
    std::vector<int64_t> first_dts, lowest_cts;  // per segment, in ticks
    for (size_t i = 0; i < gs.size(); ++i) {
      SCOPED_TRACE(fmt::format("sample {} of segment {}", i, gs[i].segment));
      EXPECT_EQ(gs[i].size, ws[i].size);
      EXPECT_EQ(gs[i].sync, ws[i].key);
      // Matroska keeps sound times in milliseconds, the packager puts them on
      // the sample grid.
      double within = !source_dts && !video ? 0.0005 + 1e-6 : 1e-4;
      if (!source_dts && video && ws[i].key) {
        // Shown when it decodes, never before: under a millisecond later.
        EXPECT_GE(shown(gs[i]) - (ws[i].pts + 10), -within);
        EXPECT_LT(shown(gs[i]) - (ws[i].pts + 10), 0.001);
        EXPECT_GE(shown(gs[i]), decoded(gs[i]) - 1e-6);
      } else {
        EXPECT_NEAR(shown(gs[i]), ws[i].pts + 10, within);
      }
      if (source_dts) {
        EXPECT_NEAR(decoded(gs[i]), ws[i].dts + 10 + reorder, 1e-4);
      }
      EXPECT_GE(gs[i].cts, gs[i].dts);
      EXPECT_GT(gs[i].duration, 0);
      if (i + 1 < gs.size()) {
        EXPECT_EQ(gs[i].dts + gs[i].duration, gs[i + 1].dts);
      }
      EXPECT_GE(gs[i].segment, segment);
      if (video && gs[i].segment != segment) {
        segment = gs[i].segment;
        EXPECT_TRUE(gs[i].sync);
        ASSERT_LT(segment, static_cast<int64_t>(bounds.size()) - 1);
        earliest.push_back(shown(gs[i]));
        first_dts.push_back(gs[i].dts);
        lowest_cts.push_back(gs[i].cts);
        // The first segment starts the play at 0, the others at their keyframe.
        if (segment > 0) {
          EXPECT_NEAR(shown(gs[i]) - 10, static_cast<double>(bounds[segment]) / 1e6, 0.001);
        }
      }
      if (video) {
        earliest.back() = std::min(earliest.back(), shown(gs[i]));
        lowest_cts.back() = std::min(lowest_cts.back(), gs[i].cts);
      }
      if (::testing::Test::HasFailure()) return;
    }
    if (!video) continue;
    EXPECT_EQ(segment, s.segments() - 1) << "every segment has video";
    // A player that seeks into a segment finds its picture from the playlist's
    // start on: the segment shows no frame later than a frame after it.
    double frame = static_cast<double>(gs[0].duration) / static_cast<double>(t.timescale);
    for (size_t k = 0; k < earliest.size(); ++k) {
      EXPECT_LE(earliest[k] - 10, static_cast<double>(bounds[k]) / 1e6 + frame + 1e-6)
          << "segment " << k;
      // A player places a fragment by its first decode time: the segment's
      // picture starts there, its keyframe (or, in an open GOP, the frames
      // that show before it) decoded when it shows. Matroska's millisecond
      // times put a keyframe's own reorder delay up to a millisecond from the
      // file's first one.
      if (source_dts) {
        EXPECT_EQ(first_dts[k], lowest_cts[k] - t.media_time) << "segment " << k;
      } else {
        EXPECT_LE(std::llabs(first_dts[k] - (lowest_cts[k] - t.media_time)), t.timescale / 1000)
            << "segment " << k;
      }
    }
  }
}

TEST(PackagedPlay, ServesEachSourceKindFrameForFrame) {
  testing::TempDir media;
  struct Case {
    const char* name;
    std::string file;
    std::string rate;
    std::vector<std::string> args;
    std::string vcodec, acodec;
  };
  const Case cases[] = {
      {"H.264 with B-frames and AAC, moov last, 24 fps", "b.mp4", "24", kH264B, "h264", "aac"},
      {"H.264 without B-frames and AC-3, moov first, 25 fps",
       "p.m4v",
       "25",
       {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "50", "-pix_fmt", "yuv420p",
        "-c:a", "ac3", "-movflags", "+faststart", "-f", "mp4"},
       "h264",
       "ac3"},
      {"HEVC hvc1 and AAC in .mov, 23.976 fps",
       "h.mov",
       "24000/1001",
       {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
        "keyint=48:min-keyint=48:scenecut=0:log-level=error", "-tag:v", "hvc1", "-pix_fmt",
        "yuv420p", "-c:a", "aac"},
       "hevc",
       "aac"},
      {"Matroska: H.264 with B-frames and AAC, Cues last, 24 fps", "b.mkv", "24", kH264B, "h264",
       "aac"},
      {"Matroska: H.264 without B-frames and AC-3, Cues first, 25 fps",
       "p.mkv",
       "25",
       {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "50", "-pix_fmt", "yuv420p",
        "-c:a", "ac3", "-reserve_index_space", "16384"},
       "h264",
       "ac3"},
      {"Matroska: H.264 with B-frames and AC-3, 50 fps",
       "f.mkv",
       "50",
       {"-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "100", "-keyint_min", "100",
        "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "ac3"},
       "h264",
       "ac3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Media m = make_media(media, c.file, c.rate, c.args);
    Fixture f;
    auto s = f.m->start(Context{}, copy_spec(m, c.vcodec, c.acodec));
    ASSERT_TRUE(s) << s.error().message();
    Session& session = **s;
    ASSERT_TRUE(session.vod()->packaged());
    ASSERT_GE(session.segments(), 2);
    std::string file = f.dir.file("play.mp4");
    ASSERT_TRUE(io::write_file_atomic(file, whole_play(session)));
    EXPECT_TRUE(session.vod()->packaged());
    EXPECT_FALSE(has_run_piece(session.dir, 1)) << "no FFmpeg run made a piece";
    EXPECT_FALSE(has_run_piece(session.dir, 0)) << "the init run's files are gone";
    EXPECT_EQ(f.lines->count("playback run started"), 0);
    expect_source_packets(file, m.path);
    expect_parsed_samples(session, f.dir, m.path);
  }
}

// The packaged segments lie on the runs' timeline: the same file served by
// FFmpeg runs (under a name the packager doesn't read) shows every packet at
// the same time.
TEST(PackagedPlay, ShowsEachPacketWhereAnFFmpegRunShowsIt) {
  testing::TempDir media;
  Media m = make_media(media, "b.mp4", "24", kH264B);
  Media runs = m;
  runs.path = media.file("b.bin");
  fs::copy_file(m.path, runs.path);
  Fixture f;
  auto packaged = f.m->start(Context{}, copy_spec(m, "h264", "aac"));
  ASSERT_TRUE(packaged) << packaged.error().message();
  ASSERT_TRUE((*packaged)->vod()->packaged());
  Spec by_runs = copy_spec(runs, "h264", "aac");
  by_runs.play_id = "other";
  auto run = f.m->start(Context{}, by_runs);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_FALSE((*run)->vod()->packaged());
  for (int64_t i = 0; i < (*packaged)->segments(); ++i) {
    SCOPED_TRACE(i);
    auto one = [&](Session& s, const std::string& name) {
      auto init = s.vod_file(Context{}, "init.mp4");
      auto seg = s.vod_file(Context{}, fmt::format("v{:05}.m4s", i));
      EXPECT_TRUE(init && seg);
      std::string file = f.dir.file(name);
      EXPECT_TRUE(io::write_file_atomic(file, init->first + seg->first));
      return show_packets(file);
    };
    auto a = one(**packaged, "a.mp4");
    auto b = one(**run, "b.mp4");
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(a[k].stream, b[k].stream);
      EXPECT_NEAR(a[k].pts, b[k].pts, 1e-6);
      EXPECT_NEAR(a[k].dts, b[k].dts, 1e-6);
      EXPECT_EQ(a[k].size, b[k].size);
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_TRUE((*packaged)->vod()->packaged());
}

// One file as two plays of the same copied spec: one served by the packager
// and one by FFmpeg's runs, made from a copy the packager does not read.
struct TwoWays {
  std::shared_ptr<Session> packaged, runs;
  Spec by_runs;  // the runs' spec
};
TwoWays play_two_ways(Fixture& f, const Media& m, const std::string& vcodec,
                      const std::string& acodec) {
  TwoWays out;
  Media copy = m;
  copy.path = m.path + ".bin";
  fs::copy_file(m.path, copy.path);
  auto packaged = f.m->start(Context{}, copy_spec(m, vcodec, acodec));
  EXPECT_TRUE(packaged) << packaged.error().message();
  if (!packaged) return out;
  EXPECT_TRUE((*packaged)->vod()->packaged());
  out.by_runs = copy_spec(copy, vcodec, acodec);
  out.by_runs.play_id = "other";
  auto run = f.m->start(Context{}, out.by_runs);
  EXPECT_TRUE(run) << run.error().message();
  if (!run) return out;
  EXPECT_FALSE((*run)->vod()->packaged());
  out.packaged = *packaged;
  out.runs = *run;
  return out;
}

// The standard parser reads the same sample tables from a packaged play and
// from FFmpeg's runs of the same file: every decode time, composition
// offset, duration, size and sync flag. Both pass the checks against the
// source, each segment's keyframe decoded when it shows; without B-frames
// nothing moves.
TEST(PackagedPlay, LaysEverySampleWhereAnFFmpegRunLaysIt) {
  testing::TempDir media;
  struct Case {
    const char* name;
    std::string file, rate;
    std::vector<std::string> args;
    std::string vcodec;
  };
  const Case cases[] = {
      {"H.264 with B-frames", "b.mp4", "24", kH264B, "h264"},
      {"H.264 without B-frames",
       "p.mp4",
       "25",
       {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "50", "-pix_fmt", "yuv420p",
        "-c:a", "aac"},
       "h264"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Media m = make_media(media, c.file, c.rate, c.args);
    Fixture f;
    TwoWays both = play_two_ways(f, m, c.vcodec, "aac");
    if (::testing::Test::HasFailure()) return;
    testing::TempDir a, b;
    ParsedPlay pp = parse_play(*both.packaged, a), rp = parse_play(*both.runs, b);
    ASSERT_EQ(pp.tracks.size(), 2u);
    ASSERT_EQ(rp.tracks.size(), pp.tracks.size());
    for (size_t k = 0; k < pp.tracks.size(); ++k) {
      const ParsedTrack &x = pp.tracks[k], &y = rp.tracks[k];
      SCOPED_TRACE(fmt::format("track {} ({})", x.id, x.codec));
      EXPECT_EQ(x.timescale, y.timescale);
      ASSERT_EQ(x.samples.size(), y.samples.size());
      for (size_t i = 0; i < x.samples.size(); ++i) {
        const ParsedSample &p = x.samples[i], &q = y.samples[i];
        SCOPED_TRACE(fmt::format("sample {} of segment {}", i, p.segment));
        EXPECT_EQ(p.segment, q.segment);
        EXPECT_EQ(p.dts, q.dts);
        EXPECT_EQ(p.cts, q.cts);
        EXPECT_EQ(p.duration, q.duration);
        EXPECT_EQ(p.size, q.size);
        EXPECT_EQ(p.sync, q.sync);
        if (::testing::Test::HasFailure()) return;
      }
    }
    EXPECT_TRUE(both.packaged->vod()->packaged());
    {
      SCOPED_TRACE("packaged");
      expect_parsed_samples(*both.packaged, a, m.path);
    }
    {
      SCOPED_TRACE("runs");
      expect_parsed_samples(*both.runs, b, m.path);
    }
  }
}

// Init + segment i of the session, its packets by stream.
std::map<int, std::vector<Pkt>> segment_streams(Session& s, int64_t i, const std::string& file) {
  auto init = s.vod_file(Context{}, "init.mp4");
  auto seg = s.vod_file(Context{}, fmt::format("v{:05}.m4s", i));
  EXPECT_TRUE(init && seg) << i;
  if (!init || !seg) return {};
  EXPECT_TRUE(io::write_file_atomic(file, init->first + seg->first));
  std::map<int, std::vector<Pkt>> out;
  for (const auto& p : show_packets(file)) out[p.stream].push_back(p);
  return out;
}

// A Matroska play from the packager against the same file's play from
// FFmpeg's runs. Each run's first frame lies where the packager puts it, at
// the start and at a seek (a keyframe the packager shows when it decodes,
// under a millisecond later), so a fallback from the packager to runs keeps
// the picture in place. Within a run FFmpeg moves what the
// packager keeps where a frame's length is not whole milliseconds (24 fps,
// AAC): its fragment muxer puts the first frame of every later piece (a
// keyframe) at the frame before plus that frame's Matroska duration, whole
// milliseconds, so up to a millisecond early; it guesses the decode times
// of a run's first two frames from the frame rate; and its sound keeps the
// stored milliseconds where the packager lays the frames on their exact
// sample grid, within half a millisecond of them.
void expect_matroska_timeline(Fixture& f, Session& packaged, Session& runs, const Spec& seek) {
  for (int64_t i = 0; i < packaged.segments(); ++i) {
    SCOPED_TRACE(fmt::format("segment {}", i));
    auto a = segment_streams(packaged, i, f.dir.file("a.mp4"));
    auto b = segment_streams(runs, i, f.dir.file("b.mp4"));
    const auto &av = a[0], &bv = b[0];
    ASSERT_EQ(av.size(), bv.size());
    for (size_t k = 0; k < av.size(); ++k) {
      SCOPED_TRACE(fmt::format("frame {}", k));
      EXPECT_EQ(av[k].size, bv[k].size);
      EXPECT_EQ(av[k].key, bv[k].key);
      if (!av[k].key) {
        EXPECT_NEAR(av[k].pts, bv[k].pts, 1e-6);
        if (i > 0 || k >= 2) {
          EXPECT_NEAR(av[k].dts, bv[k].dts, 1e-6);
        }
      } else {
        // Up to a millisecond early in the run, and shown here when it
        // decodes: under a millisecond more.
        EXPECT_GE(av[k].pts - bv[k].pts, -1e-6);
        EXPECT_LT(av[k].pts - bv[k].pts, 0.002);
      }
      if (::testing::Test::HasFailure()) return;
    }
    const auto &as = a[1], &bs = b[1];
    ASSERT_EQ(as.size(), bs.size());
    for (size_t k = 0; k < as.size(); ++k) {
      EXPECT_EQ(as[k].size, bs[k].size) << "sound " << k;
      EXPECT_NEAR(as[k].pts, bs[k].pts, 0.0005 + 1e-6) << "sound " << k;
    }
  }
  // A run started at a seek, as a fallback starts one: its first segment's
  // picture is the packager's, its first frame included (a keyframe the
  // packager shows when it decodes, under a millisecond later).
  auto s = f.m->start(Context{}, seek);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_FALSE((*s)->vod()->packaged());
  int64_t k = (*s)->vod()->segment_at(seek.start_ms * 1000);
  ASSERT_GT(k, 0);
  SCOPED_TRACE(fmt::format("a run from segment {}", k));
  auto a = segment_streams(packaged, k, f.dir.file("a.mp4"));
  auto b = segment_streams(**s, k, f.dir.file("b.mp4"));
  const auto &av = a[0], &bv = b[0];
  ASSERT_EQ(av.size(), bv.size());
  ASSERT_FALSE(av.empty());
  EXPECT_GE(av[0].pts - bv[0].pts, -1e-6) << "the run's first frame";
  EXPECT_LT(av[0].pts - bv[0].pts, 0.001) << "the run's first frame";
  for (size_t j = 0; j < av.size(); ++j)
    if (!av[j].key) {
      EXPECT_NEAR(av[j].pts, bv[j].pts, 1e-6) << j;
    }
}

// The Matroska rows of the test above: the picture of a Matroska file
// starts a little after 0 (its times are milliseconds), and the runs must
// carry that start exactly.
TEST(PackagedPlay, ShowsEachMatroskaFrameWhereAnFFmpegRunStartsIt) {
  testing::TempDir media;
  struct Case {
    const char* name;
    std::string file, rate;
    std::vector<std::string> args;
    std::string acodec;
  };
  const Case cases[] = {
      {"H.264 with B-frames and AAC, 24 fps", "b.mkv", "24", kH264B, "aac"},
      {"H.264 without B-frames and AC-3, 25 fps",
       "p.mkv",
       "25",
       {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "50", "-pix_fmt", "yuv420p",
        "-c:a", "ac3"},
       "ac3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Media m = make_media(media, c.file, c.rate, c.args);
    Fixture f;
    TwoWays both = play_two_ways(f, m, "h264", c.acodec);
    if (::testing::Test::HasFailure()) return;
    Spec seek = both.by_runs;
    seek.play_id = "seek";
    seek.start_ms = both.packaged->vod()->bounds()[1] / 1000;
    expect_matroska_timeline(f, *both.packaged, *both.runs, seek);
    EXPECT_TRUE(both.packaged->vod()->packaged());
  }
}

TEST(PackagedPlay, AFileTouchedMidPlayMovesThatRequestAndEveryLaterOneToRuns) {
  testing::TempDir media;
  Media m = make_media(media, "b.mp4", "24", kH264B);
  Fixture f;
  auto s = f.m->start(Context{}, copy_spec(m, "h264", "aac"));
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  auto init = session.vod_file(Context{}, "init.mp4");
  ASSERT_TRUE(init) << init.error().message();
  auto first = session.vod_file(Context{}, "v00000.m4s");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(f.lines->count("playback run started"), 0);
  // A new modification time, the same size.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, m.path.c_str(), times, 0), 0);
  std::string all = init->first + first->first;
  for (int64_t i = 1; i < session.segments(); ++i) {
    auto seg = session.vod_file(Context{}, fmt::format("v{:05}.m4s", i));
    ASSERT_TRUE(seg) << seg.error().message();
    all += seg->first;
  }
  EXPECT_FALSE(session.vod()->packaged());
  EXPECT_EQ(f.lines->count("ffmpeg copies the play from here"), 1);
  EXPECT_GE(f.lines->count("playback run started"), 1);
  auto again = session.vod_file(Context{}, "init.mp4");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, init->first) << "the packaged init stays the play's";
  std::string file = f.dir.file("play.mp4");
  ASSERT_TRUE(io::write_file_atomic(file, all));
  expect_source_packets(file, m.path, true);
}

// ---- converted sound ----

const std::vector<std::string> kH264Ac3{
    "-c:v",        "libx264", "-preset",       "veryfast", "-bf",      "2",       "-g",   "48",
    "-keyint_min", "48",      "-sc_threshold", "0",        "-pix_fmt", "yuv420p", "-c:a", "ac3"};

// The play's sound converted to AAC, as the play decision plans it for a
// client that can't take the file's.
Spec converted_spec(const Media& m, std::string vcodec) {
  Spec s = copy_spec(m, std::move(vcodec), "aac");
  s.audio = {.index = 1,
             .codec = "aac",
             .copy = false,
             .channels = 1,
             .bitrate = 128000,
             .source_rate = 48000};
  return s;
}

// A copied picture with converted sound: the picture from the file, the
// sound from sound runs, both exactly what FFmpeg's runs of the same play
// make.
TEST(PackagedSound, ServesTheFilesPictureWithTheSoundAnFFmpegRunMakes) {
  testing::TempDir media;
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {{"MP4", "c.mp4"}, {"Matroska", "c.mkv"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Media m = make_media(media, c.file, "24", kH264Ac3);
    Media runs = m;
    runs.path = media.file(c.file + ".bin");
    fs::copy_file(m.path, runs.path);
    Fixture f;
    auto s = f.m->start(Context{}, converted_spec(m, "h264"));
    ASSERT_TRUE(s) << s.error().message();
    Session& session = **s;
    ASSERT_TRUE(session.vod()->packaged());
    ASSERT_GE(session.segments(), 2);
    std::string played = f.dir.file("play.mp4");
    ASSERT_TRUE(io::write_file_atomic(played, whole_play(session)));
    EXPECT_TRUE(session.vod()->packaged());
    EXPECT_FALSE(has_run_piece(session.dir, 1)) << "no FFmpeg run made a picture piece";
    EXPECT_EQ(f.lines->count("playback run started"), 0);
    EXPECT_GE(f.lines->count("playback sound run started"), 1);

    Spec by_runs = converted_spec(runs, "h264");
    by_runs.play_id = "other";
    auto r = f.m->start(Context{}, by_runs);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE((*r)->vod()->packaged());
    std::string made = f.dir.file("runs.mp4");
    ASSERT_TRUE(io::write_file_atomic(made, whole_play(**r)));

    auto got = show_packets(played), want = show_packets(made);
    auto source = stream_packets(show_packets(m.path), 0);
    auto video = stream_packets(got, 0);
    ASSERT_EQ(video.size(), source.size());
    for (size_t i = 0; i < video.size(); ++i) {
      SCOPED_TRACE(fmt::format("frame {}", i));
      EXPECT_EQ(video[i].size, source[i].size);
      EXPECT_EQ(video[i].key, source[i].key);
      EXPECT_NEAR(video[i].pts, source[i].pts + 10, 1e-4);
      if (::testing::Test::HasFailure()) break;
    }
    auto sound = stream_packets(got, 1), run_sound = stream_packets(want, 1);
    ASSERT_EQ(sound.size(), run_sound.size());
    for (size_t i = 0; i < sound.size(); ++i) {
      SCOPED_TRACE(fmt::format("sound packet {}", i));
      EXPECT_EQ(sound[i].size, run_sound[i].size);
      EXPECT_NEAR(sound[i].pts, run_sound[i].pts, 1e-6);
      EXPECT_NEAR(sound[i].dts, run_sound[i].dts, 1e-6);
      if (::testing::Test::HasFailure()) break;
    }
    auto crcs = frame_crcs(played), run_crcs = frame_crcs(made);
    EXPECT_EQ(crcs[0], frame_crcs(m.path)[0]);
    EXPECT_EQ(crcs[1], run_crcs[1]);
    // Segment by segment too: each one's sound is the run-made segment's.
    for (int64_t i = 0; i < session.segments(); ++i) {
      SCOPED_TRACE(fmt::format("segment {}", i));
      auto one = [&](Session& from, const std::string& name) {
        auto init = from.vod_file(Context{}, "init.mp4");
        auto seg = from.vod_file(Context{}, fmt::format("v{:05}.m4s", i));
        EXPECT_TRUE(init && seg);
        std::string file = f.dir.file(name);
        EXPECT_TRUE(io::write_file_atomic(file, init->first + seg->first));
        return stream_packets(show_packets(file), 1);
      };
      auto a = one(session, "a.mp4"), b = one(**r, "b.mp4");
      ASSERT_EQ(a.size(), b.size());
      for (size_t k = 0; k < a.size(); ++k) {
        EXPECT_NEAR(a[k].pts, b[k].pts, 1e-6) << k;
        EXPECT_EQ(a[k].size, b[k].size) << k;
      }
    }
  }
}

// The start_ms of each "playback sound run started" line, in order.
std::vector<int64_t> sound_run_starts(const testing::LogRecorder& lines) {
  std::vector<int64_t> out;
  for (const auto& r : lines.records()) {
    if (r.message != "playback sound run started") continue;
    for (const auto& a : r.attrs)
      if (a.key == "start_ms") out.push_back(std::get<int64_t>(a.value));
  }
  return out;
}

// The sound packets of init + segments [from, to) of the session.
std::vector<Pkt> sound_of(Session& s, const std::string& file, int64_t from, int64_t to) {
  auto init = s.vod_file(Context{}, "init.mp4");
  EXPECT_TRUE(init) << init.error().message();
  std::string all = init ? init->first : "";
  for (int64_t i = from; i < to; ++i) {
    auto seg = s.vod_file(Context{}, fmt::format("v{:05}.m4s", i));
    EXPECT_TRUE(seg) << i << ": " << seg.error().message();
    if (seg) all += seg->first;
  }
  EXPECT_TRUE(io::write_file_atomic(file, all));
  return stream_packets(show_packets(file), 1);
}

// A play that starts late takes its sound from a run that starts 2 s before
// the segment; going back to the start needs a run from 0, and the sound of
// both lies on one frame grid, without a gap or an overlap.
TEST(PackagedSound, ARunStartedLateLiesOnTheGridOfTheRunFromTheStart) {
  testing::TempDir media;
  Media m = make_media(media, "c.mkv", "24", kH264Ac3, 36);
  Fixture f;
  Spec spec = converted_spec(m, "h264");
  spec.start_ms = 24'000;
  auto s = f.m->start(Context{}, spec);
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  ASSERT_TRUE(session.vod()->packaged());
  const auto& bounds = session.vod()->bounds();
  int64_t k = session.vod()->segment_at(24'000'000);
  ASSERT_GT(k, 0);
  int64_t n = session.segments();
  auto late = sound_of(session, f.dir.file("late.mp4"), k, n);
  auto starts = sound_run_starts(*f.lines);
  ASSERT_EQ(starts.size(), 1u);
  // 2 s before the segment's first decode time, which the reordering of
  // B-frames puts a few frames before its bound.
  EXPECT_LE(starts[0], bounds[k] / 1000 - 2000);
  EXPECT_GT(starts[0], bounds[k] / 1000 - 2250);
  auto early = sound_of(session, f.dir.file("early.mp4"), 0, k);
  ASSERT_EQ(sound_run_starts(*f.lines), (std::vector<int64_t>{starts[0], 0}));
  // The newest run that holds it serves it now: the one from 0.
  auto again = sound_of(session, f.dir.file("again.mp4"), k, n);
  EXPECT_EQ(sound_run_starts(*f.lines).size(), 2u);
  EXPECT_FALSE(has_run_piece(session.dir, 1));

  const double frame = 1024.0 / 48'000;
  auto continuous = [&](const std::vector<Pkt>& ps) {
    for (size_t i = 1; i < ps.size(); ++i)
      ASSERT_NEAR(ps[i].pts - ps[i - 1].pts, frame, 1e-6) << i << " at " << ps[i].pts;
  };
  {
    SCOPED_TRACE("late");
    continuous(late);
  }
  {
    SCOPED_TRACE("early then again");
    std::vector<Pkt> whole = early;
    whole.insert(whole.end(), again.begin(), again.end());
    continuous(whole);
  }
  ASSERT_EQ(late.size(), again.size());
  for (size_t i = 0; i < late.size(); ++i) ASSERT_NEAR(late[i].pts, again[i].pts, 1e-6) << i;
  // The late run's sound begins with the segment, at its first frame of
  // video decode time or before it.
  ASSERT_FALSE(late.empty());
  EXPECT_LE(late.front().pts, static_cast<double>(bounds[k]) / 1e6 + 10);
  EXPECT_GT(late.front().pts, static_cast<double>(bounds[k]) / 1e6 + 10 - 0.5);
}

// Played straight through with sound runs that stop 4 s ahead of the
// player: each later run goes on where the sound stopped, and the play's
// sound has every frame once, on one grid, beside the file's own picture.
TEST(PackagedSound, RunsPausedAheadOfThePlayerGoOnWithoutAGap) {
  testing::TempDir media;
  Media m = make_media(media, "c.mkv", "24", kH264Ac3, 40);
  // FFmpeg reading at 20 times the play's speed: a run reaches 4 s ahead of
  // the player long before it could convert the whole file.
  testing::TempDir bin;
  std::string ffmpeg = bin.file("ffmpeg");
  ASSERT_TRUE(io::write_file_atomic(ffmpeg, "#!/bin/sh\nexec ffmpeg -readrate 20 \"$@\"\n", 0755));
  Fixture f(ffmpeg, 4s);
  auto s = f.m->start(Context{}, converted_spec(m, "h264"));
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  ASSERT_TRUE(session.vod()->packaged());
  // The player stays at the first segment until the run stops ahead of it.
  auto init = session.vod_file(Context{}, "init.mp4");
  ASSERT_TRUE(init) << init.error().message();
  std::string all = init->first;
  auto first = session.vod_file(Context{}, "v00000.m4s");
  ASSERT_TRUE(first) << first.error().message();
  all += first->first;
  ASSERT_TRUE(testing::eventually(
      [&] { return f.lines->count("playback sound run paused ahead of the player") >= 1; }));
  for (int64_t i = 1; i < session.segments(); ++i) {
    auto seg = session.vod_file(Context{}, fmt::format("v{:05}.m4s", i));
    ASSERT_TRUE(seg) << i << ": " << seg.error().message();
    all += seg->first;
  }
  std::string played = f.dir.file("play.mp4");
  ASSERT_TRUE(io::write_file_atomic(played, all));
  EXPECT_TRUE(session.vod()->packaged());
  EXPECT_GE(sound_run_starts(*f.lines).size(), 2u);
  EXPECT_EQ(f.lines->count("playback sound run failed"), 0);

  auto got = show_packets(played);
  auto source = stream_packets(show_packets(m.path), 0);
  auto video = stream_packets(got, 0);
  ASSERT_EQ(video.size(), source.size());
  for (size_t i = 0; i < video.size(); ++i) {
    ASSERT_EQ(video[i].size, source[i].size) << i;
    ASSERT_NEAR(video[i].pts, source[i].pts + 10, 1e-4) << i;
  }
  const double frame = 1024.0 / 48'000;
  auto sound = stream_packets(got, 1);
  ASSERT_FALSE(sound.empty());
  EXPECT_NEAR(sound.front().pts, 10 - frame, 1e-6) << "from the priming frame on";
  for (size_t i = 1; i < sound.size(); ++i)
    ASSERT_NEAR(sound[i].pts - sound[i - 1].pts, frame, 1e-6) << i << " at " << sound[i].pts;
  EXPECT_GT(sound.back().pts + frame, 10 + static_cast<double>(m.duration_ms) / 1000 - frame);
}

// A seek far ahead deletes the sound more than 2 minutes behind it, never
// the newest file of a run that stays; going back, a new run makes it again.
TEST(PackagedSound, SoundFarBehindThePlayerIsDeletedAndMadeAgainOnTheWayBack) {
  testing::TempDir media;
  Media m = make_media(media, "c.mp4", "24", kH264Ac3, 135);
  Fixture f("ffmpeg", 4s);
  auto s = f.m->start(Context{}, converted_spec(m, "h264"));
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  ASSERT_TRUE(session.vod()->packaged());
  ASSERT_EQ(sound_run_starts(*f.lines), std::vector<int64_t>{0});
  auto first_run = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(session.dir)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("s1-") && name.ends_with(".m4s")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(fs::exists(path::join(session.dir, "s1-00000.m4s")));
  int64_t far = session.vod()->segment_at(130'000'000);
  auto seg = session.vod_file(Context{}, fmt::format("v{:05}.m4s", far));
  ASSERT_TRUE(seg) << seg.error().message();
  ASSERT_EQ(sound_run_starts(*f.lines).size(), 2u);
  auto kept = first_run();
  ASSERT_FALSE(kept.empty()) << "the run's sound near the 2 minutes stays";
  EXPECT_NE(kept.front(), "s1-00000.m4s");
  // Back at the start: the run from 0 no longer holds it, a new one does.
  auto back = sound_of(session, f.dir.file("back.mp4"), 0, 2);
  // (A run that stops 4 s ahead may need another to go on for segment 1.)
  auto starts = sound_run_starts(*f.lines);
  ASSERT_GE(starts.size(), 3u);
  EXPECT_EQ(starts[2], 0);
  ASSERT_FALSE(back.empty());
  EXPECT_NEAR(back.front().pts, 10 - 1024.0 / 48'000, 1e-6);
  for (size_t i = 1; i < back.size(); ++i)
    ASSERT_NEAR(back[i].pts - back[i - 1].pts, 1024.0 / 48'000, 1e-6) << i;
}

// A sound run whose FFmpeg fails ends the segment's wait with that error at
// once; the start of the play fails with it rather than at the wait's end.
TEST(PackagedSound, AFailedSoundRunFailsTheSegmentWithItsError) {
  testing::TempDir media, bin;
  Media m = make_media(media, "c.mp4", "24", kH264Ac3, 8);
  std::string ffmpeg = bin.file("ffmpeg");
  ASSERT_TRUE(io::write_file_atomic(ffmpeg,
                                    "#!/bin/sh\ncase \"$*\" in *\\ s[0-9]*-init.mp4*) echo no "
                                    "sound today >&2; exit 1;; esac\nexec ffmpeg \"$@\"\n",
                                    0755));
  Fixture f(ffmpeg);
  auto s = f.m->start(Context{}, converted_spec(m, "h264"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("segment 0: ")) << s.error().message();
  EXPECT_NE(s.error().message().find("no sound today"), std::string::npos) << s.error().message();
  EXPECT_EQ(sound_run_starts(*f.lines).size(), 1u) << "a failed run is not started again";
  EXPECT_EQ(f.lines->count("playback sound run failed"), 1);
}

// A dropped packager hands the sound to the runs with the picture: its
// sound runs stop and their files go.
TEST(PackagedSound, ADropStopsTheSoundRunsAndDeletesTheirFiles) {
  testing::TempDir media;
  Media m = make_media(media, "c.mp4", "24", kH264Ac3);
  Fixture f;
  auto s = f.m->start(Context{}, converted_spec(m, "h264"));
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  ASSERT_TRUE(session.vod_file(Context{}, "init.mp4"));
  ASSERT_TRUE(session.vod_file(Context{}, "v00000.m4s"));
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, m.path.c_str(), times, 0), 0);
  auto next = session.vod_file(Context{}, "v00001.m4s");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_FALSE(session.vod()->packaged());
  EXPECT_EQ(f.lines->count("ffmpeg copies the play from here"), 1);
  auto sound_files = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(session.dir))
      if (std::string name = e.path().filename().string();
          name.size() > 1 && name[0] == 's' && std::isdigit(static_cast<unsigned char>(name[1])))
        ++n;
    return n;
  };
  EXPECT_TRUE(testing::eventually([&] { return sound_files() == 0; }));
}

// A body streams from the file as it is when sent: a file cut short
// meanwhile fails the write instead of padding it.
TEST(PackagedPlay, ASourceCutShortWhileABodyStreamsFailsTheBody) {
  testing::TempDir media;
  Media m = make_media(media, "b.mp4", "24", kH264B);
  Fixture f;
  auto s = f.m->start(Context{}, copy_spec(m, "h264", "aac"));
  ASSERT_TRUE(s) << s.error().message();
  auto body = (*s)->vod_body(Context{}, "v00001.m4s");
  ASSERT_TRUE(body) << body.error().message();
  ASSERT_EQ(::truncate(m.path.c_str(), 100'000), 0);
  io::StringWriter out;
  auto sent = body->body.write_to(out);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(io::kUnexpectedEof)) << sent.error().message();
  EXPECT_LT(static_cast<int64_t>(out.str().size()), body->body.len());
}

// ---- inits written by the server ----

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The init a one-frame FFmpeg run of the copied play writes, as the run
// command the packager keys kept inits by.
std::string ffmpeg_init(const Spec& spec) {
  testing::TempDir out;
  auto line = split(init_command("ffmpeg", hwdevice::default_caps("ffmpeg"), spec), '\0');
  std::vector<std::string> argv(line.begin() + 1, line.end());
  auto cmd = ffexec::command(Context{}, "ffmpeg", argv);
  cmd->dir = out.path();
  Status st = cmd->run();
  EXPECT_TRUE(st) << st.error().message();
  auto bytes = io::read_file(out.file("r0-init.mp4"));
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? *bytes : "";
}

// Each track's sample entry box (its stsd's first) by track id.
std::map<uint32_t, std::string> sample_entries(std::string_view init) {
  std::map<uint32_t, std::string> out;
  auto top = mp4_boxes(init, 0, static_cast<int64_t>(init.size()));
  if (!top) return out;
  for (const auto& moov : *top) {
    if (moov.typ != "moov") continue;
    // The boxes are held here: a loop over the dereferenced result would
    // read them after the result it points into is gone.
    const auto traks = mp4_boxes(init, moov.body, moov.end);
    if (!traks) continue;
    for (const auto& trak : *traks) {
      if (trak.typ != "trak") continue;
      std::optional<Mp4Box> at = trak;
      for (auto typ : {"mdia", "minf", "stbl", "stsd"})
        if (at) at = child_box(init, *at, typ);
      auto id = trak_id(init, trak);
      if (!at || !id) continue;
      auto entries = mp4_boxes(init, at->body + 8, at->end);
      if (entries && !entries->empty())
        out[*id] = std::string(
            init.substr(static_cast<size_t>(entries->front().start),
                        static_cast<size_t>(entries->front().end - entries->front().start)));
    }
  }
  return out;
}

// The boxes between from and to, "udta" and "btrt" left out at every level
// down to the sample entries' own boxes.
std::string untagged(std::string_view b, int64_t from, int64_t to) {
  static const std::map<std::string, int64_t, std::less<>> kids_at{
      {"moov", 0},  {"trak", 0},  {"mdia", 0},  {"minf", 0}, {"stbl", 0},
      {"mvex", 0},  {"edts", 0},  {"dinf", 0},  {"stsd", 8}, {"avc1", 78},
      {"avc3", 78}, {"hvc1", 78}, {"hev1", 78}, {"mp4a", 28}};
  std::string out;
  auto boxes = mp4_boxes(b, from, to);
  if (!boxes)
    return std::string(b.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
  for (const auto& k : *boxes) {
    if (k.typ == "udta" || k.typ == "btrt") continue;
    auto it = kids_at.find(k.typ);
    if (it == kids_at.end() || k.end - k.body < it->second) {
      out += b.substr(static_cast<size_t>(k.start), static_cast<size_t>(k.end - k.start));
      continue;
    }
    std::string body(b.substr(static_cast<size_t>(k.body), static_cast<size_t>(it->second)));
    body += untagged(b, k.body + it->second, k.end);
    out += box(k.typ, body);
  }
  return out;
}
std::string untagged(std::string_view init) {
  return untagged(init, 0, static_cast<int64_t>(init.size()));
}

// A play copying an MP4's H.264 and AAC starts without an FFmpeg run: the
// server writes the init itself, and it reads as the run's does: the same
// tracks, clocks, edits and sample descriptions, and the same served init.
// The whole play served with no FFmpeg at hand gives the file's packets.
// So does a Matroska play of H.264 and AAC. Everything else (HEVC, AC-3
// sound) still takes its init from the run.
TEST(PackagerInit, WritesTheRunsInitForCopiedTracksItself) {
  testing::TempDir media;
  struct Case {
    const char* name;
    std::string file, rate;
    std::vector<std::string> args;
    std::string vcodec, acodec;
    bool written;
    int64_t sound = 1;  // the stream the play copies
  };
  const std::vector<std::string> faststart{
      "-c:v",     "libx264", "-preset", "ultrafast", "-bf",       "0",          "-g", "50",
      "-pix_fmt", "yuv420p", "-c:a",    "aac",       "-movflags", "+faststart", "-f", "mp4"};
  const Case cases[] = {
      {"H.264 with B-frames and AAC, moov last, 24 fps", "b.mp4", "24", kH264B, "h264", "aac",
       true},
      {"H.264 without B-frames and AAC, moov first, 25 fps, the sound's first (priming) sample "
       "ahead of the picture's",
       "p.m4v", "25", faststart, "h264", "aac", true},
      {"H.264 without B-frames and AAC without an edit, the sound's first sample ahead of the "
       "picture's at the same time",
       "u.mp4", "25", with(faststart, {"-use_editlist", "0"}), "h264", "aac", true},
      {"H.264 with B-frames and AAC, 23.976 fps", "n.mp4", "24000/1001", kH264B, "h264", "aac",
       true},
      {"H.264 with B-frames and AC-3: the run's", "c.mp4", "24", kH264Ac3, "h264", "ac3", false},
      {"HEVC and AAC: the run's",
       "h.mov",
       "24",
       {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
        "keyint=48:min-keyint=48:scenecut=0:log-level=error", "-tag:v", "hvc1", "-pix_fmt",
        "yuv420p", "-c:a", "aac"},
       "hevc",
       "aac",
       false},
      {"Matroska, H.264 with B-frames and AAC, the picture 21 ms after the sound", "b.mkv", "24",
       kH264B, "h264", "aac", true},
      {"Matroska at 23.976 fps", "n.mkv", "24000/1001", kH264B, "h264", "aac", true},
      {"Matroska without B-frames, 25 fps, the sound read ahead of the picture",
       "z.mkv",
       "25",
       {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "50", "-pix_fmt", "yuv420p",
        "-c:a", "aac"},
       "h264",
       "aac",
       true},
      {"Matroska with three B-frames in a pyramid", "p.mkv", "24",
       with(kH264B, {"-x264-params", "bframes=3:b-pyramid=normal"}), "h264", "aac", true},
      {"Matroska with colours in the SPS, a 16:10 display, languages and six channels", "c.mkv",
       "24",
       with(kH264B, {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709",
                     "-aspect", "16:10", "-metadata:s:v:0", "language=ger", "-metadata:s:a:0",
                     "language=fra", "-af", "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0"}),
       "h264", "aac", true},
      {"Matroska with statistics tags and handler names", "t.mkv", "24",
       with(kH264B,
            {"-metadata:s:v:0", "BPS=123456", "-metadata:s:a:0", "BPS=64000", "-metadata:s:v:0",
             "handler_name=Pictures", "-metadata:s:a:0", "handler_name=Sounds"}),
       "h264", "aac", true},
      {"Matroska with AC-3: the run's", "ac3.mkv", "24", kH264Ac3, "h264", "ac3", false},
      {"Matroska with field pictures: the run's", "i.mkv", "24", kH264Fields, "h264", "aac", false},
      {"H.264 without B-frames (no picture edit) and AAC behind it, moov first, 25 fps", "q.mp4",
       "25", with(faststart, {"-af", "atrim=start_sample=1024"}), "h264", "aac", true},
      // FFmpeg keeps a source clock of 500 ticks a second or fewer.
      {"H.264 on a source clock of 100 ticks a second", "t100.mp4", "24",
       with(kH264B, {"-video_track_timescale", "100"}), "h264", "aac", true},
      {"H.264 on a source clock of 500 ticks a second", "t500.mp4", "24",
       with(kH264B, {"-video_track_timescale", "500"}), "h264", "aac", true},
      {"H.264 on a source clock of 501 ticks a second", "t501.mp4", "24",
       with(kH264B, {"-video_track_timescale", "501"}), "h264", "aac", true},
      {"two sound tracks, the play copying the second, French with a handler name of its own",
       "two.mp4", "24",
       with({"-map", "0:v", "-map", "1:a", "-map", "1:a", "-metadata:s:a:1", "language=fra",
             "-metadata:s:a:1", "handler_name=Commentary"},
            kH264B),
       "h264", "aac", true, 2},
  };
  const auto caps = hwdevice::default_caps("ffmpeg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Media m = make_media(media, c.file, c.rate, c.args, 8);
    Spec spec = copy_spec(m, c.vcodec, c.acodec);
    spec.audio.index = c.sound;
    auto bounds = vod_bounds(*spec.vod, true);
    std::string run = ffmpeg_init(spec);
    auto want = parse_init(run);
    ASSERT_TRUE(want) << want.error().message();
    // No FFmpeg at hand: only an init the server writes itself comes back.
    testing::TempDir session;
    auto p = Packager::create(bounds, spec);
    ASSERT_TRUE(p) << p.error().message();
    auto got = (*p)->write_init(Context{}, "/bin/false", caps, session.path(), spec);
    if (!c.written) {
      EXPECT_FALSE(got) << "the init came from no run";
      auto q = Packager::create(bounds, spec);
      ASSERT_TRUE(q) << q.error().message();
      auto by_run = (*q)->write_init(Context{}, "ffmpeg", caps, session.path(), spec);
      ASSERT_TRUE(by_run) << by_run.error().message();
      // A run of seconds where the first lacks the sound's configuration.
      EXPECT_EQ(by_run->video, want->video);
      EXPECT_EQ(by_run->audio, want->audio);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->video, want->video);
    EXPECT_EQ(got->audio, want->audio);
    EXPECT_EQ(got->fragmented, want->fragmented);
    ASSERT_EQ(got->tracks.size(), want->tracks.size());
    for (const auto& [id, w] : want->tracks) {
      SCOPED_TRACE(fmt::format("track {}", id));
      ASSERT_TRUE(got->tracks.contains(id));
      const Fmp4Track& g = got->tracks.at(id);
      EXPECT_EQ(g.timescale, w.timescale);
      EXPECT_EQ(g.offset, w.offset);
      EXPECT_EQ(g.start_us, w.start_us);
      EXPECT_EQ(g.media_time, w.media_time);
    }
    // What players get differs from the run's only by the muxer's name tag
    // and its bit-rate estimates (btrt), which the source's entry carries
    // as its own muxer made them.
    std::string mine = untagged(got->served), runs = untagged(want->served);
    EXPECT_EQ(sample_entries(mine), sample_entries(runs));
    EXPECT_EQ(mine, runs);
    EXPECT_TRUE(fs::is_empty(session.path())) << "no run left files";

    // The whole play with no FFmpeg: the init and every segment from the
    // server alone (against the source's packets where the play holds
    // every stream of the file).
    if (c.sound != 1) continue;
    Fixture f("/bin/false");
    auto s = f.m->start(Context{}, spec);
    ASSERT_TRUE(s) << s.error().message();
    Session& play = **s;
    ASSERT_TRUE(play.vod()->packaged());
    std::string file = f.dir.file("play.mp4");
    ASSERT_TRUE(io::write_file_atomic(file, whole_play(play)));
    EXPECT_TRUE(play.vod()->packaged());
    EXPECT_EQ(f.lines->count("playback run started"), 0);
    expect_source_packets(file, m.path);
    expect_parsed_samples(play, f.dir, m.path);
  }
}

}  // namespace
}  // namespace vc::playback
