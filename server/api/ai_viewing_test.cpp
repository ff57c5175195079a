// The shared cleaning of text for and from a model, the answer language,
// the background jobs of the viewing state, and the bounded recap input.
#include "api/ai_viewing.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "api/ai_recap.h"

namespace vc::api {
namespace {

// The region is dropped for most tags, as in "de-CH" to "de", but Portuguese and Chinese keep a
// variant: plain "pt" becomes Brazilian, "pt-AO" European, and "zh-TW" traditional script. A
// script in the tag wins over the region, so "zh-Hant-CN" stays traditional. The old code "iw"
// becomes "he", and blank or unusable tags fall back to English.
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
  const std::string a250(250, 'a');
  // The last space among the first 200 characters lies past the half.
  const std::string late = std::string(150, 'b') + ", " + std::string(100, 'c');
  // The limit counts characters, and the ellipsis comes on top of it. In the late case the first
  // 200 characters hold a space at index 151, past the half, so the cut falls there and the comma
  // goes. With a limit of 10 the only space is at index 2, so "ab " and seven x are kept. The
  // control characters are split into separate literals because a hex escape would swallow the
  // letter after it.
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

// The count is of words, and punctuation goes only at the cut: "alpha, beta, gamma" cut to two
// keeps the first comma and loses the second. With exactly as many words as asked for, no ellipsis
// is added.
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
  // The first latch proves the job is running before the root is cancelled; the second holds it
  // there, so the checks in between don't depend on timing.
  std::latch started(1), release(1);
  std::atomic<bool> finished = false;
  ASSERT_TRUE(v.background([&](const Context&) {
    started.count_down();
    release.wait();
    finished = true;
  }));
  started.wait();
  root.cancel();
  std::atomic<bool> ran = false;
  EXPECT_FALSE(v.background([&](const Context&) { ran = true; }));
  EXPECT_FALSE(v.done().closed());  // a job still runs
  // Must come before the wait, or both sides would wait for each other. The wait also keeps the
  // locals that the job refers to alive until it has ended.
  release.count_down();
  v.done().wait();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vc::api

namespace vc::api {
namespace {

// The id spells the place, so 2001 is season 2, episode 1; it stays unique while numbers are below
// 1000.
db::StoryEpisodeRow story_row(int64_t season, int64_t number, std::string overview) {
  return {.id = season * 1000 + number,
          .season_number = season,
          .number = number,
          .title = fmt::format("E{}", number),
          .overview = std::move(overview)};
}

TEST(RecapStory, OnlyRegularEpisodesUpToThePlaceWithASummary) {
  const std::vector<db::StoryEpisodeRow> rows = {
      story_row(0, 1, "A special."), story_row(1, 1, "One."),  story_row(1, 2, "  "),
      story_row(1, 3, "Three."),     story_row(2, 1, "Four."), story_row(2, 2, "After the place.")};
  std::vector<int64_t> ids;
  for (const auto& r : story_up_to(rows, 2, 1)) ids.push_back(r.id);
  // The special in season 0, the blank summary 1002 and 2002 after the place are gone; the place
  // itself, 2001, is included.
  EXPECT_EQ(ids, (std::vector<int64_t>{1001, 1003, 2001}));
}

TEST(RecapInput, EpisodeLinesKeepTheNewestWithinTheBudget) {
  std::vector<db::StoryEpisodeRow> story;
  // Numbers run on across seasons: episode 200 falls in season 1 + 200/20 = 11, which gives the
  // "S11E200" expected below.
  for (int i = 1; i <= 200; ++i) story.push_back(story_row(1 + i / 20, i, std::string(2500, 'x')));
  const EpisodeLines lines = episode_lines(story);
  size_t bytes = 0;
  // Each line counts one byte more for its line break. At a little over 2,000 bytes a line, about
  // 23 of the 200 fit.
  for (const auto& l : lines.lines) bytes += l.size() + 1;
  EXPECT_LE(bytes, 48000u);
  // The oldest kept line stands in for the one before it, which is about as long.
  EXPECT_GT(bytes + lines.lines.front().size() + 1, 48000u);  // one more would not fit
  EXPECT_EQ(lines.left_out + lines.lines.size(), 200u);
  EXPECT_TRUE(lines.lines.back().starts_with("S11E200 \"E200\": "));
  // Each summary is cut to 2,000 characters.
  EXPECT_LT(lines.lines.back().size(), 2100u);

  // A single line over the budget still goes.
  const EpisodeLines one = episode_lines({story_row(1, 1, std::string(300, 'y'))}, 100);
  EXPECT_EQ(one.lines.size(), 1u);
  EXPECT_EQ(one.left_out, 0u);

  // Cast, finished seasons and subtitles are left unset, so their headings must be missing and the
  // closing sentence must say the subtitles couldn't be read. The quotes in the title check that
  // it is escaped.
  RecapPlace place;
  place.story = story;
  place.up_to = RecapEpisode{
      .episode_id = 1, .season_number = 11, .episode_number = 200, .title = "Say \"when\""};
  const std::string input = recap_input(place, {.about = {"Show: Long"}});
  EXPECT_NE(input.find(fmt::format("({} earlier episodes left out)\nEpisodes the viewer has "
                                   "seen, oldest first:\n",
                                   lines.left_out)),
            std::string::npos);
  EXPECT_EQ(input.find("Main cast"), std::string::npos);
  EXPECT_EQ(input.find("Seasons the viewer has finished"), std::string::npos);
  EXPECT_TRUE(input.ends_with(
      "The last episode they finished: S11E200 \"Say \\\"when\\\"\". Its subtitles couldn't be "
      "read, so its summary is all there is of it."));
}

}  // namespace
}  // namespace vc::api
