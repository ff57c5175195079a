#include "tray/gtk/gtk_ui.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>

#include "base/io.h"
#include "base/path.h"
#include "tray/gtk/icons.h"
#include "tray/menu.h"
#include "tray/own_folder.h"

namespace vc::tray {

std::string menu_label(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

namespace {

// The id kept on each menu item, for its activation.
constexpr const char* kItemId = "vc-item-id";

const char* dialog_icon_name(DialogIcon i) {
  switch (i) {
    case DialogIcon::Warning:
      return "dialog-warning";
    case DialogIcon::Error:
      return "dialog-error";
    case DialogIcon::Information:
      return "dialog-information";
    case DialogIcon::Shield:
      return "security-high";
    case DialogIcon::None:
      break;
  }
  return nullptr;
}

const char* common_label(int answer) {
  switch (answer) {
    case kAnswerOk:
      return "_OK";
    case kAnswerYes:
      return "_Yes";
    case kAnswerNo:
      return "_No";
    case kAnswerCancel:
      return "_Cancel";
    case kAnswerRetry:
      return "_Retry";
    case kAnswerClose:
      return "_Close";
    default:
      return "?";
  }
}

// The folder the two icons are written to, removed with the layer. The
// folders of trays that were killed before they could remove theirs go
// first.
std::unique_ptr<OwnFolder> write_icons(std::string& why) {
  const std::string tmp = g_get_tmp_dir();
  (void)remove_stale_folders(tmp, kIconFolderPrefix);
  auto dir = OwnFolder::create(tmp, kIconFolderPrefix);
  if (!dir) {
    why = "make the tray icon folder: " + dir.error().message();
    return nullptr;
  }
  for (bool dark : {false, true}) {
    const std::string file =
        path::join((*dir)->path(), std::string(dark ? kDarkIconName : kLightIconName) +
                                       std::string(kIconExtension));
    if (auto st = io::write_file_atomic(file, icon_png(dark)); !st) {
      why = st.error().message();
      return nullptr;
    }
  }
  return std::move(*dir);
}

}  // namespace

// One dialog (or error box) from its request to its answer.
struct GtkUi::OpenDialog final : DialogControl {
  OpenDialog(GtkUi& ui, Dialog& d) : ui(ui), dialog(d) {}

  void set(int element, const std::string& text) override {
    GtkWidget* label = nullptr;
    switch (element) {
      case kElementContent:
        label = content;
        break;
      case kElementExpanded:
        label = expanded;
        break;
      case kElementFooter:
        label = footer;
        break;
      case kElementInstruction:
        label = instruction;
        break;
      default:
        return;
    }
    if (label == nullptr) return;
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    gtk_widget_set_visible(label, !text.empty());
  }
  void progress(int position) override {
    if (bar == nullptr) return;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), std::clamp(position, 0, 1000) / 1000.0);
  }
  void finish() override {
    finished = true;
    if (window != nullptr) ui.closed(this, kAnswerClose);
  }

  GtkUi& ui;
  Dialog& dialog;
  std::shared_ptr<Dialog> owned;  // an error box's own record
  DialogAnswer answer;
  bool answered = false;
  bool finished = false;
  GtkWidget* window = nullptr;
  GtkWidget *instruction = nullptr, *content = nullptr, *expanded = nullptr, *footer = nullptr,
            *bar = nullptr;
  guint timer = 0;
};

GtkUi::GtkUi(GtkUiOptions o, std::unique_ptr<OwnFolder> icons)
    : options_(std::move(o)),
      icons_(std::move(icons)),
      icon_dir_(icons_->path()),
      ui_thread_(std::this_thread::get_id()),
      opener_([this](const std::string& e) { error(e); }, options_.opener) {}

