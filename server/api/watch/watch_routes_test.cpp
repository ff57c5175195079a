/*
 * Drives the watch routes through the frame's HTTP handler and checks both the JSON that comes
 * back and the rows left in a test database. A request goes from call() or report() through
 * sign-in and the viewer's limits to the route, which writes to the watch-state service and sends
 * its heartbeat to a recording tracker. The fixture must build its services before the frame, and
 * a test that swaps one of them has to build the frame again. One case puts the server's own
 * tracker in the recorder's place, and a derived fixture adds a transcoder to check that reports
 * hold back the pruning of segments. The helper that reads a file's watch state is called
 * directly, without a request.
 */
#include "api/watch/watch_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>

#include "access/service.h"
#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "events/events.h"
#include "hwdevice/hwcaps.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/session.h"
#include "playback/sessions/session_testing.h"
#include "watchstate/service.h"

namespace vc::api {
namespace {

using testing::run;
using testing::Sent;
using testing::TestRequest;

// Play ids here are 16 lowercase hex digits, the form the progress route accepts: TheFailureTable
// has one in capitals and one of two digits refused with 422. A and B are ids that players send,
// while the third is the one the recording tracker hands out on a restart, so seeing it in a reply
// proves that a restart took place.
constexpr std::string_view kPlayA = "00000000000000aa";
constexpr std::string_view kPlayB = "00000000000000ab";
constexpr std::string_view kNewPlay = "00000000000000bb";

// The tracker as the routes see it: live plays with their watched points,
// the plays it stopped, and what it was asked.
class RecordingPlays final : public PlayTracking {
 public:
  // No value means the play is unknown here. A live play may still carry a point of 0, as plays
  // set to {} do, and the route then works the point out from the file, as it does for a play that
  // is not live.
  std::optional<activity::WatchedPoint> watched_at(const std::string& id, int64_t,
                                                   int64_t) const override {
    auto it = live.find(id);
    if (it == live.end()) return std::nullopt;
    return it->second;
  }
  Result<std::optional<activity::Directive>> heartbeat(const Context&, const std::string& id,
                                                       int64_t, int64_t,
                                                       const activity::Beat& beat) override {
    // The beat is noted before its outcome is decided, so a beat for a forgotten play counts too:
    // a report that restarts its play leaves two entries, the first under the old id and the
    // second under the new one.
    beats.emplace_back(id, beat);
    // Stopped plays are looked up before live ones because terminate() takes the id out of live.
    // With the checks the other way round, a player that had been stopped would get kNoSuchPlay,
    // which the route answers by beginning the play again.
    if (auto it = stops.find(id); it != stops.end())
      return std::optional<activity::Directive>({.action = "stop", .message = it->second});
    if (!live.contains(id)) return fail(Error(activity::kNoSuchPlay));
    return directive;
  }
  Result<std::string> restart(const Context&, const PlayRestart& play) override {
    // The request is recorded before the refusal, so a test can tell a restart that was tried and
    // failed (one entry) from one that was never tried (none).
    restarts.push_back(play);
    if (refuse_restart) return fail(Error(ErrorKind::Internal, "insert play: disk full"));
    // The new id must be live by the time this returns, since the route sends the same beat to it
    // next. Its point is left at 0, and the point the route worked out is read from restarts
    // instead.
    live[std::string(kNewPlay)] = {};
    return std::string(kNewPlay);
  }
  std::optional<std::string> stopped(std::string_view id) const override {
    auto it = stops.find(std::string(id));
    if (it == stops.end()) return std::nullopt;
    return it->second;
  }
  Status known(const std::string& id, int64_t, int64_t) const override {
    if (!live.contains(id)) return fail(Error(activity::kNoSuchPlay));
    return ok();
  }
  Status terminate(const Context&, const std::string& id, std::string message) override {
    // Erasing doubles as the check, so a second call for the same id fails and adds nothing to
    // terminated. On success the id moves from live to stops, which is where stopped() and
    // heartbeat() find the message for later reports.
    if (live.erase(id) == 0) return fail(Error(activity::kNoSuchPlay));
    terminated.push_back(id);
    stops[id] = std::move(message);
    return ok();
  }

  std::map<std::string, activity::WatchedPoint> live;
  std::map<std::string, std::string> stops;
  // Handed to whichever live play beats next and not cleared afterwards. Left empty, a heartbeat
  // succeeds with nothing for the player to do.
  std::optional<activity::Directive> directive;
  bool refuse_restart = false;
  std::vector<std::pair<std::string, activity::Beat>> beats;
  std::vector<PlayRestart> restarts;
  std::vector<std::string> terminated;
};

// The frame over the real sign-in, limits and watch-state services: ana
// without limits, kid limited to titles for teens; a movie library.
class WatchRoutes : public testing::SignedInFrame {
 protected:
  // The order matters: the base sets up the database, clock and sign-in first, the log capture
  // comes before the frame, and the limits come last because saving them needs the ids of both
  // accounts, the kid's as the one limited and ana's as the admin who sets them.
  void SetUp() override {
    SignedInFrame::SetUp();
    logs_.emplace();
    watch_ = std::make_unique<watchstate::Service>(
        *q_, watchstate::ServiceOptions{.bus = &bus_, .clock = &clock_});
    build_frame();
    ana_ = account("ana", true);
    kid_ = account("kid", false);
    lib_ = library("movie", "/movies");
    access::Limits teens;
    teens.rating_band = "teens";
    ASSERT_TRUE(limits_->save(ctx_, kid_, ana_, teens, 0).has_value());
  }

  // Over the test's watch state, or the one given.
  void build_frame(watchstate::Service* watch = nullptr) {
    // May be called again within a test: the new frame replaces the old one and takes up whatever
    // watch_, plays_ and manager_ hold at that moment. A manager made afterwards is not seen until
    // the next call.
    Deps d = deps();
    d.bus = &bus_;
    d.watch = watch != nullptr ? watch : watch_.get();
    d.plays = plays_;
    d.playback = manager_ ? *manager_ : transcoder_off();
    frame_ = New(std::move(d));
  }

