// A full data disk through the whole server: no write the disk refused is
// answered as made, each answers 507 with a sentence the person can act
// on, and the health check says so until a write succeeds again.
#include <gtest/gtest.h>

#include "api/frame/problem.h"
#include "api/people_fixture.h"
#include "base/io.h"
#include "db/write_faults.h"
#include "probe/probe.h"
#include "scanner/scanner.h"
#include "testing/testing.h"

namespace vc::api {
namespace {

using testing::PeopleRoutes;
using testing::Sent;

class FullDisk : public PeopleRoutes {
 protected:
  int64_t count(std::string_view sql) {
    auto n = q_->query_one<int64_t>(ctx_, sql);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  }

  // Made before the server opens its database, so that every connection
  // goes through it.
  db::testing::WriteFaults faults_;
};

TEST_F(FullDisk, NoWriteTheDiskRefusedIsAnsweredAsMade) {
  auto files = q_->list_movie_files(ctx_, gentle_);
  ASSERT_TRUE(files && !files->empty());
  const int64_t file = files->front().id;
  const int64_t users = count("SELECT count(*) FROM users");
  const int64_t sessions = count("SELECT count(*) FROM sessions");
  const int64_t lists = count("SELECT count(*) FROM media_lists");
  const int64_t marks = count("SELECT count(*) FROM watch_state");
  const std::string preferences = call(grown_up_, "GET", "/api/me/preferences").body;

  struct Case {
    std::string what;
    int64_t who;
    std::string method, target, body;
  } cases[] = {
      {"a new account", owner_, "POST", "/api/users",
       R"({"name":"newcomer","password":"a long enough password"})"},
      {"a progress write", grown_up_, "PUT", fmt::format("/api/files/{}/progress", file),
       R"({"positionMs":5000})"},
      {"a watched mark", grown_up_, "POST", fmt::format("/api/watch/movie/{}/watched", gentle_),
       ""},
      {"a list", grown_up_, "POST", "/api/lists",
       fmt::format(R"({{"name":"Mine","mediaType":"movie","screen":"home",)"
                   R"("source":{{"kind":"library","libraryId":{},"sort":"title"}}}})",
                   movies_lib_)},
      {"a setting", grown_up_, "PUT", "/api/me/preferences", R"({"autoplayNext":false})"},
      {"a sign-in", 0, "POST", "/api/auth/login",
       fmt::format(R"({{"name":"grown-up","password":"{}"}})", kPassword)},
  };
  faults_.arm(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sent s = call(c.who, c.method, c.target, c.body);
    EXPECT_EQ(s.status, 507) << s.body;
    EXPECT_EQ(detail(s), kDiskFullDetail) << s.body;
  }
  Sent health = call(0, "GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json().at("diskFull"), json::value(true)) << health.body;
  EXPECT_EQ(health.json().at("warning"), json::value(kDiskFullDetail)) << health.body;
  faults_.arm(false);

  EXPECT_EQ(count("SELECT count(*) FROM users"), users);
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), sessions);
  EXPECT_EQ(count("SELECT count(*) FROM media_lists"), lists);
  EXPECT_EQ(count("SELECT count(*) FROM watch_state"), marks);
  EXPECT_EQ(call(grown_up_, "GET", "/api/me/preferences").body, preferences);

  // Space again: the next write is kept and the health check is clear.
  Sent made = call(owner_, "POST", "/api/users",
                   R"({"name":"newcomer","password":"a long enough password"})");
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(count("SELECT count(*) FROM users"), users + 1);
  health = call(0, "GET", "/api/health");
  EXPECT_FALSE(health.json().as_object().contains("diskFull")) << health.body;
}

// Every file reads as a short film.
class FilmProbe final : public probe::Interface {
 public:
  Result<probe::MediaInfo> probe(const Context&, const std::string&) override {
    probe::MediaInfo info;
    info.container = "matroska";
    info.duration_ms = 60'000;
    return info;
  }
};

// A scan on a full disk: asked for, it is refused as any write is; one that
// ran anyway (the schedule's) stored nothing, and the library says why,
// even after the disk has room again, until a scan stores its files.
TEST_F(FullDisk, AScanThatCannotStoreItsFilesIsRefusedOrSaysWhy) {
  vc::testing::TempDir films;
  // More files than one batch of the scan's writes holds.
  constexpr int kFilms = 1'100;
  for (int i = 0; i < kFilms; ++i)
    ASSERT_TRUE(io::write_file_atomic(films.file(fmt::format("Film {:04d} (2001).mkv", i)),
                                      "not really a film"));
  const int64_t lib = library("movie", films.path());
  events::Bus bus;
  FilmProbe prober;
  // What the scan itself logs, under the captures of the requests below.
  testing::LogCapture scan_logs;
  scanner::Scanner sc(*q_, prober, bus, log::default_logger(), scanner::Options{});
  scanner_ = &sc;
  build_frame();
  const std::string scan = fmt::format("/api/libraries/{}/scan", lib);
  const std::string view = fmt::format("/api/libraries/{}", lib);

  faults_.arm(true);
  ASSERT_EQ(call(grown_up_, "PUT", "/api/me/preferences", R"({"autoplayNext":false})").status, 507);
  Sent asked;
  {
    // A full disk is no fault of the server's: a warning with the write's
    // own error, not an error line.
    testing::LogCapture logs;
    asked = call(owner_, "POST", scan);
    EXPECT_EQ(asked.status, 507) << asked.body;
    EXPECT_EQ(detail(asked), kDiskFullDetail) << asked.body;
    EXPECT_TRUE(logs.with_message("request failed").empty());
    auto refused = logs.with_message("request refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].attr("err").find("full"), std::string::npos) << refused[0].attr("err");
  }

  // A scan the disk could not take, as the schedule starts one.
  auto row = q_->get_library(ctx_, lib);
  ASSERT_TRUE(row) << row.error().message();
  (void)sc.scan(ctx_, scanner::Scope::whole(), *row);
  faults_.arm(false);
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM media_files WHERE library_id = {}", lib)), 0);
  // Every batch was refused; the scan says so once, as a warning.
  const auto lost = scan_logs.with_message("save scanned files");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, static_cast<int>(log::Level::Warn));

  // Room again: the library still says its last scan failed, and why.
  Sent shown = call(owner_, "GET", view);
  ASSERT_EQ(shown.status, 200) << shown.body;
  const json::value shown_json = shown.json();
  const json::object& failed = shown_json.as_object();
  ASSERT_TRUE(failed.contains("lastScanError")) << shown.body;
  EXPECT_NE(std::string(failed.at("lastScanError").as_string()).find("the server's disk is full"),
            std::string::npos)
      << shown.body;
  EXPECT_TRUE(failed.contains("lastScanErrorAt")) << shown.body;
  EXPECT_EQ(failed.at("fileCount"), json::value(0)) << shown.body;

  // Asked for now, the scan is queued, stores the files and clears the error.
  asked = call(owner_, "POST", scan);
  EXPECT_EQ(asked.status, 202) << asked.body;
  ASSERT_TRUE(sc.wait_idle(ctx_));
  sc.stop();
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM media_files WHERE library_id = {}", lib)),
            kFilms);
  shown = call(owner_, "GET", view);
  EXPECT_FALSE(shown.json().as_object().contains("lastScanError")) << shown.body;
  EXPECT_FALSE(call(0, "GET", "/api/health").json().as_object().contains("diskFull"));
}

}  // namespace
}  // namespace vc::api
