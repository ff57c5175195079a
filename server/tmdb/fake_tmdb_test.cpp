/*
 * Checks the fake over real loopback HTTP, mostly through the TMDB client, so a test covers both
 * which reply was chosen and what the client makes of it. The in-process tests set up replies,
 * send requests and then compare the results, often with what the fake recorded. The program tests
 * start the built binary as a child process and see only its output, its HTTP answers and how it
 * ends.
 */
#include "tmdb/fake_tmdb.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "base/context.h"
#include "ffexec/ffexec.h"
#include "tmdb/client.h"

namespace vc::tmdb {
namespace {

using std::chrono::milliseconds;

// A search reply with exactly one hit. The title goes into the JSON unescaped, so it must hold no
// quote or backslash; the doubled braces are fmt's way to print single ones.
std::string search_body(int64_t id, std::string_view title, std::string_view date) {
  return fmt::format(
      R"({{"page":1,"results":[{{"id":{},"title":"{}","release_date":"{}","popularity":1}}]}})", id,
      title, date);
}

// Member order matters: the client's initializer calls fake.base_url(), so fake must be declared,
// and thus built, first. Destruction runs the other way, and the client is gone before the fake
// stops.
struct FakeRig {
  FakeTmdb fake;
  std::unique_ptr<Client> client =
      Client::new_with({.key = "k-secret", .base_url = fake.base_url()});
  Context ctx;
};

TEST(FakeTmdb, EachSearchTextCanHaveItsOwnAnswer) {
  FakeRig rig;
  rig.fake.answer_with([](const FakeTmdb::Seen& r) -> std::optional<httpx::FakeReply> {
    if (r.path != "/search/movie") return std::nullopt;
    if (r.param("query") == "Blue Harbour")
      return FakeTmdb::ok(search_body(11, "Blue Harbour", "2001-02-03"));
    if (r.param("query") == "Red Field")
      return FakeTmdb::ok(search_body(12, "Red Field", "2002-02-03"));
    // An empty reply passes the request on, first to the fixture of its search text and then to
    // that of its path.
    return std::nullopt;
  });

  struct Case {
    const char* query;
    int64_t first_id;
    // Tells the built-in answers apart: "Iron Coast" and "Alien" both start with id 348, but the
    // text's own answer has one hit and the path's fixture three.
    size_t results;
  };
  const Case cases[] = {
      {"Blue Harbour", 11, 1}, {"Red Field", 12, 1},
      {"Iron Coast", 348, 1},  // the built-in answer for that text
      {"iron coast", 348, 1},  // compared without case
      {"Alien", 348, 3},       // the hook passes: the path's fixture
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto hits = rig.client->search_movies(rig.ctx, c.query, 0);
    ASSERT_TRUE(hits) << hits.error().message();
    // Fatal on purpose: front() on an empty list is undefined, so the case must end here when the
    // count is wrong.
    ASSERT_EQ(hits->size(), c.results);
    EXPECT_EQ(hits->front().id, c.first_id);
  }
  // The hook sees what was sent, and every request is still recorded.
  EXPECT_EQ(rig.fake.request_count(), std::size(cases));
  EXPECT_EQ(rig.fake.requests().front().param("api_key"), "k-secret");
}

TEST(FakeTmdb, ScriptsComeBeforeTheHookAndTheHookBeforeFixtures) {
  FakeRig rig;
  int hook_calls = 0;
  rig.fake.answer_with([&](const FakeTmdb::Seen& r) -> std::optional<httpx::FakeReply> {
    ++hook_calls;
    if (r.path == "/movie/77") return FakeTmdb::ok(R"({"id":77,"title":"Made Up"})");
    if (r.path == "/movie/348") return FakeTmdb::problem(404);
    return std::nullopt;
  });

  // A path no fixture has reaches the hook.
  auto made_up = rig.client->get_movie(rig.ctx, 77);
  ASSERT_TRUE(made_up) << made_up.error().message();
  EXPECT_EQ(made_up->title, "Made Up");

  // The hook's 404 hides the fixture, and is TMDB's not-found to the client.
  auto hidden = rig.client->get_movie(rig.ctx, 348);
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(hidden.error().is(kErrNotFound)) << hidden.error().message();

  // A scripted reply is taken first and used once.
  rig.fake.script("/movie/77", {FakeTmdb::ok(R"({"id":77,"title":"Scripted"})")});
  EXPECT_EQ(rig.client->get_movie(rig.ctx, 77)->title, "Scripted");
  EXPECT_EQ(rig.client->get_movie(rig.ctx, 77)->title, "Made Up");
  // One call each for the first 77, for 348 and for the second "Made Up"; the scripted reply was
  // given without asking the hook.
  EXPECT_EQ(hook_calls, 3);

  // Without the hook the fixtures answer again; unknown paths are TMDB's 404.
  rig.fake.answer_with(nullptr);
  // The 404 for this title came from the hook alone, so its fixture was hidden, not removed.
  EXPECT_EQ(rig.client->get_movie(rig.ctx, 348)->title, "Alien");
  EXPECT_TRUE(rig.client->get_movie(rig.ctx, 77).error().is(kErrNotFound));
}

TEST(FakeTmdb, SlowRepliesWaitTheirDelay) {
  FakeRig rig;
  // The test does not last the hour: the delay is cut short when rig's fake stops at the end of
  // the scope.
  rig.fake.script("/movie/348", {FakeTmdb::slow(FakeTmdb::problem(503), std::chrono::hours(1))});
  // A short deadline ends the wait: the reply is slow, not lost.
  CancelSource deadline(rig.ctx, milliseconds(200));
  // The 200 ms limit belongs to the derived context, so the call must be given that one and not
  // rig.ctx.
  auto movie = rig.client->get_movie(deadline.context(), 348);
  ASSERT_FALSE(movie);
  // Running out of time must not read as "no such title", which a caller could take for a final
  // answer.
  EXPECT_FALSE(movie.error().is(kErrNotFound));
  // The key rides in the query string; the error shows the address without it.
  EXPECT_EQ(movie.error().message().find("k-secret"), std::string::npos) << movie.error().message();
  // The request counts although its reply never arrived, and the client did not send a second one.
  EXPECT_EQ(rig.fake.request_count(), 1u);
}

TEST(FakeTmdb, ImageServiceServesThePicturesItsTitlesName) {
  FakeTmdb fake;
  // Naming a picture in a fixture body is enough to have it served; there is no separate step to
  // register it.
  fake.set("/movie/77", R"({"id":77,"title":"Later","poster_path":"/later_1.jpg"})");
  httpx::Client http;
  Context ctx;
  const std::string base = fake.image_base_url();
  EXPECT_EQ(base, fake.base_url().substr(0, fake.base_url().size() - 2) + "/t/p");

  // A 200 needs a known size and a picture some fixture names. The 404 rows each break one part:
  // the size, the name, an extra segment, an empty name, a missing size.
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/w342/alien.jpg", 200},   {"/original/dt.jpg", 200}, {"/w92/e2.jpg", 200},
      {"/w500/later_1.jpg", 200}, {"/w1000/alien.jpg", 404}, {"/w342/unknown.jpg", 404},
      {"/w342/alien.jpg/x", 404}, {"/w342/", 404},           {"/alien.jpg", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = http.send(ctx, {.url = base + c.path});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    if (c.status != 200) continue;
    EXPECT_EQ(res->header("Content-Type"), "image/jpeg");
    // A whole baseline JPEG: start and end markers, and its 200×300 frame.
    ASSERT_GT(res->body.size(), 200u);
    EXPECT_TRUE(res->body.starts_with("\xFF\xD8\xFF"));
    EXPECT_TRUE(res->body.ends_with("\xFF\xD9"));
    // The frame header starts with this marker (2 bytes), then its length (2) and sample precision
    // (1), which puts the height at offsets 5 and 6 and the width at 7 and 8, high byte first.
    const size_t sof = res->body.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // The cast matters where char is signed: the width's low byte, 200, would otherwise be read as
    // -56 and spoil the sum. The height is 1 << 8 | 44 = 300.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(res->body[sof + i]); };
    EXPECT_EQ(byte(5) << 8 | byte(6), 300);  // height
    EXPECT_EQ(byte(7) << 8 | byte(8), 200);  // width
  }
}

// A test in another process gives the fake its own titles over HTTP: a
// refused list changes nothing, an accepted one answers as set() would,
// and the control requests are not counted as TMDB's.
TEST(FakeTmdb, FixturesGivenOverHttpAnswerAsTheirOwn) {
  FakeRig rig;
  httpx::Client http;
  const std::string control = rig.fake.image_base_url();
  // The control path sits at the server's root, beside "/3" and "/t/p" and not under either, so
  // the image suffix is cut off before it is added.
  const std::string fixtures =
      control.substr(0, control.size() - std::string_view("/t/p").size()) + "/_fake/fixtures";
  const std::string title(240, 'T');
  const std::string movie = fmt::format(
      R"({{"id":9001,"title":"{}","poster_path":"/given.jpg","credits":{{"cast":[{{"id":77,"name":"{}","order":0}}],"crew":[]}}}})",
      title, std::string(240, 'P'));
  const std::string search = fmt::format(
      R"({{"page":1,"results":[{{"id":9001,"title":"{}","release_date":"2001-01-01"}}]}})", title);

  struct Refused {
    const char* why;
    std::string method;
    std::string body;
    int status;
  };
  // Each row must leave the fixtures as they were; the single lookup after the loop checks that
  // for the whole table.
  const Refused refused[] = {
      {"not JSON", "PUT", "[{", 400},
      {"not a list", "PUT", R"({"path":"/movie/9001","body":{}})", 400},
      {"a path without its slash", "PUT", R"([{"path":"movie/9001","body":{}}])", 400},
      {"a control path", "PUT", R"([{"path":"/_fake/fixtures","body":{}}])", 400},
      // The first would do; the second spoils the list, so neither is set.
      {"a body that is no object", "PUT",
       R"([{"path":"/movie/9001","body":{"id":9001}},{"path":"/movie/9002","body":[1]}])", 400},
      {"a read", "GET", "", 405},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    auto res = http.send(rig.ctx, {.method = c.method, .url = fixtures, .body = c.body});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status) << res->body;
  }
  // Also covers the mixed list: had its valid first entry been kept, 9001 would be found here.
  EXPECT_TRUE(rig.client->get_movie(rig.ctx, 9001).error().is(kErrNotFound));

