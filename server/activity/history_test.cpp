/*
 * Seeds a database with people, titles and plays, then checks which rows, totals and cursors the
 * Tracker's history calls give back. Most tests build a Filter and read through page(), which
 * reports a failed query and hands back an empty page; the tests that expect an error call the
 * tracker themselves. The expected rows are the ids that play() returned while seeding, so a row
 * is recognised by its play and not by its text. The larger tests use many() to get past the page
 * size, the 2,000-match switch and the count cap.
 */
#include "activity/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "activity/plays_fixture.h"
#include "activity/tracker.h"
#include "crypto/crypto.h"
#include "db/queries.h"

namespace vc::activity {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// A fixed moment, so that page order and day bounds do not depend on when the tests run.
const Time kNow = Time::from_civil(2026, 3, 10, 20, 0, 0);

class HistoryTest : public testing::PlaysDb {
 protected:
  // The base set-up goes first because the tracker is built over *q_, which belongs to the base
  // fixture.
  void SetUp() override {
    PlaysDb::SetUp();
    tracker_ = std::make_unique<Tracker>(TrackerOptions{.queries = *q_});
  }

  std::vector<int64_t> ids_of(const Page& p) {
    std::vector<int64_t> out;
    for (const auto& r : p.items) out.push_back(r.id);
    return out;
  }

  // The message after EXPECT_TRUE is evaluated only when the check fails, so error() is not
  // touched on a good result. After a failure the empty page lets the test go on to its other
  // cases.
  Page page(Filter f) {
    auto p = tracker_->history(ctx_, f);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p.value_or(Page{});
  }

  std::unique_ptr<Tracker> tracker_;
};

TEST_F(HistoryTest, TypedSearchMatchesTitlesSeasonsPeopleDevicesAndAddressesAsText) {
  const int64_t ann = person("ann");
  const int64_t percy = person("50% percy");
  const int64_t tv = device(ann, "k1", "Living room TV", "webOS");
  const int64_t dune = item("movie", 1, "Dune", "", std::nullopt, std::nullopt, std::nullopt, 2021);
  const int64_t cars = item("movie", 2, "Cars up high");
  const int64_t up = item("movie", 3, "Up");
  // Both episodes share show 7 and season 1, so "S1" finds the two of them, while "s01e02" finds
  // only the one numbered 2.
  const int64_t ep = item("episode", 10, "Pilot", "Severance", 1, 2, 7);
  const int64_t ep3 = item("episode", 11, "Second", "Severance", 1, 3, 7);
  const int64_t quote = item("movie", 4, "Say \"cheese\"");
  const int64_t near = item("movie", 5, "NEAR dark");
  const int64_t under = item("movie", 6, "a_b");

  Time t = kNow.add(-hours(100));
  // Moves t on and returns the new value: the first play starts 99 h 50 min before kNow and no two
  // plays share a start.
  auto at = [&] { return t = t.add(minutes(10)); };
  // No address is given here, so the play carries the fixture's default, which the "192.168.1"
  // case counts on. The other plays name an address to control whether that prefix finds them.
  const int64_t p_dune = play({.user = ann, .item = dune, .started = at(), .device = tv});
  const int64_t p_cars = play({.user = ann, .item = cars, .started = at(), .ip = "192.168.10.4"});
  const int64_t p_up = play({.user = ann, .item = up, .started = at(), .ip = "10.1.1.1"});
  const int64_t p_ep = play({.user = ann, .item = ep, .started = at(), .ip = "10.1.1.1"});
  const int64_t p_ep3 = play({.user = ann, .item = ep3, .started = at(), .ip = "10.1.1.1"});
  const int64_t p_quote = play({.user = ann, .item = quote, .started = at(), .ip = "10.1.1.1"});
  const int64_t p_near = play({.user = ann, .item = near, .started = at(), .ip = "10.1.1.1"});
  const int64_t p_under = play({.user = ann, .item = under, .started = at(), .ip = "10.1.1.1"});
  // The same title as p_up but another person: "up" must find both plays, "percy" and "50%" only
  // this one.
  const int64_t p_percy = play({.user = percy, .item = up, .started = at(), .ip = "10.1.1.1"});

  struct Case {
    std::string q;
    std::set<int64_t> want;
  };
  // Text of nothing but spaces finds no rows. That differs from an empty q, which does not filter
  // at all, as the count test below shows.
  const Case cases[] = {
      {"s01e02", {p_ep}},
      {"S1", {p_ep, p_ep3}},
      {"up", {p_cars, p_up, p_percy}},  // short: LIKE on titles, and no person or device
      {"up cars", {p_cars}},            // "up" ignored beside a phrase
      {"dune", {p_dune}},
      {"living", {p_dune}},  // a device name
      {"webos", {p_dune}},   // a device platform
      {"percy", {p_percy}},  // a person
      {"50%", {p_percy}},    // a literal percent sign
      {"%", {p_percy}},
      {"_", {p_under}},  // a literal underscore, not any character
      {"\"cheese\"", {p_quote}},
      {"\"", {p_quote}},
      {"NEAR", {p_near}},  // a word, not the operator
      {"near dark", {p_near}},
      {"192.168.1", {p_dune, p_cars}},  // address prefix: 192.168.1.20 and 192.168.10.4
      {"192", {}},                      // not an address search
      {"   ", {}},
      {"nothing-like-this", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    const Page p = page(Filter{.q = c.q});
    const auto got = ids_of(p);
    // Compared as a set because order is not tested here. The total is checked apart from the
    // rows, so a play that matches in several ways must still count once.
    EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()), c.want);
    EXPECT_EQ(p.total, static_cast<int64_t>(c.want.size()));
  }
}

