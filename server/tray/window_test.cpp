/*
 * Runs the real App over a fake UI and a fake backend and checks what each was asked to do.
 * App::run has a thread of its own, whose loop executes posted functions in order, so the tests
 * act on the UI thread through on_ui and read the records under the UI's lock. The fake backend
 * stops only when a test lets it, which makes the time between the close and the end visible.
 * Tests that start the App end it with finish, or with the same steps by hand.
 */
#include "tray/window.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "testing/testing.h"

namespace vc::tray {
namespace {

// A UI layer that records what it was asked to show; its loop runs what is
// posted and ticks only when the test asks.
class FakeUi final : public Ui {
 public:
  bool dark_panel() override { return dark; }
  bool show_icon(const std::string& tooltip, Icon icon) override {
    std::lock_guard lock(mu);
    shown = true;
    tooltips.push_back(tooltip);
    icons.push_back(icon);
    return !refuse_icon;
  }
  void remove_icon() override {
    std::lock_guard lock(mu);
    shown = false;
    // Keeps the order of events for the test: true only if the backend's run was done before the
    // icon went.
    removed_after_backend = backend_returned;
  }
  void balloon(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mu);
    balloons.push_back(title + "|" + text);
  }
  void error(const std::string& text) override {
    std::lock_guard lock(mu);
    errors.push_back(text);
  }
  void open_url(const std::string& url) override {
    std::lock_guard lock(mu);
    opened.push_back(url);
  }
  void power(bool on) override {
    std::lock_guard lock(mu);
    powers.push_back(on);
  }
  // Runs posted functions one by one, in posting order, on the thread that called it. It ends only
  // when quit was asked for and the queue is empty, so what was posted before the quit still runs.
  Status run(UiEvents&) override {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu);
        cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) return ok();
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      // Called without mu, since fn may call post or balloon, which lock it again.
      fn();
    }
  }
  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  void quit() override {
    {
      std::lock_guard lock(mu);
      quit_ = true;
    }
    cv_.notify_all();
  }
  // Runs fn on the UI thread and waits for it.
  void on_ui(std::function<void()> fn) {
    // The queue keeps its order, so once this returns, all that was posted earlier has run too;
    // the tests pass an empty function for just that. Called on the UI thread it would wait for
    // itself for ever. The captures by reference hold because the caller waits.
    std::promise<void> done;
    post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Copies the field under the lock. The argument is a reference, so nothing is read before the
  // lock is held.
  template <class T>
  T read(const T& field) {
    std::lock_guard lock(mu);
    return field;
  }

  bool dark = false;
  bool refuse_icon = false;
  bool shown = false;
  bool backend_returned = false;
  bool removed_after_backend = false;
  std::vector<std::string> tooltips, balloons, errors, opened;
  std::vector<Icon> icons;
  std::vector<bool> powers;
  std::mutex mu;

 private:
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
};

// Stops in two steps so that a test can look in between: stopping fires once the context is
// cancelled, and run returns only after the test sets stopped. A test that starts this backend
// must set stopped, or the quit is never posted and App::run doesn't return.
class FakeBackend final : public ServiceBackend {
 public:
  explicit FakeBackend(FakeUi& ui) : ui_(ui) {}
  std::string log_path() const override { return "/data/Logs/server.log"; }
  void restart(bool another_port) override {
    std::lock_guard lock(mu_);
    restarts_.push_back(another_port);
  }
  void run(const Context& ctx) override {
    ctx.wait();
    stopping.set_value();
    stopped.get_future().wait();  // the server takes its time to stop
    std::lock_guard lock(ui_.mu);
    ui_.backend_returned = true;
  }
  Snapshot snapshot() const override {
    std::lock_guard lock(mu_);
    return snap_;
  }
  void start() override {}
  void stop() override {}
  void set(Snapshot s) {
    std::lock_guard lock(mu_);
    snap_ = std::move(s);
  }
  std::vector<bool> restarts_seen() {
    std::lock_guard lock(mu_);
    return restarts_;
  }

  std::promise<void> stopping, stopped;

