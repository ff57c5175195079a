/*
 * Checks the subtitle converter end to end: small films and subtitle files are made in temporary
 * folders and converted by the real FFmpeg, then the returned text, the cache folder and the
 * number of FFmpeg runs are compared with what is expected. Between the converter and FFmpeg
 * stands a shell script that counts whole conversions and can hold, fail or stall them through
 * marker files, so a test steers a background job from outside. A marker must be in place before
 * the request it should affect. Work that outlives its caller is waited for by polling files. The
 * argument goldens and the UTF-8 repair need neither the script nor a film.
 */
#include "playback/subtitles/converter.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <filesystem>
#include <thread>

#include "base/io.h"
#include "ffexec/ffexec.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Cues at 1 to 2.5 s and 3 to 4 s. The gap between them lets a window of 0 to 2 s or 2.8 to 3.5 s
// overlap exactly one, so the window tests can tell which cue was kept.
constexpr std::string_view kSrt =
    "1\n00:00:01,000 --> 00:00:02,500\nHello there\n\n2\n00:00:03,000 --> 00:00:04,000\nSecond "
    "line\n\n";
constexpr std::string_view kAss =
    "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, "
    "PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, "
    "StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\nStyle: "
    "Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,"
    "10,10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, "
    "Effect, Text\nDialogue: 0,0:00:01.50,0:00:03.00,Default,,0,0,0,,Styled words\n";

// ASSERT_TRUE needs a void function and leaves only this one: after a failure the caller carries
// on, with the test already marked as failed.
void run_ffmpeg(std::vector<std::string> args) {
  auto cmd = ffexec::command(Context{}, "ffmpeg", ffexec::ffmpeg_args(args));
  Status st = cmd->run();
  ASSERT_TRUE(st) << st.error().message();
}

// An MKV of 6 s with a picture, sound, a SubRip stream (2) and an ASS
// stream (3).
std::string make_film(const testing::TempDir& dir, std::string_view name = "film.mkv") {
  // Both inputs are written again on each call, under the same names, so a second film in the same
  // folder has the same subtitles.
  const std::string srt = dir.file("in.srt"), ass = dir.file("in.ass");
  EXPECT_TRUE(io::write_file_atomic(srt, kSrt));
  EXPECT_TRUE(io::write_file_atomic(ass, kAss));
  const std::string out = dir.file(name);
  // Inputs 0 to 3 are picture, sound, SubRip and ASS, and the -map options keep that order, so the
  // stream indexes in the film are fixed: tests ask for 2 and 3. Both subtitle codecs are named so
  // that each stream keeps its own format.
  run_ffmpeg({"-y",
              "-f",
              "lavfi",
              "-i",
              "testsrc2=size=128x72:rate=10:duration=6",
              "-f",
              "lavfi",
              "-i",
              "sine=duration=6",
              "-i",
              srt,
              "-i",
              ass,
              "-map",
              "0",
              "-map",
              "1",
              "-map",
              "2",
              "-map",
              "3",
              "-c:v",
              "libx264",
              "-preset",
              "ultrafast",
              "-c:a",
              "aac",
              "-c:s:0",
              "srt",
              "-c:s:1",
              "ass",
              out});
  return out;
}

// A stand-in for FFmpeg: counts its runs in <dir>/runs, writes its
// arguments to <dir>/args, waits while <dir>/hold exists (window cuts
// excepted), fails while <dir>/fail exists, never prints while <dir>/stall
// exists, and otherwise runs the real FFmpeg.
std::string wrapper(const testing::TempDir& dir) {
  const std::string path = dir.file("ffmpeg");
  // The order of the steps matters. Window cuts, known by their -to option, leave first and are
  // neither counted nor held. A run is counted before it waits on the hold, so a count of 1 tells
  // a test that the job has really started. The arguments are overwritten, so the file shows the
  // latest counted run. The long sleep and the real FFmpeg replace the shell through exec, so a
  // kill sent to the process reaches them and leaves no child behind.
  const std::string script = fmt::format(R"(#!/bin/sh
d='{}'
case " $* " in *" -to "*) exec ffmpeg "$@";; esac
echo run >> "$d/runs"
printf '%s\n' "$@" > "$d/args"
while [ -e "$d/hold" ]; do sleep 0.02; done
if [ -e "$d/fail" ]; then echo "stand-in failure" >&2; exit 1; fi
if [ -e "$d/stall" ]; then exec sleep 30; fi
exec ffmpeg "$@"
)",
                                         dir.path());
  // The converter starts this file as a program, so it needs its execute bits.
  EXPECT_TRUE(io::write_file_atomic(path, script, 0755));
  return path;
}

