/*
 * Checks the continue-watching row against a catalogue database holding one person's watch
 * history. The fixture writes state, guard and arrival rows at times counted back from one fixed
 * now, then reads the row through continue_watching() and compares cards as short strings. The
 * first tests cover which titles stay, which next episodes are offered, hiding a show, and viewers
 * limited to some files. The last two compare the batched lookup with a lookup of every candidate,
 * and count how many shows it reads. Rows pile up within a test, so the order of inserts and cases
 * matters.
 */
#include "catalogue/continue_watching.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "access/viewer.h"
#include "db/catalogue_test_db.h"
#include "db/next_up_reads.h"
#include "db/time_text.h"

namespace vc::catalogue {
namespace {

// Passed as `now` to the code and used as the base of the stored times, so ages such as 112 or 113
// days come out exact whenever the tests run.
const Time kNow = Time::from_civil(2026, 3, 7, 12, 0, 0);

// Returns text, as the time columns hold it. A negative count gives a later time: days_ago(-1) is
// the day after kNow.
std::string days_ago(int days) {
  return db::format_time(kNow.add(-std::chrono::hours(24 * days)));
}

// Keeps one person and two libraries for each test. The helpers that insert rows return void
// because ASSERT_TRUE needs a void function.
class ContinueWatching : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    ana_ = person("ana");
    films_ = library("movie", "/films");
    tv_ = library("tv", "/tv");
  }

  // A state row as a play or a mark left it, at a chosen time.
  void state(std::string_view type, int64_t item, std::optional<int64_t> file, int64_t pos,
             bool completed, const std::string& at) {
    // A failed insert ends only this helper: the test is marked failed, but its body goes on.
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO watch_state (user_id, item_type, item_id, media_file_id, "
                         "position_ms, duration_ms, completed, updated_at) VALUES "
                         "(?, ?, ?, ?, ?, 3600000, ?, ?)",
                         ana_, type, item, file, pos, completed ? 1 : 0, at)
                    .has_value());
  }
  // Marks the person's state for the episode as owned by an import. Such a finish offers no next
  // episode by itself, though a new season's arrival still brings the show back.
  void import_guard(int64_t episode) {
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO watch_guards (user_id, item_type, item_id, owner, revision, "
                         "import_run, updated_at) VALUES (?, 'episode', ?, 'import', 1, 1, ?)",
                         ana_, episode, days_ago(1))
                    .has_value());
  }
  // Arrivals are keyed by the show's tmdb id, season and number, not by row ids, so one can name
  // an episode the catalogue has no row for.
  void arrival(int64_t tmdb, int64_t season, int64_t number, const std::string& at) {
    ASSERT_TRUE(
        q_->exec(ctx_,
                 "INSERT INTO episode_arrivals (tmdb_id, season, number, arrived_at, quiet) "
                 "VALUES (?, ?, ?, ?, 0)",
                 tmdb, season, number, at)
            .has_value());
  }
  // An episode with a present file of its own.
  int64_t episode_with_file(const db::Season& s, int64_t number, std::string_view title = "") {
    // The path is built from show id, season and number (show 7, S01E02 gives /tv/7/1x2.mkv), so
    // call this once per episode. The file is dated 30 days back, past the 7 days in which a next
    // card counts as new.
    const int64_t e = episode(s, number, title).id;
    const int64_t f =
        file(tv_, fmt::format("/tv/{}/{}x{}.mkv", s.show_id, s.number, number), days_ago(30)).id;
    link_episode(e, f);
    return e;
  }
  // Takes the highest file id linked to the episode. The episode needs a linked file first: MAX
  // over no rows is NULL, not an id.
  int64_t file_of_episode(int64_t episode) {
    return *q_->query_one<int64_t>(
        ctx_, "SELECT MAX(media_file_id) FROM episode_files WHERE episode_id = ?", episode);
  }
  Result<std::vector<ContinueItem>> row(NextUp next, const access::Viewer& viewer = {}) {
    return continue_watching(ctx_, *q_, {.person = ana_, .viewer = viewer}, kNow, 20, next);
  }
  // "kind:id[:next]" of each card.
  std::vector<std::string> names(NextUp next, const access::Viewer& viewer = {}) {
    // A failed read also returns an empty list, which would match a test expecting an empty row,
    // so the EXPECT has to record the failure. movie_id is set on movie cards alone, so an episode
    // card falls through to its episode_id.
    auto r = row(next, viewer);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    std::vector<std::string> out;
    if (!r) return out;
    for (const auto& c : *r)
      out.push_back(fmt::format("{}:{}{}", c.kind, c.movie_id.value_or(c.episode_id.value_or(0)),
                                c.next ? ":next" : ""));
    return out;
  }
  // Must spell a card exactly as names() does, since the two are compared as text.
  static std::string ep(int64_t id, bool next = false) {
    return fmt::format("episode:{}{}", id, next ? ":next" : "");
  }

  int64_t ana_ = 0, films_ = 0, tv_ = 0;
};

