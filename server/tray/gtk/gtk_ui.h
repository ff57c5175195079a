// The desktop layer of the UI port: an indicator icon (a StatusNotifierItem
// through Ayatana's library) with its menu, notifications for balloons, and
// GTK windows for the error box and the dialogs, all on the one UI thread
// that runs GLib's main loop (the thread that made the layer).
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tray/desktop_open.h"
#include "tray/own_folder.h"
#include "tray/ui.h"

namespace vc::tray {

struct GtkUiOptions {
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds dialog_timer{200};
  // Where the desktop's colour scheme is read ("color-scheme").
  std::string colour_schema = "org.gnome.desktop.interface";
  std::string opener = "xdg-open";
};

class GtkUi final : public Ui {
 public:
  // Opens the display; null with the reason in why when it cannot.
  static std::unique_ptr<GtkUi> create(std::string& why, GtkUiOptions o = {});
  ~GtkUi() override;
  GtkUi(const GtkUi&) = delete;
  GtkUi& operator=(const GtkUi&) = delete;

  // "prefer-dark" in the desktop's colour scheme; unreadable: light.
  bool dark_panel() override;
  bool show_icon(const std::string& tooltip, Icon icon) override;
  void remove_icon() override;
  // A notification whose click is its default action; a refusal is
  // ignored.
  void balloon(const std::string& title, const std::string& text) override;
  // It waits until the box is closed, but inside the loop, on the UI
  // thread, it only opens the box (the loop must go on).
  void error(const std::string& text) override;
  void open_url(const std::string& url) override;
  void power(bool) override {}  // nothing to draw: the inhibitor holds it
  Status run(UiEvents& events) override;
  int show_dialog(Dialog& d) override;
  void post(std::function<void()> fn) override;
  void quit() override;

  // What the tests look at, on the UI thread.
  GtkMenu* menu_widget() const { return menu_; }
  int menu_builds() const { return menu_builds_; }
  AppIndicator* indicator() const { return indicator_; }
  std::vector<GtkWidget*> windows() const;  // the dialogs and error boxes open now
  const std::string& icon_folder() const { return icon_dir_; }

 private:
  struct OpenDialog;
  friend struct OpenDialog;
  GtkUi(GtkUiOptions o, std::unique_ptr<OwnFolder> icons);
  static gboolean drain(gpointer self);
  static gboolean on_tick(gpointer self);
  void refresh_menu();
  GtkWidget* build_menu(const Menu& m);
  void open_dialog(const std::shared_ptr<OpenDialog>& d);
  void closed(OpenDialog* d, int answer);
  void end_loop();

  const GtkUiOptions options_;
  const std::unique_ptr<OwnFolder> icons_;  // the two icons, written at start
  const std::string icon_dir_;
  const std::thread::id ui_thread_;

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  guint drain_source_ = 0;                   // guarded by mu_
  bool ended_ = false;                       // guarded by mu_: run has returned
  // Dialogs asked for from other threads, let go when the loop ends.
  std::vector<std::shared_ptr<OpenDialog>> waiting_;  // guarded by mu_

  // The UI thread's own.
  GMainLoop* loop_ = nullptr;
  bool quit_ = false;
  UiEvents* events_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  std::optional<Menu> shown_menu_;
  int menu_builds_ = 0;
  std::optional<std::pair<std::string, Icon>> shown_icon_;
  guint tick_source_ = 0;
  guint watch_ = 0;
  bool watcher_seen_ = false;
  GSettings* colours_ = nullptr;
  bool colours_looked_up_ = false;
  std::vector<std::shared_ptr<OpenDialog>> open_;
  std::vector<NotifyNotification*> notes_;

  DesktopOpener opener_;  // last: its tasks may still reach the error box
};

// A menu label as the exported menu reads it: every "_" doubled, so none
// becomes a mnemonic.
std::string menu_label(const std::string& text);

}  // namespace vc::tray