  int64_t account(std::string_view name, bool admin) {
    auto u = auth_->create_user(ctx_, name, "correct horse battery", admin);
    EXPECT_TRUE(u.has_value()) << u.error().message();
    auto g = auth_->create_session(ctx_, u->id, auth::Client{.kind = "device"});
    EXPECT_TRUE(g.has_value());
    // Puts the session's last use at the test clock's present time. The row is found by the
    // SHA-256 of the token, since the table holds the hash, and the plain token is kept in tokens_
    // for call() to send.
    EXPECT_TRUE(q_->exec(ctx_, "UPDATE sessions SET last_seen_at = ? WHERE token_hash = ?",
                         db::format_time(clock_.now()), crypto::sha256_hex(g->token))
                    .has_value());
    tokens_[u->id] = g->token;
    return u->id;
  }

  // A movie with one file of the given probed length (absent: unknown).
  struct Title {
    int64_t movie = 0;
    int64_t file = 0;
  };
  // Each call takes a fresh number from next_, so titles and paths never collide and a case in a
  // table starts without marks or segments from the one before. An absent length is written as
  // NULL. The default rating suits tests that only need a visible movie; "R" makes one that the
  // kid's limits hide.
  Title title(std::optional<int64_t> length_ms = 3'600'000, std::string_view rating = "PG") {
    const int64_t n = next_++;
    const int64_t m = movie(lib_, n, fmt::format("Movie {}", n)).id;
    const int64_t f = file(lib_, fmt::format("/movies/{}.mkv", n)).id;
    link_movie(f, m);
    EXPECT_TRUE(q_->exec(ctx_, "UPDATE media_files SET duration_ms = ? WHERE id = ?", length_ms, f)
                    .has_value());
    EXPECT_TRUE(
        q_->exec(ctx_, "UPDATE movies SET content_rating = ? WHERE id = ?", rating, m).has_value());
    return {m, f};
  }

  // A person of 0 sends no Authorization header, which is how the cases without a sign-in are
  // made. The User-Agent is fixed because HeartbeatsOfPlaysTheTrackerForgot expects to find that
  // exact text in the restarted play.
  Sent call(int64_t who, std::string method, std::string target, std::string body = "") {
    TestRequest r{.method = std::move(method), .target = std::move(target), .body = body};
    if (who != 0) r.headers.emplace_back("Authorization", "Bearer " + tokens_[who]);
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("User-Agent", "Mozilla/5.0 (Macintosh) Firefox/120.0");
    return run(frame_.router->handler(), r);
  }
  Sent report(int64_t who, int64_t file, std::string body) {
    return call(who, "PUT", fmt::format("/api/files/{}/progress", file), std::move(body));
  }
  // A read that fails gives nothing, just like a row that is not there, so a test expecting no row
  // cannot tell the two apart by this alone.
  std::optional<db::WatchState> stored(int64_t who, std::string_view type, int64_t id) {
    auto s = q_->get_watch_state(ctx_, who, type, id);
    if (!s) return std::nullopt;
    return *s;
  }
  // Falls back to the whole body when there is no detail member, so a failed comparison prints
  // what the server really sent.
  static std::string detail(const Sent& s) {
    const auto j = s.json();
    return j.is_object() && j.as_object().contains("detail")
               ? std::string(j.as_object().at("detail").as_string())
               : s.body;
  }