 private:
  FakeUi& ui_;
  mutable std::mutex mu_;
  Snapshot snap_;
  std::vector<bool> restarts_;
};

// runner_ is declared last and so destroyed first: its future comes from std::async and waits for
// run to end while app_, backend_ and ui_ still exist.
class TrayWindow : public ::testing::Test {
 protected:
  // Doesn't wait for the loop to begin; functions posted early stay in the queue until it does.
  // Any version in opts is replaced by v9, which the menu test looks for.
  void start(AppOptions opts = {}) {
    opts.version = "v9";
    app_ = std::make_unique<App>(ui_, backend_, std::move(opts));
    runner_ = std::async(std::launch::async, [this] { return app_->run(); });
  }
  // Works once per test, because a promise hands out its future and takes its value only one time.
  // The result of run is checked after the backend has been let go.
  void finish() {
    ui_.post([this] { app_->close(); });
    backend_.stopping.get_future().wait();
    backend_.stopped.set_value();
    EXPECT_TRUE(runner_.get());
  }
  FakeUi ui_;
  FakeBackend backend_{ui_};
  std::unique_ptr<App> app_;
  std::future<Status> runner_;
};

TEST_F(TrayWindow, ClosingStopsTheServerBeforeTheIconGoes) {
  start();
  // The icon is added before the loop starts, so shown is settled once the loop has run this.
  ui_.on_ui([] {});
  EXPECT_TRUE(ui_.read(ui_.shown));
  ui_.post([this] { app_->close(); });
  ui_.post([this] { app_->end_session(); });  // a second close acts no more
  backend_.stopping.get_future().wait();
  // The server is stopping: the loop still runs and the icon stays.
  ui_.on_ui([this] { app_->tick(); });
  EXPECT_TRUE(ui_.read(ui_.shown));
  backend_.stopped.set_value();
  EXPECT_TRUE(runner_.get());
  EXPECT_FALSE(ui_.read(ui_.shown));
  EXPECT_TRUE(ui_.read(ui_.removed_after_backend));
}

TEST_F(TrayWindow, ARefusedIconEndsTheStartBeforeAnyServer) {
  ui_.refuse_icon = true;
  // If run started the backend here, it would hang: nothing in this test sets stopped.
  App app(ui_, backend_, {});
  EXPECT_FALSE(app.run());
}

