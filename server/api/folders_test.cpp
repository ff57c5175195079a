#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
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
  static const std::set<Crossing> crossings = {};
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

// The packages below the API that frame/ may include: what a router,
// middleware, operations with codecs and schemas, and problem details need.
const std::map<std::string, std::string>& frame_layer_packages() {
  static const std::map<std::string, std::string> packages = {
      {"base", "errors, JSON, logging, the clock and text: every layer's vocabulary"},
      {"http", "requests, responses and the writers the router and middleware wrap"},
      {"auth", "the sign-in the middleware reads and the guards refuse by"},
      {"netguard", "the network facts of a request (client address, proxies, tailnet)"},
      {"crypto", "the request ids and tokens the middleware makes"},
      {"stallreset", "the middleware's reset of a stalled connection"},
      {"db", "the database errors problem details map (not found, busy, conflict)"},
      {"events", "the event stream's bus"},
  };
  return packages;
}

// Packages frame/ still reaches through records and helpers several areas
// share; each is to move to the package that owns it (or into an area), and
// then leaves this list. A new package in frame/ fails the test.
const std::map<std::string, std::string>& frame_domain_packages() {
  static const std::map<std::string, std::string> packages = {
      {"access", "the viewer a request carries and the limits checks on it"},
      {"activity", "the tracker's directive in the progress answer"},
      {"ai", "the AI status records and the failure status of an AI answer"},
      {"apps", "the answers of the integrations' outside apps"},
      {"catalogue", "the card and title records, and the viewing a request carries"},
      {"dvr", "the recording records and their error answers"},
      {"hwdevice", "the hardware-acceleration settings records"},
      {"integrations", "the request rights and the integrations' error answers"},
      {"library", "the folder records and the library rows several areas list"},
      {"lists", "who may see a list"},
      {"livetv", "the programme records and live TV's error answers"},
      {"metadata", "the match and title records"},
      {"parser", "the parsed-name records in the title records"},
      {"people", "the people records in the title records"},
      {"playback", "the start answers and live TV's error answers"},
      {"playstart", "the play start's refusals as answers"},
      {"probe", "the stream records in the title records"},
      {"scanner", "the scan state in the library records"},
      {"settings", "the setting switches and the sort-title edits"},
      {"sorting", "the sort-title edits"},
      {"trickplay", "the seek thumbnail settings and switches"},
      {"tuner", "live TV's tuner error answers"},
      {"upload", "the upload pacing and live TV's error answers"},
  };
  return packages;
}

TEST(Folders, TheFrameIncludesOnlyItsNamedPackages) {
  const fs::path frame = fs::path(testing::source_dir()) / "server" / "api" / "frame";
  const std::regex include(R"re(^\s*#\s*include\s*"([a-z0-9_]+)/)re");
  std::set<std::string> used;
  for (const auto& entry : fs::directory_iterator(frame)) {
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    if (entry.path().filename().string().ends_with("_test.cpp")) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string package = m[1].str();
      if (package == "api") continue;
      used.insert(package);
      EXPECT_TRUE(frame_layer_packages().contains(package) ||
                  frame_domain_packages().contains(package))
          << "frame/" << entry.path().filename().string() << " includes " << package
          << "/: frame/ holds the router, middleware, operations, codecs, schemas and problems; "
             "a domain helper goes to the package that owns it";
    }
  }
  for (const auto& [package, why] : frame_domain_packages())
    EXPECT_TRUE(used.contains(package)) << "frame/ no longer includes " << package << "/ (" << why
                                        << "): take it out of the frame's domain packages";
  for (const auto& [package, why] : frame_layer_packages())
    EXPECT_FALSE(frame_domain_packages().contains(package)) << package << " is named twice";
}

// An area past this many lines of its own (its files but the tests) is two
// areas; frame/ is the shared layer, not an area.
constexpr int kAreaLines = 3000;

TEST(Folders, AnAreaHoldsAtMostThreeThousandLinesOfItsOwn) {
  const fs::path root = fs::path(testing::source_dir()) / "server" / "api";
  std::map<std::string, int> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    if (entry.path().filename().string().ends_with("_test.cpp")) continue;
    if (entry.path().parent_path() == root) continue;
    const auto rel = fs::relative(entry.path(), root);
    const std::string folder = rel.begin()->string();
    if (folder == "frame" || folder == "testdata") continue;
    std::ifstream in(entry.path());
    std::string line;
    int& n = lines[folder];
    while (std::getline(in, line)) ++n;
  }
  ASSERT_TRUE(lines.contains("ai"));
  for (const auto& [folder, n] : lines) {
    SCOPED_TRACE(folder);
    EXPECT_LE(n, kAreaLines) << folder << "/ holds " << n << " lines of its own, past "
                             << kAreaLines << ": split it into two areas";
  }
}

}  // namespace
}  // namespace vc::api
