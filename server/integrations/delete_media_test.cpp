// Deletes and replacements through the fake apps over real folders: what
// each app is asked, what is left for the server to do (trailers, requests,
// rescans), and the refusals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/fake_apps.h"
#include "db/catalogue_test_db.h"
#include "integrations/service.h"
#include "settings/secrets.h"
#include "testing/testing.h"

namespace vc::integrations {
namespace {

namespace fs = std::filesystem;

// Runs the service's preview, delete and replace calls against fake Radarr and Sonarr servers,
// with the library laid out as real files in a temporary folder. The fixture builds that tree and
// one service; a test then connects fakes, scripts the replies that should fail and makes its
// call. The outcome is checked from several sides: the returned result, the write requests the
// fakes received, the request rows in the database, the files left on disk and the paths handed
// over for rescanning. Those paths arrive through a callback into a list guarded by a mutex. Tests
// that loop over cases share one fixture, so they put files, rows and the list back themselves.
void touch(const fs::path& p, std::string_view body = "x") {
  // An output stream does not create folders, so the parents have to exist before the file is
  // opened.
  fs::create_directories(p.parent_path());
  // Opening for output truncates, so touching an existing file resets it to the body. The
  // temporary stream closes at the end of the statement, so the file is complete when the helper
  // returns.
  std::ofstream(p) << body;
}

// The targets built here are starting points: tests copy one and change the roots, ids or paths
// that matter to them. Both titles sit in folders of their own below a root, so an unchanged
// target is one a whole delete is allowed for.
class DeleteMedia : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    // The base goes first, since the inherited dir_, q_ and person() are used from here on.
    CatalogueDb::SetUp();
    movies_ = (fs::path(dir_.path()) / "movies").string();
    tv_ = (fs::path(dir_.path()) / "tv").string();
    alien_dir_ = movies_ + "/Alien (1979)";
    alien_ = alien_dir_ + "/Alien (1979).mkv";
    // One file holds two episodes on purpose: deleting episode 1 also takes episode 2, and
    // replacing the file has to search for both.
    got_file_ = tv_ + "/Game of Thrones/Season 01/Game of Thrones - S01E01-E02.mkv";
    // The movie's folder as the fakes list it, with what lies beside the
    // video: a subtitle the app lists, a note it does not, a trailer, a
    // thumbnail cache and a link out of the folder.
    touch(alien_);
    touch(alien_dir_ + "/Alien (1979).en.srt");
    touch(alien_dir_ + "/Alien (1979).nfo");
    touch(alien_dir_ + "/Trailers/Alien trailer.mkv");
    touch(alien_dir_ + "/Thumbs.db");
    // This lies beside the movie and show roots, not under either, so a walk or a delete that
    // reaches it has left the library.
    touch(fs::path(dir_.path()) / "outside" / "secret.mkv");
    fs::create_symlink(fs::path(dir_.path()) / "outside", alien_dir_ + "/elsewhere");
    touch(got_file_);
    ada_ = person("ada");
    service_ = make();
  }
  // Builds a further service on the same database. Tests rely on a new service listing only the
  // apps connected through it, which is how each case of a loop gets exactly one app.
  std::unique_ptr<Service> make() {
    auto s = Service::create({.queries = *q_,
                              .box = settings::SecretBox::from_key(settings::SecretBox::Key{}),
                              .clock = clock_,
                              .log = log::Logger(nullptr),
                              .http = nullptr,
                              .request_paths = [this](int64_t, std::vector<std::string> paths) {
                                // Rescan paths may be reported from a thread other than the
                                // test's, so the list is filled under the lock. The vector comes
                                // in by value, which lets its strings be moved out.
                                std::lock_guard lock(mu_);
                                for (auto& p : paths) scans_.push_back(std::move(p));
                              }});
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }
  // Registers a fake under its own app kind, address and key. A failure marks the test failed and
  // gives 0 instead of stopping it. The order of these calls matters, as tests index the resulting
  // apps in the order they were connected.
  int64_t connect(Service& s, const apps::FakeApps& fake, std::string name) {
    auto c = s.create_connection(
        ctx_, fake.options().app,
        {.name = std::move(name), .url = fake.base_url(), .api_key = fake.options().key});
    EXPECT_TRUE(c) << c.error().message();
    return c ? c->id : 0;
  }
  // The trailer is named apart from the video in paths because the app does not list it: it
  // disappears with the folder or is left to the server.
  DeleteTarget alien() const {
    return {.kind = "movie",
            .title = "Alien (1979)",
            .library_id = 1,
            .roots = {movies_},
            .tmdb_id = 348,
            .paths = {alien_},
            .trailers = {alien_dir_ + "/Trailers/Alien trailer.mkv"}};
  }
  // The kind decides how far the target is narrowed: "show" sets neither number, "season" sets
  // season 1, and "episode" sets season 1 and episode 1. The path stays the same double episode
  // file for all three.
  DeleteTarget got(std::string kind) const {
    DeleteTarget t{.kind = std::move(kind),
                   .title = "Game of Thrones",
                   .library_id = 2,
                   .roots = {tv_},
                   .tmdb_id = 1399,
                   .paths = {got_file_}};
    if (t.kind != "show") t.season = 1;
    if (t.kind == "episode") t.episode = 1;
    return t;
  }
  // Returns a copy taken under the lock, so the caller can compare it while further paths arrive.
  std::vector<std::string> scans() {
    std::lock_guard lock(mu_);
    return scans_;
  }
  // Lists the requests that change something, in order, as "METHOD path?query". Reads are left
  // out, so a test pins down what an app was told to do and not how often it was asked for
  // information.
  static std::vector<std::string> calls(const apps::FakeApps& fake) {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) {
      if (r.method == "GET") continue;
      out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    }
    return out;
  }

  vc::testing::FakeClock clock_;
  std::mutex mu_;
  std::vector<std::string> scans_;  // guarded by mu_
  std::string movies_, tv_, alien_dir_, alien_, got_file_;
  int64_t ada_ = 0;
  // Declared last and so destroyed first: the callback in the service uses mu_ and scans_, which
  // must outlive it.
  std::unique_ptr<Service> service_;
};