TEST_F(HistoryTest, LimitsAndCursorsPageThroughEveryRowOnce) {
  const int64_t ann = person("ann");
  const int64_t dune = item("movie", 1, "Dune");
  many(ann, dune, 600, kNow);

  struct Case {
    int limit;
    size_t rows;
  };
  // A limit outside 1..500 falls back to 50 and is not clamped to the nearer bound: 501 gives 50
  // rows, not 500. With 600 plays even the largest page leaves rows behind, so a cursor is
  // expected in each case.
  for (const Case c : {Case{0, 50}, Case{-1, 50}, Case{501, 50}, Case{500, 500}, Case{1, 1}}) {
    SCOPED_TRACE(c.limit);
    const Page p = page(Filter{.limit = c.limit});
    EXPECT_EQ(p.items.size(), c.rows);
    EXPECT_EQ(p.total, 600);
    EXPECT_FALSE(p.next_cursor.empty());
  }

  // Walking 600 rows by 250: each once, newest first, the last page without
  // a cursor, later pages without a total.
  Filter f{.limit = 250};
  std::vector<int64_t> seen;
  std::vector<Time> starts;
  int pages = 0;
  for (;; ++pages) {
    const Page p = page(f);
    for (const auto& r : p.items) {
      seen.push_back(r.id);
      starts.push_back(r.started_at);
    }
    if (pages > 0) {
      EXPECT_EQ(p.total, 0);
    }
    if (p.next_cursor.empty()) break;
    f.cursor = p.next_cursor;
  }
  // The break skips the increment, so pages counts the cursors followed: 250 + 250 + 100 rows make
  // three pages and leave it at 2.
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(seen.size(), 600u);
  EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()).size(), 600u);
  // Read from the back the starts must not fall, which means newest first from the front. Rows
  // with equal starts would pass too.
  EXPECT_TRUE(std::is_sorted(starts.rbegin(), starts.rend()));

  // Exactly a page's worth left: no cursor.
  const Page exact = page(Filter{.user_id = ann, .limit = 500, .no_total = true});
  // A cursor holds a start and an id but no limit or filter, so the page size may change between
  // pages. Here 600 - 500 = 100 rows remain; leaving out the person changes nothing, as all plays
  // are ann's.
  Filter rest{.cursor = exact.next_cursor, .limit = 100};
  const Page last = page(rest);
  EXPECT_EQ(last.items.size(), 100u);
  EXPECT_TRUE(last.next_cursor.empty());
}

