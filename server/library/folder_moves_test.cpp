/*
 * Runs folder moves and removals against a catalogue test database and checks both the returned
 * counts and the rows left behind. The fixture's helpers build libraries, files and linked titles,
 * and the tests add marks to them. Several tests record the stored content as text, run the plan,
 * check that the text is unchanged, then run the real operation and hold both results to the same
 * expectations. Others cover refusals, folding of seasons and episodes, and the tables that refer
 * to a title by its id.
 */
#include "library/folder_moves.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/errors.h"

namespace vc::library {
namespace {

// Adds folder, path and count helpers to the catalogue fixture. Those that dereference a query
// result without a check expect the row to exist.
class FolderMovesTest : public db::testing::CatalogueDb {
 protected:
  int64_t folder(int64_t library_id, std::string_view path) {
    auto f = q_->create_library_folder(ctx_, library_id, path);
    // The message is built only when the expectation fails, so error() is not called on a success.
    EXPECT_TRUE(f.has_value()) << f.error().message();
    return f ? f->id : 0;
  }
  int64_t folder_id(std::string_view path) {
    return *q_->query_one<int64_t>(ctx_, "SELECT id FROM library_folders WHERE path = ?", path);
  }
  // Creates a movie with one linked file. Using the same tmdb_id in two libraries is how the tests
  // make a pair that a merge folds.
  db::Movie movie_at(int64_t library_id, int64_t tmdb_id, std::string_view file_path) {
    db::Movie m = movie(library_id, tmdb_id, fmt::format("Movie {}", tmdb_id));
    link_movie(file(library_id, file_path).id, m.id);
    return m;
  }
  int64_t count(std::string_view sql) { return *q_->query_one<int64_t>(ctx_, sql); }
  // Enough of the catalogue to see that a plan left everything as it was.
  std::string snapshot() {
    std::string out;
    for (const char* t :
         {"libraries", "library_folders", "movies", "shows", "seasons", "episodes", "episode_files",
          "media_files", "watch_state", "watch_guards", "history_items"}) {
      out += fmt::format("{}={};", t, count(fmt::format("SELECT count(*) FROM {}", t)));
    }
    // Counts alone would miss a file that changed its library, movie or match status, so each file
    // adds its id and those three values. The outer coalesce turns an empty table into an empty
    // string.
    auto s = q_->query_one<std::string>(
        ctx_,
        "SELECT coalesce(group_concat(id || ':' || library_id || ':' || coalesce(movie_id, 0) || "
        "':' || match_status, ','), '') FROM (SELECT * FROM media_files ORDER BY id)");
    return out + (s ? *s : "?");
  }
};

// The source holds movies 11 and 12 in two folders and the target holds 11, so the move has one
// title to fold and one to bring over.
TEST_F(FolderMovesTest, MergeFoldsSharedTitlesAndItsPlanIsExact) {
  const int64_t target = library("movie", "/t");
  const int64_t source = library("movie", "/s1");
  folder(source, "/s2");
  const db::Movie t11 = movie_at(target, 11, "/t/Eleven/e.mkv");
  const db::Movie s11 = movie_at(source, 11, "/s1/Eleven/e.mkv");
  movie_at(source, 12, "/s2/Twelve/t.mkv");
  const int64_t ann = person("ann"), bob = person("bob"), cy = person("cy");
  watch(ann, "movie", s11.id, true);        // finished on the source copy…
  watch(ann, "movie", t11.id, false, 500);  // …unfinished on the target's: finished wins
  watch(bob, "movie", s11.id, false, 900);  // only on the source copy
  watch(cy, "movie", t11.id, true);
  watch(cy, "movie", s11.id, false, 10);  // the target's finished mark stays

  // /s1 is named twice on purpose: the result must still list two folders, and the repeat must not
  // upset the check that the whole library moves.
  const int64_t ids[] = {folder_id("/s1"), folder_id("/s2"), folder_id("/s1")};
  const std::string before = snapshot();
  auto plan = plan_move(ctx_, *q_, target, ids);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(snapshot(), before);

  auto done = move(ctx_, *q_, target, ids);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // The same expectations run on both results, which is what shows that the plan's numbers are
  // those of the move.
  for (const auto* p : {&*plan, &*done}) {
    SCOPED_TRACE(p == &*plan ? "plan" : "move");
    EXPECT_EQ(p->to.id, target);
    ASSERT_EQ(p->folders.size(), 2u);
    EXPECT_EQ(p->folders[0].path, "/s1");
    EXPECT_EQ(p->folders[1].path, "/s2");
    // The source's two files, one on the shared movie and one on movie 12; the target's own file
    // is not counted.
    EXPECT_EQ(p->files, 2);
    EXPECT_EQ(p->in_both, 1);
    // Two source movies less the one folded.
    EXPECT_EQ(p->arrive, 1);
    EXPECT_EQ(p->people_with_both, 2);  // ann and cy
    ASSERT_EQ(p->removed.size(), 1u);
    EXPECT_EQ(p->removed[0].id, source);
    EXPECT_FALSE(p->reread);
  }
  EXPECT_TRUE(q_->get_library(ctx_, source).error().is(db::kNoRows));
  EXPECT_TRUE(q_->get_movie(ctx_, s11.id).error().is(db::kNoRows));
  // The target's copy keeps its own file and gains the one from /s1.
  EXPECT_EQ(q_->list_movie_files(ctx_, t11.id)->size(), 2u);
  // /t plus the two folders that moved in.
  EXPECT_EQ(q_->list_library_folders(ctx_, target)->size(), 3u);

  struct Want {
    int64_t user;
    int64_t completed;
    int64_t position_ms;
  };
  // Ann's finished mark replaces her position of 500 on the target, Bob's 900 arrives where he had
  // no mark, and Cy's 10 from the source does not undo the finished mark.
  for (const Want& w : {Want{ann, 1, 0}, Want{bob, 0, 900}, Want{cy, 1, 0}}) {
    SCOPED_TRACE(w.user);
    auto s = q_->get_watch_state(ctx_, w.user, "movie", t11.id);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->completed, w.completed);
    EXPECT_EQ(s->position_ms, w.position_ms);
  }
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM watch_state WHERE item_id = {}", s11.id)), 0);
}

// The target show has seasons 2 and 3, the source show 1 and 2, so one move covers a season that
// moves whole, one that is folded and one that must stay untouched.
TEST_F(FolderMovesTest, ShowsFoldSeasonBySeason) {
  const int64_t target = library("tv", "/tvt");
  const int64_t source = library("tv", "/tvs");
  const db::Show ts = show(target, 7, "Seven");
  const db::Show ss = show(source, 7, "Seven");
  const db::Season t2 = season(ts.id, 2);
  season(ts.id, 3);
  const db::Season s1 = season(ss.id, 1);
  const db::Season s2 = season(ss.id, 2);
  // The target's episode starts without a file, so the one link counted on it at the end can only
  // have come from the source's copy.
  const db::Episode t2e1 = episode(t2, 1);
  const db::Episode s1e1 = episode(s1, 1);
  const db::Episode s2e1 = episode(s2, 1);
  const db::Episode s2e2 = episode(s2, 2);
  const db::MediaFile f1 = file(source, "/tvs/Seven/S01E01.mkv");
  const db::MediaFile f2 = file(source, "/tvs/Seven/S02E01.mkv");
  const db::MediaFile f3 = file(source, "/tvs/Seven/S02E02.mkv");
  link_episode(s1e1.id, f1.id);
  link_episode(s2e1.id, f2.id);
  link_episode(s2e2.id, f3.id);
  const int64_t ann = person("ann");
  watch(ann, "episode", s2e1.id, true);

  const int64_t ids[] = {folder_id("/tvs")};
  auto done = move(ctx_, *q_, target, ids);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->in_both, 1);
  // The source's only show is folded, so 1 - 1 leaves none arriving as new.
  EXPECT_EQ(done->arrive, 0);
  EXPECT_TRUE(q_->get_show(ctx_, ss.id).error().is(db::kNoRows));
  // Season 1 moved over whole; season 2's episode 1 folded, episode 2 moved in.
  EXPECT_EQ(count(fmt::format("SELECT show_id FROM seasons WHERE id = {}", s1.id)), ts.id);
  // The target's season 2 had no episode 2, so the source's episode keeps its id and changes
  // season.
  EXPECT_EQ(count(fmt::format("SELECT season_id FROM episodes WHERE id = {}", s2e2.id)), t2.id);
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM episode_files WHERE episode_id = {}", t2e1.id)),
            1);
  // The mark was set on the source's episode, which was folded into this one.
  EXPECT_EQ(q_->get_watch_state(ctx_, ann, "episode", t2e1.id)->completed, 1);
  // Seasons 2 and 3 of the target and the moved season 1; the source's season 2 does not show up
  // as a second copy.
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM seasons WHERE show_id = {}", ts.id)), 3);
}