// The script appends one line per run, so the newlines are the count. No file yet means that
// nothing has run, which is 0 and not an error.
int runs(const testing::TempDir& dir) {
  Result<std::string> text = io::read_file(dir.file("runs"));
  if (!text) return 0;
  return static_cast<int>(std::count(text->begin(), text->end(), '\n'));
}

// The script tests only whether a marker exists, so an empty file is enough; removing it ends the
// effect.
void touch(const std::string& path) {
  EXPECT_TRUE(io::write_file_atomic(path, ""));
}

// Members are destroyed in reverse order, so the converter closes and waits for its tasks before
// the folders it uses go away. A new member that owns a folder belongs above conv for the same
// reason.
struct Fixture {
  testing::TempDir bin, media, cache;
  std::string film = make_film(media);
  std::unique_ptr<Subtitles> conv;
  // A test passes one hour as prepare_delay when a prepared job must not start by itself, and a
  // short stall when the time limit itself is tested.
  explicit Fixture(Duration prepare_delay = 10s, Duration stall = 60s) {
    conv = std::make_unique<Subtitles>(SubtitlesOptions{.ffmpeg = wrapper(bin),
                                                        .dir = cache.file("subtitles"),
                                                        .prepare_delay = prepare_delay,
                                                        .stall = stall});
  }
  // Builds the path only; whether the file exists is for the test to check.
  std::string cached(std::string_view name) const {
    return cache.file("subtitles/" + std::string(name));
  }
};

TEST(SubtitleArgs, ConversionAndWindowGoldens) {
  // One run with two outputs: each takes the temporary path at its own position, so 7-s2.vtt is
  // written to /c/.a.tmp and 7-s3.ass to /c/.b.tmp.
  const std::vector<SubtitleOutput> two = {{"7-s2.vtt", "0:2", "webvtt"},
                                           {"7-s3.ass", "0:3", "ass"}};
  // The window cases show the margins. From 10 s, 15 s earlier would be -5 s, so the seek is held
  // at 0.000, and the end is 16 + 5 = 21.000. From 90.000999 s the seek is 75.000999 s, cut to
  // 75.000, and the end is 96 + 5 = 101.000. The short conversion has no framecrc output, because
  // that packet listing is there to show progress.
  struct Case {
    std::string name;
    std::vector<std::string> got;
    std::string want;
  } cases[] = {
      {"long embedded",
       conversion_args({.path = "/m/film.mkv"}, two, {"/c/.a.tmp", "/c/.b.tmp"}, true),
       "-nostdin -hide_banner -loglevel error -y -protocol_whitelist file -i /m/film.mkv -map 0:2 "
       "-f webvtt /c/.a.tmp -map 0:3 -f ass /c/.b.tmp -map 0:V:0? -map 0:a:0? -c copy -f "
       "framecrc -"},
      {"short sidecar in CP1252",
       conversion_args({.path = "/m/film.srt", .encoding = "CP1252", .demuxer = "srt"},
                       {{"7-x0.vtt", "0:s:0", "webvtt"}}, {"/c/.x.tmp"}, false),
       "-nostdin -hide_banner -loglevel error -y -sub_charenc CP1252 -f srt -protocol_whitelist "
       "file -i /m/film.srt -map 0:s:0 -f webvtt /c/.x.tmp"},
      {"window near the start",
       window_args("/m/film.mkv", 2, 10'000'000, 16'000'000, "/c/.window-1.vtt"),
       "-nostdin -hide_banner -loglevel error -y -copyts -start_at_zero -ss 0.000 "
       "-protocol_whitelist file -i /m/film.mkv -map 0:2 -to 21.000 -flush_packets 1 -f webvtt "
       "/c/.window-1.vtt -map 0:V:0? -map 0:a:0? -c copy -f framecrc -"},
      {"window later, sub-millisecond parts dropped",
       window_args("/m/film.mkv", 3, 90'000'999, 96'000'000, "/t.vtt"),
       "-nostdin -hide_banner -loglevel error -y -copyts -start_at_zero -ss 75.000 "
       "-protocol_whitelist file -i /m/film.mkv -map 0:3 -to 101.000 -flush_packets 1 -f webvtt "
       "/t.vtt -map 0:V:0? -map 0:a:0? -c copy -f framecrc -"},
  };
  // The arguments are joined by single spaces for a readable comparison, so a space inside an
  // argument would not stand out here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmt::format("{}", fmt::join(c.got, " ")), c.want);
  }
  EXPECT_EQ(embedded_cache_name(12, 2, "webvtt"), "12-s2.vtt");
  EXPECT_EQ(sidecar_cache_name(12, 1, "ass"), "12-x1.ass");
  // Any format other than "ass" gets the vtt extension, even "srt".
  EXPECT_EQ(downloaded_cache_name(40, "srt"), "d40.vtt");
  EXPECT_EQ(subtitle_demuxer("subrip"), "srt");
  EXPECT_EQ(subtitle_demuxer("ass"), "ass");
  EXPECT_EQ(subtitle_demuxer("webvtt"), "webvtt");
}

