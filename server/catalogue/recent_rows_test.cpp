#include "catalogue/recent_rows.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "access/viewer.h"
#include "base/json.h"
#include "catalogue/cards_by_id.h"
#include "catalogue/catalogue_snapshot.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"

namespace vc::catalogue {
namespace {

const Time kNow = Time::from_civil(2026, 3, 7, 12, 0, 0);

std::string ago(Duration d) {
  return db::format_time(kNow.add(-d));
}
constexpr Duration kHour = std::chrono::hours(1);
constexpr Duration kDay = std::chrono::hours(24);

class RecentRows : public db::testing::CatalogueDb {
 protected:
  db::Library lib(int64_t id) { return *q_->get_library(ctx_, id); }

  db::Season season_of(int64_t show_id, int64_t number, int64_t listed) {
    db::UpsertSeasonParams p;
    p.show_id = show_id;
    p.number = number;
    p.name = fmt::format("Season {}", number);
    p.episode_count = listed;
    return *q_->upsert_season(ctx_, p);
  }

  // An episode with one present file added at `added`, in library tv.
  int64_t arrived(int64_t tv, const db::Season& s, int64_t number, const std::string& added,
                  int64_t height = 1080) {
    const int64_t e = episode(s, number).id;
    link_episode(e, file(tv, fmt::format("/tv{}/{}/{}/{}.mkv", tv, s.show_id, s.number, number),
                         added, height)
                        .id);
    return e;
  }

  Result<std::vector<BrowseItem>> added(int64_t tv, int64_t limit, int64_t person = 0) {
    const Viewing v{.person = person};
    const std::optional<WatchMarks> none;
    return recently_added_shows(ctx_, {.q = *q_, .viewing = v, .now = kNow, .marks = none}, limit,
                                lib(tv));
  }

