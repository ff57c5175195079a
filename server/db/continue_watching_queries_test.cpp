/*
 * Runs the watch-history queries against a small catalogue that SetUp builds, and compares what
 * they offer with the episode a person should get next. Helpers save watch states at chosen times
 * and reduce a query's answer to an episode id or nothing, so cases can be written as tables.
 * Visibility is a separate argument: viewer 0 means no limit, another id applies that person's
 * grants. Where a table holds histories, each case makes a new person, asks without limits, then
 * copies the limited viewer's grants to that person and asks again.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

// The four times share one fixed-width UTC form, so comparing the text compares the times: kOld <
// kSince < kRecent < kLater. kSince opens the window of recent activity, which leaves kOld outside
// it and the other two inside.
constexpr std::string_view kOld = "2026-01-01T00:00:00.000Z";
constexpr std::string_view kSince = "2026-05-01T00:00:00.000Z";
constexpr std::string_view kRecent = "2026-06-01T00:00:00.000Z";
constexpr std::string_view kLater = "2026-06-02T00:00:00.000Z";

// One small show: specials, a regular season with a two-episode file, a
// missing file and a listed episode without a file, and a second season.
// The limited viewer sees everything but S1E4.
class ContinueWatchingQueriesTest : public testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    lib_ = library("tv", "/tv");
    show_ = show(lib_, 50, "Show");
    const Season s0 = season(show_.id, 0), s1 = season(show_.id, 1), s2 = season(show_.id, 2);
    sp1_ = episode(s0, 1), sp2_ = episode(s0, 2);
    e11_ = episode(s1, 1), e12_ = episode(s1, 2), e13_ = episode(s1, 3), e14_ = episode(s1, 4);
    e15_ = episode(s1, 5);
    e21_ = episode(s2, 1), e22_ = episode(s2, 2);
    double_file_ = file_of({e11_.id, e12_.id}, "s01e01-e02");
    missing_file_ = file_of({e13_.id}, "s01e03");
    set_missing(missing_file_);
    e14_file_ = file_of({e14_.id}, "s01e04");
    e21_file_ = file_of({e21_.id}, "s02e01");
    e22_file_ = file_of({e22_.id}, "s02e02");
    sp1_file_ = file_of({sp1_.id}, "s00e01");
    sp2_file_ = file_of({sp2_.id}, "s00e02");
    ann_ = person("ann");
    kid_ = person("kid");
    visible(kid_, "show", show_.id);
    for (const Episode* e : {&sp1_, &sp2_, &e11_, &e12_, &e13_, &e15_, &e21_, &e22_})
      visible(kid_, "episode", e->id);
  }

  int64_t file_of(std::initializer_list<int64_t> episodes, std::string_view name) {
    const MediaFile f = file(lib_, fmt::format("/tv/{}.mkv", name));
    for (int64_t e : episodes) link_episode(e, f.id);
    return f.id;
  }

  // The value after the position is 1000 for every state saved here. Without a file argument the
  // state names no file. A failed ASSERT leaves this helper, not the calling test.
  void state(int64_t user, int64_t episode, int64_t position, bool completed, std::string_view at,
             std::optional<int64_t> file = std::nullopt) {
    ASSERT_TRUE(q_->upsert_watch_state_at(
        ctx_, {user, "episode", episode, file, position, 1000, completed}, at));
  }

  // Just kNoRows counts as a legitimate nothing. Another error also gives nullopt but fails the
  // expectation, so a broken query cannot pass a case that expects nullopt.
  std::optional<int64_t> next_after(int64_t file, int64_t viewer) {
    auto r = q_->next_episode_after_file(ctx_, file, viewer);
    if (!r) {
      EXPECT_TRUE(r.error().is(kNoRows)) << r.error().message();
      return std::nullopt;
    }
    return r->episode_id;
  }

  std::optional<int64_t> next_unwatched(int64_t user, int64_t viewer) {
    auto r = q_->next_unwatched_episode(ctx_, user, show_.id, viewer);
    if (!r) {
      EXPECT_TRUE(r.error().is(kNoRows)) << r.error().message();
      return std::nullopt;
    }
    // An offered episode must come with a file to play, which is why e13_ and e15_ turn up in no
    // expected result.
    EXPECT_TRUE(r->file_id.is_int());
    return r->episode_id;
  }

  // The next episode offered for the show, if any.
  std::optional<int64_t> next_offered(int64_t user, int64_t viewer, int64_t show_id) {
    auto rows = q_->list_next_episodes(ctx_, user, kSince, viewer);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    for (const auto& r : rows.value_or(std::vector<ListNextEpisodesRow>{}))
      if (r.show_id == show_id) return r.episode_id;
    return std::nullopt;
  }

  int64_t lib_ = 0;
  Show show_;
  Episode sp1_, sp2_, e11_, e12_, e13_, e14_, e15_, e21_, e22_;
  int64_t double_file_ = 0, missing_file_ = 0, e14_file_ = 0, e21_file_ = 0, e22_file_ = 0;
  int64_t sp1_file_ = 0, sp2_file_ = 0;
  int64_t ann_ = 0, kid_ = 0;
};

// For double_file_ the search starts after e12_, passes e13_ because its file is missing and gives
// e14_. kid_ may not see that one and e15_ has no file, so the limited answer is e21_. Specials
// form a run of their own: sp2_ leads to nothing rather than into season 1.
TEST_F(ContinueWatchingQueriesTest, EpisodeAfterAFile) {
  struct Case {
    const char* name;
    int64_t file;
    std::optional<int64_t> unlimited, limited;
  };
  const Case cases[] = {
      {"two-episode file, past a missing file", double_file_, e14_.id, e21_.id},
      {"into the next season", e14_file_, e21_.id, e21_.id},
      {"to the season's last", e21_file_, e22_.id, e22_.id},
      {"the show's last", e22_file_, std::nullopt, std::nullopt},
      {"special to special", sp1_file_, sp2_.id, sp2_.id},
      {"last special", sp2_file_, std::nullopt, std::nullopt},
      {"no episode", file(lib_, "/tv/loose.mkv").id, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_after(c.file, 0), c.unlimited);
    EXPECT_EQ(next_after(c.file, kid_), c.limited);
  }
  const auto finale = *q_->next_episode_after_file(ctx_, e21_file_, 0);
  EXPECT_EQ(finale.season_finale.to_int64(), 1);
  EXPECT_EQ(finale.file_id.to_int64(), e22_file_);
  EXPECT_TRUE(finale.duration_ms.is_null());
  EXPECT_EQ(finale.show_title, "Show");
  // Season 1 lists a fifth episode, so its fourth is no finale.
  EXPECT_EQ(q_->next_episode_after_file(ctx_, double_file_, 0)->season_finale.to_int64(), 0);
}

// The offer falls back in steps: the most recently started episode that is unfinished, then the
// first playable one after the furthest finished, then the first unwatched one from the start,
// then none. With nothing watched the answer is e11_, so specials do not open a show.
TEST_F(ContinueWatchingQueriesTest, EpisodeAShowPageOffers) {
  struct Step {
    int64_t episode;
    int64_t position;
    bool completed;
    std::string_view at;
  };
  struct Case {
    const char* name;
    std::vector<Step> history;
    std::optional<int64_t> unlimited, limited;
  };
  // Finishing all five playable regular episodes is enough for an empty answer: e13_ and e15_ are
  // still unwatched, but neither has a file to play.
  const Case cases[] = {
      {"nothing watched", {}, e11_.id, e11_.id},
      {"after the furthest",
       {{e11_.id, 0, true, kOld}, {e12_.id, 0, true, kOld}},
       e14_.id,
       e21_.id},
      {"a started one first",
       {{e11_.id, 0, true, kOld}, {e22_.id, 300, false, kOld}},
       e22_.id,
       e22_.id},
      {"the newest started",
       {{e21_.id, 300, false, kOld}, {e12_.id, 300, false, kRecent}},
       e12_.id,
       e12_.id},
      {"from the start when all after is watched",
       {{e22_.id, 0, true, kOld}, {e11_.id, 0, true, kOld}},
       e12_.id,
       e12_.id},
      {"everything watched",
       {{e11_.id, 0, true, kOld},
        {e12_.id, 0, true, kOld},
        {e14_.id, 0, true, kOld},
        {e21_.id, 0, true, kOld},
        {e22_.id, 0, true, kOld}},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t who = person(c.name);
    for (const auto& s : c.history) state(who, s.episode, s.position, s.completed, s.at);
    EXPECT_EQ(next_unwatched(who, 0), c.unlimited);
    // The limited viewer's set stands in for this person's own.
    const auto kid_set = *q_->list_user_visible_titles(ctx_, kid_);
    for (const auto& v : kid_set) visible(who, v.kind, v.item_id);
    EXPECT_EQ(next_unwatched(who, who), c.limited);
  }
}

// A show is offered when a finish within the window counts as viewing, or when a new season's
// first episode arrives within it. The place it continues from is worked out separately from that
// date.
TEST_F(ContinueWatchingQueriesTest, NextEpisodesOfShowsWatchedLately) {
  const auto arrival = [&](int64_t season, int64_t number, std::string_view at, bool quiet) {
    ASSERT_TRUE(
        q_->exec(ctx_,
                 "INSERT INTO episode_arrivals (tmdb_id, season, number, arrived_at, quiet) "
                 "VALUES (?, ?, ?, ?, ?)",
                 show_.tmdb_id, season, number, at, quiet));
  };
  struct Case {
    const char* name;
    std::function<void(int64_t who)> history;
    std::optional<int64_t> unlimited, limited;
  };
  const Case cases[] = {
      {"finished lately", [&](int64_t who) { state(who, e12_.id, 0, true, kRecent); }, e14_.id,
       e21_.id},
      {"finished long ago", [&](int64_t who) { state(who, e12_.id, 0, true, kOld); }, std::nullopt,
       std::nullopt},
      {"only imported lately",
       [&](int64_t who) {
         state(who, e12_.id, 0, true, kRecent);
         // The guard marks the state just saved as imported. The finish then no longer makes the
         // show recent, even though its time lies in the window.
         ASSERT_TRUE(q_->insert_import_watch_guard(ctx_, who, "episode", e12_.id, 2, 1));
       },
       std::nullopt, std::nullopt},
      {"imports set the place",
       [&](int64_t who) {
         // Recency and place come from different rows: e11_ was finished within the window, while
         // the imported e14_ is the furthest finished. The offer is therefore e21_, not e12_.
         state(who, e11_.id, 0, true, kRecent);
         state(who, e14_.id, 0, true, kOld);
         ASSERT_TRUE(q_->insert_import_watch_guard(ctx_, who, "episode", e14_.id, 2, 1));
       },
       e21_.id, e21_.id},
      {"next one started",
       [&](int64_t who) {
         state(who, e14_.id, 0, true, kRecent);
         state(who, e21_.id, 10, false, kRecent);
       },
       std::nullopt, std::nullopt},
      {"a special does not count", [&](int64_t who) { state(who, sp1_.id, 0, true, kRecent); },
       std::nullopt, std::nullopt},
      {"show removed",
       [&](int64_t who) {
         state(who, e14_.id, 0, true, kRecent);
         ASSERT_EQ(*q_->hide_show_from_continue_watching(ctx_, who, kLater, e21_.id), 1);
       },
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t who = person(c.name);
    c.history(who);
    EXPECT_EQ(next_offered(who, 0, show_.id), c.unlimited);
    const auto kid_set = *q_->list_user_visible_titles(ctx_, kid_);
    for (const auto& v : kid_set) visible(who, v.kind, v.item_id);
    EXPECT_EQ(next_offered(who, who, show_.id), c.limited);
  }

  // A new season's first episode announced within the window brings back a
  // show left long ago; a quiet one or one before the window does not.
  const int64_t who = person("returning");
  // This finish lies outside the window, so an offer below has to come from the arrival. The next
  // playable episode after e14_ is e21_, the first of season 2.
  state(who, e14_.id, 0, true, kOld);
  arrival(2, 1, kOld, false);
  EXPECT_EQ(next_offered(who, 0, show_.id), std::nullopt);
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM episode_arrivals"));
  arrival(2, 1, kRecent, true);
  EXPECT_EQ(next_offered(who, 0, show_.id), std::nullopt);
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM episode_arrivals"));
  arrival(2, 1, kRecent, false);
  const auto rows = *q_->list_next_episodes(ctx_, who, kSince, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].episode_id, e21_.id);
  EXPECT_EQ(rows[0].finished_at, "");
  EXPECT_EQ(rows[0].arrived_at, kRecent);
  EXPECT_EQ(rows[0].file_id, e21_file_);
  EXPECT_EQ(rows[0].show_tmdb_id, 50);
  // Still no return when the place is mid-season: episode 3 is no premiere.
  const int64_t mid = person("mid-season");
  // The arrival at kRecent is still in the table, so just the place differs: after e12_ the next
  // playable episode is e14_, in the same season, and the new premiere does not help.
  state(mid, e12_.id, 0, true, kOld);
  EXPECT_EQ(next_offered(mid, 0, show_.id), std::nullopt);
}

// Dated episode numbers pass 100000: a place is a (season, episode) pair,
// never a number that would carry into the next season.
TEST_F(ContinueWatchingQueriesTest, DatedEpisodeNumbersKeepTheirSeason) {
  const Show daily = show(lib_, 60, "Daily");
  const Season d1 = season(daily.id, 1), d2 = season(daily.id, 2);
  // Packing a place as season * 100000 + number would give 250000 for this episode and 200003 for
  // S2E3, so the later episode would seem to come earlier and would not be offered.
  const Episode last_of_first = episode(d1, 150000);
  const Episode first_of_second = episode(d2, 3);
  file_of({last_of_first.id}, "d1");
  file_of({first_of_second.id}, "d2");
  state(ann_, last_of_first.id, 0, true, kRecent);
  EXPECT_EQ(next_offered(ann_, 0, daily.id), first_of_second.id);
  auto page = q_->next_unwatched_episode(ctx_, ann_, daily.id, 0);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->episode_id, first_of_second.id);
}

// Covers two kinds of card: started items, hidden by a mark on their watch state, and next-episode
// offers, hidden by a record for the show. The hide and unhide calls return how many rows changed,
// so 0 is an expected answer here.
TEST_F(ContinueWatchingQueriesTest, ContinueWatchingCardsAndTheirHiding) {
  const int64_t movies = library("movie", "/m");
  const Movie film = movie_with_file(movies, 7, "Film");
  const int64_t film_file = q_->list_movie_files(ctx_, film.id)->front().id;
  ASSERT_TRUE(
      q_->upsert_watch_state_at(ctx_, {ann_, "movie", film.id, film_file, 500, 9000, false}, kOld));
  state(ann_, e14_.id, 100, false, kRecent, e14_file_);
  state(ann_, e13_.id, 100, false, kRecent, missing_file_);  // file went missing
  state(ann_, e21_.id, 100, false, kLater);                  // no file
  state(ann_, e22_.id, 100, true, kLater, e22_file_);        // finished
  visible(kid_, "movie", film.id);

  const auto items = [&](int64_t viewer) {
    std::vector<int64_t> out;
    const auto rows = *q_->list_continue_watching_items(ctx_, ann_, viewer, 10);
    for (const auto& r : rows) out.push_back(r.item_id);
    return out;
  };
  // Newest first and without a time window, so the film at kOld is still listed. e13_ drops out
  // for its missing file, e21_ because its state names no file, e22_ because it is finished.
  EXPECT_EQ(items(0), (std::vector<int64_t>{e14_.id, film.id}));
  EXPECT_EQ(items(kid_), (std::vector<int64_t>{film.id}));
  EXPECT_EQ(q_->list_continue_watching_items(ctx_, ann_, 0, 1)->size(), 1u);
  const auto cards = *q_->list_continue_watching_items(ctx_, ann_, 0, 10);
  EXPECT_EQ(cards[0].show_id, show_.id);
  EXPECT_EQ(cards[0].season_number, 1);
  EXPECT_FALSE(cards[0].movie_title.has_value());
  EXPECT_EQ(cards[1].movie_title, "Film");
  EXPECT_FALSE(cards[1].show_id.has_value());
  // Five states were saved, and four come back here against two cards, so this list keeps rows
  // that the cards leave out.
  EXPECT_EQ(q_->list_continue_watching(ctx_, ann_, 10)->size(), 4u);

  // Hiding a started episode marks its row and does not record the show.
  EXPECT_EQ(*q_->hide_from_continue_watching(ctx_, kLater, ann_, "episode", e14_.id), 1);
  EXPECT_EQ(*q_->hide_from_continue_watching(ctx_, kLater, ann_, "episode", e14_.id), 0);
  EXPECT_EQ(*q_->hide_show_from_continue_watching(ctx_, ann_, kLater, e14_.id), 0);
  EXPECT_EQ(items(0), std::vector<int64_t>{film.id});
  // The next progress report brings it back.
  ASSERT_TRUE(
      q_->upsert_watch_state(ctx_, {ann_, "episode", e14_.id, e14_file_, 200, 1000, false}));
  EXPECT_EQ(items(0), (std::vector<int64_t>{e14_.id, film.id}));
  EXPECT_EQ(*q_->unhide_from_continue_watching(ctx_, ann_, "episode", e14_.id), 0);

  // A next-episode card: recorded once, cleared by playing any episode of the show.
  const int64_t bob = person("bob");
  state(bob, e12_.id, 0, true, kRecent);
  EXPECT_EQ(*q_->hide_show_from_continue_watching(ctx_, bob, kLater, e11_.id), 0);  // before
  EXPECT_EQ(*q_->hide_show_from_continue_watching(ctx_, bob, kLater, sp1_.id), 0);  // special
  EXPECT_EQ(*q_->hide_show_from_continue_watching(ctx_, bob, kLater, e14_.id), 1);
  // The show is already recorded for bob, so hiding it again through another episode adds nothing.
  EXPECT_EQ(*q_->hide_show_from_continue_watching(ctx_, bob, kLater, e21_.id), 0);
  EXPECT_EQ(next_offered(bob, 0, show_.id), std::nullopt);
  // An empty list of played episodes clears nothing, so the show stays hidden.
  ASSERT_TRUE(q_->clear_hidden_shows_for_episodes(ctx_, bob, {}));
  EXPECT_EQ(next_offered(bob, 0, show_.id), std::nullopt);
  const int64_t played[] = {sp2_.id};
  ASSERT_TRUE(q_->clear_hidden_shows_for_episodes(ctx_, bob, played));
  EXPECT_EQ(next_offered(bob, 0, show_.id), e14_.id);
  EXPECT_EQ(*q_->hide_show_from_continue_watching(ctx_, bob, kLater, e14_.id), 1);
  EXPECT_EQ(*q_->unhide_show_from_continue_watching(ctx_, bob, e14_.id), 1);
  EXPECT_EQ(*q_->unhide_show_from_continue_watching(ctx_, bob, e14_.id), 0);
}

// Counts finished episodes with a playable file: e11_ and e12_ give 2 for season 1, e21_ gives 1
// for season 2, and the show has 3. e13_ is out for its missing file, e22_ because it is
// unfinished.
TEST_F(ContinueWatchingQueriesTest, WatchedAndNewEpisodeCounts) {
  state(ann_, e11_.id, 0, true, kOld);
  state(ann_, e12_.id, 0, true, kOld);
  state(ann_, e13_.id, 0, true, kOld);  // its file is missing
  state(ann_, e21_.id, 0, true, kOld);
  state(ann_, e22_.id, 50, false, kOld);
  auto seasons = *q_->list_season_watched_counts(ctx_, ann_, show_.id);
  std::sort(seasons.begin(), seasons.end(),
            [](const auto& a, const auto& b) { return a.season_id < b.season_id; });
  ASSERT_EQ(seasons.size(), 2u);
  EXPECT_EQ(seasons[0].season_id, e11_.season_id);
  EXPECT_EQ(seasons[0].watched, 2);
  EXPECT_EQ(seasons[1].watched, 1);
  const auto shows = *q_->list_show_watched_counts(ctx_, ann_);
  ASSERT_EQ(shows.size(), 1u);
  EXPECT_EQ(shows[0].watched, 3);

  // Every file was added at the fixture's default time; move two into the window.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET added_at = ? WHERE id IN (?, ?)", kRecent,
                       double_file_, e14_file_));
  const int64_t movies = library("movie", "/m");
  movie_with_file(movies, 1, "New film", kRecent);
  struct Case {
    const char* name;
    int64_t user, viewer, episodes;
  };
  // Episodes are counted, not files: the two moved files hold e11_, e12_ and e14_, which makes 3.
  // ann_ has finished two of them, leaving 1, and kid_ may not see e14_, leaving 2.
  const Case cases[] = {{"ann, who watched two", ann_, 0, 1},
                        {"kid, unlimited", kid_, 0, 3},
                        {"kid, limited", kid_, kid_, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = *q_->list_shows_with_new_episodes(ctx_, kSince, c.user, c.viewer);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].show_id, show_.id);
    EXPECT_EQ(rows[0].episodes, c.episodes);
  }
}

}  // namespace
}  // namespace vc::db
