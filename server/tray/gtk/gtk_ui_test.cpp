// The desktop layer on a real display server and session bus: the program
// starts itself again under xvfb-run and dbus-run-session (its own display
// and bus, so nothing of the machine's desktop is touched), and a fake
// notification service and status watcher stand on that bus.
#include "tray/gtk/gtk_ui.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "httpx/httpx.h"
#include "platform/process.h"
#include "testing/testing.h"
#include "tray/gtk/icons.h"
#include "tray/menu.h"
#include "tray/platform_check.h"
#include "tray/ports.h"

namespace vc::tray {
namespace {

// GtkLayer::SetUp skips each of its tests while this holds text. main fills it before the tests
// run, and only when the second start under xvfb-run was not possible.
std::string skip_reason;  // set by main when no display could be had
// The id of the schema that prepare_settings compiles. make puts it in place of the desktop's own
// schema, so the colour test can write "color-scheme" freely.
constexpr const char* kTestSchema = "com.vellumcast.test.interface";

// Stands in for the program's window behind the layer. The loop calls it on the UI thread while a
// script reads and writes it from another, so the menu and the choices sit behind mu and the
// counters are atomic.
struct Events final : UiEvents {
  void tick() override { ++ticks; }
  Menu menu() override {
    std::lock_guard lock(mu);
    // The copy is made while the lock is held, so a script may replace the lines as soon as this
    // returns.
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

  // Nothing is pushed to the layer here: it sees the new lines when it next asks for menu(). A
  // script that needs them on display waits for menu_builds() to grow.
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
  // The script gets its own thread because run keeps the calling one, which must be the thread
  // that made ui. A failed ASSERT inside the script returns from the script alone, so quit is
  // still reached and run can come back.
  std::thread t([&] {
    script();
    ui.quit();
  });
  // An EXPECT and not an ASSERT: returning here would destroy a joinable thread, which ends the
  // whole program.
  EXPECT_TRUE(ui.run(events).has_value());
  t.join();
}

// Runs fn on the UI thread and gives its result.
template <class F>
auto on_ui(GtkUi& ui, F fn) {
  using R = decltype(fn());
  // The promise and fn stay in the caller's frame and the posted job refers to them, so the caller
  // has to stay blocked in get until the job has run. That needs a loop turning on the UI thread:
  // the one in run, or the one error keeps before run.
  std::promise<R> p;
  ui.post([&] {
    // A promise<void> takes no value, so a job without a result needs its own branch. It still
    // sets the promise after fn, which makes the caller wait for fn's effects.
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
  // Both periods shrink to 20 ms so that waiting for ticks is cheap: five ticks take about 100 ms
  // where the default of 1000 ms would take five seconds.
  o.tick = std::chrono::milliseconds(20);
  o.dialog_timer = std::chrono::milliseconds(20);
  // Only the default schema name is replaced. A test that passes another one keeps it, as the
  // check for a scheme that cannot be read does.
  if (o.colour_schema == GtkUiOptions{}.colour_schema) o.colour_schema = kTestSchema;
  std::string why;
  auto ui = GtkUi::create(why, o);
  EXPECT_NE(ui, nullptr) << why;
  return ui;
}

// The widgets directly inside w, which must be a container. The list belongs to the caller and is
// freed here; the widgets still belong to their container, so the pointers last no longer than it
// does.
std::vector<GtkWidget*> children(GtkWidget* w) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* c = list; c != nullptr; c = c->next) out.push_back(GTK_WIDGET(c->data));
  g_list_free(list);
  return out;
}

// The first widget under w (w included) that pred accepts.
GtkWidget* find(GtkWidget* w, const std::function<bool(GtkWidget*)>& pred) {
  // Depth first, with the parent tested before its children. The answer is null when nothing
  // matches, also for a w that holds no children and fails pred itself.
  if (pred(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  // GTK's callback is a plain C function and cannot capture, so the predicate and the place for
  // the result travel through the user pointer. Both outlive the walk, which ends before find
  // returns.
  struct Walk {
    const std::function<bool(GtkWidget*)>* pred;
    GtkWidget** found;
  } walk{&pred, &found};
  // forall also visits the children a container made for itself, which gtk_container_get_children
  // may leave out, so parts built inside a dialog or a button are found too.
  gtk_container_forall(
      GTK_CONTAINER(w),
      +[](GtkWidget* c, gpointer p) {
        auto* walk = static_cast<Walk*>(p);
        // The walk cannot be stopped early. Once something is found, the remaining callbacks do
        // nothing, which keeps the first match.
        if (*walk->found == nullptr) *walk->found = find(c, *walk->pred);
      },
      &walk);
  return found;
}

// Finds a widget by the name the layer gave it, such as "instruction" or "footer". GTK reports the
// class name for a widget without a name, so those do not match by accident.
GtkWidget* named(GtkWidget* w, const char* name) {
  return find(w, [&](GtkWidget* c) { return std::string_view(gtk_widget_get_name(c)) == name; });
}

// Null for a widget with no label in it, as a separator line is; label_text checks for that before
// it reads.
GtkWidget* label_of(GtkWidget* w) {
  return find(w, [](GtkWidget* c) { return GTK_IS_LABEL(c); });
}

// Gives the text as a person sees it: gtk_label_get_text has the mnemonic marks resolved, so a
// label set as "My__Show" with underlines in use reads "My_Show" here.
std::string label_text(GtkWidget* w) {
  GtkWidget* l = label_of(w);
  return l == nullptr ? "" : gtk_label_get_text(GTK_LABEL(l));
}

class GtkLayer : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test's body from running, so no body tries to open a display that is
  // not there.
  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
  }
};

// Has each kind of line the layer draws: information, separators, plain choices, a disabled one
// and a submenu with one mark. The tests find lines by position (3 opens, 4 holds the submenu, 7
// quits), so a change of order here must be followed there.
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

// The tray stays resident all day: the layer never maps an OpenGL driver,
// and the setting that keeps it off does not reach the programs it starts.
TEST_F(GtkLayer, TheLayerLoadsNoOpenGlDriverAndLeavesTheEnvironmentAsItWas) {
  auto ui = make();
  ASSERT_NE(ui, nullptr);
  EXPECT_EQ(std::getenv("GDK_GL"), nullptr);
  auto maps = io::read_file("/proc/self/maps");
  ASSERT_TRUE(maps);
  // The maps file has a line for each mapping with the path of its file. It covers the whole
  // process, so a driver mapped by an earlier test in the same run fails this one as well.
  for (const auto& line : split(*maps, '\n')) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find("/dri/"), std::string::npos);
    EXPECT_EQ(line.find("libGLX_"), std::string::npos);
    EXPECT_EQ(line.find("libLLVM"), std::string::npos);
  }
}

TEST_F(GtkLayer, MenuShowsItsLinesAndReportsTheChosenOne) {
  auto ui = make();
  ASSERT_NE(ui, nullptr);
  Events events;
  events.set_menu(starts_menu());
  ASSERT_TRUE(ui->show_icon("VellumCast · Running", Icon::Light));
  drive(*ui, events, [&] {
    on_ui(*ui, [&] {
      // Asserted without any wait, so the menu has to stand before the first job posted to the
      // loop runs.
      ASSERT_NE(ui->menu_widget(), nullptr);
      const auto lines = children(GTK_WIDGET(ui->menu_widget()));
      // Has to be an ASSERT: the loop below indexes want by the size of lines, and the table has
      // exactly eight rows.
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
      // The doubled underscore relies on this flag. With it off, GTK would show "My__Show" with
      // both underscores.
      EXPECT_TRUE(gtk_label_get_use_underline(GTK_LABEL(label_of(lines[1]))));
      // The secondary target is the line a middle click on the icon chooses; here it is "Open
      // VellumCast".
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
      // Members of one radio group share the same list, so equal pointers for the first and last
      // line show that GTK will clear one mark when it sets another.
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
    // At least five refreshes have passed with equal lines, and the count still stands at the
    // first build.
    EXPECT_EQ(on_ui(*ui, [&] { return ui->menu_builds(); }), 1);

    Menu changed = starts_menu();
    changed[1] = MenuItem::info("No streams playing");
    events.set_menu(changed);
    ASSERT_TRUE(vc::testing::eventually(
        [&] { return on_ui(*ui, [&] { return ui->menu_builds(); }) == 2; }));
    // The menu widget is fetched again inside each job. A rebuild replaces it, so a pointer kept
    // from an earlier job may belong to a menu that is gone.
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
      // This settings object is not the one the layer holds, but both read the same in-memory
      // backend within the process, so a value written here is what dark_panel finds.
      GSettings* s = g_settings_new(kTestSchema);
      struct Case {
        const char* scheme;
        bool dark;
      } const cases[] = {{"prefer-dark", true}, {"prefer-light", false}, {"default", false}};
      for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme);
        ASSERT_TRUE(g_settings_set_string(s, "color-scheme", c.scheme));
        // The same layer is asked for each scheme in turn, so dark_panel has to read the current
        // value and not keep its first answer. Only "prefer-dark" counts as dark; "default" is
        // light.
        EXPECT_EQ(ui->dark_panel(), c.dark);
      }
      g_object_unref(s);

      ASSERT_TRUE(ui->show_icon("VellumCast · Service running · port 27587", Icon::Dark));
      // Fetched once and used to the end of the job: the second show_icon and remove_icon have to
      // work on this same indicator for the checks to hold.
      AppIndicator* ind = ui->indicator();
      EXPECT_STREQ(app_indicator_get_title(ind), "VellumCast · Service running · port 27587");
      EXPECT_STREQ(app_indicator_get_icon(ind), "vellumcast-tray-dark");
      EXPECT_EQ(app_indicator_get_status(ind), APP_INDICATOR_STATUS_ACTIVE);
      ASSERT_TRUE(ui->show_icon("VellumCast · Stopped", Icon::Light));
      EXPECT_STREQ(app_indicator_get_icon(ind), "vellumcast-tray-light");
      ui->remove_icon();
      // Removing the icon only makes the indicator passive, which hides it from the panel; the
      // object stays and can still be asked for its status.
      EXPECT_EQ(app_indicator_get_status(ind), APP_INDICATOR_STATUS_PASSIVE);
    });
  });

  // A scheme that cannot be read is a light panel.
  auto unknown = make({.colour_schema = "com.vellumcast.test.missing"});
  ASSERT_NE(unknown, nullptr);
  // GLib ends the program when a settings object is made for a schema that is not installed, so an
  // answer here means the layer looked the schema up first.
  EXPECT_FALSE(unknown->dark_panel());
}

