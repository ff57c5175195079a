#include "service/switch.h"

#include <acl/libacl.h>
#include <netinet/in.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/text.h"
#include "service/remove.h"
#include "service/status.h"
#include "service/unit.h"
#include "testing/testing.h"

namespace vc::service {
namespace {

namespace fs = std::filesystem;

TEST(ServiceSwitchFinish, TheReferenceNamesTheStepTheErrorAndTheTime) {
  struct Case {
    Time at;
    std::string text;
  };
  // The hours are picked at the edges of the 12-hour clock: 16:07 gives 4:07 PM, 0:05 gives 12:05
  // AM rather than 0:05, 12:00 is already PM, and 9:59 shows that neither day nor hour is padded
  // with a zero.
  for (const Case& c : {Case{Time::from_civil(2025, 3, 5, 16, 7), "5 Mar 2025, 4:07 PM"},
                        Case{Time::from_civil(2025, 12, 31, 0, 5), "31 Dec 2025, 12:05 AM"},
                        Case{Time::from_civil(2026, 1, 1, 12, 0), "1 Jan 2026, 12:00 PM"},
                        Case{Time::from_civil(2026, 7, 9, 9, 59), "9 Jul 2026, 9:59 AM"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reference_time(c.at), c.text);
  }
  const Time at = Time::from_civil(2025, 3, 5, 16, 7);
  struct End {
    std::string name;
    Status result;
    std::string stage, message, reference;
  };
  // A failure made by failure() brings its own stage and message. The reference is put together
  // from what the error carries: step and errno give "copy the data, error 13 · " before the time,
  // an errno alone gives "error 5 · ", and neither leaves just the time.
  const End ends[] = {
      {"a failed stage with a step",
       fail(failure("move", "Your library data couldn't be copied to /srv.",
                    step_error("copy the data", Error::from_errno(13, "open a")))),
       "move", "Your library data couldn't be copied to /srv.",
       "copy the data, error 13 · 5 Mar 2025, 4:07 PM"},
      {"a failure without a step or errno",
       fail(failure("make", "Couldn't read what to switch.", Error::invalid("bad"))), "make",
       "Couldn't read what to switch.", "5 Mar 2025, 4:07 PM"},
      {"a plain error keeps the stage", fail(Error::from_errno(5, "read x")), "folders",
       "read x: Input/output error", "error 5 · 5 Mar 2025, 4:07 PM"},
  };
  testing::TempDir dir;
  for (const auto& e : ends) {
    SCOPED_TRACE(e.name);
    // The stage starts as "folders" so that the cases differ: an error with its own stage replaces
    // it, a plain error leaves it standing.
    Progress p{.stage = "folders", .done = {"stop", "make"}};
    const std::string file = dir.file("progress.json");
    Status back = finish(file, e.result, true, p, at);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message(), e.result.error().message());
    const Progress read = read_progress(file);
    // The caller's p and the file must end up the same, since finish updates both.
    EXPECT_EQ(read, p);
    EXPECT_TRUE(read.finished);
    EXPECT_FALSE(read.ok);
    EXPECT_TRUE(read.rolled_back);
    EXPECT_EQ(read.stage, e.stage);
    EXPECT_EQ(read.message, e.message);
    EXPECT_EQ(read.reference, e.reference);
  }
  // The cause shows in parentheses in the error's full message, while the progress file checked
  // above gets only the sentence meant for the user.
  EXPECT_EQ(failure("start", "The service stopped as soon as it started.", Error::internal("why"))
                .message(),
            "The service stopped as soon as it started. (why)");
  // No stage is named and a success must leave the reference empty, as there is no failure to
  // refer to.
  Progress p{.done = {"stop", "make", "move", "folders", "start"}};
  ASSERT_TRUE(finish("", ok(), false, p, at));
  EXPECT_TRUE(p.finished && p.ok);
  EXPECT_EQ(p.reference, "");
}

TEST(ServiceSwitchRemove, OnlyWhatWasMadeSinceTheListGoesAndLinksAreNeverFollowed) {
  testing::TempDir dir;
  const std::string to = dir.path() + "/to", outside = dir.path() + "/outside";
  fs::create_directories(to + "/Logs");
  fs::create_directories(to + "/metadata");
  fs::create_directories(outside);
  ASSERT_TRUE(io::write_file_atomic(to + "/note.txt", "mine"));
  ASSERT_TRUE(io::write_file_atomic(to + "/metadata/old.jpg", "old"));
  ASSERT_TRUE(io::write_file_atomic(outside + "/precious", "keep"));
  // The listing has to be taken before anything is added: remove_new spares exactly the paths in
  // it, plus what lies under the name it is told to keep.
  const Tree before = list_tree(to);
  EXPECT_EQ(before, (Tree{"Logs", "metadata", "metadata/old.jpg", "note.txt"}));
  // What a copy and its service made afterwards.
  fs::create_directories(to + "/metadata/new/deep");
  ASSERT_TRUE(io::write_file_atomic(to + "/metadata/new/deep/a.jpg", "a"));
  ASSERT_TRUE(io::write_file_atomic(to + "/vellumcast.db", "db"));
  ASSERT_TRUE(io::write_file_atomic(to + "/Logs/server.log", "log"));
  // The link sits in an old folder and points at a folder with a file in it. Removal must take the
  // link itself; following it would delete outside/precious.
  fs::create_directory_symlink(outside, to + "/metadata/link");
  // Differs from the kept name "Logs" only in case, so it counts as new and must go.
  fs::create_directories(to + "/logs");
  ASSERT_TRUE(remove_new(to, before, "Logs"));
  EXPECT_TRUE(fs::exists(to + "/note.txt"));
  EXPECT_TRUE(fs::exists(to + "/metadata/old.jpg"));
  EXPECT_TRUE(fs::exists(to + "/Logs/server.log"));
  for (const char* gone : {"/metadata/new", "/vellumcast.db", "/metadata/link", "/logs"}) {
    SCOPED_TRACE(gone);
    // symlink_status looks at the link itself. A plain exists() would follow it and so report on
    // the target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(to + gone)));
  }
  EXPECT_TRUE(fs::exists(outside + "/precious"));
}

// The access entry the service account has on path, "" when none.
std::string acl_entry(const std::string& path, uid_t uid) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  // An unreadable ACL gives "?", which matches neither "" nor "entry", so a failed read can't pass
  // for either answer.
  if (!acl) return "?";
  std::string out;
  acl_entry_t e;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_get_tag_type(e, &tag);
    // Only entries for a named user carry a uid to compare. The owner's own entry has a different
    // tag and no qualifier, so it must be skipped before acl_get_qualifier.
    if (tag != ACL_USER) continue;
    auto* q = static_cast<uid_t*>(acl_get_qualifier(e));
    const bool mine = *q == uid;
    // The qualifier is a copy allocated by libacl and is freed on its own, apart from the ACL.
    acl_free(q);
    if (mine) out = "entry";
  }
  acl_free(acl);
  return out;
}