std::unique_ptr<GtkUi> GtkUi::create(std::string& why, GtkUiOptions o) {
  // The layer draws with cairo alone. Left on, GDK opens OpenGL at start to
  // choose its visuals, and the driver it maps (Mesa's, with its LLVM:
  // about 50 MB) stays resident as long as the tray. GDK reads the setting once, at its start; it
  // is taken out again so that neither the server nor a browser the tray opens inherits it. A
  // setting of the person's own is kept.
  const bool gl_off = std::getenv("GDK_GL") == nullptr && ::setenv("GDK_GL", "disable", 0) == 0;
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (gl_off) ::unsetenv("GDK_GL");
  if (!opened) {
    why = "no desktop session: the display cannot be opened";
    return nullptr;
  }
  // Without a notification service balloons are only dropped.
  if (!notify_is_initted()) (void)notify_init("VellumCast");
  auto icons = write_icons(why);
  if (!icons) return nullptr;
  auto ui = std::unique_ptr<GtkUi>(new GtkUi(std::move(o), std::move(icons)));
  ui->loop_ = g_main_loop_new(nullptr, FALSE);
  return ui;
}

GtkUi::~GtkUi() {
  {
    // Whoever still waits is let go: nobody will answer now.
    std::lock_guard lock(mu_);
    ended_ = true;
    for (const auto& d : waiting_) d->answer.give(kAnswerClose);
    waiting_.clear();
    if (drain_source_ != 0) g_source_remove(drain_source_);
    drain_source_ = 0;
    queue_.clear();
  }
  end_loop();
  for (NotifyNotification* n : notes_) {
    g_signal_handlers_disconnect_by_data(n, this);
    g_object_unref(n);
  }
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) g_object_unref(menu_);
  if (colours_ != nullptr) g_object_unref(colours_);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

void GtkUi::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  queue_.push_back(std::move(fn));
  if (drain_source_ == 0) drain_source_ = g_idle_add(&GtkUi::drain, this);
}

gboolean GtkUi::drain(gpointer self) {
  auto* ui = static_cast<GtkUi*>(self);
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(ui->mu_);
    jobs.swap(ui->queue_);
    ui->drain_source_ = 0;
  }
  for (auto& job : jobs) job();
  return G_SOURCE_REMOVE;
}

