// Task dialogs: a question or the progress of a long job, with a main
// instruction, content, a footer, custom buttons beside the common ones,
// a default button, one button marked as asking for an administrator, and
// an optional progress bar fed by a timer on the UI thread. A layer shows
// them (Ui::show_dialog); a layer with no window answers by the rules of
// the plain message box it would fall back to.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace vc::tray {

// Common buttons, as flags of Dialog::common.
inline constexpr int kCommonOk = 1, kCommonYes = 2, kCommonNo = 4, kCommonCancel = 8,
                     kCommonRetry = 16, kCommonClose = 32;
// What a common button answers.
inline constexpr int kAnswerOk = 1, kAnswerCancel = 2, kAnswerRetry = 4, kAnswerYes = 6,
                     kAnswerNo = 7, kAnswerClose = 8;
// Elements set() changes.
inline constexpr int kElementContent = 0, kElementExpanded = 1, kElementFooter = 2,
                     kElementInstruction = 3;

enum class DialogIcon { None, Warning, Error, Information, Shield };

struct DialogButton {
  int id = 0;
  std::string text;
  friend bool operator==(const DialogButton&, const DialogButton&) = default;
};

// What the timer may do with the open dialog, on the UI thread; none of it
// blocks.
class DialogControl {
 public:
  virtual ~DialogControl() = default;
  virtual void set(int element, const std::string& text) = 0;
  virtual void progress(int position) = 0;  // 0..1000
  // Closes the dialog as its Close button would (a dialog that never
  // opened is only marked finished).
  virtual void finish() = 0;
};

struct Dialog {
  std::string title;  // "VellumCast" when empty
  std::string instruction;
  std::string content;
  std::string footer;
  DialogIcon icon = DialogIcon::None;
  std::vector<DialogButton> buttons;
  int common = 0;
  int default_button = 0;
  int shield = 0;  // the button that asks for an administrator, 0 for none
  bool progress = false;
  // About every 200 ms while the dialog is shown.
  std::function<void(DialogControl&)> timer;

  std::string shown_title() const { return title.empty() ? "VellumCast" : title; }
  // Escape closes it only with Cancel or Close among the common buttons.
  bool cancellable() const { return (common & (kCommonCancel | kCommonClose)) != 0; }
  // The answers that close it: its buttons' ids and its common buttons'.
  std::vector<int> answers() const;
};

// The plain message box a dialog falls back to: its text, whether it asks
// OK/Cancel (else OK alone), and whether it warns.
struct MessageBox {
  std::string text;
  bool ok_cancel = false;
  bool warning = false;
};
MessageBox message_box(const Dialog& d);
// The dialog's answer for the message box's OK (else Cancel).
int message_box_answer(const Dialog& d, bool ok);

// The answer a layer owes the caller waiting in Ui::show_dialog. The
// caller's frame holds the dialog and all its timer uses, and the answer
// lets that frame return, so one given while the timer runs (a timer that
// finished its dialog) is held until the timer has returned. The layer
// uses it on its UI thread, or once that thread's loop has ended.
class DialogAnswer {
 public:
  std::future<int> get_future() { return promise_.get_future(); }
  void give(int answer);
  // Calls d's timer with c; an answer given meanwhile goes once it returns.
  void run_timer(Dialog& d, DialogControl& c);

 private:
  std::promise<int> promise_;
  bool in_timer_ = false;
  std::optional<int> held_;
};

// A progress dialog without a window: the timer every 200 ms (by sleep)
// until it finishes; answers Close.
int run_without_window(Dialog& d, const std::function<void()>& sleep);

}  // namespace vc::tray
