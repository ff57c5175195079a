// Home and a library's rows through the frame, with people signed in.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "api/browse/rows_routes.h"
#include "api/signed_in_frame.h"
#include "base/json.h"
#include "catalogue/catalogue_snapshot.h"
#include "db/statement_trace.h"
#include "db/time_text.h"

namespace vc::api {
namespace {

class HomeRoutes : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    owner_ = account("owner", true, owner_token_);
    kid_ = account("kid", false, kid_token_);
    frame_ = New(deps());
  }

  std::string ago(Duration d) { return db::format_time(clock_.now().add(-d)); }

  json::value get_json(const std::string& target, const std::string& token,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    testing::TestRequest r{.target = target};
    r.headers = std::move(headers);
    r.headers.emplace_back("Authorization", "Bearer " + token);
    const testing::Sent s = testing::run(frame_.router->handler(), r);
    EXPECT_EQ(s.status, 200) << s.body;
    return s.status == 200 ? s.json() : json::value();
  }

  // A movie library with one movie and a TV library with one show whose
  // episode aired yesterday and arrived an hour ago; every file matched.
  void small_catalogue() {
    movies_ = library("movie", "/movies");
    const db::Movie m = movie_with_file(movies_, 603, "Night Train", ago(std::chrono::hours(2)));
    movie_ = m.id;
    ASSERT_TRUE(q_->exec(ctx_,
                         "UPDATE movies SET year = 2021, runtime_min = 148, "
                         "release_date = '2021-10-22', overview = 'A train.' WHERE id = ?",
                         m.id)
                    .has_value());
    tv_ = library("tv", "/tv");
    const db::Show s = show(tv_, 1399, "Harbour");
    const db::Season s1 = season(s.id, 1);
    const db::Episode e = episode(
        s1, 1, "Pilot", db::format_time(clock_.now().add(-std::chrono::hours(24))).substr(0, 10));
    link_episode(e.id, file(tv_, "/tv/Harbour/S01E01.mkv", ago(std::chrono::hours(1)), 2160).id);
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_status = 'matched'").has_value());
  }

  Frame frame_;
  int64_t owner_ = 0, kid_ = 0, movies_ = 0, tv_ = 0, movie_ = 0;
  std::string owner_token_, kid_token_;
};

// The whole answer on a small catalogue: key order, left-out keys, arrays
// that are empty but never null, the episode hero with its file's facts.
TEST_F(HomeRoutes, HomeComparedWhole) {
  small_catalogue();
  const json::value home = get_json("/api/home", owner_token_);
  const std::string movie =
      R"({"kind":"movie","id":1,"tmdbId":603,"libraryId":1,"title":"Night Train","year":2021,)"
      R"("overview":"A train.","genres":[],"quality":"1080p","hdr":false,)"
      R"("addedAt":"2026-03-05T05:08:09Z","isNew":true,"totalSize":100,"watched":false,)"
      R"("fileCount":1,"runtimeMin":148,"releaseDate":"2021-10-22"})";
  EXPECT_EQ(
      json::serialize(home),
      R"({"hero":{"kind":"episode","kicker":"New episode · Harbour","title":"Pilot",)"
      R"("facts":"S01E01 · Aired 2026-03-04","overview":"","showId":1,"episodeId":1,"fileId":2,)"
      R"("seasonNumber":1,"quality":"4K","hdr":false,"showTitle":"Harbour","episodeNumber":1,)"
      R"("airDate":"2026-03-04"},"continueWatching":[],"movieLibraryId":1,"tvLibraryId":2,)"
      R"("recentlyAddedShows":[{"kind":"show","id":1,"tmdbId":1399,"libraryId":2,)"
      R"("title":"Harbour","overview":"","genres":[],"quality":"4K","hdr":false,)"
      R"("addedAt":"2026-03-05T06:08:09Z","isNew":true,"totalSize":100,"subtitle":"S01E01",)"
      R"("episodeId":1,"seasonNumber":1,"watched":false,"episodeCount":1,"unwatchedCount":1,)"
      R"("newEpisodeCount":1,"seasonCount":1,"added":{"episodes":1,"seasonNumber":1,)"
      R"("seasonComplete":false,"newShow":true}}],"recentlyAired":[{"episodeId":1,"showId":1,)"
      R"("showTitle":"Harbour","seasonNumber":1,"episodeNumber":1,"title":"Pilot","overview":"",)"
      R"("airDate":"2026-03-04","hasFile":true,"fileId":2,"addedAt":"2026-03-05T06:08:09Z",)"
      R"("isNew":true,"watched":false,"showTmdbId":1399}],"recentlyAddedMovies":[)" +
          movie + R"(],"recentlyReleased":[)" + movie +
          R"(],"totals":{"movies":1,"shows":1,"episodes":1,"files":2,"totalSize":200}})");
}

