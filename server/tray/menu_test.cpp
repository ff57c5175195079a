/*
 * Checks the tray's texts from the outside: each test fills in a snapshot, builds a menu, tooltip,
 * label or JSON string from it, and compares the result with the exact words a person would see.
 * Two helpers do the reading: one flattens a menu into a list of texts, so that order and
 * separators are compared in one go, and the other finds an item by its command number, so that
 * its flags can be checked wherever it sits. The tests share no objects, but the label test sets
 * the time zone for the whole process.
 */
#include "tray/menu.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "tray/text_ui.h"

namespace vc::tray {
namespace {

// The status says v1 while the tests pass v3 in MenuFacts, so a header reading "VellumCast · v3"
// shows that the menu takes its version from the facts, not from the server's status.
Snapshot running_with(std::vector<Play> plays, std::vector<TranscodeSession> sessions = {}) {
  LocalStatus st{.version = "v1"};
  st.plays = std::move(plays);
  st.sessions = std::move(sessions);
  return {.state = State::Running, .port = 27587, .status = st};
}

// Only the top level is listed: a submenu shows up as its parent's text, and its own items must be
// looked up with item().
std::vector<std::string> texts(const Menu& m) {
  std::vector<std::string> out;
  for (const auto& i : m) out.push_back(i.separator ? "---" : i.text);
  return out;
}

// Looks at the top level and one level below it. Separators and parents of submenus are passed
// over, so a match is an item that can be chosen. The pointer leads into m, so the menu has to
// outlive it; nullptr means the menu does not offer that command.
const MenuItem* item(const Menu& m, int id) {
  for (const auto& i : m) {
    if (i.id == id && !i.separator && i.submenu.empty()) return &i;
    for (const auto& s : i.submenu)
      if (s.id == id) return &s;
  }
  return nullptr;
}

TEST(TrayMenu, AConflictOffersAnotherPortAndNoPagesOrStartOptions) {
  const Menu m = build_menu(
      {.snapshot = {.state = State::Conflict, .error = "in use", .port = 8080}, .version = "v3"});
  EXPECT_EQ(texts(m),
            (std::vector<std::string>{"VellumCast · v3", "Port 8080 is in use by another app",
                                      "---", "Use another port", "---", "Show logs",
                                      "Restart server", "---", "Quit VellumCast"}));
  // The position follows from the list above: header, label, separator, then the offer at index 3.
  EXPECT_EQ(m[3].id, kAnotherPort);
  EXPECT_FALSE(m[0].enabled);
  EXPECT_FALSE(m[1].enabled);
}

TEST(TrayMenu, SevenPlaysShowFiveAndAPointerToActivity) {
  std::vector<Play> plays;
  for (int i = 1; i <= 7; ++i)
    plays.push_back({.user = "ada", .title = "T" + std::to_string(i), .mode = "direct"});
  // Sessions are listed only when nothing plays.
  const Menu m =
      build_menu({.snapshot = running_with(plays, {{.encoder = "libx264"}}), .version = "v3"});
  // The five plays and the pointer line make six lines. T6, T7 and the libx264 session must be
  // missing, and comparing the whole list would show any of them.
  EXPECT_EQ(texts(m),
            (std::vector<std::string>{
                "VellumCast · v3", "Server running · port 27587", "---", "Open VellumCast", "---",
                "ada · T1 · direct", "ada · T2 · direct", "ada · T3 · direct", "ada · T4 · direct",
                "ada · T5 · direct", "More in Activity…", "Open Activity", "---",
                "When the server starts", "Show logs", "Restart server", "Check for updates…",
                "---", "Quit VellumCast"}));
  EXPECT_TRUE(item(m, kOpen)->enabled);
}

TEST(TrayMenu, StreamsAndIdleLinesAndSetup) {
  {
    // Index 5 is the first line of the activity block, after header, label, separator, "Open
    // VellumCast" and separator.
    const Menu m = build_menu({.snapshot = running_with({}, {{.encoder = "h264_vaapi"}})});
    EXPECT_EQ(texts(m)[5], "Streaming · h264_vaapi");
  }
  {
    Snapshot s = running_with({});
    s.status->setup_incomplete = true;
    const Menu m = build_menu({.snapshot = s});
    // The setup item takes index 3 and pushes what follows down by one, so the idle line is found
    // at 6 where the stream line above was at 5.
    EXPECT_EQ(texts(m)[3], "Finish setup…");
    EXPECT_EQ(texts(m)[6], "No streams playing");
  }
  {
    // Not running: nothing to open, no updates to check.
    const Menu m = build_menu({.snapshot = {.state = State::Failed, .port = 1}});
    // The two kinds of absence differ: the open item stays in the menu but greyed out, while the
    // activity and update items are left out altogether.
    EXPECT_FALSE(item(m, kOpen)->enabled);
    EXPECT_EQ(item(m, kOpenActivity), nullptr);
    EXPECT_EQ(item(m, kCheckUpdates), nullptr);
  }
}

TEST(TrayMenu, StartChoicesFollowTheLoginAndASwitch) {
  struct Case {
    const char* name;
    bool login, switching;
    bool open_checked, sign_in_checked, enabled, restart;
  };
  // The columns are login, switching, then what is expected: open checked, sign-in checked, both
  // enabled, restart offered. In the last row login is off, so "on open" keeps its check mark
  // although neither choice can be clicked during the switch.
  const Case cases[] = {
      {"on open", false, false, true, false, true, true},
      {"at sign-in", true, false, false, true, true, true},
      {"while switching", false, true, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s = running_with({});
    const Menu m = build_menu({.snapshot = s, .switching = c.switching, .login_enabled = c.login});
    EXPECT_EQ(item(m, kStartOnOpen)->checked, c.open_checked);
    EXPECT_EQ(item(m, kStartOnSignIn)->checked, c.sign_in_checked);
    EXPECT_EQ(item(m, kStartOnOpen)->enabled, c.enabled);
    EXPECT_EQ(item(m, kStartOnSignIn)->enabled, c.enabled);
    // service_backend stays false in these cases, and the choice is greyed out in each of them.
    EXPECT_FALSE(item(m, kStartBeforeSignIn)->enabled);
    EXPECT_EQ(item(m, kRestart) != nullptr, c.restart);
  }
}

TEST(TrayMenu, MenuTextCutsCodePointsAndKeepsAmpersands) {
  const std::string hundred(100, 'x');
  const std::string long_line(150, 'y');
  std::string accents;
  for (int i = 0; i < 120; ++i) accents += "é";
  struct Case {
    std::string in, out;
  };
  // The limit counts code points, not bytes. 100 characters pass unchanged, while 150 become 99
  // and the ellipsis. The 120 accented letters take two bytes each, so the cut has to fall after
  // byte 198; a cut after 99 bytes would split the fiftieth letter.
  const Case cases[] = {
      {"Tom & Jerry", "Tom & Jerry"},
      {"a\tb", "a b"},
      {hundred, hundred},
      {long_line, std::string(99, 'y') + "…"},
      {accents, accents.substr(0, 99 * 2) + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(menu_text(c.in), c.out);
  }
  const Menu m = build_menu(
      {.snapshot = running_with({{.user = "ada", .title = long_line, .mode = "direct"}})});
  // The finished line is cut, not the title alone. "ada · " uses 6 of the 99 characters kept, so
  // 93 of the title's remain and the mode at the end is lost.
  EXPECT_EQ(texts(m)[5], menu_text("ada · " + long_line + " · direct"));
}

TEST(TrayTooltip, CutAt127UnitsNeverInsideAPair) {
  const std::string prefix = "VellumCast · ";  // 13 units
  struct Case {
    std::string label;
    size_t bytes;
  };
  const std::string emoji = "\xF0\x9F\x8E\xAC";  // one code point, two units
  // Sizes are in bytes but the limit is in UTF-16 units, and the two differ at each "·", which is
  // one unit and two bytes. The prefix leaves 127 - 13 = 114 units for the label. With 112 letters
  // the pair ends exactly at 13 + 112 + 2 = 127 and stays, adding 4 bytes.
  const Case cases[] = {
      {"Server running · port 27587", prefix.size() + 28},
      {std::string(114, 'a'), prefix.size() + 114},
      {std::string(200, 'a'), prefix.size() + 114},
      // 113 units of a, then a pair that would end at 128: left out.
      {std::string(113, 'a') + emoji, prefix.size() + 113},
      {std::string(112, 'a') + emoji, prefix.size() + 112 + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label.size());
    const std::string t = tooltip_text(c.label);
    EXPECT_EQ(t.size(), c.bytes);
    EXPECT_TRUE(t.starts_with(prefix));
  }
}

TEST(TrayLabel, EveryStateInBothModes) {
  struct Case {
    Snapshot s;
    std::string want;
  };
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // The failure time is printed as local time, hence the zone fixed above. 16:07 gives 4:07 PM
  // with the minute padded to two digits, and 0:30 covers midnight, where the hour reads 12 and
  // not 0. Without failed_at the label ends before the time.
  const Case cases[] = {
      {{.state = State::Running, .port = 27587}, "Server running · port 27587"},
      {{.state = State::Running, .port = 9, .service = true}, "Service running · port 9"},
      {{.state = State::Stopped}, "Server stopped"},
      {{.state = State::Stopped, .service = true}, "Service stopped"},
      {{.state = State::Failed}, "Server failed — open logs for details"},
      {{.state = State::Failed, .service = true}, "Service failed"},
      {{.state = State::Failed,
        .service = true,
        .failed_at = Time::from_civil(2026, 1, 2, 16, 7, 0)},
       "Service failed at 4:07 PM"},
      {{.state = State::Failed,
        .service = true,
        .failed_at = Time::from_civil(2026, 1, 2, 0, 30, 0)},
       "Service failed at 12:30 AM"},
      {{.state = State::Conflict, .port = 80}, "Port 80 is in use by another app"},
      {{.state = State::Switching}, "Switching…"},
      {{.state = State::Starting}, "Server starting…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(label(c.s), c.want);
  }
}

TEST(TrayTextUi, MenuJsonShapes) {
  // One of each shape: an info line carries id 0 and is disabled, a separator is written as a
  // single key, and a parent has a text and a submenu but no id or flags of its own.
  Menu m = {
      MenuItem::info("VellumCast · v1"),
      MenuItem::line(),
      {.text = "When the server starts", .submenu = {{.id = 20, .text = "A", .checked = true}}}};
  EXPECT_EQ(menu_json(m),
            R"({"menu":[{"id":0,"text":"VellumCast · v1","enabled":false,"checked":false},)"
            R"({"separator":true},{"text":"When the server starts","submenu":[{"id":20,"text":"A",)"
            R"("enabled":true,"checked":true}]}]})");
}

}  // namespace
}  // namespace vc::tray

namespace vc::tray {
namespace {

TEST(TrayMenu, TheServiceMenuStartsStopsAndClosesOnlyTheIcon) {
  struct Case {
    std::string name;
    Snapshot snapshot;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"stopped",
       {.state = State::Stopped, .port = 27587, .service = true},
       {"VellumCast · v3", "", "It starts again with the system", "---", "Open VellumCast", "---",
        "When the server starts", "Show logs", "Start server", "---",
        "Close icon · server keeps running"}},
      {"failed, no longer restarted",
       {.state = State::Failed, .port = 27587, .service = true},
       {"VellumCast · v3", "", "The system stopped restarting it", "---", "---", "Show logs",
        "Restart server", "---", "Close icon · server keeps running"}},
      {"starting",
       {.state = State::Starting, .port = 27587, .service = true},
       {"VellumCast · v3", "", "---", "Open VellumCast", "---", "When the server starts",
        "Show logs", "Restart server", "Stop server", "---", "Close icon · server keeps running"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Menu m = build_menu({.snapshot = c.snapshot, .version = "v3", .service_backend = true});
    // The label's own words are the label's test; here its place counts.
    std::vector<std::string> want = c.want;
    // Fills the empty second entry, so rewording a label does not break this test.
    want[1] = label(c.snapshot);
    EXPECT_EQ(texts(m), want);
    // The failed case has no start choices at all, so the lookup may give nullptr there.
    if (const MenuItem* before = item(m, kStartBeforeSignIn)) {
      EXPECT_TRUE(before->checked);
      EXPECT_FALSE(item(m, kStartOnOpen)->checked);
    }
  }
  const Menu stopped =
      build_menu({.snapshot = {.state = State::Stopped, .service = true}, .service_backend = true});
  EXPECT_EQ(item(stopped, kStartServer)->id, kStartServer);
  EXPECT_EQ(item(stopped, kStopServer), nullptr);
}

TEST(TrayMenu, AServiceThatCannotReadFoldersOffersToGiveAccess) {
  struct Case {
    std::string name;
    std::vector<Folder> unreadable;
    bool service;
    std::string want;  // the item's text, "" for none
  };
  // A single folder is named by the last part of its path, even with a slash at the end; "/" has
  // no such part and is shown as it is. From two on, only the number is given, whether or not
  // writing is wanted.
  const Case cases[] = {
      {"one folder", {{.path = "/srv/media/Films/"}}, true, "Give access to the Films folder…"},
      {"two folders",
       {{.path = "/srv/a"}, {.path = "/srv/rec", .write = true}},
       true,
       "Give access to 2 folders…"},
      {"the root", {{.path = "/"}}, true, "Give access to the / folder…"},
      {"none", {}, true, ""},
      {"the user's own server", {{.path = "/srv/a"}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s = running_with({});
    s.service = c.service;
    s.status->unreadable_folders = c.unreadable;
    const Menu m = build_menu({.snapshot = s, .version = "v3", .service_backend = true});
    const MenuItem* give = item(m, kGiveAccess);
    if (c.want.empty()) {
      EXPECT_EQ(give, nullptr);
      continue;
    }
    ASSERT_NE(give, nullptr);
    EXPECT_EQ(give->text, c.want);
    EXPECT_TRUE(give->enabled);
    // It comes first in its block, before the pages.
    const auto t = texts(m);
    // The +1 makes this a check that the two items are neighbours, not merely in order.
    EXPECT_EQ(std::find(t.begin(), t.end(), c.want) + 1,
              std::find(t.begin(), t.end(), "Open VellumCast"));
  }
  // A failed service shows no pages, so no access item either.
  Snapshot failed{.state = State::Failed, .status = LocalStatus{}, .service = true};
  failed.status->unreadable_folders = {{.path = "/srv/a"}};
  EXPECT_EQ(item(build_menu({.snapshot = failed}), kGiveAccess), nullptr);
}

}  // namespace
}  // namespace vc::tray