void GtkUi::quit() {
  post([this] {
    quit_ = true;
    if (g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
  });
}

bool GtkUi::dark_panel() {
  if (!colours_looked_up_) {
    colours_looked_up_ = true;
    // A missing schema would abort GSettings, so it is looked up first.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source == nullptr ? nullptr
                                                : g_settings_schema_source_lookup(
                                                      source, options_.colour_schema.c_str(), TRUE);
    if (schema != nullptr) {
      if (g_settings_schema_has_key(schema, "color-scheme"))
        colours_ = g_settings_new_full(schema, nullptr, nullptr);
      g_settings_schema_unref(schema);
    }
  }
  if (colours_ == nullptr) return false;
  gchar* scheme = g_settings_get_string(colours_, "color-scheme");
  const bool dark = scheme != nullptr && std::string_view(scheme) == "prefer-dark";
  g_free(scheme);
  return dark;
}

bool GtkUi::show_icon(const std::string& tooltip, Icon icon) {
  if (indicator_ == nullptr) {
    indicator_ =
        app_indicator_new_with_path("vellumcast", std::string(kLightIconName).c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    // The exported item needs a menu before a host may open it.
    refresh_menu();
  }
  if (shown_icon_ && shown_icon_->first == tooltip && shown_icon_->second == icon &&
      app_indicator_get_status(indicator_) == APP_INDICATOR_STATUS_ACTIVE)
    return true;
  shown_icon_ = std::pair{tooltip, icon};
  const std::string name(icon == Icon::Dark ? kDarkIconName : kLightIconName);
  app_indicator_set_icon_full(indicator_, name.c_str(), tooltip.c_str());
  // Hosts of the item show its title where a tooltip would be.
  app_indicator_set_title(indicator_, tooltip.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

void GtkUi::remove_icon() {
  if (indicator_ != nullptr) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  shown_icon_.reset();
}

void GtkUi::balloon(const std::string& title, const std::string& text) {
  const std::string icon =
      path::join(icon_dir_, std::string(kLightIconName) + std::string(kIconExtension));
  NotifyNotification* n = notify_notification_new(title.c_str(), text.c_str(), icon.c_str());
  notify_notification_add_action(
      n, "default", "Open",
      +[](NotifyNotification*, char*, gpointer self) {
        auto* ui = static_cast<GtkUi*>(self);
        if (ui->events_ != nullptr) ui->events_->balloon_click();
      },
      this, nullptr);
  g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* n, gpointer self) {
                     auto* ui = static_cast<GtkUi*>(self);
                     std::erase(ui->notes_, n);
                     g_signal_handlers_disconnect_by_data(n, self);
                     g_object_unref(n);
                   }),
                   this);
  GError* err = nullptr;
  if (!notify_notification_show(n, &err)) {
    // No notification service, or it said no: the balloon is dropped.
    g_clear_error(&err);
    g_signal_handlers_disconnect_by_data(n, this);
    g_object_unref(n);
    return;
  }
  notes_.push_back(n);
}

void GtkUi::open_url(const std::string& url) {
  opener_.open(url);
}

void GtkUi::error(const std::string& text) {
  auto box = std::make_shared<Dialog>(Dialog{.instruction = text,
                                             .icon = DialogIcon::Error,
                                             .common = kCommonOk,
                                             .default_button = kAnswerOk});
  if (std::this_thread::get_id() == ui_thread_) {
    // The box keeps its own record.
    auto d = std::make_shared<OpenDialog>(*this, *box);
    d->owned = std::move(box);
    open_dialog(d);
    // Before the loop runs (a failure at start) nothing else waits on this
    // thread: the box is shown until it is closed, or the program would end
    // under it. Inside the loop it only opens.
    if (!g_main_loop_is_running(loop_))
      while (!d->answered) g_main_context_iteration(nullptr, TRUE);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (ended_) {
      std::fprintf(stderr, "%s\n", text.c_str());
      return;
    }
  }
  (void)show_dialog(*box);
}

int GtkUi::show_dialog(Dialog& d) {
  // The UI thread must never wait on itself.
  if (std::this_thread::get_id() == ui_thread_) return kAnswerCancel;
  auto open = std::make_shared<OpenDialog>(*this, d);
  std::future<int> answer = open->answer.get_future();
  {
    std::lock_guard lock(mu_);
    if (ended_) return kAnswerClose;
    waiting_.push_back(open);
  }
  post([this, open] {
    {
      std::lock_guard lock(mu_);
      std::erase(waiting_, open);
    }
    open_dialog(open);
  });
  return answer.get();
}

void GtkUi::open_dialog(const std::shared_ptr<OpenDialog>& d) {
  const Dialog& spec = d->dialog;
  GtkWidget* window = gtk_dialog_new();
  d->window = window;
  gtk_window_set_title(GTK_WINDOW(window), spec.shown_title().c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);

  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(window));
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(row), 12);
  gtk_box_pack_start(GTK_BOX(area), row, TRUE, TRUE, 0);
  if (const char* icon = dialog_icon_name(spec.icon)) {
    GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_name(image, "icon");
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
  }
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_box_pack_start(GTK_BOX(row), column, TRUE, TRUE, 0);
  auto text = [&](const char* name, const std::string& value) {
    GtkWidget* label = gtk_label_new(value.c_str());
    gtk_widget_set_name(label, name);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_box_pack_start(GTK_BOX(column), label, FALSE, FALSE, 0);
    gtk_widget_set_no_show_all(label, value.empty());
    return label;
  };
  d->instruction = text("instruction", spec.instruction);
  {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    pango_attr_list_insert(attrs, pango_attr_scale_new(PANGO_SCALE_LARGE));
    gtk_label_set_attributes(GTK_LABEL(d->instruction), attrs);
    pango_attr_list_unref(attrs);
  }
  d->content = text("content", spec.content);
  d->expanded = text("expanded", "");
  if (spec.progress) {
    d->bar = gtk_progress_bar_new();
    gtk_widget_set_name(d->bar, "progress");
    gtk_box_pack_start(GTK_BOX(column), d->bar, FALSE, FALSE, 0);
  }
  d->footer = text("footer", spec.footer);

  const std::vector<int> answers = spec.answers();
  for (size_t i = 0; i < answers.size(); ++i) {
    const std::string label =
        i < spec.buttons.size() ? menu_label(spec.buttons[i].text) : common_label(answers[i]);
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(window), label.c_str(), answers[i]);
    if (spec.shield != 0 && answers[i] == spec.shield) {
      // The button that asks for an administrator's password.
      gtk_button_set_image(GTK_BUTTON(button),
                           gtk_image_new_from_icon_name("security-high", GTK_ICON_SIZE_BUTTON));
      gtk_button_set_always_show_image(GTK_BUTTON(button), TRUE);
    }
  }
  if (spec.default_button != 0)
    gtk_dialog_set_default_response(GTK_DIALOG(window), spec.default_button);

  OpenDialog* raw = d.get();
  // Escape and the window's close button: a cancel, only where the dialog
  // has Cancel or Close among its common buttons.
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* d = static_cast<OpenDialog*>(p);
                     if (d->dialog.cancellable()) d->ui.closed(d, kAnswerCancel);
                     return TRUE;
                   }),
                   raw);
  g_signal_connect(window, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer p) {
                     auto* d = static_cast<OpenDialog*>(p);
                     if (response < 0) return;  // delete-event answers that
                     d->ui.closed(d, response);
                   }),
                   raw);
  if (spec.timer) {
    d->timer = g_timeout_add(
        static_cast<guint>(options_.dialog_timer.count()),
        +[](gpointer p) -> gboolean {
          auto* d = static_cast<OpenDialog*>(p);
          // The record may go with the window inside the call: hold it.
          std::shared_ptr<OpenDialog> keep;
          for (const auto& o : d->ui.open_)
            if (o.get() == d) keep = o;
          if (!keep || d->window == nullptr) return G_SOURCE_REMOVE;
          d->answer.run_timer(d->dialog, *d);
          if (d->window == nullptr) return G_SOURCE_REMOVE;
          return G_SOURCE_CONTINUE;
        },
        raw);
  }
  open_.push_back(d);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

