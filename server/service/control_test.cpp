#include "service/control.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "httpx/httpx.h"
#include "service/unit.h"
#include "testing/testing.h"

namespace vc::service {
namespace {

TEST(ServiceState, ShowMapsToStatesAndExitCodes) {
  struct Case {
    std::string name, show;
    bool installed;
    State state;
    uint32_t exit_code, specific;
  };
  // The cases give only the lines they need, and an absent number reads as 0. So "missing", which
  // has no start timestamp, expects 1077 just like "never started", while 42 stands for any start
  // that did happen. "killed" expects 128 + 9 = 137. "waiting to restart" and "activating" share
  // their ActiveState and differ in SubState alone, yet one is Stopped and the other Starting.
  const Case cases[] = {
      {"missing", "LoadState=not-found\nActiveState=inactive\n", false, State::Stopped, 1077, 0},
      {"never started",
       "LoadState=loaded\nActiveState=inactive\nSubState=dead\nExecMainStartTimestampMonotonic=0\n",
       true, State::Stopped, 1077, 0},
      {"stopped",
       "LoadState=loaded\nActiveState=inactive\nExecMainCode=1\nExecMainStatus=0\n"
       "ExecMainStartTimestampMonotonic=42\n",
       true, State::Stopped, 0, 0},
      {"failed",
       "LoadState=loaded\nActiveState=failed\nExecMainCode=1\nExecMainStatus=3\n"
       "ExecMainStartTimestampMonotonic=42\n",
       true, State::Stopped, 1066, 3},
      {"killed",
       "LoadState=loaded\nActiveState=failed\nExecMainCode=2\nExecMainStatus=9\n"
       "ExecMainStartTimestampMonotonic=42\n",
       true, State::Stopped, 1066, 137},
      {"waiting to restart",
       "LoadState=loaded\nActiveState=activating\nSubState=auto-restart\nExecMainCode=1\n"
       "ExecMainStatus=1\nExecMainStartTimestampMonotonic=42\n",
       true, State::Stopped, 1066, 1},
      {"activating",
       "LoadState=loaded\nActiveState=activating\nSubState=start\nMainPID=77\n"
       "ExecMainStartTimestampMonotonic=42\n",
       true, State::Starting, 0, 0},
      {"deactivating",
       "LoadState=loaded\nActiveState=deactivating\nExecMainStartTimestampMonotonic=42\n", true,
       State::Stopping, 0, 0},
      {"active",
       "LoadState=loaded\nActiveState=active\nMainPID=77\nExecMainStartTimestampMonotonic=42\n",
       true, State::Running, 0, 0},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message; the EXPECT checks below go on after a failure, so one
    // run shows each wrong field.
    SCOPED_TRACE(c.name);
    const UnitStatus st = parse_show(c.show);
    EXPECT_EQ(st.installed, c.installed);
    EXPECT_EQ(st.state, c.state);
    EXPECT_EQ(st.exit_code, c.exit_code);
    EXPECT_EQ(st.specific, c.specific);
  }
  // The quotes are around the whole assignment, as systemd writes one with a space in it.
  // Splitting on spaces alone would cut the folder to /srv/my.
  const UnitStatus env = parse_show(
      "Environment=\"VELLUMCAST_DATA_DIR=/srv/my media\" VELLUMCAST_PORT=27600\nUser=vellumcast\n");
  EXPECT_EQ(env.data_dir(), "/srv/my media");
  EXPECT_EQ(env.port(), 27600);
  EXPECT_EQ(env.user, "vellumcast");
}

// Goes through the four combinations: step and number, number only, step only, neither. The first
// also shows that wrapping an error in a step keeps its errno.
TEST(ServiceReference, NamesTheStepAndTheErrorNumber) {
  EXPECT_EQ(reference(step_error("copy the data", Error::from_errno(13, "open"))),
            "copy the data, error 13");
  EXPECT_EQ(reference(Error::from_errno(2, "open")), "error 2");
  EXPECT_EQ(reference(step_error("useradd", Error::internal("no"))), "useradd");
  EXPECT_EQ(reference(Error::internal("no")), "");
  // The message has the cause's text, which the reference above leaves out.
  EXPECT_EQ(step_error("useradd", Error::internal("no")).message(), "useradd: no");
}

// A stand-in manager under a temporary root.
class ServiceFake : public ::testing::Test {
 protected:
  // Only the root is made. The data folder stays missing, so that an install has to make it, and
  // lies beside the root, so that clearing the root between cases does not touch it.
  void SetUp() override {
    root_ = dir_.path() + "/sys";
    data_ = dir_.path() + "/data";
    ASSERT_TRUE(std::filesystem::create_directories(root_));
  }
  void TearDown() override {
    // Nothing the test started may outlive it.
    (void)system().systemctl({"stop", std::string(kUnitName)});
  }
  // Built anew on each call over the same root, so the objects see the same units, accounts and
  // groups through the files there.
  System system() const { return System::fake(VC_FAKE_SYSTEMD, root_); }
  // A program for the unit: a shell script with body.
  std::string script(const std::string& name, const std::string& body) {
    // The name may contain folders, which are made as needed. The check is an EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    const std::string file = dir_.file(name);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    EXPECT_TRUE(io::write_file_atomic(file, "#!/bin/sh\n" + body + "\n", 0755));
    return file;
  }
  // The options are taken by value: run() gets a copy whose out is the temporary file, and the
  // caller's own never point at a closed one.
  std::string output(const std::string& action, Options o, Service& s, Status* st) {
    std::FILE* f = std::tmpfile();
    o.out = f;
    *st = run(action, o, s);
    // A stream that was written must be repositioned before it is read; this also flushes what is
    // still buffered.
    std::rewind(f);
    std::string text;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // Closing a tmpfile() stream deletes its file as well.
    std::fclose(f);
    return text;
  }

