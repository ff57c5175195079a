// The tray program as a user runs it: its flags and modes, and end to end
// with the real server under the text layer.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "base/path.h"
#include "httpx/httpx.h"
#include "platform/process.h"
#include "service/system.h"
#include "testing/testing.h"
#include "tray/login.h"
#include "tray/platform_check.h"
#include "tray/ports.h"

namespace vc::tray {
namespace {

using namespace std::chrono_literals;

// The program's own folders for one user, in a temporary home.
class UserHome {
 public:
  // Owner-only access is what the XDG rules ask of a runtime folder. The config and data folders
  // are merely named in env(), so they exist once a test or the program makes them.
  UserHome() {
    std::filesystem::create_directories(home_.file("run"));
    ::chmod(home_.file("run").c_str(), 0700);
  }
  // Holds no DISPLAY or WAYLAND_DISPLAY, which the "no desktop" case counts on. PATH falls back to
  // a fixed value when unset, as a std::string must not be built from a null pointer.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"HOME=" + home_.path(), "XDG_RUNTIME_DIR=" + home_.file("run"),
                                  "XDG_CONFIG_HOME=" + home_.file("config"),
                                  "XDG_DATA_HOME=" + home_.file("data"),
                                  std::string("PATH=") + (std::getenv("PATH") ?: "/usr/bin:/bin")};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  std::string file(std::string_view name) const { return home_.file(name); }