void GtkUi::closed(OpenDialog* d, int answer) {
  if (d->window == nullptr) return;
  GtkWidget* window = d->window;
  d->window = nullptr;
  if (d->timer != 0) {
    g_source_remove(d->timer);
    d->timer = 0;
  }
  std::shared_ptr<OpenDialog> keep;
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->get() == d) {
      keep = *it;
      open_.erase(it);
      break;
    }
  }
  gtk_widget_destroy(window);
  if (!d->answered) {
    d->answered = true;
    d->answer.give(answer);
  }
}

std::vector<GtkWidget*> GtkUi::windows() const {
  std::vector<GtkWidget*> out;
  for (const auto& d : open_) out.push_back(d->window);
  return out;
}

GtkWidget* GtkUi::build_menu(const Menu& m) {
  GtkWidget* menu = gtk_menu_new();
  // A level with a checked line is a choice of one: its lines are radio
  // items in one group.
  const bool radio = std::any_of(m.begin(), m.end(), [](const MenuItem& i) { return i.checked; });
  GSList* group = nullptr;
  for (const auto& item : m) {
    GtkWidget* w = nullptr;
    if (item.separator) {
      w = gtk_separator_menu_item_new();
    } else if (!item.submenu.empty()) {
      w = gtk_menu_item_new_with_mnemonic(menu_label(item.text).c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(item.submenu));
    } else if (radio && item.id != 0) {
      w = gtk_radio_menu_item_new(group);
      group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(w));
      GtkWidget* label = gtk_accel_label_new("");
      gtk_label_set_text_with_mnemonic(GTK_LABEL(label), menu_label(item.text).c_str());
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), w);
      if (item.id == kStartBeforeSignIn) {
        // The choice that asks for an administrator carries the shield.
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_box_pack_start(GTK_BOX(box),
                           gtk_image_new_from_icon_name("security-high", GTK_ICON_SIZE_MENU), FALSE,
                           FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(w), box);
      } else {
        gtk_container_add(GTK_CONTAINER(w), label);
      }
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
    } else {
      w = gtk_menu_item_new_with_mnemonic(menu_label(item.text).c_str());
    }
    gtk_widget_set_sensitive(w, item.separator || !item.submenu.empty() || item.enabled);
    if (!item.separator && item.submenu.empty() && item.id != 0) {
      g_object_set_data(G_OBJECT(w), kItemId, GINT_TO_POINTER(item.id));
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer self) {
                         auto* ui = static_cast<GtkUi*>(self);
                         // A radio item that was let go reports too.
                         if (GTK_IS_CHECK_MENU_ITEM(w) &&
                             !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)))
                           return;
                         const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), kItemId));
                         // The next tick draws the marks as the choice left them.
                         ui->shown_menu_.reset();
                         if (ui->events_ != nullptr) ui->events_->choose(id);
                       }),
                       this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return menu;
}