TEST(Subtitles, ConcurrentCallsShareOneRunAndTheCacheAnswersLater) {
  Fixture f;
  Result<std::string> a, b;
  {
    // Both threads are joined at the end of the block, so a and b may be read after it without a
    // lock.
    std::jthread one([&] { a = f.conv->embedded(Context{}, 7, f.film, 2, "webvtt"); });
    std::jthread two([&] { b = f.conv->embedded(Context{}, 7, f.film, 2, "webvtt"); });
  }
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, *b);
  EXPECT_THAT(*a, StartsWith("WEBVTT"));
  EXPECT_THAT(*a, HasSubstr("Hello there"));
  // One run is right however the threads interleave: the later call either joins the job in
  // progress or finds its result in the cache.
  EXPECT_EQ(runs(f.bin), 1);
  EXPECT_TRUE(std::filesystem::exists(f.cached("7-s2.vtt")));
  // Made through files only.
  EXPECT_THAT(io::read_file(f.bin.file("args")).value_or(""),
              HasSubstr("-protocol_whitelist\nfile\n-i\n"));

  Result<std::string> again = f.conv->embedded(Context{}, 7, f.film, 2, "webvtt");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
  EXPECT_EQ(runs(f.bin), 1);

  // Another stream and format has its own cache name, so this is a miss and the count goes to 2.
  Result<std::string> ass = f.conv->embedded(Context{}, 7, f.film, 3, "ass");
  ASSERT_TRUE(ass) << ass.error().message();
  EXPECT_THAT(*ass, HasSubstr("Styled words"));
  EXPECT_EQ(runs(f.bin), 2);

  // A newer media file converts again, into the same name.
  struct stat st {};
  ASSERT_EQ(::stat(f.film.c_str(), &st), 0);
  // Leaves the access time alone and moves the modification time 10 s ahead; path and size stay
  // the same, so the time alone makes the cached track stale.
  struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.film.c_str(), times, 0), 0);
  ASSERT_TRUE(f.conv->embedded(Context{}, 7, f.film, 2, "webvtt"));
  EXPECT_EQ(runs(f.bin), 3);
  // So does one replaced by an older-dated file.
  struct timespec older[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec - 100, 0}};
  // The file is now 110 s older than the time recorded with the cached track. A check for "newer
  // than the cache" would miss this; the times have to be compared for equality.
  ASSERT_EQ(::utimensat(AT_FDCWD, f.film.c_str(), older, 0), 0);
  ASSERT_TRUE(f.conv->embedded(Context{}, 7, f.film, 2, "webvtt"));
  EXPECT_EQ(runs(f.bin), 4);
}