// The panel's pictures are PNG files, so no SVG renderer (librsvg, with its
// XML and Unicode libraries) is loaded to draw them: dark strokes for a
// light panel, light ones for a dark panel, at twice the 22-pixel design.
TEST_F(GtkLayer, TheIconsArePngPicturesInThePanelsTwoColours) {
  auto ui = make();
  ASSERT_NE(ui, nullptr);
  struct Case {
    std::string_view name;
    guchar r, g, b;  // the strokes' colour
  } const cases[] = {{kLightIconName, 0x2e, 0x34, 0x36}, {kDarkIconName, 0xee, 0xee, 0xec}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path::join(ui->icon_folder(), std::string(c.name) + ".png");
    gint width = 0, height = 0;
    // Reads the format and size from the file itself, whatever its name ends in. The format object
    // belongs to the library; only the name taken from it below has to be freed.
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(file.c_str(), &width, &height);
    ASSERT_NE(format, nullptr);
    gchar* format_name = gdk_pixbuf_format_get_name(format);
    EXPECT_STREQ(format_name, "png");
    g_free(format_name);
    EXPECT_EQ(width, 44);
    EXPECT_EQ(height, 44);
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    ASSERT_NE(picture, nullptr);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(picture));
    // Rows may be padded, so a pixel lies at y times the row stride plus x times the channel
    // count: in a 44-pixel picture with four channels a row takes at least 176 bytes. Reading the
    // fourth byte needs the alpha channel asserted just above.
    const auto pixel = [&](int x, int y) {
      const guchar* p = gdk_pixbuf_get_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) +
                        x * gdk_pixbuf_get_n_channels(picture);
      return std::array<guchar, 4>{p[0], p[1], p[2], p[3]};
    };
    // Inside the play mark: the strokes' colour, opaque; the corner: clear.
    EXPECT_EQ(pixel(21, 20), (std::array<guchar, 4>{c.r, c.g, c.b, 255}));
    EXPECT_EQ(pixel(0, 0)[3], 0);
    g_object_unref(picture);
  }
  for (const auto& e : std::filesystem::directory_iterator(ui->icon_folder()))
    EXPECT_NE(e.path().extension(), ".svg") << e.path();

  // Without a panel on the bus the indicator draws the icon itself, through
  // GTK's icon theme with the folder on its path: that maps no SVG renderer.
  const auto svg_renderer_mapped = [] {
    auto maps = io::read_file("/proc/self/maps");
    return maps && (maps->find("librsvg") != std::string::npos ||
                    maps->find("libpixbufloader-svg") != std::string::npos);
  };
  // The check at the end means something only from this starting point: a renderer already mapped
  // by other code would be blamed on the icons.
  ASSERT_FALSE(svg_renderer_mapped()) << "mapped before the icons were loaded";
  // A theme object of the test's own, so the extra search path does not touch the theme the rest
  // of the process uses.
  GtkIconTheme* theme = gtk_icon_theme_new();
  gtk_icon_theme_append_search_path(theme, ui->icon_folder().c_str());
  for (const auto& c : cases)
    for (int size : {22, 44}) {
      SCOPED_TRACE(fmt::format("{} at {}", c.name, size));
      // The forced size makes the theme scale the 44-pixel picture down for 22. Without it the
      // theme may hand back a picture of another size, and the width check would not hold.
      GdkPixbuf* drawn = gtk_icon_theme_load_icon(theme, std::string(c.name).c_str(), size,
                                                  GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
      ASSERT_NE(drawn, nullptr);
      EXPECT_EQ(gdk_pixbuf_get_width(drawn), size);
      g_object_unref(drawn);
    }
  g_object_unref(theme);
  EXPECT_FALSE(svg_renderer_mapped());
}

