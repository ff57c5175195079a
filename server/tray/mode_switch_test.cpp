/*
 * Runs whole switches with everything around them replaced: dialogs are answered from a table, the
 * elevated program is a small shell script, and the callbacks only record what they were told. The
 * handover code works on actual files in a temporary folder, so the tests can also check what is
 * left on disk. Records are written by the switch's task and read after the run, when the
 * ModeSwitch has been destroyed and its thread joined. They add up over the runs of one test,
 * which is why later expectations include earlier entries.
 */
#include "tray/mode_switch.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/io.h"
#include "service/handover.h"
#include "testing/testing.h"

namespace vc::tray {
namespace {

namespace fs = std::filesystem;

// A layer that answers each dialog by its instruction (Close when not
// told) and runs a progress dialog's timer until it finishes.
class ScriptedUi final : public Ui, public DialogControl {
 public:
  bool dark_panel() override { return false; }
  bool show_icon(const std::string&, Icon) override { return true; }
  void remove_icon() override {}
  void balloon(const std::string&, const std::string&) override {}
  void error(const std::string& text) override {
    std::lock_guard lock(mu);
    errors.push_back(text);
  }
  void open_url(const std::string& url) override {
    std::lock_guard lock(mu);
    opened.push_back(url);
  }
  void power(bool) override {}
  Status run(UiEvents&) override { return ok(); }
  void post(std::function<void()>) override {}
  void quit() override {}
  // Notes what was shown before answering, so dialogs that get no scripted answer are recorded
  // too. The lock is released before the timer loop because a timer may call error() or
  // open_url(), which take the same mutex.
  int show_dialog(Dialog& d) override {
    {
      std::lock_guard lock(mu);
      shown.push_back(d.instruction);
      contents.push_back(d.content);
    }
    if (d.timer) {
      // One layer serves several runs, so the flag left by the previous progress dialog has to be
      // cleared. The timer sets it through finish() on this same thread.
      finished = false;
      while (!finished) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        d.timer(*this);
      }
      return kAnswerClose;
    }
    std::lock_guard lock(mu);
    // An instruction that is not in the table counts as closed, so a confirmation is refused
    // unless the test accepts it by number.
    auto it = answers.find(d.instruction);
    return it == answers.end() ? kAnswerClose : it->second;
  }
  void set(int, const std::string&) override {}
  void progress(int) override {}
  void finish() override { finished = true; }