  // The movie and search texts go in without quotes around them, so each "body" arrives as a JSON
  // object and not as a string.
  const std::string list = fmt::format(
      R"([{{"path":"/movie/9001","body":{}}},{{"path":"/search/movie","query":"{}","body":{}}}])",
      movie, title, search);
  auto given = http.send(rig.ctx, {.method = "PUT", .url = fixtures, .body = list});
  ASSERT_TRUE(given) << given.error().message();
  ASSERT_EQ(given->status, 204) << given->body;

  auto got = rig.client->get_movie(rig.ctx, 9001);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->title, title);
  ASSERT_EQ(got->credits.cast.size(), 1u);
  EXPECT_EQ(got->credits.cast[0].name, std::string(240, 'P'));
  // The search text has its own answer; any other text the path's fixture.
  auto hits = rig.client->search_movies(rig.ctx, title, 0);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().id, 9001);
  EXPECT_EQ(rig.client->search_movies(rig.ctx, "Alien", 0)->front().id, 348);
  // The picture the given title names is served like the built-in ones.
  auto poster = http.send(rig.ctx, {.url = rig.fake.image_base_url() + "/w342/given.jpg"});
  ASSERT_TRUE(poster) << poster.error().message();
  EXPECT_EQ(poster->status, 200);

  // Two lookups of 9001 (the first a 404), two searches and the poster. The six refused control
  // requests and the accepted one are left out, while pictures do count.
  EXPECT_EQ(rig.fake.request_count(), 5u);
  for (const auto& r : rig.fake.requests()) EXPECT_FALSE(r.path.starts_with("/_fake")) << r.path;
}