  Result<std::vector<EpisodeCard>> aired(int64_t tv, int64_t limit, int64_t person = 0) {
    const Viewing v{.person = person};
    const std::optional<WatchMarks> none;
    return recently_aired(ctx_, {.q = *q_, .viewing = v, .now = kNow, .marks = none}, limit,
                          lib(tv));
  }
};

// The aired row widens its window only while it is not full: 30 days, a
// year, then all time, and always answers the newest air dates first.
TEST_F(RecentRows, AiredWidensTheWindowUntilTheRowIsFull) {
  struct Case {
    const char* name;
    int month;         // episodes aired within the last 30 days
    int year;          // episodes aired 40 days to a year ago
    int old;           // episodes aired decades ago
    size_t want;       // cards on the row
    std::string last;  // the air date of the row's last card
  };
  const Case cases[] = {
      {"25 this month", 25, 0, 0, 20, utc_date(kNow.add(-20 * kDay))},
      {"5 this month, 40 this year", 5, 40, 0, 20, utc_date(kNow.add(-55 * kDay))},
      {"only old ones", 0, 0, 30, 20, "1990-01-11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t tv = library("tv", fmt::format("/{}", c.name));
    const auto show = this->show(tv, 1000 + tv, c.name);
    const auto s1 = season(show.id, 1);
    int n = 0;
    for (int i = 1; i <= c.month; ++i) episode(s1, ++n, "", utc_date(kNow.add(-i * kDay)));
    for (int i = 1; i <= c.year; ++i) episode(s1, ++n, "", utc_date(kNow.add(-(40 + i) * kDay)));
    for (int i = 1; i <= c.old; ++i) episode(s1, ++n, "", fmt::format("1990-01-{:02d}", i));
    auto row = aired(tv, 20);
    ASSERT_TRUE(row.has_value()) << row.error().message();
    ASSERT_EQ(row->size(), c.want);
    EXPECT_EQ(row->back().air_date, c.last);
    EXPECT_TRUE(std::is_sorted(row->begin(), row->end(), [](const auto& a, const auto& b) {
      return a.air_date > b.air_date;
    }));
  }
}

// The row is the newest episodes aired by today whatever the window they
// fall in: ties on a date by show title (as bytes compare), season and
// number; future and dateless episodes never; another library's newer ones
// never; a limited viewer's hidden shows never. Checked against every
// episode sorted by hand, for limits that end inside a tie, a window or past
// every episode.
TEST_F(RecentRows, AiredIsTheNewestOfAllEpisodesAsIfSortedWhole) {
  const int64_t tv = library("tv", "/tv");
  const int64_t other = library("tv", "/other");
  const int64_t ana = person("ana");
  const std::string today = utc_date(kNow);
  const std::optional<std::string> dates[] = {
      today,
      utc_date(kNow.add(-kDay)),
      utc_date(kNow.add(kDay)),  // not aired yet
      utc_date(kNow.add(-10 * kDay)),
      utc_date(kNow.add(-10 * kDay)),
      utc_date(kNow.add(-100 * kDay)),
      utc_date(kNow.add(-400 * kDay)),
      "1990-05-01",
      "",
      std::nullopt,
  };
  struct Aired {
    std::string air_date, show;
    int64_t season, number, id;
    bool seen_by_ana;
  };
  std::vector<Aired> all;
  access::Decision d;
  const char* titles[] = {"Beta", "alpha", "Alpha", "Gamma"};
  for (int k = 0; k < 4; ++k) {
    const auto show = this->show(tv, 100 + k, titles[k]);
    const bool seen = k % 2 == 0;
    if (seen) {
      visible(ana, "show", show.id);
      d.shows.insert(show.id);
    }
    for (int sn = 1; sn <= 2; ++sn) {
      const auto se = season(show.id, sn);
      for (int n = 1; n <= 6; ++n) {
        const auto& date = dates[(k * 7 + sn * 3 + n) % std::size(dates)];
        const int64_t id = episode(se, n, "", date).id;
        if (seen) visible(ana, "episode", id);
        if (date && *date <= today) all.push_back({*date, titles[k], sn, n, id, seen});
      }
    }
  }
  // Newer than nearly all of the first library's.
  const auto elsewhere = this->show(other, 900, "Elsewhere");
  const auto es = season(elsewhere.id, 1);
  for (int n = 1; n <= 30; ++n) episode(es, n, "", utc_date(kNow.add(-kDay)));
  std::sort(all.begin(), all.end(), [](const Aired& a, const Aired& b) {
    return std::tie(b.air_date, a.show, a.season, a.number) <
           std::tie(a.air_date, b.show, b.season, b.number);
  });

  access::Library seen_lib;
  for (const Aired& a : all)
    if (a.seen_by_ana) d.episodes.insert(a.id);
  const Viewing limited{.person = ana,
                        .viewer = access::Viewer::make(ana, access::Limits{}, seen_lib, d)};
  const Viewing whole{};
  const std::optional<WatchMarks> none;
  for (const bool crowded : {false, true}) {
    if (crowded) {
      // More newer episodes elsewhere than the row's first walk looks at: the
      // row is read by window instead.
      const auto es2 = season(elsewhere.id, 2);
      for (int n = 1; n <= kAiredReach; ++n) episode(es2, n, "", today);
    }
    for (const int64_t limit : {1, 3, 5, 9, 20, 60}) {
      for (const Viewing* v : {&whole, &limited}) {
        SCOPED_TRACE(fmt::format("limit {}, {}{}", limit, v == &whole ? "whole" : "limited",
                                 crowded ? ", crowded" : ""));
        std::vector<int64_t> want;
        for (const Aired& a : all)
          if (std::cmp_less(want.size(), limit) && (v == &whole || a.seen_by_ana))
            want.push_back(a.id);
        auto row = recently_aired(ctx_, {.q = *q_, .viewing = *v, .now = kNow, .marks = none},
                                  limit, lib(tv));
        ASSERT_TRUE(row.has_value()) << row.error().message();
        std::vector<int64_t> got;
        for (const EpisodeCard& c : *row) got.push_back(c.episode_id);
        EXPECT_EQ(got, want);
      }
    }
  }
}

// An aired episode without a file is on the row without file facts; one
// with a file plays its tallest file and is new while lately added and
// unfinished.
TEST_F(RecentRows, AiredCardsCarryTheirFileOnlyWhenPresent) {
  const int64_t ana = person("ana");
  const int64_t tv = library("tv", "/tv");
  const auto show = this->show(tv, 5, "Airing");
  const auto s1 = season(show.id, 1);
  const int64_t bare = episode(s1, 1, "", utc_date(kNow.add(-3 * kDay))).id;
  const int64_t fresh = episode(s1, 2, "", utc_date(kNow.add(-2 * kDay))).id;
  link_episode(fresh, file(tv, "/tv/2.mkv", ago(kDay), 720).id);
  const int64_t tall = file(tv, "/tv/2-4k.mkv", ago(2 * kDay), 2160).id;
  link_episode(fresh, tall);
  const int64_t seen = episode(s1, 3, "", utc_date(kNow.add(-kDay))).id;
  link_episode(seen, file(tv, "/tv/3.mkv", ago(kHour)).id);
  watch(ana, "episode", seen, true);

  auto row = aired(tv, 20, ana);
  ASSERT_TRUE(row.has_value()) << row.error().message();
  ASSERT_EQ(row->size(), 3u);
  EXPECT_EQ((*row)[0].episode_id, seen);
  EXPECT_TRUE((*row)[0].watched);
  EXPECT_TRUE((*row)[0].has_file);
  EXPECT_FALSE((*row)[0].is_new) << "finished";
  EXPECT_EQ((*row)[1].episode_id, fresh);
  EXPECT_EQ((*row)[1].file_id, tall);
  EXPECT_EQ((*row)[1].added_at, kNow.add(-kDay)) << "the newest file's time";
  EXPECT_TRUE((*row)[1].is_new);
  EXPECT_EQ((*row)[2].episode_id, bare);
  EXPECT_FALSE((*row)[2].has_file);
  EXPECT_FALSE((*row)[2].file_id.has_value());
  EXPECT_FALSE((*row)[2].added_at.has_value());
  EXPECT_FALSE((*row)[2].is_new);
}

// What one show received lately, in the fewest words that say it.
TEST_F(RecentRows, AddedShowsSayWhatArrived) {
  struct Case {
    const char* name;
    std::function<void(int64_t tv, int64_t show)> fill;
    std::string subtitle;
    std::optional<int64_t> season;
    bool season_complete;
    bool new_show;
    int64_t episodes;
  };
  const Case cases[] = {
      {"a whole season in one night",
       [&](int64_t tv, int64_t show) {
         const auto s1 = season_of(show, 1, 3);
         for (int n = 1; n <= 3; ++n) arrived(tv, s1, n, ago(30 * kDay));
         const auto s2 = season_of(show, 2, 10);
         for (int n = 1; n <= 10; ++n) arrived(tv, s2, n, ago(kHour * n));
       },
       "Season 2", 2, true, false, 10},
      {"the whole show at once",
       [&](int64_t tv, int64_t show) {
         const auto s2 = season_of(show, 2, 10);
         for (int n = 1; n <= 10; ++n) arrived(tv, s2, n, ago(kHour * n));
       },
       "Complete series", 2, true, true, 10},
      {"two files of one episode",
       [&](int64_t tv, int64_t show) {
         const auto s1 = season_of(show, 1, 10);
         const int64_t e = arrived(tv, s1, 3, ago(kHour));
         link_episode(e, file(tv, fmt::format("/tv{}/again.mkv", tv), ago(5 * kHour)).id);
       },
       "S01E03", 1, false, true, 1},
      {"files two days apart",
       [&](int64_t tv, int64_t show) {
         const auto s1 = season_of(show, 1, 10);
         arrived(tv, s1, 1, ago(2 * kDay));
         arrived(tv, s1, 2, ago(kHour));
       },
       "S01E02", 1, false, false, 1},
      {"some episodes of two seasons",
       [&](int64_t tv, int64_t show) {
         const auto s1 = season_of(show, 1, 10);
         const auto s2 = season_of(show, 2, 10);
         arrived(tv, s1, 9, ago(kHour));
         arrived(tv, s2, 1, ago(2 * kHour));
         arrived(tv, s2, 2, ago(3 * kHour));
         episode(s2, 3);  // listed, no file yet
       },
       "3 episodes", std::nullopt, false, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t tv = library("tv", fmt::format("/{}", c.name));
    const auto show = this->show(tv, 2000 + tv, c.name);
    c.fill(tv, show.id);
    auto row = added(tv, 20);
    ASSERT_TRUE(row.has_value()) << row.error().message();
    ASSERT_EQ(row->size(), 1u);
    const BrowseItem& card = row->front();
    EXPECT_EQ(card.subtitle, c.subtitle);
    ASSERT_TRUE(card.added.has_value());
    EXPECT_EQ(card.added->episodes, c.episodes);
    EXPECT_EQ(card.added->season_number, c.season);
    EXPECT_EQ(card.added->season_complete, c.season_complete);
    EXPECT_EQ(card.added->new_show, c.new_show);
    EXPECT_TRUE(card.is_new);
    EXPECT_EQ(card.added_at, kNow.add(-kHour)) << "the newest file's time";
  }
}

// Shows are walked in batches of the row's size: a show whose card does not
// come back (its files are here, the show is another library's) makes room
// for the next; newest arrival first; a new arrival the person finished
// whole is not new to them.
TEST_F(RecentRows, AddedShowsSkipMissingCardsAndRefineNewness) {
  const int64_t ana = person("ana");
  const int64_t tv = library("tv", "/tv");
  const int64_t elsewhere = library("tv", "/elsewhere");
  const auto stray = show(elsewhere, 1, "Stray");
  arrived(tv, season_of(stray.id, 1, 1), 1, ago(kHour));
  const auto seen = show(tv, 2, "Seen");
  const int64_t seen_ep = arrived(tv, season_of(seen.id, 1, 5), 1, ago(2 * kHour));
  const auto fresh = show(tv, 3, "Fresh");
  arrived(tv, season_of(fresh.id, 1, 5), 1, ago(3 * kHour));
  watch(ana, "episode", seen_ep, true);

  auto one = added(tv, 1, ana);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().id, seen.id) << "the stray show's card is skipped";

  auto row = added(tv, 20, ana);
  ASSERT_TRUE(row.has_value());
  ASSERT_EQ(row->size(), 2u);
  EXPECT_EQ((*row)[0].id, seen.id);
  EXPECT_FALSE((*row)[0].is_new) << "every episode of the arrival is finished";
  EXPECT_EQ((*row)[1].id, fresh.id);
  EXPECT_TRUE((*row)[1].is_new);
}

// A movie library's rows: added newest first with its unmatched files,
// released by release date (never a movie without one, a future date
// first), and never an aired row; a TV library never a released one.
TEST_F(RecentRows, LibraryRowsByType) {
  const int64_t movies = library("movie", "/m");
  const auto older = movie_with_file(movies, 1, "Older", ago(3 * kDay));
  const auto newer = movie_with_file(movies, 2, "Newer", ago(kDay));
  const auto undated = movie_with_file(movies, 3, "Undated", ago(2 * kDay));
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE movies SET release_date = ? WHERE id = ?", "2027-01-01", older.id)
          .has_value());
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE movies SET release_date = ? WHERE id = ?", "2001-05-01", newer.id)
          .has_value());
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_status = 'matched'").has_value());
  file(movies, "/m/loose/Big.mkv", ago(kHour));  // unmatched, the newest
  const Viewing v;
  const std::optional<WatchMarks> none;
  const RowsRequest r{.q = *q_, .viewing = v, .now = kNow, .marks = none};
  const RowWants all{.released = true, .aired = true};