  // Made once the server has started (which installs its own process-wide
  // logger) and before the frame, which keeps the logger it finds.
  std::optional<testing::LogCapture> logs_;
  // Members are destroyed in reverse order of declaration, so the frame goes first and the
  // tracker, the watch service and the bus it points to go after it. Keep frame_ below whatever it
  // refers to.
  events::Bus bus_;
  std::unique_ptr<watchstate::Service> watch_;
  // The frame shares this object. Tests clear it by assigning to *plays_, never by pointing plays_
  // at a new one, because the frame would go on using the old one.
  std::shared_ptr<RecordingPlays> plays_ = std::make_shared<RecordingPlays>();
  // transcoder_off unless a test makes one.
  std::unique_ptr<playback::Manager> manager_;
  Frame frame_;
  std::map<int64_t, std::string> tokens_;
  int64_t ana_ = 0, kid_ = 0, lib_ = 0, next_ = 1;
};

// Rows come in pairs on either side of a limit. Of a 3,600,000 ms file, 92 % is 3,312,000 ms, so a
// report there completes and one at 3,311,999 does not.
TEST_F(WatchRoutes, TheWatchedPointTable) {
  struct Case {
    const char* name;
    std::optional<int64_t> file_length;
    std::string body;  // {} filled with the position and what else the case sends
    int64_t position;
    std::optional<int64_t> credits_at;            // a final credits block
    std::optional<activity::WatchedPoint> track;  // the tracker's point for kPlayA
    bool completed;
  };
  // Credits count only when they start before the 92 % mark: those at 3,480,000 leave the point at
  // 3,312,000, or 55:12. In the tracked rows a length of 3,602,000 lies exactly 2,000 from the
  // tracker's 3,600,000, so its point of 1,000,000 is used; at 3,602,001 it is dropped, the
  // credits at 3,000,000 decide, and the same position falls short.
  const Case cases[] = {
      {"92 % of 60 minutes", 3'600'000, R"("durationMs":3600000)", 3'312'000, {}, {}, true},
      {"one ms short of it", 3'600'000, R"("durationMs":3600000)", 3'311'999, {}, {}, false},
      {"the probed length when none is sent", 3'600'000, "", 3'312'000, {}, {}, true},
      {"unknown length: never watched", std::nullopt, "", 99'999'999, {}, {}, false},
      {"final credits at 50 of 60 minutes",
       3'600'000,
       R"("durationMs":3600000)",
       3'000'000,
       3'000'000,
       {},
       true},
      {"just before the credits",
       3'600'000,
       R"("durationMs":3600000)",
       2'999'999,
       3'000'000,
       {},
       false},
      {"credits at 58 minutes: 55:12",
       3'600'000,
       R"("durationMs":3600000)",
       3'312'000,
       3'480'000,
       {},
       true},
      {"the tracked point for a length 2,000 ms away", 3'600'000,
       R"("durationMs":3602000,"playId":"00000000000000aa","state":"paused")", 1'000'000, 3'000'000,
       activity::WatchedPoint{1'000'000, 3'600'000}, true},
      {"2,001 ms away the segments decide", 3'600'000,
       R"("durationMs":3602001,"playId":"00000000000000aa","state":"paused")", 1'000'000, 3'000'000,
       activity::WatchedPoint{1'000'000, 3'600'000}, false},
      {"a tracked point of 0 is unknown", 3'600'000,
       R"("durationMs":3600000,"playId":"00000000000000aa","state":"paused")", 3'000'000, 3'000'000,
       activity::WatchedPoint{0, 3'600'000}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Title t = title(c.file_length);
    if (c.credits_at) {
      ASSERT_TRUE(
          q_->insert_segment(ctx_, t.file, "credits", *c.credits_at, std::nullopt, 1, "manual", 1.0)
              .has_value());
    }
    plays_->live.clear();
    // The play is made live only for rows that have a tracked point, and those rows are also the
    // ones whose body names kPlayA. The others send no play id, so no heartbeat or restart plays a
    // part in their result.
    if (c.track) plays_->live[std::string(kPlayA)] = *c.track;
    // The doubled brace is fmt's escape for a single one. The closing brace is added last because
    // a row's own members are optional, and with none of them the comma has to be left out too.
    std::string body = fmt::format(R"({{"positionMs":{})", c.position);
    if (!c.body.empty()) body += "," + c.body;
    body += "}";
    Sent s = report(ana_, t.file, body);
    ASSERT_EQ(s.status, 200) << s.body;
    const json::value doc = s.json();
    const auto& j = doc.as_object();
    EXPECT_EQ(j.at("completed").as_bool(), c.completed);
    // A completed title is stored and answered with position 0, so that playing it again starts
    // from the beginning. An unfinished one keeps the reported position to the millisecond.
    const int64_t want_position = c.completed ? 0 : c.position;
    EXPECT_EQ(j.at("positionMs").as_int64(), want_position);
    EXPECT_EQ(j.at("fileId").as_int64(), t.file);
    auto row = stored(ana_, "movie", t.movie);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->position_ms, want_position);
    EXPECT_EQ(row->completed, c.completed ? 1 : 0);
    EXPECT_EQ(row->media_file_id, t.file);
  }
}

// Where two sources stored credits over the same stretch, the watched point
// comes from the one players are shown (an admin's over the chapters'), for
// a report and for a forgotten play begun again alike.
TEST_F(WatchRoutes, TheCreditsPlayersAreShownDecideTheWatchedPoint) {
  struct Case {
    const char* name;
    int64_t position;
    const char* state;  // nullptr: a report without a play
    bool completed;
  };
  // 3,299,999 is well past the chapters' credits at 3,000,000 and one short of the admin's at
  // 3,300,000, so it completes only if the wrong block was chosen. Both blocks lie before the 92 %
  // mark of 3,312,000, so that fallback cannot decide a row.
  const Case cases[] = {
      {"the chapters' credits are passed over", 3'299'999, nullptr, false},
      {"the admin's credits complete", 3'300'000, nullptr, true},
      {"a restarted play's point is the admin's", 1'000'000, "playing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Title t = title();
    ASSERT_TRUE(
        q_->insert_segment(ctx_, t.file, "credits", 3'000'000, std::nullopt, 1, "chapter", 1.0)
            .has_value());
    ASSERT_TRUE(
        q_->insert_segment(ctx_, t.file, "credits", 3'300'000, std::nullopt, 1, "manual", 1.0)
            .has_value());
    *plays_ = RecordingPlays{};
    std::string body = fmt::format(R"({{"positionMs":{},"durationMs":3600000)", c.position);
    if (c.state) body += fmt::format(R"(,"playId":"{}","state":"{}")", kPlayA, c.state);
    body += "}";
    const Sent s = report(ana_, t.file, body);
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.json().as_object().at("completed").as_bool(), c.completed);
    // The restarted play stands at 1,000,000, far from either block, so completed says nothing
    // about which was used. The point handed to the tracker does.
    if (c.state) {
      ASSERT_EQ(plays_->restarts.size(), 1u);
      EXPECT_EQ(plays_->restarts[0].watched_at_ms, 3'300'000);
    }
  }
}

TEST_F(WatchRoutes, ATrailerIsAnsweredAndNeverStored) {
  const Title t = title();
  const int64_t trailer = file(lib_, "/movies/trailer.mkv").id;
  ASSERT_TRUE(q_->set_media_file_extra(ctx_, "trailer", trailer).has_value());
  ASSERT_TRUE(q_->set_media_file_extra_of(ctx_, t.movie, trailer).has_value());
  // The second body is at 119,000 of 120,000 ms, past 92 %, and names a play the tracker does not
  // know, yet it must neither complete nor store anything. The reply still echoes the length but
  // has no fileId.
  for (const char* body :
       {R"({"positionMs":90000,"durationMs":120000})",
        R"({"positionMs":119000,"durationMs":120000,"playId":"00000000000000aa"})"}) {
    SCOPED_TRACE(body);
    Sent s = report(ana_, trailer, body);
    ASSERT_EQ(s.status, 200) << s.body;
    const json::value doc = s.json();
    const auto& j = doc.as_object();
    EXPECT_FALSE(j.at("completed").as_bool());
    EXPECT_EQ(j.at("durationMs").as_int64(), 120000);
    EXPECT_FALSE(j.contains("fileId"));
  }
  EXPECT_FALSE(stored(ana_, "movie", t.movie).has_value());
  // Counts the whole table, so a row written under some other type or id than the movie's would
  // show up as well.
  auto n = q_->query_one<int64_t>(ctx_, "SELECT COUNT(*) FROM watch_state");
  EXPECT_EQ(*n, 0);
}

TEST_F(WatchRoutes, HeartbeatsOfPlaysTheTrackerForgot) {
  struct Case {
    const char* name;
    const char* state;  // nullptr: none sent
    bool refuse_restart;
    bool restarted;
    const char* logged;  // "" none
  };
  // A forgotten play is begun again only while the player still has it open: the states playing,
  // buffering and paused, or none at all. A report that ends the play has nothing to carry on, so
  // the failed heartbeat is just logged. In no row does the tracker's trouble change the 200
  // status.
  const Case cases[] = {
      {"playing: a new play carries on", "playing", false, true, ""},
      {"no state counts as playing", nullptr, false, true, ""},
      {"buffering", "buffering", false, true, ""},
      {"paused", "paused", false, true, ""},
      {"stopped: only logged", "stopped", false, false, "could not record heartbeat"},
      {"closed: only logged", "closed", false, false, "could not record heartbeat"},
      {"the restart fails", "playing", true, false, "could not restart play"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Title t = title();
    ASSERT_TRUE(
        q_->insert_segment(ctx_, t.file, "credits", 3'000'000, std::nullopt, 1, "manual", 1.0)
            .has_value());
    *plays_ = RecordingPlays{};
    plays_->refuse_restart = c.refuse_restart;
    // The capture gathers lines from all the rows, and several rows expect the same message, so
    // the count from before the report is needed to show that this report added exactly one.
    const size_t logged_before = c.logged[0] ? logs_->with_message(c.logged).size() : 0;
    std::string body = R"({"positionMs":600000,"durationMs":3600000,"playId":"00000000000000aa")";
    if (c.state) body += fmt::format(R"(,"state":"{}")", c.state);
    body += "}";
    Sent s = report(ana_, t.file, body);
    ASSERT_EQ(s.status, 200) << s.body;
    const json::value doc = s.json();
    const auto& j = doc.as_object();
    if (c.restarted) {
      EXPECT_EQ(j.at("playId").as_string(), kNewPlay);
      ASSERT_EQ(plays_->restarts.size(), 1u);
      const PlayRestart& r = plays_->restarts[0];
      EXPECT_EQ(r.previous_id, kPlayA);
      EXPECT_EQ(r.position_ms, 600000);
      // The credits at 3,000,000 come before the 92 % mark of 3,312,000, so this value can only be
      // taken from the segment.
      EXPECT_EQ(r.watched_at_ms, 3'000'000) << "from the file's credits";
      EXPECT_EQ(r.user_id, ana_);
      EXPECT_EQ(r.user_agent, "Mozilla/5.0 (Macintosh) Firefox/120.0");
      EXPECT_EQ(r.file.id, t.file);
      // The same beat went to the new play.
      ASSERT_EQ(plays_->beats.size(), 2u);
      EXPECT_EQ(plays_->beats[1].first, kNewPlay);
      EXPECT_EQ(plays_->beats[1].second.position_ms, 600000);
    } else {
      EXPECT_FALSE(j.contains("playId"));
      // The refused row shows one attempt because the recorder notes the request before failing
      // it. The rows for stopped and closed show none, as the route does not ask.
      EXPECT_EQ(plays_->restarts.size(), c.refuse_restart ? 1u : 0u);
    }
    if (c.logged[0]) {
      auto lines = logs_->with_message(c.logged);
      ASSERT_EQ(lines.size(), logged_before + 1);
      EXPECT_EQ(lines.back().attr("play"), kPlayA);
    }
    // The watch state is stored whatever became of the heartbeat.
    auto row = stored(ana_, "movie", t.movie);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->position_ms, 600000);
  }
}

TEST_F(WatchRoutes, TheTrackersDirectiveAndBeatPassThrough) {
  const Title t = title();
  // An empty point stands for a live play whose watched point is not known, which is enough for
  // the heartbeat to be accepted and to return the directive.
  plays_->live[std::string(kPlayA)] = {};
  plays_->directive = activity::Directive{.action = "quality", .quality = "720", .generation = 3};
  // Neighbouring string literals join into one JSON body. It leaves out state and the stall count
  // on purpose: the beat below must then carry "playing" and -1, so that no count stays distinct
  // from a count of 0.
  Sent s = report(ana_, t.file,
                  R"({"positionMs":1000,"playId":"00000000000000aa","renditionHeight":720,)"
                  R"("throughputBps":5000000,"throughputAgeMs":300,"switchGeneration":2})");
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(json::serialize(s.json().as_object().at("directive")),
            R"({"action":"quality","quality":"720","generation":3})");
  ASSERT_EQ(plays_->beats.size(), 1u);
  const activity::Beat& b = plays_->beats[0].second;
  EXPECT_EQ(b.state, "playing");
  EXPECT_EQ(b.rendition_height, 720);
  EXPECT_EQ(b.throughput_bps, 5000000);
  EXPECT_EQ(b.throughput_age_ms, 300);
  EXPECT_EQ(b.stalls, -1) << "not counted";
  EXPECT_EQ(b.switch_generation, 2u);
  EXPECT_TRUE(plays_->restarts.empty());
}

// The kid may not see an R title, but its player may already be running. A live play is told to
// stop through the directive of a 200 reply, which a player acts on, where a bare 404 would only
// look like a failed report.
TEST_F(WatchRoutes, AHiddenFileStopsItsPlayOnceThenRepeatsTheStopThenIsMissing) {
  const Title r = title(3'600'000, "R");
  plays_->live[std::string(kPlayA)] = {};
  const std::string body = R"({"positionMs":5000,"playId":"00000000000000aa"})";
  // Compared with the serialised directive as a whole, so the order of its members matters and an
  // extra one such as quality or generation would fail the test.
  const std::string stop = R"({"action":"stop","message":"This title isn't available any more."})";

  Sent first = report(kid_, r.file, body);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::serialize(first.json().as_object().at("directive")), stop);
  // The reply gives 0, not the 5,000 that was sent, since nothing is stored for a hidden title.
  EXPECT_EQ(first.json().as_object().at("positionMs").as_int64(), 0);
  EXPECT_EQ(plays_->terminated, std::vector<std::string>{std::string(kPlayA)});

