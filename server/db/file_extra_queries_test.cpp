/*
 * Runs the per-file extras queries against the catalogue test database, using q_ and ctx_
 * inherited from the fixture base. The fixture's helpers write file rows and sheet records whose
 * size and mtime agree by default, and read the work list back as ids. The tests cover which files
 * the work list and counts take in, paging by cursor, and segments, analysis records and
 * fingerprints of a file that holds two episodes. Steps inside a test build on rows left by
 * earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class FileExtraQueriesTest : public testing::CatalogueDb {
 protected:
  // Size 10 and this mtime are also what sheets() records by default, so a sheet written for the
  // file matches it until one side changes. Passing nullopt as codec leaves video_codec null.
  int64_t video(int64_t lib, std::string_view path, int64_t duration_ms,
                std::optional<std::string> codec = "h264") {
    UpsertMediaFileParams p;
    p.library_id = lib;
    p.path = std::string(path);
    p.size = 10;
    p.mtime = p.last_seen_at = p.added_at = "2026-01-01T00:00:00.000Z";
    p.duration_ms = duration_ms;
    p.video_codec = std::move(codec);
    return q_->upsert_media_file(ctx_, p)->id;
  }
  // Returns void because ASSERT_TRUE needs it; a failed assertion leaves this helper but not the
  // test that called it. The algorithm version 1 is the one needing() asks for.
  void sheets(int64_t file, std::string_view status, std::string_view tone_map = "",
              int64_t size = 10) {
    UpsertTrickplayParams t;
    t.media_file_id = file;
    t.version = "v";
    t.algo_version = 1;
    t.file_size = size;
    t.file_mtime = "2026-01-01T00:00:00.000Z";
    t.tone_map = std::string(tone_map);
    t.status = std::string(status);
    t.bytes = 100;
    ASSERT_TRUE(q_->upsert_trickplay(ctx_, t));
  }
  // Reads the first page. The cursor text starts with byte 0xEF, which sorts after the digits that
  // timestamps begin with, so no row is cut off, and the limit of 50 exceeds the files any test
  // here creates.
  std::vector<int64_t> needing(bool plain) {
    std::vector<int64_t> out;
    const auto rows =
        q_->list_files_needing_trickplay(ctx_, 1, plain, false, "\xef\xbf\xbf", INT64_MAX, 50);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good result. EXPECT does not return, hence the second test of rows below.
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    if (rows)
      for (const auto& r : *rows) out.push_back(r.id);
    return out;
  }
};

TEST_F(FileExtraQueriesTest, SeekThumbnailWorkListAndCounts) {
  const int64_t lib = library("movie", "/m");
  struct Case {
    const char* name;
    int64_t duration;
    bool codec, missing, trailer;
    const char* sheet;  // nullptr: none
    const char* tone;
    // Expected presence in the work list with redo_plain off and on.
    bool listed, listed_with_plain;
    const char* container = "matroska";
  };
  // Rows are addressed by position later: ids[5] is the "failed" row, so new rows belong at the
  // end. The first two pin the length limit: 59999 ms is left out, 60000 ms is taken. A failed
  // sheet for an unchanged file is not retried, even with redo_plain.
  static const Case kCases[] = {
      {"short", 59999, true, false, false, nullptr, "", false, false},
      {"one minute", 60000, true, false, false, nullptr, "", true, true},
      {"no codec", 90000, false, false, false, nullptr, "", false, false},
      {"missing", 90000, true, true, false, nullptr, "", false, false},
      {"trailer", 90000, true, false, true, nullptr, "", false, false},
      {"failed", 90000, true, false, false, "failed", "", false, false},
      {"plain", 90000, true, false, false, "done", "plain", false, true},
      // A playlist would lead FFmpeg to the files it names.
      {"hls playlist", 90000, true, false, false, nullptr, "", false, false, "hls"},
      {"concat list", 90000, true, false, false, nullptr, "", false, false, "concat"},
      {"no container recorded", 90000, true, false, false, nullptr, "", true, true, nullptr},
  };
  std::vector<int64_t> ids;
  int n = 0;
  for (const auto& c : kCases) {
    const int64_t id = video(lib, fmt::format("/m/{}.mkv", n++), c.duration,
                             c.codec ? std::optional<std::string>("h264") : std::nullopt);
    ids.push_back(id);
    // A null container in the table is stored as NULL, which must still count as eligible, unlike
    // the playlist formats.
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET container = ? WHERE id = ?",
                         c.container ? std::optional<std::string>(c.container) : std::nullopt, id));
    if (c.missing) set_missing(id);
    if (c.trailer) {
      ASSERT_TRUE(q_->set_media_file_extra(ctx_, "trailer", id));
    }
    if (c.sheet) sheets(id, c.sheet, c.tone);
  }
  const auto plain_off = needing(false), plain_on = needing(true);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    // The count is compared with a bool, so a listed file must appear exactly once; a duplicate
    // fails as well as an absence.
    EXPECT_EQ(std::count(plain_off.begin(), plain_off.end(), ids[i]), kCases[i].listed);
    EXPECT_EQ(std::count(plain_on.begin(), plain_on.end(), ids[i]), kCases[i].listed_with_plain);
  }
  auto off = *q_->count_trickplay(ctx_, false, false, 1);
  EXPECT_EQ(off.files, 4);  // one minute, failed, plain, no container
  EXPECT_EQ(off.done, 1);
  EXPECT_EQ(off.failed, 1);
  // With redo_plain on, the one finished sheet is toned "plain" and no longer counts as done, in
  // step with the work list.
  EXPECT_EQ(q_->count_trickplay(ctx_, true, false, 1)->done, 0);

  // A failed file comes back once its size changes.
  sheets(ids[5], "failed", "", 99);
  // The record now says size 99 while the file row still says 10. That mismatch is what brings the
  // file back.
  const auto again = needing(false);
  EXPECT_EQ(std::count(again.begin(), again.end(), ids[5]), 1);
  // Two records of 100 bytes each: the second write for ids[5] replaced its record, and failed
  // ones are summed too.
  EXPECT_EQ(*q_->trickplay_bytes(ctx_), 200);
  EXPECT_EQ(q_->list_trickplay_for_sweep(ctx_)->size(), 2u);
  ASSERT_TRUE(q_->delete_all_trickplay(ctx_));
  // An empty table must sum to 0, not to an error.
  EXPECT_EQ(*q_->trickplay_bytes(ctx_), 0);
}

TEST_F(FileExtraQueriesTest, CursorPagesThroughEqualTimes) {
  const int64_t lib = library("movie", "/m");
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(video(lib, fmt::format("/m/{}.mkv", i), 90000));
  // With one shared time, only the id half of the cursor can separate the rows.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET first_seen_at = '2026-01-01T00:00:00.000Z'"));
  auto first =
      *q_->list_files_needing_trickplay(ctx_, 1, false, false, "\xef\xbf\xbf", INT64_MAX, 2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, ids[2]);
  // The cursor is the last row of the previous page and is itself excluded: page one gives ids[2]
  // and ids[1], page two only ids[0].
  auto next = *q_->list_files_needing_trickplay(ctx_, 1, false, false, first[1].first_seen_at,
                                                first[1].id, 2);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].id, ids[0]);
}

TEST_F(FileExtraQueriesTest, SegmentsAndFingerprints) {
  const int64_t tv = library("tv", "/tv");
  const Show s = show(tv, 1, "S");
  const Season s0 = season(s.id, 0), s1 = season(s.id, 1);
  const Episode e1 = episode(s1, 1), e2 = episode(s1, 2), sp = episode(s0, 1);
  const int64_t dbl = video(tv, "/tv/double.mkv", 90000);
  // Episode 2 is linked first so that link order cannot pass for the lowest episode number.
  link_episode(e2.id, dbl);
  link_episode(e1.id, dbl);
  link_episode(sp.id, video(tv, "/tv/special.mkv", 90000));

  ASSERT_TRUE(q_->insert_segment(ctx_, dbl, "intro", 1000, 5000, 0, "chapter", 0.9));
  ASSERT_TRUE(q_->insert_segment(ctx_, dbl, "credits", 80000, std::nullopt, 1, "manual", 1.0));
  auto segs = *q_->list_file_segments(ctx_, dbl);
  ASSERT_EQ(segs.size(), 2u);
  // Rows come by start, so segs[0] is the intro at 1000 and segs[1] the credits at 80000.
  ASSERT_TRUE(q_->set_segment_state(ctx_, "suppressed", segs[0].id, dbl));
  ASSERT_TRUE(q_->set_segment_state(ctx_, "suppressed", segs[1].id, dbl));  // manual: unchanged
  // The only chapter segment is suppressed by now, so this delete must remove nothing.
  ASSERT_TRUE(q_->delete_active_segments_from_source(ctx_, dbl, "chapter"));
  segs = *q_->list_file_segments(ctx_, dbl);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].state, "suppressed");
  EXPECT_EQ(segs[1].state, "active");
  EXPECT_FALSE(segs[1].end_ms.has_value());
  ASSERT_TRUE(q_->delete_manual_segments(ctx_, dbl));
  EXPECT_EQ(q_->list_file_segments(ctx_, dbl)->size(), 1u);

  EXPECT_EQ(*q_->list_seasons_to_fingerprint(ctx_, 1), std::vector<int64_t>{s1.id});  // never 0
  // Mtime and size equal those video() stored, so the analysis is current for version 1 and the
  // season leaves the list. Asking for version 2 makes the same record stale.
  ASSERT_TRUE(
      q_->upsert_segment_analysis(ctx_, dbl, "fingerprint", 1, "2026-01-01T00:00:00.000Z", 10));
  EXPECT_TRUE(q_->list_seasons_to_fingerprint(ctx_, 1)->empty());
  EXPECT_EQ(q_->list_seasons_to_fingerprint(ctx_, 2)->size(), 1u);
  EXPECT_EQ(q_->get_segment_analysis(ctx_, dbl, "fingerprint")->algo_version, 1);

  auto files = *q_->list_season_files_for_fingerprint(ctx_, s1.id);
  ASSERT_EQ(files.size(), 1u);  // the two-episode file once, under episode 1
  EXPECT_EQ(files[0].episode_number.to_int64(), 1);

  UpsertFingerprintParams fp;
  fp.media_file_id = dbl;
  fp.region = "intro";
  fp.algo_version = 1;
  fp.file_mtime = "m";
  fp.file_size = 10;
  fp.length_ms = 1000;
  fp.data = {1, 2, 3};
  ASSERT_TRUE(q_->upsert_fingerprint(ctx_, fp));
  // Overwriting the stamp makes a restamp visible; two real stamps taken this close together might
  // be equal.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE audio_fingerprints SET created_at = 'old'"));
  fp.data = {9};
  fp.silences = "[5]";
  ASSERT_TRUE(q_->upsert_fingerprint(ctx_, fp));
  auto got = *q_->get_fingerprint(ctx_, dbl, "intro");
  EXPECT_EQ(got.data, (Bytes{9}));
  EXPECT_EQ(got.silences, "[5]");
  EXPECT_NE(got.created_at, "old");
  // Fingerprints are kept per file and region, so the stored intro does not answer for credits.
  EXPECT_TRUE(q_->get_fingerprint(ctx_, dbl, "credits").error().is(kNoRows));
}

}  // namespace
}  // namespace vc::db