TEST_F(DeleteMedia, APreviewListsEachAppsPlan) {
  apps::FakeApps hd({.app = "radarr", .root = movies_});
  apps::FakeApps uhd({.app = "radarr", .root = movies_});
  const int64_t a = connect(*service_, hd, "HD");
  const int64_t b = connect(*service_, uhd, "4K");
  // Failing this read spoils the second app's plan alone. Both fakes hold the movie, so p.files
  // would be 2 if the failed plan were counted, and is 1.
  uhd.script("/api/v3/config/mediamanagement", {{.status = 500, .body = "{}"}});

  const DeletePreview p = service_->preview_delete(ctx_, alien());
  EXPECT_TRUE(p.managed);
  ASSERT_EQ(p.apps.size(), 2u);
  EXPECT_EQ(p.apps[0].connection_id, a);
  EXPECT_EQ(p.apps[1].connection_id, b);
  EXPECT_EQ(p.apps[0].files, 1);
  // The size is the app's own figure: the file on disk is a single byte. It is also more than 32
  // bits can hold, so the total has to stay 64 bits wide.
  EXPECT_EQ(p.apps[0].size, 8000000000);
  EXPECT_EQ(p.apps[0].local_folder, alien_dir_);
  // The note and the trailer are not the app's; the subtitle is listed, the
  // thumbnail cache skipped and the link never followed.
  EXPECT_EQ(p.apps[0].extra, 2);
  EXPECT_EQ(p.apps[0].recycle_bin, "/recycle");
  EXPECT_EQ(p.apps[0].recycle_days, 7);
  EXPECT_TRUE(p.apps[0].error.empty());
  EXPECT_FALSE(p.apps[1].error.empty()) << "the failing app says why";
  EXPECT_EQ(p.apps[1].files, 0);
  EXPECT_EQ(p.files, 1) << "only plans that worked count";
  // The target has one path and HD's plan covers it, so nothing is kept even though the other app
  // failed.
  EXPECT_EQ(p.kept, 0);

  // The library's root as the item's folder is never walked.
  DeleteTarget rooted = alien();
  // Only the root changes: the same folder gave 2 unlisted files above and must now give 0.
  rooted.roots = {alien_dir_};
  const DeletePreview r = service_->preview_delete(ctx_, rooted);
  ASSERT_FALSE(r.apps.empty());
  EXPECT_EQ(r.apps[0].extra, 0);

  // Nothing holds a title no app knows: its files are all kept.
  DeleteTarget stranger = alien();
  stranger.tmdb_id = 1;
  // This file is never created, so the kept count comes from the paths in the target and not from
  // what is on disk.
  stranger.paths = {movies_ + "/Loose/loose.mkv"};
  const DeletePreview none = service_->preview_delete(ctx_, stranger);
  EXPECT_FALSE(none.managed);
  EXPECT_TRUE(none.apps.empty());
  EXPECT_EQ(none.kept, 1);
}