// One snapshot taken before the first refusal is compared after the last one, so a write left
// behind by any of the calls in its tables would show.
TEST_F(FolderMovesTest, RefusalsLeaveEverythingAsItWas) {
  const int64_t movies = library("movie", "/m1");
  folder(movies, "/m2");
  const int64_t other = library("movie", "/o");
  const std::string before = snapshot();

  // One of two folders of a library with the target's type, so stays ends at 1 and the move is
  // refused.
  const int64_t one[] = {folder_id("/m2")};
  auto split = move(ctx_, *q_, other, one);
  ASSERT_FALSE(split.has_value());
  const auto* detail = split.error().as<SplitError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->folder, "/m2");
  // The library's name is expected to equal its first path, the only text given to the library()
  // helper.
  EXPECT_EQ(detail->library, "/m1");
  EXPECT_EQ(split.error().message(),
            "/m2 can't be moved on its own: /m1 has other folders, and a title with files in "
            "both would have to be split. Move all of its folders together.");

  struct Case {
    const char* name;
    int64_t target;
    std::vector<int64_t> folders;
    const Sentinel* want;
  };
  // Each row reaches a different exit: an empty request, a folder lookup, the target lookup, or
  // the check for a folder that is already in place.
  const Case cases[] = {
      {"no folders", other, {}, &kFolderNotFound},
      {"unknown folder", other, {9999}, &kFolderNotFound},
      {"unknown target", 9999, {folder_id("/m1")}, &kFolderNotFound},
      {"already there", movies, {folder_id("/m1")}, &kAlreadyInLibrary},
      // A missing folder earlier in the list wins over one already there.
      {"missing first", movies, {9999, folder_id("/m1")}, &kFolderNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both functions have the same signature, so one loop checks that a plan refuses with the same
    // error as the move.
    for (auto* op : {&plan_move, &move}) {
      auto r = op(ctx_, *q_, c.target, c.folders);
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
    }
  }
  // /o is the only folder of its library.
  auto last = remove_folder(ctx_, *q_, folder_id("/o"));
  ASSERT_FALSE(last.has_value());
  EXPECT_TRUE(last.error().is(kLastFolder));
  EXPECT_TRUE(plan_remove_folder(ctx_, *q_, 9999).error().is(kFolderNotFound));
  EXPECT_EQ(snapshot(), before);
}