  std::mutex mu;
  std::map<std::string, int> answers;
  std::vector<std::string> shown, contents, errors, opened;
  bool finished = false;
};

class TrayModeSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_ + "/Logs");
    ASSERT_TRUE(io::write_file_atomic(data_ + "/vellumcast.db", "db"));
    ASSERT_TRUE(io::write_file_atomic(data_ + "/Logs/server.log", "log"));
    ASSERT_TRUE(io::write_file_atomic(server_, "#!/bin/sh\necho '[]'\n", 0755));
  }
  // The elevated tray's stand-in: keeps the prep it was given, then body.
  void elevated_does(const std::string& body) {
    // "$4" is the prep file in the arguments of a move into the service: -service, switch, -prep,
    // file. On the way back the fourth argument is the service's folder; cp then fails, but the
    // script goes on, and body alone decides the exit code.
    ASSERT_TRUE(io::write_file_atomic(
        elevated_, "#!/bin/sh\ncp \"$4\" " + dir_.file("prep-seen.json") + "\n" + body + "\n",
        0755));
  }
  // The progress file is the last argument.
  std::string progress(const std::string& json) {
    // The empty loop leaves the last argument in $last. Writing to a second name and renaming it
    // means a reader sees no file or a complete one, never half. The JSON stands in single quotes,
    // so it must not contain one.
    return "for last; do :; done\nprintf '%s' '" + json +
           "' > \"$last.tmp\" && mv \"$last.tmp\" \"$last\"";
  }
  ModeSwitchOptions options() {
    return {.server = server_,
            .data_dir = data_,
            .service_dir = "/var/lib/vellumcast",
            .start_elevated =
                [this](const std::vector<std::string>& args) -> Result<platform::Process> {
              elevations_.push_back(args);
              return platform::Process::spawn({.program = elevated_, .args = args});
            },
            .query = [this]() -> Result<service::UnitStatus> { return unit_; },
            .login_enabled = [] { return false; },
            .set_login =
                [this](bool on) {
                  logins_.push_back(on);
                  return ok();
                },
            .hold = [this](bool on) { holds_.push_back(on); },
            .child = [] { return Snapshot{.state = State::Stopped, .port = 27650}; },
            .switching =
                [this](bool on) {
                  if (on) {
                    // Takes the gate and releases it at once; the point is only to wait until
                    // run_once has made both calls.
                    std::lock_guard wait(gate_);
                  }
                  switching_.push_back(on);
                },
            .balloon =
                [this](Balloon b) {
                  balloons_.push_back(b.title + "|" + b.text);
                  return true;
                },
            .relaunch = [this] { ++relaunched_; }};
  }
  void run_once(bool back = false) {
    // A fresh object per run. Its destructor joins the task before this function returns, even if
    // the wait below fails.
    ModeSwitch s(ui_, options());
    {
      // The first switch waits at its start until the second was asked, so
      // the second always meets one running.
      std::lock_guard hold(gate_);
      if (back) {
        s.to_user(true);
        s.to_user(true);  // while one runs: ignored
      } else {
        s.to_service();
        s.to_service();  // while one runs: ignored
      }
    }
    // The gate is free again by now; waiting inside the block above would keep the task stuck in
    // switching(true).
    ASSERT_TRUE(testing::eventually([&] { return !s.busy(); }));
  }

  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order they are declared.
  testing::TempDir dir_;
  std::string data_ = dir_.path() + "/user", server_ = dir_.file("vellumcast-server"),
              elevated_ = dir_.file("elevated");
  ScriptedUi ui_;
  service::UnitStatus unit_;
  std::vector<std::vector<std::string>> elevations_;
  std::vector<bool> holds_, switching_, logins_;
  std::vector<std::string> balloons_;
  int relaunched_ = 0;
  std::mutex gate_;
};

TEST_F(TrayModeSwitch, AnInstalledServiceOrACancelEndsBeforeAnythingMoves) {
  unit_.installed = true;
  run_once();
  EXPECT_EQ(ui_.shown,
            (std::vector<std::string>{"The server already runs as a service on this PC"}));
  unit_.installed = false;
  // No answer is scripted, so the confirmation comes back closed and counts as a cancel.
  run_once();
  EXPECT_EQ(ui_.shown.back(), "Run the server before anyone signs in?");
  EXPECT_TRUE(elevations_.empty());
  EXPECT_TRUE(holds_.empty());
  // One true and one false per run also show that the second call in run_once was ignored.
  EXPECT_EQ(switching_, (std::vector<bool>{true, false, true, false}));
}