  // Members are destroyed after TearDown(), so the root is still there for the stop that it sends.
  testing::TempDir dir_;
  std::string root_, data_;
  testing::FakeClock clock_;
};

TEST_F(ServiceFake, ActionWordsOutsideTheTableAreRefused) {
  Service s(system(), clock_);
  Options o;
  // "Start" shows that case matters, and "restart" that a method of Service is not thereby an
  // action. The word with a quote in it checks that the message escapes what it repeats.
  for (std::string word : {"Start", "restart", "", "in\"stall"}) {
    SCOPED_TRACE(word);
    auto st = run(word, o, s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "unknown -service action " + quote(word) +
                  " (install, start, stop, status, grant, remove, prep, switch, switch-back, "
                  "cleanup or other-port)");
  }
}

TEST_F(ServiceFake, InstallWritesTheUnitRuleAndDataFolderAndKeepsTheInstalledPort) {
  Service s(system(), clock_);
  // The folder has a space in its name, so the unit has to quote the program's path; the ExecStart
  // check further down reads it back as one value.
  const std::string exe = script("prog dir/vellumcast-server", "exit 0");
  Status st;
  std::string out = output("install", {.executable = exe, .data_dir = data_}, s, &st);
  ASSERT_TRUE(st) << st.error().message();
  const std::string uid = std::to_string(::getuid());
  // With no port in the options and no unit installed yet, the default port is used.
  EXPECT_EQ(out, "installed vellumcast.service as vellumcast (uid " + uid + "), data in " + data_ +
                     ", port 27587\n");
  auto q = s.query();
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->installed);
  EXPECT_EQ(q->user, "vellumcast");
  EXPECT_EQ(q->data_dir(), data_);
  EXPECT_EQ(q->port(), 27587);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/etc/polkit-1/rules.d/50-vellumcast.rules"));
  struct stat sb {};
  ASSERT_EQ(::stat(data_.c_str(), &sb), 0);
  // The mask drops the file type bits, leaving the permissions together with the setuid, setgid
  // and sticky bits, which must be clear.
  EXPECT_EQ(sb.st_mode & 07777, 0711u);
  ASSERT_EQ(::stat((data_ + "/Logs").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);

  // A second install with a port updates; a third without one keeps it.
  out = output("install", {.executable = exe, .data_dir = data_, .port = 27600}, s, &st);
  ASSERT_TRUE(st) << st.error().message();
  // The port is 0 here, so install() takes 27600 from the unit that the second install wrote, not
  // the default.
  out = output("install", {.executable = exe, .data_dir = data_}, s, &st);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(out.ends_with(", port 27600\n")) << out;
  auto unit = io::read_file(root_ + "/etc/systemd/system/vellumcast.service");
  ASSERT_TRUE(unit);
  EXPECT_EQ(parse_unit(*unit).at("ExecStart"), std::vector<std::string>{exe});
  // The account was made once and kept.
  auto accounts = io::read_file(root_ + "/etc/fake-accounts");
  ASSERT_TRUE(accounts);
  // Three installs have run by now; a second line would mean that an existing account was added
  // again.
  EXPECT_EQ(*accounts, "vellumcast\n");
}

TEST_F(ServiceFake, TheAccountJoinsTheRenderGroupWhereTheMachineHasOneAndTheStatusSaysSo) {
  struct Case {
    std::string name;
    std::string group_file;  // the machine's groups before the install; "" for none
    bool account_before;     // made by an earlier install, outside the group
    std::string members;     // the render group's members after the install
    std::string group_after;
  };
  // The second case makes account and membership together. The third has an account from before,
  // which must still join the group, after the member already there: someone becomes
  // someone,vellumcast.
  const Case cases[] = {
      {"no render group", "", false, "", ""},
      {"a new account", "video:x:44:\nrender:x:105:\n", false, "vellumcast",
       "video:x:44:\nrender:x:105:vellumcast\n"},
      {"an account made before", "render:x:105:someone\n", true, "someone,vellumcast",
       "render:x:105:someone,vellumcast\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the accounts, groups and unit of the case before, which would otherwise count as an
    // earlier install.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ + "/etc");
    if (!c.group_file.empty()) {
      ASSERT_TRUE(io::write_file_atomic(root_ + "/etc/group", c.group_file));
    }
    if (c.account_before) {
      // Adds the account directly, without the group step, to stand for an install made before the
      // machine's group mattered.
      ASSERT_TRUE(system().run("useradd", {"--system", "vellumcast"}));
    }
    Service s(system(), clock_);
    const std::string exe = script("bin/vellumcast-server", "exit 0");
    Status st;
    output("install", {.executable = exe, .data_dir = data_}, s, &st);
    ASSERT_TRUE(st) << st.error().message();

    auto members = system().group_members("render");
    auto status = json::parse(output("status", {}, s, &st));
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(status && status->is_object());
    const auto& obj = status->as_object();
    // Without the group, asking for its members is an error and the status leaves the key out.
    // That differs from false, which the end of the test expects for a group that exists without
    // the account.
    if (c.group_file.empty()) {
      EXPECT_FALSE(members);
      EXPECT_FALSE(obj.contains("renderGroup"));
      continue;
    }
    ASSERT_TRUE(members) << members.error().message();
    EXPECT_EQ(join(*members, ","), c.members);
    ASSERT_TRUE(obj.contains("renderGroup"));
    EXPECT_EQ(obj.at("renderGroup"), json::value(true));
    // A second install leaves the group as it is.
    output("install", {.executable = exe, .data_dir = data_}, s, &st);
    ASSERT_TRUE(st) << st.error().message();
    // Compares the whole file, so neither a doubled member nor a change to another group's line
    // would pass.
    EXPECT_EQ(io::read_file(root_ + "/etc/group").value_or(""), c.group_after);
  }
  // A member taken out of the group by hand reads so.
  ASSERT_TRUE(io::write_file_atomic(root_ + "/etc/group", "render:x:105:\n"));
  // Still works on the last case's root: the unit and the account are there, and only the
  // membership is gone.
  Service s(system(), clock_);
  Status st;
  auto status = json::parse(output("status", {}, s, &st));
  ASSERT_TRUE(st && status) << (st ? "" : st.error().message());
  EXPECT_EQ(status->as_object().at("renderGroup"), json::value(false));
}

TEST_F(ServiceFake, AFailedStepIsNamedAndWhatWasDoneStays) {
  struct Case {
    std::string blocked;  // made a plain file so the folder under it cannot be made
    std::string step;
    bool unit_written;
  };
  // A plain file stands where a folder is needed, so making anything below it fails with ENOTDIR,
  // which is 20 on Linux and appears in the reference. The steps run in this order, so the unit
  // exists in the two later cases: a failure does not undo it.
  const Case cases[] = {
      {"/etc/systemd", "write the unit", false},
      {"/etc/polkit-1", "write the polkit rule", true},
      {"/data", "make the data folder", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::filesystem::remove_all(root_);
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(root_);
    const std::string blocked = (c.blocked == "/data" ? dir_.path() : root_) + c.blocked;
    std::filesystem::create_directories(std::filesystem::path(blocked).parent_path());
    ASSERT_TRUE(io::write_file_atomic(blocked, "x"));
    Service s(system(), clock_);
    // The inner folder is what makes the third case fail on a parent that is a file. The program
    // need not exist, since nothing is started.
    auto st = s.make_service("/opt/vc/vellumcast-server", data_ + "/inner", 27587);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.step + ": ")) << st.error().message();
    EXPECT_EQ(reference(st.error()), c.step + ", error 20");
    EXPECT_EQ(std::filesystem::exists(root_ + "/etc/systemd/system/vellumcast.service"),
              c.unit_written);
  }
  // Without a service manager the first step says so in this system's words.
  Service none(System::fake(root_ + "/no-such-manager", root_), clock_);
  // Fails at the first query, before the account or a file is made.
  auto unmanaged = none.make_service("/opt/vc/vellumcast-server", data_, 27587);
  ASSERT_FALSE(unmanaged);
  EXPECT_TRUE(unmanaged.error().message().starts_with("systemctl show: "))
      << unmanaged.error().message();
  Service s(system(), clock_);
  // The nearest values outside the range 1 to 65535. They are refused before anything else is
  // looked at, so the plain file left at the data path by the last case plays no part.
  for (int port : {0, 65536}) {
    auto st = s.make_service("/opt/vc/vellumcast-server", data_, port);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "port must be between 1 and 65535");
  }
}

TEST_F(ServiceFake, StopAndRemoveOfWhatIsNotThereSucceed) {
  Service s(system(), clock_);
  // The query succeeds and says not installed, and both operations end there without asking the
  // manager for a change.
  EXPECT_TRUE(s.stop());
  EXPECT_TRUE(s.delete_service());
  Options o;
  EXPECT_TRUE(run("remove", o, s));
  // With -remove-data the data folder goes even without a service.
  ASSERT_TRUE(io::write_file_atomic(dir_.file("data-file"), "x"));
  std::filesystem::create_directories(data_ + "/Logs");
  Options removing{.data_dir = data_, .remove_data = true};
  EXPECT_TRUE(run("remove", removing, s));
  EXPECT_FALSE(std::filesystem::exists(data_));
  // A neighbour whose name begins like the data folder's must survive the removal.
  EXPECT_TRUE(std::filesystem::exists(dir_.file("data-file")));
  auto st = run("start", o, s);
  ASSERT_FALSE(st);
  // The text is the manager's own: start() asks again after the refusal, finds no unit installed
  // and so passes the error on instead of reporting an exit.
  EXPECT_NE(st.error().message().find("not found"), std::string::npos) << st.error().message();
}

TEST_F(ServiceFake, AServiceThatStopsWhileStartingFailsAtOnceAndItsRestartIsCalledOff) {
  Service s(system(), clock_);
  // Ends with 3 before it ever reports ready, so the start fails with the program's own status.
  ASSERT_TRUE(s.make_service(script("fails", "exit 3"), data_, 27587));
  auto st = s.start();
  ASSERT_FALSE(st);
  // The status 3 arrives as the specific code under 1066, by way of parse_show() and wait_for().
  EXPECT_EQ(st.error().message(), "the service stopped while starting (exit 1066, service exit 3)");
  auto waiting = s.query();
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->restart_pending);
  // It waits out RestartSec=60 to run again; a stop ends that.
  Service real(system(), system_clock());
  // The unit already reads as Stopped, so this passes only if the stop is still sent for the
  // pending restart. The system clock gives the manager real time between the polls.
  ASSERT_TRUE(real.stop());
  auto shown = system().systemctl({"show", std::string(kUnitName)});
  ASSERT_TRUE(shown);
  // Looks at the raw output because the parsed state would be Stopped before and after;
  // ActiveState tells inactive from activating.
  EXPECT_NE(shown->find("ActiveState=inactive"), std::string::npos) << *shown;
}