// A movie or show its app keeps in the library's own folder cannot go with
// its folder: the preview says so before the
// delete is asked for. Its files alone (a season, an episode) still go.
TEST_F(DeleteMedia, APreviewSaysAWholeDeleteFromTheLibrarysOwnFolderIsRefused) {
  apps::FakeApps radarr({.app = "radarr", .root = movies_});
  apps::FakeApps sonarr({.app = "sonarr", .root = tv_});
  connect(*service_, radarr, "Radarr");
  connect(*service_, sonarr, "Sonarr");
  const std::string radarr_refusal =
      "Radarr keeps this title in the library's own folder; delete it with keep or in Radarr";
  const std::string sonarr_refusal =
      "Sonarr keeps this title in the library's own folder; delete it with keep or in Sonarr";
  // Takes the target by value, so each case owns its copy and changing the roots of one leaves the
  // others alone.
  auto with_roots = [](DeleteTarget t, std::vector<std::string> roots) {
    t.roots = std::move(roots);
    return t;
  };
  const struct {
    const char* name;
    DeleteTarget target;
    // Empty means the delete would be allowed.
    std::string refused;
  } cases[] = {
      {"a movie in a folder of its own", alien(), ""},
      {"a movie whose folder is the root", with_roots(alien(), {alien_dir_}), radarr_refusal},
      {"a show in a folder of its own", got("show"), ""},
      {"a show whose folder is the root", with_roots(got("show"), {tv_ + "/Game of Thrones"}),
       sonarr_refusal},
      {"a season of a show whose folder is the root",
       with_roots(got("season"), {tv_ + "/Game of Thrones"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DeletePreview p = service_->preview_delete(ctx_, c.target);
    ASSERT_EQ(p.apps.size(), 1u);
    EXPECT_TRUE(p.apps[0].error.empty()) << p.apps[0].error;
    // A refusal is not an error: the plan itself worked, as the check above shows, and this field
    // tells in advance that the delete would be turned down. The last two cases share one root and
    // differ only in kind, so the root alone does not cause it.
    EXPECT_EQ(p.apps[0].refused, c.refused);
  }
}

TEST_F(DeleteMedia, OneFailingRadarrLeavesTheOtherDeletedAndTheRestDone) {
  apps::FakeApps hd({.app = "radarr", .root = movies_});
  apps::FakeApps uhd({.app = "radarr", .root = movies_});
  connect(*service_, hd, "HD");
  connect(*service_, uhd, "4K");
  // The editor call is the unmonitoring step that comes before the DELETE, so failing it stops HD
  // while the movie and its files are still there.
  hd.script("/api/v3/movie/editor",
            {{.status = 500, .body = R"({"message":"database is locked"})"}});
  auto asked = q_->create_request(
      ctx_, {.user_id = ada_, .media_type = "movie", .tmdb_id = 348, .title = "Alien"});
  ASSERT_TRUE(asked);

  const MediaDeleted d =
      service_->delete_media(ctx_, {.id = ada_, .name = "ada", .admin = true}, alien(), {});
  // One app succeeding is enough for the call as a whole to report no error; HD's failure shows
  // only in its own entry.
  EXPECT_FALSE(d.error) << d.error->message();
  ASSERT_EQ(d.result.apps.size(), 2u);
  EXPECT_EQ(d.result.apps[0].connection, "HD");
  EXPECT_NE(d.result.apps[0].error.find("database is locked"), std::string::npos)
      << d.result.apps[0].error;
  EXPECT_TRUE(d.result.apps[1].error.empty());
  EXPECT_EQ(d.result.trailers, 0) << "not every app deleted";
  // Requests are settled although HD still holds the movie, unlike trailers, which wait for every
  // app.
  EXPECT_EQ(d.result.requests, 1);
  EXPECT_EQ(q_->get_request(ctx_, asked->id)->status, "cancelled");
  EXPECT_EQ(q_->get_request(ctx_, asked->id)->note, "Deleted from the library by ada");
  // A single write means the DELETE was not sent after the failed unmonitoring.
  EXPECT_TRUE(calls(hd).size() == 1u) << fmt::format("{}", fmt::join(calls(hd), "; "));
  EXPECT_EQ(calls(uhd), (std::vector<std::string>{
                            "PUT /api/v3/movie/editor",
                            "DELETE /api/v3/movie/1?addImportExclusion=false&deleteFiles=true"}));
  // The fake removed the folder: it is rescanned at once.
  EXPECT_EQ(scans(), (std::vector<std::string>{alien_dir_}));
  // Two connections held the movie and one of them deleted it, so one match is left.
  EXPECT_TRUE(service_->find_all("radarr", {movies_}, 348, {}).size() == 1u)
      << "the deleted item leaves the index of the app that removed it";

  // Every app failing: each one listed with its error, and the first error.
  auto again = make();
  apps::FakeApps down({.app = "radarr", .root = movies_});
  connect(*again, down, "Down");
  // Here the failure comes while the plan is being read, and no other app is connected, so the
  // overall error is set as well.
  down.script("/api/v3/config/mediamanagement", {{.status = 503, .body = "{}"}});
  const MediaDeleted failed =
      again->delete_media(ctx_, {.id = ada_, .name = "ada", .admin = true}, alien(), {});
  ASSERT_TRUE(failed.error);
  ASSERT_EQ(failed.result.apps.size(), 1u);
  EXPECT_FALSE(failed.result.apps[0].error.empty());
}

TEST_F(DeleteMedia, TrailersGoOnlyWhenEveryAppDeletedAndOnlyTheLibrarysOwnFiles) {
  apps::FakeApps radarr({.app = "radarr", .root = movies_});
  connect(*service_, radarr, "Radarr");
  // Trailers beside the library's folders: one in a shared folder inside the
  // root, a link there to a file outside it, and one outside every root.
  const std::string shared = movies_ + "/Trailers/Alien.mkv";
  // The link's own path is inside the root while its target is not, so comparing path text alone
  // would let it through.
  const std::string link = movies_ + "/Trailers/link.mkv";
  const std::string outside = (fs::path(dir_.path()) / "outside" / "secret.mkv").string();
  touch(shared);
  fs::create_symlink(outside, link);
  DeleteTarget t = alien();
  t.trailers = {alien_dir_ + "/Trailers/Alien trailer.mkv", shared, link, outside,
                movies_ + "/Trailers/already gone.mkv"};

  const MediaDeleted d = service_->delete_media(ctx_, {.name = "ada"}, t, {});
  ASSERT_FALSE(d.error) << d.error->message();
  // The one in the movie's folder went with it, the shared one and the one
  // already gone are counted; the link and the outside file are not touched.
  EXPECT_EQ(d.result.trailers, 3);
  EXPECT_FALSE(fs::exists(shared));
  // The link itself is examined, because exists() would follow it and answer for the outside file
  // instead.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(outside));
}

// Each case pairs a scope with the writes expected from it. The first write stops the monitoring,
// on the episodes or on the series, and the bulk call then removes the files.
TEST_F(DeleteMedia, SonarrIsAskedByWhatGoes) {
  struct Case {
    std::string name;
    DeleteTarget target;
    DeleteOptions options;
    std::vector<std::string> calls;
    std::string seasons_left;  // the request's seasons afterwards; empty: cancelled
    std::vector<std::string> scans;
  };
  DeleteTarget airing = got("season");
  // The two season targets differ in this flag alone. With it the episodes are unmonitored one by
  // one and the season stays on; without it the season is switched off through the series.
  airing.airing = true;
  DeleteTarget ended = got("season");
  const std::string bulk = "DELETE /api/v3/episodefile/bulk";
  const Case cases[] = {
      {"an episode sharing its file",
       got("episode"),
       {},
       {"PUT /api/v3/episode/monitor", bulk},
       "[2]",
       {got_file_}},
      {"an airing season stays monitored",
       airing,
       {},
       {"PUT /api/v3/episode/monitor", bulk},
       "[2]",
       {got_file_}},
      {"an ended season is switched off",
       ended,
       {},
       {"PUT /api/v3/series/1", bulk},
       "[2]",
       {got_file_}},
      {"a show kept in Sonarr",
       got("show"),
       {.keep = true},
       {"PUT /api/v3/series/1", bulk},
       "",
       {got_file_}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case removed the file at its end, so it is put back for this one.
    touch(got_file_);
    {
      std::lock_guard lock(mu_);
      // The list belongs to the fixture and would otherwise still hold the paths of the case
      // before.
      scans_.clear();
    }
    auto s = make();
    apps::FakeApps sonarr({.app = "sonarr", .root = tv_});
    connect(*s, sonarr, "Sonarr");
    auto asked = q_->create_request(ctx_, {.user_id = ada_,
                                           .media_type = "tv",
                                           .tmdb_id = 1399,
                                           .title = "Game of Thrones",
                                           .seasons = "[1,2]"});
    ASSERT_TRUE(asked);
    const DeletePreview p = s->preview_delete(ctx_, c.target);
    ASSERT_EQ(p.apps.size(), 1u);
    EXPECT_EQ(p.apps[0].files, 1);
    if (c.target.kind == "episode") {
      // The file covers episodes 1 and 2, so asking for episode 1 must warn that 2 goes too.
      EXPECT_EQ(p.apps[0].other_episodes, (std::vector<std::string>{"2"}));
    }
    const MediaDeleted d = s->delete_media(ctx_, {.name = "ada"}, c.target, c.options);
    ASSERT_FALSE(d.error) << d.error->message();
    EXPECT_EQ(calls(sonarr), c.calls);
    const auto row = q_->get_request(ctx_, asked->id);
    ASSERT_TRUE(row);
    if (c.seasons_left.empty()) {
      EXPECT_EQ(row->status, "cancelled");
    } else {
      EXPECT_EQ(row->status, "pending");
      EXPECT_EQ(row->seasons, c.seasons_left);
    }
    // The file is still there: it is rescanned once it is gone.
    EXPECT_TRUE(scans().empty());
    // This fake leaves the file on disk, so its path has to wait in the queue instead of being
    // reported straight away.
    EXPECT_EQ(s->rescans().waiting(), c.scans.size());
    // The order matters: the file must be gone before the tick, because its absence is what
    // releases the path. The test does not move clock_ for this.
    fs::remove(got_file_);
    s->rescans().tick();
    EXPECT_EQ(scans(), c.scans) << "only the files, never the show's folder";
    // Some cases leave a pending row for the same show, which would still be there when the next
    // case creates its own.
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM requests"));
  }
}

// The person leaving while the first app deletes does not stop the delete
// half way: the second app and the bookkeeping still happen.
TEST_F(DeleteMedia, APersonLeavingMidwayLeavesNothingHalfDone) {
  apps::FakeApps hd({.app = "radarr", .root = movies_});
  apps::FakeApps uhd({.app = "radarr", .root = movies_});
  connect(*service_, hd, "HD");
  connect(*service_, uhd, "4K");
  // The first app's unmonitor answers only after the person has left.
  hd.script("/api/v3/movie/editor", {{.body = "[]", .delay = std::chrono::seconds(3)}});
  auto asked = q_->create_request(
      ctx_, {.user_id = ada_, .media_type = "movie", .tmdb_id = 348, .title = "Alien"});
  ASSERT_TRUE(asked);
  // The page gets a context of its own below ctx_, so cancelling it leaves ctx_ usable for the
  // database checks at the end.
  const CancelSource page(ctx_);
  std::thread leave([&] {
    // Waiting until the fake has seen the request places the cancel inside the three second delay,
    // when the first app's delete has begun but is not finished.
    vc::testing::eventually([&] { return !hd.requests("PUT", "/api/v3/movie/editor").empty(); });
    page.cancel();
  });
  const MediaDeleted d = service_->delete_media(page.context(), {.name = "ada"}, alien(), {});
  // Joined before any ASSERT, since a failing one returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  leave.join();
  ASSERT_FALSE(d.error) << d.error->message();
  ASSERT_EQ(d.result.apps.size(), 2u);
  EXPECT_TRUE(d.result.apps[0].error.empty()) << d.result.apps[0].error;
  EXPECT_TRUE(d.result.apps[1].error.empty()) << d.result.apps[1].error;
  // This request can only follow the slow first app, so it shows that work started after the
  // cancel was still carried out.
  EXPECT_EQ(uhd.requests("DELETE", "/api/v3/movie/1").size(), 1u);
  EXPECT_EQ(q_->get_request(ctx_, asked->id)->status, "cancelled");
}

TEST_F(DeleteMedia, ChosenAppsMustHoldIt) {
  apps::FakeApps radarr({.app = "radarr", .root = movies_});
  const int64_t id = connect(*service_, radarr, "Radarr");
  const MediaDeleted d =
      service_->delete_media(ctx_, {.name = "ada"}, alien(), {.connections = {id + 7}});
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->message(), "none of those apps holds this");
  EXPECT_TRUE(calls(radarr).empty());
  DeleteTarget stranger = alien();
  stranger.tmdb_id = 1;
  stranger.paths = {};
  const MediaDeleted none = service_->delete_media(ctx_, {.name = "ada"}, stranger, {});
  ASSERT_TRUE(none.error);
  // A title that no app holds gets an error kind of its own, which a caller can tell apart from a
  // wrong choice of apps.
  EXPECT_TRUE(none.error->is(kNotManaged));
}

TEST_F(DeleteMedia, ReplacingBlocksTheReleaseWhenTheAppKnowsIt) {
  struct Case {
    std::string name;
    // Replies set on the fake before the call, as path and answer. An empty list leaves the fake's
    // normal behaviour, in which the history knows the download.
    std::vector<std::pair<std::string, httpx::FakeReply>> scripted;
    bool blocklisted;
    // What the person is told when a step fell short. In all these cases the replacement succeeds,
    // because neither a missing history nor a failed search undoes the deleted file.
    std::string note;
  };
  const Case cases[] = {
      {"a downloaded file", {}, true, ""},
      {"a file imported by hand",
       {{"/api/v3/history/movie", {.body = "[]"}}},
       false,
       "Radarr has no record of downloading this file (it may have been imported by hand), so no "
       "release is blocked."},
      {"an unreadable history",
       {{"/api/v3/history/movie", {.status = 500, .body = R"({"message":"boom"})"}}},
       false,
       "Radarr's history couldn't be read (boom), so the release isn't blocked."},
      {"a refused search",
       {{"/api/v3/command", {.status = 500, .body = R"({"message":"no indexers"})"}}},
       true,
       "The file is deleted, but the search for another failed (no indexers): search in "
       "Radarr."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The replacement before this one deleted the file.
    touch(alien_);
    auto s = make();
    apps::FakeApps radarr({.app = "radarr", .root = movies_});
    // The connection's name differs from the app's so that the two can be told apart: the result's
    // connection is "Films", while the notes speak of "Radarr".
    connect(*s, radarr, "Films");
    for (const auto& [path, reply] : c.scripted) radarr.script(path, {reply});
    auto r = s->replace_file(ctx_, {.name = "ada"},
                             {.kind = "movie",
                              .title = "Alien",
                              .library_id = 1,
                              .roots = {movies_},
                              .tmdb_id = 348,
                              .path = alien_});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->connection, "Films");
    EXPECT_EQ(r->blocklisted, c.blocklisted);
    EXPECT_EQ(r->note, c.note);
    EXPECT_EQ(radarr.requests("DELETE", "/api/v3/moviefile/1").size(), 1u);
    // This is the call that blocks the release, so it must be sent exactly when the result claims
    // it was: once for a true flag and not at all otherwise.
    EXPECT_EQ(radarr.requests("POST", "/api/v3/history/failed/1").size(), c.blocklisted ? 1u : 0u);
    EXPECT_FALSE(fs::exists(alien_));
  }

  // A file the app does not list as the movie's is never touched.
  touch(movies_ + "/Alien (1979)/other.mkv");
  apps::FakeApps radarr({.app = "radarr", .root = movies_});
  connect(*service_, radarr, "Films");
  auto other = service_->replace_file(ctx_, {.name = "ada"},
                                      {.kind = "movie",
                                       .roots = {movies_},
                                       .tmdb_id = 348,
                                       .path = movies_ + "/Alien (1979)/other.mkv"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "Radarr doesn't list this file as the movie's, so it can't replace it");
  // The refusal has to come before anything is deleted, or the listed file would be lost in place
  // of the one asked for.
  EXPECT_TRUE(radarr.requests("DELETE", "/api/v3/moviefile/1").empty());
}

TEST_F(DeleteMedia, ReplacingGoesToTheAppWhoseFolderHoldsTheFile) {
  // The first Radarr keeps its Alien elsewhere in the library; only the
  // second one's folder holds the file.
  apps::FakeApps old({.app = "radarr", .root = movies_ + "/Old"});
  apps::FakeApps radarr({.app = "radarr", .root = movies_});
  // Connected first on purpose: choosing the first app that knows the movie's id would pick this
  // one.
  connect(*service_, old, "Old");
  connect(*service_, radarr, "Films");
  auto r = service_->replace_file(
      ctx_, {.name = "ada"}, {.kind = "movie", .roots = {movies_}, .tmdb_id = 348, .path = alien_});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->connection, "Films");
  EXPECT_TRUE(calls(old).empty());
  EXPECT_EQ(radarr.requests("DELETE", "/api/v3/moviefile/1").size(), 1u);
}

TEST_F(DeleteMedia, ReplacingADoubleEpisodeSearchesBoth) {
  apps::FakeApps sonarr({.app = "sonarr", .root = tv_});
  connect(*service_, sonarr, "Sonarr");
  auto r = service_->replace_file(
      ctx_, {.name = "ada"},
      {.kind = "episode", .roots = {tv_}, .tmdb_id = 1399, .path = got_file_});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(sonarr.requests("PUT", "/api/v3/episode/monitor").size(), 1u);
  // These are the two episodes of the shared file. The text must match as it stands, so both ids
  // go in one request, in this order and without spaces.
  EXPECT_NE(sonarr.requests("PUT", "/api/v3/episode/monitor")[0].body.find("[11,12]"),
            std::string::npos);
  const auto searched = sonarr.requests("POST", "/api/v3/command");
  // One command covers both episodes, not one search for each.
  ASSERT_EQ(searched.size(), 1u);
  EXPECT_NE(searched[0].body.find("EpisodeSearch"), std::string::npos);
  EXPECT_EQ(sonarr.requests("DELETE", "/api/v3/episodefile/bulk").size(), 1u);
}

}  // namespace
}  // namespace vc::integrations
