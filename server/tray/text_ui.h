// The text layer of the UI port, for tests, bars and headless machines:
// one compact JSON object a line on its output for what a desktop would
// draw, and commands a line on its input.
//
//   out: {"tooltip":…,"icon":"light"|"dark"} when either changes,
//        {"menu":[…]} after "menu", {"balloon":{"title":…,"text":…}},
//        {"open":url}, {"error":text}, {"power":bool},
//        {"dialog":{"title":…,"instruction":…,"content":…,"footer":…,
//        "icon":…,"buttons":[{"id":N,"text":…}],"common":[answers],
//        "default":N,"shield":N,"progress":bool}} when one opens, then
//        {"dialogText":{"element":N,"text":…}}, {"dialogProgress":N} and
//        {"dialogClosed":N}
//   in:  menu, then choose N or dismiss; select, balloon-click, close,
//        end-session, taskbar; answer N presses a button of the open
//        dialog; the input's end is close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "tray/ui.h"

namespace vc::tray {

class TextUi final : public Ui {
 public:
  // Reads commands from in_fd and writes to out (neither is closed here).
  TextUi(int in_fd, std::FILE* out);
  ~TextUi() override;

  bool dark_panel() override { return false; }
  bool show_icon(const std::string& tooltip, Icon icon) override;
  void remove_icon() override;
  void balloon(const std::string& title, const std::string& text) override;
  void error(const std::string& text) override;
  void open_url(const std::string& url) override;
  void power(bool on) override;
  Status run(UiEvents& events) override;
  void post(std::function<void()> fn) override;
  void quit() override;
  int show_dialog(Dialog& d) override;

 private:
  struct OpenDialog;
  void open_dialog(std::shared_ptr<OpenDialog> d);
  void close_dialog(int answer);
  void print(const std::string& line);
  void command(UiEvents& events, std::string_view line);

  const int in_fd_;
  std::FILE* const out_;
  std::mutex out_mu_;  // one line at a time

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool quit_ = false;                        // guarded by mu_
  bool ended_ = false;                       // guarded by mu_: run has returned
  // Dialogs asked for and not yet open, let go when run ends.
  std::vector<std::shared_ptr<OpenDialog>> waiting_;  // guarded by mu_

  // The UI thread's own.
  std::optional<std::pair<std::string, Icon>> shown_;
  std::optional<Menu> open_menu_;
  std::shared_ptr<OpenDialog> dialog_;
  std::chrono::steady_clock::time_point dialog_timer_;
  io::Fd wake_r_, wake_w_;  // stops the input reader
};

// The menu as the text layer writes it.
std::string menu_json(const Menu& menu);

}  // namespace vc::tray
