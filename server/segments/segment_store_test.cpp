/*
 * Runs replace_segments and segments_analysed against a test catalogue database. The fixture adds
 * one file; row writes segments with plain SQL, so a test can set up any source and state without
 * the store, and rows reads them back as short strings to compare.
 */
#include "segments/segment_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/catalogue_test_db.h"

namespace vc::segments {
namespace {

class SegmentStore : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    const int64_t lib = library("tv", "/shows");
    // Only the id comes from the database. The mtime and size are set here, as the store compares
    // them with the recorded analysis.
    file_ = {.id = file(lib, "/shows/a.mkv").id, .mtime = "2026-01-01T00:00:00.000Z", .size = 100};
  }
  // Returns void because ASSERT_TRUE can only be used in such a function; rows returns a value and
  // so uses EXPECT_TRUE.
  void row(std::string_view kind, int64_t start, std::string_view source, std::string_view state) {
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO media_segments (media_file_id, kind, start_ms, end_ms, "
                         "source, state) VALUES (?, ?, ?, ?, ?, ?)",
                         file_.id, kind, start, start + 60'000, source, state)
                    .has_value());
  }
  // "kind start source state" of every row, by start then id.
  std::vector<std::string> rows() {
    auto all = q_->list_file_segments(ctx_, file_.id);
    EXPECT_TRUE(all.has_value());
    std::vector<std::string> out;
    for (const auto& r : *all)
      out.push_back(fmt::format("{} {} {} {}{}", r.kind, r.start_ms, r.source, r.state,
                                r.end_ms ? "" : " to-end"));
    return out;
  }
  FileVersion file_;
};

TEST_F(SegmentStore, AHiddenSegmentStaysHiddenWithin3000MsEitherWay) {
  // Hidden under another source than the one replaced below, so the test also shows that hiding
  // works across sources.
  row("intro", 10'000, "manual", "suppressed");
  struct Case {
    int64_t start;
    bool inserted;
  };
  // 13,000 and 7,000 lie exactly 3000 ms away and stay hidden; 13,001 and 6,999 are one further
  // and go in.
  const Case cases[] = {
      {12'500, false}, {13'000, false}, {13'001, true}, {7'000, false}, {6'999, true}};
  // Each round's replace deletes the fingerprint rows of the round before, so no cleanup is
  // needed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const playback::Segment found{.kind = "intro", .start_ms = c.start, .end_ms = 0};
    const playback::Segment recap{.kind = "recap", .start_ms = c.start, .end_ms = 90'000};
    ASSERT_TRUE(
        replace_segments(ctx_, pool_.get(), *q_, file_, "fingerprint", std::vector{found, recap}, 1)
            .has_value());
    std::vector<std::string> want{"intro 10000 manual suppressed"};
    if (c.inserted) want.push_back(fmt::format("intro {} fingerprint active to-end", c.start));
    want.push_back(fmt::format("recap {} fingerprint active", c.start));  // another kind
    // Whether the new rows start before or after the hidden intro depends on the case, so both
    // lists are sorted as text.
    std::sort(want.begin(), want.end());
    auto got = rows();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(SegmentStore, ReplaceTouchesOnlyItsSourcesActiveRowsAndRecordsTheAnalysis) {
  row("intro", 0, "manual", "active");
  row("credits", 3'000'000, "fingerprint", "active");
  row("preview", 3'500'000, "chapter", "active");
  row("recap", 100'000, "chapter", "suppressed");
  EXPECT_FALSE(segments_analysed(ctx_, *q_, file_, kChapterSource, 1));
  // With an empty set only the delete and the record are at work: the active chapter preview goes,
  // the suppressed chapter recap stays.
  ASSERT_TRUE(replace_segments(ctx_, pool_.get(), *q_, file_, kChapterSource, {}, 1).has_value());
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"intro 0 manual active", "recap 100000 chapter suppressed",
                                      "credits 3000000 fingerprint active"}));

  struct Case {
    const char* name;
    FileVersion version;
    int64_t algo;
    bool want;
  };
  // Each refused case changes a single input from the recorded analysis, so every comparison is
  // tested on its own.
  const Case cases[] = {
      {"the same version", file_, 1, true},
      {"another mtime", {file_.id, "2026-02-01T00:00:00.000Z", file_.size}, 1, false},
      {"another size", {file_.id, file_.mtime, 101}, 1, false},
      {"another algorithm", file_, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segments_analysed(ctx_, *q_, c.version, kChapterSource, c.algo), c.want);
  }
  // The analysis recorded for chapters does not count for another source.
  EXPECT_FALSE(segments_analysed(ctx_, *q_, file_, "fingerprint", 1));
}

TEST_F(SegmentStore, AFailedReplaceLeavesTheRowsAsTheyWere) {
  row("intro", 0, "chapter", "active");
  // The insert fails after the old intro has been deleted, so finding that row again shows the
  // rollback.
  const playback::Segment bad{.kind = "opening", .start_ms = 5000};  // the table refuses the kind
  EXPECT_FALSE(replace_segments(ctx_, pool_.get(), *q_, file_, kChapterSource, std::vector{bad}, 1)
                   .has_value());
  EXPECT_EQ(rows(), (std::vector<std::string>{"intro 0 chapter active"}));
  EXPECT_FALSE(segments_analysed(ctx_, *q_, file_, kChapterSource, 1));
}

}  // namespace
}  // namespace vc::segments
