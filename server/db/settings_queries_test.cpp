/*
 * Exercises settings, user preferences and media lists against a migrated database. Tests on
 * timestamps first set a row to a fixed date in 2001, so that a later write, or its absence, can
 * be seen without waiting. Tests on keys and screens use names that begin alike, to prove that
 * matching is whole and not by prefix. Users are inserted by hand before their preferences or
 * lists, since a preference for an unknown user is refused.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

// Just the columns the move test needs to tell moved lists from untouched ones; the described
// members follow the order of its SELECT.
struct ListScreenRow {
  int64_t id = 0;
  std::string screen;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(ListScreenRow, (), (id, screen, updated_at))

class SettingsQueriesTest : public testing::MigratedDb {
 protected:
  // Reads the column directly, because get_setting returns the value alone.
  Result<std::string> updated_at(std::string_view key) {
    return q_->query_one<std::string>(ctx_, "SELECT updated_at FROM settings WHERE key = ?", key);
  }
  // Back-dates a row so that a later write visibly changes updated_at.
  void age(std::string_view key) {
    // A failed ASSERT returns from this helper and not from the calling test, which then carries
    // on with the row's date unchanged.
    ASSERT_TRUE(
        q_->exec(ctx_, "UPDATE settings SET updated_at = '2001-01-01T00:00:00.000Z' WHERE key = ?",
                 key)
            .has_value());
  }
};

TEST_F(SettingsQueriesTest, AddKeepsTheFirstValueSetReplaces) {
  ASSERT_TRUE(q_->add_setting(ctx_, "server.id", "first").has_value());
  age("server.id");
  // The second add must succeed yet change nothing: the value stays "first" and the 2001 date
  // survives, which shows that the conflict branch wrote no column at all.
  ASSERT_TRUE(q_->add_setting(ctx_, "server.id", "second").has_value());
  EXPECT_EQ(*q_->get_setting(ctx_, "server.id"), "first");
  EXPECT_EQ(*updated_at("server.id"), "2001-01-01T00:00:00.000Z");

  ASSERT_TRUE(q_->set_setting(ctx_, "server.id", "third").has_value());
  EXPECT_EQ(*q_->get_setting(ctx_, "server.id"), "third");
  std::string at = *updated_at("server.id");
  EXPECT_NE(at, "2001-01-01T00:00:00.000Z");
  // The length pins the format to milliseconds: 10 characters of date, the T, 12 of time with
  // three decimals, and the Z make 24. A changed strftime pattern would show here.
  EXPECT_EQ(at.size(), 24u);  // 2006-01-02T15:04:05.000Z
  EXPECT_EQ(at.back(), 'Z');
}

TEST_F(SettingsQueriesTest, MissingKeysAndOrder) {
  auto empty = q_->list_settings(ctx_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(q_->get_setting(ctx_, "nope").error().is(kNoRows));
  // An empty table is an empty list, but a missing key is kNoRows for a read and plain success for
  // a delete.
  EXPECT_TRUE(q_->delete_setting(ctx_, "nope").has_value());

  for (const char* k : {"b.key", "a.key", "B.key", "a"})
    ASSERT_TRUE(q_->set_setting(ctx_, k, k).has_value());
  auto all = q_->list_settings(ctx_);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> keys;
  for (const auto& s : *all) {
    keys.push_back(s.key);
    EXPECT_EQ(s.value, s.key);
  }
  // In byte order capitals come before small letters, so "B.key" leads, and "a" comes before
  // "a.key" because it is its prefix. A case-blind sort would put "B.key" next to "b.key".
  EXPECT_EQ(keys, (std::vector<std::string>{"B.key", "a", "a.key", "b.key"}));

  ASSERT_TRUE(q_->delete_setting(ctx_, "a.key").has_value());
  EXPECT_TRUE(q_->get_setting(ctx_, "a.key").error().is(kNoRows));
}

TEST_F(SettingsQueriesTest, UserPreferencesUpsertPerPerson) {
  ASSERT_TRUE(
      q_->exec(ctx_,
               "INSERT INTO users (id, name, password_hash) VALUES (1, 'ann', 'x'), (2, 'bo', 'y')")
          .has_value());
  ASSERT_TRUE(q_->upsert_user_preference(ctx_, 1, "home.rows", "[1]").has_value());
  // The second write for user 1 must replace the first, leaving one row with "[2]"; user 2's "[9]"
  // must not appear in user 1's list.
  ASSERT_TRUE(q_->upsert_user_preference(ctx_, 1, "home.rows", "[2]").has_value());
  ASSERT_TRUE(q_->upsert_user_preference(ctx_, 2, "home.rows", "[9]").has_value());
  auto prefs = q_->list_user_preferences(ctx_, 1);
  ASSERT_TRUE(prefs.has_value());
  ASSERT_EQ(prefs->size(), 1u);
  EXPECT_EQ((*prefs)[0].key, "home.rows");
  EXPECT_EQ((*prefs)[0].value, "[2]");
  EXPECT_TRUE(q_->list_user_preferences(ctx_, 3)->empty());
  // A person who does not exist cannot hold preferences.
  EXPECT_FALSE(q_->upsert_user_preference(ctx_, 3, "k", "v").has_value());
}

TEST_F(SettingsQueriesTest, PreferencesByKeyAcrossPeople) {
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO users (id, name, password_hash) VALUES (1, 'ann', 'x'), "
                       "(2, 'bo', 'y'), (3, 'cy', 'z')")
                  .has_value());
  // The last two keys begin with "rows.library.1", so a prefix match would count 4 below instead
  // of 2.
  for (auto [user, key] : {std::pair{1, "rows.library.1"}, std::pair{2, "rows.library.1"},
                           std::pair{2, "rows.library.12"}, std::pair{3, "rows.library.1.styles"}})
    ASSERT_TRUE(q_->upsert_user_preference(ctx_, user, key, "[]").has_value());

  EXPECT_EQ(*q_->count_user_preferences_by_key(ctx_, "rows.library.1"), 2);
  EXPECT_EQ(*q_->count_user_preferences_by_key(ctx_, "rows.library.7"), 0);

  // The key is matched whole: library 1's layout never takes library 12's
  // or the styles key with it.
  ASSERT_TRUE(q_->delete_user_preferences_by_key(ctx_, "rows.library.1").has_value());
  EXPECT_EQ(*q_->count_user_preferences_by_key(ctx_, "rows.library.1"), 0);
  EXPECT_EQ(*q_->count_user_preferences_by_key(ctx_, "rows.library.12"), 1);
  EXPECT_EQ(*q_->count_user_preferences_by_key(ctx_, "rows.library.1.styles"), 1);
}

TEST_F(SettingsQueriesTest, OnePreferenceReadAndDeletedPerPerson) {
  ASSERT_TRUE(
      q_->exec(ctx_,
               "INSERT INTO users (id, name, password_hash) VALUES (1, 'ann', 'x'), (2, 'bo', 'y')")
          .has_value());
  ASSERT_TRUE(q_->upsert_user_preference(ctx_, 1, "rows.home", "[1]").has_value());
  ASSERT_TRUE(q_->upsert_user_preference(ctx_, 2, "rows.home", "[2]").has_value());
  EXPECT_EQ(*q_->get_user_preference(ctx_, 1, "rows.home"), "[1]");
  // "rows.home" exists for this user, but the longer "rows.home.styles" must not fall back to it.
  EXPECT_TRUE(q_->get_user_preference(ctx_, 1, "rows.home.styles").error().is(kNoRows));

  ASSERT_TRUE(q_->delete_user_preference(ctx_, 1, "rows.home").has_value());
  EXPECT_TRUE(q_->get_user_preference(ctx_, 1, "rows.home").error().is(kNoRows));
  // Only that person's row goes; a missing one is no error.
  EXPECT_EQ(*q_->get_user_preference(ctx_, 2, "rows.home"), "[2]");
  EXPECT_TRUE(q_->delete_user_preference(ctx_, 1, "rows.home").has_value());
}

TEST_F(SettingsQueriesTest, VisibleAndHouseholdListsNewestFirst) {
  ASSERT_TRUE(
      q_->exec(ctx_,
               "INSERT INTO users (id, name, password_hash) VALUES (1, 'ann', 'x'), (2, 'bo', 'y')")
          .has_value());
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO media_lists (id, owner_id, screen, name, source_kind, "
                       "media_type) VALUES (4, NULL, 'home', 'h4', 'tmdb', 'movie'), "
                       "(9, NULL, 'home', 'h9', 'tmdb', 'movie'), "
                       "(5, 1, 'home', 'ann', 'watchlist', 'all'), "
                       "(7, 2, 'home', 'bo', 'watchlist', 'all')")
                  .has_value());
  // Reduces lists to their ids so that one comparison checks both which lists came back and their
  // order. It dereferences the result unchecked, so a failed query is not reported as an ordinary
  // mismatch.
  auto ids = [](const Result<std::vector<MediaList>>& lists) {
    std::vector<int64_t> out;
    for (const auto& l : *lists) out.push_back(l.id);
    return out;
  };
  // Each user sees the ownerless lists 4 and 9 plus their own: 5 for user 1, 7 for user 2. The
  // rows were inserted as 4, 9, 5, 7, so the falling ids can't come from insertion order.
  EXPECT_EQ(ids(q_->list_visible_media_lists(ctx_, 1)), (std::vector<int64_t>{9, 5, 4}));
  EXPECT_EQ(ids(q_->list_visible_media_lists(ctx_, 2)), (std::vector<int64_t>{9, 7, 4}));
  EXPECT_EQ(ids(q_->list_household_media_lists(ctx_)), (std::vector<int64_t>{9, 4}));
}

TEST_F(SettingsQueriesTest, MoveMediaListsToHomeKeepsEveryList) {
  ASSERT_TRUE(q_->exec(ctx_, "INSERT INTO users (id, name, password_hash) VALUES (1, 'ann', 'x')")
                  .has_value());
  ASSERT_TRUE(
      q_->exec(ctx_,
               "INSERT INTO media_lists (id, owner_id, screen, name, source_kind, "
               "media_type, updated_at) VALUES "
               "(1, NULL, 'library-1', 'household', 'tmdb', 'movie', '2001-01-01T00:00:00.000Z'), "
               "(2, 1, 'library-1', 'personal', 'tmdb', 'movie', '2001-01-01T00:00:00.000Z'), "
               "(3, NULL, 'library-12', 'other', 'tmdb', 'movie', '2001-01-01T00:00:00.000Z')")
          .has_value());

  // No list is on this screen, so the call must succeed and leave all three rows with their old
  // date.
  ASSERT_TRUE(q_->move_media_lists_to_home(ctx_, "library-99").has_value());
  EXPECT_EQ(
      *q_->query_one<int64_t>(
          ctx_, "SELECT COUNT(*) FROM media_lists WHERE updated_at = '2001-01-01T00:00:00.000Z'"),
      3);

  ASSERT_TRUE(q_->move_media_lists_to_home(ctx_, "library-1").has_value());
  auto rows = q_->query_all<ListScreenRow>(
      ctx_, "SELECT id, screen, updated_at FROM media_lists ORDER BY id");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& row : *rows) {
    SCOPED_TRACE(row.id);
    // Lists 1 and 2 were on "library-1", one household and one personal, and both must move. List
    // 3 on "library-12" must keep its screen and its date.
    const bool moved = row.id != 3;
    EXPECT_EQ(row.screen, moved ? "home" : "library-12");
    // Checks both directions at once: a moved row must have lost the 2001 date, and the row that
    // stayed must still have it.
    EXPECT_EQ(row.updated_at == "2001-01-01T00:00:00.000Z", !moved);
  }
}

}  // namespace
}  // namespace vc::db
