/*
 * Runs a whole movie-library merge, a fold of hidden-show marks and a chunked re-read of a folder
 * against a test catalogue. merge_movies drives the query layer in a fixed order: count, fold the
 * movies found in both libraries, delete the source's doubles, move what is left, delete the
 * source library. The merge test runs it twice on the same data, first in a transaction that ends
 * in a deliberate failure and then for real, so both runs must report equal counts. The text from
 * snapshot() shows that the rolled-back run left nothing behind.
 */
#include <gtest/gtest.h>

#include "base/path.h"
#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

// Returned from a transaction body that has otherwise succeeded, to force a rollback. Being a
// distinct sentinel, it lets the test tell this planned failure from a real error inside the
// merge.
const Sentinel kPreview{ErrorKind::Internal, "preview only"};

// The counts a merge reports, as the library subsystem collects them.
struct MergeCounts {
  // in_both is the number of movie pairs and arrive the source movies without a partner in the
  // target. The defaulted equality below covers all five fields, so a new count is compared
  // between preview and merge without further code.
  int64_t files = 0, in_both = 0, arrive = 0, people_with_both = 0, files_moved = 0;
  friend bool operator==(const MergeCounts&, const MergeCounts&) = default;
};

// The steps of merging a movie library, in the order the library subsystem
// runs them (its watch-state fold is another service's and is left out).
Result<MergeCounts> merge_movies(const Context& ctx, const Queries& tx, int64_t target,
                                 int64_t source) {
  MergeCounts c;
  // The counts are read before anything changes: removal.movies must still include the doubles
  // that are deleted further down.
  const auto removal = TRY(tx.count_library_removal(ctx, source));
  c.files = TRY(tx.count_library_files(ctx, source));
  c.people_with_both = TRY(tx.count_people_with_both_movie_marks(ctx, target, source));
  // The pair list is read once and used twice, first to fold and later to delete, so both passes
  // work on the same pairs.
  const auto pairs = TRY(tx.list_movie_pairs(ctx, target, source));
  for (const auto& p : pairs) {
    TRY(tx.fold_movie_files(ctx, p.from_id, p.to_id));
    TRY(tx.fold_movie_sort_title(ctx, p.from_id, p.to_id));
    // kNoRows is an ordinary answer here, a movie without history; any other error ends the merge
    // and is passed on.
    auto from_row = tx.get_history_item_id(ctx, "movie", p.from_id);
    if (!from_row && !from_row.error().is(kNoRows)) return std::unexpected(from_row.error());
    if (from_row) {
      auto to_row = tx.get_history_item_id(ctx, "movie", p.to_id);
      if (!to_row && !to_row.error().is(kNoRows)) return std::unexpected(to_row.error());
      if (!to_row) {
        // With no history on the target movie, the source's row is simply pointed at it. When both
        // have a row, the plays are folded into the target's row first and only then is the
        // source's row deleted.
        TRY(tx.move_history_item(ctx, p.to_id, *from_row));
      } else {
        TRY(tx.fold_history_plays(ctx, *to_row, *from_row));
        TRY(tx.delete_history_item(ctx, *from_row));
      }
    }
    // Records the from/to pair. The fold statements after the loop take no ids, so these rows are
    // how they learn which movies were joined; clear_move_folds may run only once they are done.
    TRY(tx.add_move_fold(ctx, "movie", p.from_id, p.to_id));
  }
  TRY(tx.fold_problems(ctx));
  TRY(tx.fold_offline_downloads(ctx));
  TRY(tx.fold_plex_history(ctx));
  TRY(tx.fold_plex_run_scope(ctx));
  TRY(tx.clear_move_folds(ctx));
  // The doubles go only after their files, history and other references have been folded, and
  // before move_library_movies, so that just the movies without a partner change library.
  for (const auto& p : pairs) TRY(tx.delete_movie(ctx, p.from_id));
  c.in_both = static_cast<int64_t>(pairs.size());
  // With source movies 10 and 11 and a target that has 11, removal.movies is 2 and in_both is 1,
  // so 1 movie arrives.
  c.arrive = removal.movies - c.in_both;

  TRY(tx.move_library_movies(ctx, target, source));
  TRY(tx.move_library_shows(ctx, target, source));
  TRY(tx.sync_library_play_shows(ctx, source));
  c.files_moved = TRY(tx.move_library_files(ctx, target, source));
  TRY(tx.move_library_history(ctx, target, source));
  TRY(tx.move_library_plays(ctx, target, source));
  TRY(tx.move_library_plex_scope(ctx, target, source));
  TRY(tx.stale_library_plex_previews(ctx, source));
  TRY(tx.move_library_plex_links(ctx, target, source));
  TRY(tx.copy_match_overrides(ctx, target, source));
  TRY(tx.copy_season_maps(ctx, target, source));
  TRY(tx.move_library_recordings(ctx, target, source));
  TRY(tx.move_library_lists(ctx, target, source));
  // Each folder is appended at the end of the target, so going through them in list order keeps
  // the source's folders in their relative order.
  for (const auto& f : TRY(tx.list_library_folders(ctx, source)))
    TRY(tx.move_library_folder(ctx, target, f.id));
  // Must stay last: deleting the library cascades to whatever still belongs to it, so anything
  // worth keeping has to have moved by now.
  TRY(tx.delete_library(ctx, source));
  return c;
}

