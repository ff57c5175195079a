/*
 * Checks the hero rules at two levels. Tables of rows built in memory run pick_hero and
 * episode_before without a database, so a case spells out little more than the values that decide
 * it. A fixture over the catalogue test database then follows one episode from new_episode_files
 * through pick_hero to episode_hero_details, and repeats the last step with ids that match no row
 * and with a cancelled context. The database rows are dated back from a fixed kNow, so the 14-day
 * window does not move with the clock.
 */
#include "catalogue/hero.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalogue/recent_rows.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "testing/testing.h"

namespace vc::catalogue {
namespace {

const Time kNow = Time::from_civil(2026, 3, 7, 12, 0, 0);

// The ids are derived so that a case can name its winner: show 2, season 1, episode 4 gives
// episode id 2104, and height 1080 then gives file id 22120. Episode ids stay distinct while
// seasons are below 10 and episodes below 100.
HeroCandidate row(int64_t show, int64_t season, int64_t episode, std::string added,
                  bool follows = false, bool seen = false, int64_t height = 1080) {
  HeroCandidate c;
  c.show_id = show;
  c.episode_id = show * 1000 + season * 100 + episode;
  c.season_number = season;
  c.episode_number = episode;
  c.title = fmt::format("Episode {}", episode);
  c.show_title = fmt::format("Show {}", show);
  c.air_date = "2026-03-06";
  c.file_id = c.episode_id * 10 + height;
  c.added_at = std::move(added);
  c.height = height;
  c.follows = follows;
  c.seen = seen;
  return c;
}

BrowseItem title(std::string kind, int64_t id, bool watched = false) {
  BrowseItem i;
  i.kind = std::move(kind);
  i.id = id;
  i.title = fmt::format("Title {}", id);
  i.watched = watched;
  return i;
}

// The hero's choice as one table: the candidates, the recently added
// movies and shows, and what comes out.
TEST(PickHero, ByTheRules) {
  // The texts differ only in the hour, so comparing them as strings orders them as times: t1 is
  // the oldest, t3 the newest.
  const std::string t1 = "2026-03-06T10:00:00.000Z", t2 = "2026-03-06T11:00:00.000Z",
                    t3 = "2026-03-06T12:00:00.000Z";
  BrowseItem unmatched = title("unmatched", 90);
  BrowseItem dune = title("movie", 1);
  dune.year = 2021;
  dune.runtime_min = 148;
  dune.quality = "4K";
  // Year and runtime stay zero, so its facts line holds the quality alone.
  BrowseItem bare = title("movie", 2);
  bare.quality = "4K";
  BrowseItem show = title("show", 7);
  show.subtitle = "Season 2";
  struct Case {
    const char* name;
    std::vector<HeroCandidate> candidates;
    std::vector<BrowseItem> movies, shows;
    std::string kind;  // "" for no hero
    int64_t id;        // the episode, movie or show
    std::string facts;
  };
  // In the first case show 1's row is newer (t3 against t1), but show 2 is followed and wins with
  // its only row, id 2104. In the third and fourth the newest row picks show 1, and then an older
  // row supplies the episode: E02 before E03, season 2 before the special.
  const Case cases[] = {
      {"a followed show beats a later arrival",
       {row(1, 1, 5, t3), row(2, 1, 4, t1, true)},
       {dune},
       {},
       "episode",
       2104,
       "S01E04 · Aired 2026-03-06"},
      {"the later arrival when both agree on follows",
       {row(1, 1, 5, t1), row(2, 1, 4, t2)},
       {},
       {},
       "episode",
       2104,
       "S01E04 · Aired 2026-03-06"},
      {"the earliest episode of the chosen show",
       {row(1, 1, 3, t3), row(1, 1, 2, t1)},
       {},
       {},
       "episode",
       1102,
       "S01E02 · Aired 2026-03-06"},
      {"a special loses to a numbered season",
       {row(1, 0, 1, t3), row(1, 2, 5, t1)},
       {},
       {},
       "episode",
       1205,
       "S02E05 · Aired 2026-03-06"},
      {"seen episodes are never the hero",
       {row(1, 1, 1, t3, true, true)},
       {dune},
       {},
       "movie",
       1,
       "2021 · 148 min · 4K"},
      {"the first unwatched movie, unmatched files skipped",
       {},
       {unmatched, title("movie", 4, true), bare},
       {},
       "movie",
       2,
       "4K"},
      {"every movie watched: the newest",
       {},
       {title("movie", 5, true), title("movie", 6, true)},
       {},
       "movie",
       5,
       ""},
      {"no movie: the show", {}, {unmatched}, {show}, "show", 7, "Season 2"},
      {"nothing at all", {}, {}, {}, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hero = pick_hero(c.candidates, c.movies, c.shows);
    if (c.kind.empty()) {
      EXPECT_FALSE(hero.has_value());
      continue;
    }
    ASSERT_TRUE(hero.has_value());
    EXPECT_EQ(hero->kind, c.kind);
    EXPECT_EQ(hero->facts, c.facts);
    if (c.kind == "episode") {
      EXPECT_EQ(hero->episode_id, c.id);
      EXPECT_EQ(hero->kicker, "New episode · " + hero->show_title);
      EXPECT_TRUE(hero->file_id.has_value());
    } else if (c.kind == "movie") {
      EXPECT_EQ(hero->movie_id, c.id);
      EXPECT_EQ(hero->kicker, "Recently added");
    } else {
      EXPECT_EQ(hero->show_id, c.id);
      EXPECT_EQ(hero->show_title, hero->title);
    }
  }
}

TEST(EpisodeBefore, SeasonsThenEpisodesThenTheTallerFile) {
  const std::string t = "2026-03-06T10:00:00.000Z";
  struct Case {
    HeroCandidate a, b;
    bool want;
  };
  // The second and third cases are one pair turned round, so specials are checked from both sides.
  // The fifth differs in height alone, 2160 against 1080. The last compares identical rows, which
  // must give false as in any strict order.
  const Case cases[] = {
      {row(1, 1, 9, t), row(1, 2, 1, t), true},
      {row(1, 0, 1, t), row(1, 9, 9, t), false},
      {row(1, 9, 9, t), row(1, 0, 1, t), true},
      {row(1, 1, 2, t), row(1, 1, 3, t), true},
      {row(1, 1, 2, t, false, false, 2160), row(1, 1, 2, t), true},
      {row(1, 1, 2, t), row(1, 1, 2, t), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(episode_before(cases[i].a, cases[i].b), cases[i].want);
  }
}

class HeroFromDb : public db::testing::CatalogueDb {};

// Candidates are files of the last 14 days of episodes that aired in that
// time; the details of an episode hero come from its show and file, and a
// failing read of them is logged and leaves them empty.
TEST_F(HeroFromDb, CandidatesAndDetails) {
  const int64_t ana = person("ana");
  const int64_t tv = library("tv", "/tv");
  const auto s = show(tv, 1, "Airing");
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE shows SET content_rating = 'TV-14' WHERE id = ?", s.id).has_value());
  const auto s1 = season(s.id, 1);
  const auto day = std::chrono::hours(24);
  // Makes episode n with one linked file, dating both back from kNow. The window opens on
  // 2026-02-21: episode 1 aired on 2026-02-15 and episode 2's file came on 2026-02-20, so each
  // fails one bound while its other date lies inside.
  auto add = [&](int64_t n, int aired_days_ago, int added_days_ago, int64_t height) {
    const int64_t e = episode(s1, n, "", utc_date(kNow.add(-aired_days_ago * day))).id;
    link_episode(e, file(tv, fmt::format("/tv/{}.mkv", n),
                         db::format_time(kNow.add(-added_days_ago * day)), height)
                        .id);
    return e;
  };
  add(1, 20, 0, 1080);  // aired too long ago
  add(2, 1, 15, 1080);  // file too old
  const int64_t wanted = add(3, 3, 0, 2160);
  // Only the wanted episode's file is 2160 high, so this marks that one alone.
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE media_files SET hdr = 'hdr10' WHERE height = 2160").has_value());

  auto candidates = new_episode_files(ctx_, *q_, {.person = ana}, kNow, *q_->get_library(ctx_, tv));
  ASSERT_TRUE(candidates.has_value()) << candidates.error().message();
  ASSERT_EQ(candidates->size(), 1u);
  EXPECT_EQ(candidates->front().episode_id, wanted);
  EXPECT_FALSE(candidates->front().seen);

  auto [log, recorded] = vc::testing::LogRecorder::make();
  auto hero = pick_hero(*candidates, {}, {});
  ASSERT_TRUE(hero.has_value());
  // pick_hero leaves an episode's rating, quality and HDR at their defaults, so the values checked
  // next can come only from the two reads made here.
  episode_hero_details(ctx_, *q_, log, hero);
  EXPECT_EQ(hero->content_rating, "TV-14");
  EXPECT_EQ(hero->quality, "4K");
  EXPECT_TRUE(hero->hdr);
  EXPECT_TRUE(recorded->messages().empty());

  // Gone rows: left empty, silently.
  auto gone = pick_hero(*candidates, {}, {});
  // The hero is picked afresh because the one above already has its details filled in, which would
  // hide a read that found nothing.
  gone->show_id = 999;
  gone->file_id = 999;
  episode_hero_details(ctx_, *q_, log, gone);
  EXPECT_EQ(gone->content_rating, "");
  EXPECT_EQ(gone->quality, "");
  EXPECT_TRUE(recorded->messages().empty());

  // Failing reads: logged, left empty, never an error.
  CancelSource stop(ctx_);
  // Cancelling makes both reads fail with something other than a missing row, so each logs its own
  // warning. A count of one for the file also shows that it is still read after the show's read
  // has failed.
  stop.cancel();
  auto failed = pick_hero(*candidates, {}, {});
  episode_hero_details(stop.context(), *q_, log, failed);
  EXPECT_EQ(failed->content_rating, "");
  EXPECT_FALSE(failed->hdr);
  EXPECT_EQ(recorded->count("could not read the hero's show"), 1);
  EXPECT_EQ(recorded->count("could not read the hero's file"), 1);
}

}  // namespace
}  // namespace vc::catalogue
