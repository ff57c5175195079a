/*
 * Checks the limit statements against a real catalogue database by running them in the sequences a
 * save, a removal and a rebuild use. The fixture adds two helpers, save and rebuild, which combine
 * the single statements inside a transaction; the tests then look at versions, stored rows and
 * change counts. One test covers competing saves and rollback, one the library reads, and one the
 * visible set, where the number of rows written matters as much as the final content.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

struct TitleRule {
  std::string kind;
  int64_t tmdb_id = 0;
  bool allow = false;
};

// What an admin sends when saving a person's limits.
struct Save {
  std::optional<int64_t> opened_version;  // absent: the person had none when opened
  UserLimitsParams settings;
  // Read only when settings.all_folders is false; otherwise save clears the stored folder rows and
  // adds none.
  std::vector<std::pair<int64_t, bool>> folders;
  std::vector<TitleRule> titles;
};

const Error kChanged{ErrorKind::Conflict,
                     "these limits were changed by someone else since you opened them"};

class ViewerLimitQueriesTest : public testing::CatalogueDb {
 protected:
  // The viewer limits service's save, in its one transaction.
  Status save(int64_t user, const Save& s) {
    return q_->transaction(ctx_, [&](const Queries& tx) -> Status {
      auto stored = tx.get_user_limits(ctx_, user);
      if (!stored) {
        // Only kNoRows means that the person has no limits yet. Any other error is passed on, so a
        // failed read is never taken for a first save.
        if (!stored.error().is(kNoRows)) return std::unexpected(stored.error());
        // The admin opened a version but the row has since gone, which counts as a change by
        // someone else.
        if (s.opened_version) return std::unexpected(kChanged);
        TRY(tx.insert_user_limits(ctx_, user, s.settings));
      } else {
        // An empty optional never equals a number, so this also refuses a save that was opened
        // when no limits existed.
        if (s.opened_version != stored->version) return std::unexpected(kChanged);
        // The update reports a lost race as 0 rows and not as an error, so it has to be turned
        // into one for the transaction to roll back.
        if (TRY(tx.update_user_limits(ctx_, s.settings, user, stored->version)) == 0)
          return std::unexpected(kChanged);
      }
      // Cleared even when all folders are allowed, so no old folder decisions remain from a
      // narrower setting.
      TRY(tx.delete_user_limit_folders(ctx_, user));
      if (!s.settings.all_folders) {
        for (const auto& [folder, allowed] : s.folders)
          TRY(tx.insert_user_limit_folder(ctx_, user, folder, allowed));
      }
      TRY(tx.delete_user_limit_titles(ctx_, user));
      // Rules are applied in list order, so the last one given for a title wins.
      for (const auto& t : s.titles)
        TRY(tx.upsert_user_limit_title(ctx_, user, t.kind, t.tmdb_id, t.allow));
      return vc::ok();
    });
  }

  // The rebuild's write: only the difference to the stored set. Returns the
  // number of rows the transaction changed.
  Result<int64_t> rebuild(int64_t user, std::vector<ListUserVisibleTitlesRow> decided) {
    // Lives outside the lambda because the transaction body can return only a Status.
    int64_t changed = 0;
    TRY(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
      // total_changes() counts rows changed on the connection since it was opened, so only the
      // difference between two readings on this same tx tells what the rebuild wrote.
      const int64_t before = TRY(tx.query_one<int64_t>(ctx_, "SELECT total_changes()"));
      auto stored = TRY(tx.list_user_visible_titles(ctx_, user));
      // binary_search needs both lists sorted by the same ordering; the query promises none and
      // the caller's list may come in any order.
      std::sort(stored.begin(), stored.end());
      std::sort(decided.begin(), decided.end());
      // With {A, B} stored and {B, C} decided, this loop deletes A, the next inserts C, and B is
      // not touched.
      for (const auto& s : stored)
        if (!std::binary_search(decided.begin(), decided.end(), s))
          TRY(tx.delete_user_visible_title(ctx_, user, s.kind, s.item_id));
      for (const auto& d : decided)
        if (!std::binary_search(stored.begin(), stored.end(), d))
          TRY(tx.insert_user_visible_title(ctx_, user, d.kind, d.item_id));
      changed = TRY(tx.query_one<int64_t>(ctx_, "SELECT total_changes()")) - before;
      return vc::ok();
    }));
    return changed;
  }
};

TEST_F(ViewerLimitQueriesTest, SavesFromOneVersionAreRefusedAfterTheFirst) {
  const int64_t lib = library("movie", "/m");
  const int64_t first_folder = q_->list_library_folders(ctx_, lib)->front().id;
  const int64_t second_folder = q_->create_library_folder(ctx_, lib, "/m2")->id;
  const int64_t admin = person("admin");
  const int64_t kid = person("kid");

  Save first;
  first.settings.max_quality = "1080p";
  first.settings.movie_ratings = "G,PG";
  first.settings.saved_by = admin;
  ASSERT_TRUE(save(kid, first));
  EXPECT_EQ(q_->get_user_limits(ctx_, kid)->version, 1);
  // Someone who opened the page before the first save still sees "no limits".
  EXPECT_EQ(save(kid, first).error().message(), kChanged.message());

  Save second;
  second.opened_version = 1;
  second.settings.all_folders = false;
  second.settings.rating_band = "custom";
  // An empty list and an absent one must stay distinct: this is read back as "" while
  // movie_ratings, left unset, is read back with no value.
  second.settings.show_ratings = "";
  second.folders = {{first_folder, true}, {second_folder, false}};
  // Movie 5 is allowed and then denied, so three rules become two rows and the stored allow is 0.
  second.titles = {{"movie", 5, true}, {"show", 9, false}, {"movie", 5, false}};
  ASSERT_TRUE(save(kid, second));
  const Save late = second;  // a second admin who opened version 1 too
  EXPECT_EQ(save(kid, late).error().message(), kChanged.message());
  // A stale version that slips past the service's own check: no row matches.
  EXPECT_EQ(*q_->update_user_limits(ctx_, first.settings, kid, 1), 0);

  const UserLimit stored = *q_->get_user_limits(ctx_, kid);
  EXPECT_EQ(stored.version, 2);
  EXPECT_EQ(stored.all_folders, 0);
  // The first save's "1080p" is gone because an update replaces all settings, including those left
  // at their defaults.
  EXPECT_EQ(stored.max_quality, "");
  EXPECT_EQ(stored.rating_band, "custom");
  EXPECT_FALSE(stored.movie_ratings.has_value());
  EXPECT_EQ(stored.show_ratings, "");
  EXPECT_FALSE(stored.saved_by.has_value());
  const auto folders = *q_->list_user_limit_folders(ctx_, kid);
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].folder_id, first_folder);
  EXPECT_EQ(folders[1].allowed, 0);
  const auto titles = *q_->list_user_limit_titles(ctx_, kid);
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_EQ(std::tie(titles[0].kind, titles[0].tmdb_id, titles[0].allow),
            std::make_tuple(std::string("movie"), int64_t{5}, int64_t{0}));

  // A failing step rolls the whole save back.
  Save bad = second;
  bad.opened_version = 2;
  // opened_version is current, so the save passes the conflict checks and fails on this value,
  // which the database refuses. Version 2 and both title rows must still be there afterwards.
  bad.settings.max_quality = "8K";
  bad.titles.clear();
  EXPECT_FALSE(save(kid, bad).has_value());
  EXPECT_EQ(q_->get_user_limits(ctx_, kid)->version, 2);
  EXPECT_EQ(q_->list_user_limit_titles(ctx_, kid)->size(), 2u);

  // A deleted folder takes its decision with it.
  ASSERT_TRUE(q_->delete_library_folder(ctx_, second_folder));
  EXPECT_EQ(q_->list_user_limit_folders(ctx_, kid)->size(), 1u);
  EXPECT_EQ(q_->list_user_limits(ctx_)->size(), 1u);

  // Removing the limits, in its order.
  visible(kid, "movie", 1);
  ASSERT_TRUE(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    TRY(tx.delete_user_limit_titles(ctx_, kid));
    TRY(tx.delete_user_limit_folders(ctx_, kid));
    TRY(tx.delete_user_visible_titles(ctx_, kid));
    return tx.delete_user_limits(ctx_, kid);
  }));
  EXPECT_TRUE(q_->get_user_limits(ctx_, kid).error().is(kNoRows));
  EXPECT_TRUE(q_->list_user_visible_titles(ctx_, kid)->empty());
  EXPECT_TRUE(q_->list_user_limits(ctx_)->empty());
}

TEST_F(ViewerLimitQueriesTest, LibraryReadsForTheDerivation) {
  const int64_t movies = library("movie", "/m");
  const int64_t tv = library("tv", "/tv");
  const Movie rated = movie_with_file(movies, 1, "Rated");
  // An empty rating must come back as an empty string, unlike the show below, whose rating was
  // never set and must come back absent.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET content_rating = '' WHERE id = ?", rated.id));
  const MediaFile trailer = file(movies, "/m/trailer.mkv");
  link_movie(trailer.id, rated.id);
  // Linked to a movie and present, so only its mark as an extra keeps it out of the result.
  ASSERT_TRUE(q_->set_media_file_extra(ctx_, "trailer", trailer.id));
  const Show s = show(tv, 2, "Show");
  const Season s1 = season(s.id, 1);
  const Episode e1 = episode(s1, 1), e2 = episode(s1, 2), e3 = episode(s1, 3);
  const MediaFile two = file(tv, "/tv/s01e01-e02.mkv", "", 720);
  link_episode(e1.id, two.id);
  link_episode(e2.id, two.id);
  const MediaFile missing = file(tv, "/tv/s01e03.mkv");
  link_episode(e3.id, missing.id);
  set_missing(missing.id);
  const MediaFile loose = file(tv, "/tv/unknown.mkv", "", std::nullopt);

  // The query is unordered. The indexes used below rely on file ids rising in the order the files
  // were created.
  auto rows = *q_->list_limit_files(ctx_);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::tie(a.id, a.episode_id) < std::tie(b.id, b.episode_id);
  });
  // One row for the movie's file, two for the file covering episodes 1 and 2, and one for the
  // unmatched file; the trailer and the missing file drop out.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].movie_id, rated.id);
  EXPECT_EQ(rows[0].episode_id, 0);
  EXPECT_EQ(rows[1].id, two.id);
  EXPECT_EQ(rows[1].episode_id, e1.id);
  EXPECT_EQ(rows[2].episode_id, e2.id);
  EXPECT_EQ(rows[2].show_id, s.id);
  EXPECT_EQ(rows[2].height, 720);
  EXPECT_EQ(rows[3].id, loose.id);
  EXPECT_EQ(std::tie(rows[3].episode_id, rows[3].show_id), std::make_tuple(int64_t{0}, int64_t{0}));
  EXPECT_FALSE(rows[3].height.has_value());

  const auto ms = *q_->list_limit_movies(ctx_);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].content_rating, "");
  const auto ss = *q_->list_limit_shows(ctx_);
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_EQ(ss[0].tmdb_id, 2);
  EXPECT_FALSE(ss[0].content_rating.has_value());
}

TEST_F(ViewerLimitQueriesTest, RebuildsWriteOnlyTheDifference) {
  const int64_t lib = library("movie", "/m");
  const Movie a = movie_with_file(lib, 1, "A");
  const Movie b = movie_with_file(lib, 2, "B");
  const int64_t kid = person("kid");
  const int64_t other = person("other");
  // A second person's row, which the rebuilds for kid must leave alone.
  visible(other, "movie", a.id);

  EXPECT_EQ(*rebuild(kid, {{"movie", a.id}, {"movie", b.id}}), 2);
  // The same set in another order writes nothing.
  EXPECT_EQ(*rebuild(kid, {{"movie", b.id}, {"movie", a.id}}), 0);
  EXPECT_EQ(*q_->count_movies(ctx_, lib, kid), 2);

  // The title leaves the library; the next decision no longer holds it.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM movies WHERE id = ?", a.id));
  // One change: the visible row for the deleted movie outlived it and is removed here, while the
  // row for B is kept.
  EXPECT_EQ(*rebuild(kid, {{"movie", b.id}}), 1);
  const auto set = *q_->list_user_visible_titles(ctx_, kid);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].item_id, b.id);
  EXPECT_EQ(q_->list_user_visible_titles(ctx_, other)->size(), 1u);

  // The probe's 0 keeps every row whatever the set holds.
  EXPECT_EQ(*q_->count_movies(ctx_, lib, 0), 1);
  // The only row this person holds points at the deleted movie, so nothing in the library matches.
  EXPECT_EQ(*q_->count_movies(ctx_, lib, other), 0);
  // The database refuses a kind other than those the visible set uses.
  EXPECT_FALSE(q_->insert_user_visible_title(ctx_, kid, "season", 1).has_value());
}

}  // namespace
}  // namespace vc::db