TEST_F(ServiceFake, WaitingForRunningGivesUpAfterAMinute) {
  Service s(system(), clock_);
  // Never says it is ready.
  ASSERT_TRUE(s.make_service(script("slow", "exec sleep 600"), data_, 27587));
  // A plain start would block until the program reports ready, which this one never does;
  // --no-block leaves the unit in activating and returns.
  ASSERT_TRUE(system().systemctl({"start", "--no-block", std::string(kUnitName)}));
  auto st = s.wait_for(State::Running, std::chrono::seconds(60));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the service is in state 2 after 1m0s");
  // 60 s divided by polls of 250 ms. State 2 in the message above is Starting.
  EXPECT_EQ(clock_.sleeps().size(), 240u);
  // The sleeping program still runs and has to be ended in real time, not on the fake clock.
  Service real(system(), system_clock());
  ASSERT_TRUE(real.stop());
}

// A free port on 127.0.0.1, held by the returned socket while it is open.
int hold_free_port(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port in the zeroed address is 0, so bind() picks a free one and getsockname() reads it
  // back. Listening keeps others from taking it; -1 is returned when either call fails.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Connects and hangs up. True means that something listens on the port, not yet that it answers
// requests.
bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The unit's sandbox as the stand-in applies it: a program run as the
// service writes its data folder, a transcode folder set elsewhere, a
// recording folder once it was given to write and its private temporary
// folder, and nothing else (the media it only reads, the rest of the disk).
TEST_F(ServiceFake, TheSandboxedUnitWritesOnlyItsOwnFolders) {
  const std::string transcode = dir_.file("transcode"), recordings = dir_.file("recordings"),
                    films = dir_.file("films"), elsewhere = dir_.file("elsewhere"),
                    later = dir_.file("later");
  // Made beforehand, so that a "no" in the report comes from the sandbox and not from a missing
  // folder.
  for (const auto& d : {data_, transcode, recordings, films, elsewhere, later})
    std::filesystem::create_directories(d);
  // Must be there before make_service(), which reads the transcode folder from it while writing
  // the unit.
  ASSERT_TRUE(
      io::write_file_atomic(data_ + "/config.yaml", "transcode:\n  dir: " + transcode + "\n"));
  const std::string report = data_ + "/report";
  // The program tries to create a file in each folder and notes yes or no. Each attempt runs in a
  // subshell because a failed redirection on the ':' builtin may end a POSIX shell, which would
  // cut the report short.
  std::string body = "for p in";
  for (const auto& d : {data_, transcode, recordings, films, elsewhere, later})
    body += " '" + d + "'";
  body +=
      "; do if ( : > \"$p/probe\" ) 2>/dev/null; then echo \"$p yes\"; else echo \"$p no\"; "
      "fi; done > '" +
      report + ".part'\n";
  body +=
      "if ( : > \"${TMPDIR:-/tmp}/probe\" ) 2>/dev/null; then echo 'tmp yes'; else echo 'tmp "
      "no'; fi >> '" +
      report + ".part'\n";
  // Written under another name and then renamed, so the waiting test never reads half a report.
  body += "mv '" + report + ".part' '" + report + "'\n";
  // Reports ready only after the report is in place, so a start that succeeds means that the
  // probes are done.
  body += std::string("'") + VC_FAKE_SYSTEMD + "' --root '" + root_ + "' notify READY=1\n";
  // exec makes the sleep the unit's main process, which keeps the service running and lets a stop
  // reach it directly.
  body += "exec sleep 60";
  const std::string program = script("bin/probe-writes", body);

  Service s(system(), clock_);
  ASSERT_TRUE(s.make_service(program, data_, 27587));
  // Comes after make_service(), since without a unit file allow_writes() does nothing.
  ASSERT_TRUE(s.allow_writes({recordings}));
  ASSERT_TRUE(s.allow_writes({recordings})) << "a second grant adds nothing";
  auto drop_in = io::read_file(system().write_folders_path());
  ASSERT_TRUE(drop_in);
  // One entry after two grants. The '-' is put on when the file is written and taken off when it
  // is read back, which is how the second grant found its folder there.
  EXPECT_EQ(parse_unit(*drop_in).at("ReadWritePaths"), std::vector<std::string>{"-" + recordings});
  auto unit = io::read_file(system().unit_path());
  ASSERT_TRUE(unit);
  // The data folder is required and has no '-'. The transcode folder is optional to the manager,
  // and the recordings are not here because grants have a file of their own.
  EXPECT_EQ(parse_unit(*unit).at("ReadWritePaths"),
            (std::vector<std::string>{data_, "-" + transcode}));

  ASSERT_TRUE(s.start()) << io::read_file(root_ + "/run/fake-systemd/output.log").value_or("");
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(report); }))
      << "see " << root_ << "/run/fake-systemd/output.log";
  auto got = io::read_file(report);
  ASSERT_TRUE(got);
  auto log = io::read_file(root_ + "/run/fake-systemd/output.log");
  if (log && log->find("runs unconfined") != std::string::npos)
    GTEST_SKIP() << "this kernel has no Landlock: " << *log;
  // The films folder reads "no" because it was never given to write, and "later" because its grant
  // comes only below.
  EXPECT_EQ(*got, data_ + " yes\n" + transcode + " yes\n" + recordings + " yes\n" + films +
                      " no\n" + elsewhere + " no\n" + later + " no\ntmp yes\n");

  // A folder given to write while the service runs is writable at once
  // (this manager cannot bind it in, so the service starts again).
  ASSERT_TRUE(std::filesystem::remove(report));
  // The old report is gone, so the next one can only come from a newly started program.
  ASSERT_TRUE(s.allow_writes({later}));
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(report); }));
  got = io::read_file(report);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find(later + " yes\n"), std::string::npos) << *got;
}

