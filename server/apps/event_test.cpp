/*
 * Runs webhook bodies through decode_event and compares the paths that the decoded event reports
 * with an expected list. A table covers the event types in one loop; direct checks after it cover
 * a delete that names no title and a body that is not JSON.
 */
#include "apps/event.h"

#include <gtest/gtest.h>

namespace vc::apps {
namespace {

TEST(Event, PathsByType) {
  struct Case {
    const char* name;
    std::string body;
    // Order counts here, because the vectors are compared element by element: the new file has to
    // come before the files it replaced. An empty list means the event must still decode but yield
    // no path.
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"download: file, then replaced files",
       R"({"eventType":"Download","movie":{"folderPath":"/m/Heat"},
           "movieFile":{"path":"/m/Heat/Heat.mkv"},
           "deletedFiles":[{"path":"/m/Heat/old1.mkv"},{"path":"/m/Heat/old2.mkv"}]})",
       {"/m/Heat/Heat.mkv", "/m/Heat/old1.mkv", "/m/Heat/old2.mkv"}},
      {"download of episodes, keys in other case",
       R"({"EventType":"Download","series":{"path":"/tv/Lost"},
           "episodeFile":{"Path":"/tv/Lost/S01/e1.mkv"},
           "episodeFiles":[{"path":""},{"path":"/tv/Lost/S01/e2.mkv"}]})",
       {"/tv/Lost/S01/e1.mkv", "/tv/Lost/S01/e2.mkv"}},
      {"download without a file path",
       R"({"eventType":"Download","movie":{"folderPath":"/m/Heat"}})",
       {"/m/Heat"}},
      {"rename: the series wins over the movie",
       R"({"eventType":"Rename","series":{"path":"/tv/Lost"},"movie":{"folderPath":"/m/Heat"}})",
       {"/tv/Lost"}},
      {"title deleted with files",
       R"({"eventType":"MovieDelete","movie":{"folderPath":"/m/Heat"},"deletedFiles":true})",
       {"/m/Heat"}},
      {"title deleted without files",
       R"({"eventType":"MovieDelete","movie":{"folderPath":"/m/Heat"},"deletedFiles":false})",
       {}},
      {"series deleted, deletedFiles odd",
       R"({"eventType":"SeriesDelete","series":{"path":"/tv/Lost"},"deletedFiles":"yes"})",
       {}},
      {"episode file deleted",
       R"({"eventType":"EpisodeFileDelete","series":{"path":"/tv/Lost"},
           "episodeFile":{"path":"/tv/Lost/S01/e1.mkv"}})",
       {"/tv/Lost/S01/e1.mkv"}},
      {"movie file deleted with an empty path",
       R"({"eventType":"MovieFileDelete","movie":{"folderPath":"/m/Heat"},"movieFile":{"path":""}})",
       {}},
      {"grab", R"({"eventType":"Grab","movie":{"folderPath":"/m/Heat"}})", {}},
      {"test", R"({"eventType":"Test","movie":{"folderPath":"C:\\testpath"}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = decode_event(c.body);
    // ASSERT_TRUE ends the whole test here, since e must not be dereferenced after a failed
    // decode. A mismatch in EXPECT_EQ lets the loop go on to the next case.
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->paths(), c.paths);
  }
  // With no movie object in the body, the flag must still be read and the path must come back
  // empty.
  auto deleted = decode_event(R"({"eventType":"MovieDelete","deletedFiles":true})");
  EXPECT_TRUE(deleted->files_deleted());
  EXPECT_EQ(deleted->item_path(), "");
  EXPECT_FALSE(decode_event("not json"));
}

}  // namespace
}  // namespace vc::apps