TEST(Subtitles, BusyWhileARunningAndADelayedJobHoldThePlacesButWindowsStillCut) {
  // The delay of an hour keeps the prepared job waiting, and its place taken, for the whole test.
  Fixture f(1h);
  const std::string other = make_film(f.media, "other.mkv");
  // A delayed job holds one place.
  f.conv->prepare(7, f.film, {{2, "webvtt"}});
  // A running job (held by the stand-in) holds the other; its caller left.
  touch(f.bin.file("hold"));
  {
    // The caller is declared after its cancel source, so it is joined first. The cancel must come
    // before the end of the block: the job is held, and the join would otherwise wait for a caller
    // that is still waiting.
    CancelSource gone{Context{}};
    std::jthread caller([&] {
      Result<std::string> r = f.conv->embedded(gone.context(), 8, other, 2, "webvtt");
      EXPECT_FALSE(r);
    });
    // Cancelling before the job has started would prove nothing, so the test waits until the
    // script has counted the run.
    ASSERT_TRUE(testing::eventually([&] { return runs(f.bin) == 1; }));
    gone.cancel();
  }
  // Stream 3 of this file is made by neither job, so it needs a place of its own and finds none.
  Result<std::string> third = f.conv->embedded(Context{}, 8, other, 3, "ass");
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().is(kErrTooManySubtitleConversions));

  // File id 9 has neither a job nor a cached track, so this can only be a cut. No place is free
  // for the whole conversion behind it either, and the window must be answered all the same.
  Result<Subtitles::Window> w = f.conv->embedded_window(Context{}, 9, other, 2, 0, 2'000'000);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_FALSE(w->whole);
  // Only the cue the window overlaps (times on the file's timeline from 0).
  EXPECT_THAT(w->vtt, StartsWith("WEBVTT\n\n00:00:01.0"));
  // FFmpeg is told to write until 2 + 5 = 7 s, so the cue at 3 s can be in the raw cut. The
  // converter has to drop it to answer for 0 to 2 s.
  EXPECT_THAT(w->vtt, HasSubstr("Hello there"));
  EXPECT_THAT(w->vtt, Not(HasSubstr("Second line")));

  // The job whose caller left finishes and fills the cache.
  std::filesystem::remove(f.bin.file("hold"));
  // Waits for the .src file and not for the track, since a cached track counts only with its
  // recorded input beside it.
  ASSERT_TRUE(
      testing::eventually([&] { return std::filesystem::exists(f.cached("8-s2.vtt.src")); }));
  Result<std::string> later = f.conv->embedded(Context{}, 8, other, 2, "webvtt");
  ASSERT_TRUE(later);
  EXPECT_THAT(*later, HasSubstr("Hello there"));
}

TEST(Subtitles, ARequestKicksThePreparedJobWithItsOtherTracks) {
  Fixture f(1h);
  // Stream 2 is listed twice on purpose: a repeated track must not upset the job or cost another
  // run.
  f.conv->prepare(7, f.film, {{2, "webvtt"}, {3, "ass"}, {2, "webvtt"}});
  // Returns soon although the job was to wait an hour: the request finds its track in the delayed
  // job and starts it, without a second job.
  Result<std::string> vtt = f.conv->embedded(Context{}, 7, f.film, 2, "webvtt");
  ASSERT_TRUE(vtt) << vtt.error().message();
  EXPECT_THAT(*vtt, HasSubstr("Hello there"));
  // Nobody asked for this track. It comes from the same FFmpeg run and is already in place when
  // the request for the other one returns.
  EXPECT_TRUE(std::filesystem::exists(f.cached("7-s3.ass")));
  EXPECT_EQ(runs(f.bin), 1);
  // Both cached: preparing again starts nothing.
  f.conv->prepare(7, f.film, {{2, "webvtt"}, {3, "ass"}});
  f.conv->close();
  EXPECT_EQ(runs(f.bin), 1);
}