  // The first report moved the play from live to stops, so this answer comes from the tracker's
  // memory of the stop. A player that missed the first reply still gets the message, and the play
  // is not ended twice.
  Sent again = report(kid_, r.file, body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::serialize(again.json().as_object().at("directive")), stop);
  EXPECT_EQ(plays_->terminated.size(), 1u) << "stopped once";

  Sent without = report(kid_, r.file, R"({"positionMs":5000})");
  EXPECT_EQ(without.status, 404);
  EXPECT_EQ(detail(without), "file not found");
  // Play B is neither live nor stopped, so naming it earns no directive and the file is as missing
  // as it is without a play.
  Sent other_play = report(kid_, r.file, R"({"positionMs":5000,"playId":"00000000000000ab"})");
  EXPECT_EQ(other_play.status, 404);
  EXPECT_FALSE(stored(kid_, "movie", r.movie).has_value());
  EXPECT_TRUE(plays_->beats.empty()) << "a hidden file's report is no heartbeat";
}

TEST_F(WatchRoutes, TheFailureTable) {
  const Title pg = title(), r = title(3'600'000, "R");
  const int64_t loose = file(lib_, "/movies/loose.mkv").id;  // matched to nothing
  const int64_t tv = library("tv", "/tv");
  // The qualifier is needed because the new variable is already in scope inside its own
  // initialiser, so a plain show(...) would name the variable and not the fixture's method.
  const auto show = this->show(tv, 900, "Show");
  const auto s1 = season(show.id, 1);
  const int64_t ep = episode(s1, 1).id;
  // Gives the kid a row on the hidden movie before the table runs. Unwatching and hiding it both
  // answer 204, so only this row, still at 1,234 and not hidden at the end, shows that they did
  // nothing.
  watch(kid_, "movie", r.movie, false, 1234);
  struct Case {
    const char* name;
    int64_t who;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string detail;  // "" not checked
  };
  const std::string pg_file = fmt::format("/api/files/{}/progress", pg.file);
  // The status tells the causes apart: 422 for input that breaks a field's rule, 404 for what is
  // missing or hidden, with the same words for both so that a hidden title is not given away, and
  // 409 for a file that exists but has no title to store progress on.
  const Case cases[] = {
      {"not signed in", 0, "PUT", pg_file, R"({"positionMs":1})", 401, "sign in required"},
      {"a missing file", ana_, "PUT", "/api/files/999/progress", R"({"positionMs":1})", 404,
       "file not found"},
      {"a file matched to nothing", ana_, "PUT", fmt::format("/api/files/{}/progress", loose),
       R"({"positionMs":1})", 409, "file is not matched to a movie or episode yet"},
      {"a negative position", ana_, "PUT", pg_file, R"({"positionMs":-1})", 422, ""},
      // Numbers no whole number of 64 bits holds are refused, not cast.
      {"a position past any double's int64", ana_, "PUT", pg_file, R"({"positionMs":1.7e308})", 422,
       "validation failed"},
      {"a position of 2^64", ana_, "PUT", pg_file, R"({"positionMs":18446744073709551616})", 422,
       "validation failed"},
      {"a position of 2^63", ana_, "PUT", pg_file, R"({"positionMs":9223372036854775808.0})", 422,
       "validation failed"},
      {"a length far below zero", ana_, "PUT", pg_file, R"({"positionMs":1,"durationMs":-1.7e308})",
       422, "validation failed"},
      {"a play id in capitals", ana_, "PUT", pg_file,
       R"({"positionMs":1,"playId":"00000000000000AA"})", 422, "validation failed"},
      {"a short play id", ana_, "PUT", pg_file, R"({"positionMs":1,"playId":"aa"})", 422, ""},
      {"an unknown state", ana_, "PUT", pg_file, R"({"positionMs":1,"state":"rewinding"})", 422,
       ""},
      {"a type that is not movie or episode", ana_, "POST", "/api/watch/show/1/watched", "", 422,
       ""},
      {"marking a missing movie", ana_, "POST", "/api/watch/movie/999/watched", "", 404,
       "movie not found"},
      {"marking a missing episode", ana_, "POST", "/api/watch/episode/999/watched", "", 404,
       "episode not found"},
      {"marking a movie hidden from the viewer", kid_, "POST",
       fmt::format("/api/watch/movie/{}/watched", r.movie), "", 404, "movie not found"},
      {"unwatching it does nothing", kid_, "DELETE",
       fmt::format("/api/watch/movie/{}/watched", r.movie), "", 204, ""},
      {"hiding it does nothing", kid_, "PUT", fmt::format("/api/watch/movie/{}/hidden", r.movie),
       "", 204, ""},
      {"a season past the last", ana_, "POST",
       fmt::format("/api/shows/{}/seasons/3/watched", show.id), "", 404, "season not found"},
      {"a season of a show hidden from the viewer", kid_, "POST",
       fmt::format("/api/shows/{}/seasons/1/watched", show.id), "", 404, "season not found"},
      {"a missing show", ana_, "POST", "/api/shows/999/watched", "", 404, "show not found"},
      {"a show hidden from the viewer", kid_, "DELETE",
       fmt::format("/api/shows/{}/watched", show.id), "", 404, "show not found"},
  };
  // The rows share one database and run in order, so a new row must not leave changes behind that
  // a later one or the checks after the loop would trip over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = call(c.who, c.method, c.target, c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail);
    }
  }
  // The refused and the ignored changes left everything as it was.
  auto kept = stored(kid_, "movie", r.movie);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->position_ms, 1234);
  EXPECT_FALSE(kept->hidden_at.has_value());
  EXPECT_FALSE(stored(ana_, "episode", ep).has_value());
  EXPECT_FALSE(q_->get_watch_guard(ctx_, kid_, "movie", r.movie).has_value());
}