// The real server under the sandboxed unit: it scans a movie folder it may
// only read and transcodes into a folder outside its data folder.
TEST_F(ServiceFake, TheRealServerScansAndTranscodesUnderTheSandboxedUnit) {
  // The transcode folder is only named here and not created: the install has to make it, as the
  // sandboxed server could not.
  const std::string films = dir_.file("films"), transcode = dir_.file("transcode");
  const std::string clip = films + "/Iron Coast (1999)/Iron.Coast.1999.mkv";
  std::filesystem::create_directories(std::filesystem::path(clip).parent_path());
  std::filesystem::create_directories(data_);
  // Makes a four second H.264 and AAC film in a Matroska file, and needs ffmpeg on the path.
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x180:rate=24 "
                         "-f lavfi -i sine -t 4 -c:v libx264 -preset ultrafast -c:a aac '" +
                         clip + "' && touch -d '-1 hour' '" + clip + "'")
                            .c_str()),
            0);
  ASSERT_TRUE(io::write_file_atomic(
      data_ + "/config.yaml",
      "libraries:\n  movies: " + films + "\ntranscode:\n  dir: " + transcode + "\n"));
  // The kernel picks the port, and its holder closes at the end of the block below, so that the
  // server can bind it.
  uint16_t port = 0;
  { io::Fd held(hold_free_port(&port)); }
  Service s(system(), system_clock());
  Options o{.executable = VC_SERVER_BIN, .data_dir = data_, .port = port};
  Status st;
  output("install", o, s, &st);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(run("start", o, s))
      << io::read_file(root_ + "/run/fake-systemd/output.log").value_or("")
      << io::read_file(data_ + "/Logs/server.log").value_or("");
  // Started does not yet mean listening, so the port is polled before the first request.
  ASSERT_TRUE(testing::eventually([&] { return accepts(port); }))
      << io::read_file(data_ + "/Logs/server.log").value_or("");

  httpx::Client http;
  std::string bearer;
  // Sends the token once the login below has filled it in. A failed transfer is recorded as a
  // failure and gives a default response, so the callers can go on to their own checks.
  const auto call = [&](std::string method, std::string target, std::string body = "") {
    httpx::Request r{.method = std::move(method),
                     .url = "http://127.0.0.1:" + std::to_string(port) + target,
                     .body = std::move(body),
                     .timeout = std::chrono::seconds(30)};
    if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    if (!bearer.empty()) r.headers.push_back({"Authorization", "Bearer " + bearer});
    auto got = http.send(Context{}, r);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : httpx::Response{};
  };
  // A fresh data folder has no user: setup makes the owner, the login gives a token, and the later
  // calls carry it.
  ASSERT_EQ(
      call("POST", "/api/setup", R"({"name":"owner","password":"correct horse battery"})").status,
      201);
  const httpx::Response login =
      call("POST", "/api/auth/login",
           R"({"name":"owner","password":"correct horse battery","client":{"deviceId":"tv1"}})");
  auto signed_in = json::parse(login.body);
  ASSERT_TRUE(signed_in && signed_in->is_object()) << login.body;
  bearer = std::string(signed_in->at("token").as_string());

  // The scan found the film: its one file plays, transcoded to HLS.
  httpx::Response play;
  // The scan runs on its own after the start, so the request is repeated until the file is known.
  ASSERT_TRUE(testing::eventually([&] {
    play = call("POST", "/api/files/1/playback",
                R"({"profile":{"name":"ios","containers":["mp4"],"videoCodecs":["h264"],)"
                R"("audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]}})");
    return play.status == 200;
  })) << play.status
      << " " << play.body;
  auto decision = json::parse(play.body);
  ASSERT_TRUE(decision && decision->is_object()) << play.body;
  // The profile takes only mp4 while the film is Matroska, so the file cannot be handed over as it
  // is.
  ASSERT_EQ(decision->at("protocol").as_string(), "hls") << play.body;
  const std::string master(decision->at("url").as_string());
  // In an HLS playlist the lines beginning with '#' are tags or comments, so the first other line
  // that is not blank is a URI. An empty result means that none is listed yet.
  const auto first_uri = [](const std::string& playlist) {
    for (const auto& line : split(playlist, '\n'))
      if (!trim(line).empty() && line[0] != '#') return std::string(trim(line));
    return std::string();
  };
  // Resolves a playlist's URI against the address it came from: /a/b/master.m3u8 with v/index.m3u8
  // gives /a/b/v/index.m3u8, and a URI starting with '/' is taken as it stands.
  const auto beside = [](const std::string& target, const std::string& uri) {
    return uri.starts_with('/') ? uri : target.substr(0, target.rfind('/') + 1) + uri;
  };
  const httpx::Response top = call("GET", master);
  ASSERT_EQ(top.status, 200) << top.body;
  const std::string variant = beside(master, first_uri(top.body));
  httpx::Response media, segment;
  // The variant can be empty until FFmpeg has finished a segment, so playlist and segment are
  // asked for again together.
  ASSERT_TRUE(testing::eventually([&] {
    media = call("GET", variant);
    if (media.status != 200 || first_uri(media.body).empty()) return false;
    segment = call("GET", beside(variant, first_uri(media.body)));
    return segment.status == 200 && !segment.body.empty();
  })) << media.status
      << " " << media.body << " / " << segment.status;
  // FFmpeg wrote the segments where the config said, outside the data folder.
  size_t written = 0;
  // With an error code a missing folder gives an empty walk instead of an exception, and the count
  // below then fails the test.
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(transcode, ec))
    written += e.is_regular_file(ec) ? 1 : 0;
  EXPECT_GT(written, 0u);
  ASSERT_TRUE(run("stop", o, s));
}