// Four films share the same day-old time, so their order cannot explain a missing one: a finish, a
// hide and a missing file each take one away, and one stays.
TEST_F(ContinueWatching, PartwayTitlesNewestFirstAndWhatLeavesTheRow) {
  EXPECT_TRUE(row(NextUp::On)->empty()) << "nothing partway: an empty list";
  const int64_t partway = movie_with_file(films_, 1, "Partway").id;
  const int64_t done = movie_with_file(films_, 2, "Done").id;
  const int64_t hidden = movie_with_file(films_, 3, "Hidden").id;
  const int64_t gone = movie_with_file(films_, 4, "Gone").id;
  auto file_of = [&](int64_t m) {
    return *q_->query_one<int64_t>(ctx_, "SELECT id FROM media_files WHERE movie_id = ?", m);
  };
  state("movie", partway, file_of(partway), 5000, false, days_ago(1));
  state("movie", done, file_of(done), 0, true, days_ago(1));
  state("movie", hidden, file_of(hidden), 5000, false, days_ago(1));
  ASSERT_TRUE(
      q_->hide_from_continue_watching(ctx_, days_ago(0), ana_, "movie", hidden).has_value());
  state("movie", gone, file_of(gone), 5000, false, days_ago(1));
  set_missing(file_of(gone));

  const auto show = this->show(tv_, 70, "Show");
  const auto s1 = season(show.id, 1);
  const int64_t e1 = episode_with_file(s1, 1), e2 = episode_with_file(s1, 2, "Two");
  // Gives the show an episode after its partway ones, and still no next card may appear on the
  // row.
  episode_with_file(s1, 3);
  state("episode", e1, file_of_episode(e1), 1000, false, days_ago(3));
  state("episode", e2, file_of_episode(e2), 2000, false, days_ago(2));

  EXPECT_EQ(names(NextUp::Off),
            (std::vector<std::string>{"movie:" + std::to_string(partway), ep(e2), ep(e1)}));
  // One card a show: its newest partway episode, and no next episode beside it.
  EXPECT_EQ(names(NextUp::On),
            (std::vector<std::string>{"movie:" + std::to_string(partway), ep(e2)}));

  // The film is a day old and episode 2 two days old, so the episode is cards[1]. Its title and
  // tmdb_id come from the show, its subtitle from the episode.
  auto cards = *row(NextUp::On);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[1].subtitle, "S01E02 Two");
  EXPECT_EQ(cards[1].title, "Show");
  EXPECT_EQ(cards[1].position_ms, 2000);
  EXPECT_EQ(cards[1].show_id, show.id);
  EXPECT_EQ(cards[1].tmdb_id, 70);
  EXPECT_FALSE(cards[1].next);
  EXPECT_EQ(cards[0].title, "Partway");
}

