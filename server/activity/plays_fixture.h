// Finished plays written straight into a migrated database, for the tests of
// history and statistics: each play is its own group unless told otherwise.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "db/catalogue_test_db.h"
#include "db/time_text.h"

namespace vc::activity::testing {

// Inserts history items, devices and plays by plain SQL, so a test reads back exactly the rows it
// set up. A test takes ids from item() and, if wanted, device(), puts them in a PlayRow and passes
// that to play(); many() writes bulk rows instead. These helpers share the query handle and
// context of the base fixture, so SetUp must have run first.
struct PlayRow {
  int64_t user = 0;
  int64_t item = 0;  // history_items id
  Time started;
  // Also sets the stop, which is the start plus this: 60'000 from 12:00:00 stops at 12:01:00.
  int64_t played_ms = 60'000;
  std::string ip = "192.168.1.20";
  std::string network = "local";
  std::string mode = "direct";
  std::optional<int64_t> device;
  bool completed = false;
  std::optional<int64_t> group;  // joins this group (whose newest this becomes)
  std::string quality;
  std::string reasons = "[]";
  std::string auto_json;
  bool open = false;  // still running: no stop, not the group's newest
};

class PlaysDb : public db::testing::MigratedDb {
 protected:
  // The zone is set before anything else, so the local day, hour and weekday that play() derives
  // equal the UTC ones on any machine.
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    MigratedDb::SetUp();
  }

  // Returns the history_items id that PlayRow::item takes, not the item_id passed in. A failed
  // insert marks the test as failed and returns 0.
  int64_t item(std::string type, int64_t item_id, std::string title, std::string show_title = "",
               std::optional<int64_t> season = std::nullopt,
               std::optional<int64_t> episode = std::nullopt,
               std::optional<int64_t> show_id = std::nullopt,
               std::optional<int64_t> year = std::nullopt) {
    // Only a movie fills movie_id, with its own item_id; other types leave it null.
    std::optional<int64_t> movie;
    if (type == "movie") movie = item_id;
    auto id = q_->query_one<int64_t>(
        ctx_,
        "INSERT INTO history_items (item_type, item_id, movie_id, show_id, title, show_title, "
        "season_number, episode_number, year) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
        type, item_id, movie, show_id, title, show_title, season, episode, year);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }

  int64_t device(int64_t user, std::string key, std::string name, std::string platform) {
    auto id = q_->query_one<int64_t>(
        ctx_,
        "INSERT INTO devices (user_id, device_key, name, platform) VALUES (?, ?, ?, ?) "
        "RETURNING id",
        user, key, name, platform);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }

