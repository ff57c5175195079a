/*
 * Checks how recordings get their paths and what the guards around those files refuse. The string
 * helpers are tested alone with tables of input and result. The tests on DvrPaths need a migrated
 * database and a real library root on disk, because a name can be taken by a file or by a
 * recording row, and because the guards look at real folders and links. Expected paths are written
 * relative to the root and joined by in_root.
 */
#include "dvr/naming.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "db/catalogue_test_db.h"
#include "db/queries.h"
#include "testing/testing.h"

namespace vc::dvr {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, so a test can name a deep path directly. The stream is a
// temporary that closes at the end of its statement, so the bytes can be read back as soon as this
// returns. An existing file is emptied and rewritten.
void write_file(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected bytes fails
// instead of throwing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DvrNaming, CleanNameTable) {
  // A 200-byte title whose 150th byte falls inside a three-byte character.
  const std::string long_title = std::string(148, 'a') + "\xE2\x82\xAC" + std::string(49, 'b');
  // Device names are matched without regard to case on the part before the first dot:
  // com1.backstage gets the suffix, Console.log does not. Each forbidden character becomes one
  // dash, and the two bytes C2 85 are one control character, so they give a single dash. In the
  // long title the three-byte character fills bytes 149 to 151, so the limit of 150 falls back to
  // the 148 letters before it.
  const struct {
    std::string_view title;
    std::string want;
  } cases[] = {
      {" . .. . ", "Recording"},
      {"", "Recording"},
      {"..Hidden", "Hidden"},
      {"_Private_", "Private_"},
      {"A/B: C?", "A-B- C-"},
      {"tab\there", "tab-here"},
      {"bell\x07", "bell-"},
      {"c1\xC2\x85mark", "c1-mark"},
      {"COM1", "COM1 (TV)"},
      {"com1.backstage", "com1.backstage (TV)"},
      {"Nul.Point", "Nul.Point (TV)"},
      {"Con", "Con (TV)"},
      {"COM0", "COM0"},
      {"LPT0", "LPT0"},
      {"Console.log", "Console.log"},
      {"CONSOLE", "CONSOLE"},
      {"Cafe\xCC\x81", "Caf\xC3\xA9"},  // composed
      {long_title, std::string(148, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(clean_name(c.title), c.want);
  }
}

// "ab", the euro sign and "c" take 2 + 3 + 1 = 6 bytes. A limit of 4 lands inside the euro sign
// and drops it whole, while 5 just keeps it. A first character wider than the limit leaves an
// empty string, so a caller must be ready for one.
TEST(DvrNaming, CapBytesNeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";
  const struct {
    std::string text;
    size_t limit;
    std::string want;
  } cases[] = {
      {"abc. ", 5, "abc. "},  // within the limit: untouched, not trimmed
      {"abc. x", 5, "abc"},   // cut, then the trailing dot and space go
      {"ab" + euro + "c", 4, "ab"}, {"ab" + euro + "c", 5, "ab" + euro},
      {"ab" + euro, 2, "ab"},       {euro, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " @" + std::to_string(c.limit));
    EXPECT_EQ(cap_bytes(c.text, c.limit), c.want);
  }
}

TEST(DvrNaming, ReadableFolderAndCaseOfExistingFolders) {
  // A name the scanner would skip gets the id tag when there is a tmdb id and " (TV)" when the id
  // is 0; other names pass unchanged.
  EXPECT_EQ(readable_folder("Trailers", 1234), "Trailers [tmdbid-1234]");
  EXPECT_EQ(readable_folder("Trailers", 0), "Trailers (TV)");
  EXPECT_EQ(readable_folder("Harbour Lights", 0), "Harbour Lights");
  vc::testing::TempDir dir;
  fs::create_directories(fs::path(dir.path()) / "harbour lights");
  // Matches "Late News" but for case, yet must not lend its spelling, since only a folder can hold
  // the recording.
  write_file(dir.file("late news"), "a file, not a folder");
  EXPECT_EQ(on_disk(dir.path(), "Harbour Lights"), "harbour lights");
  EXPECT_EQ(on_disk(dir.path(), "Late News"), "Late News");
  // A parent that does not exist yet is no error: the name comes back as given, which lets a path
  // be built before its folders are made.
  EXPECT_EQ(on_disk(dir.file("nowhere"), "Late News"), "Late News");
}

class DvrPaths : public db::testing::MigratedDb {
 protected:
  void SetUp() override {
    MigratedDb::SetUp();
    // The root sits one level below the temporary folder, so the paths that climb out in
    // FolderGuard still point inside that folder.
    root_ = (fs::path(dir_.path()) / "TV").string();
    fs::create_directories(root_);
  }
  // Without a programme id or a kind, the path is built from the title and the start's date and
  // time: "Late News - 2026-03-05 22.00".
  Record manual_news() {
    Record r;
    r.rec.title = "Late News";
    r.rec.start = Time::from_civil(2026, 3, 5, 22, 0);
    r.rec.end = Time::from_civil(2026, 3, 5, 22, 30);
    return r;
  }
  // Joins without normalising, so ".." components reach the code under test as written. An
  // absolute rel would replace the root altogether, so pass relative paths only.
  std::string in_root(std::string_view rel) { return (fs::path(root_) / rel).string(); }

  std::string root_;
};

TEST_F(DvrPaths, NewRecordingPathsByKind) {
  Record movie;
  movie.rec.title = "Blue Harbour";
  movie.x.kind = "movie";
  movie.x.air_date = "1998-05-01";
  Record episode;
  episode.rec.title = "Harbour Lights";
  episode.rec.programme_id = "p1";
  episode.rec.season = 3;
  episode.rec.episode = 7;
  episode.rec.episode_title = "Low Tide";
  // Still carries season 3, but without an episode number the path has neither a season folder nor
  // an SxxExx part; the air date takes their place.
  Record dated = episode;
  dated.rec.episode.reset();  // a season without an episode number: the date form
  dated.x.air_date = "2026-03-01";
  // With no air date the start supplies the date. The time of day is left out here, unlike in
  // manual_news, which has no programme id.
  Record trailers;
  trailers.rec.title = "Trailers";
  trailers.rec.programme_id = "p2";
  trailers.rec.start = Time::from_civil(2026, 3, 5, 9, 5);
  trailers.x.tmdb_id = 1234;
  Record no_id = trailers;
  no_id.x.tmdb_id = 0;
  // "98" is too short to give a year, so the bare title is left as the file name, and that one
  // needs " (Recording)" to be picked up by the scanner.
  Record no_year = movie;
  no_year.rec.title = "The Trailer";
  no_year.x.air_date = "98";
  Record sample = movie;
  sample.rec.title = "Sample";
  sample.x.air_date = "";
  const struct {
    std::string_view what;
    Record r;
    std::string want;
  } cases[] = {
      {"movie", movie, "Blue Harbour (1998)/Blue Harbour (1998).ts"},
      {"episode", episode, "Harbour Lights/Season 03/Harbour Lights - S03E07 - Low Tide.ts"},
      {"dated", dated, "Harbour Lights/Harbour Lights - 2026-03-01 - Low Tide.ts"},
      {"by channel and time", manual_news(), "Late News/Late News - 2026-03-05 22.00.ts"},
      {"skipped folder with id", trailers, "Trailers [tmdbid-1234]/Trailers - 2026-03-05.ts"},
      {"skipped folder", no_id, "Trailers (TV)/Trailers - 2026-03-05.ts"},
      {"skipped file", no_year, "The Trailer/The Trailer (Recording).ts"},
      {"skipped twice", sample, "Sample (TV)/Recording - Sample (Recording).ts"},
  };
  // No file or row exists during this test, so no result carries a clash number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = recording_path(ctx_, *q_, root_, c.r);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(*p, in_root(c.want));
  }
}

TEST_F(DvrPaths, ATakenNameGetsTheNextClashNumber) {
  const std::string first = in_root("Late News/Late News - 2026-03-05 22.00.ts");
  const std::string second = in_root("Late News/Late News - 2026-03-05 22.00 (2).ts");
  // Each case leaves exactly one claim on the first path, and any one of them is enough to move
  // the new recording on to " (2)".
  const struct {
    std::string_view what;
    std::string file;  // made on disk; empty for none
    bool row = false;  // a recording row holds the first path
  } cases[] = {
      {"final file", first, false},
      {"working file only", partial_path_of(first), false},
      {"a row only", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the files and rows of the previous case; otherwise an earlier claim could hide that
    // the current one is not noticed.
    fs::remove_all(in_root("Late News"));
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM live_tv_recordings").has_value());
    if (!c.file.empty()) write_file(c.file, "x");
    if (c.row) {
      Record held = manual_news();
      held.rec.id = "held";
      // A failed recording still holds its path: the row counts whatever its state and with no
      // file on disk.
      held.rec.state = "failed";
      held.x.path = first;
      auto put = q_->put_dvr_recording(ctx_, row_of(held, 1));
      ASSERT_TRUE(put.has_value()) << put.error().message();
    }
    auto p = recording_path(ctx_, *q_, root_, manual_news());
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(*p, second);
  }
}

TEST_F(DvrPaths, FolderGuard) {
  fs::create_directories(in_root("Show/Season 01"));
  fs::create_directories(in_root("Other"));
  // The link's target lies inside the root and is still refused, because a linked folder is turned
  // down wherever it leads.
  fs::create_directory_symlink(in_root("Other"), in_root("Show/Season 02"));
  write_file(in_root("Plain"), "not a folder");
  // The guard looks at the folders above the file, not at the file: x.ts does not exist in the
  // accepted cases. The root itself is refused because the file must lie strictly inside it.
  const struct {
    std::string_view what;
    std::string file;
    bool create;
    bool refused;  // kInvalidRecordingRequest; else success
  } cases[] = {
      {"inside", in_root("Show/Season 01/x.ts"), false, false},
      {"directly in the root", in_root("x.ts"), false, false},
      {"climbs out", in_root("../escape.ts"), false, true},
      {"climbs out midway", in_root("a/../../x.ts"), true, true},
      {"the root itself", root_, false, true},
      {"relative", "Show/x.ts", false, true},
      {"symlinked season folder", in_root("Show/Season 02/x.ts"), false, true},
      {"through a file", in_root("Plain/x.ts"), true, true},
      {"made as needed", in_root("New Show/Season 04/x.ts"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = safe_parent(root_, c.file, c.create);
    if (c.refused) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().is(kInvalidRecordingRequest)) << st.error().message();
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    }
  }
  // Both missing levels, "New Show" and "Season 04", were made by one call.
  struct stat made {};
  ASSERT_EQ(::lstat(in_root("New Show/Season 04").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0755u);
  // The path that climbs out midway was tried with create set, so it must be refused before its
  // first folder is made.
  EXPECT_FALSE(fs::exists(in_root("a")));
  // Without create a missing folder is the file system's "does not exist".
  auto gone = safe_parent(root_, in_root("Nobody/x.ts"), false);
  ASSERT_FALSE(gone.has_value());
  // Callers tell a vanished folder from a refused path by this, so it must not be reported as
  // kInvalidRecordingRequest.
  EXPECT_TRUE(missing(gone.error()));
  EXPECT_FALSE(fs::exists(in_root("Nobody")));
}

TEST_F(DvrPaths, MoveNeverReplacesAFile) {
  const std::string from = in_root(".a.ts.partial"), to = in_root("a.ts");
  write_file(from, "recorded");
  write_file(to, "someone else's");
  auto st = publish_file(from, to);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().sys_errno(), EEXIST);
  // After a refused move both files keep their content, so the recorded bytes can still be
  // published under another name.
  EXPECT_EQ(read_file(to), "someone else's");
  EXPECT_EQ(read_file(from), "recorded");
  fs::remove(to);
  // The same call succeeds once the target is gone, and the working name disappears with it.
  ASSERT_TRUE(publish_file(from, to).has_value());
  EXPECT_EQ(read_file(to), "recorded");
  EXPECT_FALSE(fs::exists(from));
}

TEST_F(DvrPaths, OwnershipCheck) {
  // The check finds the root through the record's library_id, so the library must have a row with
  // this root.
  auto lib = q_->create_library(ctx_, "tv", "TV", root_);
  ASSERT_TRUE(lib.has_value());
  const std::string file = in_root("Show/a.ts");
  write_file(file, "12345");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Nanoseconds since the epoch, widened to 64 bits before multiplying: 5 s and 20 ns give
  // 5,000,000,020. At this precision a difference of 1 ns, as in other_time, is enough for a
  // refusal.
  const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  fs::create_directories(in_root("Show/folder.ts"));
  // Points at the genuine file and is refused all the same, since the entry itself must be a
  // regular file.
  fs::create_symlink(file, in_root("Show/link.ts"));
  Record r;
  r.x.library_id = lib->id;
  r.rec.bytes = 5;
  r.x.file_mtime_nano = mtime;
  Record other_size = r;
  other_size.rec.bytes = 6;
  Record other_time = r;
  other_time.x.file_mtime_nano = mtime + 1;
  // Copied from other_size with the size put back to 5, so it differs from r only in the time of
  // 0, which stands for not recorded and skips that comparison.
  Record no_time = other_size;
  no_time.rec.bytes = 5;
  no_time.x.file_mtime_nano = 0;
  // The folder and the link are tried unsealed, so their refusal comes from what they are and not
  // from a size or time that differs.
  const struct {
    std::string_view what;
    std::string path;
    bool seal;
    Record r;
    std::string want;  // "ok", "refused" or "missing"
  } cases[] = {
      {"sealed", file, true, r, "ok"},
      {"no time recorded", file, true, no_time, "ok"},
      {"other size", file, true, other_size, "refused"},
      {"other size, unsealed", file, false, other_size, "ok"},
      {"touched", file, true, other_time, "refused"},
      {"a folder", in_root("Show/folder.ts"), false, r, "refused"},
      {"a link", in_root("Show/link.ts"), false, r, "refused"},
      {"gone", in_root("Show/b.ts"), true, r, "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = validate_owned(ctx_, *q_, c.path, c.seal, c.r);
    if (c.want == "ok") {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(
          c.want == "missing" ? missing(got.error()) : got.error().is(kInvalidRecordingRequest),
          true)
          << got.error().message();
    }
  }
}

}  // namespace
}  // namespace vc::dvr