// Only one of two folders moves. That is allowed here because the target has the other type, where
// files are handed over and titles are not.
TEST_F(FolderMovesTest, RereadIntoOtherTypeDropsTitlesLeftWithoutFiles) {
  const int64_t tv = library("tv", "/tv/a");
  folder(tv, "/tv/b");
  const int64_t movies = library("movie", "/films");
  const db::Show gone = show(tv, 1, "Gone");
  const db::Show kept = show(tv, 2, "Kept");
  const db::Episode ge = episode(season(gone.id, 1), 1);
  const db::Episode ke = episode(season(kept.id, 1), 1);
  const db::MediaFile gf = file(tv, "/tv/a/Gone/S01E01.mkv");
  link_episode(ge.id, gf.id);
  link_episode(ke.id, file(tv, "/tv/b/Kept/S01E01.mkv").id);
  const int64_t ann = person("ann"), bob = person("bob");
  watch(ann, "episode", ge.id, true);
  watch(bob, "episode", ge.id, false, 5);
  watch(ann, "episode", ke.id, true);

  const int64_t ids[] = {folder_id("/tv/a")};
  auto plan = plan_move(ctx_, *q_, movies, ids);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  auto done = move(ctx_, *q_, movies, ids);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  for (const auto* p : {&*plan, &*done}) {
    SCOPED_TRACE(p == &*plan ? "plan" : "move");
    EXPECT_TRUE(p->reread);
    // Only the file below /tv/a changes library; the one below /tv/b stays with its show.
    EXPECT_EQ(p->files, 1);
    EXPECT_EQ(p->episodes_gone, 1);
    EXPECT_EQ(p->titles_gone, 1);
    // Ann's and Bob's marks on the dropped show. Ann's mark on the show that stays is not among
    // them.
    EXPECT_EQ(p->marks_gone, 2);
    EXPECT_EQ(p->people_losing_marks, 2);
    // The library still holds /tv/b, so it is not deleted.
    EXPECT_TRUE(p->removed.empty());
  }
  EXPECT_TRUE(q_->get_show(ctx_, gone.id).error().is(db::kNoRows));
  EXPECT_TRUE(q_->get_show(ctx_, kept.id).has_value());
  // The library was created with /tv/a as its path and must now name the folder it has left.
  EXPECT_EQ(q_->get_library(ctx_, tv)->path, "/tv/b");
  // Looked up by its old id: the file row is kept, passes to the target and is set back to
  // pending.
  const auto moved = *q_->get_media_file(ctx_, gf.id);
  EXPECT_EQ(moved.library_id, movies);
  EXPECT_EQ(moved.match_status, "pending");
}