 private:
  vc::testing::TempDir home_;
};

// The code stays -1 when the spawn failed, a value no test here expects.
struct Ran {
  int code = -1;
  std::string err;
};

// Runs the tray to its end and gives its exit code with everything it wrote. Suits runs that end
// by themselves; a tray that stays up is driven through TextTray.
Ran run_tray(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int p[2];
  // O_CLOEXEC keeps these descriptors out of the child, which gets the writing end just as its two
  // output streams.
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  io::Fd r(p[0]), w(p[1]);
  // Both streams: failures go to standard error, or to the text layer's
  // error box on standard output.
  auto proc = platform::Process::spawn({.program = VC_TRAY_BIN,
                                        .args = args,
                                        .stdout_fd = w.get(),
                                        .stderr_fd = w.get(),
                                        .env = env});
  EXPECT_TRUE(proc) << (proc ? "" : proc.error().message());
  // The expectations here are not fatal, because ASSERT_ macros need a function that returns void;
  // so a failed spawn has to leave by hand.
  if (!proc) return {};
  // Our copy of the writing end must go before the read, or end of file would never come. Reading
  // comes before wait() in turn, since a child that fills the pipe blocks until someone empties
  // it.
  w.reset();
  io::FdReader reader(std::move(r));
  auto err = io::read_all(reader);
  return {proc->wait().code, err.value_or("")};
}

// The expected code depends on the machine the tests run on: 0 where inspect() allows it. Cases
// built on it hold either way, and the tests that need a running tray skip themselves when it is
// not 0.
int platform_exit() {
  return inspect().allowed ? 0 : 1633;
}

// Each case is one run that ends by itself, all in the same home. What is pinned is the exit code,
// some of the output and which mode wins when several flags are given.
TEST(TrayProgram, FlagsAndTheOrderOfModes) {
  UserHome user;
  const std::string report = user.file("report.json");
  const std::string data = user.file("d");
  // Service actions reach only the stand-in manager.
  const std::string system_root = "VELLUMCAST_SYSTEM_ROOT=" + user.file("sys");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    // Text from either stream, as run_tray joins them. An empty string demands that nothing at all
    // was written.
    std::string err;  // a part of standard error
  };
  // The same failure is expected in two forms. With -no-browser or without the text layer it is a
  // plain line; otherwise it is a JSON error line. The newline that ends the plain port message
  // tells the two apart, since in the JSON form a quote and a brace follow the same words.
  const Case cases[] = {
      {"unknown flag",
       {"-nope"},
       {},
       2,
       "flag provided but not defined: -nope\nUsage of vellumcast-tray:"},
      {"help", {"-h"}, {}, 0, "  -check-platform\n"},
      {"platform check", {"-check-platform"}, {}, platform_exit(), ""},
      {"the check comes first", {"-service", "status", "-check-platform"}, {}, platform_exit(), ""},
      {"a report that cannot be written",
       {"-platform-report", user.file("no/such/r.json")},
       {},
       1,
       "no/such/r.json"},
      {"desktop action", {"-desktop-action", "x"}, {}, 1, "unknown desktop action \"x\"\n"},
      {"desktop action with nobody signed in",
       {"-desktop-action", "stop"},
       {system_root},
       1,
       "no signed-in desktop session; start VellumCast from the applications menu\n"},
      {"service", {"-service", "bogus"}, {system_root}, 1, "unknown -service action \"bogus\" ("},
      {"quit with no tray", {"-quit"}, {}, 0, ""},
      {"port out of range",
       {"-data-dir", data, "-port", "70000", "-no-browser"},
       {"VELLUMCAST_TRAY_UI=text"},
       1,
       "port must be between 1 and 65535\n"},
      {"the text layer's error box",
       {"-data-dir", data, "-port", "70000"},
       {"VELLUMCAST_TRAY_UI=text"},
       1,
       "{\"error\":\"port must be between 1 and 65535\"}\n"},
      {"a failure in the box",
       {"-service", "bogus"},
       {"VELLUMCAST_TRAY_UI=text", system_root},
       1,
       "{\"error\":\"unknown -service action \\\"bogus\\\" ("},
      {"no desktop",
       {"-data-dir", data, "-no-browser"},
       {},
       1,
       "no desktop session: set DISPLAY or WAYLAND_DISPLAY, or VELLUMCAST_TRAY_UI=text\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = run_tray(c.args, user.env(c.env));
    EXPECT_EQ(r.code, c.code) << r.err;
    // Empty needs its own comparison: find("") succeeds in any text, so the search below would
    // accept unexpected output.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
  // The report is expected on a refused machine too, so the exit code carries the verdict while
  // the file is written in both cases.
  const Ran r = run_tray({"-platform-report", report}, user.env());
  EXPECT_EQ(r.code, platform_exit());
  EXPECT_NE(io::read_file(report).value_or("").find("\"ciOnly\": false"), std::string::npos);
}

TEST(TrayProgram, TheStartPreferenceAndRemovingTheData) {
  UserHome user;
  const std::string entry = user.file("config/autostart/vellumcast-tray.desktop");
  // What is expected of enabling depends on the machine; everything after this branch must hold on
  // all of them.
  if (platform_exit() == 0) {
    EXPECT_EQ(run_tray({"-configure-login", "-enable-login"}, user.env()).code, 0);
    // The entry has to name the tray binary in the quoted form exec_value gives, not as the bare
    // path.
    EXPECT_NE(io::read_file(entry).value_or("").find("Exec=" + exec_value(VC_TRAY_BIN)),
              std::string::npos);
  } else {
    // Refused before the preference is touched.
    EXPECT_EQ(run_tray({"-configure-login", "-enable-login"}, user.env()).code, 1633);
    EXPECT_FALSE(std::filesystem::exists(entry));
  }
  // Both flags: off, and allowed on any machine.
  std::filesystem::create_directories(std::string(path::dir(entry)));
  // Planted by hand, so there is an entry to remove even where enabling was refused above.
  ASSERT_TRUE(io::write_file_atomic(entry, "Exec=x\n"));
  // The enabling flag stands last on purpose of the check: a rule by which the last flag wins
  // would fail here.
  EXPECT_EQ(run_tray({"-configure-login", "-disable-login", "-enable-login"}, user.env()).code, 0);
  EXPECT_FALSE(std::filesystem::exists(entry));

  // -remove-data takes the default folder only, whatever -data-dir says.
  std::filesystem::create_directories(user.file("data/vellumcast/Logs"));
  std::filesystem::create_directories(user.file("other"));
  // No tray runs in this home, so -quit has nothing to end and the run comes down to the removal.
  // The default folder must go together with the Logs folder inside it.
  EXPECT_EQ(run_tray({"-quit", "-remove-data", "-data-dir", user.file("other")}, user.env()).code,
            0);
  EXPECT_FALSE(std::filesystem::exists(user.file("data/vellumcast")));
  EXPECT_TRUE(std::filesystem::exists(user.file("other")));
}

// Calls the login functions in the test's own process, not through the program, so XDG_CONFIG_HOME
// is set in this process for the length of the test.
TEST(TrayLogin, TheEntryNamesThisProgramExactly) {
  UserHome user;
  ::setenv("XDG_CONFIG_HOME", user.file("config").c_str(), 1);
  EXPECT_FALSE(login_enabled("/opt/vc/vellumcast-tray"));
  ASSERT_TRUE(set_login(true, "/opt/vc/vellumcast-tray"));
  EXPECT_TRUE(login_enabled("/opt/vc/vellumcast-tray"));
  // An entry for another path counts as off, so a program that was moved does not take its old
  // entry for its own.
  EXPECT_FALSE(login_enabled("/opt/moved/vellumcast-tray"));
  ASSERT_TRUE(set_login(false, "/opt/vc/vellumcast-tray"));
  EXPECT_FALSE(login_enabled("/opt/vc/vellumcast-tray"));
  EXPECT_TRUE(set_login(false, "/opt/vc/vellumcast-tray"));  // already off
  ::unsetenv("XDG_CONFIG_HOME");
  // Two layers of escaping show here. Exec quoting puts a backslash before a dollar sign, a quote
  // and a backslash; the desktop file's string rule then doubles each backslash. So one backslash
  // in the path becomes four in the file, and a dollar sign gets two in front. The space needs
  // just the outer quotes.
  EXPECT_EQ(exec_value("/a b/$x\"y\\z"), "\"/a b/\\\\$x\\\\\"y\\\\\\\\z\"");
}

// A tray under the text layer, its output lines collected.
class TextTray {
 public:
  TextTray(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The child's ends, closed here when the constructor returns. If this process kept out_w, the
    // reader thread would never meet the end of the output.
    io::Fd in_r(in[0]), out_w(out[1]);
    input_.reset(in[1]);
    output_.reset(out[0]);
    auto p = platform::Process::spawn({.program = VC_TRAY_BIN,
                                       .args = args,
                                       .stdin_fd = in_r.get(),
                                       .stdout_fd = out_w.get(),
                                       .env = env});
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    // After a failed spawn proc_ stays empty: pid() then gives -1 and the destructor has no
    // process to end.
    if (p) proc_.emplace(std::move(*p));
    // Started in the constructor's body, when all members exist. mu_ and lines_ are declared after
    // reader_, so a thread started in the initializer list could use them before they were built.
    reader_ = std::thread([this] {
      std::string buf;
      char chunk[4096];
      for (;;) {
        // Ends at end of file or on an error. End of file needs every holder of the writing end
        // gone, so the reader outlives the first tray when that one hands its streams to a
        // successor.
        const ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        // A read may stop in mid-line, so the rest waits in buf: reads of "ab\ncd" and "e\n" give
        // the lines "ab" and "cde". A last piece without a newline is not recorded.
        for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
          std::lock_guard lock(mu_);
          lines_.push_back(buf.substr(0, nl));
        }
      }
    });
  }
  // The kill comes before the join, because the reader returns only once the processes holding the
  // pipe's writing end are gone.
  ~TextTray() {
    if (proc_) {
      proc_->kill_group();
      proc_->wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  // Needs a tray that still reads its input, as writing to a pipe with no reader raises SIGPIPE.
  void send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(input_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Matches whole lines, and lines from the past count as well. To wait for a line to come a
  // second time, compare count() with 2 instead.
  bool shows(const std::string& line) {
    return vc::testing::eventually([&] { return count(line) > 0; }, 60s);
  }
  int count(const std::string& line) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  // A copy taken under the lock, so callers can walk it while the reader goes on adding lines.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Needs a tray that was started; unlike pid() it does not check proc_.
  platform::ExitStatus wait() { return proc_->wait(); }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }

 private:
  io::Fd input_, output_;
  std::optional<platform::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The server child of a tray, from the kernel's list of its children.
pid_t child_of(pid_t parent) {
  // The kernel lists children under the thread that created them, so each thread of the parent is
  // looked at, not just the main one.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
    std::ifstream in(task.path() / "children");
    pid_t pid = 0;
    // The first child found is taken, which is the server as long as the tray has no other child.
    if (in >> pid) return pid;
  }
  return -1;
}

// One tray goes through its whole life: start, a killed server, a second tray and -quit. The steps
// build on each other, so most waits are fatal when they fail.
TEST(TrayProgram, EndToEndWithTheRealServer) {
  if (platform_exit() != 0) GTEST_SKIP() << "this machine does not meet the desktop rule";
  UserHome user;
  auto port = free_port();
  ASSERT_TRUE(port.has_value());
  const std::string p = std::to_string(*port);
  const auto env = user.env({"VELLUMCAST_TRAY_UI=text"});
  const std::vector<std::string> args = {"-data-dir", user.file("vc"), "-no-browser", "-port", p};
  // The server binary beside the tray.
  ASSERT_EQ(std::string(path::dir(VC_TRAY_BIN)), std::string(path::dir(VC_SERVER_BIN)));

  TextTray tray(args, env);
  const std::string running =
      "{\"tooltip\":\"VellumCast · Server running · port " + p + "\",\"icon\":\"light\"}";
  ASSERT_TRUE(tray.shows(running)) << ::testing::PrintToString(tray.lines());

  httpx::Client client;
  auto local =
      client.send(Context::background(), {.url = "http://127.0.0.1:" + p + "/api/playback/local"});
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->status, 200);
  // The data folder is new, so the server must still ask for its setup.
  EXPECT_NE(local->body.find("\"setupRequired\":true"), std::string::npos) << local->body;

  tray.send("menu");
  ASSERT_TRUE(vc::testing::eventually([&] {
    for (const auto& l : tray.lines())
      if (l.starts_with("{\"menu\":[") && l.find("Server running · port " + p) != std::string::npos)
        return true;
    return false;
  }));

  // The server dies: logged as the supervisor's line and shown as failed
  // for the pause (which a tick may not catch), then running again.
  const pid_t server = child_of(tray.pid());
  // Guards the kill below: child_of gives -1 when it finds nothing, and kill(-1, ...) would signal
  // every process this user may reach.
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  // The first start left this line once already, so a count of 2 proves the restart where shows()
  // would succeed at once.
  ASSERT_TRUE(vc::testing::eventually([&] { return tray.count(running) == 2; }, 60s));
  EXPECT_NE(io::read_file(user.file("vc/Logs/server.log"))
                .value_or("")
                .find("tray supervisor: server exited: signal: killed"),
            std::string::npos);

  // A second tray opens the first one's page and leaves.
  const Ran second = run_tray(args, env);
  // The line is awaited in the first tray's output, not the second's: the second run hands the
  // request over and ends with 0.
  EXPECT_EQ(second.code, 0) << second.err;
  ASSERT_TRUE(tray.shows("{\"open\":\"http://127.0.0.1:" + p + "/\"}"));

  // -quit returns once the tray, and with it the server, has gone.
  const pid_t server_now = child_of(tray.pid());
  ASSERT_GT(server_now, 0);
  const Ran quit = run_tray({"-quit"}, env);
  EXPECT_EQ(quit.code, 0) << quit.err;
  const platform::ExitStatus ended = tray.wait();
  EXPECT_TRUE(ended.success()) << ended.text();
  // Signal 0 only probes for the process. The server is the tray's child, not ours, so it cannot
  // be waited for here.
  EXPECT_NE(::kill(server_now, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(user.file("run/vellumcast-tray/control.sock")));
  auto refused =
      client.send(Context::background(), {.url = "http://127.0.0.1:" + p + "/api/playback/local"});
  EXPECT_FALSE(refused);
}

// A line of the tray's output that begins with start, once there.
bool shows_start(TextTray& tray, const std::string& start) {
  return vc::testing::eventually(
      [&] {
        for (const auto& l : tray.lines())
          if (l.starts_with(start)) return true;
        return false;
      },
      60s);
}

TEST(TrayProgram, TheServerMovesIntoTheServiceOnItsPortAndBackToStartAtSignIn) {
  if (platform_exit() != 0) GTEST_SKIP() << "this machine does not meet the desktop rule";
  UserHome user;
  auto port = free_port();
  ASSERT_TRUE(port.has_value());
  const std::string p = std::to_string(*port);
  const std::string root = user.file("sys");
  std::filesystem::create_directories(root);
  // The port comes through the environment and no -data-dir is given, so the library starts in the
  // default data/vellumcast, where the checks below look for it.
  const auto env = user.env(
      {"VELLUMCAST_TRAY_UI=text", "VELLUMCAST_SYSTEM_ROOT=" + root, "VELLUMCAST_PORT=" + p});
  // Declared before the tray and so destroyed after it, also when an ASSERT_ leaves the test
  // early. The result is ignored, as the service may be removed by then.
  struct StopService {
    std::string root;
    ~StopService() {
      (void)service::System::fake(VC_FAKE_SYSTEMD, root).systemctl({"stop", "vellumcast.service"});
    }
  } stop_service{root};

  TextTray tray({"-no-browser"}, env);
  ASSERT_TRUE(tray.shows("{\"tooltip\":\"VellumCast · Server running · port " + p +
                         "\",\"icon\":\"light\"}"))
      << ::testing::PrintToString(tray.lines());
  tray.send("menu");
  // Item 22 leads to the question awaited next. Each answer is sent only after its dialog has been
  // seen.
  tray.send("choose 22");
  ASSERT_TRUE(shows_start(
      tray,
      R"({"dialog":{"title":"VellumCast","instruction":"Run the server before anyone signs in?")"))
      << ::testing::PrintToString(tray.lines());
  tray.send("answer 100");
  ASSERT_TRUE(shows_start(
      tray,
      R"({"dialog":{"title":"VellumCast","instruction":"The server now starts before anyone signs in")"))
      << ::testing::PrintToString(tray.lines()) << " see " << root
      << "/run/fake-systemd/output.log";
  // The move was followed in a progress dialog (its text changes only when
  // the move's stage does while it shows, which a quick move may not).
  const auto lines = tray.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with(R"({"dialog":)") && l.find(R"("progress":true)") != std::string::npos;
  })) << ::testing::PrintToString(lines);
  tray.send("answer 8");
  // This tray quits; the one it starts again on the same streams watches
  // the service, which runs on the port the user's server had.
  EXPECT_TRUE(tray.wait().success());
  // The successor writes to the same pipe, so its lines arrive here although wait() has returned.
  // pid() and wait() still refer to the first process.
  EXPECT_TRUE(tray.shows("{\"tooltip\":\"VellumCast · Service running · port " + p +
                         "\",\"icon\":\"light\"}"))
      << ::testing::PrintToString(tray.lines());
  // The database must have moved, not been copied: gone from the user's folder and present under
  // the service's.
  EXPECT_FALSE(std::filesystem::exists(user.file("data/vellumcast/vellumcast.db")));
  EXPECT_TRUE(std::filesystem::exists(root + "/var/lib/vellumcast/vellumcast.db"));