class LibraryMoveQueriesTest : public testing::CatalogueDb {
 protected:
  // Everything a merge may touch, as one text to compare before and after.
  std::string snapshot() {
    // Joining a NULL with || gives NULL, and group_concat skips NULLs, so a row with an empty
    // movie_id, extra_of or library_id would vanish from the text. The coalesce to '-' keeps such
    // rows visible.
    static const char* k_tables[] = {
        "SELECT group_concat(id || ':' || library_id || ':' || tmdb_id || ':' || sort_title, ',') "
        "FROM (SELECT * FROM movies ORDER BY id)",
        "SELECT group_concat(id || ':' || library_id || ':' || coalesce(movie_id, '-') || ':' || "
        "coalesce(extra_of, '-'), ',') FROM (SELECT * FROM media_files ORDER BY id)",
        "SELECT group_concat(id || ':' || library_id || ':' || position, ',') "
        "FROM (SELECT * FROM library_folders ORDER BY id)",
        "SELECT group_concat(id, ',') FROM libraries",
        "SELECT group_concat(id || ':' || item_id || ':' || coalesce(library_id, '-'), ',') "
        "FROM history_items",
        "SELECT group_concat(id || ':' || item_id, ',') FROM problems",
        "SELECT group_concat(user_id || ':' || item_id, ',') FROM watch_state",
        "SELECT group_concat(library_id || ':' || folder, ',') FROM match_overrides",
        "SELECT group_concat(data, ',') FROM live_tv_recordings",
        "SELECT count(*) FROM library_move_folds",
    };
    std::string out;
    for (const char* sql : k_tables) {
      // Value accepts both the concatenated texts and the final count. group_concat over an empty
      // table gives NULL, written out as "NULL" so that it differs from a failed query's "ERR".
      auto v = q_->query_one<Value>(ctx_, sql);
      EXPECT_TRUE(v.has_value()) << sql;
      out += v ? v->to_text().value_or("NULL") : "ERR";
      out += '\n';
    }
    return out;
  }
};

