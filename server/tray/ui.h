// The UI port: the one interface the tray's window logic talks to. A layer
// owns the icon with its tooltip, balloons, the error box, the menu and
// the opening of addresses, and runs the UI thread (its messages and the
// 1 s timer); the window logic runs on that thread and is reached from
// other threads only through post.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tray/dialog.h"

namespace vc::tray {

enum class Icon { Light, Dark };  // for a light or a dark panel

// One line of a menu: an item, a separator or a submenu.
struct MenuItem {
  int id = 0;  // 0 for informational lines, separators and submenus
  std::string text;
  bool enabled = true;
  bool checked = false;
  bool separator = false;
  std::vector<MenuItem> submenu;

  static MenuItem info(std::string text) { return {.text = std::move(text), .enabled = false}; }
  static MenuItem line() { return {.enabled = false, .separator = true}; }
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};
using Menu = std::vector<MenuItem>;

// What a layer reports, each on the UI thread.
class UiEvents {
 public:
  virtual ~UiEvents() = default;
  virtual void tick() = 0;          // every second
  virtual Menu menu() = 0;          // the icon's menu, built now
  virtual void choose(int id) = 0;  // an enabled item of that menu
  virtual void select() = 0;        // the icon itself was activated
  virtual void balloon_click() = 0;
  virtual void close() = 0;            // asked to close (also at end of input)
  virtual void end_session() = 0;      // the desktop session ends
  virtual void panel_restarted() = 0;  // the icon must be shown again
};

class Ui {
 public:
  virtual ~Ui() = default;
  // Whether the panel is dark (the dark icon then shows).
  virtual bool dark_panel() = 0;
  // Shows the icon or changes it; false when the desktop refused.
  virtual bool show_icon(const std::string& tooltip, Icon icon) = 0;
  virtual void remove_icon() = 0;
  virtual void balloon(const std::string& title, const std::string& text) = 0;
  // The error box; thread-safe. A desktop layer waits until it is closed.
  virtual void error(const std::string& text) = 0;
  // Opens an address in the browser; thread-safe and never waits for the
  // browser.
  virtual void open_url(const std::string& url) = 0;
  // Reports that the system is kept awake, or no longer.
  virtual void power(bool on) = 0;
  // The UI thread's loop: tick every second and the layer's own events,
  // until quit.
  virtual Status run(UiEvents& events) = 0;
  // Shows d until it is answered and gives the answer; called from a task,
  // never the UI thread, whose loop (tick, menu) goes on meanwhile. It
  // returns only once the UI thread is done with d: a timer that finishes
  // the dialog has returned first, so d and what its timer holds may live
  // in the caller's frame. Without a window a progress dialog runs its
  // timer unseen and a question is cancelled.
  virtual int show_dialog(Dialog& d);
  // Runs fn on the UI thread; thread-safe.
  virtual void post(std::function<void()> fn) = 0;
  // Ends run after the work already posted; thread-safe.
  virtual void quit() = 0;
};

}  // namespace vc::tray