// Movie 1 has files in both folders, movie 2 only in the removed one, and movie 3 under a path
// that merely starts with the same letters.
TEST_F(FolderMovesTest, RemovingAFolderKeepsTitlesWithFilesElsewhere) {
  const int64_t lib = library("movie", "/a");
  folder(lib, "/b");
  const db::Movie both = movie_at(lib, 1, "/a/Both/x.mkv");
  link_movie(file(lib, "/b/Both/y.mkv").id, both.id);
  const db::Movie only = movie_at(lib, 2, "/a/Only/z.mkv");
  // /ab begins with /a as text but is not inside it, so this file must fall outside the range
  // built from the folder's path.
  const db::Movie sibling = movie_at(lib, 3, "/ab/Sibling/s.mkv");  // outside /a
  const int64_t ann = person("ann");
  watch(ann, "movie", only.id, true);

  const std::string before = snapshot();
  auto plan = plan_remove_folder(ctx_, *q_, folder_id("/a"));
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(snapshot(), before);
  auto done = remove_folder(ctx_, *q_, folder_id("/a"));
  ASSERT_TRUE(done.has_value()) << done.error().message();
  for (const auto* r : {&*plan, &*done}) {
    SCOPED_TRACE(r == &*plan ? "plan" : "remove");
    // x.mkv and z.mkv, the two files below /a.
    EXPECT_EQ(r->files, 2);
    // Only movie 2 loses its last file; movie 1 still has y.mkv in /b.
    EXPECT_EQ(r->titles, 1);
    EXPECT_EQ(r->marks, 1);
    EXPECT_EQ(r->people, 1);
    EXPECT_EQ(r->folder.path, "/a");
  }
  EXPECT_TRUE(q_->get_movie(ctx_, both.id).has_value());
  EXPECT_TRUE(q_->get_movie(ctx_, sibling.id).has_value());
  EXPECT_TRUE(q_->get_movie(ctx_, only.id).error().is(db::kNoRows));
  // /a was the library's path, so the removal must also have renamed it to the folder that is
  // left.
  EXPECT_EQ(q_->get_library(ctx_, lib)->path, "/b");
}

