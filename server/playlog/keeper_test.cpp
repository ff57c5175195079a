/*
 * Exercises the keeper against a migrated database, with a fake clock and a fake gateway. Captured
 * lines take the whole path: a logger feeds the queue, a worker runs the writer, and the tests
 * poll the database until the lines are there. Events skip the bus and are handed to activity on
 * the test's own thread, between steps of the clock, so jumps and waits come out to the
 * millisecond. The tests that read or explain a log write its lines straight into the tables. A
 * test that needs its own resolver sets it before start.
 */
#include "playlog/keeper.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

#include "activity/records.h"
#include "base/log_handlers.h"
#include "base/worker.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"

namespace vc::playlog {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class NullWriter final : public io::Writer {
 public:
  Status write(std::string_view) override { return ok(); }
};

// The gateway the AI issue fills, as a recording fake.
class FakeGateway final : public ai::Gateway {
 public:
  // Counts the calls, so a test can tell a refusal made before the gateway from one the gateway
  // gave.
  Result<ai::Key> ready(const Context&, const ai::Person& p, std::string_view feature) override {
    std::lock_guard lock(mu);
    ++readies;
    person = p;
    EXPECT_EQ(feature, "explain");
    if (off) return std::unexpected(ai::failure("off"));
    return key;
  }
  // Returns form as the model's answer whatever the schema asks, so a test can also feed the
  // keeper text that does not read.
  Result<ai::Reply> ask(const Context&, const ai::Person&, std::string_view,
                        const ai::Request& r) override {
    std::lock_guard lock(mu);
    requests.push_back(r);
    return ai::Reply{.form = form, .key = key};
  }
  Result<ai::Status> status(const Context&, const ai::Person&) override { return ai::off_status(); }

  std::mutex mu;
  int readies = 0;
  ai::Person person;
  std::vector<ai::Request> requests;
  bool off = false;
  std::string form;
  ai::Key key{.whose = "server", .provider = "google", .model = "g-1", .model_name = "G One"};
};

class KeeperTest : public db::testing::MigratedDb {
 protected:
  // The worker is joined before the database goes, as run still stores what is queued after its
  // context ends.
  void TearDown() override {
    worker_.join_until(std::chrono::steady_clock::now() + seconds(20));
    MigratedDb::TearDown();
  }

  // No bus is given, so run starts no follower. Flushes go by the steady clock and come every 5 ms
  // while clock_ stands still. Capture is on once the keeper's start returns, so lines logged
  // before the worker gets going wait in the queue.
  void start() {
    keeper_->start(Options{.queries = *q_,
                           .resolve = [this](const std::string& s) { return resolve_(s); },
                           .gateway = gateway_,
                           .log = log_,
                           .clock = &clock_,
                           .batch_every = milliseconds(5)});
    worker_ = Worker::start(Context{}, [k = keeper_.get()](const Context& c) { k->run(c); });
  }

  // A logger at log.level warn that feeds the keeper, as serve installs it.
  log::Logger logger() const {
    auto base = log::new_logger("warn", "text", std::make_shared<NullWriter>());
    return log::Logger(std::make_shared<log::PlayLogHandler>(base.handler(), keeper_));
  }

  std::vector<db::PlayLogLine> stored(std::string_view play) {
    return q_->list_play_log(ctx_, play).value_or(std::vector<db::PlayLogLine>{});
  }
  // Waits for at least n lines and then reads again, so more than n can come back; a test that
  // needs an exact number has to check the size.
  std::vector<db::PlayLogLine> wait_for_lines(std::string_view play, size_t n) {
    EXPECT_TRUE(vc::testing::eventually([&] { return stored(play).size() >= n; }))
        << "lines of " << play;
    return stored(play);
  }
  std::vector<std::string> texts(std::string_view play, size_t n) {
    std::vector<std::string> out;
    for (const auto& l : wait_for_lines(play, n)) out.push_back(l.line);
    return out;
  }

  // The event is about play1 and carries no time: activity reads clock_ when it is called, so a
  // test advances the clock first and sends the event after.
  void event(std::string_view topic, std::string_view state, int64_t pos, std::string reason = "",
             std::string message = "") {
    events::Event ev{.type = std::string(topic),
                     .data = std::make_shared<const json::value>(
                         json::to_value(activity::PlayEvent{.play_id = "play1",
                                                            .user_id = 1,
                                                            .state = std::string(state),
                                                            .position_ms = pos,
                                                            .reason = std::move(reason),
                                                            .message = std::move(message)}))};
    keeper_->activity(ev);
  }