// The first Home of a restarted server reads nothing of the catalogue a
// later Home does not once the frame's warm-up ran: what a cold frame's first
// Home reads of the files beyond its second (its snapshots, the file totals)
// is what the warm-up builds.
TEST_F(HomeRoutes, TheWarmUpLeavesHomeNothingToBuild) {
  small_catalogue();
  auto home_statements = [&](Frame& f) {
    std::vector<std::string> read;
    for (std::string& sql : db::testing::statements_of(
             *pool_, ctx_, [&] { EXPECT_EQ(get(f, "/api/home", owner_token_).status, 200); }))
      if (sql.find("media_files") != std::string::npos) read.push_back(std::move(sql));
    return read;
  };
  // A restart: new snapshots and a new frame over the same database.
  auto restarted = [&](std::unique_ptr<catalogue::CatalogueSnapshots>& snapshots) {
    snapshots = std::make_unique<catalogue::CatalogueSnapshots>(*q_, pool_->changes());
    Deps d = deps();
    d.snapshots = snapshots.get();
    return New(std::move(d));
  };

  std::unique_ptr<catalogue::CatalogueSnapshots> cold_snapshots, warm_snapshots;
  Frame cold = restarted(cold_snapshots);
  const std::vector<std::string> first = home_statements(cold);
  const std::vector<std::string> later = home_statements(cold);
  const std::set<std::string> later_set(later.begin(), later.end());
  std::set<std::string> built;
  for (const std::string& sql : first)
    if (!later_set.contains(sql)) built.insert(sql);
  ASSERT_FALSE(built.empty()) << "a cold Home builds nothing: the fixture shows no warm-up";

  Frame warm = restarted(warm_snapshots);
  ASSERT_TRUE(warm.warm);
  auto st = warm.warm(ctx_);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  for (const std::string& sql : home_statements(warm)) EXPECT_FALSE(built.contains(sql)) << sql;
}

// The warm-up runs Home's own statements, as nobody in particular, so the
// first Home after a restart prepares and reads only what is one person's.
TEST_F(HomeRoutes, TheWarmUpRunsHomesStatements) {
  small_catalogue();
  catalogue::CatalogueSnapshots snapshots(*q_, pool_->changes());
  Deps d = deps();
  d.snapshots = &snapshots;
  Frame f = New(std::move(d));
  ASSERT_TRUE(f.warm);
  const std::vector<std::string> warmed = db::testing::statements_of(*pool_, ctx_, [&] {
    auto st = f.warm(ctx_);
    EXPECT_TRUE(st.has_value()) << st.error().message();
  });
  const std::set<std::string> warmed_set(warmed.begin(), warmed.end());
  size_t shared = 0;
  for (const std::string& sql : db::testing::statements_of(
           *pool_, ctx_, [&] { EXPECT_EQ(get(f, "/api/home", owner_token_).status, 200); })) {
    if (warmed_set.contains(sql)) {
      ++shared;
      continue;
    }
    // Left cold: the sign-in's session and what reads one person's rows.
    const bool persons = sql.find("token_hash") != std::string::npos ||
                         sql.find("user_id = ?") != std::string::npos ||
                         sql.find("owner_id = ?") != std::string::npos;
    EXPECT_TRUE(persons) << "Home runs a statement the warm-up did not: " << sql;
  }
  EXPECT_GT(shared, 0u);
}