TEST(FakeTmdb, ListensOnTheGivenPortAndRefusesATakenOne) {
  auto first = FakeTmdb::listen(0);
  ASSERT_TRUE(first) << first.error().message();
  const std::string url = (*first)->base_url();
  // The last colon is the one before the port, and stoi stops at the slash: "4000/3" gives 4000.
  const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  // The first fake is still in scope and listening, which is what makes the port taken.
  auto second = FakeTmdb::listen(port);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find(fmt::format("127.0.0.1:{}", port)), std::string::npos)
      << second.error().message();
}

// The program serves the built-in fixtures over loopback and ends cleanly
// on SIGTERM.
TEST(FakeTmdbProgram, PrintsItsAddressServesFixturesAndStopsOnTerm) {
  Context ctx;
  // Port 0 lets the system choose, so the test cannot clash with a port in use; the printed
  // address is then the only way to learn it.
  auto cmd = ffexec::command(ctx, VC_FAKE_TMDB_BIN, {"--port", "0"});
  auto out = cmd->stdout_pipe();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(cmd->start());

  std::string first_line;
  char c = 0;
  // Reads byte by byte up to the newline, because the program keeps running and a read to the end
  // of its output would not return. A count of 0 means the output ended early; the checks below
  // then judge what was read.
  while (true) {
    auto n = (*out)->read(std::span<char>(&c, 1));
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0 || c == '\n') break;
    first_line.push_back(c);
  }
  ASSERT_TRUE(first_line.starts_with("http://127.0.0.1:")) << first_line;
  ASSERT_TRUE(first_line.ends_with("/3")) << first_line;

  auto client = Client::new_with({.key = "k", .base_url = first_line});
  auto movie = client->get_movie(ctx, 348);
  ASSERT_TRUE(movie) << movie.error().message();
  EXPECT_EQ(movie->title, "Alien");
  EXPECT_EQ(movie->release_date.substr(0, 4), "1979");
  EXPECT_EQ(certification(movie->release_dates, "US"), "R");
  EXPECT_EQ(movie->credits.cast.size(), 1u);
  ASSERT_EQ(movie->videos.results.size(), 1u);
  EXPECT_EQ(movie->videos.results[0].key, "abc123");
  EXPECT_EQ(movie->videos.results[0].site, "YouTube");
  // Replies are picked by search text, so the one hit for "Iron Coast" carries the fixture's
  // title, "Alien".
  auto hits = client->search_movies(ctx, "Iron Coast", 1999);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().title, "Alien");

  ASSERT_EQ(::kill(cmd->pid(), SIGTERM), 0);
  char rest[64];
  // Reads until the output ends or fails, both of which give 0 here, so the child cannot hang on a
  // full pipe while wait() waits for it.
  while ((*out)->read(rest).value_or(0) > 0) {
  }
  const Status st = cmd->wait();
  EXPECT_TRUE(st) << st.error().message();
}

TEST(FakeTmdbProgram, RefusesAnUnknownOption) {
  Context ctx;
  // The misspelling is the point of the test: the option must be refused by name, not ignored.
  auto cmd = ffexec::command(ctx, VC_FAKE_TMDB_BIN, {"--prot", "1"});
  const Status st = cmd->run();
  ASSERT_FALSE(st);
  EXPECT_NE(cmd->tail().string().find("\"--prot\" is not an option"), std::string::npos)
      << cmd->tail().string();
}

}  // namespace
}  // namespace vc::tmdb