  auto rows = library_rows(ctx_, r, 20, all, lib(movies));
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->recently_added.size(), 4u);
  EXPECT_EQ(rows->recently_added[0].kind, "unmatched");
  EXPECT_EQ(rows->recently_added[1].id, newer.id);
  EXPECT_EQ(rows->recently_added[2].id, undated.id);
  EXPECT_EQ(rows->recently_added[3].id, older.id);
  ASSERT_EQ(rows->recently_released.size(), 2u);
  EXPECT_EQ(rows->recently_released[0].id, older.id);
  EXPECT_EQ(rows->recently_released[1].id, newer.id);
  EXPECT_TRUE(rows->recently_aired.empty());

  auto cut = library_rows(ctx_, r, 2, RowWants{}, lib(movies));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->recently_added.size(), 2u);
  EXPECT_TRUE(cut->recently_released.empty()) << "not asked for";

  const int64_t tv = library("tv", "/tv");
  const auto s = show(tv, 9, "Aired");
  episode(season(s.id, 1), 1, "", utc_date(kNow.add(-kDay)));
  auto tv_rows = library_rows(ctx_, r, 20, all, lib(tv));
  ASSERT_TRUE(tv_rows.has_value());
  EXPECT_EQ(tv_rows->recently_aired.size(), 1u);
  EXPECT_TRUE(tv_rows->recently_released.empty());
}

