// The desktop layer on a real display server and session bus: the program
// starts itself again under xvfb-run and dbus-run-session (its own display
// and bus, so nothing of the machine's desktop is touched), and a fake
// notification service and status watcher stand on that bus.
#include "tray/gtk/gtk_ui.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/path.h"
#include "base/text.h"
#include "testing/testing.h"
#include "tray/menu.h"

namespace vc::tray {
namespace {

std::string skip_reason;  // set by main when no display could be had
constexpr const char* kTestSchema = "com.vellumcast.test.interface";

struct Events final : UiEvents {
  void tick() override { ++ticks; }
  Menu menu() override {
    std::lock_guard lock(mu);
    return lines;
  }
  void choose(int id) override {
    std::lock_guard lock(mu);
    chosen.push_back(id);
  }
  void select() override {}
  void balloon_click() override { ++clicks; }
  void close() override {}
  void end_session() override {}
  void panel_restarted() override { ++restarts; }

  void set_menu(Menu m) {
    std::lock_guard lock(mu);
    lines = std::move(m);
  }
  std::vector<int> choices() {
    std::lock_guard lock(mu);
    return chosen;
  }

  std::mutex mu;
  Menu lines;               // guarded by mu
  std::vector<int> chosen;  // guarded by mu
  std::atomic<int> ticks{0}, clicks{0}, restarts{0};
};

// Runs the loop here while script runs on a thread of its own; the end of
// the script ends the loop.
void drive(GtkUi& ui, Events& events, const std::function<void()>& script) {
  std::thread t([&] {
    script();
    ui.quit();
  });
  EXPECT_TRUE(ui.run(events).has_value());
  t.join();
}

// Runs fn on the UI thread and gives its result.
template <class F>
auto on_ui(GtkUi& ui, F fn) {
  using R = decltype(fn());
  std::promise<R> p;
  ui.post([&] {
    if constexpr (std::is_void_v<R>) {
      fn();
      p.set_value();
    } else {
      p.set_value(fn());
    }
  });
  return p.get_future().get();
}

std::unique_ptr<GtkUi> make(GtkUiOptions o = {}) {
  o.tick = std::chrono::milliseconds(20);
  o.dialog_timer = std::chrono::milliseconds(20);
  if (o.colour_schema == GtkUiOptions{}.colour_schema) o.colour_schema = kTestSchema;
  std::string why;
  auto ui = GtkUi::create(why, o);
  EXPECT_NE(ui, nullptr) << why;
  return ui;
}

std::vector<GtkWidget*> children(GtkWidget* w) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* c = list; c != nullptr; c = c->next) out.push_back(GTK_WIDGET(c->data));
  g_list_free(list);
  return out;
}

// The first widget under w (w included) that pred accepts.
GtkWidget* find(GtkWidget* w, const std::function<bool(GtkWidget*)>& pred) {
  if (pred(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  struct Walk {
    const std::function<bool(GtkWidget*)>* pred;
    GtkWidget** found;
  } walk{&pred, &found};
  gtk_container_forall(
      GTK_CONTAINER(w),
      +[](GtkWidget* c, gpointer p) {
        auto* walk = static_cast<Walk*>(p);
        if (*walk->found == nullptr) *walk->found = find(c, *walk->pred);
      },
      &walk);
  return found;
}

GtkWidget* named(GtkWidget* w, const char* name) {
  return find(w, [&](GtkWidget* c) { return std::string_view(gtk_widget_get_name(c)) == name; });
}

GtkWidget* label_of(GtkWidget* w) {
  return find(w, [](GtkWidget* c) { return GTK_IS_LABEL(c); });
}

std::string label_text(GtkWidget* w) {
  GtkWidget* l = label_of(w);
  return l == nullptr ? "" : gtk_label_get_text(GTK_LABEL(l));
}

class GtkLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
  }
};

Menu starts_menu() {
  return {MenuItem::info("VellumCast · v1.2"),
          MenuItem::info("Now playing My_Show & more"),
          MenuItem::line(),
          {.id = kOpen, .text = "Open VellumCast"},
          {.text = "When the server starts",
           .submenu = {{.id = kStartOnOpen, .text = "When I open VellumCast"},
                       {.id = kStartOnSignIn, .text = "When I sign in", .checked = true},
                       {.id = kStartBeforeSignIn, .text = "Before anyone signs in"}}},
          {.id = kRestart, .text = "Restart server", .enabled = false},
          MenuItem::line(),
          {.id = kQuit, .text = "Quit VellumCast"}};
}