void GtkUi::refresh_menu() {
  if (events_ == nullptr || indicator_ == nullptr) return;
  Menu m = events_->menu();
  // The exported menu is rebuilt only when its lines changed.
  if (menu_ != nullptr && shown_menu_ && *shown_menu_ == m) return;
  GtkWidget* built = build_menu(m);
  g_object_ref_sink(built);
  // The old target goes with the old menu.
  app_indicator_set_secondary_activate_target(indicator_, nullptr);
  app_indicator_set_menu(indicator_, GTK_MENU(built));
  // A middle click on the icon opens the server, as the first line does.
  GtkWidget* open = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(built));
  for (GList* c = children; c != nullptr; c = c->next)
    if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(c->data), kItemId)) == kOpen)
      open = GTK_WIDGET(c->data);
  g_list_free(children);
  app_indicator_set_secondary_activate_target(indicator_, open);
  if (menu_ != nullptr) g_object_unref(menu_);
  menu_ = GTK_MENU(built);
  shown_menu_ = std::move(m);
  ++menu_builds_;
}

gboolean GtkUi::on_tick(gpointer self) {
  auto* ui = static_cast<GtkUi*>(self);
  if (ui->events_ == nullptr) return G_SOURCE_CONTINUE;
  ui->events_->tick();
  ui->refresh_menu();
  return G_SOURCE_CONTINUE;
}

Status GtkUi::run(UiEvents& events) {
  events_ = &events;
  refresh_menu();
  tick_source_ = g_timeout_add(static_cast<guint>(options_.tick.count()), &GtkUi::on_tick, this);
  // A new status watcher (the panel started again) is where the indicator
  // registers again by itself; the window shows its icon afresh.
  watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* ui = static_cast<GtkUi*>(self);
        if (ui->watcher_seen_ && ui->events_ != nullptr) {
          ui->shown_icon_.reset();
          ui->events_->panel_restarted();
        }
        ui->watcher_seen_ = true;
      },
      nullptr, this, nullptr);
  if (!quit_) g_main_loop_run(loop_);
  end_loop();
  // Whoever waits on a dialog, open or not, is let go.
  while (!open_.empty()) closed(open_.front().get(), kAnswerClose);
  std::vector<std::shared_ptr<OpenDialog>> unopened;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    unopened.swap(waiting_);
  }
  for (const auto& d : unopened) d->answer.give(kAnswerClose);
  events_ = nullptr;
  return ok();
}

void GtkUi::end_loop() {
  if (tick_source_ != 0) g_source_remove(tick_source_);
  tick_source_ = 0;
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  watch_ = 0;
}

}  // namespace vc::tray