  // A play row with a public id and a file, and its kept lines.
  int64_t play_row(std::string_view public_id, std::string network = "local",
                   bool with_file = true) {
    // The names are chosen for what must not reach the model: the person and the device both hold
    // "Anna" and the path a "Secret Folder", and the explain test looks for them in the request.
    // public_id goes into the person's name, the library and the path, which keeps the rows of one
    // test apart.
    const int64_t user = person(fmt::format("Anna-{}", public_id));
    auto item = q_->query_one<int64_t>(
        ctx_,
        "INSERT INTO history_items (item_type, item_id, title) SELECT 'movie', "
        "coalesce(max(item_id), 0) + 1, 'Heat' FROM history_items RETURNING id");
    std::optional<int64_t> file;
    if (with_file) {
      auto lib = q_->create_library(ctx_, "movie", public_id, fmt::format("/srv/{}", public_id));
      EXPECT_TRUE(lib.has_value()) << lib.error().message();
      file = *q_->query_one<int64_t>(
          ctx_,
          "INSERT INTO media_files (library_id, path, size, mtime, container, probe) VALUES (?, "
          "?, 1, 't', 'matroska', ?) RETURNING id",
          lib->id, fmt::format("/srv/{}/Secret Folder/Heat (1995).mkv", public_id),
          R"({"container":"matroska","durationMs":7200000,"video":[{"codec":"hevc","width":3840,)"
          R"("height":2160,"dvProfile":8}],"audio":[{"codec":"eac3","channels":6}],)"
          R"("subtitles":[{"codec":"hdmv_pgs_subtitle","image":true}]})");
    }
    const int64_t device = *q_->query_one<int64_t>(
        ctx_,
        "INSERT INTO devices (user_id, device_key, name, product, platform) VALUES (?, 'k', "
        "'Living Room TV of Anna', 'VellumCast Web', 'Chrome') RETURNING id",
        user);
    auto id = q_->query_one<int64_t>(
        ctx_,
        "INSERT INTO plays (public_id, user_id, user_name, device_id, media_file_id, "
        "history_item_id, item_type, state, started_at, last_seen_at, mode, network, local_day, "
        "local_hour, local_weekday, reasons) SELECT ?, u.id, u.name, ?, ?, ?, 'movie', "
        "'stopped', '2026-01-02T03:04:05.000Z', 't', 'transcode', ?, '2026-01-02', 3, 5, "
        "'[\"videoCodec\"]' FROM users u WHERE u.id = ? RETURNING id",
        public_id, device, file, item.value_or(0), network, user);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }
  // Writes a line past the keeper: no scrubbing, no limit, and the number is the caller's. An
  // ASSERT that fails here ends only this helper, not the test that called it.
  void kept_line(std::string_view play, int64_t n, int64_t level, std::string_view area,
                 std::string_view text, std::optional<std::string> data = std::nullopt) {
    ASSERT_TRUE(q_->start_play_log(ctx_, play, "2026-01-02T03:04:05.000Z").has_value());
    ASSERT_TRUE(q_->add_play_log_line(ctx_, {std::string(play), n, "2026-01-02T03:04:05.000Z",
                                             level, std::string(area), std::string(text), data})
                    .has_value());
  }