// The added rows made with the kept unmatched cards are those made by
// grouping every unmatched file per request: every kind of group (a show's
// episodes, a folder not matched, files not looked up, an ignored file), ties
// in added time with titles and between groups, limits that end inside the
// unmatched cards or past them, a viewer with limits, and a file added after
// the cards were kept.
TEST_F(RecentRows, AddedRowsAreTheSameWithTheKeptUnmatchedCards) {
  const int64_t tv = library("tv", "/tv");
  const int64_t movies = library("movie", "/m");
  const auto known = show(tv, 1, "Known");
  const auto s1 = season_of(known.id, 1, 10);
  link_episode(episode(s1, 1).id, file(tv, "/tv/Known/S01E01.mkv", ago(3 * kHour)).id);
  const auto other = show(tv, 2, "Other");
  const auto o1 = season_of(other.id, 1, 10);
  link_episode(episode(o1, 1).id, file(tv, "/tv/Other/S01E01.mkv", ago(5 * kDay)).id);
  movie_with_file(movies, 3, "Film", ago(2 * kHour));
  movie_with_file(movies, 4, "Old Film", ago(40 * kDay));
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_status = 'matched'").has_value());
  auto unmatched = [&](int64_t lib, const std::string& path, Duration age) {
    const int64_t id = file(lib, path, ago(age)).id;
    EXPECT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_status = 'unmatched' WHERE id = ?", id)
                    .has_value());
  };
  unmatched(tv, "/tv/Known/S01E07.mkv", 3 * kHour);  // the show's episodes, tied with Known
  unmatched(tv, "/tv/Known/S01E08.mkv", 4 * kDay);
  unmatched(tv, "/tv/Mystery/S01E01.mkv", 3 * kHour);  // no such show
  unmatched(tv, "/tv/Zed/S02E01.mkv", 2 * kDay);
  file(tv, "/tv/Later/S01E01.mkv", ago(kHour));  // not looked up yet
  file(tv, "/tv/Later/S01E02.mkv", ago(20 * kDay));
  file(tv, "/tv/Aside/S01E01.mkv", ago(3 * kHour));
  const int64_t ignored = file(tv, "/tv/Skip/S01E01.mkv", ago(kHour)).id;
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE media_files SET match_ignored = 1 WHERE id = ?", ignored).has_value());
  unmatched(movies, "/m/Lost (1999)/Lost.mkv", 2 * kHour);
  file(movies, "/m/New One (2020)/New.One.mkv", ago(2 * kHour));

  auto line = [](const BrowseItem& c) {
    return fmt::format("{} {} {} {} {} {} {}", c.kind, c.id, c.title, c.subtitle, c.is_new,
                       db::format_time(c.added_at), c.file_count);
  };
  const std::optional<WatchMarks> none;
  access::Library seen_lib;
  const Viewing whole{};
  const int64_t ana = person("ana");
  const Viewing limited{.person = ana,
                        .viewer = access::Viewer::make(ana, access::Limits{}, seen_lib, {})};
  CatalogueSnapshots snapshots(*q_, pool_->changes());
  auto compare = [&](const char* when) {
    for (const int64_t library : {tv, movies}) {
      for (const Viewing* v : {&whole, &limited}) {
        for (const int64_t limit : {1, 2, 3, 4, 6, 20}) {
          SCOPED_TRACE(fmt::format("{}, library {}, limit {}, {}", when, library, limit,
                                   v == &whole ? "whole" : "limited"));
          const RowsRequest per_request{.q = *q_, .viewing = *v, .now = kNow, .marks = none};
          const RowsRequest kept{
              .q = *q_, .viewing = *v, .now = kNow, .marks = none, .snapshots = &snapshots};
          auto want = library_rows(ctx_, per_request, limit, RowWants{}, lib(library));
          auto got = library_rows(ctx_, kept, limit, RowWants{}, lib(library));
          ASSERT_TRUE(want.has_value()) << want.error().message();
          ASSERT_TRUE(got.has_value()) << got.error().message();
          std::vector<std::string> a, b;
          for (const BrowseItem& c : want->recently_added) a.push_back(line(c));
          for (const BrowseItem& c : got->recently_added) b.push_back(line(c));
          EXPECT_EQ(b, a);
        }
      }
    }
  };
  compare("first");
  {
    auto rows = library_rows(ctx_, {.q = *q_, .viewing = whole, .now = kNow, .marks = none}, 20,
                             RowWants{}, lib(tv));
    ASSERT_TRUE(rows.has_value());
    std::set<std::string> kinds;
    for (const BrowseItem& c : rows->recently_added) kinds.insert(c.subtitle);
    EXPECT_TRUE(kinds.contains("2 episodes to pick")) << "the fixture has a show's episodes";
    EXPECT_TRUE(kinds.contains("Not matched")) << "and a folder not matched";
    EXPECT_TRUE(kinds.contains("Not looked up yet")) << "and files not looked up";
  }
  file(tv, "/tv/Fresh/S01E01.mkv", ago(kHour / 2));
  compare("after a new file");
}

