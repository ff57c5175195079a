/*
 * Tests the sheet code at three depths. Pure functions run through tables of cases, and argument
 * lists are compared whole with the expected ones. Complete runs go through ffmpeg_sheet, once
 * with the real FFmpeg on a fixture clip and otherwise with small shell scripts in its place,
 * which can fail, stall or report progress on demand. Those tests look at the files left in a
 * temporary folder as well as at the returned error, since callers depend on both.
 */
#include "trickplay/sheets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/io.h"
#include "testing/testing.h"
#include "trickplay/trickplay_testing.h"

namespace vc::trickplay {
namespace {

using fixtures::jpeg_head;
using ::testing::HasSubstr;

// Each row gives a duration and the three numbers that follow from it. For 5,700,000 ms that is
// 570 tiles, (570 + 99) / 100 = 6 sheets, and 570 - 500 = 70 tiles on the last.
TEST(Layout, DefaultsOnlyWhenAllZeroAndTheCounts) {
  EXPECT_EQ(Layout{}.or_default(), kDefaultLayout);
  const Layout one{.interval_ms = 5000};
  EXPECT_EQ(one.or_default(), one);  // a layout with any field set is used as it is

  struct Case {
    std::optional<int64_t> duration;
    int64_t tiles, sheets, last_sheet_tiles;
  };
  const Case cases[] = {
      {5'700'000, 570, 6, 70},   // 95 minutes
      {1'000'000, 100, 1, 100},  // exactly one full sheet
      {1'000'001, 101, 2, 1},    // one millisecond more: a second sheet of one tile
      {1'010'000, 101, 2, 1},   {1, 1, 1, 1}, {0, 0, 0, 0}, {-5, 0, 0, 0}, {std::nullopt, 0, 0, 0},
  };
  const Layout l = kDefaultLayout;
  for (const auto& c : cases) {
    // The -1 is only a label for the missing duration in a failure message; no row uses it as a
    // real value.
    SCOPED_TRACE(c.duration.value_or(-1));
    const int64_t tiles = l.tiles(c.duration);
    EXPECT_EQ(tiles, c.tiles);
    EXPECT_EQ(l.sheets(tiles), c.sheets);
    // Without a sheet the index would be -1, and tiles_in(0, -1) works out as 0 + 100, a full
    // sheet, which says nothing about the layout.
    if (c.sheets > 0) {
      EXPECT_EQ(l.tiles_in(tiles, c.sheets - 1), c.last_sheet_tiles);
    }
    // Reaches both ways to 0: 100 tiles leave exactly 0 for sheet 1, while 570 tiles leave -30 for
    // sheet 6.
    EXPECT_EQ(l.tiles_in(tiles, c.sheets), 0);  // past the end
  }
  EXPECT_EQ(l.tiles_in(570, 0), 100);
  EXPECT_EQ(l.sheet_start_ms(1), 1'000'000);
}

// The digits are written out, not computed, so a change to the hashed text shows up here. Raising
// kAlgoVersion changes them as well, and then both rows need new values.
TEST(Version, NamesSizeTimeAlgorithmAndTone) {
  struct Case {
    int64_t size;
    const char* mtime;
    const char* tone;
    const char* want;
  };
  const Case cases[] = {
      {1234, "2024-01-01T00:00:00.000Z", "", "c68f2ba9"},
      {1234, "2024-01-01T00:00:00.000Z", "zscale", "abde0fd7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tone);
    EXPECT_EQ(version(c.size, c.mtime, c.tone), c.want);
  }
  // Each part of the text changes it, and the NULs keep parts apart.
  const std::string base = version(1234, "2024-01-01T00:00:00.000Z", "");
  EXPECT_NE(version(1235, "2024-01-01T00:00:00.000Z", ""), base);
  EXPECT_NE(version(1234, "2024-01-01T00:00:00.001Z", ""), base);
  // Moves the 4 from the size to the time. Run together, both inputs would read
  // "12342024-01-01...", and only the separator between them makes the hashes differ.
  EXPECT_NE(version(123, "42024-01-01T00:00:00.000Z", ""), base);
}

TEST(Tone, ChosenFromTheFileAndTheServer) {
  const ToneMapping none{}, cpu{.cpu = true}, dovi{.dovi = true}, both{.cpu = true, .dovi = true};
  struct Case {
    const char* name;
    const char* hdr;
    std::optional<int64_t> profile;
    ToneMapping can;
    const char* want;
  };
  // The pairs to watch are profile 8 against 5 with only zscale, which split into "zscale" and
  // "dvbase", and profile 5 with both abilities, where tonemapx goes first. The last row shows
  // that tonemapx alone is no help to a file that is not Dolby Vision.
  const Case cases[] = {
      {"SDR", "", std::nullopt, both, ""},
      {"HDR10 without zscale", "hdr10", std::nullopt, none, "plain"},
      {"HDR10 with zscale", "hdr10", std::nullopt, cpu, "zscale"},
      {"HLG with zscale", "hlg", std::nullopt, cpu, "zscale"},
      {"DV 8 with zscale", "dolbyvision", 8, cpu, "zscale"},
      {"DV 5 with zscale", "dolbyvision", 5, cpu, "dvbase"},
      {"DV unrecorded with zscale", "dolbyvision", std::nullopt, cpu, "dvbase"},
      {"DV with tonemapx", "dolbyvision", 8, dovi, "tonemapx"},
      {"DV 5 with both", "dolbyvision", 5, both, "tonemapx"},
      {"DV with nothing", "dolbyvision", 5, none, "plain"},
      {"HDR10 with tonemapx only", "hdr10", std::nullopt, dovi, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_tone(c.hdr, c.profile, c.can), c.want);
  }
}

TEST(Folders, NamesAndTheirReading) {
  // 42 is 2a in hex. 256 wraps round to 00 and 511 leaves 255, ff, so the three ids cover an
  // ordinary bucket and both ends of the range.
  EXPECT_EQ(file_dir("/d", 42, "9c1e07a2"), "/d/2a/42-9c1e07a2");
  EXPECT_EQ(file_dir("/d", 256, "9c1e07a2"), "/d/00/256-9c1e07a2");
  EXPECT_EQ(file_dir("/d", 511, "9c1e07a2"), "/d/ff/511-9c1e07a2");
  EXPECT_EQ(tmp_dir("/d", 42, "9c1e07a2"), "/d/tmp/42-9c1e07a2");
  EXPECT_EQ(sheet_name(0), "000.jpg");
  EXPECT_EQ(sheet_name(7), "007.jpg");
  EXPECT_EQ(sheet_name(1000), "1000.jpg");

  struct Case {
    const char* name;
    std::optional<FolderName> want;
  };
  // "12--9c1e07a" has a version part of the right length, "-9c1e07a", and fails only because a
  // dash is not a hex digit. "-9c1e07a2" has an empty id. "tmp" has no dash, so the folder of
  // unfinished sets is not mistaken for a set.
  const Case cases[] = {
      {"12-9c1e07a2", FolderName{12, "9c1e07a2"}},
      {"12-9C1E07A2", FolderName{12, "9C1E07A2"}},  // the version as written
      {"+12-9c1e07a2", FolderName{12, "9c1e07a2"}},
      {"0012-9c1e07a2", FolderName{12, "9c1e07a2"}},
      {"12-9c1e07a", std::nullopt},    // seven characters
      {"12-9c1e07a23", std::nullopt},  // nine
      {"0-9c1e07a2", std::nullopt},    // id not above 0
      {"x-9c1e07a2", std::nullopt},
      {"12-9c1e07g2", std::nullopt},  // not hexadecimal
      {"-9c1e07a2", std::nullopt},
      {"12--9c1e07a", std::nullopt},
      {"99999999999999999999-9c1e07a2", std::nullopt},  // over 64 bits
      {"tmp", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_folder(c.name), c.want);
  }
}

TEST(Manifest, KeysInOrder) {
  // Compared as text and not as parsed JSON, so the order of the keys and the absence of spaces
  // are fixed too.
  EXPECT_EQ(
      manifest_json({.interval_ms = 10000,
                     .width = 320,
                     .height = 180,
                     .columns = 10,
                     .rows = 10,
                     .count = 101,
                     .sheets = 2}),
      R"({"intervalMs":10000,"width":320,"height":180,"columns":10,"rows":10,"count":101,"sheets":2})");
}

TEST(SheetArgs, Goldens) {
  // The first four arguments are not in sheet_args itself: ffexec::ffmpeg_args puts them in front.
  // The order of the rest matters to FFmpeg, where options apply to the next file named.
  const std::vector<std::string> head = {
      "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "2", "-skip_frame", "nokey"};
  // Each case shares this output part, even those for sheet 0, because a single sheet goes to
  // job.out + ".part" whatever its number is. The 5 after "-q:v" is the default layout's quality.
  auto tail = [](std::string vf) {
    return std::vector<std::string>{
        "-map", "0:v:0", "-an", "-sn",    "-dn",     "-vf", vf,   "-frames:v",      "1",
        "-q:v", "5",     "-f",  "image2", "-update", "1",   "-y", "/o/001.jpg.part"};
  };
  struct Case {
    const char* name;
    int64_t sheet, tiles;
    const char* tone;
    std::vector<std::string> seek;
    std::string vf;
  };
  const std::string zscale =
      "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
      "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";
  // Sheet 1 starts at 1 × 100 × 10,000 ms, hence "1000.000". It holds one tile, so the frames are
  // cut to 1 and followed by 100 black ones, of which the grid uses 99. The tone cases also fix
  // the place of the conversion: tonemapx before the scaling, the zscale chain after it.
  const Case cases[] = {
      {"sheet 0 has no seek",
       0,
       100,
       "",
       {},
       "fps=fps=1000/10000:start_time=0:round=up,scale=320:trunc(ow/dar/2)*2,setsar=1,"
       "tpad=stop=100:stop_mode=clone,trim=end_frame=100,tpad=stop=100:stop_mode=add:color=black,"
       "tile=10x10"},
      {"sheet 1 seeks before the input",
       1,
       1,
       "plain",
       {"-noaccurate_seek", "-ss", "1000.000"},
       "fps=fps=1000/10000:start_time=0:round=up,scale=320:trunc(ow/dar/2)*2,setsar=1,"
       "tpad=stop=1:stop_mode=clone,trim=end_frame=1,tpad=stop=100:stop_mode=add:color=black,"
       "tile=10x10"},
      {"zscale",
       0,
       100,
       "zscale",
       {},
       "fps=fps=1000/10000:start_time=0:round=up,scale=320:trunc(ow/dar/2)*2,setsar=1," + zscale +
           ",tpad=stop=100:stop_mode=clone,trim=end_frame=100,"
           "tpad=stop=100:stop_mode=add:color=black,tile=10x10"},
      {"dvbase",
       0,
       100,
       "dvbase",
       {},
       "fps=fps=1000/10000:start_time=0:round=up,scale=320:trunc(ow/dar/2)*2,setsar=1,"
       "setparams=color_primaries=bt2020:color_trc=smpte2084:colorspace=bt2020nc," +
           zscale +
           ",tpad=stop=100:stop_mode=clone,trim=end_frame=100,"
           "tpad=stop=100:stop_mode=add:color=black,tile=10x10"},
      {"tonemapx",
       0,
       100,
       "tonemapx",
       {},
       "fps=fps=1000/10000:start_time=0:round=up,"
       "tonemapx=tonemap=bt2390:desat=0:peak=100:t=bt709:m=bt709:p=bt709:format=yuv420p,"
       "scale=320:trunc(ow/dar/2)*2,setsar=1,tpad=stop=100:stop_mode=clone,trim=end_frame=100,"
       "tpad=stop=100:stop_mode=add:color=black,tile=10x10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want = head;
    // The seek has to stand before "-i". After it, FFmpeg would treat it as an output option and
    // decode everything up to that point.
    want.insert(want.end(), c.seek.begin(), c.seek.end());
    want.insert(want.end(), {"-protocol_whitelist", "file", "-i", "/m/film.mkv"});
    const auto t = tail(c.vf);
    want.insert(want.end(), t.begin(), t.end());
    EXPECT_EQ(sheet_args(kDefaultLayout, {.path = "/m/film.mkv",
                                          .sheet = c.sheet,
                                          .tiles = c.tiles,
                                          .tone = c.tone,
                                          .out = "/o/001.jpg"}),
              want);
  }
}

TEST(SheetArgs, ARunOfSheetsWritesEachByNameAndReportsItsProgress) {
  // Sheet 2 starts at 2 × 100 × 10,000 ms, 2000 seconds. The filters count tiles for the whole
  // run, 250, while "-frames:v 3" counts sheets. Of the ".out" path only the folder is used; the
  // number in each name comes from "-start_number 2".
  const std::vector<std::string> want = {
      "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "2", "-skip_frame", "nokey",
      "-noaccurate_seek", "-ss", "2000.000", "-protocol_whitelist", "file", "-i", "/m/film.mkv",
      "-map", "0:v:0", "-an", "-sn", "-dn", "-vf",
      "fps=fps=1000/10000:start_time=0:round=up,scale=320:trunc(ow/dar/2)*2,setsar=1,"
      "tpad=stop=250:stop_mode=clone,trim=end_frame=250,tpad=stop=100:stop_mode=add:color=black,"
      "tile=10x10",
      "-frames:v", "3", "-q:v", "5", "-f", "image2", "-atomic_writing", "1", "-start_number", "2",
      "-progress", "pipe:1", "-stats_period", "1", "-y",
      // A "%" of the folder is FFmpeg's pattern sign: doubled, it stays itself.
      "/o/50%%/%03d.jpg"};
  EXPECT_EQ(
      sheet_args(
          kDefaultLayout,
          {.path = "/m/film.mkv", .sheet = 2, .tiles = 250, .out = "/o/50%/002.jpg", .sheets = 3}),
      want);
}

// Five sheets of 5 × 5 tiles hold the clip's 101 tiles, the last one tile.
TEST(FfmpegSheet, ARunMakesTheSameSheetsAsOneRunASheet) {
  fixtures::Clip clip;
  const Layout layout{.interval_ms = 10000, .width = 320, .columns = 5, .rows = 5, .quality = 5};
  // 1,010,000 / 10,000 = 101 tiles, and at 25 a sheet (101 + 24) / 25 = 5 sheets. The last holds
  // 101 - 100 = 1 tile, so the comparison below also covers a nearly black sheet.
  const int64_t tiles = layout.tiles(1'010'000);
  ASSERT_EQ(layout.sheets(tiles), 5);
  testing::TempDir one, whole, rest;
  // The reference set: each sheet from a run of its own, with only its own tiles. The runs of
  // several sheets must give the same pictures.
  for (int64_t i = 0; i < 5; ++i)
    ASSERT_TRUE(ffmpeg_sheet(Context{}, "ffmpeg", layout,
                             {.path = clip.path,
                              .sheet = i,
                              .tiles = layout.tiles_in(tiles, i),
                              .out = one.file(sheet_name(i))}));
  struct Case {
    const char* name;
    const testing::TempDir& dir;
    int64_t first;
  };
  // The second case starts at sheet 2, so it asks for 101 - 2 × 25 = 51 tiles on 3 sheets and has
  // to seek first.
  const Case cases[] = {{"from the start", whole, 0}, {"resumed at the third", rest, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> seen;
    ASSERT_TRUE(ffmpeg_sheet(Context{}, "ffmpeg", layout,
                             {.path = clip.path,
                              .sheet = c.first,
                              .tiles = tiles - c.first * layout.per_sheet(),
                              .out = c.dir.file(sheet_name(c.first)),
                              .sheets = 5 - c.first,
                              .go_on = [&](int64_t n) {
                                seen.push_back(n);
                                return true;
                              }}));
    // How many reports arrive depends on the speed of the machine, so the test only asks that
    // go_on was called at all.
    EXPECT_FALSE(seen.empty());
    for (int64_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const std::string p = c.dir.file(sheet_name(i));
      // A resumed run must number its files from its own first sheet, so the earlier names must
      // not appear.
      if (i < c.first) {
        EXPECT_FALSE(std::filesystem::exists(p));
        continue;
      }
      auto got = io::read_file(p);
      ASSERT_TRUE(got);
      // Byte for byte equal, which holds only if the seek lands on the same key frames as decoding
      // straight through. Inside EXPECT_TRUE, a mismatch does not print the binary data.
      EXPECT_TRUE(*got == *io::read_file(one.file(sheet_name(i))));
    }
    // Counts everything in the folder, so a leftover ".tmp" file would fail here even if all the
    // sheets are right.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(c.dir.path()), {}), 5 - c.first);
  }
}

TEST(JpegSize, ReadsTheFrameHeaderAndRefusesTheRest) {
  auto got = jpeg_size(jpeg_head(3200, 1800));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->width, 3200);
  EXPECT_EQ(got->height, 1800);

  const std::string good = jpeg_head(3200, 1800);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Strings with NUL bytes are given an explicit length, as the literal would otherwise end at the
  // first one. The segment that runs past the bytes claims a length of 65,535, so the next
  // position is 2 + 2 + 65,535 and the loop ends without a frame header.
  const Case cases[] = {
      {"empty", ""},
      {"not a JPEG", "\x89PNG\r\n\x1a\n0000000000000"},
      {"cut inside the header", good.substr(0, 26)},
      {"picture data before a frame header",
       std::string("\xFF\xD8\xFF\xDA\x00\x08", 6) + std::string(20, '\0')},
      {"a segment running past the bytes", std::string("\xFF\xD8\xFF\xE1\xFF\xFF", 6)},
      {"no marker where one belongs", std::string("\xFF\xD8\x12\x34\x00\x00", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(jpeg_size(c.bytes));
  }
}

// A stand-in for FFmpeg that behaves as told.
std::string script(const testing::TempDir& dir, std::string_view name, std::string_view body) {
  const std::string p = dir.file(name);
  // The file needs the execute bit to be started as a program. EXPECT is used because gtest's
  // ASSERT macros only work in functions that return void.
  EXPECT_TRUE(io::write_file_atomic(p, "#!/bin/sh\n" + std::string(body) + "\n", 0755));
  return p;
}

TEST(FfmpegSheet, FailuresAreToldApartAndNoPartStays) {
  testing::TempDir dir;
  const std::string out = dir.file("000.jpg");
  // The sheet number and the file name differ on purpose-free terms: messages take the 3 from
  // job.sheet, while the file is the one job.out names.
  const SheetJob job{.path = dir.file("film.mkv"), .sheet = 3, .tiles = 100, .out = out};
  // The last argument is the ".part" path.
  const std::string last = "eval p=\\${$#}";
  struct Case {
    const char* name;
    std::string ffmpeg;
    std::string want;
    bool could_not_run;
  };
  // Exit status 1 counts against the file even when nothing was printed, while 126, the shell's
  // status for a command that cannot be executed, counts against FFmpeg. The "bad" script leaves a
  // filled ".part" before failing, and "empty" exits with 0 after making a file of no bytes, which
  // must not pass as a picture.
  const Case cases[] = {
      {"not there", dir.file("absent"), "could not run ffmpeg: ", true},
      {"fails on its input",
       script(dir, "bad", last + "; echo x > \"$p\"; echo 'film.mkv: Invalid data' >&2; exit 1"),
       "ffmpeg: film.mkv: Invalid data", false},
      {"fails without a word", script(dir, "mute", "exit 1"), "ffmpeg: exit status 1", false},
      {"no picture", script(dir, "empty", last + "; : > \"$p\"; exit 0"),
       "ffmpeg made no picture for sheet 3", false},
      {"cannot start", script(dir, "noexec", "exit 126"), "could not run ffmpeg: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = ffmpeg_sheet(Context{}, c.ffmpeg, kDefaultLayout, job);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.want));
    EXPECT_EQ(st.error().is(kErrCouldNotRun), c.could_not_run);
    EXPECT_FALSE(std::filesystem::exists(out + ".part"));
    EXPECT_FALSE(std::filesystem::exists(out));
  }

  // The four letters are no real JPEG. ffmpeg_sheet only asks for a file that is not empty and
  // does not look inside it.
  const std::string good = script(dir, "good", last + "; printf 'jpeg' > \"$p\"");
  ASSERT_TRUE(ffmpeg_sheet(Context{}, good, kDefaultLayout, job));
  EXPECT_EQ(*io::read_file(out), "jpeg");
  EXPECT_FALSE(std::filesystem::exists(out + ".part"));
}

TEST(FfmpegSheet, ARunsFailuresLeaveNoTemporaryFileAndItsCallerCanStopIt) {
  testing::TempDir dir;
  const std::string first = dir.file("003.jpg"), second = dir.file("004.jpg");
  // FFmpeg writes a sheet under its name + ".tmp" first.
  const std::string writes_first =
      fmt::format("printf 'jpeg' > '{}'; printf 'x' > '{}.tmp'; ", first, second);
  struct Case {
    const char* name;
    std::string ffmpeg;
    std::string want;
    bool could_not_run;
  };
  // The "short" script exits with 0 and has made sheet 3, so only the check of each file after the
  // run can notice that sheet 4 is absent.
  const Case cases[] = {
      {"not there", dir.file("absent"), "could not run ffmpeg: ", true},
      {"fails on its input",
       script(dir, "bad", writes_first + "echo 'film.mkv: Invalid data' >&2; exit 1"),
       "ffmpeg: film.mkv: Invalid data", false},
      {"ends before the second sheet", script(dir, "short", writes_first + "exit 0"),
       "ffmpeg made no picture for sheet 4", false},
      {"cannot start", script(dir, "noexec", "exit 126"), "could not run ffmpeg: ", true},
  };
  const SheetJob job{
      .path = dir.file("film.mkv"), .sheet = 3, .tiles = 200, .out = first, .sheets = 2};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so a sheet left by the case before must not count as this one's.
    std::filesystem::remove(first);
    Status st = ffmpeg_sheet(Context{}, c.ffmpeg, kDefaultLayout, job);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.want));
    EXPECT_EQ(st.error().is(kErrCouldNotRun), c.could_not_run);
    EXPECT_FALSE(st.error().is(kErrSheetsStopped));
    EXPECT_FALSE(std::filesystem::exists(second + ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(second));
  }

  // Asked at each progress report with the sheets finished; a no kills
  // the run and keeps what it finished.
  std::filesystem::remove(first);
  std::vector<int64_t> seen;
  SheetJob stop = job;
  stop.go_on = [&](int64_t finished) {
    seen.push_back(finished);
    return false;
  };
  // Prints one complete block and then sleeps, so the test gets past it quickly only if the
  // refusal really kills the process. exec replaces the shell, so the process that was started is
  // itself the one sleeping.
  const std::string playing = script(
      dir, "playing", writes_first + "printf 'frame=1\\nprogress=continue\\n'; exec sleep 30");
  Status st = ffmpeg_sheet(Context{}, playing, kDefaultLayout, stop);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrSheetsStopped)) << st.error().message();
  // A single entry shows that the number came from the "frame=1" line and that go_on was not asked
  // again after its refusal.
  EXPECT_EQ(seen, std::vector<int64_t>{1});
  EXPECT_EQ(*io::read_file(first), "jpeg");
  EXPECT_FALSE(std::filesystem::exists(second + ".tmp"));

  // A run that goes on to its end is asked at each report.
  std::filesystem::remove(first);
  seen.clear();
  SheetJob all = job;
  all.go_on = [&](int64_t finished) {
    seen.push_back(finished);
    return true;
  };
  // The "fps=0.0" line belongs to a block but must be passed over. The closing "progress=end"
  // block is asked about too, hence the two entries 1 and 2.
  const std::string good =
      script(dir, "good",
             fmt::format("printf 'jpeg' > '{}'; printf 'frame=1\\nfps=0.0\\nprogress=continue\\n'; "
                         "printf 'jpeg' > '{}'; printf 'frame=2\\nprogress=end\\n'",
                         first, second));
  ASSERT_TRUE(ffmpeg_sheet(Context{}, good, kDefaultLayout, all));
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(*io::read_file(second), "jpeg");

  // The limit is a sheet's, times the sheets of the run.
  const std::string slow = script(dir, "slow", "exec sleep 30");
  st = ffmpeg_sheet(Context{}, slow, kDefaultLayout, job, std::chrono::milliseconds(50));
  ASSERT_FALSE(st);
  // 50 ms × 2 sheets is the 100 ms in the message, and the range ends at 3 + 2 - 1 = 4.
  EXPECT_EQ(st.error().message(), "sheets 3-4 took over 100ms");
}

TEST(FfmpegSheet, TheCallersCancellationIsNotCouldNotRun) {
  testing::TempDir dir;
  const std::string slow = script(dir, "slow", "exec sleep 30");
  CancelSource cancel(Context{});
  // Cancelled before the call, so the run's own context is finished from the start. However the
  // process then fails, run_error has to return the caller's reason.
  cancel.cancel();
  Status st = ffmpeg_sheet(cancel.context(), slow, kDefaultLayout,
                           {.path = "x", .sheet = 0, .tiles = 1, .out = dir.file("000.jpg")});
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().is(kErrCouldNotRun));
  EXPECT_TRUE(st.error().is(ErrorKind::Canceled)) << st.error().message();

  // Its own limit passing is the sheet's failure, not FFmpeg's.
  st = ffmpeg_sheet(Context{}, slow, kDefaultLayout,
                    {.path = "x", .sheet = 4, .tiles = 1, .out = dir.file("004.jpg")},
                    std::chrono::milliseconds(50));
  ASSERT_FALSE(st);
  // The caller's context is still open here, so the same check in run_error ends in the time limit
  // message, in its form for a single sheet.
  EXPECT_EQ(st.error().message(), "sheet 4 took over 50ms");
  EXPECT_FALSE(st.error().is(kErrCouldNotRun));
  EXPECT_FALSE(std::filesystem::exists(dir.file("004.jpg.part")));
}

}  // namespace
}  // namespace vc::trickplay