TEST_F(WatchRoutes, MarksReachTheStore) {
  const Title t = title();
  const int64_t tv = library("tv", "/tv");
  const auto show = this->show(tv, 900, "Show");
  const auto s1 = season(show.id, 1);
  const int64_t e1 = episode(s1, 1, "", "2026-01-01").id, e2 = episode(s1, 2, "", "2026-01-08").id;
  // Asks for a row that is also completed, since a title that is merely partway has a row too.
  auto is_watched = [&](std::string_view type, int64_t id) {
    auto s = stored(ana_, type, id);
    return s && s->completed == 1;
  };
  EXPECT_EQ(call(ana_, "POST", fmt::format("/api/watch/movie/{}/watched", t.movie)).status, 204);
  EXPECT_TRUE(is_watched("movie", t.movie));
  // Hiding and showing again change only hidden_at and keep the row, whereas unwatching removes
  // the row altogether. The checks that read through stored() with an arrow rely on the row still
  // being there.
  EXPECT_EQ(call(ana_, "PUT", fmt::format("/api/watch/movie/{}/hidden", t.movie)).status, 204);
  EXPECT_TRUE(stored(ana_, "movie", t.movie)->hidden_at.has_value());
  EXPECT_EQ(call(ana_, "DELETE", fmt::format("/api/watch/movie/{}/hidden", t.movie)).status, 204);
  EXPECT_FALSE(stored(ana_, "movie", t.movie)->hidden_at.has_value());
  EXPECT_EQ(call(ana_, "DELETE", fmt::format("/api/watch/movie/{}/watched", t.movie)).status, 204);
  EXPECT_FALSE(stored(ana_, "movie", t.movie).has_value());

  EXPECT_EQ(call(ana_, "POST", fmt::format("/api/shows/{}/seasons/1/watched", show.id)).status,
            204);
  EXPECT_TRUE(is_watched("episode", e1) && is_watched("episode", e2));
  // The season and show routes are crossed on purpose: marks set through the season are cleared
  // through the show and the other way round, which shows that both work on the same episode rows.
  EXPECT_EQ(call(ana_, "DELETE", fmt::format("/api/shows/{}/watched", show.id)).status, 204);
  EXPECT_FALSE(stored(ana_, "episode", e1).has_value());
  EXPECT_EQ(call(ana_, "POST", fmt::format("/api/shows/{}/watched", show.id)).status, 204);
  EXPECT_TRUE(is_watched("episode", e1) && is_watched("episode", e2));
  EXPECT_EQ(call(ana_, "DELETE", fmt::format("/api/shows/{}/seasons/1/watched", show.id)).status,
            204);
  EXPECT_FALSE(stored(ana_, "episode", e2).has_value());
}