TEST(Subtitles, WindowAnswersWholeOnceTheTrackIsCached) {
  Fixture f;
  // The window opens after the first cue has ended at 2.5 s, but the seek is held at 0, so FFmpeg
  // reads that cue too and it must be filtered out.
  Result<Subtitles::Window> cut =
      f.conv->embedded_window(Context{}, 7, f.film, 2, 2'800'000, 3'500'000);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_FALSE(cut->whole);
  // The cue keeps its time in the film, about 3.0 s, and is not counted from the start of the
  // window, which would give 0.2 s. The last digits are left open.
  EXPECT_THAT(cut->vtt, StartsWith("WEBVTT\n\n00:00:03.0"));
  EXPECT_THAT(cut->vtt, HasSubstr("Second line"));
  EXPECT_THAT(cut->vtt, Not(HasSubstr("Hello there")));
  ASSERT_TRUE(
      testing::eventually([&] { return std::filesystem::exists(f.cached("7-s2.vtt.src")); }));
  // The same request as before, now answered from the cache: the caller gets the whole track,
  // including the cue outside its window.
  Result<Subtitles::Window> whole =
      f.conv->embedded_window(Context{}, 7, f.film, 2, 2'800'000, 3'500'000);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->whole);
  EXPECT_THAT(whole->vtt, HasSubstr("Hello there"));
}

TEST(Subtitles, FailuresAndStallsLeaveNothingBehind) {
  {
    Fixture f;
    touch(f.bin.file("fail"));
    Result<std::string> r = f.conv->embedded(Context{}, 7, f.film, 2, "webvtt");
    ASSERT_FALSE(r);
    // The message begins with the text of the conversion error and goes on with what FFmpeg wrote
    // to standard error.
    EXPECT_THAT(r.error().message(), StartsWith("convert subtitles: "));
    EXPECT_THAT(r.error().message(), HasSubstr("stand-in failure"));
    EXPECT_FALSE(std::filesystem::exists(f.cached("7-s2.vtt")));
    // Not remembered: the next request runs again.
    std::filesystem::remove(f.bin.file("fail"));
    // An embedded stream is tried again after a failure, unlike a sidecar file, whose failure is
    // remembered until the file changes.
    EXPECT_TRUE(f.conv->embedded(Context{}, 7, f.film, 2, "webvtt"));
    EXPECT_EQ(runs(f.bin), 2);
    for (const auto& e : std::filesystem::directory_iterator(f.cache.file("subtitles")))
      EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp")));
  }
  {
    Fixture f(10s, 400ms);
    touch(f.bin.file("stall"));
    Result<std::string> r = f.conv->embedded(Context{}, 7, f.film, 2, "webvtt");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("convert subtitles: read nothing for 400ms: "));
    EXPECT_FALSE(std::filesystem::exists(f.cached("7-s2.vtt")));
  }
}