TEST_F(LibraryMoveQueriesTest, MergePreviewMatchesMergeAndChangesNothing) {
  // Movie 11 is in both libraries, 12 only in the target and 10 only in the source, which gives
  // one pair and one arrival.
  const int64_t target = library("movie", "/target");
  const int64_t source = library("movie", "/source");
  ASSERT_TRUE(q_->create_library_folder(ctx_, source, "/source2"));
  const Movie t11 = movie_with_file(target, 11, "Eleven");
  movie_with_file(target, 12, "Twelve");
  const Movie s10 = movie_with_file(source, 10, "Ten");
  const Movie s11 = movie_with_file(source, 11, "Eleven");
  // The trailer hangs on the source's movie 11, which the merge deletes, so its extra_of link has
  // to be carried over to the target's movie 11.
  const MediaFile trailer = file(source, "/source/trailer.mkv");
  ASSERT_TRUE(q_->set_media_file_extra(ctx_, "trailer", trailer.id));
  ASSERT_TRUE(q_->set_media_file_extra_of(ctx_, s11.id, trailer.id));
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET sort_title = 'Eleven, The' WHERE id = ?", s11.id));
  const int64_t ann = person("ann"), bob = person("bob");
  watch(ann, "movie", s11.id, true);
  watch(ann, "movie", t11.id, false, 10);
  watch(bob, "movie", s11.id, true);
  ASSERT_TRUE(
      q_->exec(ctx_,
               "INSERT INTO history_items (item_type, item_id, movie_id, library_id, title) "
               "VALUES ('movie', ?, ?, ?, 'Eleven')",
               s11.id, s11.id, source));
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO problems (user_id, item_type, item_id, kind) "
                       "VALUES (?, 'movie', ?, 'video')",
                       ann, s11.id));
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO match_overrides (library_id, folder, tmdb_id) "
                       "VALUES (?, '/source/x', 10)",
                       source));
  // Four recordings cover the cases: a names the source, b the target, c no library, and d holds
  // the source's id as text, because std::to_string binds a string and json_object then writes a
  // JSON string.
  ASSERT_TRUE(
      q_->exec(ctx_,
               "INSERT INTO live_tv_recordings (id, source_id, channel_id, number, start_at, "
               "end_at, priority, state, section, data, created_at, updated_at) VALUES "
               "('a', 's', 'c', '1', 1, 2, 0, 'done', 'tv', json_object('LibraryID', ?), 1, 1), "
               "('b', 's', 'c', '1', 1, 2, 0, 'done', 'tv', json_object('LibraryID', ?), 1, 1), "
               "('c', 's', 'c', '1', 1, 2, 0, 'done', 'tv', '{}', 1, 1), "
               "('d', 's', 'c', '1', 1, 2, 0, 'done', 'tv', json_object('LibraryID', ?), 1, 1)",
               source, target, std::to_string(source)));

  const std::string before = snapshot();
  MergeCounts preview;
  auto st = q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    // If a step of the merge fails, TRY returns that step's error instead of kPreview, and the
    // check after the transaction reports it.
    preview = TRY(merge_movies(ctx_, tx, target, source));
    return fail(kPreview);
  });
  ASSERT_FALSE(st.has_value());
  ASSERT_TRUE(st.error().is(kPreview)) << st.error().message();
  EXPECT_EQ(snapshot(), before);

  // The rollback restored the starting data, so this second run begins from the same rows as the
  // preview did.
  MergeCounts real;
  ASSERT_TRUE(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    real = TRY(merge_movies(ctx_, tx, target, source));
    return ok();
  }));
  EXPECT_EQ(real, preview);
  EXPECT_EQ(real.in_both, 1);
  EXPECT_EQ(real.arrive, 1);
  // Movies 10 and 11 have one file each and the trailer is the third, so extras count here, unlike
  // in count_library_removal.
  EXPECT_EQ(real.files, 3);
  EXPECT_EQ(real.people_with_both, 1);  // ann has marks on both elevens; bob only on one

  EXPECT_TRUE(q_->get_library(ctx_, source).error().is(kNoRows));
  EXPECT_TRUE(q_->get_movie(ctx_, s11.id).error().is(kNoRows));
  EXPECT_EQ(q_->get_movie(ctx_, s10.id)->library_id, target);
  EXPECT_EQ(q_->get_movie(ctx_, t11.id)->sort_title, "Eleven, The");
  EXPECT_EQ(q_->get_media_file(ctx_, trailer.id)->extra_of, t11.id);
  // The target's own file for movie 11 plus the one folded in from the source.
  EXPECT_EQ(q_->list_movie_files(ctx_, t11.id)->size(), 2u);
  // The target's first folder plus the source's two, /source and /source2.
  EXPECT_EQ(q_->list_library_folders(ctx_, target)->size(), 3u);
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT item_id FROM problems"), t11.id);
  auto hist = *q_->query_one<int64_t>(ctx_, "SELECT movie_id FROM history_items");
  EXPECT_EQ(hist, t11.id);
  EXPECT_EQ(*q_->query_one<int64_t>(
                ctx_, "SELECT count(*) FROM match_overrides WHERE library_id = ?", target),
            1);
  // Only a numeric LibraryID naming the source moves.
  struct Rec {
    const char* id;
    std::optional<int64_t> want;
  };
  const Rec k_recs[] = {{"a", target}, {"b", target}, {"c", std::nullopt}, {"d", std::nullopt}};
  for (const auto& r : k_recs) {
    SCOPED_TRACE(r.id);
    auto v = *q_->query_one<Value>(
        ctx_, "SELECT json_extract(data, '$.LibraryID') FROM live_tv_recordings WHERE id = ?",
        r.id);
    // a and b must both end up at the target: a because it moved, b because it was there already.
    // c yields a NULL and passes without a further check.
    if (r.want) {
      EXPECT_EQ(v.to_int64(), *r.want);
    } else if (!v.is_null()) {
      EXPECT_TRUE(v.is_text());  // the text "source id" stays text
    }
  }
}