  // "When I sign in" moves it back, and the tray after that runs its own
  // server again on the same port, started at sign-in.
  tray.send("menu");
  tray.send("choose 21");
  ASSERT_TRUE(shows_start(
      tray,
      R"({"dialog":{"title":"VellumCast","instruction":"Start the server when you sign in instead?")"))
      << ::testing::PrintToString(tray.lines());
  tray.send("answer 100");
  ASSERT_TRUE(shows_start(
      tray,
      R"({"dialog":{"title":"VellumCast","instruction":"The server now starts when you sign in")"))
      << ::testing::PrintToString(tray.lines());
  tray.send("answer 8");
  // The first tray showed this line before the move, so the second one comes from the tray that
  // runs its own server again.
  EXPECT_TRUE(vc::testing::eventually(
      [&] {
        return tray.count("{\"tooltip\":\"VellumCast · Server running · port " + p +
                          "\",\"icon\":\"light\"}") == 2;
      },
      60s))
      << ::testing::PrintToString(tray.lines());
  EXPECT_TRUE(std::filesystem::exists(user.file("data/vellumcast/vellumcast.db")));
  EXPECT_TRUE(std::filesystem::exists(user.file("config/autostart/vellumcast-tray.desktop")));
  EXPECT_FALSE(std::filesystem::exists(root + "/etc/systemd/system/vellumcast.service"));
  // The tray running now is not the process TextTray started, so it is asked to quit through the
  // home they share.
  const Ran quit = run_tray({"-quit"}, env);
  EXPECT_EQ(quit.code, 0) << quit.err;
}