// The watch state a set without a database holds fails every change (the
// server, not the request, is at fault) and stores nothing.
TEST_F(WatchRoutes, TheStandInWatchStateFailsEveryChange) {
  const Title t = title();
  // Replaces the frame made in SetUp with one whose watch service refuses changes. The database
  // behind q_ still works, so the last check would find a row if one had been written.
  build_frame(&no_watch_state());
  const std::string movie = fmt::format("/api/watch/movie/{}", t.movie);
  const struct {
    std::string method, target, body;
  } changes[] = {
      {"POST", movie + "/watched", ""},
      {"DELETE", movie + "/watched", ""},
      {"PUT", movie + "/hidden", ""},
      {"PUT", fmt::format("/api/files/{}/progress", t.file), R"({"positionMs":1})"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_GE(call(ana_, c.method, c.target, c.body).status, 500);
  }
  EXPECT_FALSE(stored(ana_, "movie", t.movie).has_value());
}

// Two devices of one person on one title: each report is its own change,
// and the last to commit decides, even a paused device's after the other
// finished.
TEST_F(WatchRoutes, TwoDevicesInterleavedTheLastReportDecides) {
  const Title t = title();
  plays_->live[std::string(kPlayA)] = {};
  plays_->live[std::string(kPlayB)] = {};
  // Reads the store's revision counter. Comparing it with its value at the start, not with a fixed
  // number, keeps the test free of whatever the setup itself counted.
  auto rev = [&] { return *q_->query_one<int64_t>(ctx_, "SELECT last FROM watch_revision"); };
  const int64_t start = rev();
  struct Step {
    std::string body;
    int64_t position;
    bool completed;
  };
  // Of 3,600,000 ms the point is 3,312,000, so B's 3,400,000 completes the title and sets the
  // position to 0. A's later 610,000 then undoes the completion, though it is behind what B
  // reported: progress is not merged by taking the furthest.
  const Step steps[] = {
      {R"({"positionMs":600000,"durationMs":3600000,"playId":"00000000000000aa"})", 600000, false},
      {R"({"positionMs":3400000,"durationMs":3600000,"playId":"00000000000000ab"})", 0, true},
      {R"({"positionMs":610000,"durationMs":3600000,"playId":"00000000000000aa","state":"paused"})",
       610000, false},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    ASSERT_EQ(report(ana_, t.file, step.body).status, 200);
    auto row = stored(ana_, "movie", t.movie);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->position_ms, step.position);
    EXPECT_EQ(row->completed, step.completed ? 1 : 0);
    EXPECT_EQ(rev(), start + ++n) << "one revision per report";
  }
}

}  // namespace
}  // namespace vc::api