TEST_F(ContinueWatching, NextEpisodesOfShowsFinishedLatelyOrBackWithANewSeason) {
  struct Case {
    const char* name;
    int finished_days_ago;
    bool by_import;
    std::optional<int> premiere_days_ago;  // an announced S02E01
    bool offered;
  };
  // The window is 112 days, so a finish or an arrival 113 days back lies one day outside it.
  const Case cases[] = {
      {"finished yesterday", 1, false, std::nullopt, true},
      {"finished 113 days ago", 113, false, std::nullopt, false},
      {"113 days ago, a new season yesterday", 113, false, 1, true},
      {"113 days ago, a new season 113 days ago", 113, false, 113, false},
      {"imported yesterday", 1, true, std::nullopt, false},
      {"imported, a new season yesterday", 1, true, 1, true},
  };
  // Arrivals are not deleted between cases, so each case takes a new tmdb id; otherwise an earlier
  // premiere would count for a later show.
  int64_t tmdb = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the show finished in the first case would still offer its card in the ones
    // after it.
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM watch_state").has_value());
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM watch_guards").has_value());
    ++tmdb;
    const auto show = this->show(tv_, tmdb, "S").id;
    const auto s0 = season(show, 0), s1 = season(show, 1);
    episode_with_file(s0, 1);  // a special never comes next
    const int64_t e1 = episode_with_file(s1, 1);
    state("episode", e1, file_of_episode(e1), 0, true, days_ago(c.finished_days_ago));
    if (c.by_import) import_guard(e1);
    int64_t want = 0;
    if (c.premiere_days_ago) {
      // The season's finale is all that is left of season 1.
      const auto s2 = season(show, 2);
      want = episode_with_file(s2, 1);
      arrival(tmdb, 2, 1, days_ago(*c.premiere_days_ago));
    } else {
      want = episode_with_file(s1, 2);
    }
    // The whole list is compared, so an offered special or a second card fails here too.
    EXPECT_EQ(names(NextUp::On),
              c.offered ? std::vector<std::string>{ep(want, true)} : std::vector<std::string>{});
    EXPECT_TRUE(names(NextUp::Off).empty());
    if (c.offered && c.premiere_days_ago) {
      // The 113-day case tells the two times apart: the finish is 113 days old and the arrival 1,
      // so the card must carry the arrival. In the imported case both are a day old.
      auto cards = *row(NextUp::On);
      EXPECT_EQ(cards[0].updated_at, db::parse_time(days_ago(*c.premiere_days_ago)))
          << "the arrival, later than the finish, orders the card";
      EXPECT_EQ(cards[0].position_ms, 0);
    }
  }
}

TEST_F(ContinueWatching, HidingANextEpisodeTakesItsShowOffUntilAnEpisodeIsPlayed) {
  const auto show = this->show(tv_, 80, "S").id;
  const auto s1 = season(show, 1);
  const int64_t e1 = episode_with_file(s1, 1), e2 = episode_with_file(s1, 2);
  state("episode", e1, file_of_episode(e1), 0, true, days_ago(1));
  ASSERT_EQ(names(NextUp::On), std::vector<std::string>{ep(e2, true)});
  auto cards = *row(NextUp::On);
  EXPECT_TRUE(cards[0].is_new == false) << "its file came 30 days ago";
  // next_card() takes the file's length, then the runtime in minutes times 60,000 (45 would give
  // 2,700,000). The hour in the state row belongs to episode 1 and is not used for this card.
  EXPECT_EQ(cards[0].duration_ms, 0) << "neither a probed length nor a runtime";

  ASSERT_EQ(*q_->hide_show_from_continue_watching(ctx_, ana_, days_ago(0), e2), 1);
  EXPECT_TRUE(names(NextUp::On).empty());
  // The hide was made through episode 2 and is cleared through episode 1: it belongs to the show,
  // not to the episode that was on the card.
  const int64_t ids[] = {e1};
  ASSERT_TRUE(q_->clear_hidden_shows_for_episodes(ctx_, ana_, ids).has_value());
  EXPECT_EQ(names(NextUp::On), std::vector<std::string>{ep(e2, true)});
}

