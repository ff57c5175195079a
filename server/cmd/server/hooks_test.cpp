/*
 * Checks the hooks against tables of inputs, the service set built from a nearly empty Services,
 * and the log redirection. The backup test goes through a real migrated database in a temporary
 * directory, while the host and environment tests need nothing outside their tables. The log test
 * forks, and the parent judges the child by its exit status and by the files it leaves.
 */
#include "cmd/server/hooks.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/io.h"
#include "cmd/server/api_records.h"
#include "cmd/server/service_host.h"
#include "cmd/server/services.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "settings/store.h"
#include "testing/testing.h"

namespace vc::cmd {
namespace {
using namespace std::chrono_literals;

TEST(Hooks, BackupKeepCountReadsTheSetting) {
  vc::testing::TempDir dir;
  auto pool = db::open_busy(dir.file("vellumcast.db"), 5s);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(db::migrate({}, **pool));
  db::Queries q(**pool);
  settings::Store store(q);
  // One function serves all the cases while the row changes beneath it, so the test also fails if
  // the count is read once and kept.
  auto keep = backup_keep_count(store);
  struct Case {
    const char* value;  // nullptr: no row
    std::optional<int64_t> want;
  } cases[] = {{nullptr, 7},        {"3", 3}, {"0", 0}, {"-2", -2}, {"abc", std::nullopt},
               {"2x", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "missing");
    // Clears the row of the case before; without this the null case would depend on its place in
    // the table.
    ASSERT_TRUE(q.delete_setting({}, "backup.keep"));
    if (c.value) {
      ASSERT_TRUE(q.set_setting({}, "backup.keep", c.value));
    }
    auto n = keep();
    if (c.want) {
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(*n, *c.want);
    } else {
      EXPECT_FALSE(n);
    }
  }
}

TEST(Hooks, LoopbackOnly) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost", true},        {"127.0.0.1", true},  {"127.8.0.1", true},   {"::1", true},
      {"::ffff:127.0.0.1", true}, {"", false},          {"0.0.0.0", false},    {"::", false},
      {"192.168.1.2", false},     {"LOCALHOST", false}, {"example.com", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(loopback_only(c.host), c.want);
  }
}

// The value is compared untrimmed, so "1 " with its trailing space is refused; a null value leaves
// the map empty to stand for an unset variable.
TEST(Hooks, OnlyExactlyOneStopsAtEndOfInput) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  } cases[] = {{"1", true},   {"true", false}, {"yes", false},
               {"1 ", false}, {"", false},     {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars["VELLUMCAST_EXIT_ON_STDIN_EOF"] = c.value;
    EXPECT_EQ(exit_on_stdin_eof(config::map_env(vars)), c.want);
  }
}

TEST(ServiceSet, ConfiguredFactsAndTheServicesThatExist) {
  Services s;
  s.cfg = config::Default();
  s.cfg.host = "::";
  s.cfg.port = 28001;
  s.cfg.tmdb.api_key = "k";
  s.cfg.network.remote_admin = false;
  s.cfg.transcode.hw_accel = "vaapi";
  s.cfg.transcode.hw_device = 2;
  s.cfg.updates.host = "unraid";
  s.cfg.file = "/etc/vc.yaml";
  s.bus = std::make_unique<events::Bus>();
  s.prober = std::make_unique<probe::Prober>();
  api::ServiceSet r = service_set(s);
  EXPECT_EQ(r.prober.get(), s.prober.get());
  EXPECT_EQ(r.version, "v3.2.1");
  EXPECT_EQ(r.host, "unraid");
  EXPECT_EQ(r.bus.get(), s.bus.get());
  EXPECT_EQ(r.queries.get(), &api::no_database());   // no database: no catalogue areas
  EXPECT_EQ(r.watch.get(), &api::no_watch_state());  // nor watch state of its own
  // No sign-in service: the link that signs nobody in, and the service and
  // parts whose every read or write is refused.
  EXPECT_EQ(r.auth.get(), &api::sign_in_off());
  EXPECT_EQ(r.auth_service.get(), &api::no_sign_in());
  EXPECT_EQ(r.passkeys.get(), api::no_sign_in().passkeys());
  EXPECT_EQ(r.pairings.get(), api::no_sign_in().pairings());
  EXPECT_EQ(r.restore_keys.get(), &api::no_restore_keys());
  // Nor a pool, settings or TMDB of its own: the stand-ins.
  EXPECT_EQ(r.conn.get(), &api::no_pool());
  EXPECT_EQ(r.settings.get(), &api::no_settings());
  EXPECT_EQ(r.tmdb.get(), &api::no_tmdb());
  EXPECT_TRUE(r.tmdb_key_from_config);
  // Compared as an optional, so that a configured false stays distinct from no setting, which the
  // second set below checks.
  EXPECT_EQ(r.remote_admin_config, std::optional<bool>(false));
  EXPECT_EQ(r.default_hw_accel, "vaapi");
  EXPECT_EQ(r.default_hw_device, std::optional<int64_t>(2));
  EXPECT_EQ(r.config_file, "/etc/vc.yaml");
  EXPECT_EQ(r.cast.host, "::");
  EXPECT_EQ(r.cast.port, 28001);
  s.cfg.tmdb.api_key.clear();
  s.cfg.network.remote_admin.reset();
  const api::ServiceSet unset = service_set(s);
  EXPECT_FALSE(unset.tmdb_key_from_config);
  EXPECT_FALSE(unset.remote_admin_config.has_value());
}

// The redirection replaces this process's standard output, so it runs in a
// child process.
TEST(ServiceLog, StandardOutputAndErrorLandInServerLogAfterTheStartingLine) {
  vc::testing::TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it never returns into the test runner or runs its exit
  // handlers. Status 3 means the redirection failed, 4 that the text did not arrive within ten
  // seconds.
  if (pid == 0) {
    ::setenv("VELLUMCAST_DATA_DIR", dir.path().c_str(), 1);
    if (!log_to_file("tester")) ::_exit(3);
    (void)!::write(1, "to stdout\n", 10);
    (void)!::write(2, "to stderr\n", 10);
    // The copier writes on its own task: wait (bounded) until it has.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto t = io::read_file(dir.file("Logs/server.log"));
      if (t && t->find("to stderr") != std::string::npos) ::_exit(0);
      std::this_thread::yield();
    }
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal must fail
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto text = io::read_file(dir.file("Logs/server.log"));
  ASSERT_TRUE(text) << text.error().message();
  auto first = text->substr(0, text->find('\n'));
  EXPECT_NE(first.find(" service starting, account=tester data_dir=" + dir.path()),
            std::string::npos)
      << first;
  EXPECT_NE(text->find("to stdout\nto stderr\n"), std::string::npos) << *text;
  // Only that the file can be read is checked, not what it holds.
  EXPECT_TRUE(io::read_file(dir.file("Logs/crash.log")));
}

}  // namespace
}  // namespace vc::cmd