// The dialog open now, once it is (from the script's thread).
GtkWidget* wait_dialog(GtkUi& ui) {
  // Polls through on_ui because windows() belongs to the UI thread. The result is null if no
  // dialog came in time, so callers test it first, and they touch the widget itself only in
  // further on_ui jobs.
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
  // The underscore in "Move_it" checks that button texts are shown as written. Button 100 is both
  // the default and the one with the shield, so 101 can show that a plain button gets no picture.
  const Dialog question{.instruction = "Move the server into the service?",
                        .content = "It starts with the system.",
                        .footer = "Reference: 1",
                        .icon = DialogIcon::Shield,
                        .buttons = {{100, "Move_it"}, {101, "Not now"}},
                        .default_button = 100,
                        .shield = 100};
  Dialog closable = question;
  // The other cases leave the title unset and expect "VellumCast" in its place, so only this one
  // shows that a given title is used.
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
  // Each case needs a layer of its own: drive ends the loop, and from then on show_dialog answers
  // at once without opening anything.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ui = make();
    ASSERT_NE(ui, nullptr);
    Events events;
    drive(*ui, events, [&] {
      Dialog d = c.dialog;
      // show_dialog blocks until there is an answer, so it runs on another thread while the script
      // plays the person. The dialog is declared before the future, whose destructor waits for the
      // call, so the call never outlives it.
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
        // GTK keys each button by its answer, so this order decides the order of the labels, not
        // the layout on screen. The case with cancel and retry gives 100, 101, kAnswerCancel,
        // kAnswerRetry: "Move_it", "Not now", "Cancel", "Retry".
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
      // 0 stands for no press: Escape alone has to end that case, and answer.get() below would not
      // return otherwise.
      if (c.press != 0) {
        // A dialog Escape could not close is still there to be answered.
        ASSERT_EQ(on_ui(*ui, [&] { return ui->windows().size(); }), 1u);
        on_ui(*ui, [&] {
          gtk_button_clicked(GTK_BUTTON(
              gtk_dialog_get_widget_for_response(GTK_DIALOG(ui->windows()[0]), c.press)));
        });
      }
      EXPECT_EQ(answer.get(), c.answer);
      // Checked right after the answer, so the window has to be out of the list by the time the
      // caller hears back.
      EXPECT_TRUE(on_ui(*ui, [&] { return ui->windows().empty(); }));
    });
  }
}