// Reads the ACL of path and writes the same one back, so access doesn't change. False means the
// file system can't do one or the other, and the tests then leave out their ACL checks or skip.
bool acls_work(const std::string& path) {
  acl_t probe = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  const bool works = probe && acl_set_file(path.c_str(), ACL_TYPE_ACCESS, probe) == 0;
  if (probe) acl_free(probe);
  return works;
}

// A stand-in manager under a temporary root, a user's server folder and
// the service's.
class ServiceSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/sys";
    user_ = dir_.path() + "/user";
    data_ = dir_.path() + "/service";
    films_ = dir_.path() + "/films";
    fs::create_directories(root_);
    fs::create_directories(user_ + "/Logs");
    fs::create_directories(user_ + "/metadata");
    fs::create_directories(films_);
    // An empty database file: the real server makes its tables there.
    ASSERT_TRUE(io::write_file_atomic(user_ + "/vellumcast.db", ""));
    // Each file holds 4 bytes and the database none, which is what the byte totals checked later
    // are built from.
    for (const char* f : {"/a-first.txt", "/metadata/a.jpg", "/Logs/server.log", "/tray-port"})
      ASSERT_TRUE(io::write_file_atomic(user_ + f, "1234"));
  }
  // Stops whatever the unit still runs while the temporary folder exists: the fixture's members,
  // dir_ among them, are destroyed only after TearDown. The result is ignored because many tests
  // end with no unit at all.
  void TearDown() override { (void)system().systemctl({"stop", std::string(kUnitName)}); }
  System system() const { return System::fake(VC_FAKE_SYSTEMD, root_); }
  // Writes body as an executable shell script that takes the server's place, replacing the one
  // from an earlier call. The path is the same each time.
  std::string script(const std::string& body) {
    const std::string file = dir_.file("bin/vellumcast-server");
    fs::create_directories(fs::path(file).parent_path());
    fs::remove(file);
    EXPECT_TRUE(io::write_file_atomic(file, "#!/bin/sh\n" + body + "\n", 0755));
    return file;
  }
  // The prep file a user's tray wrote.
  std::string prep(int port) {
    // The size is measured now, so the user's files must be in place before this is called.
    Prep p{.from = user_, .port = port, .bytes = data_size(user_)};
    // The second folder is never created. A move has to get past a library folder that no longer
    // exists and give access to the first one only.
    p.folders =
        std::vector<Folder>{{films_, "Films", false}, {dir_.path() + "/gone", "Old", false}};
    const std::string file = dir_.file("prep.json");
    EXPECT_TRUE(write_whole(file, encode_prep(p)));
    return file;
  }
  // Also writes the prep file as a side effect; a case that wants another prep has to change the
  // returned options afterwards.
  Options options(const std::string& exe, int port) {
    return {.executable = exe,
            .data_dir = data_,
            .prep_file = prep(port),
            .progress_file = dir_.file("progress.json")};
  }
  Progress progress() const { return read_progress(dir_.file("progress.json")); }

  testing::TempDir dir_;
  std::string root_, user_, data_, films_;
  testing::FakeClock clock_;
};

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, which asks the kernel to choose a free one.
  // getsockname then reads back the choice, and the socket is closed so that the server can bind
  // that port itself.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(ServiceSwitch, AFailedStageIsReportedAndUndoneAndTheUsersFolderIsOnlyRead) {
  // Answers the "folders" command with an empty list and exits with 3 on any other call, so the
  // service made from it ends as soon as it is started.
  const std::string exits = script("[ \"$1\" = folders ] && { echo '[]'; exit 0; }\nexit 3");
  const std::string blocked = root_ + "/etc/systemd";
  struct Case {
    std::string name;
    // Runs after the folders are reset and the options built. An ASSERT inside it returns from the
    // lambda only, not from the test.
    std::function<void(Options&)> arrange;
    std::string stage, message;
    std::vector<std::string> done;
    bool rolled_back;
    std::string reference;  // how it begins
  };
  const Case cases[] = {
      {"nothing says what to move",
       [](Options& o) { o.prep_file.clear(); },
       "make",
       "Couldn't read what to switch.",
       {"stop"},
       false,
       ""},
      {"the service's folder holds a library",
       [&](Options&) {
         fs::create_directories(data_);
         ASSERT_TRUE(io::write_file_atomic(data_ + "/vellumcast.db", "theirs"));
       },
       "make",
       "The service's folder, " + data_ +
           ", already holds a server's data from an earlier install. Two libraries are never "
           "merged: remove one before switching.",
       {"stop"},
       false,
       ""},
      {"the unit cannot be written",
       [&](Options&) {
         fs::create_directories(root_ + "/etc");
         // A plain file where the unit's parent folder belongs makes writing the unit fail with
         // error 20, ENOTDIR.
         ASSERT_TRUE(io::write_file_atomic(blocked, "x"));
       },
       "make",
       "The system refused to make the VellumCast service. A policy on this machine may stop new "
       "services.",
       {"stop"},
       true,
       "write the unit, error 20 · "},
      {"a file of the copy is already there",
       [&](Options&) {
         fs::create_directories(data_ + "/metadata");
         // The copy must not overwrite a file that is there already: it stops with error 17,
         // EEXIST. The rollback then has to take away what was copied and still leave both of
         // these files.
         ASSERT_TRUE(io::write_file_atomic(data_ + "/metadata/a.jpg", "admin's"));
         ASSERT_TRUE(io::write_file_atomic(data_ + "/notes.txt", "admin's"));
       },
       "move",
       "Your library data couldn't be copied to " + data_ + ".",
       {"stop", "make"},
       true,
       "copy the data, error 17 · "},
      {"the service stops at once",
       [](Options&) {},
       "start",
       "The service stopped as soon as it started.",
       {"stop", "make", "move", "folders"},
       true,
       "systemctl start · "},
  };
  const bool acls = acls_work(films_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::remove_all(data_);
    fs::create_directories(root_);
    const Tree user_before = list_tree(user_);
    Service s(system(), clock_);
    Options o = options(exits, 27600);
    c.arrange(o);
    // Listed after arrange, so that files a case put there count as the admin's and are expected
    // to survive the rollback.
    const Tree service_before = list_tree(data_);
    Status st = switch_to(o, s);
    ASSERT_FALSE(st);
    const Progress p = progress();
    EXPECT_TRUE(p.finished);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.stage, c.stage);
    EXPECT_EQ(p.message, c.message);
    EXPECT_EQ(p.done, c.done);
    EXPECT_EQ(p.rolled_back, c.rolled_back);
    // Only the start is compared, because the time that follows comes from the clock. An empty
    // expected start accepts any reference.
    EXPECT_TRUE(p.reference.starts_with(c.reference)) << p.reference;
    EXPECT_TRUE(p.reference.ends_with(" PM") || p.reference.ends_with(" AM")) << p.reference;
    // Undone: no service made by the switch, nothing of the copy left, the
    // folders' access taken back; the user's folder untouched.
    auto q = s.query();
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->installed);
    EXPECT_EQ(list_tree(user_), user_before);
    Tree after = list_tree(data_);
    // The Logs folder itself may stay behind or not, so it is dropped from both lists. A file
    // inside it has its own entry and would still show as a difference.
    after.erase("Logs");
    Tree expected = service_before;
    expected.erase("Logs");
    EXPECT_EQ(after, expected);
    if (acls) {
      EXPECT_EQ(acl_entry(films_, ::getuid()), "");
      // The record is missing when a move failed before it gave any access. If it exists, it must
      // be empty again.
      if (auto grants = io::read_file(root_ + "/grants.json")) {
        EXPECT_EQ(*grants, "{}");
      }
    }
    fs::remove_all(blocked);
  }
}