TEST(Subtitles, SidecarsByEncodingAndIdentity) {
  Fixture f;
  const std::string vtt = f.media.file("film.en.vtt");
  const std::string vtt_text = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nAs it is\n";
  ASSERT_TRUE(io::write_file_atomic(vtt, vtt_text));
  // WebVTT in valid UTF-8, asked for as WebVTT, is returned byte for byte: no FFmpeg run and no
  // cache file.
  Result<std::string> same =
      f.conv->sidecar(Context{}, 7, 0, "webvtt", {.path = vtt, .codec = "webvtt"});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, vtt_text);
  EXPECT_EQ(runs(f.bin), 0);
  EXPECT_FALSE(std::filesystem::exists(f.cached("7-x0.vtt")));

  // The byte E9 before a line break is not valid UTF-8, so that file is read as CP1252, where it
  // is é. The mark FF FE is not valid UTF-8 either, yet it means UTF-16, so it must be recognised
  // before CP1252 is chosen.
  struct Case {
    std::string name;
    std::string bytes;
    bool charenc;
    std::string want;
  } cases[] = {
      {"Windows-1252", "1\n00:00:01,000 --> 00:00:02,000\ncaf\xE9\n\n", true, "café"},
      {"UTF-16 with its mark",
       std::string("\xFF\xFE", 2) +
           [] {
             std::string s;
             // Little-endian UTF-16 of plain ASCII is each character followed by a zero byte,
             // which matches the mark FF FE.
             for (char c : std::string_view("1\n00:00:01,000 --> 00:00:02,000\nwide\n\n")) {
               s += c;
               s += '\0';
             }
             return s;
           }(),
       false, "wide"},
      {"UTF-8", "1\n00:00:01,000 --> 00:00:02,000\nna\xC3\xAFve\n\n", false, "na\xC3\xAFve"},
  };
  // Number 0 was used above. Each case takes a new number and so a new cache name, which makes
  // FFmpeg run and the recorded arguments belong to that case.
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = f.media.file(fmt::format("s{}.srt", n));
    ASSERT_TRUE(io::write_file_atomic(path, c.bytes));
    Result<std::string> r =
        f.conv->sidecar(Context{}, 7, n, "webvtt", {.path = path, .codec = "subrip"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(*r, HasSubstr(c.want));
    const std::string args = io::read_file(f.bin.file("args")).value_or("");
    EXPECT_EQ(args.find("-sub_charenc\nCP1252\n") != std::string::npos, c.charenc);
    EXPECT_THAT(args, HasSubstr("-f\nsrt\n-protocol_whitelist\nfile\n-i\n"));
    ++n;
  }

  // A new sidecar renumbers the list: the name made from another file is
  // not its conversion.
  const std::string later = f.media.file("later.srt");
  ASSERT_TRUE(io::write_file_atomic(later, "1\n00:00:05,000 --> 00:00:06,000\nother file\n\n"));
  // Number 1 was the café file, still cached as 7-x1.vtt. The path recorded beside it is another
  // one, so it is converted again and replaced.
  Result<std::string> renumbered =
      f.conv->sidecar(Context{}, 7, 1, "webvtt", {.path = later, .codec = "subrip"});
  ASSERT_TRUE(renumbered);
  EXPECT_THAT(*renumbered, HasSubstr("other file"));
  EXPECT_THAT(*renumbered, Not(HasSubstr("café")));
}

TEST(RepairUtf8, ReplacesEachInvalidByteAndDropsNuls) {
  // EF BF BD is U+FFFD in UTF-8. There is one replacement for each bad byte, not for each broken
  // sequence: the surrogate ED A0 80 gives three, and E2 82 cut off at the end gives two. After a
  // lead byte without its continuation, reading goes on at the very next byte, so the "("
  // survives. The NUL case passes its length, since a plain literal would end at the first NUL.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"valid text stays", "na\xC3\xAFve \xE2\x82\xAC", "na\xC3\xAFve \xE2\x82\xAC"},
      {"a lead byte without its continuation", "a\xC3(b", "a\xEF\xBF\xBD(b"},
      {"bytes that never start a sequence", "\xFF\xFEx", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"an encoded surrogate", "\xED\xA0\x80!", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"an overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a sequence cut at the end", "ok\xE2\x82", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"NUL bytes", std::string("a\0b\0", 4), "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repair_utf8(c.in), c.want);
  }
}