TEST_F(GtkLayer, ProgressDialogFollowsItsTimerWhileTheLoopGoesOnAndFinishClosesIt) {
  auto ui = make();
  ASSERT_NE(ui, nullptr);
  Events events;
  drive(*ui, events, [&] {
    // The timer writes these variables on the UI thread, and the script reads them only after
    // show_dialog has returned, so they need no lock.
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
               // What the first call sets is read back from the widgets in the second, so the
               // controls have to act on the window that is open and not on a later one.
               if (calls == 1) {
                 ticks_at_open = events.ticks.load();
                 c.set(kElementContent, "✓  Stop the server\n→  Move the data");
                 c.set(kElementFooter, "About a minute");
                 c.progress(500);
                 c.progress(4000);  // past the end: a full bar
                 // Goes back from the full bar to the middle. Progress counts in thousandths, so
                 // 500 is the 0.5 the test finds in the next call; a bar stuck at full would show
                 // 1.
                 c.progress(500);
               } else if (calls == 2) {
                 // The timer already runs on the UI thread, so it may call windows() directly.
                 // on_ui here would wait for a job that this same thread has to run.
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
    // No button is pressed, and finish by itself gives the answer kAnswerClose.
    EXPECT_EQ(ui->show_dialog(d), kAnswerClose);
    EXPECT_EQ(content_seen, "✓  Stop the server\n→  Move the data");
    EXPECT_EQ(footer_seen, "About a minute");
    EXPECT_DOUBLE_EQ(fraction_seen, 0.5);
    EXPECT_TRUE(on_ui(*ui, [&] { return ui->windows().empty(); }));
  });
}

// The caller's frame holds the dialog and all its timer uses: a timer that
// finishes the dialog has returned before the caller gets the answer.
TEST_F(GtkLayer, ATimersFinishIsAnsweredOnlyOnceTheTimerHasReturned) {
  auto ui = make();
  ASSERT_NE(ui, nullptr);
  Events events;
  drive(*ui, events, [&] {
    std::promise<void> back;
    std::future<void> caller_back = back.get_future();
    // Starts as true so that the check at the end also fails if the timer did not run at all.
    bool back_during_timer = true;
    Dialog d{.common = kCommonClose, .progress = true, .timer = [&](DialogControl& c) {
               // The timer stays on for up to 300 ms after finishing the dialog, and the wait is
               // expected to run out: the caller sets back only after show_dialog has returned,
               // which may not happen while the timer is active.
               c.finish();
               // Had the answer gone out with finish, the caller would be
               // back well within this.
               back_during_timer = caller_back.wait_for(std::chrono::milliseconds(300)) ==
                                   std::future_status::ready;
             }};
    auto shown = std::async(std::launch::async, [&] {
      const int a = ui->show_dialog(d);
      back.set_value();
      return a;
    });
    EXPECT_EQ(shown.get(), kAnswerClose);
    EXPECT_FALSE(back_during_timer);
    EXPECT_TRUE(on_ui(*ui, [&] { return ui->windows().empty(); }));
  });
}

TEST_F(GtkLayer, WaitersAreLetGoWhenTheLoopEnds) {
  auto ui = make();
  ASSERT_NE(ui, nullptr);
  Events events;
  // Declared outside the script because the answer is collected after drive has returned, once the
  // loop is over.
  std::future<int> open;
  drive(*ui, events, [&] {
    // On the heap because the script returns while show_dialog is still using the dialog. The task
    // owns it and deletes it after the answer has come.
    Dialog* d = new Dialog{.instruction = "Still there?", .buttons = {{100, "Yes"}}};
    open = std::async(std::launch::async, [&ui, d] {
      const int a = ui->show_dialog(*d);
      delete d;
      return a;
    });
    // The script ends only when the window is really open, so quit meets a dialog on display and
    // not one still on its way.
    ASSERT_NE(wait_dialog(*ui), nullptr);
  });
  // The loop ended with the question open: it was answered Close.
  EXPECT_EQ(open.get(), kAnswerClose);
  // Once ended, nobody could answer: no wait at all.
  Dialog late{.instruction = "Too late", .buttons = {{100, "Yes"}}};
  // Asked from another thread, as a waiting caller would be, with no loop left to open the box.
  // get returns only if show_dialog gives up by itself.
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
    // The box is open and nobody has closed it, so the task must still be inside error.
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
    // This line is reached only because error came back with its box still up. The script then
    // ends with the box open, so run also has to return without anyone closing it.
    EXPECT_EQ(on_ui(*ui, [&] { return ui->windows().size(); }), 1u);
  });
}

TEST_F(GtkLayer, ErrorBoxAtStartIsShownUntilClosed) {
  // A failure before the loop runs (a bad port, another data folder): the
  // program would end under a box that only opened.
  auto ui = make();
  ASSERT_NE(ui, nullptr);
  std::atomic<bool> closed{false};
  // Plays the person while the main thread is held in error. No run is active, so the posted jobs
  // below are carried out only if error turns a loop of its own while it waits.
  std::thread person([&] {
    GtkWidget* w = wait_dialog(*ui);
    ASSERT_NE(w, nullptr);
    on_ui(*ui, [&] {
      EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(named(w, "instruction"))),
                   "port must be between 1 and 65535");
      // Set before the click, since the click may let error return on the other thread at once.
      closed = true;
      gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(w), kAnswerOk)));
    });
  });
  ui->error("port must be between 1 and 65535");
  EXPECT_TRUE(closed.load());
  person.join();
  // Called without on_ui: the test's own thread made the layer, so it is the UI thread.
  EXPECT_TRUE(ui->windows().empty());
}

