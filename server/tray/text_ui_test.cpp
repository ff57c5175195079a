/*
 * Checks the text layer from end to end through a pipe and a memory stream, and then the two
 * helpers that start other programs. Recorder notes the events that commands lead to, while the
 * stream collects the lines printed, so one script of commands tests both directions. The helper
 * tests run small shell scripts in a temporary folder in place of the real programs and read back
 * the arguments they were given.
 */
#include "tray/text_ui.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdio>
#include <future>

#include "base/io.h"
#include "testing/testing.h"
#include "tray/desktop_open.h"
#include "tray/power.h"

namespace vc::tray {
namespace {

// Keeps events in the order they came. Ticks are only counted, since how many fall within a run
// depends on timing and would make the list unsteady.
class Recorder final : public UiEvents {
 public:
  explicit Recorder(TextUi& ui) : ui_(ui) {}
  void tick() override { ++ticks; }
  Menu menu() override {
    events.push_back("menu");
    // One item of each kind the commands need: an info line, an enabled entry, a disabled one, and
    // an entry reachable only through a submenu.
    return {MenuItem::info("VellumCast · v1"),
            {.id = 5, .text = "Show logs"},
            {.id = 6, .text = "Restart server", .enabled = false},
            {.text = "When the server starts", .submenu = {{.id = 21, .text = "When I sign in"}}}};
  }
  void choose(int id) override { events.push_back("choose " + std::to_string(id)); }
  void select() override { events.push_back("select"); }
  void balloon_click() override { events.push_back("balloon-click"); }
  void close() override {
    events.push_back("close");
    // Ends the loop; without it run would go on after the input is closed.
    ui_.quit();
  }
  void end_session() override { events.push_back("end-session"); }
  void panel_restarted() override { events.push_back("taskbar"); }
  std::vector<std::string> events;
  int ticks = 0;

