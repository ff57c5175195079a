// The shared cleaning of text for and from a model, the answer language,
// the background jobs of the viewing state, and the bounded recap input.
#include "api/ai/ai_viewing.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "api/ai/ai_recap.h"

namespace vc::api {
namespace {

// The bare and regional forms differ: "pt" gives Brazilian Portuguese, yet "pt-AO" gives the
// European one. A script subtag beats the region, so "zh-Hant-CN" stays traditional, while "zh-TW"
// gets its script from the region. Blank, undetermined or malformed tags fall back to "en", spaces
// around a tag are ignored, and the outdated "iw" becomes "he".
TEST(AnswerLanguage, Tags) {
  const struct {
    std::string_view tag, want;
  } cases[] = {
      {"", "en"},           {"  ", "en"},
      {"en-GB", "en"},      {"pt", "pt-BR"},
      {"pt-AO", "pt-PT"},   {"pt-BR", "pt-BR"},
      {"zh-TW", "zh-Hant"}, {"zh", "zh-Hans"},
      {"zh-CN", "zh-Hans"}, {"zh-Hant-CN", "zh-Hant"},
      {"de-CH", "de"},      {"fr-CA", "fr"},
      {"und", "en"},        {"not a tag at all", "en"},
      {" es-419 ", "es"},   {"iw", "he"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(answer_language(c.tag), c.want);
  }
}

TEST(PlainText, Cleaning) {
  // Without a space there is no word boundary to fall back on, so a limit of 200 has to cut inside
  // the run.
  const std::string a250(250, 'a');
  // The last space among the first 200 characters lies past the half.
  const std::string late = std::string(150, 'b') + ", " + std::string(100, 'c');
  // The limit n counts characters, not bytes, and the ellipsis comes on top of it. In "late" the
  // space at index 151 is past half of 200, so the cut falls there and the comma before it goes
  // too. With n = 10 the space at index 2 is before the half, so ten characters stay: "ab " and
  // seven x. The control characters sit in split literals because a hex escape would otherwise
  // swallow the letter b or c after it.
  const struct {
    std::string name, in;
    size_t n;
    std::string want;
  } cases[] = {
      {"carriage return and line feed", "one\r\ntwo", 100, "one\ntwo"},
      {"empty lines shrink to one", "first\n\n\n\nsecond", 100, "first\n\nsecond"},
      {"bidirectional mark in a word", "ab\u200Ecd", 100, "ab cd"},
      {"isolates and embeddings", "x\u2066y\u202Az", 100, "x y z"},
      {"white space runs", "  a \t  b  \n  c  ", 100, "a b\nc"},
      {"controls",
       std::string("a\x01"
                   "b\x7F"
                   "c"),
       100, "a b c"},
      {"no space: a hard cut", a250, 200, std::string(200, 'a') + "…"},
      {"space past the half: cut there, punctuation dropped", late, 200,
       std::string(150, 'b') + "…"},
      {"space in the first half: a hard cut", "ab " + std::string(300, 'x'), 10, "ab xxxxxxx…"},
      {"fits", "short", 5, "short"},
      {"a question", "Secret Horror", 300, "Secret Horror"},
      {"runes, not bytes", "ééééé", 5, "ééééé"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain_text(c.in, c.n), c.want);
  }
}

// The ellipsis appears only when words were left out, and it replaces punctuation at the cut:
// "two:" ends as "two…", while the semicolon after "one" stays. Runs of white space and line
// breaks between words become one space.
TEST(FirstWords, Cuts) {
  const struct {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"alpha, beta, gamma", 2, "alpha, beta…"},
      {"alpha, beta, gamma", 3, "alpha, beta, gamma"},
      {"one;  two:\n three", 2, "one; two…"},
      {"", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(first_words(c.in, c.n), c.want);
  }
}

TEST(AiViewingState, BackgroundStopsWithTheRootAndDoneWaitsForJobs) {
  CancelSource root{Context::background()};
  AiViewing v(root.context());
  // Two latches fix the order: "started" proves the job is running before the root is cancelled,
  // and "release" holds it open until the checks in between are done.
  std::latch started(1), release(1);
  std::atomic<bool> finished = false;
  // This must be an ASSERT: if the job were refused, nothing would count "started" down and the
  // wait below would block forever.
  ASSERT_TRUE(v.background([&](const Context&) {
    started.count_down();
    release.wait();
    finished = true;
  }));
  started.wait();
  // Cancelling closes the door to new jobs but doesn't end the running one, which ignores its
  // context and waits on "release".
  root.cancel();
  std::atomic<bool> ran = false;
  EXPECT_FALSE(v.background([&](const Context&) { ran = true; }));
  EXPECT_FALSE(v.done().closed());  // a job still runs
  release.count_down();
  // Both flags are read only after this wait. It also keeps the locals that the job captured by
  // reference alive until the job is over.
  v.done().wait();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(ran);
}

// The input mixes line endings, a note, a cue name, cue settings, markup, and times with a comma
// or without hours. Cues come back sorted by start in milliseconds: 01:02:03.456 is 3,600,000 +
// 120,000 + 3,456 = 3723456. The "Early" at 12 seconds folds into the same text just before it,
// but the one at 16 seconds stays because "Middle" lies between. A cue left empty without its tags
// is dropped, as is one with no spaces around the arrow.
TEST(VttCues, ReadsTimingTextAndWindow) {
  const std::string vtt =
      "WEBVTT\r\n\r\nNOTE a comment\r\n\r\nintro\r\n01:02:03.456 --> 01:02:05.000 line:90%\r\n"
      "<i>Run!</i>\r\n\r\n02:03,456 --> 02:04,000\r\n{\\an8}Up here\r\n  and <b>here</b> \r\n\r\n"
      "00:00:10.000 --> 00:00:11.000\nEarly\n\n00:00:12.000 --> 00:00:13.000\nEarly\n\n"
      "00:00:14.000 --> 00:00:15.000\nMiddle\n\n00:00:16.000 --> 00:00:17.000\nEarly\n\n"
      "00:00:18.000 --> 00:00:19.000\n<i></i>\n\n00:00:20.000-->00:00:21.000\nNo spaces\n";
  const struct {
    // Both ends are inclusive and only a cue's start counts. From 3723457 nothing is found,
    // although "Run!" is on screen until 3725000.
    int64_t from, to;
    std::vector<SceneCue> want;
  } cases[] = {
      {0,
       INT64_MAX,
       {{10000, "Early"},
        {14000, "Middle"},
        {16000, "Early"},
        {123456, "Up here and here"},
        {3723456, "Run!"}}},
      {14000, 123456, {{14000, "Middle"}, {16000, "Early"}, {123456, "Up here and here"}}},
      {3723457, INT64_MAX, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}..{}", c.from, c.to));
    EXPECT_EQ(vtt_cues(vtt, c.from, c.to), c.want);
  }
  // A line of cue text is made plain and cut to 400 characters.
  const std::string long_cue = "00:01.000 --> 00:02.000\n" + std::string(900, 'w') + "\n";
  const auto cues = vtt_cues(long_cue, 0, INT64_MAX);
  ASSERT_EQ(cues.size(), 1u);
  // size() counts bytes and the ellipsis takes three in UTF-8, so its length is added to the 400
  // one-byte letters.
  EXPECT_LE(cues[0].text.size(), 400u + std::string_view("…").size());
}

// Builds a track that reads from memory and ignores the asked window. The text "fail" makes the
// read return an error, and whole = false marks a track that isn't complete yet. The lambda owns
// the text but only borrows the counter, so "reads" must outlive the track.
SceneTrack track_of(std::string language, bool forced, std::string vtt, bool whole = true,
                    int* reads = nullptr) {
  return {.source = "file",
          .language = std::move(language),
          .forced = forced,
          .read = [vtt = std::move(vtt), whole, reads](const Context&, int64_t,
                                                       int64_t) -> Result<SceneTrack::Read> {
            // Counted before the error check, so a failed read counts as well.
            if (reads) ++*reads;
            if (vtt == "fail") return fail(ErrorKind::Internal, "convert subtitles");
            return SceneTrack::Read{.vtt = vtt, .whole = whole};
          }};
}

// n cues saying "<word> 1" … "<word> n", a second apart.
std::string numbered_vtt(int n, std::string_view word) {
  // The number in each text keeps neighbouring cues different; equal ones would be folded and the
  // count would fall short. Hours are fixed at 00, so n has to stay below 3600.
  std::string out = "WEBVTT\n\n";
  for (int i = 1; i <= n; ++i)
    out += fmt::format("00:{:02}:{:02}.000 --> 00:{:02}:{:02}.500\n{} {}\n\n", i / 60, i % 60,
                       i / 60, i % 60, word, i);
  return out;
}

// The order of the wanted list outweighs how exact the match is. For "en-US" then "fr-FR", the
// British track wins by its base language alone, though the French one matches its entry exactly.
// When nothing matches, a track is still chosen.
TEST(BestTrack, NotForcedFirstThenTheEarlierWantedLanguage) {
  const struct {
    std::string_view name;
    std::vector<std::pair<std::string, bool>> tracks;  // language, forced
    std::vector<std::string> wanted;
    // An index into tracks. The winner is second in every case but the tie, so simply taking the
    // first track would fail.
    size_t want;
  } cases[] = {
      {"a full French beats a forced English", {{"en", true}, {"fr", false}}, {"en"}, 1},
      {"the first wanted language wins", {{"fr", false}, {"en", false}}, {"en", "fr"}, 1},
      {"an earlier language beats a closer later one",
       {{"fr-FR", false}, {"en-GB", false}},
       {"en-US", "fr-FR"},
       1},
      {"the same tag beats the same base", {{"en-GB", false}, {"en-US", false}}, {"en-US"}, 1},
      {"ties go to the earlier track", {{"de", false}, {"it", false}}, {"en"}, 0},
      {"an empty wanted entry matches nothing", {{"", false}, {"fr", false}}, {"", "fr"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SceneTrack> tracks;
    for (const auto& [lang, forced] : c.tracks) tracks.push_back(track_of(lang, forced, ""));
    EXPECT_EQ(best_track(tracks, c.wanted), c.want);
  }
}

// Tracks are tried from best to worst until one is whole, readable and has at least 20 cues. A
// language outside the wanted list still serves: French is used here when the English track has
// only 19.
TEST(RecapDialogue, TheBestWholeTrackWithTwentyCuesNewestWithinTheBudget) {
  const Context ctx;
  const std::string twenty = numbered_vtt(20, "en");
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
    const RecapDialogue d = dialogue_of(ctx, c.tracks, {"en", "de"}, c.budget);
    if (c.first.empty()) {
      EXPECT_EQ(d.text, "");
      continue;
    }
    // The line break makes the match exact, since "en 1" alone would also fit a text starting with
    // "en 10" or "en 11".
    EXPECT_TRUE(d.text.starts_with(std::string(c.first) + "\n")) << d.text;
    EXPECT_TRUE(d.text.ends_with("\n" + std::string(c.last))) << d.text;
    EXPECT_EQ(d.cut, c.cut);
  }
  // An empty result alone wouldn't show that the forced track was left unread, so the reads are
  // counted.
  int forced_reads = 0;
  dialogue_of(ctx, {track_of("en", true, twenty, true, &forced_reads)}, {"en"});
  EXPECT_EQ(forced_reads, 0);

  RecapPlace place;
  place.up_to =
      RecapEpisode{.episode_id = 1, .season_number = 1, .episode_number = 2, .title = "B"};
  // The dialogue closes the input, and the cut flag decides whether the sentence before it says
  // that the opening is missing.
  EXPECT_TRUE(recap_input(place, {.dialogue = "a\nb", .cut = true})
                  .ends_with("S1E2 \"B\".\nWhat was said in it, from its subtitles (its opening "
                             "is left out):\na\nb"));
  EXPECT_TRUE(recap_input(place, {.dialogue = "a\nb"})
                  .ends_with("S1E2 \"B\".\nWhat was said in it, from its subtitles:\na\nb"));
}

}  // namespace
}  // namespace vc::api

namespace vc::api {
namespace {

// The id encodes the place, so 2001 is season 2, episode 1; ids stay distinct while episode
// numbers are below 1000.
db::StoryEpisodeRow story_row(int64_t season, int64_t number, std::string overview) {
  return {.id = season * 1000 + number,
          .season_number = season,
          .number = number,
          .title = fmt::format("E{}", number),
          .overview = std::move(overview)};
}

// Places compare by season first, so episode 3 of season 1 comes before episode 1 of season 2. The
// place itself is included, while season 0 and a summary of only spaces are left out.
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
  // The season rises at every twentieth episode while the numbers run on, so episode 200 falls in
  // season 1 + 200 / 20 = 11.
  for (int i = 1; i <= 200; ++i) story.push_back(story_row(1 + i / 20, i, std::string(2500, 'x')));
  const EpisodeLines lines = episode_lines(story);
  size_t bytes = 0;
  // The extra byte is the line break that the budget counts for each line. At a little over 2,000
  // bytes a line, 23 lines fit and a 24th doesn't.
  for (const auto& l : lines.lines) bytes += l.size() + 1;
  EXPECT_LE(bytes, 48000u);
  // The oldest kept line stands in for the one left out before it, which works because all
  // summaries are cut to the same length.
  EXPECT_GT(bytes + lines.lines.front().size() + 1, 48000u);  // one more would not fit
  EXPECT_EQ(lines.left_out + lines.lines.size(), 200u);
  // The newest episode comes last: lines are dropped from the old end, but the order stays oldest
  // first.
  EXPECT_TRUE(lines.lines.back().starts_with("S11E200 \"E200\": "));
  // Each summary is cut to 2,000 characters.
  EXPECT_LT(lines.lines.back().size(), 2100u);