// A desktop service on the session bus, as another program would be: its
// own connection, served on a thread of its own (the layer's calls wait on
// it from the UI thread).
class FakeDesktop {
 public:
  // Returns when serve has its names, or has found that there is no bus. Passing false leaves the
  // notification name without an owner and offers only the status watcher.
  explicit FakeDesktop(bool notifications) : notifications_(notifications) {
    // Started in the body and not in the initializer list: thread_ is declared before members such
    // as ready_ that serve uses, so they would not exist yet.
    thread_ = std::thread([this] { serve(); });
    ready_.get_future().wait();
  }
  ~FakeDesktop() {
    // The quit is run as a job on the service's own context, so the loop is stopped by the thread
    // that turns it. serve then cleans up, and join waits for that.
    g_main_context_invoke(
        context_,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  // What one Notify call carried. Its place in notes_ fixes its id: the first note is 1.
  struct Note {
    std::string summary, body;
    std::vector<std::string> actions;
  };
  std::vector<Note> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  // The person clicks notification id.
  void click(guint32 id) {
    // Emitted on the service's connection, from which the layer's side expects its signals.
    // "default" is the key of the action for a click on the notification itself.
    on_thread([&] {
      g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "ActionInvoked",
                                    g_variant_new("(us)", id, "default"), nullptr);
    });
  }
  // The panel goes away and comes back: the watcher's name changes owner.
  // The bus name and object path of the last item that registered.
  std::pair<std::string, std::string> item() {
    std::lock_guard lock(mu_);
    return item_;
  }
  void restart_watcher() {
    // Name changes have to happen on the service thread: GLib delivers a name's callbacks to the
    // context that is current where the name was asked for. Nobody waits for this second
    // ownership, so no promise goes along.
    on_thread([&] {
      g_bus_unown_name(watcher_);
      watcher_ = own("org.kde.StatusNotifierWatcher", nullptr);
    });
  }
  // How often an item registered with the status watcher.
  int registered() const { return registered_.load(); }

 private:
  template <class F>
  void on_thread(F fn) {
    // The job and the promise live in this frame. The wait at the end keeps them there until the
    // service thread has run the job.
    std::promise<void> done;
    auto job = [&] {
      fn();
      done.set_value();
    };
    using Job = decltype(job);
    // The callback cannot capture, so the job travels as a pointer and is cast back through Job,
    // the closure's own type. G_SOURCE_REMOVE makes it run once.
    g_main_context_invoke(
        context_,
        +[](gpointer p) -> gboolean {
          (*static_cast<Job*>(p))();
          return G_SOURCE_REMOVE;
        },
        &job);
    done.get_future().wait();
  }

  guint own(const char* name, std::promise<void>* acquired) {
    // On the heap because the bus grants the name later, after own has returned. GLib calls the
    // deleter given below when it is done with the name.
    struct Data {
      FakeDesktop* self;
      std::promise<void>* acquired;
    };
    return g_bus_own_name_on_connection(
        bus_, name, G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer p) {
          auto* d = static_cast<Data*>(p);
          ++d->self->owned_;
          if (d->acquired != nullptr) d->acquired->set_value();
          // A promise can be set only once and the callback may come again if the name is lost and
          // won back. Dropping the pointer also keeps a later call away from a promise that lived
          // in serve's frame.
          d->acquired = nullptr;
        },
        nullptr, new Data{this, acquired}, +[](gpointer p) { delete static_cast<Data*>(p); });
  }

