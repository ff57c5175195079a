// The pure rules of the history import: which person and library come
// next, which window a read covers, and when two reads of a page agree.
#include "plexsync/history.h"

#include <gtest/gtest.h>

#include "db/time_text.h"
#include "plexsync/errors.h"

namespace vc::plexsync {
namespace {

// A cursor names the last pair written, so the walk begins at the next pair and wraps round to end
// on the cursor's own.
TEST(PlexHistoryOrder, StartsJustAfterTheCursorAndVisitsEveryPairOnce) {
  auto users = [](std::vector<int64_t> ids) {
    std::vector<db::PlexUserLink> out;
    // user_id is ten times plex_user_id, so a mix-up of the two ids would show in the results.
    for (auto id : ids) out.push_back({.plex_user_id = id, .user_id = id * 10});
    return out;
  };
  auto libs = [](std::vector<int64_t> ids) {
    std::vector<db::ListPlexLibraryLinksRow> out;
    for (auto id : ids) out.push_back({.section_id = id});
    return out;
  };
  // In "inside" the ids arrive unsorted and the cursor is 7/3: the walk takes 7/4, then 9, then 5,
  // and ends with 7/1 and 7/3, so person 7 comes up in two separate units. In "between sections"
  // the cursor 5/2 is no real pair, and the next greater one, 5/3, starts the walk.
  struct Case {
    std::string name;
    std::vector<int64_t> users, sections;
    int64_t cursor_user, cursor_section;
    std::string want;
  } cases[] = {
      {"inside", {9, 5, 7}, {4, 1, 3}, 7, 3, "7/4 9/1 9/3 9/4 5/1 5/3 5/4 7/1 7/3"},
      {"past the end", {5, 7, 9}, {1, 3, 4}, 9, 4, "5/1 5/3 5/4 7/1 7/3 7/4 9/1 9/3 9/4"},
      {"past every person", {5, 7}, {1}, 100, 0, "5/1 7/1"},
      {"at first", {5, 7}, {1, 3}, 0, 0, "5/1 5/3 7/1 7/3"},
      {"end of a person", {5, 7}, {1, 3}, 5, 3, "7/1 7/3 5/1 5/3"},
      {"between sections", {5}, {1, 3}, 5, 2, "5/3 5/1"},
      {"no libraries", {5}, {}, 0, 0, ""},
      {"no people", {}, {1}, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    for (const auto& w :
         history_work_order(users(c.users), libs(c.sections), c.cursor_user, c.cursor_section)) {
      EXPECT_EQ(w.link.user_id, w.link.plex_user_id * 10);
      for (const auto& l : w.libraries)
        got += (got.empty() ? "" : " ") + std::to_string(w.link.plex_user_id) + "/" +
               std::to_string(l.section_id);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(PlexHistoryWindow, ResumesCatchesUpOrStartsAFullPass) {
  // The 700 milliseconds show that a new window's end is cut to the whole second: 12:00:30.700
  // becomes 12:00:30.000.
  const Time now = Time::from_civil(2026, 3, 5, 12, 0, 30).add(std::chrono::milliseconds(700));
  const Time cutoff = Time::from_civil(2026, 1, 1, 0, 0, 0);
  const std::string until = "2026-03-05T12:00:30.000Z";
  // Every stored checkpoint has offset 400, total 900 and a start of 1 February, so a case that
  // resumes is told apart from one that starts afresh with offset 0 and total -1.
  auto stored = [](int64_t gen, std::string until_time, int64_t complete, std::string last_full) {
    return db::PlexHistoryCheckpoint{.generation = gen,
                                     .since_time = "2026-02-01T00:00:00.000Z",
                                     .until_time = std::move(until_time),
                                     .last_full = std::move(last_full),
                                     .offset = 400,
                                     .total = 900,
                                     .complete = complete,
                                     .full_pass = 1};
  };
  const std::string day_ago = "2026-03-04T12:00:30.700Z";
  // A catch-up window starts 60 seconds before the old end, 11:00:00 giving 10:59:00, unless the
  // cut-off is later, as 10:59:30 is. A last full pass at 26 February 12:00:30.700 is exactly
  // seven days old and brings a full pass; one millisecond younger still catches up. The age
  // therefore runs from the uncut now: from 12:00:30.000 the first would fall short of a week.
  struct Case {
    std::string name;
    std::optional<db::PlexHistoryCheckpoint> stored;
    Time cutoff;
    std::string since, until, last_full;
    int64_t offset, total, full_pass;
  } cases[] = {
      {"none", std::nullopt, cutoff, "2026-01-01T00:00:00.000Z", until, "", 0, -1, 1},
      {"unfinished resumes", stored(3, "2026-03-01T00:00:00.000Z", 0, ""), cutoff,
       "2026-02-01T00:00:00.000Z", "2026-03-01T00:00:00.000Z", "", 400, 900, 1},
      {"finished catches up a minute back", stored(3, "2026-03-05T11:00:00.000Z", 1, day_ago),
       cutoff, "2026-03-05T10:59:00.000Z", until, day_ago, 0, -1, 0},
      {"a later cut-off wins", stored(3, "2026-03-05T11:00:00.000Z", 1, day_ago),
       Time::from_civil(2026, 3, 5, 10, 59, 30), "2026-03-05T10:59:30.000Z", until, day_ago, 0, -1,
       0},
      {"last full pass a week old",
       stored(3, "2026-03-05T11:00:00.000Z", 1, "2026-02-26T12:00:30.700Z"), cutoff,
       "2026-01-01T00:00:00.000Z", until, "2026-02-26T12:00:30.700Z", 0, -1, 1},
      {"just under a week", stored(3, "2026-03-05T11:00:00.000Z", 1, "2026-02-26T12:00:30.701Z"),
       cutoff, "2026-03-05T10:59:00.000Z", until, "2026-02-26T12:00:30.701Z", 0, -1, 0},
      {"never a full pass", stored(3, "2026-03-05T11:00:00.000Z", 1, ""), cutoff,
       "2026-01-01T00:00:00.000Z", until, "", 0, -1, 1},
      {"another generation", stored(2, "2026-03-01T00:00:00.000Z", 0, day_ago), cutoff,
       "2026-01-01T00:00:00.000Z", until, day_ago, 0, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Generation 3 is asked for in each case, so the checkpoint of generation 2 is given up though
    // unfinished; its last_full still carries over.
    const auto got = next_history_window(c.stored, 3, c.cutoff, now);
    EXPECT_EQ(got.generation, 3);
    EXPECT_EQ(got.since_time, c.since);
    EXPECT_EQ(got.until_time, c.until);
    EXPECT_EQ(got.last_full, c.last_full);
    EXPECT_EQ(got.offset, c.offset);
    EXPECT_EQ(got.total, c.total);
    EXPECT_EQ(got.full_pass, c.full_pass);
  }
}

// Compares one owner page with variants of it; a difference in total, offset, size, key or
// fingerprint is enough to refuse a page.
TEST(PlexHistoryCrossCheck, TwoReadsAgreeOnlyWhenEveryViewingIsTheSame) {
  auto ev = [](std::string key, int64_t account, int64_t at, std::string guid) {
    plex::HistoryEvent e;
    e.history_key = std::move(key);
    e.account_id = account;
    e.viewed_at = Time::from_unix(at);
    e.item.type = "movie";
    e.item.guid = std::move(guid);
    return e;
  };
  const plex::HistoryPage owner{{ev("a", 7, 100, "g1"), ev("b", 7, 200, "g2")}, 2, 2, true};
  // The two numbers after the events are next offset and total. Events are paired by key, so order
  // does not matter. "one more" keeps the total and offset and differs in size alone, which a
  // check of the owner's keys by itself would let through.
  struct Case {
    std::string name;
    plex::HistoryPage person;
    bool same;
  } cases[] = {
      {"same in another order", {{ev("b", 7, 200, "g2"), ev("a", 7, 100, "g1")}, 2, 2, true}, true},
      {"another total", {{ev("a", 7, 100, "g1"), ev("b", 7, 200, "g2")}, 2, 3, false}, false},
      {"another next offset", {{ev("a", 7, 100, "g1"), ev("b", 7, 200, "g2")}, 3, 2, true}, false},
      {"one more",
       {{ev("a", 7, 100, "g1"), ev("b", 7, 200, "g2"), ev("c", 7, 1, "g")}, 2, 2, true},
       false},
      {"another key", {{ev("a", 7, 100, "g1"), ev("x", 7, 200, "g2")}, 2, 2, true}, false},
      {"another item", {{ev("a", 7, 100, "g1"), ev("b", 7, 200, "g3")}, 2, 2, true}, false},
      {"another account", {{ev("a", 7, 100, "g1"), ev("b", 8, 200, "g2")}, 2, 2, true}, false},
      {"another time", {{ev("a", 7, 100, "g1"), ev("b", 7, 201, "g2")}, 2, 2, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_history_page(owner, c.person), c.same);
  }
  // SHA-256 gives 32 bytes, written as two hex digits each.
  EXPECT_EQ(event_fingerprint(owner.events[0]).size(), 64u);
}

}  // namespace
}  // namespace vc::plexsync
