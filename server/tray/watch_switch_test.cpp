#include "tray/watch_switch.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/io.h"
#include "testing/testing.h"
#include "tray/text_ui.h"

namespace vc::tray {
namespace {

namespace fs = std::filesystem;

// A layer whose dialog runs its timer on the caller's thread every 10 ms
// and records what the timer sent; it closes by itself after close_after
// calls when asked to.
class DialogRecorder final : public Ui, public DialogControl {
 public:
  bool dark_panel() override { return false; }
  bool show_icon(const std::string&, Icon) override { return true; }
  void remove_icon() override {}
  void balloon(const std::string&, const std::string&) override {}
  void error(const std::string&) override {}
  void open_url(const std::string&) override {}
  void power(bool) override {}
  Status run(UiEvents&) override { return ok(); }
  void post(std::function<void()>) override {}
  void quit() override {}
  int show_dialog(Dialog& d) override {
    ++shown;
    finished = false;
    for (int calls = 1; !finished; ++calls) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      d.timer(*this);
      if (close_after != 0 && calls >= close_after) return kAnswerClose;
    }
    return kAnswerClose;
  }
  void set(int element, const std::string& text) override {
    EXPECT_EQ(element, kElementContent);
    contents.push_back(text);
    // Tells the stand-in what was seen, so it writes its next stage only then.
    if (!seen_dir.empty())
      (void)io::write_file_atomic(seen_dir + "/seen-" + std::to_string(contents.size()), "");
  }
  void progress(int position) override {
    if (bars.empty() || bars.back() != position) bars.push_back(position);
  }
  void finish() override { finished = true; }

  int shown = 0;
  int close_after = 0;
  std::string seen_dir;
  bool finished = false;
  std::vector<std::string> contents;
  std::vector<int> bars;
};

class TrayWatchSwitch : public ::testing::Test {
 protected:
  // A stand-in for the elevated tray: body in a shell, progress files
  // replaced whole as the real one does.
  platform::Process elevated(const std::string& body) {
    const std::string file = dir_.file("elevated");
    EXPECT_TRUE(io::write_file_atomic(file, "#!/bin/sh\n" + body + "\n", 0755));
    auto proc = platform::Process::spawn({.program = file});
    EXPECT_TRUE(proc);
    return std::move(*proc);
  }
  std::string write(const std::string& json) {
    return "printf '%s' '" + json + "' > " + progress_ + ".tmp && mv " + progress_ + ".tmp " +
           progress_;
  }
  testing::TempDir dir_;
  std::string progress_ = dir_.file("progress.json");
  DialogRecorder ui_;
  std::vector<SwitchStage> stages_ = back_stages();
};

TEST_F(TrayWatchSwitch, StagesAndTheBarFollowTheFileUntilTheProcessEnds) {
  ui_.seen_dir = dir_.path();
  auto seen = [&](int n) {
    return "\nwhile [ ! -e " + dir_.path() + "/seen-" + std::to_string(n) +
           " ]; do sleep 0.01; done\n";
  };
  auto proc = elevated(
      write(R"({"stage":"start","done":null})") + seen(1) +
      write(R"({"stage":"move","done":["start"],"bytes":536870912,"total":1073741824})") + seen(2) +
      write(R"({"done":["start","move","folders","make"],"finished":true,"ok":true})") + seen(3) +
      "exit 0");
  const SwitchEnd end = watch_switch(ui_, proc, progress_, "Switching back", stages_);
  EXPECT_EQ(end.code, 0);
  EXPECT_FALSE(end.declined);
  EXPECT_EQ(ui_.shown, 1);
  const std::string head = std::string(kSwitchWaitText) + "\n\n";
  // Each content once, however many timer calls saw it.
  EXPECT_EQ(ui_.contents,
            (std::vector<std::string>{
                head + "→  Stop the service\n    Move your library data\n    Take back the "
                       "folders' access\n    Remove the service",
                head + "✓  Stop the service\n→  Move your library data  0.5 of 1.0 GB\n    Take "
                       "back the folders' access\n    Remove the service",
                head + "✓  Stop the service\n✓  Move your library data\n✓  Take back the "
                       "folders' access\n✓  Remove the service"}));
  EXPECT_EQ(ui_.bars, (std::vector<int>{0, 375, 1000}));
}

TEST_F(TrayWatchSwitch, ADeclinedPromptShowsNothingAndAnEarlyCloseWaitsForTheEnd) {
  for (int declined : {kElevationDismissed, kElevationRefused}) {
    SCOPED_TRACE(declined);
    auto proc = elevated("exit " + std::to_string(declined));
    const SwitchEnd end = watch_switch(ui_, proc, progress_, "Switching back", stages_);
    EXPECT_TRUE(end.declined);
    EXPECT_EQ(end.code, declined);
    EXPECT_EQ(ui_.shown, 0);
  }
  // Closed after its first look: the process goes on and its code comes.
  ui_.close_after = 1;
  auto proc = elevated(write(R"({"stage":"start"})") + "\nsleep 0.3\nexit 3");
  const SwitchEnd end = watch_switch(ui_, proc, progress_, "Switching back", stages_);
  EXPECT_FALSE(end.declined);
  EXPECT_EQ(end.code, 3);
  EXPECT_EQ(ui_.shown, 1);
}

// The text layer's events: the end of its input ends it.
class EndOnClose final : public UiEvents {
 public:
  explicit EndOnClose(Ui& ui) : ui_(ui) {}
  void tick() override {}
  Menu menu() override { return {}; }
  void choose(int) override {}
  void select() override {}
  void balloon_click() override {}
  void close() override { ui_.quit(); }
  void end_session() override {}
  void panel_restarted() override {}

 private:
  Ui& ui_;
};

// Through a layer whose UI thread runs the timer: a move that has ended by
// the timer's first call, so that call finishes the dialog and lets the
// switch return while the UI thread is still in it. Repeated, as the end
// meets the UI thread at another point each time (run it under the address
// and thread sanitizers too).
TEST_F(TrayWatchSwitch, AMoveThatHasEndedByTheFirstTimerEndsTheSwitchCleanly) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  io::Fd in_r(in[0]), in_w(in[1]);
  std::FILE* out = std::fopen("/dev/null", "w");
  ASSERT_NE(out, nullptr);
  {
    TextUi ui(in_r.get(), out);
    EndOnClose events(ui);
    auto running = std::async(std::launch::async, [&] { return ui.run(events); });
    constexpr int kSwitches = 10;
    for (int i = 0; i < kSwitches; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(io::write_file_atomic(
          progress_, R"({"done":["start","move","folders","make"],"finished":true,"ok":true})"));
      auto proc = elevated("exit " + std::to_string(i % 3));
      const SwitchEnd end = watch_switch(ui, proc, progress_, "Switching back", stages_);
      EXPECT_EQ(end.code, i % 3);
      EXPECT_FALSE(end.declined);
      fs::remove(progress_);
    }
    in_w.reset();
    EXPECT_TRUE(running.get());
  }
  std::fclose(out);
}

}  // namespace
}  // namespace vc::tray