TEST_F(TrayWindow, TicksShowTheLabelKeepTheSystemAwakeAndFollowTheSwitch) {
  backend_.set({.state = State::Starting, .port = 8});
  ui_.dark = true;
  start();
  LocalStatus streaming{.version = "v"};
  streaming.plays = {{.user = "ada", .title = "Dune", .mode = "direct", .state = "playing"}};
  struct Step {
    const char* name;
    Snapshot snap;
    bool switching;
    std::string tooltip;
    std::vector<bool> powers;
  };
  // powers is the whole record so far, not the change of one step. Streaming adds true and the end
  // of the plays adds false. The stopped step adds nothing, as awake_ is already false, and
  // neither does the last, as a service is not kept awake from here.
  const Step steps[] = {
      {"starting",
       {.state = State::Starting, .port = 8},
       false,
       "VellumCast · Server starting…",
       {}},
      {"streaming",
       {.state = State::Running, .port = 8, .status = streaming},
       false,
       "VellumCast · Server running · port 8",
       {true}},
      {"running, switching",
       {.state = State::Running, .port = 8, .status = LocalStatus{.version = "v"}},
       true,
       "VellumCast · Server running · port 8",
       {true, false}},
      {"stopped, switching",
       {.state = State::Stopped, .port = 8},
       true,
       "VellumCast · Switching…",
       {true, false}},
      {"service streaming",
       {.state = State::Running, .port = 8, .status = streaming, .service = true},
       false,
       "VellumCast · Service running · port 8",
       {true, false}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    backend_.set(s.snap);
    app_->set_switching(s.switching);
    ui_.on_ui([this] { app_->tick(); });
    EXPECT_EQ(ui_.read(ui_.tooltips).back(), s.tooltip);
    EXPECT_EQ(ui_.read(ui_.icons).back(), Icon::Dark);
    EXPECT_EQ(ui_.read(ui_.powers), s.powers);
  }
  // The user's own server streams again, so the system is held awake when finish closes the tray.
  // The final false then comes from the end of run, not from a tick.
  backend_.set({.state = State::Running, .port = 8, .status = streaming});
  ui_.on_ui([this] { app_->tick(); });
  finish();
  // Closing lets the system sleep again.
  EXPECT_EQ(ui_.read(ui_.powers), (std::vector<bool>{true, false, true, false}));
}

TEST_F(TrayWindow, BalloonsQueueFourAndUnreadableFoldersAreToldOnce) {
  start();
  // Held up on the UI thread so nothing is shown meanwhile.
  std::promise<void> release;
  std::promise<void> holding;
  ui_.post([&] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  int queued = 0;
  // Nothing leaves the queue meanwhile: 0 to 3 fill its four places and return true, while 4 and 5
  // return false and are lost.
  for (int i = 0; i < 6; ++i) queued += app_->queue_balloon({"t", std::to_string(i)}) ? 1 : 0;
  EXPECT_EQ(queued, 4);
  release.set_value();
  // Four calls of show_balloons were posted; the first shows all four balloons and the others find
  // the queue empty.
  ui_.on_ui([] {});
  EXPECT_EQ(ui_.read(ui_.balloons), (std::vector<std::string>{"t|0", "t|1", "t|2", "t|3"}));

  LocalStatus st{.version = "v"};
  st.unreadable_folders = {{.path = "/a"}, {.path = "/b", .write = true}};
  backend_.set({.state = State::Running, .port = 1, .status = st, .service = true});
  // The first tick tells /a, the second /b, and the third finds both known, so the count goes from
  // four to six.
  for (int i = 0; i < 3; ++i) ui_.on_ui([this] { app_->tick(); });
  ui_.on_ui([] {});
  const auto shown = ui_.read(ui_.balloons);
  ASSERT_EQ(shown.size(), 6u);
  const std::string title = "VellumCast can't read a library folder|";
  EXPECT_EQ(shown[4], title + "/a\nSelect this to give the VellumCast service access.");
  EXPECT_EQ(shown[5], title + "/b\nSelect this to give the VellumCast service access.");
  finish();
}

TEST_F(TrayWindow, MenuChoicesReachTheBackendAndThePages) {
  std::vector<bool> logins;
  bool refuse_login = false;
  std::vector<std::string> folders;
  start({.login_enabled = [] { return true; },
         .set_login = [&](bool on) -> Status {
           logins.push_back(on);
           if (refuse_login) return fail(Error::internal("read-only settings"));
           return ok();
         },
         .show_folder = [&](const std::string& f) { folders.push_back(f); }});
  // Not running: pages stay closed.
  backend_.set({.state = State::Starting, .port = 5});
  ui_.on_ui([this] { app_->choose(kOpen); });
  ui_.on_ui([this] { app_->select(); });
  EXPECT_TRUE(ui_.read(ui_.opened).empty());
  backend_.set({.state = State::Running, .port = 5, .status = LocalStatus{.version = "v"}});
  app_->set_switching(true);  // pages follow the backend, not the switching view
  for (int id : {kOpen, kFinishSetup, kOpenActivity, kCheckUpdates})
    ui_.on_ui([this, id] { app_->choose(id); });
  app_->request_open();
  ui_.on_ui([] {});
  EXPECT_EQ(ui_.read(ui_.opened),
            (std::vector<std::string>{"http://127.0.0.1:5/", "http://127.0.0.1:5/setup",
                                      "http://127.0.0.1:5/activity", "http://127.0.0.1:5/settings",
                                      "http://127.0.0.1:5/"}));
  ui_.on_ui([this] {
    app_->choose(kRestart);
    app_->choose(kAnotherPort);
    app_->choose(kShowLogs);
    app_->choose(kStartOnSignIn);
    app_->choose(kStartOnOpen);
    // choose has no case for this id and falls to its default, so logins gets just the two entries
    // before it.
    app_->choose(kStartBeforeSignIn);
  });
  EXPECT_EQ(backend_.restarts_seen(), (std::vector<bool>{false, true}));
  EXPECT_EQ(folders, (std::vector<std::string>{"/data/Logs"}));
  EXPECT_EQ(logins, (std::vector<bool>{true, false}));
  refuse_login = true;
  ui_.on_ui([this] { app_->choose(kStartOnSignIn); });
  EXPECT_EQ(ui_.read(ui_.errors), (std::vector<std::string>{"read-only settings"}));
  Menu m;
  ui_.on_ui([&] { m = app_->menu(); });
  EXPECT_EQ(m.front().text, "VellumCast · v9");
  finish();
}

TEST_F(TrayWindow, GivingAccessAsksForAnAdministratorOnceAndTellsTheOutcome) {
  EXPECT_EQ(give_access_args({{.path = "/a"}, {.path = "/rec", .write = true}, {.path = "/b"}}),
            (std::vector<std::string>{"-service", "grant", "-path", "/a|/b", "-write", "/rec"}));
  EXPECT_EQ(give_access_args({{.path = "/rec", .write = true}}),
            (std::vector<std::string>{"-service", "grant", "-write", "/rec"}));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> asked;
  int answer = 0;
  bool released = false;
  AppOptions opts;
  // Runs on the App's access thread and waits there, like an open password prompt, until released
  // is true. The wait gives up mu, so the test can look at asked meanwhile. cv serves both
  // directions: it tells the test that a request came in, and this function that it may answer.
  opts.elevate = [&](const std::vector<std::string>& args) -> Result<int> {
    std::unique_lock lock(mu);
    asked.push_back(args);
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return answer;
  };
  LocalStatus st{.version = "v"};
  st.unreadable_folders = {{.path = "/srv/films"}};
  backend_.set({.state = State::Running, .port = 1, .status = st, .service = true});
  start(std::move(opts));
  struct Case {
    int code;
    std::vector<std::string> errors, balloons;
  };
  const Case cases[] = {
      {0, {}, {"Access given|The server checks the folder again within a minute."}},
      {126, {}, {}},  // declined at the password prompt
      {127, {}, {}},
      {1, {std::string(kAccessRefused)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    {
      std::lock_guard lock(mu);
      asked.clear();
      answer = c.code;
      released = false;
    }
    {
      std::lock_guard lock(ui_.mu);
      ui_.errors.clear();
      ui_.balloons.clear();
    }
    ui_.on_ui([this] { app_->choose(kGiveAccess); });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !asked.empty(); });
    }
    // A second request while the first waits for its password is ignored.
    ui_.on_ui([this] { app_->choose(kGiveAccess); });
    EXPECT_TRUE(app_->granting());
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(
          asked,
          (std::vector<std::vector<std::string>>{{"-service", "grant", "-path", "/srv/films"}}));
      released = true;
    }
    cv.notify_all();
    ASSERT_TRUE(testing::eventually([&] { return !app_->granting(); }));
    // granting() turns false only after the balloon was queued, so one more pass through the UI
    // queue is enough to have it shown.
    ui_.on_ui([] {});
    EXPECT_EQ(ui_.read(ui_.errors), c.errors);
    EXPECT_EQ(ui_.read(ui_.balloons), c.balloons);
  }
  // The balloon about an unreadable folder asks too when clicked.
  {
    // released is still true from the last case, so this time elevate answers at once.
    std::lock_guard lock(mu);
    asked.clear();
    answer = 126;
  }
  ui_.on_ui([this] { app_->tick(); });
  // The tick has already posted the folder's balloon, so the click runs after it was shown and
  // access_balloon_ was set.
  ui_.on_ui([this] { app_->balloon_click(); });
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return asked.size() == 1;
  }));
  ASSERT_TRUE(testing::eventually([&] { return !app_->granting(); }));
  finish();
}

}  // namespace
}  // namespace vc::tray
