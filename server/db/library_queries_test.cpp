/*
 * Runs the library, folder, file and path queries against a test catalogue and checks the rows,
 * counts and errors they give back. A test makes its rows with the fixture's helpers, such as
 * library and episode, then calls q_ with ctx_ and reads the stored state back through a query. A
 * step that should work is mostly dereferenced with * at once, while one that should fail is kept
 * whole so that its error can be looked at. Made-up ids such as 9999 stand for rows that do not
 * exist.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/path.h"
#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class LibraryQueriesTest : public testing::CatalogueDb {};

TEST_F(LibraryQueriesTest, FolderPositionsAppendAndLeaveGaps) {
  EXPECT_FALSE(*q_->has_libraries(ctx_));
  const int64_t a = library("movie", "/a");
  const int64_t b = library("movie", "/b");
  EXPECT_TRUE(*q_->has_libraries(ctx_));

  // The trigger's first folder sits at 0; new ones follow the highest position.
  auto a2 = *q_->create_library_folder(ctx_, a, "/a2");
  EXPECT_EQ(a2.position, 1);
  // Raising a2 to 5 leaves 1 to 4 empty. The next folder must then get 6, which neither the folder
  // count (2) nor the first gap (1) would give.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE library_folders SET position = 5 WHERE id = ?", a2.id));
  EXPECT_EQ(q_->create_library_folder(ctx_, a, "/a3")->position, 6);

  // Library a already holds /a2, and b still cannot take it: a folder path is unique across
  // libraries, not just within one.
  auto taken = q_->create_library_folder(ctx_, b, "/a2");
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(is_unique_violation(taken.error()));

  // Moving b's first folder (position 0) into a puts it after a's last.
  const LibraryFolder b_first = q_->list_library_folders(ctx_, b)->front();
  // The error is stored before the move, so that the checks below can see it survive the change of
  // library.
  ASSERT_TRUE(
      q_->set_library_folder_scan_error(ctx_, "boom", "2026-01-01T00:00:00.000Z", b_first.id));
  ASSERT_TRUE(q_->move_library_folder(ctx_, a, b_first.id));
  auto moved = *q_->get_library_folder(ctx_, b_first.id);
  EXPECT_EQ(moved.library_id, a);
  // The highest position in a is 6, from /a3, so the moved folder lands on 7.
  EXPECT_EQ(moved.position, 7);
  EXPECT_EQ(moved.last_scan_error, "boom");  // scan columns travel with the folder
  EXPECT_TRUE(q_->list_library_folders(ctx_, b)->empty());

  std::vector<std::string> order;
  const auto folders = *q_->list_library_folders(ctx_, a);
  for (const auto& f : folders) order.push_back(f.path);
  // The positions are 0, 5, 6 and 7. Order of creation would have put /b second, since it was made
  // before /a2.
  EXPECT_EQ(order, (std::vector<std::string>{"/a", "/a2", "/a3", "/b"}));
  EXPECT_TRUE(q_->get_library_folder(ctx_, 9999).error().is(kNoRows));
}

TEST_F(LibraryQueriesTest, ScanResultsSetAndClear) {
  const int64_t lib = library("tv", "/tv");
  const int64_t folder = q_->list_library_folders(ctx_, lib)->front().id;
  ASSERT_TRUE(q_->set_library_scanned_at(ctx_, "2026-01-01T00:00:00.000Z", lib));
  // An error is stored with a time of its own, so a failed scan does not lose the time of the last
  // good one.
  ASSERT_TRUE(q_->set_library_scan_error(ctx_, "disk gone", "2026-01-02T00:00:00.000Z", lib));
  auto l = *q_->get_library(ctx_, lib);
  EXPECT_EQ(l.last_scanned_at, "2026-01-01T00:00:00.000Z");  // kept by an error
  EXPECT_EQ(l.last_scan_error, "disk gone");
  // A good scan must clear both the error and its time, or an old failure would go on showing. The
  // row is read again because l is a copy taken before this call.
  ASSERT_TRUE(q_->set_library_scanned_at(ctx_, "2026-01-03T00:00:00.000Z", lib));
  l = *q_->get_library(ctx_, lib);
  EXPECT_FALSE(l.last_scan_error.has_value());
  EXPECT_FALSE(l.last_scan_error_at.has_value());

  // The folder gets a scan time and an error first, so that the reset has all three columns to
  // clear.
  ASSERT_TRUE(q_->set_library_folder_scanned_at(ctx_, "2026-01-03T00:00:00.000Z", folder));
  ASSERT_TRUE(q_->set_library_folder_scan_error(ctx_, "x", "2026-01-04T00:00:00.000Z", folder));
  ASSERT_TRUE(q_->set_library_folder_unscanned(ctx_, folder));
  auto f = *q_->get_library_folder(ctx_, folder);
  // The or is true as soon as one of the three holds a value, so this passes when all are empty.
  EXPECT_FALSE(f.last_scanned_at || f.last_scan_error || f.last_scan_error_at);
}

TEST_F(LibraryQueriesTest, ListLibrariesByTypeThenName) {
  // The rows go in as tv, Z, A, so order of insertion cannot pass for the wanted order. The names
  // checked below are the paths, which the helper also uses as names.
  library("tv", "/B");
  library("movie", "/Z");
  library("movie", "/A");
  std::vector<std::string> names;
  const auto libs = *q_->list_libraries(ctx_);
  for (const auto& l : libs) names.push_back(l.type + " " + l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"movie /A", "movie /Z", "tv /B"}));
}

// The half-open folder range from vc::path never takes in a sibling whose
// name extends the folder's, nor the folder's own name as a file.
TEST_F(LibraryQueriesTest, FolderRangeHoldsOnlyPathsInside) {
  const int64_t lib = library("movie", "/m");
  struct Case {
    const char* path;
    bool inside;
  };
  // The outsiders sit close to the range's edges. In byte order '-' and '.' come just before '/',
  // and '0' just after it, so /m/A-B, /m/A.mkv and /m/A0 would slip in if a bound were off by one
  // character. /m/a shows that case counts, and ÿ that bytes above ASCII stay inside.
  static const Case kCases[] = {
      {"/m/A/x.mkv", true},   {"/m/A/sub/y.mkv", true}, {"/m/A/ÿ.mkv", true},
      {"/m/AB/z.mkv", false}, {"/m/A.mkv", false},      {"/m/A-B/x.mkv", false},
      {"/m/A0/x.mkv", false}, {"/m/a/x.mkv", false},    {"/m/B/x.mkv", false},
  };
  for (const auto& c : kCases) file(lib, c.path);
  const std::string low = path::range_start("/m/A"), high = path::range_end("/m/A");
  std::vector<std::string> got;
  // This query takes the library and the folder as well as the bounds, while list_paths_under gets
  // the bounds alone. Both must agree on the cases.
  const auto scan = *q_->list_scan_files_under(ctx_, lib, "/m/A", low, high);
  for (const auto& r : scan) got.push_back(r.path);
  std::vector<std::string> paths;
  const auto under = *q_->list_paths_under(ctx_, low, high);
  for (const auto& r : under) paths.push_back(r.path);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // Counting, rather than searching, also fails when a path is returned twice.
    EXPECT_EQ(std::count(got.begin(), got.end(), c.path), c.inside ? 1 : 0);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), c.path), c.inside ? 1 : 0);
  }
}

TEST_F(LibraryQueriesTest, PathPrefixRewrites) {
  // The lower-case drive letter makes the library's own path, and the folder that comes with it,
  // match "Z:" in another case.
  const int64_t lib = library("movie", "z:/Movies");
  struct Case {
    const char* folder;  // a folder of lib
    const char* want;    // its path after Z: → //server/share
  };
  // The bare "Z:" is a folder equal to the prefix and must change. "Z2:" and "ZZ:" merely start
  // with the same letter, and "/mnt/Z:" holds the prefix away from the start, so they stay.
  static const Case kFolders[] = {
      {"Z:", "//server/share"}, {"Z:/Shows/Mixed Case", "//server/share/Shows/Mixed Case"},
      {"Z2:/x", "Z2:/x"},       {"ZZ:/x", "ZZ:/x"},
      {"/mnt/Z:", "/mnt/Z:"},
  };
  for (const auto& c : kFolders) ASSERT_TRUE(q_->create_library_folder(ctx_, lib, c.folder));
  struct FileCase {
    const char* path;
    const char* want;
  };
  // "Z:x/a.mkv" starts with the prefix but has no slash after it, so it is not inside it.
  static const FileCase kFiles[] = {
      {"z:/Movies/a.mkv", "//server/share/Movies/a.mkv"},
      {"Z:", "Z:"},  // a file is never the prefix itself
      {"Z:x/a.mkv", "Z:x/a.mkv"},
  };
  for (const auto& c : kFiles) file(lib, c.path);

  const int64_t recs = 2;
  // The second recording has no path. It must come through the rewrite uncounted, which is why one
  // changed recording is expected below.
  ASSERT_TRUE(
      q_->exec(ctx_,
               "INSERT INTO live_tv_recordings (id, source_id, channel_id, number, start_at, "
               "end_at, priority, state, section, path, data, created_at, updated_at) "
               "VALUES ('r1', 's', 'c', '1', 1, 2, 0, 'done', 'tv', 'Z:/rec/a.ts', '{}', 1, 1), "
               "('r2', 's', 'c', '1', 1, 2, 0, 'done', 'tv', NULL, '{}', 1, 1)"));

  int64_t folders = 0, libs = 0, files = 0, recordings = 0;
  // TRY leaves the lambda with the first error, which ASSERT_TRUE then reports. The counts are
  // captured by reference, so they can be checked once the transaction is over.
  ASSERT_TRUE(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    folders = TRY(tx.replace_folder_path_prefix(ctx_, "//server/share", "Z:"));
    libs = TRY(tx.replace_library_path_prefix(ctx_, "//server/share", "Z:"));
    files = TRY(tx.replace_file_path_prefix(ctx_, "//server/share", "Z:"));
    recordings = TRY(tx.replace_recording_path_prefix(ctx_, "//server/share", "Z:"));
    return ok();
  }));
  EXPECT_EQ(folders, 3);  // z:/Movies, Z:, Z:/Shows/Mixed Case
  EXPECT_EQ(libs, 1);
  EXPECT_EQ(files, 1);
  EXPECT_EQ(recordings, 1);
  // The part after the prefix keeps its spelling: z:/Movies gives //server/share/Movies, not a
  // lower-case path.
  EXPECT_EQ(q_->get_library(ctx_, lib)->path, "//server/share/Movies");

  auto folder_rows = *q_->list_library_folders(ctx_, lib);
  for (const auto& c : kFolders) {
    SCOPED_TRACE(c.folder);
    EXPECT_TRUE(std::any_of(folder_rows.begin(), folder_rows.end(),
                            [&](const LibraryFolder& f) { return f.path == c.want; }));
  }
  // The range from the empty string to 0x7f takes in every path here, since they all begin with an
  // ASCII character.
  auto paths = *q_->list_paths_under(ctx_, "", "\x7f");
  for (const auto& c : kFiles) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(std::any_of(paths.begin(), paths.end(),
                            [&](const ListPathsUnderRow& r) { return r.path == c.want; }));
  }
  // What SQL did to an exact-case path is what vc::path::rebase does.
  EXPECT_EQ(path::rebase("Z:/Shows/Mixed Case", "Z:", "//server/share"),
            "//server/share/Shows/Mixed Case");
  EXPECT_EQ(
      *q_->query_one<std::string>(ctx_, "SELECT path FROM live_tv_recordings WHERE id = 'r1'"),
      "//server/share/rec/a.ts");
  (void)recs;
}

TEST_F(LibraryQueriesTest, RemovalAndWatchCounts) {
  const int64_t tv = library("tv", "/tv");
  const int64_t mv = library("movie", "/mv");
  const Show s = show(tv, 1, "Show");
  const Season s1 = season(s.id, 1);
  const Episode e1 = episode(s1, 1), e2 = episode(s1, 2);
  // The third episode is never watched, so the removal count (3) and the watched count (2) have to
  // differ.
  episode(s1, 3);
  const Movie m = movie_with_file(mv, 9, "Film");
  const MediaFile extra = file(mv, "/mv/trailer.mkv");
  ASSERT_TRUE(q_->set_media_file_extra(ctx_, "trailer", extra.id));
  const int64_t ann = person("ann");
  watch(ann, "episode", e1.id, true);
  watch(ann, "episode", e2.id, true);
  // Ann stopped partway at 5000 and Bob finished the same film. That gives one in progress, one
  // watched and two people.
  watch(ann, "movie", m.id, false, 5000);
  watch(person("bob"), "movie", m.id, true);

  auto tv_rm = *q_->count_library_removal(ctx_, tv);
  EXPECT_EQ(tv_rm.shows, 1);
  EXPECT_EQ(tv_rm.episodes, 3);
  auto mv_rm = *q_->count_library_removal(ctx_, mv);
  EXPECT_EQ(mv_rm.movies, 1);
  EXPECT_EQ(mv_rm.files, 1);  // the trailer is not library content

  auto tv_w = *q_->count_library_watch_state(ctx_, tv);
  EXPECT_EQ(tv_w.watched, 2);
  EXPECT_EQ(tv_w.in_progress, 0);
  // Ann watched two episodes but counts as one person.
  EXPECT_EQ(tv_w.people, 1);
  auto mv_w = *q_->count_library_watch_state(ctx_, mv);
  EXPECT_EQ(mv_w.watched, 1);
  EXPECT_EQ(mv_w.in_progress, 1);
  EXPECT_EQ(mv_w.people, 2);
  auto empty = *q_->count_library_watch_state(ctx_, library("movie", "/empty"));
  // Counts cannot be negative, so a sum of zero means that all three are zero.
  EXPECT_EQ(empty.watched + empty.in_progress + empty.people, 0);
}

TEST_F(LibraryQueriesTest, FileKeysAndRefs) {
  const int64_t tv = library("tv", "/tv");
  const Show s = show(tv, 1, "Show");
  const Season s1 = season(s.id, 1);
  // Slot 0 stays unused so that an index equals its episode number.
  Episode eps[8];
  for (int i = 1; i <= 7; ++i) eps[i] = episode(s1, i);
  const MediaFile dbl = file(tv, "/tv/double.mkv");
  // Episode 7 is linked before episode 3, yet the file's ref must name episode 3. The first link
  // made is therefore not the one that counts.
  link_episode(eps[7].id, dbl.id);
  link_episode(eps[3].id, dbl.id);
  const MediaFile lone = file(tv, "/tv/lone.mkv", "", std::nullopt);
  const MediaFile gone = file(tv, "/tv/gone.mkv");
  set_missing(gone.id);

  // 12345 matches no file and is dropped without an error, so three ids give two refs.
  const int64_t ids[] = {dbl.id, lone.id, 12345};
  auto refs = *q_->list_file_refs_by_ids(ctx_, ids);
  ASSERT_EQ(refs.size(), 2u);
  for (const auto& r : refs) {
    SCOPED_TRACE(r.path);
    // A file linked to no episode reports 0 here, not an empty value.
    EXPECT_EQ(r.episode_id, r.id == dbl.id ? eps[3].id : 0);
    EXPECT_EQ(r.height.has_value(), r.id == dbl.id);
  }
  EXPECT_TRUE(q_->list_file_refs_by_ids(ctx_, {})->empty());

  EXPECT_EQ(q_->list_file_status_keys(ctx_)->size(), 3u);
  // The missing file is left out here, though list_file_status_keys counts it.
  EXPECT_EQ(q_->list_present_file_folders(ctx_)->size(), 2u);
  EXPECT_EQ(q_->list_files_to_match_keys(ctx_)->size(), 2u);  // pending and present

  FileFilter missing;
  missing.status = "missing";
  auto keys = *q_->list_library_file_keys(ctx_, tv, missing);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].id, gone.id);
  FileFilter like;
  like.path_like = "%LONE%";  // LIKE folds ASCII case
  // The second pattern matches nothing and the file is still found, so a path needs to match just
  // one of the two.
  like.path_like_alt = "%nothing%";
  EXPECT_EQ(q_->list_library_file_keys(ctx_, tv, like)->size(), 1u);
  EXPECT_EQ(q_->list_library_file_keys(ctx_, tv, {})->size(), 3u);
  EXPECT_TRUE(q_->list_unreadable_file_keys(ctx_, tv, {})->empty());
}

TEST_F(LibraryQueriesTest, LibraryCreateUpdateDelete) {
  auto lib = q_->create_library(ctx_, "movie", "Movies", "/media/movies");
  ASSERT_TRUE(lib.has_value()) << lib.error().message();
  EXPECT_GT(lib->id, 0);
  EXPECT_EQ(lib->type, "movie");
  EXPECT_EQ(lib->path, "/media/movies");
  EXPECT_FALSE(lib->last_scanned_at.has_value());
  EXPECT_FALSE(lib->last_scan_error.has_value());
  EXPECT_FALSE(lib->last_scan_error_at.has_value());
  EXPECT_FALSE(lib->created_at.empty());

  auto folders = [&](int64_t id) {
    // Shows a folder as path:position. A failed query gives "error", so it cannot pass for a
    // library with no folders.
    auto rows = q_->query_all<std::string>(
        ctx_,
        "SELECT path || ':' || position FROM library_folders WHERE library_id = ? ORDER BY id", id);
    return rows ? *rows : std::vector<std::string>{"error"};
  };
  EXPECT_EQ(folders(lib->id), std::vector<std::string>{"/media/movies:0"});

  // A second folder, then a move of the library's own path: only the first
  // folder follows.
  ASSERT_TRUE(
      q_->exec(ctx_,
               "INSERT INTO library_folders (library_id, path, position) VALUES (?, '/more', 1)",
               lib->id)
          .has_value());
  auto same = q_->update_library(ctx_, "Films", "/media/movies", lib->id);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->name, "Films");
  EXPECT_EQ(folders(lib->id), (std::vector<std::string>{"/media/movies:0", "/more:1"}));
  auto moved = q_->update_library(ctx_, "Films", "/media/films", lib->id);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->path, "/media/films");
  EXPECT_EQ(moved->type, "movie");
  EXPECT_EQ(folders(lib->id), (std::vector<std::string>{"/media/films:0", "/more:1"}));

  auto tv = q_->create_library(ctx_, "tv", "TV", "/media/tv");
  ASSERT_TRUE(tv.has_value());
  // The other library now holds /media/films. The refused update must also leave tv's own folder
  // as it was, which the last check of this group reads back.
  auto clash = q_->update_library(ctx_, "TV", "/media/films", tv->id);
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(is_unique_violation(clash.error())) << clash.error().message();
  EXPECT_EQ(folders(tv->id), std::vector<std::string>{"/media/tv:0"});

  auto dup = q_->create_library(ctx_, "tv", "Again", "/media/tv");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(is_unique_violation(dup.error()));
  // An unknown type is refused too, but as a different error, so a caller can tell it from a path
  // already in use.
  auto bad_type = q_->create_library(ctx_, "music", "Music", "/media/music");
  ASSERT_FALSE(bad_type.has_value());
  EXPECT_FALSE(is_unique_violation(bad_type.error()));

  EXPECT_TRUE(q_->update_library(ctx_, "X", "/x", 999).error().is(kNoRows));
  ASSERT_TRUE(q_->delete_library(ctx_, lib->id).has_value());
  // Deleting a library that is already gone succeeds. Its folders went with it the first time.
  ASSERT_TRUE(q_->delete_library(ctx_, lib->id).has_value());
  EXPECT_TRUE(folders(lib->id).empty());
}

}  // namespace
}  // namespace vc::db
