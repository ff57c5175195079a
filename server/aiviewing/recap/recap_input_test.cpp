// What a recap is made from: the dialogue of the last finished episode,
// the story up to the place and the bounded episode lines.
#include "aiviewing/recap/recap_input.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "aiviewing/tracks_testing.h"

namespace vc::aiviewing {
namespace {

using testing::numbered_vtt;
using testing::track_of;

// Runs dialogue_of over tables of tracks, then checks how recap_input words a cut and an uncut
// dialogue.
TEST(RecapDialogue, TheBestWholeTrackWithTwentyCuesNewestWithinTheBudget) {
  const Context ctx;
  const std::string twenty = numbered_vtt(20, "en");
  // An empty first line means that no dialogue is expected; cut isn't compared in those cases.
  const struct {
    std::string_view name;
    std::vector<SceneTrack> tracks;
    size_t budget;
    std::string_view first, last;  // the dialogue's first and last lines; "" none
    bool cut;
  } cases[] = {
      {"19 cues are too few, so the next track gives it",
       {track_of("en", false, numbered_vtt(19, "en")),
        track_of("fr", false, numbered_vtt(20, "fr"))},
       40000,
       "fr 1",
       "fr 20",
       false},
      {"20 cues are enough", {track_of("en", false, twenty)}, 40000, "en 1", "en 20", false},
      {"a forced track is never read", {track_of("en", true, twenty)}, 40000, "", "", false},
      {"a track not whole yet goes on to the next",
       {track_of("en", false, twenty, false), track_of("de", false, numbered_vtt(20, "de"))},
       40000,
       "de 1",
       "de 20",
       false},
      {"a read error goes on to the next",
       {track_of("en", false, "fail"), track_of("de", false, numbered_vtt(20, "de"))},
       40000,
       "de 1",
       "de 20",
       false},
      // "en 11" … "en 20" are 5 bytes and a line break each: 60 bytes.
      {"the newest lines stay and the cut is noted",
       {track_of("en", false, twenty)},
       60,
       "en 11",
       "en 20",
       true},
      {"no track at all", {}, 40000, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The French track in the first case is in neither wanted language, yet it is still used once
    // the English one falls short: languages order the tracks and don't exclude them.
    const RecapDialogue d = dialogue_of(ctx, c.tracks, {"en", "de"}, c.budget);
    if (c.first.empty()) {
      EXPECT_EQ(d.text, "");
      continue;
    }
    // The line break is part of the match, as "en 1" alone would also accept a text starting with
    // "en 11".
    EXPECT_TRUE(d.text.starts_with(std::string(c.first) + "\n")) << d.text;
    EXPECT_TRUE(d.text.ends_with("\n" + std::string(c.last))) << d.text;
    EXPECT_EQ(d.cut, c.cut);
  }
  // An empty result alone wouldn't show whether the forced track was read and then discarded, so
  // the reads are counted.
  int forced_reads = 0;
  dialogue_of(ctx, {track_of("en", true, twenty, true, &forced_reads)}, {"en"});
  EXPECT_EQ(forced_reads, 0);

  RecapPlace place;
  place.up_to =
      RecapEpisode{.episode_id = 1, .season_number = 1, .episode_number = 2, .title = "B"};
  EXPECT_TRUE(recap_input(place, {.dialogue = "a\nb", .cut = true})
                  .ends_with("S1E2 \"B\".\nWhat was said in it, from its subtitles (its opening "
                             "is left out):\na\nb"));
  EXPECT_TRUE(recap_input(place, {.dialogue = "a\nb"})
                  .ends_with("S1E2 \"B\".\nWhat was said in it, from its subtitles:\na\nb"));
}

// The id spells out the place, so 2001 in an expected list is S2E1.
db::StoryEpisodeRow story_row(int64_t season, int64_t number, std::string overview) {
  return {.id = season * 1000 + number,
          .season_number = season,
          .number = number,
          .title = fmt::format("E{}", number),
          .overview = std::move(overview)};
}

// With the place at S2E1, the rows cover each reason to drop one: season 0, a blank summary and an
// episode after the place.
TEST(RecapStory, OnlyRegularEpisodesUpToThePlaceWithASummary) {
  const std::vector<db::StoryEpisodeRow> rows = {
      story_row(0, 1, "A special."), story_row(1, 1, "One."),  story_row(1, 2, "  "),
      story_row(1, 3, "Three."),     story_row(2, 1, "Four."), story_row(2, 2, "After the place.")};
  std::vector<int64_t> ids;
  for (const auto& r : story_up_to(rows, 2, 1)) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{1001, 1003, 2001}));
}

TEST(RecapInput, EpisodeLinesKeepTheNewestWithinTheBudget) {
  std::vector<db::StoryEpisodeRow> story;
  // Seasons turn over at every twentieth number, so episode 200 falls in season 1 + 200 / 20 = 11.
  // The summaries are longer than the limit to make the cut show.
  for (int i = 1; i <= 200; ++i) story.push_back(story_row(1 + i / 20, i, std::string(2500, 'x')));
  const EpisodeLines lines = episode_lines(story);
  // Adds up the same cost episode_lines uses, text plus line break. At roughly 2,017 bytes a line,
  // 23 lines fit in 48,000 and 177 are left out.
  size_t bytes = 0;
  for (const auto& l : lines.lines) bytes += l.size() + 1;
  EXPECT_LE(bytes, 48000u);
  // The oldest kept line stands in for the next older one, which is about as long.
  EXPECT_GT(bytes + lines.lines.front().size() + 1, 48000u);  // one more would not fit
  EXPECT_EQ(lines.left_out + lines.lines.size(), 200u);
  EXPECT_TRUE(lines.lines.back().starts_with("S11E200 \"E200\": "));
  // Each summary is cut to 2,000 characters.
  EXPECT_LT(lines.lines.back().size(), 2100u);

  // A single line over the budget still goes.
  const EpisodeLines one = episode_lines({story_row(1, 1, std::string(300, 'y'))}, 100);
  EXPECT_EQ(one.lines.size(), 1u);
  EXPECT_EQ(one.left_out, 0u);

  // The whole story goes in, so recap_input has to shorten it by itself and report the same count
  // as above. The quotes in the title show that they are escaped.
  RecapPlace place;
  place.story = story;
  place.up_to = RecapEpisode{
      .episode_id = 1, .season_number = 11, .episode_number = 200, .title = "Say \"when\""};
  const std::string input = recap_input(place, {.about = {"Show: Long"}});
  EXPECT_NE(input.find(fmt::format("({} earlier episodes left out)\nEpisodes the viewer has "
                                   "seen, oldest first:\n",
                                   lines.left_out)),
            std::string::npos);
  // A part without lines must leave out its heading too, or the model would read an empty list.
  EXPECT_EQ(input.find("Main cast"), std::string::npos);
  EXPECT_EQ(input.find("Seasons the viewer has finished"), std::string::npos);
  // No dialogue was given, so the closing sentence about unreadable subtitles is expected.
  EXPECT_TRUE(input.ends_with(
      "The last episode they finished: S11E200 \"Say \\\"when\\\"\". Its subtitles couldn't be "
      "read, so its summary is all there is of it."));
}

}  // namespace
}  // namespace vc::aiviewing