TEST_F(ServiceSwitch, TheRealServerMovesIntoTheServiceAndBackOnItsPort) {
  Service s(system(), system_clock());
  const int port = free_port();
  Options o = options(VC_SERVER_BIN, port);
  ASSERT_TRUE(switch_to(o, s)) << progress().message << " see " << root_
                               << "/run/fake-systemd/output.log";
  Progress p = progress();
  EXPECT_TRUE(p.finished && p.ok);
  EXPECT_EQ(p.stage, "");
  EXPECT_EQ(p.done, (std::vector<std::string>{"stop", "make", "move", "folders", "start"}));
  EXPECT_EQ(p.port, port);
  // Of the 16 bytes in the user's folder, a-first.txt and metadata/a.jpg make up 4 + 4 = 8, and
  // the empty database adds nothing.
  EXPECT_EQ(p.total, 8);  // tray-port and Logs stay behind
  EXPECT_EQ(p.bytes, 8);
  auto st = query_status(s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, "running");
  EXPECT_TRUE(st->listening);
  EXPECT_EQ(st->port, port);
  EXPECT_TRUE(fs::exists(data_ + "/a-first.txt"));
  EXPECT_TRUE(fs::exists(data_ + "/metadata/a.jpg"));
  EXPECT_FALSE(fs::exists(data_ + "/tray-port"));
  // The move is a copy: the user's database is still there after success.
  EXPECT_TRUE(fs::exists(user_ + "/vellumcast.db"));
  const bool acls = acls_work(films_);
  if (acls) {
    EXPECT_EQ(acl_entry(films_, ::getuid()), "entry");
    // The stand-in keeps its own record too.
    EXPECT_EQ(*io::read_file(root_ + "/grants.json"), "{\"" + films_ + "\":\"rX\"}");
  }

  // Back into a folder that holds logs, an old port and a user's file.
  const std::string to = dir_.path() + "/home/.local/share/vellumcast";
  // None of these files is a database, so the folder doesn't count as holding a server and the
  // move back may use it.
  fs::create_directories(to + "/Logs");
  ASSERT_TRUE(io::write_file_atomic(to + "/Logs/old.log", "old"));
  ASSERT_TRUE(io::write_file_atomic(to + "/tray-port", "8097\n"));
  ASSERT_TRUE(io::write_file_atomic(to + "/note.txt", "mine"));
  Options back{.executable = VC_SERVER_BIN,
               .data_dir = data_,
               .to = to,
               .progress_file = dir_.file("back.json")};
  ASSERT_TRUE(switch_back(back, s)) << read_progress(dir_.file("back.json")).message;
  p = read_progress(dir_.file("back.json"));
  EXPECT_TRUE(p.finished && p.ok);
  // The order differs from the move in: the copy comes first and the service is removed last, so
  // its data has already been copied by then.
  EXPECT_EQ(p.done, (std::vector<std::string>{"start", "move", "folders", "make"}));
  EXPECT_EQ(p.port, port);
  // The old 8097 is replaced by the service's port, so the port carries over with the library.
  EXPECT_EQ(*io::read_file(to + "/tray-port"), std::to_string(port) + "\n");
  EXPECT_TRUE(fs::exists(to + "/vellumcast.db"));
  EXPECT_TRUE(fs::exists(to + "/metadata/a.jpg"));
  EXPECT_EQ(*io::read_file(to + "/note.txt"), "mine");
  EXPECT_TRUE(fs::exists(to + "/Logs/old.log"));
  auto q = s.query();
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->installed);
  for (const auto& left : list_tree(data_)) EXPECT_TRUE(left.starts_with("Logs")) << left;
  // The server's own folder list named no libraries, so nothing was taken
  // back; the failed moves' table shows a rollback's revoke.
}

