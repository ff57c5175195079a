/*
 * Works out which answers a dialog can give, reduces it to a plain message box, and keeps back an
 * answer given inside a timer. The base show_dialog has no window to ask in. A progress bar or a
 * timer sends the dialog through the silent loop, and anything else is answered Cancel at once.
 */
#include "tray/dialog.h"

#include <chrono>
#include <thread>
#include <utility>

#include "tray/ui.h"

namespace vc::tray {

std::vector<int> Dialog::answers() const {
  std::vector<int> out;
  for (const auto& b : buttons) out.push_back(b.id);
  const std::pair<int, int> commons[] = {
      {kCommonOk, kAnswerOk},         {kCommonYes, kAnswerYes},     {kCommonNo, kAnswerNo},
      {kCommonCancel, kAnswerCancel}, {kCommonRetry, kAnswerRetry}, {kCommonClose, kAnswerClose}};
  for (auto [flag, answer] : commons)
    if ((common & flag) != 0) out.push_back(answer);
  return out;
}

MessageBox message_box(const Dialog& d) {
  MessageBox box;
  box.text = d.instruction;
  if (!d.content.empty()) box.text += "\n\n" + d.content;
  if (!d.footer.empty()) box.text += "\n\n" + d.footer;
  // Custom and common buttons must both be there: Switch with Cancel asks OK/Cancel, while Close
  // alone gets OK only.
  box.ok_cancel = !d.buttons.empty() && d.common != 0;
  box.warning = d.icon == DialogIcon::Warning || d.icon == DialogIcon::Error;
  return box;
}

int message_box_answer(const Dialog& d, bool ok) {
  if (ok && !d.buttons.empty()) return d.buttons.front().id;
  return kAnswerCancel;
}

// A promise takes one value, so a second answer outside the timer would throw; inside it, the last
// one wins.
void DialogAnswer::give(int answer) {
  if (in_timer_)
    held_ = answer;
  else
    promise_.set_value(answer);
}

void DialogAnswer::run_timer(Dialog& d, DialogControl& c) {
  in_timer_ = true;
  d.timer(c);
  in_timer_ = false;
  if (held_) promise_.set_value(*std::exchange(held_, std::nullopt));
}

namespace {

class SilentControl final : public DialogControl {
 public:
  void set(int, const std::string&) override {}
  void progress(int) override {}
  void finish() override { finished = true; }
  bool finished = false;
};

}  // namespace

int run_without_window(Dialog& d, const std::function<void()>& sleep) {
  SilentControl control;
  // With a progress bar but no timer, the loop is skipped.
  while (d.timer && !control.finished) {
    sleep();
    d.timer(control);
  }
  return kAnswerClose;
}

int Ui::show_dialog(Dialog& d) {
  if (!d.progress && !d.timer) return kAnswerCancel;
  return run_without_window(d, [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
}

}  // namespace vc::tray
