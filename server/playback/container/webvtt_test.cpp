/*
 * Exercises the WebVTT reader and writer by comparing literal input with expected cues or text.
 * The early tests cover block parsing, timestamps and segment writing. The later ones follow cue
 * text through escaping and the removal of vector drawings, first by calling vtt_cue_text, then
 * through clean_vtt and parse_vtt, which both depend on it. The last test runs the real ffmpeg
 * program on a subtitle file in a temporary directory, so it needs that program and a writable
 * disk; the others work in memory.
 */
#include "playback/container/webvtt.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "ffexec/ffexec.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

// Each blank-line-separated block breaks or keeps one rule. A block needs its arrow on the first
// or second line, two or three colon-separated time parts, and an end above its start. Three
// blocks meet all of that.
TEST(WebVtt, ReadsCuesAndSkipsTheRest) {
  const std::string text =
      "WEBVTT\n\nNOTE a note\n\nSTYLE\n::cue { color: red }\n\n"
      "1\n00:00:01.000 --> 00:00:02.500 align:start   position:10%\nHello\nthere\n\n"
      "00:03.000 --> 00:04.000\n\n\n"  // no text
      "id\nsecond line\n00:00:05.000 --> 00:00:06.000\nnot a cue: times on line three\n\n"
      "00:00:07.000 --> 00:00:06.000\nbackwards\n\n"
      "00:00:08.000 -->\nnothing after the arrow\n\n"
      "08.000 --> 09.000\none part\n\n"
      "00:00:00:10.000 --> 00:00:00:11.000\nfour parts\n\n"
      "75:00.000 --> 75:01.5\nlong minutes";
  auto cues = parse_vtt(text);
  // An assertion that stops the test, since the lines below index cues 0 to 2 and would read past
  // a shorter vector.
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_EQ(cues[0].start, 1'000'000);
  EXPECT_EQ(cues[0].end, 2'500'000);
  // The input has three blanks between the two settings; splitting into fields and joining again
  // leaves one.
  EXPECT_EQ(cues[0].settings, "align:start position:10%");
  EXPECT_EQ(cues[0].text, "Hello\nthere");
  EXPECT_EQ(cues[1].start, 3'000'000);
  // A cue that had no payload to begin with is kept with empty text. parse_vtt drops an empty cue
  // when its raw payload was not empty, as with a lone drawing.
  EXPECT_EQ(cues[1].text, "");
  // Minutes are not limited to 59: 75 * 60 = 4500 s, which is 4'500'000'000 µs.
  EXPECT_EQ(cues[2].start, 4'500'000'000);
  EXPECT_EQ(cues[2].end, 4'501'500'000);

  // The same input with CRLF line ends must give the same cues. Each pair has to become a single
  // line feed, because two in a row would end a block and part a timing line from its text.
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto again = parse_vtt(crlf);
  ASSERT_EQ(again.size(), cues.size());
  for (size_t i = 0; i < cues.size(); ++i) {
    EXPECT_EQ(again[i].text, cues[i].text);
    EXPECT_EQ(again[i].settings, cues[i].settings);
  }
}

TEST(WebVtt, Timestamps) {
  // The smallest reading shows the rounding: 0.5 µs plus one half, floored, gives 1. "1:2:3.25" is
  // 3600 + 120 + 3.25 s. An exponent is refused because the seconds are read in fixed notation,
  // which stops at the "e" and leaves characters over.
  const std::pair<std::string_view, std::optional<int64_t>> reads[] = {
      {"00:00:01.000", 1'000'000}, {"01:00.5", 60'500'000},  {"00:00:00.0000005", 1},
      {"1:2:3.25", 3'723'250'000}, {"00:00:01", 1'000'000},  {"-1:00.000", std::nullopt},
      {"00:-5.0", std::nullopt},   {"12.000", std::nullopt}, {"a:00.000", std::nullopt},
      {"00:01e3", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& [text, want] : reads) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_vtt_time(text), want);
  }
  EXPECT_EQ(format_vtt_time(3'723'456'789), "01:02:03.456");
  // Writing truncates where reading rounds: 999 µs is 0 ms, not 1.
  EXPECT_EQ(format_vtt_time(999), "00:00:00.000");
  // Two digits is the least width for hours, so 100 hours widens the field instead of wrapping.
  EXPECT_EQ(format_vtt_time(360'000'000'000), "100:00:00.000");
}

TEST(WebVtt, SegmentsWriteOverlappingCuesWhole) {
  std::vector<VttCue> cues{{1'000'000, 3'000'000, "align:start", "a"},
                           {5'000'000, 7'000'000, "", ""},
                           {9'000'000, 10'000'000, "", "late"}};
  const std::string header = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\n\n";
  // The first cue began a second before the segment and still carries its own start and end, not
  // ones clipped to 2 s and 6 s. The second has empty text, so the line feed after its timing
  // meets the two that close the block.
  EXPECT_EQ(vtt_segment(cues, 2'000'000, 6'000'000),
            header + "00:00:01.000 --> 00:00:03.000 align:start\na\n\n" +
                "00:00:05.000 --> 00:00:07.000\n\n\n");
  // The segment boundary is exclusive at both ends of a cue.
  EXPECT_EQ(vtt_segment(cues, 3'000'000, 5'000'000), header);
  // The end of this segment is 1 µs past the late cue's start, the smallest overlap that brings it
  // in. The cue ending exactly at 7'000'000 stays out.
  EXPECT_EQ(vtt_segment(cues, 7'000'000, 9'000'001),
            header + "00:00:09.000 --> 00:00:10.000\nlate\n\n");
  // What a segment writes reads back as the same cues.
  auto back = parse_vtt(vtt_segment(cues, 0, 20'000'000));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].settings, "align:start");
  EXPECT_EQ(back[2].text, "late");
}

}  // namespace
}  // namespace vc::playback

namespace vc::playback {
namespace {

// Drawings are removed before escaping, and each line is treated by itself, so a tag must close on
// the line it opens on. The cases that stay unchanged matter as much as the others, since they
// guard ordinary words against being taken for a drawing.
TEST(WebVtt, CueTextReadsWholeInPlayers) {
  struct Case {
    const char* name;
    std::string_view raw;
    std::string_view want;
  };
  // A drawing inside a line needs two coordinates after its move and a later command. "m 5 5 now"
  // has no later command, and "m 12 floor" has one coordinate, so both stay. In "3 3Next" the cut
  // falls after the digit and leaves "Next".
  const Case cases[] = {
      {"plain text stays", "Hello there", "Hello there"},
      {"known tags and references stay", "<i>so</i> <c.loud>&amp; <v Bob>hi</v> &lt;3",
       "<i>so</i> <c.loud>&amp; <v Bob>hi</v> &lt;3"},
      {"a timestamp tag stays", "one <00:00:01.500>two", "one <00:00:01.500>two"},
      {"a bare ampersand", "Tom & Jerry", "Tom &amp; Jerry"},
      {"a bare less-than", "5 < 6 and <3", "5 &lt; 6 and &lt;3"},
      {"an unknown tag", "<font color=red>red</font>", "&lt;font color=red>red&lt;/font>"},
      {"an arrow in a line", "--> arrow\na-->b", "--&gt; arrow\na--&gt;b"},
      {"a drawing line goes", "m 0 0 l 100 0 100 100 0 100\nHello", "Hello"},
      {"words that start like a drawing stay", "m is for mother", "m is for mother"},
      {"a drawing inside text goes", "Text before m 0 0 l 10 0 10 10 text after",
       "Text before text after"},
      {"a drawing at the line's end goes", "A m 0 0 l 10 0 10 10", "A"},
      {"text stuck to a drawing stays", "m 0 0 b 1 1 2 2 3 3Next", "Next"},
      {"two drawings in a line go", "a m 0 0 l 1 1 and m -1.5 2 l 3 3 c z", "a and z"},
      {"a move with no more commands stays", "go to m 5 5 now", "go to m 5 5 now"},
      {"numbers after a lone m stay", "room m 12 floor 3", "room m 12 floor 3"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since every row fails at the same line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vtt_cue_text(c.raw), c.want);
  }
}

// FFmpeg's own WebVTT of an SRT and an ASS file read and written again: no
// cue keeps an arrow, a bare "&" or "<", or a drawing's text.
TEST(WebVtt, ConvertedCuesAreWrittenSafe) {
  const std::string converted =
      "WEBVTT\n\n00:01.000 --> 00:02.000\nTom & Jerry\n--> arrow\n\n"
      "00:03.000 --> 00:04.000\nm 0 0 l 100 0 100 100 0 100\n\n"
      "00:05.000 --> 00:06.000\n<i>italic</i> 5 < 6\n\n"
      "00:07.000 --> 00:08.000\nText before m 0 0 l 10 0 10 10 text after\n";
  // Four cues go in and three come out: the second held nothing but a drawing. Times gain their
  // hours field on the way.
  EXPECT_EQ(clean_vtt(converted),
            "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nTom &amp; Jerry\n--&gt; arrow\n\n"
            "00:00:05.000 --> 00:00:06.000\n<i>italic</i> 5 &lt; 6\n\n"
            "00:00:07.000 --> 00:00:08.000\nText before text after\n\n");
}

// FFmpeg's own conversion of ASS drawings: it drops the tags that open and
// close a drawing and leaves its commands in the text. Read back, a cue
// keeps only its words.
TEST(WebVtt, DrawingsFfmpegLeavesInAssCuesAreDropped) {
  testing::TempDir dir;
  const std::string ass = dir.file("drawings.ass");
  const std::string vtt = dir.file("drawings.vtt");
  // The last event never closes its drawing, so the commands run to the end of the text. The third
  // puts a word straight after the closing tag, which leaves "3Next" once the tag is gone.
  ASSERT_TRUE(io::write_file_atomic(
      ass,
      "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\n"
      "Style: Default,Arial,16\n\n[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
      "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,"
      "Text before {\\p1}m 0 0 l 10 0 10 10{\\p0} text after\n"
      "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,{\\p1}m 0 0 l 100 0 100 100 0 100{\\p0}\n"
      "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,"
      "{\\i1}Line{\\i0}\\N{\\p2}m 0 0 b 1 1 2 2 3 3{\\p0}Next\n"
      "Dialogue: 0,0:00:07.00,0:00:08.00,Default,,0,0,0,,A {\\p1}m 0 0 l 10 0 10 10\n"));
  Status made = ffexec::command(Context{}, "ffmpeg",
                                ffexec::ffmpeg_args({"-y", "-i", ass, "-f", "webvtt", vtt}))
                    ->run();
  // Stops here with the command's own error, as there is no output to read after a failed
  // conversion.
  ASSERT_TRUE(made) << made.error().message();
  auto text = io::read_file(vtt);
  ASSERT_TRUE(text);
  std::vector<std::string> got;
  for (const VttCue& c : parse_vtt(*text)) got.push_back(c.text);
  // The converted text is printed on failure, to show whether the conversion or the reading
  // changed.
  EXPECT_EQ(got, (std::vector<std::string>{"Text before text after", "<i>Line</i>\nNext", "A"}))
      << *text;
}

}  // namespace
}  // namespace vc::playback
