/*
 * Exercises the fake in two ways: as the built program in a child process, where address line, key
 * check, log and exit are seen from outside, and as FakeApps objects inside the test, driven by a
 * real ArrClient. Calls that need a raw status or body, and those to the /fake routes, go through
 * fetch. The webhook test adds a second server that plays the receiver of notifications.
 */
#include "apps/fake_apps.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "apps/arr_client.h"
#include "ffexec/ffexec.h"
#include "httpx/fake_server.h"
#include "testing/testing.h"

namespace vc::apps {
namespace {

const Context kCtx = Context::background();

// One client serves all calls. A transport failure is recorded without ending the test, and the
// caller gets an empty Response, so its own checks on status or body run instead of touching a
// missing result.
httpx::Response fetch(const std::string& url, std::vector<httpx::Header> headers = {},
                      std::string method = "GET", std::string body = "") {
  static httpx::Client client;
  auto res = client.send(kCtx, {.method = std::move(method),
                                .url = url,
                                .headers = std::move(headers),
                                .body = std::move(body)});
  EXPECT_TRUE(res) << res.error().message();
  return res ? *res : httpx::Response{};
}

TEST(FakeAppsProgram, PrintsItsAddressAndChecksTheKey) {
  Context run;
  auto cmd = ffexec::command(run, VC_FAKE_APPS_BIN, {"--app", "radarr", "--key", "k"});
  auto out = cmd->stdout_pipe();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(cmd->start());
  std::string address;
  char c = 0;
  // Reads byte by byte up to the newline, because the program keeps running after its address line
  // and a read to the end would wait forever. An early exit gives 0 bytes, and the check of the
  // address then fails.
  while (true) {
    auto n = (*out)->read(std::span<char>(&c, 1));
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0 || c == '\n') break;
    address.push_back(c);
  }
  ASSERT_TRUE(address.starts_with("http://127.0.0.1:")) << address;

  auto with_key = fetch(address + "/api/v3/system/status", {{"X-Api-Key", "k"}});
  EXPECT_EQ(with_key.status, 200);
  EXPECT_NE(with_key.body.find(R"("appName":"Radarr")"), std::string::npos) << with_key.body;
  auto without = fetch(address + "/api/v3/system/status");
  EXPECT_EQ(without.status, 401);
  EXPECT_EQ(without.body, "");
  auto log = json::parse(fetch(address + "/fake/requests").body);
  ASSERT_TRUE(log && log->is_array());
  // Two entries for three calls: the request for the log isn't in the log itself.
  ASSERT_EQ(log->get_array().size(), 2u);
  EXPECT_EQ(log->get_array()[0].at("keyMatched"), json::value(true));
  EXPECT_EQ(log->get_array()[1].at("keyMatched"), json::value(false));
  EXPECT_EQ(log->get_array()[0].at("path"), json::value("/api/v3/system/status"));

  // The pipe is drained to its end before wait, and a read error counts as the end. wait must then
  // succeed, so the test also holds the program to a clean exit on SIGTERM.
  ASSERT_EQ(::kill(cmd->pid(), SIGTERM), 0);
  char rest[64];
  while ((*out)->read(rest).value_or(0) > 0) {
  }
  const Status st = cmd->wait();
  EXPECT_TRUE(st) << st.error().message();
}

TEST(FakeAppsProgram, RefusesAnUnknownApp) {
  Context run;
  auto cmd = ffexec::command(run, VC_FAKE_APPS_BIN, {"--app", "lidarr"});
  const Status st = cmd->run();
  ASSERT_FALSE(st);
  EXPECT_NE(cmd->tail().string().find("--app must be radarr, sonarr or seerr"), std::string::npos)
      << cmd->tail().string();
}

TEST(FakeApps, ScriptsAndEventsOverHttp) {
  httpx::FakeServer server;
  server.route("POST", "/hook", {.status = 204});
  FakeApps sonarr({.app = "sonarr"});
  auto c = ArrClient::create("sonarr", sonarr.base_url(), "key", nullptr);
  auto no_hook = fetch(sonarr.base_url() + "/fake/event", {}, "POST", R"({"eventType":"Grab"})");
  EXPECT_EQ(no_hook.status, 502) << "no VellumCast notification yet";
  // Saving makes the fake call /hook with its Test event, so the receiver has to be up already and
  // its 204 lets the save through.
  ASSERT_TRUE(c->connect_webhook(kCtx, server.url("/hook"), "u", "p"));

  auto sent = fetch(sonarr.base_url() + "/fake/event", {}, "POST",
                    R"({"eventType":"Download","series":{"path":"/tv/x"}})");
  EXPECT_EQ(sent.body, R"({"status":204})");
  ASSERT_EQ(server.request_count(), 2u) << "the save's Test, then the event";
  EXPECT_EQ(server.requests()[1].body, R"({"eventType":"Download","series":{"path":"/tv/x"}})");
  // The event carries the user and password given to connect_webhook, which shows that the fake
  // stored them with the notification.
  EXPECT_EQ(server.requests()[1].header("Authorization"), "Basic dTpw");

  auto scripted = fetch(
      sonarr.base_url() + "/fake/script", {}, "POST",
      R"({"path":"/api/v3/series","replies":[{"status":503,"body":"{\"message\":\"busy\"}"}]})");
  EXPECT_EQ(scripted.status, 204);
  // The scripted body is JSON inside a JSON string; the client has to dig "busy" out of it as its
  // error message. That uses up the single reply, so the next call gets the normal list.
  auto busy = c->series(kCtx);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "busy");
  EXPECT_TRUE(c->series(kCtx)) << "a script answers once";
}

TEST(FakeApps, DeletingWithFilesRemovesTheMoviesFolder) {
  testing::TempDir root;
  const std::string folder = root.path() + "/Alien (1979)";
  // The folder is made on the real disk under the fake's root option, since the fake's delete
  // works on actual files there.
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/Alien (1979).mkv") << "x";
  FakeApps radarr({.app = "radarr", .root = root.path()});
  auto c = ArrClient::create("radarr", radarr.base_url(), "key", nullptr);
  auto movies = c->movies(kCtx);
  ASSERT_TRUE(movies);
  EXPECT_EQ(movies->at(0).movie_file->path, folder + "/Alien (1979).mkv");
  ASSERT_TRUE(c->delete_movie(kCtx, 1, true, false));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::exists(root.path())) << "never the root";
  // One movie is left, so the delete took only the title asked for.
  EXPECT_EQ(c->movies(kCtx)->size(), 1u);

  FakeApps empty({.app = "radarr", .empty = true});
  auto e = ArrClient::create("radarr", empty.base_url(), "key", nullptr);
  EXPECT_TRUE(e->movies(kCtx)->empty());
  // The call passes an id, a root and no title, so "Alien (1979)" in the path has to be found even
  // though this fake starts with no titles.
  auto added = e->add_movie(kCtx, 348, "/movies", 1);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->path, "/movies/Alien (1979)");
}

}  // namespace
}  // namespace vc::apps