TEST_F(GtkLayer, MenuShowsItsLinesAndReportsTheChosenOne) {
  auto ui = make();
  ASSERT_NE(ui, nullptr);
  Events events;
  events.set_menu(starts_menu());
  ASSERT_TRUE(ui->show_icon("VellumCast · Running", Icon::Light));
  drive(*ui, events, [&] {
    on_ui(*ui, [&] {
      ASSERT_NE(ui->menu_widget(), nullptr);
      const auto lines = children(GTK_WIDGET(ui->menu_widget()));
      ASSERT_EQ(lines.size(), 8u);
      struct Line {
        const char* text;
        bool sensitive;
      } const want[] = {{"VellumCast · v1.2", false},
                        {"Now playing My_Show & more", false},
                        {"", true},
                        {"Open VellumCast", true},
                        {"When the server starts", true},
                        {"Restart server", false},
                        {"", true},
                        {"Quit VellumCast", true}};
      for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(label_text(lines[i]), want[i].text);
        EXPECT_EQ(gtk_widget_get_sensitive(lines[i]), want[i].sensitive);
      }
      EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(lines[2]));
      // The exported menu reads "_" as a mnemonic: it is doubled, so the
      // title shows as it is.
      EXPECT_STREQ(gtk_label_get_label(GTK_LABEL(label_of(lines[1]))),
                   "Now playing My__Show & more");
      EXPECT_TRUE(gtk_label_get_use_underline(GTK_LABEL(label_of(lines[1]))));
      EXPECT_EQ(app_indicator_get_secondary_activate_target(ui->indicator()), lines[3]);

      GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(lines[4]));
      ASSERT_NE(sub, nullptr);
      const auto starts = children(sub);
      ASSERT_EQ(starts.size(), 3u);
      for (size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(GTK_IS_RADIO_MENU_ITEM(starts[i]));
        EXPECT_EQ(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(starts[i])), i == 1);
        // Only the choice that asks for an administrator has the shield.
        GtkWidget* shield = find(starts[i], [](GtkWidget* c) {
          if (!GTK_IS_IMAGE(c)) return false;
          const gchar* name = nullptr;
          gtk_image_get_icon_name(GTK_IMAGE(c), &name, nullptr);
          return name != nullptr && std::string_view(name) == "security-high";
        });
        EXPECT_EQ(shield != nullptr, i == 2);
      }
      EXPECT_EQ(gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(starts[0])),
                gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(starts[2])));

      // Choosing another radio line reports that one only, not the line
      // it takes the mark from.
      gtk_menu_item_activate(GTK_MENU_ITEM(starts[2]));
      gtk_menu_item_activate(GTK_MENU_ITEM(lines[7]));
    });
    EXPECT_EQ(events.choices(), (std::vector<int>{kStartBeforeSignIn, kQuit}));
  });
}

TEST_F(GtkLayer, MenuIsRebuiltOnlyWhenItsLinesChangeOrAChoiceMovedAMark) {
  auto ui = make();
  ASSERT_NE(ui, nullptr);
  Events events;
  events.set_menu(starts_menu());
  ASSERT_TRUE(ui->show_icon("VellumCast · Running", Icon::Light));
  drive(*ui, events, [&] {
    // Ticks with the same lines leave the exported menu alone.
    ASSERT_TRUE(vc::testing::eventually([&] { return events.ticks.load() >= 5; }));
    EXPECT_EQ(on_ui(*ui, [&] { return ui->menu_builds(); }), 1);

    Menu changed = starts_menu();
    changed[1] = MenuItem::info("No streams playing");
    events.set_menu(changed);
    ASSERT_TRUE(vc::testing::eventually(
        [&] { return on_ui(*ui, [&] { return ui->menu_builds(); }) == 2; }));
    EXPECT_EQ(on_ui(*ui, [&] { return label_text(children(GTK_WIDGET(ui->menu_widget()))[1]); }),
              "No streams playing");

    // A choice the window did not take (the mark stays where it was)
    // draws the menu again from its lines.
    on_ui(*ui, [&] {
      GtkWidget* sub =
          gtk_menu_item_get_submenu(GTK_MENU_ITEM(children(GTK_WIDGET(ui->menu_widget()))[4]));
      gtk_menu_item_activate(GTK_MENU_ITEM(children(sub)[0]));
    });
    ASSERT_TRUE(vc::testing::eventually(
        [&] { return on_ui(*ui, [&] { return ui->menu_builds(); }) == 3; }));
    EXPECT_TRUE(on_ui(*ui, [&] {
      GtkWidget* sub =
          gtk_menu_item_get_submenu(GTK_MENU_ITEM(children(GTK_WIDGET(ui->menu_widget()))[4]));
      return static_cast<bool>(
          gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(children(sub)[1])));
    }));
  });
}