TEST(TrayProgram, ATerminationSignalClosesInOrder) {
  if (platform_exit() != 0) GTEST_SKIP() << "this machine does not meet the desktop rule";
  UserHome user;
  auto port = free_port();
  ASSERT_TRUE(port.has_value());
  const std::string p = std::to_string(*port);
  TextTray tray({"-data-dir", user.file("vc"), "-no-browser", "-port", p},
                user.env({"VELLUMCAST_TRAY_UI=text"}));
  ASSERT_TRUE(tray.shows("{\"tooltip\":\"VellumCast · Server running · port " + p +
                         "\",\"icon\":\"light\"}"));
  // Taken before the signal, while the tray is still there to list its child.
  const pid_t server = child_of(tray.pid());
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(tray.pid(), SIGTERM), 0);
  const platform::ExitStatus ended = tray.wait();
  // The tray has to catch SIGTERM and exit with success; being ended by the signal itself would
  // not count.
  EXPECT_TRUE(ended.success()) << ended.text();
  EXPECT_NE(::kill(server, 0), 0);
  // The server ended by its input, in order: its own last words are logged.
  EXPECT_EQ(io::read_file(user.file("vc/Logs/server.log")).value_or("").find("tray supervisor"),
            std::string::npos);
}

}  // namespace
}  // namespace vc::tray