  // A single line over the budget still goes.
  const EpisodeLines one = episode_lines({story_row(1, 1, std::string(300, 'y'))}, 100);
  EXPECT_EQ(one.lines.size(), 1u);
  EXPECT_EQ(one.left_out, 0u);

  RecapPlace place;
  place.story = story;
  place.up_to = RecapEpisode{
      .episode_id = 1, .season_number = 11, .episode_number = 200, .title = "Say \"when\""};
  const std::string input = recap_input(place, {.about = {"Show: Long"}});
  // The count comes from the separate call above, so this holds only while recap_input uses the
  // same default budget as episode_lines.
  EXPECT_NE(input.find(fmt::format("({} earlier episodes left out)\nEpisodes the viewer has "
                                   "seen, oldest first:\n",
                                   lines.left_out)),
            std::string::npos);
  // A section with nothing to list leaves out its heading too.
  EXPECT_EQ(input.find("Main cast"), std::string::npos);
  EXPECT_EQ(input.find("Seasons the viewer has finished"), std::string::npos);
  // With no dialogue given, the input ends by pointing to the summary instead. Quotes inside the
  // title are escaped, so they can't be taken for the end of the title.
  EXPECT_TRUE(input.ends_with(
      "The last episode they finished: S11E200 \"Say \\\"when\\\"\". Its subtitles couldn't be "
      "read, so its summary is all there is of it."));
}

}  // namespace
}  // namespace vc::api
