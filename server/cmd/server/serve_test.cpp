// The server program as a person runs it: start on a fresh data directory,
// ask it something, take a backup while it runs, start a second one on the
// same port, stop it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth/service.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "http/server.h"
#include "settings/secrets.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "testing/unprivileged.h"

namespace {
using namespace std::chrono_literals;

uint16_t free_port() {
  auto l = vc::http::Listener::open("127.0.0.1", 0);
  return l ? l->port() : 0;
}

// In a forked child before it runs the program: a mount namespace of its
// own in which dir is mounted read-only, as a read-only disk or a volume
// given read-only is seen. Without root it becomes root of a user namespace
// of its own first, mapped to its own user. Only system calls, since the
// test's other threads did not come along.
bool mount_read_only_in_child(const std::string& dir) {
  if (::geteuid() != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) return false;
    const auto put = [](const char* file, const char* text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const auto size = static_cast<ssize_t>(std::strlen(text));
      const bool done = ::write(fd, text, static_cast<size_t>(size)) == size;
      ::close(fd);
      return done;
    };
    char uid_map[64];
    char gid_map[64];
    std::snprintf(uid_map, sizeof uid_map, "%u %u 1", uid, uid);
    std::snprintf(gid_map, sizeof gid_map, "%u %u 1", gid, gid);
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uid_map) ||
        !put("/proc/self/gid_map", gid_map))
      return false;
  }
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// One run of the program with its standard input on a pipe and standard
// output and error together on another.
class Program {
 public:
  // as_user: run as that user and its group instead (the test runs as root).
  // read_only: a folder the program sees on a disk mounted read-only.
  Program(std::vector<std::string> args, std::map<std::string, std::string> env,
          std::optional<uid_t> as_user = std::nullopt, std::string bin = VC_SERVER_BIN,
          const std::string& read_only = "") {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::umask(022);
      if (!read_only.empty() && !mount_read_only_in_child(read_only)) {
        constexpr std::string_view kNoMount = "the test could not mount the folder read-only\n";
        (void)!::write(2, kNoMount.data(), kNoMount.size());
        ::_exit(125);
      }
      if (as_user &&
          (::setgroups(0, nullptr) != 0 || ::setgid(*as_user) != 0 || ::setuid(*as_user) != 0))
        ::_exit(126);
      std::vector<char*> argv;
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    out_ = out[0];
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_stdin();
    if (out_ >= 0) ::close(out_);
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Reads output until it holds text; false when the program ends first or
  // the limit passes.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Waits for the exit (reading the rest of the output) and returns its
  // status. A program still running at the limit is killed and the test
  // fails with what it printed, so a stop that hangs never hangs the suite.
  int exit_code(std::chrono::seconds limit = 120s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "the program did not exit within " << limit.count() << " s; its output:\n"
                      << output_;
        ::kill(pid_, SIGKILL);
        break;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, out_ = -1;
  bool exited_ = false;
  std::string output_;
};

std::string http_send(uint16_t port, const std::string& req) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  (void)!::write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return resp;
}

std::string http_get(uint16_t port, const std::string& target) {
  return http_send(port,
                   "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

std::string http_post_json(uint16_t port, const std::string& target, const std::string& body) {
  return http_send(port, "POST " + target +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Every byte of every file under dir.
std::string all_bytes_under(const std::string& dir) {
  std::string out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    FILE* f = std::fopen(e.path().c_str(), "rb");
    if (!f) continue;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// The value of a JSON text member of a reply ("" when absent).
std::string json_text(const std::string& reply, const std::string& key) {
  auto at = reply.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return reply.substr(at, reply.find('"', at) - at);
}

class ServeTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(bool stdin_stop) {
    std::map<std::string, std::string> e{{"VELLUMCAST_DATA_DIR", dir_.file("data")},
                                         {"VELLUMCAST_PORT", std::to_string(port_)},
                                         {"VELLUMCAST_HOST", "127.0.0.1"}};
    if (stdin_stop) e["VELLUMCAST_EXIT_ON_STDIN_EOF"] = "1";
    return e;
  }
  // Makes the owner of a server just started, and signs a device in as
  // them: its session token.
  void set_up_owner_device(std::string& token) {
    const std::string owner = R"({"name":"owner","password":"correct horse battery"})";
    ASSERT_TRUE(http_post_json(port_, "/api/setup", owner).starts_with("HTTP/1.1 201"));
    const std::string device = http_post_json(
        port_, "/api/auth/login",
        R"({"name":"owner","password":"correct horse battery","client":{"deviceId":"tv1"}})");
    token = json_text(device, "token");
  }
  // The id of the one media file the server's scan stored.
  void only_media_file(int64_t& id) {
    auto pool = vc::db::open_busy(dir_.file("data") + "/vellumcast.db", 5s);
    ASSERT_TRUE(pool.has_value());
    vc::db::Queries q(**pool);
    auto ids = q.query_all<int64_t>(vc::Context{}, "SELECT id FROM media_files");
    (*pool)->close();
    ASSERT_TRUE(ids.has_value());
    ASSERT_EQ(ids->size(), 1u);
    id = ids->front();
  }
  vc::testing::TempDir dir_;
  uint16_t port_ = free_port();
};

TEST_F(ServeTest, AnswersTakesABackupRefusesASecondServerAndStopsAtEndOfInput) {
  Program server({"serve"}, env(true));
  ASSERT_TRUE(server.wait_for("server listening")) << server.output();
  EXPECT_NE(server.output().find("addr=127.0.0.1:" + std::to_string(port_)), std::string::npos)
      << server.output();

  std::string resp = http_get(port_, "/api/server");
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 200")) << resp;
  EXPECT_NE(resp.find("\"version\":\"v3.2.1\""), std::string::npos) << resp;

  // A backup of the running server's database.
  const std::string archive = dir_.file("x.tar.gz");
  Program backup({"backup", archive}, env(false));
  EXPECT_EQ(backup.exit_code(), 0) << backup.output();
  std::string list = dir_.file("list.txt");
  ASSERT_EQ(std::system(("tar tzf " + archive + " > " + list).c_str()), 0);
  std::string listed;
  {
    FILE* f = std::fopen(list.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) listed.append(buf, n);
    std::fclose(f);
  }
  EXPECT_EQ(listed, "vellumcast.db\n");

  // A second server on the same port ends at once with the listener's error.
  Program second({"serve"}, env(false));
  EXPECT_EQ(second.exit_code(), 1);
  EXPECT_NE(second.output().find("error: listen tcp 127.0.0.1:" + std::to_string(port_) + ": "),
            std::string::npos)
      << second.output();
  EXPECT_EQ(second.output().find("shutting down"), std::string::npos);

  server.close_stdin();
  EXPECT_EQ(server.exit_code(), 0) << server.output();
  EXPECT_NE(server.output().find("stdin closed; shutting down"), std::string::npos);
  EXPECT_EQ(server.output().find("did not stop in time"), std::string::npos);
}

TEST_F(ServeTest, FirstRunSetupMakesTheOwnerOnce) {
  Program server({"serve"}, env(true));
  ASSERT_TRUE(server.wait_for("server listening")) << server.output();
  EXPECT_NE(server.output().find("no accounts yet: open the web UI to create the first admin"),
            std::string::npos)
      << server.output();
  EXPECT_NE(http_get(port_, "/api/server").find("\"setupRequired\":true"), std::string::npos);

  const std::string owner = R"({"name":"owner","password":"correct horse battery"})";
  std::string made = http_post_json(port_, "/api/setup", owner);
  ASSERT_TRUE(made.starts_with("HTTP/1.1 201")) << made;
  auto at = made.find("Set-Cookie: vellumcast_session=");
  ASSERT_NE(at, std::string::npos) << made;
  std::string cookie = made.substr(at, made.find("\r\n", at) - at);
  EXPECT_TRUE(cookie.ends_with("; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax")) << cookie;
  EXPECT_NE(made.find("\"isAdmin\":true"), std::string::npos) << made;

  std::string again = http_post_json(port_, "/api/setup", owner);
  EXPECT_TRUE(again.starts_with("HTTP/1.1 409")) << again;
  EXPECT_NE(again.find("setup already completed"), std::string::npos) << again;
  EXPECT_NE(http_get(port_, "/api/server").find("\"setupRequired\":false"), std::string::npos);

  server.close_stdin();
  EXPECT_EQ(server.exit_code(), 0) << server.output();
  EXPECT_EQ(server.output().find("correct horse battery"), std::string::npos);
  std::string stored = all_bytes_under(dir_.file("data"));
  EXPECT_NE(stored.find("$argon2id$v=19$m=65536,t=3,p=2$"), std::string::npos);
  EXPECT_EQ(stored.find("correct horse battery"), std::string::npos);

  // The media key was made at start, stored sealed, and never written out.
  auto pool = vc::db::open_busy(dir_.file("data") + "/vellumcast.db", 5s);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  vc::db::Queries q(**pool);
  auto box = vc::settings::SecretBox::open_or_create(dir_.file("data") + "/settings.key");
  ASSERT_TRUE(box.has_value()) << box.error().message();
  vc::settings::Store settings(q, std::move(*box));
  auto key = settings.get(vc::Context{}, "auth.media_token_key", "");
  (*pool)->close();
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(stored.find(*key), std::string::npos);
  EXPECT_EQ(server.output().find(*key), std::string::npos);
}

// One request with extra header lines ("Name: value\r\n" each).
std::string http_request(uint16_t port, const std::string& method, const std::string& target,
                         const std::string& headers, const std::string& body = "") {
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  if (!body.empty())
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return http_send(port, req + "\r\n" + body);
}

TEST_F(ServeTest, BrowsersAndDevicesSignInListAndEndTheirSessions) {
  Program server({"serve"}, env(true));
  ASSERT_TRUE(server.wait_for("server listening")) << server.output();
  const std::string owner = R"({"name":"owner","password":"correct horse battery"})";
  ASSERT_TRUE(http_post_json(port_, "/api/setup", owner).starts_with("HTTP/1.1 201"));

  std::string browser = http_post_json(port_, "/api/auth/login", owner);
  ASSERT_TRUE(browser.starts_with("HTTP/1.1 200")) << browser;
  auto at = browser.find("Set-Cookie: ");
  ASSERT_NE(at, std::string::npos) << browser;
  const std::string cookie =
      "Cookie: " + browser.substr(at + 12, browser.find(';', at) - at - 12) + "\r\n";
  EXPECT_EQ(json_text(browser, "token"), "");

  std::string device = http_post_json(
      port_, "/api/auth/login",
      R"({"name":"owner","password":"correct horse battery","client":{"deviceId":"tv1"}})");
  ASSERT_TRUE(device.starts_with("HTTP/1.1 200")) << device;
  EXPECT_EQ(device.find("Set-Cookie"), std::string::npos);
  const std::string token = json_text(device, "token");
  ASSERT_EQ(token.size(), 64u) << device;
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  const std::string device_id = json_text(device, "sessionId");

  // Three sessions (set-up, browser, device); each request sees its own
  // as current, by cookie and by bearer alike.
  for (const std::string& who : {cookie, bearer}) {
    SCOPED_TRACE(who);
    std::string list = http_request(port_, "GET", "/api/auth/sessions", who);
    ASSERT_TRUE(list.starts_with("HTTP/1.1 200")) << list;
    size_t sessions = 0, current = 0;
    for (auto p = list.find("\"kind\":"); p != std::string::npos; p = list.find("\"kind\":", p + 1))
      ++sessions;
    for (auto p = list.find("\"current\":true"); p != std::string::npos;
         p = list.find("\"current\":true", p + 1))
      ++current;
    EXPECT_EQ(sessions, 3u);
    EXPECT_EQ(current, 1u);
  }
  std::string anonymous = http_get(port_, "/api/auth/sessions");
  EXPECT_TRUE(anonymous.starts_with("HTTP/1.1 401")) << anonymous;
  EXPECT_NE(anonymous.find(R"({"detail":"sign in required","status":401,"title":"Unauthorized"})"),
            std::string::npos);
  std::string wrong =
      http_post_json(port_, "/api/auth/login", R"({"name":"owner","password":"not the password"})");
  EXPECT_TRUE(wrong.starts_with("HTTP/1.1 401")) << wrong;
  EXPECT_NE(wrong.find("invalid name or password"), std::string::npos);

  // The browser ends the device's session: the bearer fails at once.
  std::string revoked = http_request(port_, "DELETE", "/api/auth/sessions/" + device_id, cookie);
  EXPECT_TRUE(revoked.starts_with("HTTP/1.1 204")) << revoked;
  EXPECT_TRUE(http_request(port_, "GET", "/api/auth/sessions", bearer).starts_with("HTTP/1.1 401"));

  std::string out = http_request(port_, "POST", "/api/auth/logout", cookie);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 204")) << out;
  EXPECT_NE(out.find("Set-Cookie: vellumcast_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"),
            std::string::npos)
      << out;
  EXPECT_TRUE(http_request(port_, "GET", "/api/auth/sessions", cookie).starts_with("HTTP/1.1 401"));

  server.close_stdin();
  EXPECT_EQ(server.exit_code(), 0) << server.output();
  EXPECT_EQ(server.output().find(token), std::string::npos);
}

// This server is no Windows service: the share sign-ins list none, refuse a
// save, find nothing to forget, and nothing of them is made or told.
TEST_F(ServeTest, ShareSignInsAreInactiveOnThisServer) {
  Program server({"serve"}, env(true));
  ASSERT_TRUE(server.wait_for("server listening")) << server.output();
  const std::string owner = R"({"name":"owner","password":"correct horse battery"})";
  ASSERT_TRUE(http_post_json(port_, "/api/setup", owner).starts_with("HTTP/1.1 201"));
  std::string device = http_post_json(
      port_, "/api/auth/login",
      R"({"name":"owner","password":"correct horse battery","client":{"deviceId":"tv1"}})");
  const std::string bearer = "Authorization: Bearer " + json_text(device, "token") + "\r\n";

  std::string doc = http_get(port_, "/api/openapi.json");
  for (const char* id : {"listShareSignIns", "saveShareSignIn", "removeShareSignIn"}) {
    SCOPED_TRACE(id);
    EXPECT_NE(doc.find(std::string("\"operationId\":\"") + id + "\""), std::string::npos);
  }
  std::string list = http_request(port_, "GET", "/api/settings/share-sign-ins", bearer);
  EXPECT_TRUE(list.starts_with("HTTP/1.1 200")) << list;
  EXPECT_TRUE(list.ends_with(R"({"service":false,"signIns":[]})")) << list;
  const std::string password = "nas-password-9431";
  std::string save =
      http_request(port_, "PUT", "/api/settings/share-sign-ins", bearer,
                   R"({"path":"\\\\nas\\media","user":"bob","password":")" + password + "\"}");
  EXPECT_TRUE(save.starts_with("HTTP/1.1 409")) << save;
  EXPECT_NE(save.find("share sign-ins are kept only when the server runs as a Windows service"),
            std::string::npos);
  std::string forget = http_request(port_, "DELETE", "/api/settings/share-sign-ins/nas", bearer);
  EXPECT_TRUE(forget.starts_with("HTTP/1.1 404")) << forget;
  EXPECT_NE(forget.find("no sign-in for that computer"), std::string::npos);
  EXPECT_TRUE(http_get(port_, "/api/settings/share-sign-ins").starts_with("HTTP/1.1 401"));

  server.close_stdin();
  EXPECT_EQ(server.exit_code(), 0) << server.output();
  EXPECT_FALSE(std::filesystem::exists(dir_.file("data") + "/share-sign-ins"));
  EXPECT_EQ(save.find(password), std::string::npos);
  EXPECT_EQ(server.output().find(password), std::string::npos);
  EXPECT_EQ(all_bytes_under(dir_.file("data")).find(password), std::string::npos);
}

int mode_of(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST_F(ServeTest, OwnerOnlyFilesLeftoversRemovedAndAReadOnlyDatabaseRefused) {
  namespace fs = std::filesystem;
  const std::string data = dir_.file("data");
  const std::string db = data + "/vellumcast.db";
  {
    Program server({"serve"}, env(true));
    ASSERT_TRUE(server.wait_for("server listening")) << server.output();
    // Under the usual umask the database and everything beside it that
    // SQLite made are owner-only, and so is the data folder.
    EXPECT_EQ(mode_of(data), 0700);
    for (const std::string& p : {db, db + "-wal", db + "-shm", data + "/settings.key"}) {
      SCOPED_TRACE(p);
      EXPECT_EQ(mode_of(p), 0600);
    }
    server.close_stdin();
    ASSERT_EQ(server.exit_code(), 0) << server.output();
  }
  {
    // What a backup killed half-way left behind goes at the next start.
    const std::string scratch = data + "/.backup-00000000deadbeef";
    const std::string partial = data + "/backups/vellumcast-backup-20200101-000000-000.tar.gz.tmp";
    fs::create_directories(scratch);
    fs::create_directories(data + "/backups");
    fs::copy_file(db, scratch + "/vellumcast.db");
    fs::copy_file(db, partial);
    // A session folder of a server that was killed while it played.
    const std::string stale = data + "/transcode/vellumcast-sessions/0123456789abcdef";
    fs::create_directories(stale);
    fs::copy_file(db, stale + "/seg00000.m4s");
    // An earlier version's database, readable by others, is made owner-only.
    ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
    // So are the folders an earlier version made readable by others.
    const std::vector<std::string> wide{data + "/subtitles-downloaded", data + "/trickplay",
                                        data + "/keyframes"};
    for (const std::string& d : wide) {
      fs::create_directories(d);
      ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    }
    Program server({"serve"}, env(true));
    ASSERT_TRUE(server.wait_for("server listening")) << server.output();
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::is_directory(data + "/transcode/vellumcast-sessions"));
    EXPECT_EQ(mode_of(db), 0600);
    for (const std::string& d : wide) {
      SCOPED_TRACE(d);
      EXPECT_EQ(mode_of(d), 0700);
    }
    server.close_stdin();
    ASSERT_EQ(server.exit_code(), 0) << server.output();
  }
  {
    // A database the server's user may not write. Root writes any file
    // whatever its mode, so as root the data is handed to an unprivileged
    // user that runs the server instead.
    std::optional<uid_t> user;
    if (::geteuid() == 0) {
      user = 65534;
      ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
      for (const auto& e : fs::recursive_directory_iterator(data))
        ASSERT_EQ(::lchown(e.path().c_str(), *user, *user), 0) << e.path();
      ASSERT_EQ(::chown(data.c_str(), *user, *user), 0);
    }
    ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
    Program server({"serve"}, env(true), user);
    server.wait_for("error:");
    server.close_stdin();  // so a server that wrongly started stops again
    EXPECT_EQ(server.exit_code(), 1) << server.output();
    EXPECT_NE(server.output().find("error: the database " + db + " cannot be written: "),
              std::string::npos)
        << server.output();
    EXPECT_NE(server.output().find("attempt to write a readonly database"), std::string::npos)
        << server.output();
    EXPECT_EQ(server.output().find("server listening"), std::string::npos);
  }
}

// A data folder the server may not write ends start-up saying so, with
// the folder's path, whichever step meets it first: SQLite's own words
// name a symptom instead ("unable to open database file (No such file or
// directory)" for a -wal or -shm it could neither make nor find), and
// nothing in the folder changes. Root writes any folder whatever its mode,
// so as root an unprivileged user runs the server; the read-only disk is
// a read-only mount of the folder in the server's own mount namespace.
TEST_F(ServeTest, AReadOnlyDataFolderIsNamedWhicheverStepMeetsIt) {
  namespace fs = std::filesystem;
  std::optional<uid_t> user;
  if (::geteuid() == 0) {
    user = vc::testing::kUnprivilegedUser;
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }
  const auto give = [&](const std::string& data) {
    if (!user) return;
    for (const auto& e : fs::recursive_directory_iterator(data))
      ASSERT_EQ(::lchown(e.path().c_str(), *user, *user), 0) << e.path();
    ASSERT_EQ(::chown(data.c_str(), *user, *user), 0);
  };
  const auto run = [&](const std::string& data) {
    auto e = env(true);
    e["VELLUMCAST_DATA_DIR"] = data;
    return e;
  };
  // A data folder after a clean stop (the database alone, no -wal or
  // -shm), and one a killed server left (both kept beside it).
  const std::string stopped = dir_.file("stopped");
  {
    Program server({"serve"}, run(stopped));
    ASSERT_TRUE(server.wait_for("server listening")) << server.output();
    server.close_stdin();
    ASSERT_EQ(server.exit_code(), 0) << server.output();
  }
  const std::string killed = dir_.file("killed");
  fs::copy(stopped, killed, fs::copy_options::recursive);
  {
    Program server({"serve"}, run(killed));
    ASSERT_TRUE(server.wait_for("server listening")) << server.output();
    server.signal(SIGKILL);
    (void)server.exit_code();
  }
  ASSERT_TRUE(fs::exists(killed + "/vellumcast.db-wal"));
  ASSERT_TRUE(fs::exists(killed + "/vellumcast.db-shm"));
  ASSERT_FALSE(fs::exists(stopped + "/vellumcast.db-wal"));

  enum class From { Nothing, Stopped, Killed };
  struct Case {
    const char* name;
    From from;
    std::vector<std::string> removed;
    int mode;
    bool mounted_read_only;
    // After "error: ", with {data} and {db} for the folder and the file.
    const char* refusal;
    // The database opened and took its start-up writes before the refusal.
    bool database_written = false;
  };
  constexpr const char* kOpenRefused =
      "open database {db}: the folder {data} is read-only (Permission denied), and the database "
      "and its -wal and -shm files are written there; check the owner and permissions of the "
      "folder, and that its disk is writable";
  const Case cases[] = {
      {"a new database", From::Nothing, {}, 0555, false, kOpenRefused},
      {"a database stopped cleanly", From::Stopped, {}, 0555, false, kOpenRefused},
      {"a folder that can be passed but not read or written",
       From::Stopped,
       {},
       0111,
       false,
       kOpenRefused},
      {"a -wal left without its -shm",
       From::Killed,
       {"vellumcast.db-shm"},
       0555,
       false,
       kOpenRefused},
      {"a disk mounted read-only",
       From::Stopped,
       {},
       0700,
       true,
       "open database {db}: the folder {data} is read-only (Read-only file system)"},
      {"a disk mounted read-only, with a killed server's -wal and -shm",
       From::Killed,
       {},
       0700,
       true,
       "the database {db} cannot be written: {db}: the folder {data} is read-only (Read-only "
       "file system)"},
      {"no transcode folder yet",
       From::Stopped,
       {"transcode"},
       0555,
       false,
       "the data folder {data} is read-only (Permission denied): create {data}/transcode: "},
      // The database opens and takes writes through its -wal and -shm;
      // the settings key cannot be made beside it.
      {"no settings key yet",
       From::Killed,
       {"settings.key"},
       0555,
       false,
       "the data folder {data} is read-only (Permission denied): ",
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = dir_.file(fmt::format("case-{}", n++));
    if (c.from == From::Nothing) {
      fs::create_directories(data + "/transcode");
    } else {
      fs::copy(c.from == From::Stopped ? stopped : killed, data, fs::copy_options::recursive);
    }
    for (const auto& r : c.removed) fs::remove_all(data + "/" + r);
    ASSERT_NO_FATAL_FAILURE(give(data));
    const std::string before = all_bytes_under(data);
    ASSERT_EQ(::chmod(data.c_str(), c.mode), 0);
    Program server({"serve"}, run(data), user, VC_SERVER_BIN, c.mounted_read_only ? data : "");
    server.wait_for("error:");
    server.close_stdin();  // so a server that wrongly started stops again
    const int code = server.exit_code();
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    EXPECT_EQ(code, 1) << server.output();
    const std::string db = data + "/vellumcast.db";
    const std::string refusal =
        fmt::format(fmt::runtime(c.refusal), fmt::arg("data", data), fmt::arg("db", db));
    EXPECT_NE(server.output().find("error: " + refusal), std::string::npos) << server.output();
    EXPECT_EQ(server.output().find("No such file or directory"), std::string::npos)
        << server.output();
    EXPECT_EQ(server.output().find("server listening"), std::string::npos) << server.output();
    // Refused before it wrote: every file as it was, and none made.
    if (!c.database_written) EXPECT_EQ(all_bytes_under(data), before);
    EXPECT_EQ(fs::exists(db), c.from != From::Nothing);
  }
}

// A database with one damaged page starts, since most of it still reads:
// the check after start finds the page, the health check says so, what
// reads the page answers with the database's sentence rather than an
// unexpected error, what does not still works, and the damaged bytes are
// left as they were for whoever restores the file.
TEST_F(ServeTest, ADamagedPageIsFoundReportedAnsweredInWordsAndLeftAsItWas) {
  const std::string data = dir_.file("data");
  const std::string db = data + "/vellumcast.db";
  const std::string owner = R"({"name":"owner","password":"correct horse battery"})";
  {
    Program server({"serve"}, env(true));
    ASSERT_TRUE(server.wait_for("server listening")) << server.output();
    ASSERT_TRUE(http_post_json(port_, "/api/setup", owner).starts_with("HTTP/1.1 201"));
    server.close_stdin();
    ASSERT_EQ(server.exit_code(), 0) << server.output();
  }
  int64_t page = 0;
  {
    auto pool = vc::db::open_busy(db, 5s);
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    auto root = (*pool)->query_row_context(
        vc::Context{}, "SELECT rootpage FROM sqlite_schema WHERE name = 'libraries'");
    ASSERT_TRUE(root) << root.error().message();
    page = root->row().int64(0);
    root->close();
    auto done = (*pool)->query_context(vc::Context{}, "PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(done);
    while (*done->next()) {
    }
    done->close();
    (*pool)->close();
  }
  ASSERT_GT(page, 1);
  const std::string junk(4096, '\x5a');
  auto page_bytes = [&] {
    std::string got(4096, '\0');
    std::FILE* f = std::fopen(db.c_str(), "rb");
    if (!f) return std::string();
    std::fseek(f, static_cast<long>((page - 1) * 4096), SEEK_SET);
    got.resize(std::fread(got.data(), 1, got.size(), f));
    std::fclose(f);
    return got;
  };
  {
    std::FILE* f = std::fopen(db.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>((page - 1) * 4096), SEEK_SET);
    ASSERT_EQ(std::fwrite(junk.data(), 1, junk.size(), f), junk.size());
    std::fclose(f);
  }

  Program server({"serve"}, env(true));
  ASSERT_TRUE(server.wait_for("server listening")) << server.output();
  ASSERT_TRUE(server.wait_for("the database file is damaged; restore it from a backup"))
      << server.output();
  EXPECT_NE(server.output().find(db + ": "), std::string::npos) << server.output();
  std::string health = http_get(port_, "/api/health");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  EXPECT_NE(health.find("\"databaseDamaged\":true"), std::string::npos) << health;
  const std::string sentence = "the server's database file is damaged; restore it from a backup";
  EXPECT_EQ(json_text(health, "warning"), sentence) << health;

  // Signing in reads no damaged page; the library list does.
  std::string in = http_post_json(port_, "/api/auth/login", owner);
  ASSERT_TRUE(in.starts_with("HTTP/1.1 200")) << in;
  auto at = in.find("Set-Cookie: ");
  ASSERT_NE(at, std::string::npos) << in;
  const std::string cookie = "Cookie: " + in.substr(at + 12, in.find(';', at) - at - 12) + "\r\n";
  std::string libraries = http_request(port_, "GET", "/api/libraries", cookie);
  EXPECT_TRUE(libraries.starts_with("HTTP/1.1 500")) << libraries;
  EXPECT_EQ(json_text(libraries, "detail"), sentence) << libraries;
  EXPECT_EQ(libraries.find(db), std::string::npos) << libraries;

  server.close_stdin();
  EXPECT_EQ(server.exit_code(), 0) << server.output();
  EXPECT_EQ(page_bytes(), junk);
}

TEST_F(ServeTest, InterruptAndTerminationStopCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Program server({}, env(false));  // no command: serve
    ASSERT_TRUE(server.wait_for("server listening")) << server.output();
    server.signal(sig);
    EXPECT_EQ(server.exit_code(), 0) << server.output();
    EXPECT_NE(server.output().find("msg=\"shutting down\""), std::string::npos) << server.output();
  }
}

}  // namespace

namespace {

// The library named in the configuration, as a new user meets it: made at
// the first start and scanned; files added, removed and put back between
// starts are probed, marked missing and restored without a probe.
TEST_F(ServeTest, SeededFolderIsScannedAndFollowed) {
  const std::string films = dir_.file("films");
  const std::string movie = films + "/Iron Coast (1999)";
  std::filesystem::create_directories(movie);
  const std::string clip = movie + "/Iron.Coast.1999.1080p.BluRay.x264-GRP.mkv";
  const std::string make =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=128x72:rate=5 "
      "-f lavfi -i sine -t 2 -c:v mpeg4 -c:a mp2 '" +
      clip + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // Written a while ago, so the stability wait does not hold it back.
  const std::string age = "touch -d '-1 hour' '" + clip + "'";
  ASSERT_EQ(std::system(age.c_str()), 0);
  auto e = env(true);
  e["VELLUMCAST_MOVIES_PATH"] = films;
  const std::string db = dir_.file("data") + "/vellumcast.db";
  auto query = [&](const std::string& sql) {
    auto pool = vc::db::open_busy(db, 5s);
    EXPECT_TRUE(pool.has_value());
    vc::db::Queries q(**pool);
    auto rows = q.query_all<std::string>(vc::Context{}, sql);
    (*pool)->close();
    return rows ? *rows : std::vector<std::string>{};
  };
  auto run_once = [&] {
    Program p({"serve"}, e);
    EXPECT_TRUE(p.wait_for("scan finished", 30s)) << p.output();
    p.close_stdin();
    EXPECT_EQ(p.exit_code(), 0) << p.output();
    return p.output();
  };

  const std::string first = run_once();
  EXPECT_NE(first.find("library added from config"), std::string::npos) << first;
  EXPECT_EQ(query("SELECT status || ' ' || video_codec || ' ' || width || ' ' || "
                  "(duration_ms BETWEEN 1800 AND 2200) || ' ' || "
                  "json_extract(parsed, '$.title') || ' ' || json_extract(parsed, '$.year') "
                  "FROM media_files"),
            (std::vector<std::string>{"present mpeg4 128 1 Iron Coast 1999"}));

  const std::string moved = dir_.file("aside.mkv");
  std::filesystem::rename(clip, moved);
  run_once();
  EXPECT_EQ(query("SELECT status FROM media_files"), (std::vector<std::string>{"missing"}));

  std::filesystem::rename(moved, clip);
  const std::string back = run_once();
  EXPECT_NE(back.find("restored=1"), std::string::npos) << back;
  EXPECT_EQ(query("SELECT status FROM media_files"), (std::vector<std::string>{"present"}));
}

// Threads of the program with a name.
int threads_named(pid_t pid, const std::string& name) {
  int n = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::FILE* f = std::fopen((t.path() / "comm").c_str(), "r");
    if (!f) continue;
    char comm[32] = {};
    const bool got = std::fgets(comm, sizeof comm, f) != nullptr;
    std::fclose(f);
    if (got && std::string_view(comm).substr(0, name.size()) == name &&
        (comm[name.size()] == '\n' || comm[name.size()] == '\0'))
      ++n;
  }
  return n;
}

// Clients that ask for a film's stream and read none of it hold the
// server's media workers, each until the client goes: one for every such
// reader, while another person's Home and sign-in are still answered.
TEST_F(ServeTest, AFilmsReadersThatDoNotReadHoldOnlyMediaWorkers) {
  const std::string films = dir_.file("films");
  const std::string movie = films + "/Iron Coast (1999)";
  std::filesystem::create_directories(movie);
  const std::string clip = movie + "/Iron.Coast.1999.mkv";
  // Far more than the socket buffers of both ends hold.
  const std::string make =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 12 "
      "-c:v mpeg4 -q:v 1 '" +
      clip + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ASSERT_GT(std::filesystem::file_size(clip), 4u << 20);
  ASSERT_EQ(std::system(("touch -d '-1 hour' '" + clip + "'").c_str()), 0);
  auto e = env(true);
  e["VELLUMCAST_MOVIES_PATH"] = films;
  Program server({"serve"}, e);
  ASSERT_TRUE(server.wait_for("scan finished", 30s)) << server.output();
  std::string token;
  ASSERT_NO_FATAL_FAILURE(set_up_owner_device(token));
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  int64_t file = 0;
  ASSERT_NO_FATAL_FAILURE(only_media_file(file));

  constexpr int kReaders = 6;
  std::vector<int> readers;
  for (int i = 0; i < kReaders; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string ask =
        fmt::format("GET /api/files/{}/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", file, bearer);
    ASSERT_EQ(::write(fd, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    readers.push_back(fd);
  }
  EXPECT_TRUE(vc::testing::eventually([&] {
    return threads_named(server.pid(), vc::http::kMediaWorkerName) >= kReaders;
  })) << threads_named(server.pid(), vc::http::kMediaWorkerName)
      << " media workers";
  EXPECT_TRUE(http_request(port_, "GET", "/api/home", bearer).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(http_post_json(port_, "/api/auth/login",
                             R"({"name":"owner","password":"correct horse battery"})")
                  .starts_with("HTTP/1.1 200"));
  // Still held: none of them was answered whole.
  EXPECT_GE(threads_named(server.pid(), vc::http::kMediaWorkerName), kReaders);
  for (int fd : readers) ::close(fd);
  server.close_stdin();
  EXPECT_EQ(server.exit_code(), 0) << server.output();
}

// A signed-in person plays a scanned movie: a player that takes Matroska
// plays the file itself, an Apple player without it gets an HLS master;
// both decisions carry a media token, as the request had a session.
TEST_F(ServeTest, ASignedInPersonStartsPlaysOfAScannedMovie) {
  const std::string films = dir_.file("films");
  const std::string movie = films + "/Iron Coast (1999)";
  std::filesystem::create_directories(movie);
  const std::string clip = movie + "/Iron.Coast.1999.mkv";
  const std::string make =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x180:rate=24 "
      "-f lavfi -i sine -t 2 -c:v libx264 -preset ultrafast -c:a aac '" +
      clip + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ASSERT_EQ(std::system(("touch -d '-1 hour' '" + clip + "'").c_str()), 0);
  auto e = env(true);
  e["VELLUMCAST_MOVIES_PATH"] = films;
  Program server({"serve"}, e);
  ASSERT_TRUE(server.wait_for("scan finished", 30s)) << server.output();
  std::string token;
  ASSERT_NO_FATAL_FAILURE(set_up_owner_device(token));
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";

  int64_t file = 0;
  ASSERT_NO_FATAL_FAILURE(only_media_file(file));
  const std::string target = "/api/files/" + std::to_string(file) + "/playback";

  const std::string direct = http_request(
      port_, "POST", target, bearer,
      R"({"profile":{"containers":["mkv"],"videoCodecs":["h264"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]}})");
  ASSERT_TRUE(direct.starts_with("HTTP/1.1 200")) << direct;
  EXPECT_EQ(json_text(direct, "protocol"), "file");
  EXPECT_TRUE(
      json_text(direct, "url").starts_with("/api/files/" + std::to_string(file) + "/stream?play="))
      << direct;
  EXPECT_NE(direct.find("\"segments\":[]"), std::string::npos) << direct;
  EXPECT_NE(direct.find("\"param\":\"access_token\""), std::string::npos) << direct;

  const std::string hls = http_request(
      port_, "POST", target, bearer,
      R"({"profile":{"name":"ios","containers":["mp4"],"videoCodecs":["h264"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]}})");
  ASSERT_TRUE(hls.starts_with("HTTP/1.1 200")) << hls;
  EXPECT_EQ(json_text(hls, "protocol"), "hls");
  EXPECT_EQ(json_text(hls, "playlist"), "event");
  const std::string session = json_text(hls, "sessionId");
  EXPECT_EQ(json_text(hls, "url"), "/api/playback/" + session + "/master.m3u8") << hls;
  EXPECT_NE(hls.find("\"param\":\"access_token\""), std::string::npos) << hls;
  EXPECT_TRUE(http_request(port_, "DELETE", "/api/playback/" + session, bearer)
                  .starts_with("HTTP/1.1 204"));

  server.close_stdin();
  EXPECT_EQ(server.exit_code(), 0) << server.output();
}
}  // namespace

namespace {

// The body of a reply answered with Content-Length framing ("" otherwise).
std::string reply_body(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return "";
  const std::string head = reply.substr(0, end);
  if (head.find("Content-Length: ") == std::string::npos) return "";
  return reply.substr(end + 4);
}

std::string reply_header(const std::string& reply, const std::string& name) {
  const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

// The URIs of a playlist: its lines that are not tags, and its tags' quoted
// URI attributes.
std::vector<std::string> playlist_uris(const std::string& text) {
  std::vector<std::string> uris;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line[0] != '#') {
      uris.push_back(line);
      continue;
    }
    for (auto at = line.find("URI=\""); at != std::string::npos; at = line.find("URI=\"", at)) {
      at += 5;
      uris.push_back(line.substr(at, line.find('"', at) - at));
    }
  }
  return uris;
}

// Runs a shell command and gives its standard output.
std::string run_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Every way a scanned clip plays, over HTTP with the real server: the file
// itself, an event HLS play and a VOD HLS play, each fetched with only the
// media token in its URLs as a player that cannot send headers does. What
// the HLS plays serve is read back by ffprobe.
TEST_F(ServeTest, AClipPlaysDirectlyAsEventAndAsVodWithTheMediaTokenOnEveryUri) {
  const std::string films = dir_.file("films");
  const std::string movie = films + "/Salt Road (2001)";
  std::filesystem::create_directories(movie);
  const std::string clip = movie + "/Salt.Road.2001.mkv";
  // Keyframes every 2 s, so a VOD play can cut 6 s segments.
  const std::string make =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x180:rate=24 "
      "-f lavfi -i sine -t 13 -c:v libx264 -preset ultrafast -g 48 -keyint_min 48 "
      "-sc_threshold 0 -c:a aac '" +
      clip + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ASSERT_EQ(std::system(("touch -d '-1 hour' '" + clip + "'").c_str()), 0);
  const auto clip_size = std::filesystem::file_size(clip);
  auto e = env(true);
  e["VELLUMCAST_MOVIES_PATH"] = films;
  Program server({"serve"}, e);
  ASSERT_TRUE(server.wait_for("scan finished", 30s)) << server.output();
  std::string session_token;
  ASSERT_NO_FATAL_FAILURE(set_up_owner_device(session_token));
  const std::string bearer = "Authorization: Bearer " + session_token + "\r\n";

  int64_t file = 0;
  ASSERT_NO_FATAL_FAILURE(only_media_file(file));
  const std::string id = std::to_string(file);
  const std::string target = "/api/files/" + id + "/playback";
  auto media_token = [](const std::string& decision) {
    const auto at = decision.find("\"mediaToken\":");
    return at == std::string::npos ? std::string() : json_text(decision.substr(at), "token");
  };
  // Fetches a URL of a play with only the media token, as ?access_token=.
  auto fetch = [&](const std::string& url, const std::string& token,
                   const std::string& headers = "") {
    const char sep = url.find('?') == std::string::npos ? '?' : '&';
    return http_request(port_, "GET", url + sep + "access_token=" + token, headers);
  };
  // Checks every URI of a playlist carries the token, and gives them.
  auto tokenized = [&](const std::string& text, const std::string& token) {
    const std::vector<std::string> uris = playlist_uris(text);
    EXPECT_FALSE(uris.empty()) << text;
    for (const std::string& u : uris) {
      EXPECT_TRUE(u.ends_with("access_token=" + token)) << u;
      EXPECT_EQ(u.find(session_token), std::string::npos) << u;
    }
    return uris;
  };
  // The path of a URI relative to the playlist's folder, without its query.
  auto beside = [](const std::string& base, const std::string& uri) {
    const std::string path = uri.substr(0, uri.find('?'));
    if (path.starts_with("/")) return path;
    return base.substr(0, base.rfind('/') + 1) + path;
  };
  // Writes init + segment and lets ffprobe count the video frames in them.
  auto probed_frames = [&](const std::string& name, const std::string& bytes) {
    const std::string file = dir_.file(name);
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return std::string("cannot write");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return run_output(
        "ffprobe -v error -count_packets -select_streams v:0 -show_entries "
        "stream=codec_name,nb_read_packets -of csv=p=0 '" +
        file + "'");
  };

  // The file itself: a range of the stream with the decision's token.
  const std::string direct = http_request(
      port_, "POST", target, bearer,
      R"({"profile":{"containers":["mkv"],"videoCodecs":["h264"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]}})");
  ASSERT_TRUE(direct.starts_with("HTTP/1.1 200")) << direct;
  ASSERT_EQ(json_text(direct, "protocol"), "file");
  const std::string direct_token = media_token(direct);
  ASSERT_FALSE(direct_token.empty()) << direct;
  const std::string part = fetch(json_text(direct, "url"), direct_token, "Range: bytes=0-1023\r\n");
  ASSERT_TRUE(part.starts_with("HTTP/1.1 206")) << part.substr(0, 300);
  EXPECT_EQ(reply_header(part, "Content-Range"), fmt::format("bytes 0-1023/{}", clip_size));
  EXPECT_EQ(reply_body(part).size(), 1024u);

  const std::string hls_profile =
      R"("profile":{"name":"ios","containers":["mp4"],"videoCodecs":["h264"],"audioCodecs":["aac"],"hdr":false,"subtitleFormats":[]})";

  // An event play: master, its variant, the init and the first segment.
  const std::string event = http_request(port_, "POST", target, bearer, "{" + hls_profile + "}");
  ASSERT_TRUE(event.starts_with("HTTP/1.1 200")) << event;
  ASSERT_EQ(json_text(event, "playlist"), "event");
  const std::string event_token = media_token(event);
  const std::string event_master_url = json_text(event, "url");
  const std::string event_master = fetch(event_master_url, event_token);
  ASSERT_TRUE(event_master.starts_with("HTTP/1.1 200")) << event_master;
  const std::vector<std::string> event_variants = tokenized(reply_body(event_master), event_token);
  ASSERT_FALSE(event_variants.empty());
  const std::string index_url = beside(event_master_url, event_variants.front());
  const std::string index = fetch(index_url, event_token);
  ASSERT_TRUE(index.starts_with("HTTP/1.1 200")) << index;
  const std::vector<std::string> event_uris = tokenized(reply_body(index), event_token);
  ASSERT_GE(event_uris.size(), 2u) << index;  // the init and a segment at least
  std::string event_bytes;
  for (size_t i = 0; i < 2; ++i) {
    const std::string got = fetch(beside(index_url, event_uris[i]), event_token);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 300);
    event_bytes += reply_body(got);
  }
  EXPECT_TRUE(probed_frames("event.mp4", event_bytes).starts_with("h264,")) << event_bytes.size();
  EXPECT_TRUE(
      http_request(port_, "DELETE", "/api/playback/" + json_text(event, "sessionId"), bearer)
          .starts_with("HTTP/1.1 204"));

  // A VOD play: 6 s segments listed whole, its init and first segment
  // together one readable fragmented MP4 of the first 6 s.
  const std::string vod =
      http_request(port_, "POST", target, bearer, R"({"playlist":"vod",)" + hls_profile + "}");
  ASSERT_TRUE(vod.starts_with("HTTP/1.1 200")) << vod;
  ASSERT_EQ(json_text(vod, "playlist"), "vod") << vod;
  const std::string vod_token = media_token(vod);
  ASSERT_FALSE(vod_token.empty()) << vod;
  const std::string master_url = json_text(vod, "url");
  const std::string master = fetch(master_url, vod_token);
  ASSERT_TRUE(master.starts_with("HTTP/1.1 200")) << master;
  const std::vector<std::string> variants = tokenized(reply_body(master), vod_token);
  std::string video_url;
  for (const std::string& v : variants)
    if (v.starts_with("video.m3u8")) video_url = beside(master_url, v);
  ASSERT_FALSE(video_url.empty()) << reply_body(master);
  const std::string media = fetch(video_url, vod_token);
  ASSERT_TRUE(media.starts_with("HTTP/1.1 200")) << media;
  EXPECT_EQ(reply_header(media, "Cache-Control"), "no-cache");
  const std::string media_text = reply_body(media);
  EXPECT_NE(media_text.find("#EXT-X-PLAYLIST-TYPE:VOD\n"), std::string::npos) << media_text;
  EXPECT_NE(media_text.find("#EXTINF:6."), std::string::npos) << media_text;
  const std::vector<std::string> vod_uris = tokenized(media_text, vod_token);
  // The init and two segments: the 1 s tail of 13 s joins the last one.
  ASSERT_EQ(vod_uris.size(), 3u) << media_text;
  EXPECT_TRUE(vod_uris[0].starts_with("init.mp4?")) << vod_uris[0];
  EXPECT_TRUE(vod_uris[1].starts_with("v00000.m4s?")) << vod_uris[1];
  std::string vod_bytes;
  for (size_t i = 0; i < 2; ++i) {
    const std::string got = fetch(beside(video_url, vod_uris[i]), vod_token);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 300);
    EXPECT_EQ(reply_header(got, "Cache-Control"), "private, max-age=3600");
    EXPECT_EQ(reply_header(got, "Content-Type"), "video/mp4");
    const std::string body = reply_body(got);
    EXPECT_EQ(std::to_string(body.size()), reply_header(got, "Content-Length"));
    vod_bytes += body;
  }
  // 6 s of 24 frames a second.
  EXPECT_EQ(probed_frames("vod.mp4", vod_bytes), "h264,144\n");
  // A name the play does not have, and the session token in a URL, refused.
  EXPECT_TRUE(fetch(beside(video_url, "v00009.m4s"), vod_token).starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(fetch(video_url, session_token).starts_with("HTTP/1.1 401"));
  EXPECT_TRUE(http_request(port_, "DELETE", "/api/playback/" + json_text(vod, "sessionId"), bearer)
                  .starts_with("HTTP/1.1 204"));

  server.close_stdin();
  EXPECT_EQ(server.exit_code(), 0) << server.output();
}

// A stored upload policy the server cannot use ends start-up with its
// reason; the article switch and the policy are otherwise read quietly.
// The start-up redirect of tuner connections: each entry is logged as a
// warning; a malformed one ends start-up naming it.
TEST_F(ServeTest, TheTunerRedirectIsLoggedOrEndsStartUp) {
  {
    auto e = env(true);
    e["VELLUMCAST_LIVE_TV_CONNECT_TO"] = "192.168.77.2:80:127.0.0.1:4000";
    Program server({"serve"}, e);
    ASSERT_TRUE(server.wait_for("server listening")) << server.output();
    EXPECT_NE(server.output().find("live TV tuner connections redirected"), std::string::npos)
        << server.output();
    server.close_stdin();
    ASSERT_EQ(server.exit_code(), 0) << server.output();
  }
  auto e = env(true);
  e["VELLUMCAST_LIVE_TV_CONNECT_TO"] = "203.0.113.5:80:127.0.0.1:4000";
  Program server({"serve"}, e);
  server.wait_for("error:");
  server.close_stdin();
  EXPECT_EQ(server.exit_code(), 1) << server.output();
  EXPECT_NE(server.output().find("live_tv.connect_to entry \"203.0.113.5:80:127.0.0.1:4000\": "
                                 "the host must be a private IP address"),
            std::string::npos)
      << server.output();
}

TEST_F(ServeTest, AnUnusableStoredUploadPolicyEndsStartUp) {
  const std::string db = dir_.file("data") + "/vellumcast.db";
  {
    Program server({"serve"}, env(true));
    ASSERT_TRUE(server.wait_for("server listening")) << server.output();
    server.close_stdin();
    ASSERT_EQ(server.exit_code(), 0) << server.output();
  }
  {
    auto pool = vc::db::open_busy(db, 5s);
    ASSERT_TRUE(pool.has_value());
    vc::db::Queries q(**pool);
    ASSERT_TRUE(q.set_setting(vc::Context{}, "network.upload", R"({"bps":-1,"enforce":true})"));
    (*pool)->close();
  }
  Program server({"serve"}, env(true));
  server.wait_for("error:");
  server.close_stdin();
  EXPECT_EQ(server.exit_code(), 1) << server.output();
  EXPECT_NE(server.output().find("load remote upload policy: remote upload bps must be between 0 "
                                 "and 1000000000000"),
            std::string::npos)
      << server.output();
}

}  // namespace

namespace {

// A data folder whose database holds `count` films and their owner signed
// in on a device, for the tests that start the server over it and read
// back what its watch-state routes stored.
struct WatchFolder {
  std::string db;
  std::vector<int64_t> files, movies;
  std::string token;
  int64_t person = 0;
};

void make_watch_folder(const std::string& data, int count, bool keep_every_play, WatchFolder& out) {
  ASSERT_TRUE(std::filesystem::create_directories(data));
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  out.db = data + "/vellumcast.db";
  const vc::Context ctx;
  auto pool = vc::db::open_busy(out.db, 5s);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  ASSERT_TRUE(vc::db::migrate(ctx, **pool).has_value());
  vc::db::Queries q(**pool);
  ASSERT_TRUE(vc::db::build_catalogue(
                  ctx, q, {.movies = count, .shows = 0, .episodes_per_show = 0, .people = 0})
                  .has_value());
  const std::string limit = " ORDER BY id LIMIT " + std::to_string(count);
  out.files =
      *q.query_all<int64_t>(ctx, "SELECT id FROM media_files WHERE movie_id IS NOT NULL" + limit);
  out.movies = *q.query_all<int64_t>(
      ctx, "SELECT movie_id FROM media_files WHERE movie_id IS NOT NULL" + limit);
  ASSERT_EQ(out.files.size(), static_cast<size_t>(count));
  // Every play kept however short, so that an open row is there to close.
  if (keep_every_play) {
    ASSERT_TRUE(q.set_setting(ctx, "activity.min_play_seconds", "0").has_value());
  }
  vc::auth::Service auth(q, vc::system_clock(),
                         vc::auth::ServiceOptions{.hash_params = {1024, 1, 1}});
  auto owner = auth.create_user(ctx, "owner", "correct horse battery", true);
  ASSERT_TRUE(owner.has_value()) << owner.error().message();
  auto s = auth.create_session(ctx, owner->id, vc::auth::Client{.kind = "device"});
  ASSERT_TRUE(s.has_value());
  out.token = s->token;
  out.person = owner->id;
  (*pool)->close();
}

// Each film's stored place and whether it was finished; {-1, -1}: none.
std::vector<std::pair<int64_t, int64_t>> stored_places(const WatchFolder& f) {
  std::vector<std::pair<int64_t, int64_t>> rows;
  const vc::Context ctx;
  auto pool = vc::db::open_busy(f.db, 5s);
  EXPECT_TRUE(pool.has_value());
  if (!pool) return rows;
  vc::db::Queries q(**pool);
  for (int64_t m : f.movies) {
    auto w = q.get_watch_state(ctx, f.person, "movie", m);
    rows.emplace_back(w ? w->position_ms : -1, w ? w->completed : -1);
  }
  (*pool)->close();
  return rows;
}

// What a player was told is kept through a kill: every answered report is
// in the database when the server is killed the moment it answered, and
// the next start closes the play left open at its last seen time.
TEST_F(ServeTest, AnsweredProgressReportsOutliveAKill) {
  const std::string data = dir_.file("data");
  WatchFolder f;
  ASSERT_NO_FATAL_FAILURE(make_watch_folder(data, 3, true, f));
  const std::string& db = f.db;
  const vc::Context ctx;
  const std::vector<int64_t>& files = f.files;
  const std::string& token = f.token;
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  auto report = [&](int64_t file, const std::string& body) {
    return http_request(port_, "PUT", "/api/files/" + std::to_string(file) + "/progress", auth,
                        body);
  };
  using Row = std::pair<int64_t, int64_t>;  // position, completed
  auto stored = [&] { return stored_places(f); };
  auto play_row = [&](const std::string& id) {
    auto pool = vc::db::open_busy(db, 5s);
    EXPECT_TRUE(pool.has_value());
    vc::db::Queries q(**pool);
    auto r = q.query_all<std::string>(
        ctx,
        "SELECT last_seen_at || ' ' || coalesce(stopped_at, '-') || ' ' || "
        "coalesce(end_reason, '-') FROM plays WHERE public_id = ?",
        id);
    (*pool)->close();
    return r ? *r : std::vector<std::string>{};
  };

  std::string play;
  {
    Program server({"serve"}, env(false));
    ASSERT_TRUE(server.wait_for("server listening")) << server.output();
    // A play the server never knew carries on under a new id.
    std::string r = report(
        files[0], R"({"positionMs":600000,"durationMs":3600000,"playId":"00000000000000aa"})");
    ASSERT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
    play = json_text(r, "playId");
    ASSERT_EQ(play.size(), 16u) << r;
    for (int64_t at : {610000, 620000}) {
      r = report(files[0], fmt::format(R"({{"positionMs":{},"durationMs":3600000,"playId":"{}"}})",
                                       at, play));
      ASSERT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
    }
    r = report(files[1], R"({"positionMs":1200000,"durationMs":3600000})");
    ASSERT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
    r = report(files[2], R"({"positionMs":3312000,"durationMs":3600000})");
    ASSERT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
    ASSERT_NE(r.find(R"("completed":true)"), std::string::npos) << r;
    server.signal(SIGKILL);
    EXPECT_EQ(server.exit_code(), 128 + SIGKILL);
  }
  const std::vector<Row> answered{{620000, 0}, {1200000, 0}, {0, 1}};
  EXPECT_EQ(stored(), answered);
  const auto open = play_row(play);
  ASSERT_EQ(open.size(), 1u);
  const std::string last_seen = open[0].substr(0, open[0].find(' '));
  EXPECT_EQ(open[0], last_seen + " - -") << "left open by the kill";

  Program again({"serve"}, env(true));
  ASSERT_TRUE(again.wait_for("closed plays left open by the last run")) << again.output();
  EXPECT_EQ(play_row(play), std::vector<std::string>{last_seen + " " + last_seen + " timeout"});
  EXPECT_EQ(stored(), answered);
  again.close_stdin();
  EXPECT_EQ(again.exit_code(), 0) << again.output();
}

// A player's last reports, sent as its page closes: each connection is
// closed as soon as the request is written, so nobody reads an answer. Each
// is stored all the same, and nothing is logged as the server being busy.
TEST_F(ServeTest, ReportsWhoseClientLeftAtOnceAreStillStored) {
  const std::string data = dir_.file("data");
  WatchFolder f;
  ASSERT_NO_FATAL_FAILURE(make_watch_folder(data, 4, false, f));
  const vc::Context ctx;
  const std::vector<int64_t>& files = f.files;
  const std::vector<int64_t>& movies = f.movies;
  const std::string& token = f.token;
  using Row = std::pair<int64_t, int64_t>;  // position, completed
  auto stored = [&] { return stored_places(f); };
  // Writes the request whole, then closes the connection at once.
  auto send_and_leave = [&](const std::string& method, const std::string& target,
                            const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      "Authorization: Bearer " + token + "\r\n";
    if (!body.empty())
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    req += "\r\n" + body;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                      ::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size());
    ::close(fd);
    return sent;
  };
  auto file_target = [&](size_t i) {
    return "/api/files/" + std::to_string(files[i]) + "/progress";
  };
  struct Case {
    const char* name;
    std::string method, target, body;
  };
  const Case cases[] = {
      {"a paused report", "PUT", file_target(0),
       R"({"positionMs":480000,"durationMs":3600000,"state":"paused"})"},
      {"a stopped report", "PUT", file_target(1),
       R"({"positionMs":1200000,"durationMs":3600000,"state":"stopped"})"},
      {"a closing report past the credits", "PUT", file_target(2),
       R"({"positionMs":3400000,"durationMs":3600000,"state":"closed"})"},
      {"a watched mark", "POST", "/api/watch/movie/" + std::to_string(movies[3]) + "/watched", ""},
  };

  Program server({"serve"}, env(true));
  ASSERT_TRUE(server.wait_for("server listening")) << server.output();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(send_and_leave(c.method, c.target, c.body));
  }
  const std::vector<Row> want{{480000, 0}, {1200000, 0}, {0, 1}, {0, 1}};
  EXPECT_TRUE(vc::testing::eventually([&] { return stored() == want; }));
  EXPECT_EQ(stored(), want);
  server.close_stdin();
  EXPECT_EQ(server.exit_code(), 0) << server.output();
  // Each was answered as done (to nobody), never as the server being busy.
  const std::string& out = server.output();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t at = out.find("method=" + c.method + " path=" + c.target + " ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(c.method == "PUT" ? " status=200 " : " status=204 "), std::string::npos)
        << line;
  }
  EXPECT_EQ(out.find("level=ERROR"), std::string::npos) << out;
}

}  // namespace

namespace {

// One open request whose answer is read as it comes: the event stream.
class Stream {
 public:
  Stream(uint16_t port, const std::string& req) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      (void)!::write(fd_, req.data(), req.size());
  }
  ~Stream() { ::close(fd_); }
  // Reads until the texts have arrived in this order; false when the limit
  // passes first.
  bool wait_for(const std::vector<std::string>& texts, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t at = 0;
      bool all = true;
      for (const auto& t : texts) {
        at = text_.find(t, at);
        if (at == std::string::npos) {
          all = false;
          break;
        }
        at += t.size();
      }
      if (all) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      text_.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& text() const { return text_; }

 private:
  int fd_ = -1;
  std::string text_;
};

// A new user's first run: the owner from setup, the TMDB key (checked by
// the fake TMDB program), a library on two real clips, its scan and match
// seen on the event stream, and the library's count.
TEST_F(ServeTest, FirstRunFromSetupToACountedMatchedLibrary) {
  Program tmdb({}, {}, std::nullopt, VC_FAKE_TMDB_BIN);
  ASSERT_TRUE(tmdb.wait_for("\n")) << tmdb.output();
  const std::string tmdb_url = tmdb.output().substr(0, tmdb.output().find('\n'));
  ASSERT_TRUE(tmdb_url.starts_with("http://127.0.0.1:")) << tmdb_url;

  const std::string films = dir_.file("films");
  for (const char* rel : {"Alien (1979)/Alien.1979.mkv", "Aliens (1986)/Aliens.1986.mkv"}) {
    const std::string clip = films + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(clip).parent_path());
    const std::string make =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=128x72:rate=5 "
        "-f lavfi -i sine -t 2 -c:v mpeg4 -c:a mp2 '" +
        clip + "' && touch -d '-1 hour' '" + clip + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
  }
  auto e = env(true);
  e["VELLUMCAST_TMDB_BASE_URL"] = tmdb_url;
  e["VELLUMCAST_TMDB_IMAGE_BASE_URL"] = tmdb_url.substr(0, tmdb_url.size() - 2) + "/t/p/";
  Program server({"serve"}, e);
  ASSERT_TRUE(server.wait_for("server listening")) << server.output();

  const std::string setup = http_post_json(
      port_, "/api/setup",
      R"({"name":"owner","password":"correct horse battery","client":{"deviceId":"first-run","name":"test"}})");
  ASSERT_TRUE(setup.starts_with("HTTP/1.1 201")) << setup;
  const std::string auth = "Authorization: Bearer " + json_text(setup, "token") + "\r\n";
  ASSERT_GT(auth.size(), 30u) << setup;

  Stream events(port_, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n");
  ASSERT_TRUE(events.wait_for({"200 OK"}, 10s)) << events.text();

  const std::string key = http_request(port_, "PUT", "/api/settings", auth,
                                       R"({"tmdbApiKey":"  first-run-key-0001  "})");
  ASSERT_TRUE(key.starts_with("HTTP/1.1 200")) << key;
  EXPECT_NE(key.find(R"("tmdbKeyHint":"…0001")"), std::string::npos) << key;
  EXPECT_EQ(key.find("first-run-key"), std::string::npos) << "the key is never answered";

  const std::string made =
      http_request(port_, "POST", "/api/libraries", auth,
                   R"({"type":"movie","name":"Movies","path":")" + films + R"("})");
  ASSERT_TRUE(made.starts_with("HTTP/1.1 201")) << made;

  // The key's and the new library's match requests may run before the scan
  // has found everything, or while it ends: a pass that the key started can
  // have taken both files before the scan's end reaches the stream. Passes
  // of a library run one at a time, so the one started after the scan takes
  // what is left; the counts say when none is left.
  ASSERT_TRUE(events.wait_for({"event: scan.started", "event: scan.finished", "\"added\":2"}, 60s))
      << events.text() << server.output();
  ASSERT_TRUE(events.wait_for({"event: match.started", "event: match.finished"}, 60s))
      << events.text() << server.output();
  std::string listed;
  // Both titles are matched by the fake: the key was used.
  EXPECT_TRUE(vc::testing::eventually(
      [&] {
        listed = http_request(port_, "GET", "/api/libraries?folderCounts=true", auth);
        return listed.find(R"("pendingCount":0,"unmatchedCount":0)") != std::string::npos;
      },
      60s))
      << listed << events.text();
  ASSERT_TRUE(listed.starts_with("HTTP/1.1 200")) << listed;
  EXPECT_NE(listed.find(R"("fileCount":2)"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("name":"Movies")"), std::string::npos) << listed;

  // Alien's poster, through the image cache from the fake's image service,
  // then kept in the data folder.
  const std::string poster = http_request(port_, "GET", "/api/images/w342/alien.jpg", auth);
  ASSERT_TRUE(poster.starts_with("HTTP/1.1 200")) << poster.substr(0, 300);
  EXPECT_NE(poster.find("Content-Type: image/jpeg\r\n"), std::string::npos);
  EXPECT_NE(poster.find("Cache-Control: public, max-age=31536000, immutable\r\n"),
            std::string::npos);
  EXPECT_NE(poster.find("\r\n\r\n\xFF\xD8\xFF"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.file("data/images/w342/alien.jpg")));
  const std::string missing = http_request(port_, "GET", "/api/images/w342/nobody.jpg", auth);
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404")) << missing.substr(0, 300);

  server.close_stdin();
  EXPECT_EQ(server.exit_code(), 0) << server.output();
  tmdb.signal(SIGTERM);
  EXPECT_EQ(tmdb.exit_code(), 0) << tmdb.output();
}

// Files the matcher could not place, fixed by one group match that remembers
// its folder: a dated file copied in later follows the remembered show.
TEST_F(ServeTest, AGroupMatchRemembersItsFolderForFilesCopiedInLater) {
  Program tmdb({}, {}, std::nullopt, VC_FAKE_TMDB_BIN);
  ASSERT_TRUE(tmdb.wait_for("\n")) << tmdb.output();
  const std::string tmdb_url = tmdb.output().substr(0, tmdb.output().find('\n'));
  const std::string show = dir_.file("tv") + "/Kestrel Bay/Season 1";
  std::filesystem::create_directories(show);
  auto clip = [](const std::string& path) {
    const std::string make =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=128x72:rate=5 "
        "-f lavfi -i sine -t 2 -c:v mpeg4 -c:a mp2 '" +
        path + "' && touch -d '-1 hour' '" + path + "'";
    return std::system(make.c_str());
  };
  for (const char* e : {"01", "02", "14"})
    ASSERT_EQ(clip(show + "/Kestrel.Bay.S01E" + e + ".mkv"), 0);
  auto e = env(true);
  e["VELLUMCAST_TMDB_BASE_URL"] = tmdb_url;
  e["VELLUMCAST_TMDB_API_KEY"] = "demo";
  e["VELLUMCAST_TV_PATH"] = dir_.file("tv");
  Program server({"serve"}, e);
  ASSERT_TRUE(server.wait_for("server listening")) << server.output();
  const std::string setup = http_post_json(
      port_, "/api/setup",
      R"({"name":"owner","password":"correct horse battery","client":{"deviceId":"hand","name":"test"}})");
  ASSERT_TRUE(setup.starts_with("HTTP/1.1 201")) << setup;
  const std::string auth = "Authorization: Bearer " + json_text(setup, "token") + "\r\n";

  // The ids of the library's files with this match status, in path order.
  // Each look reads what the server logged, so its pipe never fills.
  auto ids = [&](std::string_view status) {
    (void)server.wait_for("\x07", 20ms);
    const std::string got =
        http_request(port_, "GET", fmt::format("/api/libraries/1/files?match={}", status), auth);
    std::vector<std::string> out;
    for (size_t at = got.find(R"({"id":)"); at != std::string::npos;
         at = got.find(R"({"id":)", at + 1)) {
      const size_t from = at + 6, to = got.find(',', from);
      if (got.compare(to, 12, R"(,"libraryId")") == 0) out.push_back(got.substr(from, to - from));
    }
    return out;
  };
  ASSERT_TRUE(vc::testing::eventually([&] { return ids("unmatched").size() == 3; }, 30s))
      << server.output();
  const std::string group =
      fmt::format(R"("fileIds":[{}],"tmdbId":1399)", fmt::join(ids("unmatched"), ","));
  const std::string line_up =
      http_request(port_, "POST", "/api/libraries/1/lineup", auth, "{" + group + "}");
  ASSERT_TRUE(line_up.starts_with("HTTP/1.1 200")) << line_up;
  EXPECT_NE(line_up.find(R"("found":2)"), std::string::npos) << line_up;
  const std::string matched = http_request(port_, "POST", "/api/libraries/1/match-files", auth,
                                           "{" + group + R"(,"remember":true})");
  ASSERT_TRUE(matched.starts_with("HTTP/1.1 200")) << matched;
  EXPECT_NE(matched.find(R"({"matched":2,"needEpisodes":1,"folder":"Kestrel Bay")"),
            std::string::npos)
      << matched;
  const std::string left =
      http_request(port_, "GET", "/api/libraries/1/files?match=unmatched", auth);
  EXPECT_NE(left.find(R"(season 1 of \"Dragon Throne\" has no episode [14] on TMDB)"),
            std::string::npos)
      << left;

  ASSERT_EQ(clip(show + "/Kestrel.Bay.2011.04.17.mkv"), 0);
  EXPECT_TRUE(vc::testing::eventually([&] { return ids("matched").size() == 3; }, 30s))
      << server.output();

  server.close_stdin();
  EXPECT_EQ(server.exit_code(), 0) << server.output();
  tmdb.signal(SIGTERM);
  EXPECT_EQ(tmdb.exit_code(), 0) << tmdb.output();
}

// What a device watched offline reaches the server's watch state through
// the real composition: a position shows in Continue watching, a later mark
// finishes the title.
TEST_F(ServeTest, OfflineViewingSyncedByADeviceIsKept) {
  Program tmdb({}, {}, std::nullopt, VC_FAKE_TMDB_BIN);
  ASSERT_TRUE(tmdb.wait_for("\n")) << tmdb.output();
  const std::string tmdb_url = tmdb.output().substr(0, tmdb.output().find('\n'));
  const std::string films = dir_.file("films");
  const std::string movie = films + "/Alien (1979)";
  std::filesystem::create_directories(movie);
  const std::string clip = movie + "/Alien.1979.mkv";
  const std::string make =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=128x72:rate=5 "
      "-t 60 -c:v mpeg4 '" +
      clip + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ASSERT_EQ(std::system(("touch -d '-1 hour' '" + clip + "'").c_str()), 0);
  auto e = env(true);
  e["VELLUMCAST_MOVIES_PATH"] = films;
  e["VELLUMCAST_TMDB_BASE_URL"] = tmdb_url;
  e["VELLUMCAST_TMDB_API_KEY"] = "offline-sync-key-0001";
  Program server({"serve"}, e);
  ASSERT_TRUE(server.wait_for("matching finished", 60s)) << server.output();
  auto pool = vc::db::open_busy(dir_.file("data") + "/vellumcast.db", 5s);
  ASSERT_TRUE(pool.has_value());
  vc::db::Queries q(**pool);
  ASSERT_TRUE(vc::testing::eventually([&] {
    auto n = q.query_one<int64_t>(vc::Context{}, "SELECT COUNT(*) FROM movies");
    return n && *n == 1;
  })) << server.output();
  const std::string owner = R"({"name":"owner","password":"correct horse battery"})";
  ASSERT_TRUE(http_post_json(port_, "/api/setup", owner).starts_with("HTTP/1.1 201"));
  const std::string device = http_post_json(
      port_, "/api/auth/login",
      R"({"name":"owner","password":"correct horse battery","client":{"deviceId":"phone1"}})");
  const std::string bearer = "Authorization: Bearer " + json_text(device, "token") + "\r\n";

  auto files = q.query_all<int64_t>(vc::Context{}, "SELECT id FROM media_files");
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 1u);
  const int64_t file = files->front();
  auto watch_row = [&](const std::string& column) {
    return q.query_all<int64_t>(vc::Context{}, "SELECT " + column + " FROM watch_state");
  };

  const std::string now = vc::db::format_time(vc::Time::now());
  const std::string position = http_request(
      port_, "POST", "/api/offline/sync", bearer,
      fmt::format(R"({{"client":{{"deviceId":"phone1"}},"sentAt":"{}","progress":[)"
                  R"({{"fileId":{},"positionMs":20000,"durationMs":60000,"at":"{}"}}]}})",
                  now, file, now));
  ASSERT_TRUE(position.starts_with("HTTP/1.1 200")) << position;
  EXPECT_NE(position.find(R"("outcome":"applied")"), std::string::npos) << position;
  auto positions = watch_row("position_ms");
  ASSERT_TRUE(positions.has_value());
  EXPECT_EQ(*positions, std::vector<int64_t>{20000});
  const std::string resume = http_request(port_, "GET", "/api/watch/continue", bearer);
  EXPECT_NE(resume.find(R"("positionMs":20000)"), std::string::npos) << resume;

  const std::string marked =
      http_request(port_, "POST", "/api/offline/sync", bearer,
                   fmt::format(R"({{"client":{{"deviceId":"phone1"}},"sentAt":"{}","progress":[)"
                               R"({{"fileId":{},"watched":true,"at":"{}"}}]}})",
                               now, file, now));
  ASSERT_TRUE(marked.starts_with("HTTP/1.1 200")) << marked;
  EXPECT_NE(marked.find(R"("outcome":"applied")"), std::string::npos) << marked;
  auto completed = watch_row("completed");
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(*completed, std::vector<int64_t>{1});
  (*pool)->close();

  server.close_stdin();
  EXPECT_EQ(server.exit_code(), 0) << server.output();
  tmdb.signal(SIGTERM);
  EXPECT_EQ(tmdb.exit_code(), 0) << tmdb.output();
}

// The openapi command prints the document the server serves, byte for
// byte, with every operation the API declares.
TEST_F(ServeTest, TheOpenapiCommandPrintsTheServedDocument) {
  Program server({"serve"}, env(true));
  ASSERT_TRUE(server.wait_for("server listening")) << server.output();
  const std::string served = http_get(port_, "/api/openapi.json");
  ASSERT_TRUE(served.starts_with("HTTP/1.1 200")) << served.substr(0, 300);
  // The document is sent in chunks.
  std::string body;
  for (size_t at = served.find("\r\n\r\n") + 4; at < served.size();) {
    const size_t line = served.find("\r\n", at);
    const size_t size = std::stoul(served.substr(at, line - at), nullptr, 16);
    if (size == 0) break;
    body += served.substr(line + 2, size);
    at = line + 2 + size + 2;
  }
  ASSERT_FALSE(body.empty()) << served.substr(0, 300);
  server.close_stdin();
  EXPECT_EQ(server.exit_code(), 0) << server.output();

  const std::string printed = run_output(std::string(VC_SERVER_BIN) + " openapi");
  ASSERT_FALSE(printed.empty());
  // Compared without printing either: each is a few hundred kilobytes.
  EXPECT_TRUE(printed == body)
      << "printed " << printed.size() << " bytes, served " << body.size() << "; they part at byte "
      << std::mismatch(printed.begin(), printed.end(), body.begin(), body.end()).first -
             printed.begin();
  for (const std::string id : {"listLibraries", "getMovie", "search", "createLibrary",
                               "scanLibrary", "listContinueWatching", "syncOffline"}) {
    SCOPED_TRACE(id);
    EXPECT_NE(printed.find("\"operationId\":\"" + id + "\""), std::string::npos);
  }
}

}  // namespace