// The warm-up builds each person's Home too, in the shapes a first Home asks
// for (the fixed one, and the web client's arranged one with its empty rows)
// and as the person's limits let them see: their first Home after a
// restart runs no statement the warm-up did not, but for their sign-in.
TEST_F(HomeRoutes, TheWarmUpRunsEachPersonsHome) {
  small_catalogue();
  limit(kid_, owner_, {603});
  catalogue::CatalogueSnapshots snapshots(*q_, pool_->changes());
  Deps d = deps();
  d.snapshots = &snapshots;
  Frame f = New(std::move(d));
  ASSERT_TRUE(f.warm);
  const std::vector<std::string> warmed = db::testing::statements_of(*pool_, ctx_, [&] {
    auto st = f.warm(ctx_);
    EXPECT_TRUE(st.has_value()) << st.error().message();
  });
  const std::set<std::string> warmed_set(warmed.begin(), warmed.end());
  for (const auto& [name, token] : {std::pair{"owner", owner_token_}, {"kid", kid_token_}})
    for (const char* target : {"/api/home", "/api/home?arranged=true&emptyRows=true"}) {
      SCOPED_TRACE(std::string(name) + " " + target);
      for (const std::string& sql : db::testing::statements_of(
               *pool_, ctx_, [&] { EXPECT_EQ(get(f, target, token).status, 200); }))
        EXPECT_TRUE(warmed_set.contains(sql) || sql.find("token_hash") != std::string::npos)
            << "a person's first Home runs a statement the warm-up did not: " << sql;
    }
}

// A clock of fake time whose sleeps stand for the time a start-up scan
// writes in: the sleeps numbered in `commit_at` (from 1) each end with a
// commit, as the scan's would.
class ScanningClock final : public Clock {
 public:
  ScanningClock(vc::testing::FakeClock& time, std::function<void()> commit, std::set<int> commit_at)
      : time_(time), commit_(std::move(commit)), commit_at_(std::move(commit_at)) {}
  Time now() override { return time_.now(); }
  std::chrono::steady_clock::time_point steady_now() override { return time_.steady_now(); }
  bool sleep(const Context& ctx, Duration d) override {
    if (!time_.sleep(ctx, d)) return false;
    if (commit_at_.contains(++sleeps_)) {
      commit_();
      last_commit_ = sleeps_;
    }
    return true;
  }
  int sleeps() const { return sleeps_; }
  int last_commit() const { return last_commit_; }

 private:
  vc::testing::FakeClock& time_;
  std::function<void()> commit_;
  std::set<int> commit_at_;
  int sleeps_ = 0;
  int last_commit_ = 0;
};

