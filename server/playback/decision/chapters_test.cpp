/*
 * Checks the chapter functions with small tables of named cases, mostly on a timeline of one hour.
 * Input chapters are built by hand and the results compared whole, so order, end times and the
 * final flag count as much as the kind. The limits under test are hit from both sides: 500 and 501
 * marks, 120 and 130 code points, touching and overlapping segments.
 */
#include "playback/decision/chapters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vc::playback {
namespace {

using probe::Chapter;
// On this length the first third ends at 1,200,000 and the second half starts at 1,800,000; the
// segment cases are placed around these two values.
constexpr int64_t kHour = 3'600'000;

TEST(ChapterMarks, NamesCountsAndSameStarts) {
  struct Case {
    const char* name;
    std::vector<Chapter> chapters;
    int64_t duration_ms;
    // Qualified because plain Chapter here is the probe's input type, while the marks are the
    // playback type.
    std::vector<playback::Chapter> want;
  };
  std::vector<Chapter> many;
  // The equal titles do not merge, since merging goes by start and these lie one second apart.
  for (int i = 0; i < 501; ++i) many.push_back({.start_ms = i * 1000, .title = "Part"});
  std::vector<Chapter> many_past_end = many;
  many_past_end.back().start_ms = kHour;  // dropped before counting: 500 stay
  const Case cases[] = {
      {"numbered and timed chapters have no names",
       {{.start_ms = 0, .title = "Chapter 1"},
        {.start_ms = 60'000, .title = " Chapter  2 "},
        {.start_ms = 750'000, .title = "00:12:30.000"},
        {.start_ms = 800'000, .title = "Capítulo 4"}},
       kHour,
       {{0, ""}, {60'000, ""}, {750'000, ""}, {800'000, ""}}},
      {"a named chapter keeps its name, white space collapsed",
       {{.start_ms = 0, .title = "Chapter 1: The\t Beginning "}, {.start_ms = 5000, .title = "7"}},
       kHour,
       {{0, "Chapter 1: The Beginning"}, {5000, ""}}},
      {"one chapter gives none", {{.start_ms = 0, .title = "Only"}}, kHour, {}},
      {"a second chapter at or past the end gives none",
       {{.start_ms = 0, .title = "A"}, {.start_ms = kHour, .title = "B"}},
       kHour,
       {}},
      {"same start: one mark with the name found",
       {{.start_ms = 0, .title = "1"},
        {.start_ms = 0, .title = "Opening"},
        {.start_ms = -20, .title = "Late"},
        {.start_ms = 9000, .title = "B"}},
       kHour,
       {{0, "Opening"}, {9000, "B"}}},
      {"unknown length keeps every start, sorted",
       {{.start_ms = 9000, .title = "B"}, {.start_ms = 100, .title = "A"}},
       0,
       {{100, "A"}, {9000, "B"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chapter_marks(c.chapters, c.duration_ms), c.want);
  }
  // A duration of 0 drops no chapter, so all 501 are counted and exceed the limit.
  EXPECT_TRUE(chapter_marks(many, 0).empty());
  EXPECT_EQ(chapter_marks(many_past_end, kHour).size(), 500u);
}

TEST(ChapterMarks, LongNamesEndInAnEllipsisAfter119CodePoints) {
  // Exactly 120 code points still fit and stay without an ellipsis.
  EXPECT_EQ(chapter_name(std::string(120, 'a')), std::string(120, 'a'));
  EXPECT_EQ(chapter_name(std::string(130, 'a')), std::string(119, 'a') + "…");
  std::string accents;
  // "é" takes two bytes in UTF-8, so this name has 260 bytes but 130 code points; a cut counted in
  // bytes would give a different result.
  for (int i = 0; i < 130; ++i) accents += "é";
  std::string want;
  for (int i = 0; i < 119; ++i) want += "é";
  EXPECT_EQ(chapter_name(accents), want + "…");
  // White space at the cut goes before the ellipsis.
  EXPECT_EQ(chapter_name(std::string(118, 'a') + " b" + std::string(20, 'c')),
            std::string(118, 'a') + "…");
}

TEST(ChapterSegments, TitlesBecomeSegments) {
  struct Case {
    const char* name;
    std::vector<Chapter> chapters;
    std::vector<Segment> want;
  };
  // Builds an expected segment with the source and confidence that chapter_segments always sets;
  // final is false unless a case asks for it.
  auto seg = [](const char* kind, int64_t start, int64_t end, bool final = false) {
    return Segment{.kind = kind,
                   .start_ms = start,
                   .end_ms = end,
                   .final = final,
                   .source = "chapter",
                   .confidence = 1.0};
  };
  // In the first case the walk from the end passes the preview, takes the credits at 3,312,000 and
  // stops at the long story chapter, so those credits are final. The preview reaches 3,600,000 and
  // therefore ends at 0. In the case of the last 5 s, credits at 3,596,000 lie past the 3,595,000
  // limit: they stay a segment but are not final.
  const Case cases[] = {
      {"intro, story, final credits and a preview to the end",
       {{.start_ms = 0, .title = "Intro"},
        {.start_ms = 90'000, .title = "Story"},
        {.start_ms = 3'312'000, .title = "End Credits"},
        {.start_ms = 3'540'000, .end_ms = kHour, .title = "Preview"}},
       {seg("intro", 0, 90'000), seg("credits", 3'312'000, 3'540'000, true),
        seg("preview", 3'540'000, 0)}},
      {"an opening after the first third, or one lasting 241 s, is nothing",
       {{.start_ms = 0, .title = "Cold open"},
        {.start_ms = 1'200'000, .title = "Opening"},
        {.start_ms = 1'300'000, .title = "Story"},
        {.start_ms = 2'000'000, .title = "OP"},
        {.start_ms = 2'241'000, .end_ms = kHour, .title = "Story"}},
       {}},
      {"adjacent credits chapters join",
       {{.start_ms = 0, .title = "Story"},
        {.start_ms = 3'000'000, .title = "Credits"},
        {.start_ms = 3'300'000, .end_ms = kHour, .title = "Credits (cont.)"}},
       {seg("credits", 3'000'000, 0, true)}},
      {"a scene after the credits takes away final and gives nothing",
       {{.start_ms = 0, .title = "Story"},
        {.start_ms = 3'000'000, .title = "Credits"},
        {.start_ms = 3'400'000, .end_ms = kHour, .title = "Post-Credits Scene"}},
       {seg("credits", 3'000'000, 3'400'000)}},
      {"credits in the last 5 s are no final credits",
       {{.start_ms = 0, .title = "Story"}, {.start_ms = kHour - 4000, .title = "Credits"}},
       {seg("credits", kHour - 4000, 0)}},
      {"credits and previews in the first half are nothing; commercials anywhere",
       {{.start_ms = 0, .title = "Credits"},
        {.start_ms = 60'000, .title = "Ad break"},
        {.start_ms = 120'000, .title = "Coming up"},
        {.start_ms = 200'000, .end_ms = kHour, .title = "Story"}},
       {seg("commercial", 60'000, 120'000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chapter_segments(c.chapters, kHour), c.want);
  }
  // An unknown length makes every end 0: nothing starts before it.
  EXPECT_TRUE(chapter_segments(cases[0].chapters, 0).empty());
}

TEST(PickSegments, BestSourceWinsPerKind) {
  const Segment manual{.kind = "intro", .start_ms = 0, .end_ms = 80'000, .source = "manual"};
  // Shares 5,000 to 80,000 with the manual intro, so only one of the two can stay.
  const Segment print{.kind = "intro", .start_ms = 5000, .end_ms = 85'000, .source = "fingerprint"};
  // Lies across both intros above; it survives beside them because overlap is judged within one
  // kind.
  const Segment recap{.kind = "recap", .start_ms = 40'000, .end_ms = 100'000, .source = "chapter"};
  // Starts exactly where the manual intro ends, but 5 s before the fingerprint one does. It is
  // kept beside the first and dropped beside the second.
  const Segment later{.kind = "intro", .start_ms = 80'000, .end_ms = 0, .source = "external"};
  struct Case {
    const char* name;
    std::vector<Segment> in;
    std::vector<Segment> want;
  };
  // The first, third and last cases list a lower-ranked segment first, so simply keeping the input
  // order would fail them.
  const Case cases[] = {
      {"the manual intro beats the fingerprint one", {print, manual}, {manual}},
      {"different kinds may overlap", {print, recap}, {print, recap}},
      {"touching is no overlap; results by start", {later, recap, manual}, {manual, recap, later}},
      {"an end of 0 runs to the end", {later, print}, {print}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hour passed here is what an end of 0 stands for: the external intro runs from 80,000 to
    // 3,600,000 when overlaps are checked, yet keeps its 0 in the result.
    EXPECT_EQ(pick_segments(c.in, kHour), c.want);
  }
}

}  // namespace
}  // namespace vc::playback
