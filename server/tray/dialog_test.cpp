/*
 * Checks the dialog rules first as plain functions over a table of dialogs, then against a TextUi.
 * There one async thread runs the UI loop and another waits in show_dialog, while the test thread
 * feeds the input pipe. Closing that pipe's write end is what ends the loop, so it must come
 * before the wait on running.
 */
#include "tray/dialog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/io.h"
#include "tray/text_ui.h"

namespace vc::tray {
namespace {

TEST(TrayDialog, TheMessageBoxFallbackAndAWindowlessProgressDialog) {
  struct Case {
    std::string name;
    Dialog d;
    MessageBox box;
    int ok_answer;
  };
  // Each row holds a dialog, the box it should become and the answer for OK. OK stands for the
  // first custom button when there is one, so Switch gives 100, and for Cancel otherwise, even in
  // the row that has only Close.
  const Case cases[] = {
      {"a question with a custom button and Cancel",
       {.instruction = "Move the server?",
        .content = "It runs as a service.",
        .footer = "Reference: x",
        .icon = DialogIcon::Warning,
        .buttons = {{100, "Switch"}},
        .common = kCommonCancel},
       {"Move the server?\n\nIt runs as a service.\n\nReference: x", true, true},
       100},
      {"custom buttons alone",
       {.instruction = "Done", .buttons = {{101, "Open"}}},
       {"Done", false, false},
       101},
      {"only Close",
       {.instruction = "Done", .icon = DialogIcon::Information, .common = kCommonClose},
       {"Done", false, false},
       kAnswerCancel},
      {"an error",
       {.instruction = "Failed", .content = "why", .icon = DialogIcon::Error},
       {"Failed\n\nwhy", false, true},
       kAnswerCancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MessageBox box = message_box(c.d);
    EXPECT_EQ(box.text, c.box.text);
    EXPECT_EQ(box.ok_cancel, c.box.ok_cancel);
    EXPECT_EQ(box.warning, c.box.warning);
    EXPECT_EQ(message_box_answer(c.d, true), c.ok_answer);
    EXPECT_EQ(message_box_answer(c.d, false), kAnswerCancel);
  }
  Dialog titled;
  EXPECT_EQ(titled.shown_title(), "VellumCast");
  const Dialog custom_only{.buttons = {{100, "Go"}}};
  EXPECT_FALSE(custom_only.cancellable());
  EXPECT_TRUE(Dialog{.common = kCommonClose}.cancellable());
  EXPECT_TRUE(Dialog{.common = kCommonCancel | kCommonOk}.cancellable());

  // The progress dialog's silent loop: its timer until it finishes.
  int calls = 0, sleeps = 0;
  // The loop sleeps before each timer call and looks for the finish only after it, so finishing on
  // the third call makes three sleeps as well as three calls.
  Dialog progress{.progress = true, .timer = [&](DialogControl& c) {
                    if (++calls == 3) c.finish();
                  }};
  EXPECT_EQ(run_without_window(progress, [&] { ++sleeps; }), kAnswerClose);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(sleeps, 3);
}

// The least a UI loop needs from its listener: the events do nothing here, except close, which
// quits the loop.
class Quiet final : public UiEvents {
 public:
  explicit Quiet(TextUi& ui) : ui_(ui) {}
  void tick() override {}
  Menu menu() override { return {}; }
  void choose(int) override {}
  void select() override {}
  void balloon_click() override {}
  void close() override { ui_.quit(); }
  void end_session() override {}
  void panel_restarted() override {}

 private:
  TextUi& ui_;
};

// One line of out_r, without its line end.
std::string next_line(int fd) {
  // Reading one byte at a time leaves what follows the newline in the pipe for the next call. End
  // of file or an error also ends the line, which then comes back short or empty.
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(TrayDialog, TheTextLayerShowsDialogsAndTakesAnswers) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  io::Fd in_r(in[0]), in_w(in[1]), out_r(out[0]);
  // The stream takes over out[1], and fclose closes it once the inner block has ended the TextUi;
  // the other three ends belong to their Fds.
  std::FILE* out_f = ::fdopen(out[1], "w");
  ASSERT_NE(out_f, nullptr);
  {
    TextUi ui(in_r.get(), out_f);
    Quiet events(ui);
    auto running = std::async(std::launch::async, [&] { return ui.run(events); });
    // A failed ASSERT leaves only this lambda, not the test, which is also why the lambda returns
    // nothing.
    auto say = [&](const std::string& text) {
      ASSERT_EQ(::write(in_w.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };

    Dialog question{.instruction = "Move the server?",
                    .icon = DialogIcon::Shield,
                    .buttons = {{100, "Switch"}},
                    .common = kCommonCancel,
                    .default_button = 100,
                    .shield = 100};
    // show_dialog waits for its answer, so it needs a thread of its own while this one reads the
    // output and replies.
    auto asked = std::async(std::launch::async, [&] { return ui.show_dialog(question); });
    // The common buttons go out as answers, not as flags: kCommonCancel is 8 as a flag and appears
    // here as 2.
    EXPECT_EQ(next_line(out_r.get()),
              R"({"dialog":{"title":"VellumCast","instruction":"Move the server?","content":"",)"
              R"("footer":"","icon":"shield","buttons":[{"id":100,"text":"Switch"}],"common":[2],)"
              R"("default":100,"shield":100,"progress":false}})");
    // The first two lines, an answer the dialog does not have and one that is no number, must be
    // passed over without closing it.
    say("answer 8\nanswer x\nanswer 100\n");  // Close is none of its buttons
    EXPECT_EQ(next_line(out_r.get()), R"({"dialogClosed":100})");
    EXPECT_EQ(asked.get(), 100);

    int calls = 0;
    Dialog progress{.instruction = "Moving",
                    .common = kCommonClose,
                    .progress = true,
                    .timer = [&](DialogControl& c) {
                      // Two ticks do nothing; the third changes the text, moves the bar and
                      // finishes, and the output must keep that order.
                      if (++calls < 3) return;
                      c.set(kElementContent, "✓  Stop the server");
                      c.progress(500);
                      c.finish();
                    }};
    auto shown = std::async(std::launch::async, [&] { return ui.show_dialog(progress); });
    EXPECT_TRUE(next_line(out_r.get())
                    .starts_with(R"({"dialog":{"title":"VellumCast","instruction":"Moving")"));
    EXPECT_EQ(next_line(out_r.get()),
              R"({"dialogText":{"element":0,"text":"✓  Stop the server"}})");
    EXPECT_EQ(next_line(out_r.get()), R"({"dialogProgress":500})");
    EXPECT_EQ(next_line(out_r.get()), R"({"dialogClosed":8})");
    EXPECT_EQ(shown.get(), kAnswerClose);
    EXPECT_EQ(calls, 3);

    in_w.reset();  // the end of the input closes
    EXPECT_TRUE(running.get());
    // Asked once the loop has ended (the tray quit mid-switch): nobody
    // could answer, so it is closed at once.
    Dialog late{.instruction = "Too late"};
    EXPECT_EQ(ui.show_dialog(late), kAnswerClose);
  }
  std::fclose(out_f);
}

// A timer that finishes its dialog runs on the UI thread while the caller
// waits in show_dialog; the caller's frame holds the dialog and all the
// timer uses, so the answer may reach it only once the timer has returned.
TEST(TrayDialog, TheTextLayerAnswersATimersFinishOnlyOnceTheTimerHasReturned) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  io::Fd in_r(in[0]), in_w(in[1]);
  // Nobody reads the output in this test, so it goes where it needs no draining.
  std::FILE* out_f = std::fopen("/dev/null", "w");
  ASSERT_NE(out_f, nullptr);
  {
    TextUi ui(in_r.get(), out_f);
    Quiet events(ui);
    auto running = std::async(std::launch::async, [&] { return ui.run(events); });
    // Set by the caller's thread as soon as show_dialog returns, so that the timer can see whether
    // the caller got away early.
    std::promise<void> back;
    std::future<void> caller_back = back.get_future();
    // Starts as true, so the check at the end also fails if the timer never ran.
    bool back_during_timer = true;
    Dialog progress{.progress = true, .timer = [&](DialogControl& c) {
                      c.finish();
                      // Had the answer gone out with finish, the caller would
                      // be back well within this.
                      back_during_timer = caller_back.wait_for(std::chrono::milliseconds(300)) ==
                                          std::future_status::ready;
                    }};
    auto shown = std::async(std::launch::async, [&] {
      const int a = ui.show_dialog(progress);
      back.set_value();
      return a;
    });
    EXPECT_EQ(shown.get(), kAnswerClose);
    EXPECT_FALSE(back_during_timer);
    in_w.reset();
    EXPECT_TRUE(running.get());
  }
  std::fclose(out_f);
}

}  // namespace
}  // namespace vc::tray