TEST_F(GtkLayer, IconTitleAndColourFollowWhatTheWindowShows) {
  auto ui = make();
  ASSERT_NE(ui, nullptr);
  Events events;
  drive(*ui, events, [&] {
    on_ui(*ui, [&] {
      GSettings* s = g_settings_new(kTestSchema);
      struct Case {
        const char* scheme;
        bool dark;
      } const cases[] = {{"prefer-dark", true}, {"prefer-light", false}, {"default", false}};
      for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme);
        ASSERT_TRUE(g_settings_set_string(s, "color-scheme", c.scheme));
        EXPECT_EQ(ui->dark_panel(), c.dark);
      }
      g_object_unref(s);

      ASSERT_TRUE(ui->show_icon("VellumCast · Service running · port 27587", Icon::Dark));
      AppIndicator* ind = ui->indicator();
      EXPECT_STREQ(app_indicator_get_title(ind), "VellumCast · Service running · port 27587");
      EXPECT_STREQ(app_indicator_get_icon(ind), "vellumcast-tray-dark");
      EXPECT_EQ(app_indicator_get_status(ind), APP_INDICATOR_STATUS_ACTIVE);
      for (const char* f : {"vellumcast-tray-dark.svg", "vellumcast-tray-light.svg"}) {
        auto svg = io::read_file(path::join(ui->icon_folder(), f));
        ASSERT_TRUE(svg.has_value()) << f;
        EXPECT_NE(svg->find("<svg"), std::string::npos) << f;
      }
      ASSERT_TRUE(ui->show_icon("VellumCast · Stopped", Icon::Light));
      EXPECT_STREQ(app_indicator_get_icon(ind), "vellumcast-tray-light");
      ui->remove_icon();
      EXPECT_EQ(app_indicator_get_status(ind), APP_INDICATOR_STATUS_PASSIVE);
    });
  });

  // A scheme that cannot be read is a light panel.
  auto unknown = make({.colour_schema = "com.vellumcast.test.missing"});
  ASSERT_NE(unknown, nullptr);
  EXPECT_FALSE(unknown->dark_panel());
}

// The dialog open now, once it is (from the script's thread).
GtkWidget* wait_dialog(GtkUi& ui) {
  GtkWidget* w = nullptr;
  EXPECT_TRUE(vc::testing::eventually([&] {
    w = on_ui(ui, [&]() -> GtkWidget* {
      auto open = ui.windows();
      return open.empty() ? nullptr : open.front();
    });
    return w != nullptr;
  }));
  return w;
}

