#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "testing/testing.h"

namespace vc::api {
namespace {

namespace fs = std::filesystem;

// The API's folders: frame/ stands alone; every other folder is one area
// family and includes frame/ and packages below the API, never another
// area; the files at the root assemble the areas and may include anything.
// A test in any folder may use the root's frames for tests.
const std::set<std::string>& test_frames() {
  static const std::set<std::string> headers = {
      "frame.h",           "people_fixture.h",       "sign_in_link.h",
      "signed_in_frame.h", "snapshot_test_frames.h", "testing_frame.h",
      "testing_http.h",
  };
  return headers;
}

// Crossings between areas that are still there: each is a helper or record
// one area owns and another calls. Moving the helper to frame/ (or below
// the API) removes its line here; a new crossing fails the test.
using Crossing = std::pair<std::string, std::string>;
const std::set<Crossing>& known_crossings() {
  static const std::set<Crossing> crossings = {
      {"ai/ai_ask.cpp", "browse/search_routes.h"},
      {"ai/ai_recap.cpp", "watch/watch_routes.h"},
      {"ai/ai_scene.cpp", "browse/browse_routes.h"},
      {"ai/ai_tonight.cpp", "integrations/requests_routes.h"},
      {"ai/ai_viewing.cpp", "integrations/requests_routes.h"},
      {"browse/browse_routes.cpp", "integrations/requests_routes.h"},
      {"browse/collection_routes.cpp", "integrations/requests_routes.h"},
      {"library/file_routes.cpp", "browse/browse_routes.h"},
      {"livetv/live_tv_session_routes.cpp", "playback/session_media.h"},
      {"livetv/live_tv_session_routes_test.cpp", "dvr/recordings_off.h"},
      {"livetv/live_tv_session_routes_test.cpp", "playback/playback_routes.h"},
      {"offline/offline_routes.cpp", "watch/watch_routes.h"},
      {"offline/offline_routes.h", "playback/session_media.h"},
      {"offline/offline_status.h", "playback/session_media.h"},
      {"offline/offline_sync.cpp", "watch/watch_routes.h"},
      {"playback/local_status_route_test.cpp", "dvr/recordings_off.h"},
      {"playback/local_status_route_test.cpp", "livetv/tuners_off.h"},
      {"playback/playback_routes_test.cpp", "watch/watch_routes.h"},
      {"playback/recording_playback_records.h", "watch/watch_routes.h"},
      {"playback/show_track_routes.cpp", "watch/watch_routes.h"},
  };
  return crossings;
}

// The folder of an included "api/..." path ("" for the root's own files).
std::string folder_of(const std::string& included) {
  const auto slash = included.find('/');
  return slash == std::string::npos ? std::string() : included.substr(0, slash);
}

TEST(Folders, AreasIncludeTheFrameAndNeverEachOther) {
  const fs::path root = fs::path(testing::source_dir()) / "server" / "api";
  const std::regex include(R"re(^\s*#\s*include\s*"api/([a-z0-9_/]+\.h)")re");
  std::set<Crossing> seen;
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    const auto rel = fs::relative(entry.path(), root);
    if (rel.begin()->string() == "testdata") continue;
    // The root assembles every area.
    if (entry.path().parent_path() == root) continue;
    const std::string folder = rel.begin()->string();
    const bool is_test = entry.path().filename().string().ends_with("_test.cpp");
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string included = m[1].str();
      const std::string to = folder_of(included);
      if (to == folder || to == "frame") continue;
      if (to.empty() && is_test && test_frames().contains(included)) continue;
      const Crossing crossing{rel.string(), included};
      if (folder != "frame" && known_crossings().contains(crossing)) {
        seen.insert(crossing);
        continue;
      }
      ADD_FAILURE() << rel.string() << " includes api/" << included << ": "
                    << (folder == "frame" ? "frame/ includes only frame/"
                                          : "an area includes frame/, never another area");
    }
  }
  EXPECT_GT(files, 0);
  for (const auto& c : known_crossings())
    EXPECT_TRUE(seen.contains(c)) << c.first << " no longer includes api/" << c.second
                                  << ": take it out of the known crossings";
}

}  // namespace
}  // namespace vc::api