TEST_F(FolderMovesTest, OnlyTitlesThatLoseTheirLastFileHereAreSwept) {
  // A title already without files (a rematch stopped before its marks
  // moved) keeps its marks while its library stays; a library that goes
  // takes every title and counts it.
  struct Case {
    const char* name;
    bool reread;        // else a removal
    bool library_goes;  // every folder of the re-read library moves
    int64_t titles;     // counted
    int64_t marks;
    // Whether the movie that never had a file, and Ann's mark on it, are still there afterwards.
    bool stranded_kept;
  };
  // Each library holds three movies, with marks on Losing and Stranded. While the library stays,
  // only Losing is swept, giving 1 title and 1 mark; when it goes, all three titles and both marks
  // are counted.
  const Case cases[] = {
      {"removal", false, false, 1, 1, true},
      {"re-read of one folder", true, false, 1, 1, true},
      {"re-read of the whole library", true, true, 3, 2, false},
  };
  // The cases share one database, so the number keeps their paths and user names apart.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string a = fmt::format("/c{}/a", n), b = fmt::format("/c{}/b", n);
    const int64_t lib = library("movie", a);
    const int64_t other = folder(lib, b);
    const int64_t shows = library("tv", fmt::format("/c{}/tv", n));
    const db::Movie losing = movie_at(lib, 1, a + "/Losing/l.mkv");
    movie_at(lib, 2, b + "/Kept/k.mkv");
    // Created without a file, unlike the two movies above, so it is already empty before the
    // operation starts.
    const db::Movie stranded = movie(lib, 3, "Stranded");
    const int64_t ann = person(fmt::format("ann{}", n));
    watch(ann, "movie", losing.id, true);
    watch(ann, "movie", stranded.id, true);

    std::vector<int64_t> ids{folder_id(a)};
    // Adding the second folder brings stays to 0, which makes the library itself go.
    if (c.library_goes) ids.push_back(other);
    int64_t titles = 0, marks = 0;
    if (c.reread) {
      const std::string before = dump();
      auto plan = plan_move(ctx_, *q_, shows, ids);
      ASSERT_TRUE(plan.has_value()) << plan.error().message();
      EXPECT_EQ(dump(), before);
      auto done = move(ctx_, *q_, shows, ids);
      ASSERT_TRUE(done.has_value()) << done.error().message();
      // The plan's writes were rolled back, so the move starts from the same rows and must count
      // the same titles.
      EXPECT_EQ(plan->titles_gone, done->titles_gone);
      titles = done->titles_gone;
      marks = done->marks_gone;
    } else {
      const std::string before = dump();
      // A removal takes a single folder, always the one that holds Losing.
      auto plan = plan_remove_folder(ctx_, *q_, ids[0]);
      ASSERT_TRUE(plan.has_value()) << plan.error().message();
      EXPECT_EQ(dump(), before);
      auto done = remove_folder(ctx_, *q_, ids[0]);
      ASSERT_TRUE(done.has_value()) << done.error().message();
      EXPECT_EQ(plan->titles, done->titles);
      titles = done->titles;
      marks = done->marks;
    }
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(marks, c.marks);
    EXPECT_TRUE(q_->get_movie(ctx_, losing.id).error().is(db::kNoRows));
    EXPECT_EQ(q_->get_movie(ctx_, stranded.id).has_value(), c.stranded_kept);
    EXPECT_EQ(q_->get_watch_state(ctx_, ann, "movie", stranded.id).has_value(), c.stranded_kept);
  }
}