// A file the DVR wrote is a recording, not a file nothing matched: the
// added row leaves it out whether the recording is linked to its file yet
// or only names its path, read per request or from the kept cards, and a
// recording newer than the other unmatched files does not push them out.
TEST_F(RecentRows, AddedRowsLeaveOutTheFilesTheDvrWrote) {
  const int64_t tv = library("tv", "/tv");
  const int64_t loose = file(tv, "/tv/Loose/S01E01.mkv", ago(3 * kHour)).id;
  const int64_t linked = file(tv, "/tv/Newcomer test recording/Newcomer.ts", ago(kHour)).id;
  file(tv, "/tv/Evening news/Evening news.ts", ago(2 * kHour));
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_status = 'unmatched'").has_value());
  const auto recording = [&](const char* id, const char* path, std::optional<int64_t> file) {
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO live_tv_recordings (id, source_id, channel_id, number, "
                         "start_at, end_at, priority, state, section, path, media_file_id, data, "
                         "created_at, updated_at) VALUES (?, 's', 'c', '2.1', 1, 2, 0, 'done', "
                         "'done', ?, ?, '{}', 1, 1)",
                         id, path, file)
                    .has_value());
  };
  recording("linked", "/tv/Newcomer test recording/Newcomer.ts", linked);
  recording("unlinked", "/tv/Evening news/Evening news.ts", std::nullopt);
  recording("scheduled", nullptr, std::nullopt);

  const Viewing whole{};
  const std::optional<WatchMarks> none;
  CatalogueSnapshots snapshots(*q_, pool_->changes());
  const RowsRequest per_request{.q = *q_, .viewing = whole, .now = kNow, .marks = none};
  const RowsRequest kept{
      .q = *q_, .viewing = whole, .now = kNow, .marks = none, .snapshots = &snapshots};
  for (const auto* r : {&per_request, &kept}) {
    for (const int64_t limit : {1, 20}) {
      SCOPED_TRACE(fmt::format("{}, limit {}", r == &kept ? "kept" : "per request", limit));
      auto rows = library_rows(ctx_, *r, limit, RowWants{}, lib(tv));
      ASSERT_TRUE(rows.has_value()) << rows.error().message();
      ASSERT_EQ(rows->recently_added.size(), 1u);
      EXPECT_EQ(rows->recently_added[0].kind, "unmatched");
      EXPECT_EQ(rows->recently_added[0].id, loose);
    }
  }
}