TEST_F(ServiceSwitch, OnlyFoldersThePersonWhoseServerMovesCanReadAreGiven) {
  if (::geteuid() != 0) GTEST_SKIP() << "asking as another user needs root";
  if (!acls_work(films_)) GTEST_SKIP() << "no ACL support under " << dir_.path();
  // The person is nobody (65534): the films are open to all, the other
  // folder is root's alone.
  fs::permissions(dir_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string secret = dir_.path() + "/secret";
  fs::create_directories(secret);
  fs::permissions(secret, fs::perms::owner_all);
  Prep p{.from = user_, .port = free_port(), .bytes = data_size(user_)};
  p.folders = std::vector<Folder>{{films_, "Films", false}, {secret, "Mine", false}};
  Options o{.executable = VC_SERVER_BIN,
            .data_dir = data_,
            .prep_file = dir_.file("prep.json"),
            .progress_file = dir_.file("progress.json")};
  // The prep lists both folders as if they were equal. PKEXEC_UID, set for this one call, says
  // whose right to read decides, and only the films pass.
  ASSERT_TRUE(write_whole(o.prep_file, encode_prep(p)));
  ::setenv("PKEXEC_UID", "65534", 1);
  Service s(system(), system_clock());
  Status st = switch_to(o, s);
  ::unsetenv("PKEXEC_UID");
  ASSERT_TRUE(st) << progress().message;
  EXPECT_EQ(*io::read_file(root_ + "/grants.json"), "{\"" + films_ + "\":\"rX\"}");
  EXPECT_EQ(acl_entry(secret, ::getuid()), "");
}

TEST_F(ServiceSwitch, AMoveBackThatCannotBeginOrCopyLeavesTheServiceAndTheUsersFiles) {
  const std::string exe = script("[ \"$1\" = folders ] && { echo '[]'; exit 0; }\nexit 0");
  const std::string to = dir_.path() + "/to";
  struct Case {
    std::string name;
    std::function<void(Options&, Service&)> arrange;
    std::string stage, message, reference;
    bool rolled_back;
  };
  // The first two cases have no service installed either, yet they report the target folder, so
  // the target is checked before the service. A failure at "start" has changed nothing, hence
  // rolled_back is false there.
  const Case cases[] = {
      {"no folder to move to", [](Options& o, Service&) { o.to.clear(); }, "start",
       "No folder to move the library to.", "", false},
      {"the folder holds a library",
       [&](Options&, Service&) { ASSERT_TRUE(io::write_file_atomic(to + "/vellumcast.db", "")); },
       "start",
       to + " already holds a server's data. Two libraries are never merged: remove one before "
            "switching.",
       "", false},
      {"no service", [](Options&, Service&) {}, "start", "The VellumCast service isn't installed.",
       "", false},
      {"a file of the copy is already there",
       [&](Options&, Service& s) {
         // Builds the state a finished switch leaves, a service with its data in place, without
         // running switch_to.
         ASSERT_TRUE(s.make_service(exe, data_, 27600));
         ASSERT_TRUE(migrate(user_, data_));
         fs::create_directories(to + "/metadata");
         ASSERT_TRUE(io::write_file_atomic(to + "/metadata/a.jpg", "mine too"));
       },
       "move", "The library data couldn't be copied to " + to + ". The service is running again.",
       "copy the data, error 17 · ", true},
      {"a folder of the target is a link",
       [&](Options&, Service& s) {
         ASSERT_TRUE(s.make_service(exe, data_, 27600));
         ASSERT_TRUE(migrate(user_, data_));
         fs::create_directories(dir_.path() + "/outside");
         // The copy must refuse to write through the link, with error 40, ELOOP. Otherwise the
         // library's files would land in a folder outside the target.
         fs::create_directory_symlink(dir_.path() + "/outside", to + "/metadata");
       },
       "move", "The library data couldn't be copied to " + to + ". The service is running again.",
       "copy the data, error 40 · ", true},
      {"the folder cannot be made",
       [&](Options& o, Service& s) {
         ASSERT_TRUE(s.make_service(exe, data_, 27600));
         ASSERT_TRUE(migrate(user_, data_));
         // note.txt is a file, so no folder can be made below it: error 20 again, this time before
         // any copying.
         o.to = to + "/note.txt/inner";
       },
       "move", "Couldn't make " + to + "/note.txt/inner.", "make the folder, error 20 · ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::remove_all(data_);
    // Removes a linked metadata folder as a link and leaves its target alone, so the check after
    // the loop still sees anything written there.
    fs::remove_all(to);
    fs::create_directories(root_);
    fs::create_directories(to + "/Logs");
    ASSERT_TRUE(io::write_file_atomic(to + "/tray-port", "8097\n"));
    ASSERT_TRUE(io::write_file_atomic(to + "/note.txt", "mine"));
    Service s(system(), clock_);
    Options o{.executable = exe, .data_dir = data_, .to = to, .progress_file = dir_.file("p.json")};
    c.arrange(o, s);
    // Taken after arrange and before the move, so both sides are compared with exactly what the
    // move found.
    const Tree to_before = list_tree(to), data_before = list_tree(data_);
    Status st = switch_back(o, s);
    ASSERT_FALSE(st);
    const Progress p = read_progress(dir_.file("p.json"));
    EXPECT_TRUE(p.finished);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.stage, c.stage);
    EXPECT_EQ(p.message, c.message);
    EXPECT_EQ(p.rolled_back, c.rolled_back);
    EXPECT_TRUE(p.reference.starts_with(c.reference)) << p.reference;
    // The user's files, and an old tray-port, stay; the service's data too.
    EXPECT_EQ(list_tree(to), to_before);
    // The listing holds names only, so the content is checked as well: a failed move must not have
    // put the service's port here.
    EXPECT_EQ(*io::read_file(to + "/tray-port"), "8097\n");
    EXPECT_EQ(list_tree(data_), data_before);
  }
  EXPECT_TRUE(fs::is_empty(dir_.path() + "/outside"));
}

}  // namespace
}  // namespace vc::service