  // Inserts the row first and sets its group afterwards, because a lone play's group id is its own
  // id. Returns that id, or 0 when the insert failed.
  int64_t play(const PlayRow& r) {
    const std::string started = db::format_time(r.started);
    // An open play stores this as last_seen_at too, while its stopped_at stays null.
    const Time stop = r.started.add(std::chrono::milliseconds(r.played_ms));
    std::optional<std::string> stopped;
    if (!r.open) stopped = db::format_time(stop);
    // Day, hour and weekday come from the start, so a play that runs past midnight belongs to the
    // day it began.
    const Time l = r.started.local();
    const std::string day = fmt::format("{:04}-{:02}-{:02}", l.year(), l.month(), l.day());
    auto user_name =
        q_->query_one<std::string>(ctx_, "SELECT name FROM users WHERE id = ?", r.user);
    auto type = q_->query_one<std::string>(ctx_, "SELECT item_type FROM history_items WHERE id = ?",
                                           r.item);
    // The inner optional is a null show_id, the outer result a failed lookup; both end up as null
    // in the insert.
    auto show = q_->query_one<std::optional<int64_t>>(
        ctx_, "SELECT show_id FROM history_items WHERE id = ?", r.item);
    EXPECT_TRUE(type.has_value());
    auto id = q_->query_one<int64_t>(
        ctx_,
        "INSERT INTO plays (public_id, user_id, user_name, device_id, history_item_id, item_type, "
        "show_id, state, started_at, stopped_at, last_seen_at, played_ms, completed, mode, "
        "reasons, quality, auto, ip, network, local_day, local_hour, local_weekday, "
        "group_latest, group_played_ms, duration_ms, max_position_ms, end_position_ms) "
        "VALUES (lower(hex(randomblob(8))), ?, ?, ?, ?, ?, ?, 'stopped', ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, 3600000, ?, ?) RETURNING id",
        r.user, user_name.value_or(""), r.device, r.item, type.value_or("movie"),
        show.value_or(std::nullopt), started, stopped, db::format_time(stop), r.played_ms,
        r.completed, r.mode, r.reasons, r.quality, r.auto_json, r.ip, r.network, day, l.hour(),
        l.weekday(), r.open ? 0 : 1, r.played_ms, r.played_ms, r.played_ms);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    if (!id) return 0;
    if (r.group) {
      // The earlier newest steps down first. Play counts sum group_latest, so two newest rows
      // would count the group twice.
      auto st = q_->exec(ctx_, "UPDATE plays SET group_latest = 0 WHERE group_id = ?; ", *r.group);
      EXPECT_TRUE(st.has_value());
      // The new row is not in the group yet, so the subqueries see only earlier members, hence the
      // + 1 and + played_ms. Joining two plays of 60'000 with one of 30'000 gives it a count of 3
      // and 150'000 played. The group id is its first play's id, which supplies the group's start.
      st = q_->exec(ctx_,
                    "UPDATE plays SET group_id = ?, group_started_at = (SELECT started_at FROM "
                    "plays WHERE id = ?), group_count = (SELECT COUNT(*) FROM plays WHERE "
                    "group_id = ?) + 1, group_played_ms = (SELECT SUM(played_ms) FROM plays "
                    "WHERE group_id = ?) + played_ms WHERE id = ?",
                    *r.group, *r.group, *r.group, *r.group, *id);
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      // A later play can join by passing this play's returned id as its group.
      auto st = q_->exec(ctx_, "UPDATE plays SET group_id = id WHERE id = ?", *id);
      EXPECT_TRUE(st.has_value());
    }
    return *id;
  }

  // n finished plays of one item by one person, a minute apart from `from`
  // backwards, written in one statement.
  void many(int64_t user, int64_t item, int64_t n, Time from) {
    // k runs from 0 to n - 1, and row i starts i minutes before `from`: n = 3 at 12:00 gives
    // 12:00, 11:59 and 11:58. The public id is built from user, item and i, so a second call for
    // the same pair would repeat ids.
    auto st = q_->exec(
        ctx_,
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < ?) "
        "INSERT INTO plays (public_id, user_id, user_name, history_item_id, item_type, state, "
        "started_at, stopped_at, last_seen_at, played_ms, mode, ip, network, local_day, "
        "local_hour, local_weekday, group_latest, group_played_ms) "
        "SELECT 'bulk-' || ? || '-' || ? || '-' || i, ?, 'bulk', ?, "
        "(SELECT item_type FROM history_items WHERE id = ?), 'stopped', "
        "strftime('%Y-%m-%dT%H:%M:%fZ', ?, '-' || i || ' minutes'), "
        "strftime('%Y-%m-%dT%H:%M:%fZ', ?, '-' || i || ' minutes', '+30 seconds'), "
        "strftime('%Y-%m-%dT%H:%M:%fZ', ?, '-' || i || ' minutes', '+30 seconds'), 30000, "
        "'direct', '10.0.0.1', 'local', date(?, '-' || i || ' minutes'), 0, 0, 1, 30000 FROM k",
        n, user, item, user, item, item, db::format_time(from), db::format_time(from),
        db::format_time(from), db::format_time(from));
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // Makes each new row its own group; the null test leaves existing groups alone.
    auto g = q_->exec(ctx_, "UPDATE plays SET group_id = id WHERE group_id IS NULL");
    ASSERT_TRUE(g.has_value());
  }
};

}  // namespace vc::activity::testing