  std::shared_ptr<Keeper> keeper_ = std::make_shared<Keeper>();
  std::shared_ptr<FakeGateway> gateway_ = std::make_shared<FakeGateway>();
  vc::testing::FakeClock clock_;
  // Knows no session, so a line that names only a session is dropped unless the test puts in a
  // resolver of its own.
  std::function<std::string(const std::string&)> resolve_ = [](const std::string&) {
    return std::string();
  };
  std::optional<log::Logger> log_;
  Worker worker_;
};

// Thirteen lines are expected: one from the bound logger, one for the exit and eleven of converter
// output. The line before start, the debug line and the warning that names no play must leave
// nothing, although that warning has converter output too.
TEST_F(KeeperTest, CaptureTakesInfoAndAboveNamingAPlay) {
  const log::Logger l = logger();
  EXPECT_FALSE(l.enabled(0)) << "capture is off before start";
  l.info("before start", {{"play", "p"}});
  start();
  EXPECT_TRUE(l.enabled(0)) << "info reaches the keeper although log.level is warn";
  EXPECT_FALSE(l.enabled(-4));
  l.debug("debug never", {{"play", "p"}});
  l.warn("no play named", {{"stderr", "x\ny"}});
  // The logger's bound attributes come first.
  l.with({{"session", "s9"}, {"play", "p"}})
      .info("playback segment not ready", {{"segment", 12},
                                           {"user", "Anna"},
                                           {"remote_addr", "192.168.1.20:51234"},
                                           {"path", "/srv/films/Heat (1995).mkv"}});
  std::string err;
  for (int i = 1; i <= 30; ++i) err += i == 25 ? "   \n" : fmt::format("frame {}\n", i);
  l.warn("transcode exited", {{"play", "p"}, {"stderr", err}});
  const auto lines = wait_for_lines("p", 2 + 11);
  ASSERT_EQ(lines.size(), 13u);
  // user is dropped, the address becomes "at home" and the path its file name; play and session
  // serve to file the line and are not in its text.
  EXPECT_EQ(lines[0].line,
            "playback segment not ready segment=12 remote_addr=at home path=Heat (1995).mkv");
  EXPECT_EQ(lines[0].area, "serve");
  EXPECT_EQ(lines[0].level, 0);
  EXPECT_EQ(lines[1].line, "transcode exited");
  EXPECT_EQ(lines[1].level, 4);
  // The last 12 lines of the output are 19 to 30; the blank one is skipped.
  EXPECT_EQ(lines[2].line, "frame 19");
  EXPECT_EQ(lines[2].area, "ffmpeg");
  // The output starts at index 2 with frame 19, so index 7 is frame 24 and index 8, past the blank
  // line, is frame 26.
  EXPECT_EQ(lines[7].line, "frame 24");
  EXPECT_EQ(lines[8].line, "frame 26");
  EXPECT_EQ(lines[12].line, "frame 30");
  EXPECT_EQ(lines[12].n, 13);
}

TEST_F(KeeperTest, KeepsTheFirst100AndLatest200Lines) {
  start();
  const log::Logger l = logger();
  for (int i = 1; i <= 302; ++i) l.info(fmt::format("line {}", i), {{"play", "p"}});
  // The number of stored lines stops at 300 and can't show that the writer is done, so this waits
  // for the next number instead: 303 after 302 lines.
  ASSERT_TRUE(vc::testing::eventually([&] {
    auto h = q_->start_play_log(ctx_, "p", "x");
    return h && h->next_n == 303;
  }));
  auto head = q_->start_play_log(ctx_, "p", "x");
  EXPECT_EQ(head->kept, 300);
  const auto lines = stored("p");
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines[99].n, 100);
  EXPECT_EQ(lines[99].line, "line 100");
  EXPECT_EQ(lines[100].n, 103) << "lines 101 and 102 gave way to 301 and 302";
  EXPECT_EQ(lines.back().n, 302);
}