// A commit through another connection empties the page cache the warm-up
// left Home's pages in, and a start-up scan's commits come after it: once
// the commits stop, the frame warms Home again (each person's too), once
// per burst of writes, and a scan that pauses between its writes is not
// followed by a warm-up at every pause. It stops when someone comes: a
// Home asked for, a sign-in; and after the time kept values stay unasked.
TEST_F(HomeRoutes, HomeIsWarmedAgainOnceCommitsStopUntilSomeoneComes) {
  small_catalogue();
  const auto commit = [&] {
    EXPECT_TRUE(q_->exec(ctx_, "UPDATE movies SET overview = overview || '.' WHERE id = ?", movie_)
                    .has_value());
  };
  struct Case {
    const char* name;
    std::set<int> commit_at;             // the sleeps after which a commit comes
    std::function<void(Frame&)> arrive;  // someone comes after the warm-up
    int warm_ups;                        // how many times Home is warmed again
  };
  std::set<int> pausing;  // a write every other tick, ten of them
  for (int i = 1; i <= 19; i += 2) pausing.insert(i);
  const Case cases[] = {
      {"no commit", {}, nullptr, 0},
      {"one burst of writes", {1, 2, 3, 4}, nullptr, 1},
      {"writes with pauses", pausing, nullptr, 2},
      {"a Home asked for first",
       {1, 2},
       [&](Frame& f) { EXPECT_EQ(get(f, "/api/home", owner_token_).status, 200); },
       0},
      {"a sign-in first",
       {1, 2},
       [&](Frame&) {
         auto g = auth_->create_session(ctx_, kid_, auth::Client{.kind = "device"});
         EXPECT_TRUE(g.has_value());
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    catalogue::CatalogueSnapshots snapshots(*q_, pool_->changes());
    ScanningClock clock(clock_, commit, c.commit_at);
    Deps d = deps();
    d.snapshots = &snapshots;
    d.clock = &clock;
    Frame f = New(std::move(d));
    ASSERT_TRUE(f.warm && f.keep_warm);
    auto st = f.warm(ctx_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    if (c.arrive) c.arrive(f);
    int warm_ups = 0;
    int last_warm_up = 0;
    for (const std::string& sql : db::testing::statements_of(*pool_, ctx_, [&] {
           st = f.keep_warm(ctx_);
           EXPECT_TRUE(st.has_value()) << st.error().message();
         }))
      if (sql.find("ListUsersLastActive") != std::string::npos) {
        ++warm_ups;
        last_warm_up = clock.sleeps();
      }
    EXPECT_EQ(warm_ups, c.warm_ups);
    // Warmed after the last write, not before it; and it kept at it only as
    // long as kept values stay unasked.
    if (warm_ups > 0) {
      EXPECT_GT(last_warm_up, clock.last_commit());
    }
    EXPECT_LE(kHomeWarmTick * clock.sleeps(), catalogue::CatalogueSnapshots::kIdle + kHomeWarmTick);
  }
}

// A library's rows answer for that library alone; an unknown one is 404.
TEST_F(HomeRoutes, LibraryRows) {
  small_catalogue();
  const json::value rows = get_json(fmt::format("/api/libraries/{}/rows", movies_), owner_token_);
  const auto& o = rows.as_object();
  ASSERT_EQ(o.at("recentlyAdded").as_array().size(), 1u);
  EXPECT_EQ(o.at("recentlyAdded").as_array()[0].at("id"), movie_);
  EXPECT_EQ(o.at("recentlyReleased").as_array().size(), 1u);
  EXPECT_TRUE(o.at("recentlyAired").as_array().empty());
  EXPECT_FALSE(o.contains("rows"));
  const json::value tv = get_json(fmt::format("/api/libraries/{}/rows", tv_), owner_token_);
  EXPECT_EQ(tv.at("recentlyAired").as_array().size(), 1u);
  EXPECT_EQ(tv.at("recentlyAdded").as_array()[0].at("subtitle"), "S01E01");
  EXPECT_EQ(get(frame_, "/api/libraries/999/rows", owner_token_).status, 404);
  EXPECT_EQ(get(frame_, "/api/home", "").status, 401);
}

// A limited person's totals count what they may see, the size stays the
// whole server's; an admin seeing as them gets the same and no Continue
// watching of their own.
TEST_F(HomeRoutes, TotalsFollowTheViewersLimits) {
  small_catalogue();
  movie_with_file(movies_, 604, "Hidden");
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_status = 'matched'").has_value());
  limit(kid_, owner_, {604});
  const json::value whole = get_json("/api/home", owner_token_);
  EXPECT_EQ(json::serialize(whole.at("totals")),
            R"({"movies":2,"shows":1,"episodes":1,"files":3,"totalSize":300})");
  const json::value kid = get_json("/api/home", kid_token_);
  EXPECT_EQ(json::serialize(kid.at("totals")),
            R"({"movies":1,"shows":0,"episodes":0,"files":1,"totalSize":300})");
  const json::value as_kid =
      get_json("/api/home", owner_token_, {{"X-View-As", std::to_string(kid_)}});
  EXPECT_EQ(as_kid.at("totals"), kid.at("totals"));
  EXPECT_TRUE(as_kid.at("continueWatching").as_array().empty());
  for (const auto& m : kid.at("recentlyAddedMovies").as_array()) EXPECT_NE(m.at("title"), "Hidden");
}

}  // namespace
}  // namespace vc::api