// The kept recently added shows serve every request: after each change
// that moves the row (a new file, a waiting file matched, a show renamed, a
// file gone, an arrival the person finished), every draw, whoever asks and
// at whatever limit, is the one read per request, and the change shows.
TEST_F(RecentRows, KeptAddedShowsDrawAsAFreshReadAfterEveryChange) {
  const int64_t ana = person("ana");
  const int64_t tv = library("tv", "/tv");
  std::vector<db::Season> seasons;
  std::vector<int64_t> firsts;  // each show's first episode
  for (int i = 1; i <= 25; ++i) {
    const auto s = show(tv, 100 + i, fmt::format("Show {}", i));
    seasons.push_back(season_of(s.id, 1, 3));
    firsts.push_back(arrived(tv, seasons.back(), 1, ago(i * kHour)));
  }
  for (int n = 2; n <= 3; ++n) arrived(tv, seasons[3], n, ago(4 * kHour));  // a whole season
  const int64_t waiting = file(tv, "/tv/waiting.mkv", ago(kHour / 2)).id;

  const std::optional<WatchMarks> none;
  access::Library seen_lib;
  const Viewing nobody{}, as_ana{.person = ana};
  const Viewing limited{.person = ana,
                        .viewer = access::Viewer::make(ana, access::Limits{}, seen_lib, {})};
  CatalogueSnapshots snapshots(*q_, pool_->changes());
  // What ana's row of 20 drew last, so each change is seen to show.
  std::string last;
  const auto compare = [&](const std::string& when) {
    for (const Viewing* v : {&nobody, &as_ana, &limited}) {
      for (const int64_t limit : {1, 5, 20, 30}) {
        SCOPED_TRACE(fmt::format("{}, person {}, {}, limit {}", when, v->person,
                                 v->viewer.limited() ? "limited" : "whole", limit));
        const RowsRequest fresh{.q = *q_, .viewing = *v, .now = kNow, .marks = none};
        const RowsRequest kept{
            .q = *q_, .viewing = *v, .now = kNow, .marks = none, .snapshots = &snapshots};
        auto want = recently_added_shows(ctx_, fresh, limit, lib(tv));
        auto got = recently_added_shows(ctx_, kept, limit, lib(tv));
        ASSERT_TRUE(want.has_value()) << want.error().message();
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(json::encode(*got), json::encode(*want));
        if (v->viewer.limited()) {
          EXPECT_TRUE(got->empty()) << "the limited viewer sees none";
        }
        if (v == &as_ana && limit == 20) {
          EXPECT_EQ(got->size(), 20u);
          const std::string drawn = json::encode(*got);
          EXPECT_NE(drawn, last) << "the change shows";
          last = drawn;
        }
      }
    }
  };
  compare("first");
  const int64_t newest = arrived(tv, seasons[24], 2, ago(kHour / 4));
  compare("after a new file");
  link_episode(episode(seasons[10], 2).id, waiting);
  compare("after a waiting file matched");
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE shows SET title = 'Renamed' WHERE id = ?", seasons[10].show_id)
                  .has_value());
  compare("after a show renamed");
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE media_files SET status = 'missing' WHERE id = "
                       "(SELECT media_file_id FROM episode_files WHERE episode_id = ?)",
                       newest)
                  .has_value());
  compare("after a file gone");
  watch(ana, "episode", firsts[0], true);
  compare("after an arrival finished");
}