// A cue of damaged bytes (not a single-byte encoding: the file holds UTF-8
// and a NUL) keeps the cues after it; FFmpeg reads a repaired copy, which
// does not stay behind.
TEST(Subtitles, DamagedBytesInOneCueKeepTheOthers) {
  Fixture f;
  const std::string path = f.media.file("film.srt");
  // The NUL is added as a string of its own because it would end the literal.
  const std::string bytes =
      std::string("1\n00:00:01,000 --> 00:00:02,000\nbad \xC3(\xFF\xFE\xED\xA0\x80") +
      std::string(1, '\0') + " caf\xC3\xA9\n\n2\n00:00:03,000 --> 00:00:04,000\nsecond cue\n\n";
  ASSERT_TRUE(io::write_file_atomic(path, bytes));
  Result<std::string> r =
      f.conv->sidecar(Context{}, 7, 0, "webvtt", {.path = path, .codec = "subrip"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(*r, HasSubstr("second cue"));
  // The bracket after the lone lead byte is still there, so the repair took that byte alone.
  EXPECT_THAT(*r, HasSubstr("bad \xEF\xBF\xBD("));
  EXPECT_THAT(*r, HasSubstr("caf\xC3\xA9"));
  const std::string args = io::read_file(f.bin.file("args")).value_or("");
  // Reading the file as CP1252 would turn the valid C3 A9 into two characters, so the damaged
  // bytes must not lead to that choice here.
  EXPECT_THAT(args, Not(HasSubstr("-sub_charenc")));
  EXPECT_THAT(args, HasSubstr("-i\n" + f.cached("7-x0.vtt.in") + "\n"));
  EXPECT_FALSE(std::filesystem::exists(f.cached("7-x0.vtt.in")));
  // Cached under the original file's identity.
  ASSERT_TRUE(f.conv->sidecar(Context{}, 7, 0, "webvtt", {.path = path, .codec = "subrip"}));
  // FFmpeg read the repaired copy, but the cache entry is checked against the sidecar file, so the
  // second request starts no run.
  EXPECT_EQ(runs(f.bin), 1);
}

// Files FFmpeg must not be given, refused before it runs, and a file it
// failed on, refused at once afterwards until the file changes.
TEST(Subtitles, UnconvertibleSidecarsAreRefusedAndRemembered) {
  Fixture f;
  // Each file breaks a single rule. The 5 MB line is over the 64 KB line limit but well under the
  // 16 MB file limit. The second has short lines and ends with the cue that takes it past 16 MB.
  // The third is small but holds nothing to read.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"one 5 MB line", "1\n00:00:01,000 --> 00:00:02,000\n" + std::string(5 << 20, 'a') + "\n"},
      {"over the size limit",
       [] {
         std::string s;
         const std::string cue = "1\n00:00:01,000 --> 00:00:02,000\nwords and more words\n\n";
         while (static_cast<int64_t>(s.size()) <= kMaxSidecarBytes) s += cue;
         return s;
       }()},
      {"white space only", "\n \r\n\t\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = f.media.file(fmt::format("r{}.srt", n));
    ASSERT_TRUE(io::write_file_atomic(path, c.bytes));
    for (int attempt = 0; attempt < 2; ++attempt) {
      Result<std::string> r =
          f.conv->sidecar(Context{}, 7, n, "webvtt", {.path = path, .codec = "subrip"});
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(kSubtitleUnconvertible)) << r.error().message();
      // The whole message is compared, so no reason or path may be added to what the caller sees.
      EXPECT_EQ(r.error().message(), "this subtitle file could not be converted");
    }
    ++n;
  }
  EXPECT_EQ(runs(f.bin), 0) << "FFmpeg never read them";

  // FFmpeg fails (or is killed at its time limit) once: not again.
  const std::string path = f.media.file("film.srt");
  ASSERT_TRUE(io::write_file_atomic(path, "1\n00:00:01,000 --> 00:00:02,000\nwords\n\n"));
  touch(f.bin.file("fail"));
  // The first attempt runs FFmpeg and fails; the second must give the same error from memory,
  // which leaves the count at 1.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::string> r =
        f.conv->sidecar(Context{}, 7, 9, "webvtt", {.path = path, .codec = "subrip"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kSubtitleUnconvertible)) << r.error().message();
  }
  EXPECT_EQ(runs(f.bin), 1);
  // A changed file is tried again.
  std::filesystem::remove(f.bin.file("fail"));
  // The new text is 7 bytes longer, so the file's identity changes even if both writes got the
  // same modification time.
  ASSERT_TRUE(io::write_file_atomic(path, "1\n00:00:01,000 --> 00:00:02,000\nmended words\n\n"));
  Result<std::string> mended =
      f.conv->sidecar(Context{}, 7, 9, "webvtt", {.path = path, .codec = "subrip"});
  ASSERT_TRUE(mended) << mended.error().message();
  EXPECT_THAT(*mended, HasSubstr("mended words"));
  EXPECT_EQ(runs(f.bin), 2);

  // A file FFmpeg reads without finding a cue in it gives no track.
  const std::string prose = f.media.file("prose.srt");
  ASSERT_TRUE(io::write_file_atomic(prose, "just some words\nwith no times at all\n"));
  Result<std::string> none =
      f.conv->sidecar(Context{}, 7, 10, "webvtt", {.path = prose, .codec = "subrip"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kSubtitleUnconvertible)) << none.error().message();
}