TEST_F(KeeperTest, SessionsResolveOutsideTheCacheAndMissesAreNotCached) {
  // Atomic because the resolver runs on the worker's thread while the test reads the count.
  std::atomic<int> asked = 0;
  resolve_ = [&](const std::string& s) {
    EXPECT_EQ(s, "sess");
    // The first question finds nothing and that line is lost; the second gives p2, and the third
    // line must be answered from the cache.
    return ++asked == 1 ? std::string() : std::string("p2");
  };
  start();
  const log::Logger l = logger();
  l.info("first, while the play is unknown", {{"session", "sess"}});
  ASSERT_TRUE(vc::testing::eventually([&] { return asked == 1; }));
  l.info("second", {{"session", "sess"}});
  l.info("third", {{"session", "sess"}});
  const auto got = texts("p2", 2);
  EXPECT_EQ(got, (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(stored("p2").front().n, 1) << "numbering starts at the first line stored";
  EXPECT_EQ(asked, 2) << "the hit is cached";
}

TEST_F(KeeperTest, FollowerWritesStartsJumpsWaitsAndStops) {
  start();
  event(events::kActivityStarted, "playing", 65'000);
  clock_.advance(seconds(20));
  // Expected 85 s: 15 s off is no jump, 15.001 s is.
  event(events::kActivityUpdated, "playing", 100'000);
  clock_.advance(seconds(10));
  // From 100,000 ms and ten seconds on, 110,000 is expected; this is 15,001 off.
  event(events::kActivityUpdated, "playing", 125'001);
  // A jump and a wait that begins with it.
  clock_.advance(seconds(1));
  // 126,001 ms is expected, so this is a jump, and since the jump is noted before the wait opens,
  // the wait counts as after it.
  event(events::kActivityUpdated, "buffering", 600'000);
  clock_.advance(milliseconds(2'345));
  // The wait lasted 2,345 ms: the text says 2.3 s and the data keeps the milliseconds. A buffering
  // play does not move on, so the same position is no jump.
  event(events::kActivityUpdated, "playing", 600'000);
  // Paused: the position stands still, so resuming there is no jump.
  event(events::kActivityUpdated, "paused", 600'000);
  clock_.advance(seconds(300));
  event(events::kActivityUpdated, "playing", 600'000);
  // A stop is not compared with the expected position, so this leap to 1:02:05 gives no jump line.
  event(events::kActivityStopped, "stopped", 3'725'000, "ended");
  const auto lines = wait_for_lines("play1", 5);
  std::vector<std::string> got;
  for (const auto& l : lines) got.push_back(l.line);
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "play started at 1:05", "jumped from 1:40 to 2:05", "jumped from 2:05 to 10:00",
                "waited 2.3 s at 10:00, after a jump to 10:00", "play stopped at 1:02:05: ended"}));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1].area, "seek");
  EXPECT_EQ(lines[3].level, 4);
  EXPECT_EQ(lines[3].data, R"({"positionMs":600000,"waitedMs":2345,"afterSeekMs":600000})");
}

TEST_F(KeeperTest, WaitsCountAsAfterAJumpWithinTenSeconds) {
  start();
  for (const auto& [gap, after] :
       {std::pair{milliseconds(10'000), true}, std::pair{milliseconds(10'001), false}}) {
    SCOPED_TRACE(gap.count());
    // A fresh play each round: the stop ends the follow.
    event(events::kActivityStarted, "playing", 0);
    clock_.advance(seconds(1));
    event(events::kActivityUpdated, "playing", 500'000);  // a jump
    clock_.advance(gap);
    // The position moves on by just the gap, so the buffering starts without a second jump.
    event(events::kActivityUpdated, "buffering", 500'000 + gap.count());
    event(events::kActivityUpdated, "buffering", 500'000 + gap.count());
    clock_.advance(milliseconds(1'500));
    event(events::kActivityUpdated, "playing", 500'000 + gap.count());
    event(events::kActivityStopped, "stopped", 0, "stopped", "closed by user=Anna");
  }
  // Four lines a round: start, jump, wait and stop. The waits are thus at index 2 and 6, and the
  // first stop at 3.
  ASSERT_TRUE(vc::testing::eventually([&] { return stored("play1").size() == 8; }));
  const auto lines = stored("play1");
  EXPECT_EQ(lines[2].line, "waited 1.5 s at 8:30, after a jump to 8:20");
  // The message of a stop is scrubbed like a log line: the name after user= becomes an ellipsis.
  EXPECT_EQ(lines[3].line, "play stopped at 0:00: stopped (closed by user=…)");
  EXPECT_EQ(lines[6].line, "waited 1.5 s at 8:30");
  // 510,001 ms still reads 8:30 in the text. With no jump to name, afterSeekMs is left out and not
  // written as null.
  EXPECT_EQ(lines[6].data, R"({"positionMs":510001,"waitedMs":1500})");
}

TEST_F(KeeperTest, AFollowSilentForAnHourIsForgotten) {
  start();
  event(events::kActivityStarted, "playing", 0);
  // One minute past the limit. Had the follow been kept, 3,660,000 ms would be expected next and
  // 9,000,000 would be logged as a jump.
  clock_.advance(std::chrono::minutes(61));
  // Its stop was lost: the next update starts a new follow, with no jump.
  event(events::kActivityUpdated, "playing", 9'000'000);
  clock_.advance(seconds(1));
  event(events::kActivityUpdated, "playing", 9'001'000);
  clock_.advance(seconds(1));
  event(events::kActivityStopped, "stopped", 9'002'000);
  // A jump line would stand before the stop, so these two texts also show that there was none.
  EXPECT_EQ(texts("play1", 2),
            (std::vector<std::string>{"play started at 0:00", "play stopped at 2:30:02"}));
}

TEST_F(KeeperTest, PruneTakesDayOldLogsOfPlaysWithoutARow) {
  start();
  // One log is a millisecond over a day old, the other an hour under it, and neither play has a
  // row. prune is called directly, as clock_ does not move here and the hourly one never comes
  // due.
  const Time now = clock_.now();
  ASSERT_TRUE(
      q_->start_play_log(ctx_, "old",
                         db::format_time(now.add(-std::chrono::hours(24) - milliseconds(1))))
          .has_value());
  ASSERT_TRUE(q_->start_play_log(ctx_, "young", db::format_time(now.add(-std::chrono::hours(23))))
                  .has_value());
  ASSERT_TRUE(keeper_->prune(ctx_).has_value());
  EXPECT_EQ(q_->query_one<std::string>(ctx_, "SELECT group_concat(play) FROM play_log_plays")
                .value_or(""),
            "young");
}

TEST_F(KeeperTest, LinesWorthReadingFirstAndWaits) {
  start();
  const int64_t id = play_row("pub1");
  kept_line("pub1", 1, 0, "decide", "playback session started");
  kept_line("pub1", 2, 0, "serve", "playlist served");
  kept_line("pub1", 3, 4, "convert", "run 2: first segment after 9.1 s");
  kept_line("pub1", 4, 0, "ffmpeg", "frame=1");
  kept_line("pub1", 5, 4, "play", "waited 2.0 s at 0:10",
            R"({"positionMs":10000,"waitedMs":2000})");
  auto some = keeper_->lines(ctx_, id, false);
  ASSERT_TRUE(some.has_value()) << some.error().message();
  EXPECT_EQ(some->total, 5);
  std::vector<int64_t> ns;
  for (const auto& l : some->lines) ns.push_back(l.n);
  EXPECT_EQ(ns, (std::vector<int64_t>{1, 3, 5}));
  ASSERT_EQ(some->waits.size(), 1u);
  EXPECT_EQ(some->waits[0].waited_ms, 2000);
  EXPECT_FALSE(some->waits[0].after_seek_ms.has_value());
  EXPECT_EQ(some->sends,
            "this play's record, the file's format, the kind of device and its 5 log lines");
  EXPECT_EQ(some->not_sent, "addresses, folder paths or the person's name");
  EXPECT_EQ(keeper_->lines(ctx_, id, true)->lines.size(), 5u);

  // A kept explanation marks its lines and brings them in.
  ASSERT_TRUE(
      q_->put_play_explanation(ctx_, id, R"({"summary":"s","lines":[2,9]})", "t").has_value());
  auto marked = keeper_->lines(ctx_, id, false);
  ASSERT_TRUE(marked->explanation.has_value());
  ns.clear();
  for (const auto& l : marked->lines) ns.push_back(l.n);
  EXPECT_EQ(ns, (std::vector<int64_t>{1, 2, 3, 5}));
  EXPECT_TRUE(marked->lines[1].marked);

  // A play with a row but no lines is an empty log, not an error; a missing row is kErrNoPlay.
  const int64_t empty = play_row("pub2");
  auto none = keeper_->lines(ctx_, empty, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->total, 0);
  EXPECT_EQ(none->sends,
            "this play's record, the file's format, the kind of device and its 0 log lines");
  EXPECT_TRUE(keeper_->lines(ctx_, empty + 100, false).error().is(kErrNoPlay));
}

// A server that keeps no logs reads the play's row alone: its log is empty
// whatever lines the table holds, explaining it has no lines to go on, and
// a play that is not there is no play.
TEST_F(KeeperTest, WithoutAKeeperAPlaysLogIsEmpty) {
  const int64_t id = play_row("pub1");
  kept_line("pub1", 1, 4, "play", "waited 2.0 s at 0:10");
  const LogsOff off(*q_);
  auto log = off.lines(ctx_, id, true);
  ASSERT_TRUE(log.has_value()) << log.error().message();
  EXPECT_EQ(log->play_id, id);
  EXPECT_EQ(log->total, 0);
  EXPECT_TRUE(log->lines.empty());
  EXPECT_TRUE(off.explain(ctx_, id, 1, true).error().is(kErrNoLines));
  EXPECT_TRUE(off.lines(ctx_, id + 100, false).error().is(kErrNoPlay));
  EXPECT_TRUE(off.explain(ctx_, id + 100, 1, true).error().is(kErrNoPlay));
}

TEST_F(KeeperTest, ExplainAsksOnceAndKeepsTheAnswer) {
  start();
  const int64_t id = play_row("pub1");
  for (int n = 1; n <= 10; ++n)
    kept_line("pub1", n, n == 3 ? 8 : 0, "convert", fmt::format("run {} from at home", n));
  // An awkward answer on purpose: a summary of 1300 characters, a control character in the cause,
  // and line numbers that repeat or name no line. The doubled braces are how fmt writes a single
  // one.
  gateway_->form =
      fmt::format(R"({{"timeline":"t","summary":"{}","cause":"c\u0001d","try":"","notCause":"n",)"
                  R"("lines":[0,3,3,999,1,2,4,5,6,7,8,9]}})",
                  std::string(1300, 'a'));

  auto e = keeper_->explain(ctx_, id, 7, true);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  // 0 and 999 name no kept line and the second 3 repeats; of the nine left, eight are kept, in
  // rising order.
  EXPECT_EQ(e->lines, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Cut to 1200 code points, the ellipsis among them.
  EXPECT_EQ(e->summary, std::string(1199, 'a') + "…");
  EXPECT_EQ(e->cause, "c d");
  EXPECT_EQ(e->lines_in, 10);
  ASSERT_TRUE(e->key.has_value());
  EXPECT_EQ(e->key->provider_name, "Google");
  EXPECT_EQ(gateway_->person.id, 7);
  EXPECT_TRUE(gateway_->person.admin);

  ASSERT_EQ(gateway_->requests.size(), 1u);
  const ai::Request& r = gateway_->requests[0];
  EXPECT_EQ(r.max_tokens, 2800);
  EXPECT_FALSE(r.instructions.empty());
  auto input = json::parse(r.input);
  ASSERT_TRUE(input.has_value());
  const auto& in = input->as_object();
  EXPECT_EQ(std::string_view(in.at("file").as_object().at("name").as_string()), "Heat (1995).mkv");
  EXPECT_EQ(
      in.at("file").as_object().at("video").as_array()[0].as_object().at("dolbyVisionProfile"), 8);
  EXPECT_EQ(std::string_view(in.at("device").as_object().at("product").as_string()),
            "VellumCast Web");
  EXPECT_EQ(std::string_view(in.at("play").as_object().at("network").as_string()), "at home");
  EXPECT_EQ(std::string_view(in.at("lines").as_array()[2].as_string()),
            "3 03:04:05 [convert] ERROR run 3 from at home");
  // Never sent: the device's name, the person's name, the public id, folders.
  for (std::string_view secret : {"Living Room", "Anna", "pub1", "Secret Folder", "/srv"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(r.input.find(secret), std::string::npos);
  }

  // Asked again, even with AI turned off since: the kept one, no call.
  gateway_->off = true;
  // The kept explanation is found before the gateway is asked, so turning it off changes nothing
  // and both counts stay at 1.
  auto again = keeper_->explain(ctx_, id, 7, true);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->summary, e->summary);
  EXPECT_EQ(gateway_->requests.size(), 1u);
  EXPECT_EQ(gateway_->readies, 1);
}

TEST_F(KeeperTest, ExplainRefusalsAndFailures) {
  start();
  // Made without a file, so the request must carry no "file" object, and with a stored network
  // that is sent in other words.
  const int64_t bare = play_row("bare", "tailnet", false);
  EXPECT_TRUE(keeper_->explain(ctx_, bare + 100, 1, true).error().is(kErrNoPlay));
  EXPECT_TRUE(keeper_->explain(ctx_, bare, 1, true).error().is(kErrNoLines));
  EXPECT_EQ(gateway_->readies, 0) << "no lines is refused before the gateway";
  kept_line("bare", 1, 0, "play", "play started at 0:00");

  // An answer that does not parse, one whose summary is only spaces, and one whose summary is a
  // lone control character, which leaves nothing once cleaned. The detail opens with the
  // provider's name; a "compatible" one is called this server's own model.
  struct Case {
    std::string provider, form, detail;
  } cases[] = {
      {"google", "not json", "Google's answer couldn't be read."},
      {"google", R"({"summary":"  ","lines":[]})", "Google gave no explanation."},
      {"compatible", R"({"summary":"\u0002"})", "This server's own model gave no explanation."},
  };
  // No round keeps an explanation, so the next one asks the gateway again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    gateway_->key.provider = c.provider;
    gateway_->form = c.form;
    auto e = keeper_->explain(ctx_, bare, 1, true);
    ASSERT_FALSE(e.has_value());
    const ai::Error* ae = ai::error_of(e.error());
    ASSERT_NE(ae, nullptr) << e.error().message();
    EXPECT_EQ(ae->reason, "provider");
    EXPECT_EQ(ae->detail, c.detail);
    ASSERT_TRUE(ae->key.has_value());
    EXPECT_EQ(ae->key->provider, c.provider);
  }
  EXPECT_TRUE(q_->get_play_explanation(ctx_, bare).error().is(db::kNoRows)) << "nothing kept";
  auto input = json::parse(gateway_->requests.back().input);
  EXPECT_FALSE(input->as_object().contains("file"));
  EXPECT_EQ(std::string_view(input->as_object().at("play").as_object().at("network").as_string()),
            "away, over Tailscale");

  gateway_->off = true;
  // With nothing kept the gateway has to be asked, and the reason it gives for refusing comes
  // through.
  auto off = keeper_->explain(ctx_, bare, 1, true);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(ai::error_of(off.error())->reason, "off");
}

TEST_F(KeeperTest, AnUnreadableKeptExplanationIsReplaced) {
  start();
  const int64_t id = play_row("pub1");
  kept_line("pub1", 1, 0, "play", "play started at 0:00");
  // A body that is no JSON counts as no explanation, so the model is asked and its answer takes
  // the place of this one.
  ASSERT_TRUE(q_->put_play_explanation(ctx_, id, "{broken", "t").has_value());
  gateway_->form = R"({"summary":"fresh","cause":"c","try":"","notCause":"","lines":[1]})";
  auto e = keeper_->explain(ctx_, id, 1, true);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->summary, "fresh");
  auto kept = q_->get_play_explanation(ctx_, id);
  EXPECT_NE(kept->body.find("fresh"), std::string::npos) << kept->body;
  ASSERT_TRUE(keeper_->explain(ctx_, id, 1, true).has_value());
  EXPECT_EQ(gateway_->requests.size(), 1u) << "the replacement is kept: no second call";
}

TEST(PlayLogTextTest, PositionsPlainTextAndNetworks) {
  EXPECT_EQ(position(65'000), "1:05");
  // The 999 ms are cut off, not rounded up.
  EXPECT_EQ(position(3'725'999), "1:02:05");
  EXPECT_EQ(position(0), "0:00");
  // The tab and the control character U+0085 become spaces and the ends are trimmed, but the line
  // feed stays.
  EXPECT_EQ(plain("  a\tb\nc\u0085d  ", 100), "a b\nc d");
  EXPECT_EQ(plain("abcdef", 4), "abc…");
  // The first three characters end in a space, which is trimmed before the ellipsis is added, so
  // the result is shorter than the limit.
  EXPECT_EQ(plain("ab   cdef", 4), "ab…");
  // Each é is two bytes in UTF-8: eight bytes but four code points, which fit.
  EXPECT_EQ(plain("éééé", 4), "éééé");
  // The stored value may be a word or an address: a private address counts as at home, even with a
  // port, a public one as away, and an empty value as unknown.
  const std::pair<std::string_view, std::string_view> nets[] = {
      {"LAN", "at home"},      {"local", "at home"},   {"tailnet", "away, over Tailscale"},
      {"", "unknown"},         {"unknown", "unknown"}, {"192.168.1.2:5000", "at home"},
      {"203.0.113.9", "away"}, {"remote", "away"},
  };
  for (auto [in, want] : nets) {
    SCOPED_TRACE(in);
    EXPECT_EQ(network_word(in), want);
  }
}

}  // namespace
}  // namespace vc::playlog