  // One handler for both interfaces, told apart by method name alone, which works because no name
  // occurs in both. Each branch must reply exactly once: the reply uses up the invocation, and
  // without it the caller would wait until its timeout.
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
    auto* self = static_cast<FakeDesktop*>(p);
    const std::string_view m = method;
    if (m == "GetCapabilities") {
      const gchar* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(ssss)", "fake", "VellumCast tests", "1", "1.2"));
    } else if (m == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      gint32 timeout = 0;
      // The "&s" strings are borrowed from params, while the iterator and the hints are the
      // handler's own and are released below. The layout must match the argument types declared
      // for Notify in serve.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      Note n{summary, body, {}};
      const gchar* a = nullptr;
      while (g_variant_iter_next(actions, "&s", &a)) n.actions.push_back(a);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      guint32 id = 0;
      {
        std::lock_guard lock(self->mu_);
        self->notes_.push_back(std::move(n));
        // The id is the count after adding, so ids start at 1, which is what click(1) in the
        // balloon test relies on. The lock is let go before the reply is sent.
        id = static_cast<guint32>(self->notes_.size());
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    } else if (m == "RegisterStatusNotifierItem") {
      const gchar* where = nullptr;
      g_variant_get(params, "(&s)", &where);
      {
        std::lock_guard lock(self->mu_);
        // The sender is the unique bus name of the item's connection and the argument says where
        // the item is. Together they are the address item_property reads from.
        self->item_ = {g_dbus_method_invocation_get_sender(inv), where};
      }
      // Counted after item_ is stored, so a test that has seen the count go up finds the address
      // in place.
      ++self->registered_;
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else {
      // Answers the methods that return nothing, such as CloseNotification and
      // RegisterStatusNotifierHost, with an empty reply.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer) {
    const std::string_view n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    // The list stays empty even when an item has registered; the tests read item() and
    // registered() instead.
    if (n == "RegisteredStatusNotifierItems") {
      const gchar* none[] = {nullptr};
      return g_variant_new_strv(none, -1);
    }
    return nullptr;
  }

  void serve() {
    context_ = g_main_context_new();
    // GDBus delivers calls and name events to the context that is the thread's default when the
    // object or name is registered. This has to come first, or they would go to the default
    // context, which the layer's loop serves.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A private connection: g_bus_get_sync would give the one shared by the whole process, and the
    // fake would then sit on the same connection as other code in this program. The message-bus
    // flag is needed for a name on the bus.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    std::promise<void> notes_ready, watcher_ready;
    guint object = 0, notes = 0;
    if (bus_ != nullptr && notifications_) {
      // GLib checks calls and replies against this description, so the signatures here and the
      // formats in call must change together.
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
          R"(<node><interface name="org.freedesktop.Notifications">
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
<arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>)",
          nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeDesktop::call, nullptr, nullptr, {}};
      // The object is registered before its name is asked for, so that whoever sees the name finds
      // something to answer. The registration keeps its own reference to the description, which is
      // why info can be released right after.
      object =
          g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                            info->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      notes = own("org.freedesktop.Notifications", &notes_ready);
    } else {
      // No name will be granted on this path, so the promise is met at once; the wait below would
      // otherwise not end.
      notes_ready.set_value();
    }
    guint panel = 0;
    if (bus_ != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
          R"(<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>)",
          nullptr);
      static const GDBusInterfaceVTable vtable = {
          &FakeDesktop::call, &FakeDesktop::property, nullptr, {}};
      panel = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
    }
    watcher_ = bus_ != nullptr ? own("org.kde.StatusNotifierWatcher", &watcher_ready) : 0;
    // 0 means that no name was asked for because there is no connection. The constructor still has
    // to be released.
    if (watcher_ == 0) watcher_ready.set_value();
    // Ready once the bus has given both names.
    auto a = notes_ready.get_future();
    auto b = watcher_ready.get_future();
    // The grants arrive as events on this context and the main loop is not running yet, so the
    // context is turned by hand. The zero-second waits only look whether a promise is met; the
    // sleeping is done by the iteration.
    while (a.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
           b.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      g_main_context_iteration(context_, TRUE);
    ready_.set_value();
    g_main_loop_run(loop_);
    // Undone in reverse: names first, so nobody is sent to an object that is going, then the
    // objects, then the connection. An id of 0 marks something that was never set up.
    if (notes != 0) g_bus_unown_name(notes);
    if (watcher_ != 0) g_bus_unown_name(watcher_);
    if (object != 0) g_dbus_connection_unregister_object(bus_, object);
    if (panel != 0) g_dbus_connection_unregister_object(bus_, panel);
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  const bool notifications_;
  std::thread thread_;
  std::promise<void> ready_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  // Changed only on the service thread, in serve and through on_thread, so it needs no lock.
  guint watcher_ = 0;
  std::atomic<int> owned_{0}, registered_{0};
  std::mutex mu_;
  std::vector<Note> notes_;                   // guarded by mu_
  std::pair<std::string, std::string> item_;  // guarded by mu_
};

TEST_F(GtkLayer, BalloonsAreNotificationsWhoseClickReachesTheWindow) {
  FakeDesktop desktop(true);
  auto ui = make();
  ASSERT_NE(ui, nullptr);
  Events events;
  drive(*ui, events, [&] {
    on_ui(*ui, [&] {
      ui->balloon("VellumCast can't read a library folder",
                  "/srv/media\nSelect this to give the VellumCast service access.");
    });
    const auto notes = desktop.notes();
    // No wait before this: balloon has to have delivered the notification by the time it returns
    // on the UI thread.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].summary, "VellumCast can't read a library folder");
    EXPECT_EQ(notes[0].body, "/srv/media\nSelect this to give the VellumCast service access.");
    // Actions come as pairs of key and label, so a single action makes two strings and the key
    // stands at index 0.
    ASSERT_GE(notes[0].actions.size(), 2u);
    EXPECT_EQ(notes[0].actions[0], "default");
    desktop.click(1);
    // The click comes back over the bus and through the loop, so it needs a wait where the sending
    // above did not.
    EXPECT_TRUE(vc::testing::eventually([&] { return events.clicks.load() == 1; }));
  });
}

TEST_F(GtkLayer, BalloonWithoutANotificationServiceIsDroppedAndTheLoopGoesOn) {
  // No FakeDesktop stands on the bus here, so no one answers the notification.
  auto ui = make();
  ASSERT_NE(ui, nullptr);
  Events events;
  drive(*ui, events, [&] {
    on_ui(*ui, [&] { ui->balloon("Access given", "The server checks the folder again."); });
    const int ticks = events.ticks.load();
    // The count is taken after the refused balloon, so at least three further ticks show that the
    // loop still turns.
    EXPECT_TRUE(vc::testing::eventually([&] { return events.ticks.load() > ticks + 2; }));
    EXPECT_EQ(events.clicks.load(), 0);
  });
}

TEST_F(GtkLayer, TheIndicatorRegistersWithEachNewStatusWatcher) {
  FakeDesktop desktop(false);
  auto ui = make();
  ASSERT_NE(ui, nullptr);
  Events events;
  ASSERT_TRUE(ui->show_icon("VellumCast · Running", Icon::Light));
  drive(*ui, events, [&] {
    // The icon is a real item on the panel's bus.
    ASSERT_TRUE(vc::testing::eventually([&] { return desktop.registered() == 1; }));
    // The watcher that was there at start is no restart.
    const int ticks = events.ticks.load();
    // Gives a false report time to show up: three more ticks pass before the restart count is
    // required to be 0.
    ASSERT_TRUE(vc::testing::eventually([&] { return events.ticks.load() > ticks + 2; }));
    EXPECT_EQ(events.restarts.load(), 0);
    desktop.restart_watcher();
    EXPECT_TRUE(vc::testing::eventually([&] { return events.restarts.load() == 1; }));
    // The new watcher starts with no knowledge of the item, so the indicator has to register a
    // second time, while the layer reports the one restart to its window.
    EXPECT_TRUE(vc::testing::eventually([&] { return desktop.registered() == 2; }));
  });
}

// One property of the registered item, read over the bus as a panel would.
std::string item_property(GDBusConnection* bus, const std::pair<std::string, std::string>& item,
                          const char* name) {
  // A blocking call with a limit of two seconds, so it suits items in another process. A failed
  // call is no test failure in itself, since callers poll until the value is right.
  GVariant* r = g_dbus_connection_call_sync(
      bus, item.first.c_str(), item.second.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (r == nullptr) return "";
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  // The title and icon name are strings while the menu is an object path; both are read in the
  // same way. Reading any other type as a string would be an error.
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                            g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "";
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// The exported menu's lines: id and label, submenus flattened.
void layout_lines(GVariant* node, std::vector<std::pair<int, std::string>>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* kids = nullptr;
  // A node is an id, a dictionary of properties and a list of children. The "@" forms hand over
  // references, which are released at the end.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &kids);
  const gchar* label = nullptr;
  // Nodes without a label, such as separators, are left out but their children are still visited.
  // The label is borrowed from props, and emplace_back copies it before props is released.
  if (g_variant_lookup(props, "label", "&s", &label)) out.emplace_back(id, label);
  GVariantIter it;
  g_variant_iter_init(&it, kids);
  GVariant* kid = nullptr;
  // Each child comes wrapped in a variant; "v" unwraps it and hands over a reference that has to
  // be dropped every round. A parent is listed before the lines of its submenu.
  while (g_variant_iter_next(&it, "v", &kid)) {
    layout_lines(kid, out);
    g_variant_unref(kid);
  }
  g_variant_unref(props);
  g_variant_unref(kids);
}

std::vector<std::pair<int, std::string>> menu_lines(GDBusConnection* bus, const std::string& name,
                                                    const std::string& menu) {
  std::vector<std::pair<int, std::string>> out;
  const gchar* all[] = {nullptr};  // every property
  // Starts at node 0, the root, and -1 puts no limit on the depth, so submenus arrive in the same
  // answer. The list is empty if the call fails, and the caller polls again.
  GVariant* r =
      g_dbus_connection_call_sync(bus, name.c_str(), menu.c_str(), "com.canonical.dbusmenu",
                                  "GetLayout", g_variant_new("(ii^as)", 0, -1, all), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (r == nullptr) return out;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
  layout_lines(root, out);
  g_variant_unref(root);
  g_variant_unref(r);
  return out;
}

// The real tray's environment: a home of its own under home, on this
// test's display and session bus.
std::vector<std::string> tray_env(const vc::testing::TempDir& home) {
  // This is the tray's environment as passed to spawn, so what it needs from the test is copied by
  // name below. Whoever uses it creates the "run" folder first, open to its owner only, as a
  // runtime directory has to be.
  std::vector<std::string> env = {"HOME=" + home.path(),
                                  "XDG_RUNTIME_DIR=" + home.file("run"),
                                  "XDG_CONFIG_HOME=" + home.file("config"),
                                  "XDG_DATA_HOME=" + home.file("data"),
                                  "NO_AT_BRIDGE=1",
                                  "GSETTINGS_BACKEND=memory"};
  for (const char* name : {"PATH", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

// A tray ended by SIGKILL leaves its icons folder behind; the next start
// removes it and keeps only its own.
TEST_F(GtkLayer, ATrayKilledOutrightLeavesNoIconsFolderAfterTheNextStart) {
  if (!inspect().allowed) GTEST_SKIP() << "this machine does not meet the desktop rule";
  FakeDesktop desktop(true);
  vc::testing::TempDir home;
  for (const char* d : {"run", "tmp"}) {
    std::filesystem::create_directories(home.file(d));
    ::chmod(home.file(d).c_str(), 0700);
  }
  auto port = free_port();
  ASSERT_TRUE(port.has_value());
  std::vector<std::string> env = tray_env(home);
  // Gives the trays a temporary folder of their own, so icon_folders counts only what these two
  // starts leave there.
  env.push_back("TMPDIR=" + home.file("tmp"));
  const auto icon_folders = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(home.file("tmp")))
      if (e.path().filename().string().starts_with(kIconFolderPrefix))
        out.push_back(e.path().string());
    return out;
  };
  const auto start = [&] {
    return platform::Process::spawn(
        {.program = VC_TRAY_BIN,
         .args = {"-data-dir", home.file("vc"), "-no-browser", "-port", std::to_string(*port)},
         .env = env});
  };
  auto first = start();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(vc::testing::eventually([&] { return icon_folders().size() == 1; }));
  const std::string left = icon_folders().front();
  // The group is killed and the tray then waited for, so it is fully gone before the folders are
  // counted and the second tray starts.
  first->kill_group();
  (void)first->wait();
  ASSERT_EQ(icon_folders(), std::vector<std::string>{left}) << "SIGKILL leaves the folder";

  auto second = start();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(vc::testing::eventually([&] {
    const auto now = icon_folders();
    // Asks for exactly one folder and not the old one: the leftover must be removed and a new one
    // made. Polled, because in between there may be none or two.
    return now.size() == 1 && now.front() != left;
  })) << fmt::format("{}", fmt::join(icon_folders(), ", "));
  second->kill_group();
  (void)second->wait();
}

TEST_F(GtkLayer, TheTrayProgramShowsItsServerOnThePanelAndQuitsFromTheExportedMenu) {
  if (!inspect().allowed) GTEST_SKIP() << "this machine does not meet the desktop rule";
  FakeDesktop desktop(true);
  vc::testing::TempDir home;
  std::filesystem::create_directories(home.file("run"));
  ::chmod(home.file("run").c_str(), 0700);
  auto port = free_port();
  ASSERT_TRUE(port.has_value());
  const std::string p = std::to_string(*port);
  const std::vector<std::string> env = tray_env(home);
  auto tray =
      platform::Process::spawn({.program = VC_TRAY_BIN,
                                .args = {"-data-dir", home.file("vc"), "-no-browser", "-port", p},
                                .env = env});
  ASSERT_TRUE(tray.has_value()) << tray.error().message();

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  ASSERT_TRUE(vc::testing::eventually([&] { return desktop.registered() >= 1; }));
  const auto item = desktop.item();
  // The tooltip is the item's title, and follows the server up.
  const std::string running = "VellumCast · Server running · port " + p;
  // Allows a minute because a real server has to come up behind the tray before the title says so.
  EXPECT_TRUE(vc::testing::eventually([&] { return item_property(bus, item, "Title") == running; },
                                      std::chrono::seconds(60)))
      << item_property(bus, item, "Title");
  EXPECT_EQ(item_property(bus, item, "IconName"), "vellumcast-tray-light");
  const std::string menu = item_property(bus, item, "Menu");
  ASSERT_FALSE(menu.empty());

  std::vector<std::pair<int, std::string>> lines;
  ASSERT_TRUE(vc::testing::eventually([&] {
    // Read afresh on each try, so the ids used below come from the same layout in which the
    // running server was found.
    lines = menu_lines(bus, item.first, menu);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.second == "Server running · port " + p; });
  }));
  auto quit = std::find_if(lines.begin(), lines.end(),
                           [](const auto& l) { return l.second == "Quit VellumCast"; });
  ASSERT_NE(quit, lines.end());
  for (const char* want : {"Open VellumCast", "When I sign in", "Before anyone signs in"})
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
      return l.second == want;
    })) << want;