TEST_F(ContinueWatching, ALimitedViewerGetsAVersionTheyMayPlayOrNoCard) {
  const int64_t m = movie_with_file(films_, 1, "Two copies").id;
  // Read while the film has a single file; once big is linked, the query could match two.
  const int64_t seen =
      *q_->query_one<int64_t>(ctx_, "SELECT id FROM media_files WHERE movie_id = ?", m);
  const int64_t big = file(films_, "/films/big.mkv", "", 2160).id;
  link_movie(big, m);
  const int64_t lonely = movie_with_file(films_, 2, "Only big").id;
  const int64_t lonely_file =
      *q_->query_one<int64_t>(ctx_, "SELECT id FROM media_files WHERE movie_id = ?", lonely);
  state("movie", m, big, 5000, false, days_ago(1));
  state("movie", lonely, lonely_file, 5000, false, days_ago(2));
  // Both films are visible here and in the Decision below, so only the choice of file can change
  // or remove a card.
  visible(ana_, "movie", m);
  visible(ana_, "movie", lonely);

  access::Library lib;
  lib.files = {{.id = seen, .path = "/films/a.mkv", .height = 1080, .movie_id = m}};
  access::Decision d;
  d.movies = {m, lonely};
  access::Limits limits;
  const auto viewer = access::Viewer::make(ana_, limits, lib, std::move(d));
  // If the viewer could play big, the card would pass through in_playable_versions() untouched and
  // the swap below would not be exercised.
  ASSERT_FALSE(viewer.present_file(big));

  auto cards = row(NextUp::Off, viewer);
  ASSERT_TRUE(cards.has_value()) << cards.error().message();
  ASSERT_EQ(cards->size(), 1u) << "the title with no playable version is left out";
  // The state row names big, which the viewer may not play, so playable_version() goes through the
  // film's present files and returns the other copy. The position is kept, as only file_id is
  // replaced.
  EXPECT_EQ((*cards)[0].file_id, seen);
  EXPECT_EQ((*cards)[0].position_ms, 5000);
  EXPECT_EQ(*playable_version(ctx_, *q_, access::Viewer(), "movie", m), big)
      << "without a viewer: the newest file";
  // An unknown kind reads no file list and gives 0, even though m is a real movie id.
  EXPECT_EQ(*playable_version(ctx_, *q_, viewer, "show", m), 0);
}