TEST_F(GtkLayer, DialogsAnswerWithTheButtonPressedAndEscapeOnlyWhereTheyMayBeCancelled) {
  const Dialog question{.instruction = "Move the server into the service?",
                        .content = "It starts with the system.",
                        .footer = "Reference: 1",
                        .icon = DialogIcon::Shield,
                        .buttons = {{100, "Move_it"}, {101, "Not now"}},
                        .default_button = 100,
                        .shield = 100};
  Dialog closable = question;
  closable.title = "Switch";
  closable.common = kCommonClose;
  Dialog cancellable = question;
  cancellable.common = kCommonCancel | kCommonRetry;
  struct Case {
    const char* name;
    Dialog dialog;
    bool escape;  // Escape first: it closes only a cancellable dialog
    int press;    // then this button, while the dialog is open
    int answer;
    const char* title;
    std::vector<std::string> labels;
  } const cases[] = {
      {"custom buttons only", question, true, 101, 101, "VellumCast", {"Move_it", "Not now"}},
      {"close among the common",
       closable,
       true,
       0,
       kAnswerCancel,
       "Switch",
       {"Move_it", "Not now", "Close"}},
      {"cancel and retry",
       cancellable,
       false,
       kAnswerRetry,
       kAnswerRetry,
       "VellumCast",
       {"Move_it", "Not now", "Cancel", "Retry"}},
      {"the default button", question, false, 100, 100, "VellumCast", {"Move_it", "Not now"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ui = make();
    ASSERT_NE(ui, nullptr);
    Events events;
    drive(*ui, events, [&] {
      Dialog d = c.dialog;
      auto answer = std::async(std::launch::async, [&] { return ui->show_dialog(d); });
      GtkWidget* w = wait_dialog(*ui);
      ASSERT_NE(w, nullptr);
      on_ui(*ui, [&] {
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(w)), c.title);
        for (const char* name : {"instruction", "content", "footer"}) {
          GtkWidget* l = named(w, name);
          ASSERT_NE(l, nullptr) << name;
          EXPECT_TRUE(gtk_widget_get_visible(l)) << name;
        }
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(named(w, "footer"))), "Reference: 1");
        // Every button the dialog answers with, in the order of its answers.
        std::vector<std::string> labels;
        for (int id : {100, 101, kAnswerOk, kAnswerYes, kAnswerNo, kAnswerCancel, kAnswerRetry,
                       kAnswerClose})
          if (GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), id))
            labels.push_back(label_text(b));
        EXPECT_EQ(labels, c.labels);
        GtkWidget* shield = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), 100);
        ASSERT_NE(shield, nullptr);
        EXPECT_NE(gtk_button_get_image(GTK_BUTTON(shield)), nullptr);
        EXPECT_EQ(gtk_button_get_image(
                      GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(w), 101))),
                  nullptr);
        EXPECT_TRUE(gtk_widget_has_default(shield));
      });
      if (c.escape) {
        // What the Escape key does to a dialog.
        on_ui(*ui, [&] { g_signal_emit_by_name(w, "close"); });
      }
      if (c.press != 0) {
        // A dialog Escape could not close is still there to be answered.
        ASSERT_EQ(on_ui(*ui, [&] { return ui->windows().size(); }), 1u);
        on_ui(*ui, [&] {
          gtk_button_clicked(GTK_BUTTON(
              gtk_dialog_get_widget_for_response(GTK_DIALOG(ui->windows()[0]), c.press)));
        });
      }
      EXPECT_EQ(answer.get(), c.answer);
      EXPECT_TRUE(on_ui(*ui, [&] { return ui->windows().empty(); }));
    });
  }
}

TEST_F(GtkLayer, ProgressDialogFollowsItsTimerWhileTheLoopGoesOnAndFinishClosesIt) {
  auto ui = make();
  ASSERT_NE(ui, nullptr);
  Events events;
  drive(*ui, events, [&] {
    int calls = 0;
    int ticks_at_open = 0;
    std::string content_seen, footer_seen;
    double fraction_seen = -1;
    Dialog d{.instruction = "Moving the server",
             .common = kCommonClose,
             .progress = true,
             .timer = [&](DialogControl& c) {
               // On the UI thread, as the widgets are.
               ++calls;
               if (calls == 1) {
                 ticks_at_open = events.ticks.load();
                 c.set(kElementContent, "✓  Stop the server\n→  Move the data");
                 c.set(kElementFooter, "About a minute");
                 c.progress(500);
                 c.progress(4000);  // past the end: a full bar
                 c.progress(500);
               } else if (calls == 2) {
                 GtkWidget* w = ui->windows().at(0);
                 content_seen = gtk_label_get_text(GTK_LABEL(named(w, "content")));
                 footer_seen = gtk_label_get_text(GTK_LABEL(named(w, "footer")));
                 fraction_seen =
                     gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(named(w, "progress")));
               } else if (events.ticks.load() >= ticks_at_open + 3) {
                 // The 1 s tick went on under the open dialog.
                 c.finish();
                 c.finish();  // a second finish does nothing more
               }
             }};
    EXPECT_EQ(ui->show_dialog(d), kAnswerClose);
    EXPECT_EQ(content_seen, "✓  Stop the server\n→  Move the data");
    EXPECT_EQ(footer_seen, "About a minute");
    EXPECT_DOUBLE_EQ(fraction_seen, 0.5);
    EXPECT_TRUE(on_ui(*ui, [&] { return ui->windows().empty(); }));
  });
}