TEST_F(HistoryTest, CursorsThatDoNotReadAreInvalid) {
  // In turn: characters outside the alphabet, no bar, an id that is not a number, and padding. The
  // four bytes of "a|12" encode with two "=" signs, which the unpadded form does not take.
  const std::string bad[] = {
      "not base64!",
      crypto::base64url_encode("2026-01-01T00:00:00.000Z", crypto::Padding::Unpadded),  // no bar
      crypto::base64url_encode("2026-01-01T00:00:00.000Z|x", crypto::Padding::Unpadded),
      crypto::base64url_encode("a|12", crypto::Padding::Padded),
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c);
    // Calls the tracker directly, since page() would count the expected error as a failure.
    auto p = tracker_->history(ctx_, Filter{.cursor = c});
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().is(kInvalidCursor));
    EXPECT_EQ(p.error().message(), "invalid cursor");
  }
  auto round = decode_cursor(encode_cursor("2026-01-01T00:00:00.000Z", 42));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->first, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(round->second, 42);
}

// Past 2,000 matches the page walks the start order and tests each row;
// both ways must give the same rows, and filters still apply.
TEST_F(HistoryTest, ManyAndFewMatchesGiveTheSameRows) {
  const int64_t ann = person("ann");
  const int64_t bob = person("bob");
  const int64_t dune = item("movie", 1, "Dune");
  const int64_t other = item("movie", 2, "Other");
  many(ann, dune, 2'100, kNow);
  many(bob, dune, 30, kNow.add(-minutes(1)).add(std::chrono::seconds(1)));
  many(ann, other, 40, kNow.add(std::chrono::seconds(2)));

  // Everyone together has 2,130 plays of Dune and ann has 2,100, both past 2,000, while bob has
  // only 30, so the loop covers both ways. Ann's 40 plays of the other film must stay out of
  // either list.
  for (int64_t user : {int64_t{0}, ann, bob}) {
    SCOPED_TRACE(user);
    Filter searched{.q = "dune", .user_id = user, .limit = 120};
    Filter plain{.user_id = user, .movie_id = 1, .limit = 120};
    for (int i = 0; i < 3; ++i) {
      const Page a = page(searched);
      const Page b = page(plain);
      EXPECT_EQ(ids_of(a), ids_of(b));
      // Later pages carry no total, so only the first has one to compare.
      if (i == 0) {
        EXPECT_EQ(a.total, b.total);
      }
      if (a.next_cursor.empty()) break;
      // Each filter follows its own cursor. If only b had ended, its empty cursor would send it
      // back to the first page and the next comparison of ids would fail.
      searched.cursor = a.next_cursor;
      plain.cursor = b.next_cursor;
    }
  }
}

TEST_F(HistoryTest, CountsStopAtTenThousand) {
  const int64_t ann = person("ann");
  const int64_t dune = item("movie", 1, "Dune");
  // Five plays more than the cap, so a total of exactly 10,000 shows that counting stopped early.
  many(ann, dune, 10'005, kNow);
  for (const std::string q : {"", "dune"}) {
    SCOPED_TRACE(q);
    const Page p = page(Filter{.q = q});
    EXPECT_EQ(p.total, 10'000);
    EXPECT_TRUE(p.total_capped);
    // With a capped count the played time stays 0, so it cannot be taken for the sum of all
    // matches.
    EXPECT_EQ(p.played_ms, 0);
    EXPECT_EQ(p.items.size(), 50u);
  }
}

// Filter days are local, so the test sets a zone five hours behind UTC without summer time and
// puts UTC back at its end.
TEST_F(HistoryTest, GroupsFiltersDaysAndReach) {
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  const int64_t ann = person("ann");
  const int64_t bob = person("bob");
  const int64_t dune = item("movie", 1, "Dune");
  const int64_t alien = item("movie", 2, "Alien");
  // Three resumed plays of Dune, one group; local day 2026-03-09 (EST).
  const Time evening = Time::from_civil(2026, 3, 10, 2, 0, 0);  // 21:00 on the 9th locally
  // The first play starts the group: the two resumed plays below pass its row id as their group.
  const int64_t g1 = play({.user = ann, .item = dune, .started = evening, .played_ms = 1000});
  const int64_t g2 = play({.user = ann,
                           .item = dune,
                           .started = evening.add(minutes(30)),
                           .played_ms = 2000,
                           .group = g1});
  const int64_t g3 = play({.user = ann,
                           .item = dune,
                           .started = evening.add(minutes(60)),
                           .played_ms = 3000,
                           .completed = true,
                           .group = g1});
  // 12:00 UTC on the 10th is 07:00 local the same day, so this play falls on the local day after
  // the Dune group.
  const int64_t b1 = play({.user = bob, .item = alien, .started = evening.add(hours(10))});

  const Page grouped = page(Filter{});
  // A group is listed under the id of its newest play, g3, while group_id keeps the first one's.
  // Its played time is the sum, 1000 + 2000 + 3000 = 6000.
  ASSERT_EQ(ids_of(grouped), (std::vector<int64_t>{b1, g3}));
  EXPECT_EQ(grouped.items[1].group_count, 3);
  EXPECT_EQ(grouped.items[1].group_id, g1);
  EXPECT_EQ(grouped.items[1].played_ms, 6000);
  EXPECT_EQ(grouped.items[1].percent, 100);
  EXPECT_EQ(ids_of(page(Filter{.ungrouped = true})), (std::vector<int64_t>{b1, g3, g2, g1}));

  struct Case {
    const char* name;
    Filter f;
    std::vector<int64_t> want;
  };
  // Both day bounds are inclusive: from and to on 2026-03-09 cover 05:00 UTC on the 9th up to
  // 05:00 UTC on the 10th. The Dune plays at 02:00 to 03:00 UTC on the 10th are inside; with UTC
  // days they would belong to the 10th.
  const Case cases[] = {
      {"person", Filter{.user_id = bob}, {b1}},
      {"nobody", Filter{.user_id = -1}, {}},
      {"not completed", Filter{.completed = false, .ungrouped = true}, {b1, g2, g1}},
      {"completed", Filter{.completed = true}, {g3}},
      {"one local day", Filter{.from = "2026-03-09", .to = "2026-03-09"}, {g3}},
      {"next day", Filter{.from = "2026-03-10", .to = "2026-03-10"}, {b1}},
      {"unreadable day", Filter{.from = "2026-02-30"}, {b1, g3}},
      {"movie", Filter{.movie_id = 2}, {b1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(page(c.f)), c.want);
  }

  // A user id of 0 means anyone's group. The plays come oldest first, the reverse of a page, and
  // carry their stream detail.
  auto group = tracker_->history_group(ctx_, g1, 0);
  ASSERT_TRUE(group.has_value());
  ASSERT_EQ(group->size(), 3u);
  EXPECT_EQ((*group)[0].id, g1);
  EXPECT_EQ((*group)[0].played_ms, 1000);
  EXPECT_TRUE((*group)[0].detail.has_value());
  // Asking for ann's group as bob gives an empty list, not an error.
  auto others = tracker_->history_group(ctx_, g1, bob);
  ASSERT_TRUE(others.has_value());
  EXPECT_TRUE(others->empty());

  // A limited viewer: Alien is visible to bob, Dune is not.
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO user_visible_titles (user_id, kind, item_id) VALUES (?, "
                       "'movie', 2)",
                       bob)
                  .has_value());
  EXPECT_EQ(ids_of(page(Filter{.visible = Visible{.user_id = bob}})), (std::vector<int64_t>{b1}));
  // No title is visible to ann, so even her own plays are left out.
  EXPECT_EQ(ids_of(page(Filter{.visible = Visible{.user_id = ann}})), (std::vector<int64_t>{}));
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
}

TEST_F(HistoryTest, EachStopsAtItsMaximum) {
  const int64_t ann = person("ann");
  const int64_t dune = item("movie", 1, "Dune");
  many(ann, dune, 10, kNow);
  // A maximum below, at and above the ten plays: 3, 10 and 10 calls. Stopping at the maximum
  // counts as success.
  for (const int64_t max : {int64_t{3}, int64_t{10}, int64_t{50}}) {
    SCOPED_TRACE(max);
    int calls = 0;
    auto st = tracker_->each(ctx_, Filter{}, max, [&](const HistoryRow&) -> Status {
      ++calls;
      return ok();
    });
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(calls, std::min<int64_t>(max, 10));
  }
  int calls = 0;
  auto st = tracker_->each(ctx_, Filter{}, 100, [&](const HistoryRow&) -> Status {
    // An error from the callback ends the walk at once and becomes the result of each(), so there
    // is no third call.
    if (++calls == 2) return fail(Error(ErrorKind::Internal, "stop here"));
    return ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vc::activity