// Next episodes are looked up only until the row is full, by the newest a
// show's card could be; the row is the one every show's next episode would
// give: finishes tied to the millisecond, arrivals newer than the finish
// (of the next episode, or of a later one, which only raises the bound),
// shows finished to their last episode, back only for a new season, hidden,
// or with a partway episode, partway films between them, and a limited
// viewer who may play only some shows' files, for limits that end anywhere.
TEST_F(ContinueWatching, LookingUpOnlyWhatTheRowShowsGivesTheWholeRow) {
  // Filled while the rows are made, so the limited viewer matches the database; the viewer is
  // built once, after both loops.
  access::Library lib;
  access::Decision d;
  for (int k = 0; k < 45; ++k) {
    const int64_t tmdb = 2000 + k;
    const int64_t show = this->show(tv_, tmdb, fmt::format("Show {}", k)).id;
    visible(ana_, "show", show);
    d.shows.insert(show);
    const auto s1 = season(show, 1);
    std::vector<int64_t> eps;
    for (int n = 1; n <= 4; ++n) eps.push_back(episode_with_file(s1, n));
    if (k % 6 == 0) eps.push_back(episode_with_file(season(show, 2), 1));
    for (int64_t e : eps) {
      visible(ana_, "episode", e);
      d.episodes.insert(e);
      // Leaves out the files of shows 1, 4, 7 and so on. The limited viewer may see these shows
      // but not play them, so a looked-up show can yield no card and the walk must go further to
      // fill the row.
      if (k % 3 != 1)
        lib.files.push_back({.id = file_of_episode(e),
                             .path = fmt::format("/tv/{}.mkv", e),
                             .height = 1080,
                             .episode_id = e,
                             .show_id = show});
    }
    // Ties: shows k and k + 4 finish at the same millisecond.
    const std::string finished =
        db::format_time(kNow.add(-std::chrono::minutes(37 * (k % 4 == 0 ? k : k % 17))));
    // True for shows 6, 18, 30 and 42. Their finish is 150 days old, outside the window, so only
    // the season 2 arrival can bring them back.
    const bool back_for_a_season = k % 6 == 0 && k % 12 != 0;
    // Shows 9 and 27 finish their last episode and have no season 2, so they have nothing to
    // offer.
    const int64_t last = back_for_a_season || k % 9 == 0 ? eps[3] : eps[0];
    // Equal finishes come from k % 17 as well: shows 2 and 19 both finish 74 minutes before now,
    // which puts the tie order by show id to work.
    state("episode", last, file_of_episode(last), 0, true,
          back_for_a_season ? days_ago(150) : finished);
    if (k % 6 == 0) arrival(tmdb, 2, 1, db::format_time(kNow.add(-std::chrono::minutes(50 * k))));
    // Show 5 finished 185 minutes ago and its next episode arrived 15 minutes ago, so its card
    // moves up to the arrival.
    if (k % 5 == 0) arrival(tmdb, 1, 2, db::format_time(kNow.add(-std::chrono::minutes(3 * k))));
    // Show 8's next episode is number 2, but number 4 arrived 8 minutes ago. Its bound is thus 8
    // minutes while its card stays at the finish, 296 minutes back: the walk looks it up early and
    // must still sort it late.
    if (k % 8 == 0) arrival(tmdb, 1, 4, db::format_time(kNow.add(-std::chrono::minutes(k))));
    if (k % 11 == 0) state("episode", eps[2], file_of_episode(eps[2]), 600000, false, finished);
    if (k % 13 == 0) {
      ASSERT_TRUE(q_->exec(ctx_,
                           "INSERT INTO continue_hidden_shows (user_id, show_id, hidden_at) "
                           "VALUES (?, ?, ?)",
                           ana_, show, days_ago(0))
                      .has_value());
    }
  }
  for (int m = 0; m < 6; ++m) {
    const int64_t film = movie_with_file(films_, 100 + m, fmt::format("Film {}", m)).id;
    const int64_t f =
        *q_->query_one<int64_t>(ctx_, "SELECT id FROM media_files WHERE movie_id = ?", film);
    visible(ana_, "movie", film);
    d.movies.insert(film);
    lib.files.push_back({.id = f, .path = fmt::format("/films/{}.mkv", f), .movie_id = film});
    // Films fall at 1, 112, 223 minutes and so on, one minute older than a finish at a multiple of
    // 111, so they land between the episode cards.
    state("movie", film, f, 5000, false,
          db::format_time(kNow.add(-std::chrono::minutes(37 * 3 * m + 1))));
  }
  const access::Viewer limited = access::Viewer::make(ana_, access::Limits{}, lib, std::move(d));

  // Includes the file and the time, so a row with the right titles but another version or order
  // key still differs.
  auto line = [](const ContinueItem& c) {
    return fmt::format("{}:{}:{} {} file {} at {}", c.kind, c.movie_id.value_or(0),
                       c.episode_id.value_or(0), c.next ? "next" : "partway", c.file_id,
                       db::format_time(c.updated_at));
  };
  for (const access::Viewer* viewer : {static_cast<const access::Viewer*>(nullptr), &limited}) {
    const Viewing v{.person = ana_, .viewer = viewer ? *viewer : access::Viewer()};
    // 45 shows and 6 films give at most 51 cards, so a limit of 60 never fills and the walk has to
    // reach the last candidate.
    for (const int64_t limit : {1, 2, 3, 5, 8, 13, 20, 60}) {
      SCOPED_TRACE(fmt::format("limit {}, {}", limit, viewer ? "limited" : "whole"));
      NextUpWork all{.probe_all = true}, walk;
      auto want = continue_watching(ctx_, *q_, v, kNow, limit, NextUp::On, &all);
      auto got = continue_watching(ctx_, *q_, v, kNow, limit, NextUp::On, &walk);
      ASSERT_TRUE(want.has_value()) << want.error().message();
      ASSERT_TRUE(got.has_value()) << got.error().message();
      std::vector<std::string> a, b;
      for (const ContinueItem& c : *want) a.push_back(line(c));
      for (const ContinueItem& c : *got) b.push_back(line(c));
      EXPECT_EQ(b, a);
      EXPECT_EQ(all.probed, all.candidates);
      // The walk may read only the shows that can reach a full row, yet it must report the count
      // over the whole list.
      EXPECT_EQ(walk.candidates, all.candidates);
      // With limit 5 the walk has looked up 5, then 10, 20 and 40 shows in all, stopping once the
      // row is settled. Larger limits may rightly need every show, so they are not checked.
      if (limit <= 5) {
        EXPECT_LT(walk.probed, walk.candidates) << "stopped early";
      }
    }
  }
  // The next cards every show gives, in the order the whole statement
  // gives them, agree with the walk's ties: by show id.
  auto whole = continue_watching(ctx_, *q_, {.person = ana_}, kNow, 100, NextUp::On);
  ASSERT_TRUE(whole.has_value());
  std::vector<int64_t> order;
  for (const ContinueItem& c : *whole)
    if (c.next) order.push_back(*c.show_id);
  auto listed = next_episodes(ctx_, *q_, {.person = ana_}, kNow, {});
  ASSERT_TRUE(listed.has_value());
  std::vector<ContinueItem> by_time = *listed;
  // Sorts by time alone and keeps the statement's order among equal times, so a match with the
  // walk means the statement also breaks ties by ascending show id.
  std::ranges::stable_sort(by_time, [](const ContinueItem& a, const ContinueItem& b) {
    return a.updated_at > b.updated_at;
  });
  std::vector<int64_t> statement_order;
  // No show was skipped in this read, so shows that hold a partway card on the row are dropped
  // before comparing.
  for (const ContinueItem& c : by_time)
    if (std::ranges::find(order, *c.show_id) != order.end()) statement_order.push_back(*c.show_id);
  EXPECT_EQ(order, statement_order);

  // The shows whose card could reach a time are every candidate whose
  // newest finish or arrival is at or after it, as the whole list gives
  // them: also a show whose only finish since is imported, one whose newer
  // finish is of a special, and arrivals of shows nobody finished.
  const int64_t imported = this->show(tv_, 2900, "Imported").id;
  const int64_t imported_ep = episode_with_file(season(imported, 1), 1);
  state("episode", imported_ep, file_of_episode(imported_ep), 0, true, days_ago(0));
  import_guard(imported_ep);
  // Season 1 has no episode 2 here: the arrival names one the catalogue has not got.
  arrival(2900, 1, 2, days_ago(0));
  const int64_t special_ep = episode_with_file(season(this->show(tv_, 2005, "Show 5b").id, 0), 1);
  state("episode", special_ep, file_of_episode(special_ep), 0, true, days_ago(0));
  arrival(2999, 1, 1, days_ago(0));
  const std::string since = db::format_time(kNow.add(-kNextEpisodeWindow));
  auto every = db::list_next_candidates(*q_, ctx_, ana_, since);
  ASSERT_TRUE(every.has_value()) << every.error().message();
  // Guards the comparisons below against passing on a nearly empty list.
  ASSERT_GT(every->size(), 30u);
  // Starts with the window's start and a time after every row, for which nothing may be listed.
  // The loop then adds each candidate's own times, so the cut falls exactly on a finish or an
  // arrival, where "at or after" must still include it.
  std::vector<std::string> times = {since, days_ago(-1)};
  for (const db::NextCandidate& c : *every) {
    times.push_back(c.finished_at);
    if (!c.latest_arrival.empty()) times.push_back(c.latest_arrival);
  }
  auto text = [](const std::vector<db::NextCandidate>& list) {
    std::vector<std::string> out;
    for (const db::NextCandidate& c : list)
      out.push_back(fmt::format("{} {} {}", c.show_id, c.finished_at, c.latest_arrival));
    return out;
  };
  for (const std::string& from : times) {
    SCOPED_TRACE("from " + from);
    std::vector<db::NextCandidate> want;
    // Times are compared as text, which works because the stored form sorts in time order; an
    // empty arrival sorts before any time, so the finish decides.
    for (const db::NextCandidate& c : *every)
      if (std::max(c.finished_at, c.latest_arrival) >= from) want.push_back(c);
    auto got = db::list_next_candidates_from(*q_, ctx_, ana_, since, from);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(text(*got), text(want));
  }
}

