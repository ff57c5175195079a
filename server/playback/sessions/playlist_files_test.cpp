/*
 * Runs the playlist file functions on real files in temporary folders, with the test playing
 * FFmpeg's part by writing the playlists itself. Folder listings and existence checks show which
 * names each step frees, fills or leaves behind. FakeEvent stands in for the event state: a test
 * sets its answer and reads back the playlists it was shown.
 */
#include "playback/sessions/playlist_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/path.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

namespace fs = std::filesystem;

// Sorted because directory_iterator gives no order; an empty list proves that neither the playlist
// nor a snapshot is left.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class FakeEvent final : public PlaylistObserver {
 public:
  bool append_unread() override { return unread; }
  void true_durations(std::string&) override {}
  void observe_playlist(std::string_view p) override { seen.emplace_back(p); }
  bool unread = false;
  std::vector<std::string> seen;
};

TEST(PlaylistSnapshot, RenamesThenDeletes) {
  testing::TempDir dir;
  std::string p = dir.file("index.m3u8");
  ASSERT_TRUE(io::write_file_atomic(p, "#EXTM3U\n"));
  auto snap = open_playlist(p);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_FALSE(fs::exists(p));  // the name is free for FFmpeg's next playlist
  std::string base(path::base(snap->path()));
  ASSERT_EQ(base.size(), std::string("index.m3u8.snapshot-").size() + 16);
  EXPECT_TRUE(base.starts_with("index.m3u8.snapshot-"));
  // 20 is the length of "index.m3u8.snapshot-", so the search covers just the 16 hex digits made
  // from 8 random bytes.
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef", 20), std::string::npos);
  auto bytes = io::read_all(*snap);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "#EXTM3U\n");
  EXPECT_TRUE(snap->close());
  EXPECT_TRUE(names(dir.path()).empty());

  // The first open moved the playlist away and close() deleted the snapshot, so the rename now has
  // nothing to move.
  auto missing = open_playlist(p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST(PlaylistCache, ServesTheCachedCopyWhileTheNameIsFree) {
  testing::TempDir dir;
  PlaylistCache cache;
  // With no file and an empty cache there is nothing to fall back on, so the not-found error comes
  // through.
  auto none = cache.read(dir.path(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::NotFound);

  ASSERT_TRUE(io::write_file_atomic(dir.file("index.m3u8"), "one"));
  FakeEvent event;
  auto first = cache.read(dir.path(), &event);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "one");
  EXPECT_TRUE(names(dir.path()).empty());  // no snapshot left behind
  // The first read took the file away, so this one finds no playlist and returns the cached "one".
  auto second = cache.read(dir.path(), &event);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "one");

  ASSERT_TRUE(io::write_file_atomic(dir.file("index.m3u8"), "two"));
  auto third = cache.read(dir.path(), &event);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, "two");

  // While the file is the one prepared for FFmpeg's next append, the file
  // is left alone.
  ASSERT_TRUE(io::write_file_atomic(dir.file("index.m3u8"), "prepared"));
  // The cache holds "two" at this point, which append_unread() needs to have an effect: with an
  // empty cache the file would be read all the same.
  event.unread = true;
  auto fourth = cache.read(dir.path(), &event);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(*fourth, "two");
  EXPECT_TRUE(fs::exists(dir.file("index.m3u8")));
  // The observer is shown a playlist once for each read it was passed to, the two answered from
  // the cache included.
  EXPECT_EQ(event.seen, (std::vector<std::string>{"one", "one", "two", "two"}));
}

TEST(FinishPlaylist, Cases) {
  struct Case {
    std::string name;
    std::optional<std::string> tmp;  // none: no temporary file
    bool ok;
    bool published;
  };
  // Without its line feed the third row's last 16 bytes are "s", a line feed and the tag, so they
  // differ from the end list by one position. The fourth row has 8 bytes, too few to hold it.
  const Case cases[] = {
      {"complete playlist", "#EXTM3U\n#EXTINF:2.0,\nr0-00000.m4s\n#EXT-X-ENDLIST\n", true, true},
      {"no temporary file", std::nullopt, true, false},
      {"end list without its line feed", "#EXTM3U\n#EXTINF:2.0,\nr0-00000.m4s\n#EXT-X-ENDLIST",
       false, false},
      {"shorter than the end list", "#EXTM3U\n", false, false},
      {"still growing", "#EXTM3U\n#EXTINF:2.0,\nr0-00000.m4s\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string p = dir.file("r0.m3u8");
    if (c.tmp) {
      ASSERT_TRUE(io::write_file_atomic(p + ".tmp", *c.tmp));
    }
    Status st = finish_playlist(p);
    // A missing temporary file counts as success though nothing is published, so the result and
    // the published file are checked apart.
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "unfinished HLS playlist r0.m3u8.tmp");
      // A refused playlist stays under its temporary name, so a later call can still put it in
      // place once it is complete.
      EXPECT_TRUE(fs::exists(p + ".tmp"));
    }
    EXPECT_EQ(fs::exists(p), c.published);
    if (c.published) {
      auto bytes = io::read_file(p);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(*bytes, *c.tmp);
    }
  }
}

}  // namespace
}  // namespace vc::playback