TEST_F(TrayModeSwitch, DeclinedFailedAndDone) {
  // 100 is the number of the confirming button, which mode_switch.cpp keeps to itself. The answer
  // holds for all three runs below.
  ui_.answers["Run the server before anyone signs in?"] = 100;
  elevated_does("exit 126");
  run_once();
  ASSERT_EQ(elevations_.size(), 1u);
  EXPECT_EQ(elevations_[0][1], "switch");
  EXPECT_EQ(balloons_, (std::vector<std::string>{
                           "Nothing changed|The server still starts when you open VellumCast."}));
  // Held for the move, then let go because it was declined.
  EXPECT_EQ(holds_, (std::vector<bool>{true, false}));
  // The work folder is gone, and the prep named the child's own port.
  EXPECT_FALSE(fs::exists(fs::path(elevations_[0][3]).parent_path()));
  // 27650 is the port of the child's snapshot, so the running port reached the file given to the
  // helper.
  EXPECT_EQ(service::decode_prep(*io::read_file(dir_.file("prep-seen.json"))).port, 27650);

  elevated_does(
      progress(
          R"({"stage":"move","finished":true,"message":"Your library data could not be copied to /d.","reference":"5 Mar 2025, 4:07 PM","rolledBack":true})") +
      "\nexit 1");
  run_once();
  EXPECT_EQ(ui_.shown.back(), "Couldn't switch to a service");
  // The helper's own message comes first, then the sentence on how the server runs now, which ends
  // with the words for the current start mode.
  EXPECT_EQ(ui_.contents.back(),
            "Your library data could not be copied to /d. Nothing was lost: the server is running "
            "from your account and starts when you open VellumCast, as before.");
  EXPECT_EQ(holds_, (std::vector<bool>{true, false, true, false}));
  EXPECT_TRUE(fs::exists(data_ + "/vellumcast.db"));
  EXPECT_EQ(relaunched_, 0);

  ui_.answers["The server now starts before anyone signs in"] = 101;
  elevated_does(
      progress(
          R"({"done":["stop","make","move","folders","start"],"finished":true,"ok":true,"port":27611})") +
      "\nexit 0");
  // The helper reports port 27611, which differs from the child's 27650, so the text and the
  // address below show that the reported one is used.
  run_once();
  EXPECT_EQ(ui_.shown.back(), "The server now starts before anyone signs in");
  EXPECT_TRUE(ui_.contents.back().starts_with(
      "It runs as the VellumCast service, port 27611, as before.\nYour data is in "
      "/var/lib/vellumcast; nothing was left behind or lost."))
      << ui_.contents.back();
  EXPECT_EQ(ui_.opened, (std::vector<std::string>{"http://127.0.0.1:27611/"}));
  // The old folder is emptied but for its logs, and the tray starts again.
  EXPECT_FALSE(fs::exists(data_ + "/vellumcast.db"));
  EXPECT_TRUE(fs::exists(data_ + "/Logs/server.log"));
  EXPECT_EQ(relaunched_, 1);
  EXPECT_EQ(holds_.size(), 5u);  // held, and kept held on success
  EXPECT_TRUE(ui_.errors.empty());
}

TEST_F(TrayModeSwitch, MovingBackNamesTheServicesFolderAndTurnsStartAtSignInOn) {
  unit_.installed = true;
  // Differs from the /var/lib/vellumcast in options(), so the paths expected below can only come
  // from the queried unit.
  unit_.environment = {"VELLUMCAST_DATA_DIR=/srv/svc"};
  ::setenv("USER", "ana", 1);
  ui_.answers["Start the server when you sign in instead?"] = 100;
  elevated_does("exit 127");
  run_once(true);
  // The first text recorded is the confirmation, shown before the helper is started.
  EXPECT_EQ(ui_.contents.front(),
            "The VellumCast service is removed. The server then runs only while you, ana, are "
            "signed in.\n\nMoves: Library data from /srv/svc to your account, " +
                data_ +
                ".\nStays: Network paths, which your account reaches with its own sign-in to each "
                "NAS. Access given to folders is taken back.");
  EXPECT_EQ(balloons_, (std::vector<std::string>{
                           "Nothing changed|The server still starts before anyone signs in."}));
  ASSERT_EQ(elevations_.size(), 1u);
  // Only the first six arguments can be compared: the last one lies in a work folder with a random
  // name.
  EXPECT_EQ(
      std::vector<std::string>(elevations_[0].begin(), elevations_[0].begin() + 6),
      (std::vector<std::string>{"-service", "switch-back", "-data-dir", "/srv/svc", "-to", data_}));

  elevated_does("exit 1");  // ended without a word
  run_once(true);
  EXPECT_EQ(ui_.shown.back(), "Couldn't switch back");
  // Without a progress file there is no reason to quote, and this general sentence replaces both
  // the message and the words on how the service runs.
  EXPECT_EQ(ui_.contents.back(), "The system stopped the switch before it finished.");
  EXPECT_TRUE(logins_.empty());

  elevated_does(
      progress(R"({"done":["start","move","folders","make"],"finished":true,"ok":true})") +
      "\nexit 0");
  run_once(true);
  EXPECT_EQ(ui_.shown.back(), "The server now starts when you sign in");
  EXPECT_EQ(ui_.contents.back(), "Your data is in " + data_ +
                                     ". The VellumCast service is gone; its logs stay in "
                                     "/srv/svc/Logs.");
  // A single entry after three runs: the declined and the failed one did not touch the sign-in
  // setting.
  EXPECT_EQ(logins_, (std::vector<bool>{true}));
  EXPECT_EQ(relaunched_, 1);
  EXPECT_TRUE(holds_.empty());  // no child to hold in service mode
}

}  // namespace
}  // namespace vc::tray