// With 170 shows finished lately, each offering its next episode, a row of
// 20 looks up 20 of them; none when partway titles newer than every finish
// fill it (nor does it list the shows then), and 20 again when those leave
// room or an announced episode newer than most of them arrives.
TEST_F(ContinueWatching, ARowOfTwentyLooksUpTwentyOfManyShows) {
  // Finishes run from 1 minute back to 7 * 169 + 1 = 1184, all different and well inside the
  // window, so the next cards come in the order of k.
  for (int k = 0; k < 170; ++k) {
    const int64_t show = this->show(tv_, 3000 + k, fmt::format("Show {}", k)).id;
    const auto s1 = season(show, 1);
    const int64_t e1 = episode_with_file(s1, 1);
    episode_with_file(s1, 2);
    state("episode", e1, file_of_episode(e1), 0, true,
          db::format_time(kNow.add(-std::chrono::minutes(7 * k + 1))));
  }
  struct Case {
    const char* name;
    int partway;         // films partway, newer than every finish
    int64_t probed;      // shows looked up
    int next_cards = 0;  // next episodes on the row
    bool read_candidates = true;
    bool arrival = false;  // the first show's next episode arrives just now
  };
  // The order of the cases matters: films and the arrival stay in the database, so the partway
  // counts must not fall and the arrival has to come last.
  const Case cases[] = {
      {"no partway titles", 0, 20, 20},
      {"12 partway titles", 12, 20, 8},
      {"20 partway titles", 20, 0, 0, false},
      {"25 partway titles", 25, 0, 0, false},
      // Only the show that can reach the full row is looked up.
      {"25 partway titles and a newer arrival", 25, 1, 1, true, true},
  };
  int films = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Half a second old, the arrival falls between film 0 and film 1. The 20-card row ends at film
    // 19, 19 seconds back, so this show alone can reach it, and the row becomes 19 films and one
    // next episode.
    if (c.arrival) arrival(3000, 1, 2, db::format_time(kNow.add(-std::chrono::milliseconds(500))));
    for (; films < c.partway; ++films) {
      const int64_t film = movie_with_file(films_, 500 + films, fmt::format("Film {}", films)).id;
      const int64_t f =
          *q_->query_one<int64_t>(ctx_, "SELECT id FROM media_files WHERE movie_id = ?", film);
      // The oldest film is 24 seconds back and the newest finish 60, so partway films come before
      // the finishes.
      state("movie", film, f, 5000, false, db::format_time(kNow.add(-std::chrono::seconds(films))));
    }
    // Needs to be fresh for each case: probed is written only when a batch is looked up, so a
    // reused one would still show the last case's 20 where 0 is expected.
    NextUpWork work;
    auto cards = continue_watching(ctx_, *q_, {.person = ana_}, kNow, 20, NextUp::On, &work);
    ASSERT_TRUE(cards.has_value()) << cards.error().message();
    EXPECT_EQ(cards->size(), 20u);
    EXPECT_EQ(std::ranges::count_if(*cards, [](const ContinueItem& i) { return i.next; }),
              c.next_cards);
    // All 170 shows are counted even when the films settle the row and the candidates are not
    // needed for it.
    EXPECT_EQ(work.candidates, 170);
    EXPECT_EQ(work.probed, c.probed);
    EXPECT_EQ(work.read_candidates, c.read_candidates);
  }
}

}  // namespace
}  // namespace vc::catalogue