TEST_F(LibraryMoveQueriesTest, HiddenShowsKeepTheLaterTime) {
  const int64_t lib = library("tv", "/tv");
  const Show from = show(lib, 1, "From"), to = show(lib, 2, "To");
  const int64_t ann = person("ann"), bob = person("bob"), cy = person("cy");
  struct Case {
    int64_t user;
    const char* from_at;
    const char* to_at;  // nullptr: no mark on the to show
    const char* want;
  };
  // The three cases are a later time on the from show, a later time on the to show, and no mark on
  // the to show at all. The timestamps share one fixed-width UTC form, so their text order is also
  // their time order.
  const Case k_cases[] = {
      {ann, "2026-02-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z", "2026-02-01T00:00:00.000Z"},
      {bob, "2026-01-01T00:00:00.000Z", "2026-02-01T00:00:00.000Z", "2026-02-01T00:00:00.000Z"},
      {cy, "2026-03-01T00:00:00.000Z", nullptr, "2026-03-01T00:00:00.000Z"},
  };
  for (const auto& c : k_cases) {
    ASSERT_TRUE(q_->exec(ctx_, "INSERT INTO continue_hidden_shows VALUES (?, ?, ?)", c.user,
                         from.id, c.from_at));
    if (c.to_at) {
      ASSERT_TRUE(q_->exec(ctx_, "INSERT INTO continue_hidden_shows VALUES (?, ?, ?)", c.user,
                           to.id, c.to_at));
    }
  }
  ASSERT_TRUE(q_->fold_continue_hidden_shows(ctx_, to.id, from.id));
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(
        *q_->query_one<std::string>(
            ctx_, "SELECT hidden_at FROM continue_hidden_shows WHERE user_id = ? AND show_id = ?",
            c.user, to.id),
        c.want);
  }
}

// Re-reading a folder moved to a library of the other type, in chunks of at
// most 500 ids as the library subsystem runs it.
TEST_F(LibraryMoveQueriesTest, RereadInChunks) {
  const int64_t tv = library("tv", "/media");
  const int64_t movies = library("movie", "/films");
  const Show s = show(tv, 1, "Show");
  const Season s1 = season(s.id, 1);
  const Episode e = episode(s1, 1);
  ASSERT_TRUE(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    // 1234 is no multiple of 500, so the last chunk is a partial one: 500, 500, 234.
    for (int i = 0; i < 1234; ++i) {
      UpsertMediaFileParams p;
      p.library_id = tv;
      p.path = fmt::format("/media/A/{:04}.mkv", i);
      p.mtime = p.last_seen_at = p.added_at = "2026-01-01T00:00:00.000Z";
      const MediaFile f = TRY(tx.upsert_media_file(ctx_, p));
      TRY(tx.insert_episode_file(ctx_, e.id, f.id));
    }
    return ok();
  }));
  // /media/AB begins with the text /media/A but is a sibling folder, so the range lookup must
  // leave this file out.
  file(tv, "/media/AB/outside.mkv");

  // The ids are collected in full before any file changes library, so the chunk offsets cannot
  // shift while the loop moves files out of the tv library.
  const auto ids = *q_->list_folder_file_ids(ctx_, tv, path::range_start("/media/A"),
                                             path::range_end("/media/A"));
  ASSERT_EQ(ids.size(), 1234u);
  std::vector<size_t> chunks;
  int64_t links = 0, moved = 0;
  ASSERT_TRUE(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    for (size_t start = 0; start < ids.size(); start += 500) {
      // The span only views ids, which must therefore stay unchanged during the loop. The min cuts
      // the last chunk to 1234 - 1000 = 234 ids.
      const std::span<const int64_t> chunk(ids.data() + start,
                                           std::min<size_t>(500, ids.size() - start));
      chunks.push_back(chunk.size());
      links += TRY(tx.delete_episode_files_for_files(ctx_, chunk));
      moved += TRY(tx.unlink_files_for_other_type(ctx_, movies, chunk));
    }
    return ok();
  }));
  EXPECT_EQ(chunks, (std::vector<size_t>{500, 500, 234}));
  EXPECT_EQ(links, 1234);
  EXPECT_EQ(moved, 1234);
  EXPECT_EQ(*q_->count_library_files(ctx_, movies), 1234);
  EXPECT_EQ(*q_->count_library_files(ctx_, tv), 1);  // the sibling folder's file stays
  // The show is listed although its library still holds a file, because outside.mkv was never
  // linked to an episode.
  EXPECT_EQ(*q_->list_shows_without_files(ctx_, tv), std::vector<int64_t>{s.id});
  // The episode row outlives its file links, so a watch mark on it still leads to the show.
  watch(person("ann"), "episode", e.id, true);
  EXPECT_EQ(q_->list_show_watch_users(ctx_, s.id)->size(), 1u);
}

}  // namespace
}  // namespace vc::db