TEST_F(GtkLayer, WaitersAreLetGoWhenTheLoopEnds) {
  auto ui = make();
  ASSERT_NE(ui, nullptr);
  Events events;
  std::future<int> open;
  drive(*ui, events, [&] {
    Dialog* d = new Dialog{.instruction = "Still there?", .buttons = {{100, "Yes"}}};
    open = std::async(std::launch::async, [&ui, d] {
      const int a = ui->show_dialog(*d);
      delete d;
      return a;
    });
    ASSERT_NE(wait_dialog(*ui), nullptr);
  });
  // The loop ended with the question open: it was answered Close.
  EXPECT_EQ(open.get(), kAnswerClose);
  // Once ended, nobody could answer: no wait at all.
  Dialog late{.instruction = "Too late", .buttons = {{100, "Yes"}}};
  EXPECT_EQ(std::async(std::launch::async, [&] { return ui->show_dialog(late); }).get(),
            kAnswerClose);
}

TEST_F(GtkLayer, ErrorBoxWaitsForItsCloseFromATaskButNeverBlocksTheLoop) {
  auto ui = make();
  ASSERT_NE(ui, nullptr);
  Events events;
  drive(*ui, events, [&] {
    std::atomic<bool> returned{false};
    std::thread task([&] {
      ui->error("start the server: permission denied");
      returned = true;
    });
    GtkWidget* w = wait_dialog(*ui);
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(returned.load());
    on_ui(*ui, [&] {
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(w)), "VellumCast");
      EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(named(w, "instruction"))),
                   "start the server: permission denied");
      EXPECT_NE(named(w, "icon"), nullptr);
      gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(w), kAnswerOk)));
    });
    task.join();
    EXPECT_TRUE(returned.load());

    // On the UI thread the box only opens.
    on_ui(*ui, [&] { ui->error("turn start at sign-in on: read-only folder"); });
    EXPECT_EQ(on_ui(*ui, [&] { return ui->windows().size(); }), 1u);
  });
}

}  // namespace
}  // namespace vc::tray

namespace {

// Compiles the schema the colour test reads into a folder of its own, and
// keeps every setting in memory.
void prepare_settings() {
  static std::string dir = [] {
    std::string d = vc::path::join(g_get_tmp_dir(), "vc-gtk-test-XXXXXX");
    if (::mkdtemp(d.data()) == nullptr) return std::string();
    const std::string xml = std::string(R"(<schemalist><schema id=")") + vc::tray::kTestSchema +
                            R"(" path="/com/vellumcast/test/interface/">
<key name="color-scheme" type="s"><default>'default'</default></key></schema></schemalist>)";
    if (!vc::io::write_file_atomic(vc::path::join(d, "test.gschema.xml"), xml)) return d;
    const std::string cmd = "glib-compile-schemas '" + d + "'";
    if (std::system(cmd.c_str()) != 0) return d;
    return d;
  }();
  ::setenv("GSETTINGS_SCHEMA_DIR", dir.c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
}

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (const auto& dir : vc::split(path, ':'))
    if (::access(vc::path::join(dir, program).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) listing = true;
  if (!listing && std::getenv("VC_GTK_TEST_DISPLAY") == nullptr) {
    if (on_path("xvfb-run") && on_path("dbus-run-session")) {
      ::setenv("VC_GTK_TEST_DISPLAY", "1", 1);
      std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                              const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
      for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      ::execvp("xvfb-run", args.data());
      vc::tray::skip_reason = "xvfb-run could not be started: the desktop layer is not tested";
    } else {
      vc::tray::skip_reason =
          "xvfb-run or dbus-run-session is missing (scripts/setup installs them): the desktop "
          "layer is not tested";
    }
  }
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  prepare_settings();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