TEST_F(ServiceFake, TheRealServerRunsAsTheServiceAndMovesToAnotherPort) {
  Service s(system(), system_clock());
  // The port is taken when the service starts: it waits for it, until the
  // tray asks it to move.
  uint16_t held = 0;
  // Stays open to the end of the test, so the installed port is never free for the server.
  io::Fd holder(hold_free_port(&held));
  ASSERT_TRUE(holder);
  Options o{.executable = VC_SERVER_BIN, .data_dir = data_, .port = held};
  Status st;
  output("install", o, s, &st);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(run("start", o, s)) << "see " << root_ << "/run/fake-systemd/output.log";
  auto q = s.query();
  ASSERT_TRUE(q);
  // The start succeeds although the port is taken, because the server reports ready while it still
  // waits for it.
  EXPECT_EQ(q->state, State::Running);
  EXPECT_GT(q->pid, 0);
  // The user's tray can read the service's log.
  ASSERT_TRUE(
      testing::eventually([&] { return std::filesystem::exists(data_ + "/Logs/server.log"); }));
  struct stat sb {};
  ASSERT_EQ(::stat((data_ + "/Logs").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((data_ + "/Logs/server.log").c_str(), &sb), 0);
  // Asks only that these bits are set; others may be too. The folder above is compared exactly,
  // since the install sets its mode.
  EXPECT_EQ(sb.st_mode & 0644, 0644u);
  auto again = run("start", o, s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "An instance of the service is already running.");

  ASSERT_TRUE(run("other-port", o, s));
  uint16_t moved = 0;
  // The signal returns before the move is made. A file that is missing or has no number yet counts
  // as not moved, and the new port must also accept a connection.
  ASSERT_TRUE(testing::eventually([&] {
    auto text = io::read_file(data_ + "/service-port");
    if (!text) return false;
    moved = static_cast<uint16_t>(parse_int(trim(*text)).value_or(0));
    return moved != 0 && accepts(moved);
  }));
  EXPECT_NE(moved, held);

  // Taken while the first port is still held by the test, so the port reported can only be the new
  // one.
  std::string shown = output("status", o, s, &st);
  ASSERT_TRUE(st) << st.error().message();
  auto status = json::parse(shown);
  ASSERT_TRUE(status) << shown;
  const auto& obj = status->as_object();
  EXPECT_EQ(obj.at("state").as_string(), "running");
  EXPECT_EQ(obj.at("listening").as_bool(), true);
  // The port it really listens on wins over the unit's.
  EXPECT_EQ(obj.at("port").as_int64(), moved);
  EXPECT_TRUE(obj.at("server").is_object()) << shown;
  EXPECT_FALSE(obj.contains("serverError")) << shown;

  ASSERT_TRUE(run("stop", o, s));
  q = s.query();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->state, State::Stopped);
  // Code 0 means that the server handled the stop and ended by itself. Death by SIGTERM would read
  // 1066 with specific 128 + 15 = 143.
  EXPECT_EQ(q->exit_code, 0u) << q->specific;
  EXPECT_FALSE(accepts(moved));
  ASSERT_TRUE(run("remove", o, s));
  q = s.query();
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->installed);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/etc/systemd/system/vellumcast.service"));
  // The data stays without -remove-data, and the account stays always: a
  // freed system uid would pass its files to the next account made.
  EXPECT_TRUE(std::filesystem::exists(data_ + "/Logs"));
  // Asked after the removal: the lookup succeeds only while the account still exists.
  EXPECT_TRUE(s.account_uid());
}

}  // namespace
}  // namespace vc::service