namespace vc::api {
namespace {

// The same route over the server's own tracker: a play it never knew is
// begun again, recorded, and known from then on.
TEST_F(WatchRoutes, TheRealTrackerBeginsAForgottenPlayAgain) {
  activity::Tracker tracker(
      activity::TrackerOptions{.queries = *q_, .bus = &bus_, .clock = &clock_});
  // Built by hand because build_frame() would put the recording tracker back. The tracker is given
  // twice, as the activity service and wrapped as what the progress route reports to.
  Deps d = deps();
  d.watch = watch_.get();
  d.activity = &tracker;
  d.plays = tracker_plays(tracker, *q_, log::default_logger());
  frame_ = New(std::move(d));

  const Title t = title();
  Sent first = report(ana_, t.file,
                      R"({"positionMs":600000,"durationMs":3600000,"playId":"00000000000000aa",)"
                      R"("state":"playing"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const json::value doc = first.json();
  const std::string id(doc.as_object().at("playId").as_string());
  EXPECT_NE(id, kPlayA);
  EXPECT_EQ(id.size(), 16u);
  // One row only: the play begun again is recorded under its new id, and the id the player sent
  // leaves no row of its own.
  auto rows = q_->query_all<std::string>(ctx_, "SELECT public_id FROM plays");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(*rows, std::vector<std::string>{id});
  EXPECT_EQ(stored(ana_, "movie", t.movie)->position_ms, 600000);

  Sent next =
      report(ana_, t.file,
             fmt::format(R"({{"positionMs":610000,"durationMs":3600000,"playId":"{}"}})", id));
  ASSERT_EQ(next.status, 200) << next.body;
  // The reply names a play only when the player has to switch to another id. This report used the
  // id from the first reply, so it has nothing to change.
  EXPECT_FALSE(next.json().as_object().contains("playId")) << "the play is known now";
  EXPECT_TRUE(tracker.known(id, ana_, t.file).has_value());
}

// Where a player resumes: the first item the file plays as, for the person
// asking; a trailer has no state and a read failure is logged, not failed.
TEST_F(WatchRoutes, TheWatchStateOfAFileIsItsFirstItemsForThatPerson) {
  const Title film = title();
  const int64_t trailer = file(lib_, "/movies/trailer.mkv").id;
  ASSERT_TRUE(q_->set_media_file_extra(ctx_, "trailer", trailer).has_value());
  const int64_t tv = library("tv", "/tv");
  const db::Season s1 = season(show(tv, 900, "Show").id, 1);
  const int64_t e1 = episode(s1, 1).id, e2 = episode(s1, 2).id;
  const int64_t double_episode = file(tv, "/tv/Show/S01E01-E02.mkv").id;
  link_episode(e1, double_episode);
  link_episode(e2, double_episode);
  const int64_t unlinked = file(tv, "/tv/Show/S01E09.mkv").id;

  watch(ana_, "movie", film.movie, false, 700'000);
  watch(kid_, "movie", film.movie, true);
  // The second episode's state is stored first, so a lookup that took the first row it found would
  // answer 400,000. The expected 100,000 follows the order of the episodes in the file.
  watch(ana_, "episode", e2, false, 400'000);
  watch(ana_, "episode", e1, false, 100'000);
  watch(ana_, "movie", trailer, false, 5'000);  // a row a trailer never plays as

  struct Case {
    const char* name;
    int64_t person;
    int64_t file;
    std::optional<int64_t> position;  // none: no state
    bool completed = false;
  };
  const Case cases[] = {
      {"a movie's file", ana_, film.file, 700'000},
      {"someone else's state of it", kid_, film.file, 0, true},
      {"two episodes in one file: the first", ana_, double_episode, 100'000},
      {"nobody's state", kid_, double_episode, std::nullopt},
      {"a trailer plays as nothing", ana_, trailer, std::nullopt},
      {"a file linked to nothing", ana_, unlinked, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = q_->get_media_file(ctx_, c.file);
    ASSERT_TRUE(f.has_value());
    auto got = watch_for_file(ctx_, *q_, c.person, *f, log::default_logger());
    // Whether there is a state at all is compared before its values, because none and a state at
    // position 0, as the kid's watched movie has, mean different things to a player.
    ASSERT_EQ(got.has_value(), c.position.has_value());
    if (!got) continue;
    EXPECT_EQ(got->position_ms, *c.position);
    EXPECT_EQ(got->completed, c.completed ? 1 : 0);
  }
  // Having no state is an ordinary answer and must not be logged. That also makes the count of one
  // further down belong to the broken read alone.
  EXPECT_TRUE(logs_->with_message("could not read watch state").empty());

  // A state that cannot be read is none, said once in the log with the file.
  ASSERT_TRUE(q_->exec(ctx_, "ALTER TABLE watch_state RENAME TO watch_state_gone").has_value());
  // Only the watch-state table was renamed, so the file record can still be read and the failure
  // arises inside the helper.
  auto f = q_->get_media_file(ctx_, film.file);
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(watch_for_file(ctx_, *q_, ana_, *f, log::default_logger()).has_value());
  auto lines = logs_->with_message("could not read watch state");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].attr("file"), std::to_string(film.file));
  EXPECT_NE(lines[0].attr("err").find("watch_state"), std::string::npos) << lines[0].attr("err");
}

// Segment times by segment number, from every event playlist read so far:
// a playlist lists from its media sequence on, each start the end before.
struct SegmentTimes {
  std::map<int64_t, std::pair<int64_t, int64_t>> at;  // [start, end) in ms

  // Call this after each fetch of the playlist, with the same object. Entries stay in the map
  // after the server has dropped them from the list, and the next playlist takes its first start
  // time from them.
  void read(std::string_view playlist) {
    int64_t number = 0, length = 0;
    std::optional<int64_t> t;
    for (std::string_view line : split(playlist, '\n')) {
      if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
        number = parse_int(line.substr(line.find(':') + 1)).value_or(0);
      } else if (line.starts_with("#EXTINF:")) {
        // The text after the 8 characters of the tag is seconds followed by a comma, where atof
        // stops reading: "4.004," becomes 4,004 ms.
        length = std::llround(std::atof(std::string(line.substr(8)).c_str()) * 1000);
      } else if (line.starts_with("seg")) {
        // Only the first segment listed needs a start from outside. If the list now begins at
        // number 5, its start comes from an earlier read in which 5 followed 4; a number not met
        // before is taken to start at 0, which is right only for the first playlist.
        if (!t) t = at.contains(number) ? at[number].first : 0;
        at[number] = {*t, *t + length};
        *t += length;
        ++number;
      }
    }
  }
};

// An event session of the two-minute clip for ana's play A, pruning what
// lies 8 s behind what was served.
class WatchRoutesWithSessions : public WatchRoutes {
 protected:
  void SetUp() override {
    WatchRoutes::SetUp();
    // The capabilities are set by hand, so the session does not depend on what the machine running
    // the test can encode with.
    hwdevice::Capabilities caps = hwdevice::default_caps("ffmpeg");
    caps.encoders = {"libx264"};
    manager_ = std::make_unique<playback::Manager>(
        "ffmpeg", dir_.path(), std::chrono::seconds(60), 4,
        log::Logger(std::make_shared<vc::testing::LogRecorder>()), caps,
        playback::ManagerOptions{.clock = &clock_,
                                 .resources = {.event_keep_behind = std::chrono::seconds(8),
                                               .free = [](const std::string&) -> Result<uint64_t> {
                                                 // Reports 2^40 bytes free whatever the disk really
                                                 // has, so a nearly full machine cannot affect which
                                                 // segments are kept.
                                                 return uint64_t{1} << 40;
                                               }}});
    // The base built its frame before there was a manager, with the transcoder that holds no
    // sessions. Without this second build the playback routes and the reports would never reach
    // the manager.
    build_frame();
  }
  void TearDown() override {
    // Sessions have to end here, while their directory still exists: dir_ belongs to this class
    // and is destroyed before the base's manager_.
    manager_->stop_all();
    WatchRoutes::TearDown();
  }

  // Both streams are copied, not encoded. The play, user and file ids must match those of the
  // reports, since they are what ties a report to this session.
  playback::Spec remux(int64_t file_id) const {
    playback::Spec s{.file_id = file_id,
                     .play_id = std::string(kPlayA),
                     .user_id = ana_,
                     .path = playback::clip(),
                     .mode = playback::Mode::Remux};
    s.video = {.codec = "h264", .copy = true};
    s.audio = {.index = 0, .copy = true};
    return s;
  }

  vc::testing::TempDir dir_;
};

TEST_F(WatchRoutesWithSessions, AReportKeepsTheEventSegmentsJustBehindTheViewer) {
  // The length is that of the clip, 120,000 ms, so its 92 % point of 110,400 lies far past the
  // positions reported and the title is not completed along the way.
  const Title t = title(120'000);
  auto started = manager_->start(ctx_, remux(t.file));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const playback::Session& session = **started;
  const std::string base = "/api/playback/" + session.id + "/";
  SegmentTimes times;
  // Plays like a player that pauses at 34 s while its buffer fills on:
  // fetches the segments in order through the route, reads the playlist
  // after each and reports a position 4 s behind what it has, until 60 s
  // of the title are served.
  for (int64_t next = 0;; ++next) {
    const Sent list = call(ana_, "GET", base + "index.m3u8");
    ASSERT_EQ(list.status, 200) << list.body;
    times.read(list.body);
    // The playlist may not list the segment just fetched yet. The report is then left out for this
    // round, as the end of that segment is not known.
    if (next > 0 && times.at.contains(next - 1)) {
      const int64_t fetched = times.at[next - 1].second;
      if (fetched >= 60'000) break;
      // With 20,000 ms fetched the report says 16,000; with 50,000 it would say 46,000 and is held
      // at 34,000, the pause. From then on the gap between viewer and fetches keeps growing, which
      // is the situation under test.
      const int64_t at = std::clamp<int64_t>(fetched - 4000, 0, 34'000);
      ASSERT_EQ(
          report(ana_, t.file, fmt::format(R"({{"positionMs":{},"playId":"{}"}})", at, kPlayA))
              .status,
          200);
    }
    // Fetched after the report, so the place of the viewer is already known when serving this
    // segment moves the pruning on.
    const Sent seg = call(ana_, "GET", base + fmt::format("seg{:05d}.m4s", next));
    ASSERT_EQ(seg.status, 200) << next;
  }

  // What lies more than 10 s behind the viewer goes; what lies just behind
  // stays, though it is far behind what was served.
  EXPECT_FALSE(std::filesystem::exists(session.dir + "/seg00000.m4s"));
  int kept = 0;
  for (const auto& [number, span] : times.at) {
    // Looks at segments that overlap the 10 s before the pause, from 24,000 to 34,000. One of
    // [20,000, 24,000) is passed over and one of [24,000, 28,000) is checked. With 60 s served,
    // keeping 8 s behind that alone would reach back only to 52,000, so these survive because of
    // the reports.
    if (span.second <= 24'000 || span.first >= 34'000) continue;
    SCOPED_TRACE(number);
    const std::string name = fmt::format("seg{:05d}.m4s", number);
    ASSERT_TRUE(std::filesystem::exists(session.dir + "/" + name));
    EXPECT_EQ(call(ana_, "GET", base + name).status, 200);
    ++kept;
  }
  // Without a lower bound the loop could pass by finding nothing to check, for instance if the
  // times were read wrongly.
  EXPECT_GE(kept, 2);
}

}  // namespace
}  // namespace vc::api

namespace vc::api {
namespace {

TEST_F(WatchRoutes, ContinueWatchingListsWhatIsPartwayAndNothingWhileSeeingAsSomeone) {
  const Title t = title();
  ASSERT_EQ(report(ana_, t.file, R"({"positionMs":600000})").status, 200);
  const int64_t tv = library("tv", "/tv");
  const auto s1 = season(show(tv, 901, "Show").id, 1);
  const int64_t e1 = episode(s1, 1).id, e2 = episode(s1, 2).id;
  const int64_t f1 = file(tv, "/tv/e1.mkv").id, f2 = file(tv, "/tv/e2.mkv").id;
  link_episode(e1, f1);
  link_episode(e2, f2);
  // Marking the first episode makes the show one the person is watching, so its second episode can
  // be offered. That episode has no state itself, which is why it appears only with nextUp.
  EXPECT_EQ(call(ana_, "POST", fmt::format("/api/watch/episode/{}/watched", e1)).status, 204);

  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<int64_t> files;
  };
  // File ids are compared in order, so the next episode must come before the movie. The last row
  // keeps ana's token and only adds the header: the list is empty then, though her own has two
  // items.
  const Case cases[] = {
      {"partway only", "/api/watch/continue", {}, {t.file}},
      {"with the next episode", "/api/watch/continue?nextUp=true", {}, {f2, t.file}},
      {"seeing as the kid",
       "/api/watch/continue?nextUp=true",
       {{"X-View-As", std::to_string(kid_)}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built here and not through call(), which has no way to add a header.
    TestRequest r{.method = "GET", .target = c.target};
    r.headers.emplace_back("Authorization", "Bearer " + tokens_[ana_]);
    for (const auto& h : c.headers) r.headers.push_back(h);
    const Sent s = run(frame_.router->handler(), r);
    ASSERT_EQ(s.status, 200) << s.body;
    const json::value body = s.json();
    const auto& items = body.as_object().at("items").as_array();
    std::vector<int64_t> files;
    for (const auto& i : items) files.push_back(i.as_object().at("fileId").as_int64());
    EXPECT_EQ(files, c.files);
  }
  EXPECT_EQ(call(0, "GET", "/api/watch/continue").status, 401);
}

}  // namespace
}  // namespace vc::api
