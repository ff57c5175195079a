/*
 * Checks the media_files statements against a catalogue database: what a second upsert keeps,
 * which rows a marking changes, which files a library counts, and how the file list pages and
 * filters. The fixture's helpers add libraries, titles and files; a state set up without them is
 * written with a raw UPDATE or INSERT through q_ before the statement under test runs. The rows or
 * counts are then read back and compared. Tests with many combinations walk a table of cases and
 * make one file for each.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "base/path.h"
#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class MediaFileQueriesTest : public testing::CatalogueDb {};

// The row gets a link, a lock, an ignore flag and a match error, then goes missing. The upsert has
// to find it by path alone, make it present and take the new size, height and library without
// losing any of those.
TEST_F(MediaFileQueriesTest, RescanKeepsMatchIgnoreLinkAndAddedDate) {
  const int64_t a = library("movie", "/a");
  const int64_t b = library("movie", "/b");
  const Movie m = movie(a, 1, "Film");
  const MediaFile first = file(a, "/a/film.mkv", "2020-01-01T00:00:00.000Z");
  // ?1 is bound once and fills both movie_id and extra_of. None of the columns set here has a
  // field in UpsertMediaFileParams, so a rescan has no value of its own to offer for them.
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE media_files SET movie_id = ?1, extra_of = ?1, match_status = "
                       "'matched', match_locked = 1, match_ignored = 1, match_candidates = '[]', "
                       "match_error = 'e', matched_at = 't' WHERE id = ?2",
                       m.id, first.id));
  set_missing(first.id);

  UpsertMediaFileParams p;
  p.library_id = b;  // the same path under another library moves the row
  p.path = "/a/film.mkv";
  p.size = 999;
  p.mtime = "2026-05-05T00:00:00.000Z";
  p.last_seen_at = p.mtime;
  // Later than the 2020 date stored first, so the check on added_at can tell a kept value from an
  // overwritten one.
  p.added_at = "2026-05-05T00:00:00.000Z";
  p.height = 720;
  const MediaFile again = *q_->upsert_media_file(ctx_, p);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.library_id, b);
  EXPECT_EQ(again.status, "present");
  EXPECT_EQ(again.size, 999);
  EXPECT_EQ(again.height, 720);
  EXPECT_EQ(again.added_at, "2020-01-01T00:00:00.000Z");
  EXPECT_EQ(again.movie_id, m.id);
  EXPECT_EQ(again.extra_of, m.id);
  EXPECT_EQ(again.match_status, "matched");
  EXPECT_EQ(again.match_locked, 1);
  EXPECT_EQ(again.match_ignored, 1);
  EXPECT_EQ(again.match_error, "e");
  EXPECT_EQ(again.matched_at, "t");
  EXPECT_EQ(again.first_seen_at, first.first_seen_at);
}

// Both marking calls return rows changed, not ids given. The steps build on each other, so their
// order matters: a goes missing, then b, then a comes back, then b.
TEST_F(MediaFileQueriesTest, MissingAndSeenCountOnlyChanges) {
  const int64_t lib = library("movie", "/m");
  const int64_t a = file(lib, "/m/a.mkv").id, b = file(lib, "/m/b.mkv").id;
  const int64_t both[] = {a, b}, only_a[] = {a};
  EXPECT_EQ(*q_->mark_media_files_missing(ctx_, only_a), 1);
  EXPECT_EQ(*q_->mark_media_files_missing(ctx_, both), 1);  // a was missing already
  EXPECT_EQ(*q_->mark_media_files_missing(ctx_, {}), 0);
  // The two dates lie far on either side of the present, so the test need not know when the rows
  // were marked.
  EXPECT_EQ(q_->list_recently_missing_files(ctx_, lib, "2000-01-01")->size(), 2u);
  EXPECT_TRUE(q_->list_recently_missing_files(ctx_, lib, "2999-01-01")->empty());
  EXPECT_EQ(*q_->mark_media_files_seen(ctx_, "2026-06-01T00:00:00.000Z", 7, only_a), 1);
  EXPECT_EQ(*q_->mark_media_files_seen(ctx_, "2026-06-02T00:00:00.000Z", 8, both), 1);
  const MediaFile fa = *q_->get_media_file(ctx_, a);
  EXPECT_EQ(fa.seen_in_scan, 7);  // a was present: not written again
  EXPECT_EQ(fa.last_seen_at, "2026-06-01T00:00:00.000Z");

  auto by_status = *q_->count_media_files_by_status(ctx_);
  // Both files are present again in the same library, so grouping by library and status leaves a
  // single row with a count of 2.
  ASSERT_EQ(by_status.size(), 1u);
  EXPECT_EQ(by_status[0].count, 2);
  EXPECT_EQ(q_->list_library_present_paths(ctx_, lib)->size(), 2u);
}

// A file known to a live_tv_recordings row, by path or by file id, counts only once an episode or
// a movie links to it. Other files count with or without a link.
TEST_F(MediaFileQueriesTest, ALibraryCountsARecordingOnlyOnceItIsATitlesFile) {
  const int64_t tv = library("tv", "/tv"), films = library("movie", "/films");
  const Show s = show(tv, 5, "Show");
  const Episode e = episode(season(s.id, 1), 1);
  const Movie m = movie(films, 6, "Film");
  struct Case {
    const char* what;
    int64_t library;
    const char* path;
    const char* recorded;  // how the recording knows its file
    // Null leaves the file without a title; otherwise it is called with the id of the new file.
    std::function<void(int64_t file)> link;
    bool counted;
  };
  // Two of the four tv files count, the plain one and the recording linked to an episode, and the
  // one film counts through its movie link, so the totals come to 2 and 1.
  const Case cases[] = {
      {"a file of the library", tv, "/tv/Show/S01E02.mkv", "", nullptr, true},
      {"a recording set by time, known by path", tv, "/tv/News 2026-06-01.ts", "path", nullptr,
       false},
      {"a recording set by time, known by file", tv, "/tv/Quiz.ts", "file", nullptr, false},
      {"a recording that is an episode", tv, "/tv/Show/S01E01.ts", "file",
       [&](int64_t f) { link_episode(e.id, f); }, true},
      {"a recording that is a film", films, "/films/Film.ts", "path",
       [&](int64_t f) { link_movie(f, m.id); }, true},
  };
  int n = 0;
  int64_t want_tv = 0, want_films = 0;
  for (const auto& c : cases) {
    const int64_t f = file(c.library, c.path).id;
    if (c.link) c.link(f);
    if (*c.recorded) {
      // One of path and media_file_id is set and the other stays NULL, so each way of knowing the
      // file is tested by itself.
      const bool by_path = std::string_view(c.recorded) == "path";
      auto st = q_->exec(
          ctx_,
          "INSERT INTO live_tv_recordings (id, source_id, channel_id, number, start_at, end_at, "
          "priority, state, section, path, media_file_id, data, created_at, updated_at) "
          "VALUES (?, 's', 'c', '1', 1, 2, 0, 'done', 'recorded', ?, ?, '{}', 1, 1)",
          fmt::format("r{}", n++), by_path ? std::optional<std::string>(c.path) : std::nullopt,
          by_path ? std::nullopt : std::optional<int64_t>(f));
      ASSERT_TRUE(st.has_value()) << st.error().message();
    }
    if (c.counted) ++(c.library == tv ? want_tv : want_films);
  }
  std::map<int64_t, int64_t> counted, keyed;
  const auto by_status = *q_->count_media_files_by_status(ctx_);
  const auto keys = *q_->list_file_status_keys(ctx_);
  // A library can have one row per status, so the counts are summed; the keys carry no count and
  // each adds one.
  for (const auto& r : by_status) counted[r.library_id] += r.count;
  for (const auto& k : keys) ++keyed[k.library_id];
  EXPECT_EQ(counted[tv], want_tv);
  EXPECT_EQ(counted[films], want_films);
  // Comparing whole maps also catches a library that turns up in only one of the two results.
  EXPECT_EQ(keyed, counted) << "a limited viewer's count reads the same files";
}

// Going back to pending takes both an unlocked row and a status of unmatched or failed. The two
// failed cases differ only in the lock: unlocked becomes pending, locked stays failed.
TEST_F(MediaFileQueriesTest, ReparseReopensOnlyUnlockedFailures) {
  const int64_t lib = library("movie", "/m");
  struct Case {
    const char* status;
    int locked;
    const char* want;
    bool error_kept;
  };
  static const Case kCases[] = {
      {"unmatched", 0, "pending", false}, {"failed", 0, "pending", false},
      {"matched", 0, "matched", true},    {"failed", 1, "failed", true},
      {"pending", 0, "pending", true},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} locked={}", c.status, c.locked));
    const MediaFile f = file(lib, fmt::format("/m/{}.mkv", n++));
    ASSERT_TRUE(q_->exec(ctx_,
                         "UPDATE media_files SET match_status = ?, match_locked = ?, "
                         "match_error = 'why' WHERE id = ?",
                         c.status, c.locked, f.id));
    ASSERT_TRUE(q_->update_media_file_parsed(ctx_, "{\"title\":\"x\"}", f.id));
    const MediaFile after = *q_->get_media_file(ctx_, f.id);
    EXPECT_EQ(after.parsed, "{\"title\":\"x\"}");
    EXPECT_EQ(after.match_status, c.want);
    // Each row starts with the error 'why', so an empty match_error can only mean that the reparse
    // cleared it.
    EXPECT_EQ(after.match_error.has_value(), c.error_kept);
  }
}

// dv_outdated depends on hdr first: without 'dolbyvision' even an unusable probe gives 0. With it,
// a NULL probe, text that is not JSON and an empty extra.video array all give 1, and the listing
// must not fail on the bad text.
TEST_F(MediaFileQueriesTest, OutdatedDolbyVisionProbes) {
  const int64_t lib = library("movie", "/m");
  struct Case {
    const char* hdr;
    std::optional<std::string> probe;
    int64_t outdated;
  };
  const Case k_cases[] = {
      {"dolbyvision", std::nullopt, 1},
      {"dolbyvision", "not json", 1},
      {"dolbyvision", "{\"extra\":{\"video\":[]}}", 1},
      {"dolbyvision", "{\"extra\":{\"video\":[{\"dv\":8}]}}", 0},
      {"hdr10", std::nullopt, 0},
      {"", "not json", 0},
  };
  int n = 0;
  for (const auto& c : k_cases) {
    UpsertMediaFileParams p;
    p.library_id = lib;
    p.path = fmt::format("/m/{}.mkv", n++);
    p.mtime = p.last_seen_at = p.added_at = "2026-01-01T00:00:00.000Z";
    p.hdr = c.hdr;
    p.probe = c.probe;
    ASSERT_TRUE(q_->upsert_media_file(ctx_, p));
  }
  const auto rows = *q_->list_scan_files(ctx_, lib);
  ASSERT_EQ(rows.size(), std::size(k_cases));
  for (const auto& r : rows) {
    // The file name is the case's index, so /m/3.mkv leads back to case 3 whatever order the rows
    // come in.
    const auto& c = k_cases[std::stoi(std::string(path::stem(r.path)))];
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.dv_outdated, c.outdated);
  }
}

TEST_F(MediaFileQueriesTest, FileListPagesAndFilters) {
  const int64_t lib = library("movie", "/m");
  for (int i = 0; i < 5; ++i) file(lib, fmt::format("/m/f{}.mkv", i));
  const MediaFile bad = file(lib, "/m/bad.mkv");
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET probe_error = 'x' WHERE id = ?", bad.id));
  EXPECT_EQ(*q_->count_media_files(ctx_, lib, {}), 6);
  const auto page = *q_->list_media_files(ctx_, lib, {}, 2, 3);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].path, "/m/f1.mkv");  // bad, f0 | f1, f2, f3
  EXPECT_EQ(*q_->count_unreadable_media_files(ctx_, lib, {}), 1);
  EXPECT_EQ(q_->list_unreadable_media_files(ctx_, lib, {}, 0, 10)->front().id, bad.id);
  // The two patterns are alternatives: one finds f3, the other f4, which makes 2. The capital F
  // also shows that the match ignores case.
  FileFilter f;
  f.path_like = "%F3%";
  f.path_like_alt = "%f4%";
  EXPECT_EQ(*q_->count_media_files(ctx_, lib, f), 2);
  EXPECT_TRUE(q_->get_file_episode(ctx_, bad.id).error().is(kNoRows));
}

}  // namespace
}  // namespace vc::db