// Cards by id: repeated ids read once, a title without a present file has
// no card, any library's titles come back.
TEST_F(RecentRows, CardsById) {
  const int64_t a = library("movie", "/a");
  const int64_t b = library("movie", "/b");
  const auto m1 = movie_with_file(a, 1, "One");
  const auto m2 = movie_with_file(b, 2, "Two");
  const auto bare = movie(a, 3, "Bare");
  const int64_t ids[] = {m2.id, m2.id, bare.id, m1.id};
  auto cards = movie_cards_by_id(ctx_, *q_, ids, kNow);
  ASSERT_TRUE(cards.has_value()) << cards.error().message();
  ASSERT_EQ(cards->size(), 2u);
  EXPECT_EQ(cards->at(m1.id).title, "One");
  EXPECT_EQ(cards->at(m2.id).library_id, b);
  EXPECT_FALSE(cards->contains(bare.id));
  EXPECT_TRUE(movie_cards_by_id(ctx_, *q_, {}, kNow)->empty());

  const int64_t tv = library("tv", "/tv");
  const auto s = show(tv, 4, "Shown");
  link_episode(episode(season(s.id, 1), 1).id, file(tv, "/tv/1.mkv").id);
  const auto empty = show(tv, 5, "Empty");
  const int64_t show_ids[] = {empty.id, s.id, s.id};
  auto shows = show_cards_by_id(ctx_, *q_, show_ids, kNow);
  ASSERT_TRUE(shows.has_value()) << shows.error().message();
  ASSERT_EQ(shows->size(), 1u);
  EXPECT_EQ(shows->at(s.id).kind, "show");
  EXPECT_EQ(shows->at(s.id).episode_count, 1);
}

}  // namespace
}  // namespace vc::catalogue
