/*
 * Seeds plays into the test database and checks what the Tracker answers from them: the cards with
 * their peaks and top lists, the series, the weekday-by-hour map, and the people list and detail.
 * The clock stands at noon on 15 March 2026, so periods and bucket names are fixed. Answers are
 * cached per statistics generation, and adding a play here does not move it, so a test that
 * changes rows and repeats a query calls set_config in between. Where daily and monthly totals
 * matter, rebuild_totals runs after the plays are in and before the Tracker is asked.
 */
#include "activity/stats.h"

#include <gtest/gtest.h>

#include "activity/plays_fixture.h"
#include "activity/tracker.h"
#include "db/queries.h"
#include "testing/testing.h"

namespace vc::activity {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

// Shared ground of the tests: three people without plays, and one Tracker that uses the fixture's
// queries and the fake clock.
class StatsTest : public testing::PlaysDb {
 protected:
  // The base set-up has to run first, because the options dereference the fixture's q_.
  void SetUp() override {
    PlaysDb::SetUp();
    tracker_ = std::make_unique<Tracker>(TrackerOptions{.queries = *q_, .clock = &clock_});
    ann_ = person("ann");
    bob_ = person("bob");
    cat_ = person("cat");
  }

  // A failed query is reported with its message and yields empty Cards, so the calling test runs
  // on and its own checks fail too.
  Cards cards(StatsQuery q) {
    auto c = tracker_->cards(ctx_, q);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c.value_or(Cards{});
  }

  // Counts back from the fake clock, not the real one: at(60) is 11:00 on 15 March.
  Time at(int minutes_ago) { return clock_.now().add(-minutes(minutes_ago)); }

  // Keeps the order of the list, so an index into the result is a rank.
  std::vector<std::string> titles(const std::vector<StatItem>& v) {
    std::vector<std::string> out;
    for (const auto& i : v) out.push_back(i.title);
    return out;
  }

  // Only these three days are rebuilt, so a test that relies on totals must put its plays on one
  // of them or add its day here. An ASSERT that fails leaves just this helper, not the test that
  // called it.
  void rebuild_totals() {
    for (const char* day : {"2026-03-14", "2026-03-15", "2026-02-20"}) {
      ASSERT_TRUE(q_->rebuild_day(ctx_, day).has_value());
    }
    // Months follow their days, the same order rebuild_days keeps in the store.
    ASSERT_TRUE(q_->rebuild_month(ctx_, "2026-03").has_value());
    ASSERT_TRUE(q_->rebuild_month(ctx_, "2026-02").has_value());
  }