 private:
  TextUi& ui_;
};

TEST(TrayTextUi, CommandsInJsonLinesOut) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  io::Fd in_r(in[0]), in_w(in[1]);
  char* out_buf = nullptr;
  size_t out_len = 0;
  // The stream sets out_buf and out_len when it is flushed or closed, so they are read after
  // fclose, and the buffer is then the test's to free.
  std::FILE* out = ::open_memstream(&out_buf, &out_len);
  ASSERT_NE(out, nullptr);
  {
    TextUi ui(in_r.get(), out);
    Recorder events(ui);
    EXPECT_TRUE(ui.show_icon("VellumCast · Server starting…", Icon::Light));
    EXPECT_TRUE(ui.show_icon("VellumCast · Server starting…", Icon::Light));  // unchanged: no line
    EXPECT_TRUE(ui.show_icon("VellumCast · Server starting…", Icon::Dark));
    ui.balloon("T", "a\nb");
    ui.open_url("http://127.0.0.1:1/");
    ui.power(true);
    ui.error("boom");
    // Written in full before run starts, which works because so few bytes fit in the pipe's
    // buffer. Of the five choose commands only "choose 21" gets through: it follows a menu and
    // names an enabled item, here inside a submenu.
    const std::string commands =
        "choose 5\n"        // no menu open: ignored
        "menu\nchoose 6\n"  // a disabled item: nothing
        "menu\nchoose 21\n"
        "menu\ndismiss\nchoose 5\n"
        "menu\nchoose x\n"
        "select\nballoon-click\nend-session\ntaskbar\nnonsense\n";
    ASSERT_EQ(::write(in_w.get(), commands.data(), commands.size()),
              static_cast<ssize_t>(commands.size()));
    in_w.reset();  // the end of the input closes
    EXPECT_TRUE(ui.run(events));
    // Four menu events stand for the four menus asked for, and close comes last because the reader
    // posts it at the end of the input.
    EXPECT_EQ(events.events,
              (std::vector<std::string>{"menu", "menu", "choose 21", "menu", "menu", "select",
                                        "balloon-click", "end-session", "taskbar", "close"}));
  }
  std::fclose(out);
  const std::string text(out_buf, out_len);
  std::free(out_buf);
  const std::string menu =
      R"({"menu":[{"id":0,"text":"VellumCast · v1","enabled":false,"checked":false},)"
      R"({"id":5,"text":"Show logs","enabled":true,"checked":false},)"
      R"({"id":6,"text":"Restart server","enabled":false,"checked":false},)"
      R"({"text":"When the server starts","submenu":[{"id":21,"text":"When I sign in",)"
      R"("enabled":true,"checked":false}]}]})";
  // The second show_icon call adds no line, and the line break in the balloon's text stays
  // escaped, so each object keeps to one line. Of the commands, only menu prints anything here;
  // the taskbar one clears the remembered icon, but Recorder does not show it again.
  EXPECT_EQ(text, std::string(R"({"tooltip":"VellumCast · Server starting…","icon":"light"})") +
                      "\n" + R"({"tooltip":"VellumCast · Server starting…","icon":"dark"})" + "\n" +
                      R"({"balloon":{"title":"T","text":"a\nb"}})" + "\n" +
                      R"({"open":"http://127.0.0.1:1/"})" + "\n" + R"({"power":true})" + "\n" +
                      R"({"error":"boom"})" + "\n" + menu + "\n" + menu + "\n" + menu + "\n" +
                      menu + "\n");
}

// A stand-in program that writes its arguments to a file, then waits or
// fails as told. The file appears whole (written aside, then renamed): a
// test that waits for it must not read it half written.
std::string script(const vc::testing::TempDir& dir, const std::string& name,
                   const std::string& tail) {
  const std::string p = dir.file(name);
  const std::string args = dir.file(name + ".args");
  // Mode 0755 lets the script be started as a program. The tail comes after the rename, so the
  // arguments are in place before the script waits or exits.
  EXPECT_TRUE(io::write_file_atomic(p,
                                    "#!/bin/sh\necho \"$@\" > \"" + args + ".part\"\nmv \"" + args +
                                        ".part\" \"" + args + "\"\n" + tail + "\n",
                                    0755));
  return p;
}

TEST(TrayPower, AnInhibitorRunsWhileHeld) {
  vc::testing::TempDir dir;
  // With exec the shell becomes the sleep, so the process that was started is the one that waits,
  // with no child left over when it is ended.
  PowerRequest power(script(dir, "inhibit", "exec sleep 60"));
  power.set(true);
  ASSERT_TRUE(power.held());
  // held() can be true before the script has got as far as writing its arguments, so the file is
  // waited for.
  ASSERT_TRUE(
      vc::testing::eventually([&] { return io::read_file(dir.file("inhibit.args")).has_value(); }));
  EXPECT_EQ(*io::read_file(dir.file("inhibit.args")),
            "--what=sleep --mode=block --why=VellumCast is streaming sleep infinity\n");
  power.set(true);  // already held: no second one
  power.set(false);
  EXPECT_FALSE(power.held());
  PowerRequest missing(dir.file("no-such-program"));
  missing.set(true);  // refused: the system may sleep, nothing fails
  EXPECT_FALSE(missing.held());
}

TEST(TrayDesktopOpen, OpensOffTheCallersThreadAndTellsFailures) {
  vc::testing::TempDir dir;
  // A promise takes one value. If the good opener reported a failure it would use it up, and the
  // set_value for the bad one would throw.
  std::promise<std::string> failed;
  {
    DesktopOpener good([&](const std::string& e) { failed.set_value(e); },
                       script(dir, "open", "exit 0"));
    good.open("http://127.0.0.1:5/activity");
  }  // waits for the run
  // Read without waiting: the opener's destructor, at the end of the block above, has already
  // waited for the script.
  EXPECT_EQ(io::read_file(dir.file("open.args")).value_or(""), "http://127.0.0.1:5/activity\n");
  {
    DesktopOpener bad([&](const std::string& e) { failed.set_value(e); },
                      script(dir, "bad", "exit 4"));
    bad.open("/data/Logs");
  }
  // The script's exit code, 4, has to appear in the message handed to the callback; the rest of
  // the wording is left open.
  EXPECT_NE(failed.get_future().get().find("exit status 4"), std::string::npos);
}

}  // namespace
}  // namespace vc::tray