TEST(Subtitles, ASidecarHoldingAPlaylistOpensNothingItLists) {
  Fixture f;
  // Lies beside the playlist, so the relative name listed there would lead to it.
  const std::string secret = f.media.file("secret.srt");
  ASSERT_TRUE(io::write_file_atomic(secret, "1\n00:00:01,000 --> 00:00:02,000\nsecret words\n\n"));
  const std::string trap = f.media.file("film.srt");
  ASSERT_TRUE(io::write_file_atomic(
      trap, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nsecret.srt\n#EXT-X-ENDLIST\n"));
  Result<std::string> r =
      f.conv->sidecar(Context{}, 7, 0, "webvtt", {.path = trap, .codec = "subrip"});
  // A refusal and a track are both accepted; what counts is that no text of the listed file comes
  // out. That file is local, so allowing only the file protocol would not rule it out, whereas the
  // named srt demuxer reads the playlist as subtitle text.
  if (r) {
    EXPECT_THAT(*r, Not(HasSubstr("secret words")));
  }
}

TEST(Subtitles, ShiftedCopies) {
  Fixture f;
  const std::string vtt = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nhi\n\n";
  Result<std::string> p = f.conv->shifted("7-s2", vtt, "webvtt", 500);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, f.cached("7-s2.t500.vtt"));
  EXPECT_EQ(io::read_file(*p).value_or(""), "WEBVTT\n\n00:00:01.500 --> 00:00:02.500\nhi\n\n");
  struct stat before {};
  ASSERT_EQ(::stat(p->c_str(), &before), 0);
  Result<std::string> again = f.conv->shifted("7-s2", vtt, "webvtt", 500);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p);
  struct stat after {};
  ASSERT_EQ(::stat(p->c_str(), &after), 0);
  // Renaming a new file into place would change the inode number, so an equal one shows that the
  // existing copy was used.
  EXPECT_EQ(after.st_ino, before.st_ino);  // not written again

  // The sign is part of the name, so copies shifted by 500 and -500 ms lie side by side.
  Result<std::string> earlier = f.conv->shifted("7-s2", vtt, "webvtt", -500);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(*earlier, f.cached("7-s2.t-500.vtt"));
  EXPECT_EQ(io::read_file(*earlier).value_or(""),
            "WEBVTT\n\n00:00:00.500 --> 00:00:01.500\nhi\n\n");

  struct stat dir {};
  // The converter makes the cache folder itself, open to its owner alone.
  ASSERT_EQ(::stat(f.cache.file("subtitles").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  // The NUL case gives its length of 3, or the view would end after "a". An empty name is refused
  // as well.
  for (std::string_view bad : std::vector<std::string_view>{"../7-s2", "a/b", "a\\b", "..",
                                                            std::string_view("a\0b", 3), ""}) {
    SCOPED_TRACE(std::string(bad));
    Result<std::string> r = f.conv->shifted(bad, vtt, "webvtt", 500);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Invalid));
  }
}

TEST(Subtitles, CloseReleasesDelayedJobs) {
  Fixture f(1h);
  f.conv->prepare(7, f.film, {{2, "webvtt"}});
  f.conv->close();  // returns although the job would wait an hour
  EXPECT_EQ(runs(f.bin), 0);
  // After close a request fails at once, although the film is there and could be converted.
  Result<std::string> r = f.conv->embedded(Context{}, 7, f.film, 2, "webvtt");
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace vc::playback