  // Declared before tracker_, which holds a pointer to it: members are destroyed in reverse order,
  // so the clock outlives the tracker.
  vc::testing::FakeClock clock_{Time::from_civil(2026, 3, 15, 12, 0, 0)};
  std::unique_ptr<Tracker> tracker_;
  int64_t ann_ = 0, bob_ = 0, cat_ = 0;
};

// A peak is the highest number of plays at once and the first instant it was reached. At equal
// instants a stop counts before a start, so back-to-back plays never add up to two.
TEST_F(StatsTest, PeaksCountOverlapsAndStopsBeforeStarts) {
  const int64_t dune = item("movie", 1, "Dune");
  struct Case {
    const char* name;
    std::vector<testing::PlayRow> plays;
    Peak all, direct, transcode;
  };
  const Time t0 = Time::from_civil(2026, 3, 15, 10, 0, 0);
  // In the overlapping case the first play runs 10:00 to 10:02 and the converted one 10:01 to
  // 10:02. Together they reach 2 at 10:01 with one converted, while each mode counted alone
  // reaches 1 at its own start. In the last case the count is 1 again at 10:03, but the peak keeps
  // the earlier 10:00.
  const Case cases[] = {
      {"none", {}, Peak{.converted = 0}, Peak{}, Peak{}},
      {"one ends as the other starts",
       {{.user = 1, .item = dune, .started = t0, .played_ms = 60'000},
        {.user = 1, .item = dune, .started = t0.add(minutes(1)), .played_ms = 60'000}},
       Peak{.count = 1, .at = t0, .converted = 0},
       Peak{.count = 1, .at = t0},
       Peak{}},
      {"overlapping, one converted",
       {{.user = 1, .item = dune, .started = t0, .played_ms = 120'000},
        {.user = 1,
         .item = dune,
         .started = t0.add(minutes(1)),
         .played_ms = 60'000,
         .mode = "transcode"}},
       Peak{.count = 2, .at = t0.add(minutes(1)), .converted = 1},
       Peak{.count = 1, .at = t0},
       Peak{.count = 1, .at = t0.add(minutes(1))}},
      {"a running play makes no edge",
       {{.user = 1, .item = dune, .started = t0, .played_ms = 60'000, .open = true}},
       Peak{.converted = 0},
       Peak{},
       Peak{}},
      {"a running play after a stopped one takes none of its stop",
       {{.user = 1, .item = dune, .started = t0, .played_ms = 120'000},
        {.user = 1, .item = dune, .started = t0.add(minutes(1)), .played_ms = 60'000, .open = true},
        {.user = 1, .item = dune, .started = t0.add(minutes(3)), .played_ms = 60'000}},
       Peak{.count = 1, .at = t0, .converted = 0},
       Peak{.count = 1, .at = t0},
       Peak{}},
  };
  // Every case asks the same all-time query, so without a new generation the first case's cards
  // would come back for the rest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM plays").has_value());
    tracker_->set_config(Config{});  // a new generation: nothing cached
    for (auto p : c.plays) {
      // The loop variable is a copy, so the table stays as written while each play becomes ann's.
      p.user = ann_;
      play(p);
    }
    const Cards got = cards(StatsQuery{.days = 0});
    EXPECT_EQ(got.peak.all, c.all);
    EXPECT_EQ(got.peak.direct, c.direct);
    EXPECT_EQ(got.peak.transcode, c.transcode);
    // The peak of a single mode leaves converted unset, whereas the peak over all modes starts it
    // at 0. The defaulted comparison tells the two apart.
    EXPECT_EQ(got.peak.remux, Peak{});
  }
}

// The cards read stored times as integers and any other text as it parses:
// either way the same instants, down to the fraction and the offset a text
// was written in. Play A's times are the case's text; B starts at b_start.
// In New York, so the first case runs over the change to summer time.
TEST_F(StatsTest, CardTimesAreTheInstantsTheirTextNames) {
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  const int64_t dune = item("movie", 1, "Dune");
  struct Case {
    const char* name;
    const char* a_start;
    const char* a_stop;
    const char* b_start;
    int peak;             // plays at once at the peak
    const char* peak_at;  // format_rfc3339_nano of the peak's time
    const char* last_at;  // of the title's card
  };
  // The first case lasts two milliseconds, though New York's clocks jump from 01:59:59.999 to
  // 03:00:00.001. In the fourth-digit case A stops at .1234 and B starts at .123, an overlap of
  // 0.4 ms; cut to three digits the two would tie and the peak would be 1. last_at equals B's
  // start throughout, even where A stops later, so it is the latest start and not the latest stop.
  const Case cases[] = {
      {"across the change to summer time", "2026-03-08T06:59:59.999Z", "2026-03-08T07:00:00.001Z",
       "2026-03-08T07:00:00.000Z", 2, "2026-03-08T07:00:00Z", "2026-03-08T07:00:00Z"},
      {"a stop at the instant of the next start", "2026-03-10T09:15:00.000Z",
       "2026-03-10T09:16:00.000Z", "2026-03-10T09:16:00.000Z", 1, "2026-03-10T09:15:00Z",
       "2026-03-10T09:16:00Z"},
      {"no fraction", "2026-03-10T09:15:00Z", "2026-03-10T09:16:00Z", "2026-03-10T09:16:00.000Z", 1,
       "2026-03-10T09:15:00Z", "2026-03-10T09:16:00Z"},
      {"one digit", "2026-03-10T09:15:00.5Z", "2026-03-10T09:16:00.5Z", "2026-03-10T09:16:00.499Z",
       2, "2026-03-10T09:16:00.499Z", "2026-03-10T09:16:00.499Z"},
      {"a fourth digit past the stored three", "2026-03-10T09:15:00.1234Z",
       "2026-03-10T09:16:00.1234Z", "2026-03-10T09:16:00.123Z", 2, "2026-03-10T09:16:00.123Z",
       "2026-03-10T09:16:00.123Z"},
      {"a stop that rounding would carry to the next second", "2026-03-10T09:15:00.000Z",
       "2026-03-10T09:16:00.9996Z", "2026-03-10T09:16:00.999Z", 2, "2026-03-10T09:16:00.999Z",
       "2026-03-10T09:16:00.999Z"},
      {"nine digits", "2026-03-10T09:15:00.123456789Z", "2026-03-10T09:16:00Z",
       "2026-03-10T09:17:00.000Z", 1, "2026-03-10T09:15:00.123456789Z", "2026-03-10T09:17:00Z"},
      {"an offset", "2026-03-10T07:15:00.25-02:00", "2026-03-10T07:16:00.25-02:00",
       "2026-03-10T09:17:00.000Z", 1, "2026-03-10T07:15:00.25-02:00", "2026-03-10T09:17:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM plays").has_value());
    tracker_->set_config(Config{});  // a new generation: nothing cached
    // These start times only get the rows in; the updates below replace them with the exact text
    // of the case.
    const int64_t a = play({.user = ann_, .item = dune, .started = at(60)});
    const int64_t b = play({.user = bob_, .item = dune, .started = at(60)});
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE plays SET started_at = ?, stopped_at = ? WHERE id = ?",
                         c.a_start, c.a_stop, a)
                    .has_value());
    // B runs for ten minutes, well past any stop of A, so its own end cannot affect the peak.
    ASSERT_TRUE(q_->exec(ctx_,
                         "UPDATE plays SET started_at = ?1, "
                         "stopped_at = strftime('%Y-%m-%dT%H:%M:%fZ', ?1, '+10 minutes') "
                         "WHERE id = ?2",
                         c.b_start, b)
                    .has_value());
    const Cards got = cards(StatsQuery{.days = 30});
    EXPECT_EQ(got.plays, 2);
    EXPECT_EQ(got.peak.all.count, c.peak);
    ASSERT_TRUE(got.peak.all.at.has_value());
    // Comparing formatted text rather than instants also checks that the fraction and the written
    // offset survive, as in 07:15:00.25-02:00.
    EXPECT_EQ(format_rfc3339_nano(*got.peak.all.at), c.peak_at);
    ASSERT_EQ(got.top_movies.size(), 1u);
    EXPECT_EQ(format_rfc3339_nano(got.top_movies[0].last_at), c.last_at);
  }
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
}

TEST_F(StatsTest, TopListsRankByPlaysTimeAndPeople) {
  // Six shows; "Popular" is seen by three people once each, "Busy" by one
  // person five times; "Long" has the most time.
  std::vector<int64_t> shows;
  // The last argument is the show's id, so shows[i - 1] belongs to show i, and shows[5] is the
  // show 6 looked up below.
  for (int i = 1; i <= 6; ++i) {
    const std::string name = i == 1   ? "Popular"
                             : i == 2 ? "Busy"
                             : i == 3 ? "Long"
                                      : "Show " + std::to_string(i);
    shows.push_back(item("episode", 100 + i, "Ep", name, 1, 1, i));
  }
  for (int64_t u : {ann_, bob_, cat_}) play({.user = u, .item = shows[0], .started = at(500)});
  for (int k = 0; k < 5; ++k) play({.user = ann_, .item = shows[1], .started = at(400 + k)});
  play({.user = ann_, .item = shows[2], .started = at(300), .played_ms = 10'000'000});
  for (int i = 3; i < 6; ++i) play({.user = bob_, .item = shows[i], .started = at(200 + i)});
  // One show watched in three resumed plays counts one play, all its time.
  const int64_t first =
      play({.user = cat_, .item = shows[5], .started = at(100), .played_ms = 1000});
  // Naming the first row as its group makes this a continuation: two rows, one play.
  play({.user = cat_, .item = shows[5], .started = at(90), .played_ms = 2000, .group = first});

  const Cards plain = cards(StatsQuery{.days = 30});
  // Six shows have plays but a list holds five. Busy has 5 plays, Popular 3, show 6 has 2 and the
  // other three 1 each.
  EXPECT_EQ(plain.top_shows.size(), 5u);
  EXPECT_EQ(titles(plain.top_shows)[0], "Busy");
  EXPECT_EQ(titles(plain.top_shows)[1], "Popular");
  EXPECT_EQ(titles(plain.popular_shows)[0], "Popular");
  EXPECT_EQ(plain.popular_shows[0].users, 3);
  EXPECT_EQ(titles(cards(StatsQuery{.days = 30, .by_time = true}).top_shows)[0], "Long");
  // Show 6 ranks third, so it is sure to be in the list and the checks inside do run.
  for (const auto& s : plain.top_shows)
    if (s.show_id == 6) {
      EXPECT_EQ(s.plays, 2);  // bob's one, cat's group
      EXPECT_EQ(s.users, 2);
    }
  // Popular, Busy, Long, bob's three shows and cat's group make 13 plays from 14 rows.
  EXPECT_EQ(plain.plays, 3 + 5 + 1 + 3 + 1);
  // ann has 1 + 5 + 1 = 7 plays, bob 1 + 3 = 4 and cat 1 + 1 = 2.
  EXPECT_EQ(titles(plain.top_users)[0], "ann");
  // Recent plays stop at eight, however many the period has.
  EXPECT_EQ(plain.recent.size(), 8u);
}

TEST_F(StatsTest, ConversionKindsFollowTheDeliveredQuality) {
  struct Case {
    const char* name;
    std::string reasons, quality, auto_json;
    std::vector<std::string> want;
  };
  const std::string res = R"(["3840x2160 exceeds the client's 1920x1080"])";
  // The same reason text gives different kinds: a picture delivered below the original is
  // "smaller" whatever the client's limit, and only at the original does the limit itself count as
  // "resolution". For automatic quality the recorded step decides. Text that cannot be read still
  // gives "other", so a converted play is not left without a kind.
  const Case cases[] = {
      {"below the original", res, "720", "", {"smaller"}},
      {"at the original", res, "original", "", {"resolution"}},
      {"automatic at a step",
       res,
       "auto",
       R"({"on":true,"step":"480","floor":false,"switches":[]})",
       {"smaller"}},
      {"no kind", R"(["dialogue boosted"])", "", "", {"other"}},
      {"unreadable", "not json", "", "", {"other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conversion_kinds(c.reasons, c.quality, c.auto_json), c.want);
  }

  const int64_t dune = item("movie", 1, "Dune");
  play({.user = ann_,
        .item = dune,
        .started = at(50),
        .mode = "transcode",
        .quality = "720",
        .reasons = res});
  play({.user = ann_,
        .item = dune,
        .started = at(40),
        .mode = "transcode",
        .quality = "original",
        .reasons = res});
  play({.user = ann_,
        .item = dune,
        .started = at(30),
        .mode = "remux",
        .quality = "720",
        .reasons = res});
  // Carries the same reasons but is direct, so it must not be counted as a conversion.
  play({.user = ann_, .item = dune, .started = at(20), .mode = "direct", .reasons = res});
  const Cards c = cards(StatsQuery{.days = 30, .conversions = true});
  ASSERT_TRUE(c.conversions);
  EXPECT_EQ(c.conversions->plays, 3);
  // The two plays at 720, one transcoded and one remuxed, make "smaller" 2. The vectors compare in
  // order, so the most frequent reason has to come first.
  EXPECT_EQ(c.conversions->reasons,
            (std::vector<ConversionReason>{{"smaller", 2}, {"resolution", 1}}));
  // Same period and same generation as the query above, so this also shows that a cached answer
  // with conversions is not handed to a caller who did not ask for them.
  EXPECT_FALSE(cards(StatsQuery{.days = 30}).conversions);
}

TEST_F(StatsTest, SeriesBucketsAndLabels) {
  const int64_t dune = item("movie", 1, "Dune");
  const int64_t ep = item("episode", 7, "Pilot", "Show", 1, 1, 3);
  play({.user = ann_, .item = dune, .started = Time::from_civil(2026, 3, 15, 9, 0, 0)});
  play({.user = bob_,
        .item = ep,
        .started = Time::from_civil(2026, 3, 14, 9, 0, 0),
        .network = "remote"});
  play({.user = bob_, .item = ep, .started = Time::from_civil(2026, 2, 20, 9, 0, 0)});
  // Brings the day and month totals up to date with the three plays before the series are read.
  rebuild_totals();

  auto days = tracker_->series(ctx_, SeriesQuery{.days = 30});
  ASSERT_TRUE(days.has_value()) << days.error().message();
  // Today is one of the 30 days: 15 from 14 to 28 February and 15 in March. Days without plays
  // keep their bucket.
  ASSERT_EQ(days->buckets.size(), 30u);
  EXPECT_EQ(days->buckets.back(), "2026-03-15");
  EXPECT_EQ(days->buckets.front(), "2026-02-14");
  ASSERT_EQ(days->lines.size(), 2u);
  EXPECT_EQ(days->lines[0].label, "Episodes");  // two plays
  // Second from the end is 14 March, the day of bob's remote episode.
  EXPECT_EQ(days->lines[0].values[days->buckets.size() - 2], 1);
  EXPECT_EQ(days->lines[1].label, "Movies");

  // Ten days back from 15 March stay within March, while thirty reach 14 February and so bring in
  // a second month.
  auto months = tracker_->series(ctx_, SeriesQuery{.days = 10, .bucket = "month"});
  ASSERT_TRUE(months.has_value());
  EXPECT_EQ(months->buckets, (std::vector<std::string>{"2026-03"}));
  auto months30 = tracker_->series(ctx_, SeriesQuery{.days = 30, .bucket = "month"});
  ASSERT_TRUE(months30.has_value());
  EXPECT_EQ(months30->buckets, (std::vector<std::string>{"2026-02", "2026-03"}));

  auto net = tracker_->series(ctx_, SeriesQuery{.days = 30, .split = "network"});
  ASSERT_TRUE(net.has_value());
  // A set, because only the labels matter here and not the order of the lines.
  std::set<std::string> labels;
  for (const auto& l : net->lines) labels.insert(l.label);
  EXPECT_EQ(labels, (std::set<std::string>{"Home network", "Internet"}));

  // Splitting by person has to keep working once one of them has no users row. Totals are rebuilt
  // after the delete so that they reflect it.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM users WHERE id = ?", bob_).has_value());
  rebuild_totals();
  tracker_->set_config(Config{});
  auto people = tracker_->series(ctx_, SeriesQuery{.days = 30, .split = "user"});
  ASSERT_TRUE(people.has_value());
  labels.clear();
  for (const auto& l : people->lines) labels.insert(l.label);
  EXPECT_TRUE(labels.contains("ann"));
}

TEST_F(StatsTest, HeatmapAndCacheFollowTheGeneration) {
  const int64_t dune = item("movie", 1, "Dune");
  // Sunday 2026-03-15, 23:30 local (UTC here).
  play({.user = ann_,
        .item = dune,
        .started = Time::from_civil(2026, 3, 15, 23, 30, 0).add(-hours(24 * 7))});
  // The play was put a week back, on Sunday 8 March at 23:30, since 23:30 on the 15th lies ahead
  // of the clock. That is row 0, hour 23.
  auto h = tracker_->heatmap(ctx_, 90, false, 0, std::nullopt);
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->values.size(), 7u);
  EXPECT_EQ(h->values[0][23], 1);
  EXPECT_EQ(h->max, 1);

  // The first answer holds one play. The second play is stored but the generation stands still, so
  // the same query still says one; after set_config it says two.
  const Cards before = cards(StatsQuery{.days = 30});
  play({.user = ann_, .item = dune, .started = at(10)});
  EXPECT_EQ(cards(StatsQuery{.days = 30}).plays, before.plays);  // cached
  tracker_->set_config(Config{});                                // a new generation
  EXPECT_EQ(cards(StatsQuery{.days = 30}).plays, before.plays + 1);
}

TEST_F(StatsTest, PeopleSummariesAndDetail) {
  const int64_t dune = item("movie", 1, "Dune");
  const int64_t tv = device(ann_, "k", "TV", "webOS");
  // The device's network label checked at the end is worked out from this address.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE devices SET last_ip = '100.101.102.103' WHERE id = ?", tv)
                  .has_value());
  play({.user = ann_, .item = dune, .started = at(60), .device = tv});
  play({.user = ann_, .item = dune, .started = at(30), .open = true});
  rebuild_totals();

  auto list = tracker_->users(ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // People without plays are listed as well, with zero counts and the optional fields unset.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].user.name, "ann");
  EXPECT_EQ((*list)[0].plays, 1);
  EXPECT_TRUE((*list)[0].last_played.has_value());
  EXPECT_EQ((*list)[1].plays, 0);
  EXPECT_FALSE((*list)[1].last_seen_at.has_value());
  EXPECT_FALSE((*list)[1].last_played.has_value());

  auto d = tracker_->user_for(ctx_, ann_, std::nullopt);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_EQ(d->windows.size(), 4u);
  EXPECT_EQ(d->windows[0].plays, 1);  // the running play adds time only
  // The finished and the running play each bring 60'000 ms.
  EXPECT_EQ(d->windows[0].played_ms, 120'000);
  EXPECT_EQ(d->windows[3].label, "All time");
  EXPECT_EQ(d->windows[3].plays, 1);
  ASSERT_EQ(d->device_list.size(), 1u);
  EXPECT_EQ(d->device_list[0].network, "tailnet");
  // Only the finished play was on the TV; the running one names no device.
  EXPECT_EQ(d->device_list[0].plays, 1);
  ASSERT_TRUE(d->first_play_at);
  EXPECT_EQ(titles(d->top_movies), (std::vector<std::string>{"Dune"}));

  // An unknown id is an error, kNoRows, while a known person without plays gets a detail with
  // empty lists. error() may be read only when there is no value, hence the ASSERT before it.
  auto none = tracker_->user_for(ctx_, 999, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(db::kNoRows));
  auto empty = tracker_->user_for(ctx_, cat_, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->first_play_at);
  EXPECT_TRUE(empty->device_list.empty());
}

}  // namespace
}  // namespace vc::activity