  // The panel clicks the quit line: the server stops, then the tray ends.
  GVariant* r = g_dbus_connection_call_sync(
      bus, item.first.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", quit->first, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  // The reply only says that the event arrived. Whether the tray really ends is checked through
  // its exit status below.
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  // A tray that does not end fails the test instead of hanging it.
  std::atomic<bool> done{false};
  std::thread guard([&] {
    if (!vc::testing::eventually([&] { return done.load(); }, std::chrono::seconds(60)))
      tray->kill_group();
  });
  // Blocks until the tray exits by itself or the guard kills it after 60 seconds. A killed tray
  // does not end with success, so the check below fails in that case.
  const platform::ExitStatus ended = tray->wait();
  done = true;
  guard.join();
  EXPECT_TRUE(ended.success()) << ended.text();
  g_object_unref(bus);
}

}  // namespace
}  // namespace vc::tray

namespace {

// Compiles the schema the colour test reads into a folder of its own, and
// keeps every setting in memory. Returns the folder, which main removes.
std::string prepare_settings() {
  std::string dir = [] {
    // mkdtemp writes the unique ending over the X's in place, so it needs the string's own
    // writable buffer.
    std::string d = vc::path::join(g_get_tmp_dir(), "vc-gtk-test-XXXXXX");
    if (::mkdtemp(d.data()) == nullptr) return std::string();
    const std::string xml = std::string(R"(<schemalist><schema id=")") + vc::tray::kTestSchema +
                            R"(" path="/com/vellumcast/test/interface/">
<key name="color-scheme" type="s"><default>'default'</default></key></schema></schemalist>)";
    // A failure from here on still returns the folder, so that main can remove it.
    if (!vc::io::write_file_atomic(vc::path::join(d, "test.gschema.xml"), xml)) return d;
    const std::string cmd = "glib-compile-schemas '" + d + "'";
    if (std::system(cmd.c_str()) != 0) return d;
    return d;
  }();
  ::setenv("GSETTINGS_SCHEMA_DIR", dir.c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  return dir;
}

// Looks through PATH in its order for a file that may be executed. It lets main tell missing
// programs apart from a failed start and name the right reason for the skip.
bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (const auto& dir : vc::split(path, ':'))
    if (::access(vc::path::join(dir, program).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Listing the tests needs no display, so it does not start the program again.
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) listing = true;
  // The variable marks the second start. Without it the program under xvfb-run would start itself
  // again without end.
  if (!listing && std::getenv("VC_GTK_TEST_DISPLAY") == nullptr) {
    if (on_path("xvfb-run") && on_path("dbus-run-session")) {
      ::setenv("VC_GTK_TEST_DISPLAY", "1", 1);
      // xvfb-run gives the display and runs dbus-run-session in it, which gives the bus and runs
      // this program; -a picks a free display number, so runs side by side do not collide.
      std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                              const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
      // Passes argv[0] too, so the second start is this same program with its arguments, such as a
      // test filter.
      for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      ::execvp("xvfb-run", args.data());
      // Reached only when execvp failed, since on success this program is replaced and nothing
      // after the call runs.
      vc::tray::skip_reason = "xvfb-run could not be started: the desktop layer is not tested";
    } else {
      vc::tray::skip_reason =
          "xvfb-run or dbus-run-session is missing (scripts/setup installs them): the desktop "
          "layer is not tested";
    }
  }
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  // Comes after the restart, so only the process that runs the tests makes a folder, and before
  // the tests, since GLib reads the schema folder from the environment when it first looks for
  // schemas.
  const std::string schemas = prepare_settings();
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  if (!schemas.empty()) std::filesystem::remove_all(schemas, ec);  // a leftover is harmless
  return rc;
}