// A merge's copies of one movie: what points at the source copy ends on the
// target's, and every plan before leaves the stored content as it was.
TEST_F(FolderMovesTest, FoldingCarriesHistoryPlaysProblemsDownloadsAndPlexRows) {
  const int64_t target = library("movie", "/t");
  const int64_t source = library("movie", "/s");
  const db::Movie t1 = movie_at(target, 1, "/t/One/a.mkv");
  const db::Movie s1 = movie_at(source, 1, "/s/One/b.mkv");
  const db::Movie t2 = movie_at(target, 2, "/t/Two/a.mkv");
  const db::Movie s2 = movie_at(source, 2, "/s/Two/b.mkv");
  const int64_t ann = person("ann");
  // Adds a history item for the movie and returns its row id, which play() needs to attach a play.
  auto history = [&](const db::Movie& m) {
    EXPECT_TRUE(q_->exec(ctx_,
                         "INSERT INTO history_items (item_type, item_id, movie_id, library_id, "
                         "title) VALUES ('movie', ?, ?, ?, ?)",
                         m.id, m.id, m.library_id, m.title));
    return *q_->query_one<int64_t>(
        ctx_, "SELECT id FROM history_items WHERE item_type = 'movie' AND item_id = ?", m.id);
  };
  // The public ids matter later: plays are read back in their order, so p1, p2 and p3 fix which
  // title is expected at each place.
  auto play = [&](int64_t history_item, std::string id) {
    EXPECT_TRUE(q_->exec(ctx_,
                         "INSERT INTO plays (public_id, user_name, history_item_id, item_type, "
                         "started_at, last_seen_at, mode, local_day, local_hour, local_weekday) "
                         "VALUES (?, 'ann', ?, 'movie', '2026-01-01T00:00:00Z', "
                         "'2026-01-01T00:00:00Z', 'direct', '2026-01-01', 0, 4)",
                         id, history_item));
  };
  // History on the source side only (movie 1) and on both sides (movie 2).
  play(history(s1), "p1");
  // Movie 2 has a history item on both sides, so its source item must be folded into the target's
  // and not merely re-pointed.
  play(history(t2), "p2");
  play(history(s2), "p3");
  // Problems, downloads and Plex history each get one row on a source copy, so a table skipped by
  // the folding would still hold a deleted movie's id.
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO problems (user_id, item_type, item_id, kind) "
                       "VALUES (?, 'movie', ?, 'video')",
                       ann, s1.id));
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO offline_downloads (public_id, user_id, device_key, item_type, "
                       "item_id, file_size, file_mtime, mode, request) VALUES ('d1', ?, 'k', "
                       "'movie', ?, 1, 'x', 'direct', '{}')",
                       ann, s2.id));
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO plex_history_events (machine_identifier, source_epoch, "
                       "user_id, plex_user_id, source_key, fingerprint, item_type, item_id, title, "
                       "viewed_at, imported_at) VALUES ('m', 'e', ?, 1, 'k1', 'f', 'movie', ?, "
                       "'One', 'v', 'i')",
                       ann, s1.id));

  const int64_t ids[] = {folder_id("/s")};
  const std::string before = dump();
  // The counters that tell cached read models to reload: a plan's writes
  // are rolled back and must not move them.
  auto counters = [&] {
    std::vector<uint64_t> v;
    for (const char* t : {"movies", "media_files", "watch_state", "history_items", "libraries"})
      v.push_back(pool_->changes().version(t));
    return v;
  };
  // Read before the plan and compared after it; going through the same lambda keeps the tables in
  // the same order.
  const auto counted = counters();
  ASSERT_TRUE(plan_move(ctx_, *q_, target, ids).has_value());
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(counters(), counted);
  // /t is the target's only folder, so this plan is refused and must leave the content unchanged
  // as well.
  ASSERT_TRUE(plan_remove_folder(ctx_, *q_, folder_id("/t")).error().is(kLastFolder));
  EXPECT_EQ(dump(), before);
  auto done = move(ctx_, *q_, target, ids);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // Both source movies have a copy in the target.
  EXPECT_EQ(done->in_both, 2);

  struct Where {
    const char* name;
    std::string sql;
    std::vector<int64_t> want;
  };
  // The history row expects two items from three: movie 1's source item now belongs to the
  // target's copy, and movie 2's two items have become one that holds both p2 and p3.
  const Where rows[] = {
      {"history items", "SELECT item_id FROM history_items ORDER BY item_id", {t1.id, t2.id}},
      {"plays follow their history item",
       "SELECT h.item_id FROM plays p JOIN history_items h ON h.id = p.history_item_id "
       "ORDER BY p.public_id",
       {t1.id, t2.id, t2.id}},
      {"problems", "SELECT item_id FROM problems", {t1.id}},
      {"downloads", "SELECT item_id FROM offline_downloads", {t2.id}},
      {"plex history", "SELECT item_id FROM plex_history_events", {t1.id}},
      {"no fold left behind", "SELECT count(*) FROM library_move_folds", {0}},
  };
  for (const auto& w : rows) {
    SCOPED_TRACE(w.name);
    // Comparing whole lists also checks the number of rows, so a lost or doubled row fails just as
    // a wrong id does.
    EXPECT_EQ(*q_->query_all<int64_t>(ctx_, w.sql), w.want);
  }
}

}  // namespace
}  // namespace vc::library
