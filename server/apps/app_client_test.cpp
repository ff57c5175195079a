/*
 * Runs AppClient against fake servers on the local machine and checks result texts, error texts
 * and the requests that went out. Replies are routed before the call that needs them, and the
 * request log is read after the calls. The outcome helper flattens a call into one line, so
 * status, message and decoded value can be compared as one string. Some checks on wrapped errors,
 * query encoding and host comparison call plain functions and send nothing.
 */
#include "apps/app_client.h"

#include <gtest/gtest.h>

#include "apps/arr_client.h"
#include "apps/fake_apps.h"
#include "httpx/fake_server.h"

namespace vc::apps {
namespace {

// The defaults show in results: a body with only an id must give an empty title, not the one the
// caller had put there.
struct Answer {
  int64_t id = 0;
  std::string title;
};
BOOST_DESCRIBE_STRUCT(Answer, (), (id, title))

// One call's outcome as a line: "ok <id> <title>" or "error <status> <text>".
std::string outcome(const AppClient& client, const Call& call) {
  // No reply in these tests uses these values, so "7 before" proves that the call wrote nothing.
  Answer out{7, "before"};
  auto st = client.send(Context::background(), call, out);
  if (st) return "ok " + std::to_string(out.id) + " " + out.title;
  // A failure without an HTTP error status prints 0, as for a 200 whose body can't be decoded.
  return "error " + std::to_string(status_of(st.error())) + " " + st.error().message();
}

TEST(AppClient, AnswersBecomeValuesOrPhrases) {
  httpx::FakeServer srv;
  AppClient client("Radarr", srv.url("/api/v3"), "k", nullptr, 1024);
  struct Case {
    const char* name;
    int status;
    std::string body;
    // With an empty list 299 passes; with {200, 201, 204} the same status becomes an error.
    std::vector<int> accepted;
    std::string want;
  };
  // The error cases walk through the sources of the text: message, then error, the errorMessage
  // entries joined with the empty ones skipped, fixed phrases for 401, 403 and 404, the HTTP
  // reason phrase, and last the bare number.
  const Case cases[] = {
      {"204 keeps the out value", 204, "", {}, "ok 7 before"},
      {"keys read without case", 200, R"({"ID":3,"Title":"Heat","extra":[1]})", {}, "ok 3 Heat"},
      {"299 without a list", 299, R"({"id":1})", {}, "ok 1 "},  // a fresh record
      {"299 outside the list", 299, "", {200, 201, 204}, "error 299 answered 299"},
      {"message first", 400, R"({"message":"bad movie","error":"x"})", {}, "error 400 bad movie"},
      {"error when message is empty",
       400,
       R"({"message":"","error":"broken"})",
       {},
       "error 400 broken"},
      {"errorMessage list",
       400,
       R"([{"errorMessage":"a"},{"errorMessage":""},{"errorMessage":"b"}])",
       {},
       "error 400 a; b"},
      {"refused key, empty", 401, "", {}, "error 401 the API key was refused"},
      {"refused key, HTML", 403, "<html>no</html>", {}, "error 403 the API key was refused"},
      {"not found, HTML", 404, "<html>gone</html>", {}, "error 404 not found"},
      {"reason phrase", 500, "", {}, "error 500 Internal Server Error"},
      {"no reason phrase", 599, "", {}, "error 599 answered 599"},
      {"not JSON on success", 200, "<html>", {}, "error 0 unexpected answer from /movie/1: json: "},
      {"wrong shape on success",
       200,
       R"({"id":"seven"})",
       {},
       "error 0 unexpected answer from /movie/1: id: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round routes the same path again, so the newest reply has to replace the one before.
    srv.route("GET", "/api/v3/movie/1", {.status = c.status, .body = c.body});
    std::string got = outcome(client, {.path = "/movie/1", .accepted = c.accepted});
    // Decoder texts are the parser's; only their start is ours.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    // A wanted text ending in ": " is only a prefix. The others must match in full, because "error
    // 400 a; b; c" would pass the check above for "error 400 a; b".
    if (!c.want.ends_with(": ")) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(AppClient, AnOversizedErrorPageIsTooLargeNotAnAppError) {
  httpx::FakeServer srv;
  srv.route("GET", "/api/v3/movie", {.status = 500, .body = std::string(2048, 'x')});
  // The 2048-byte page is over the limit of 1024, so the error carries status 0 and not the
  // reply's 500.
  AppClient client("Radarr", srv.url("/api/v3"), "k", nullptr, 1024);
  auto st = client.send(Context::background(), Call{.path = "/movie"});
  ASSERT_FALSE(st);
  EXPECT_EQ(status_of(st.error()), 0);
  EXPECT_NE(st.error().message().find("the reply is larger than allowed (over 1024 bytes)"),
            std::string::npos)
      << st.error().message();
}

TEST(AppClient, SendsTheKeyAlwaysAndContentTypeOnlyWithABody) {
  httpx::FakeServer srv;
  srv.route("POST", "/api/v3/command", {.status = 201, .body = "{}"});
  srv.route("GET", "/api/v3/movie", {.status = 200, .body = "[]"});
  AppClient keyless("Radarr", srv.url("/api/v3"), "", nullptr, 0);
  ASSERT_TRUE(keyless.send(Context::background(), Call{.path = "/movie"}));
  AppClient client("Radarr", srv.url("/api/v3"), "secret", nullptr, 0);
  ASSERT_TRUE(client.send(Context::background(),
                          Call{.method = "POST",
                               .path = "/command",
                               .body = json::object{{"name", "x"}},
                               .headers = {{"accept", "text/plain"}, {"X-Api-User", "4"}}}));
  // The log is in order of arrival: seen[0] is the keyless GET, seen[1] the POST with a body.
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 2u);
  bool has_key = false;
  // header() gives "" for a field that was not sent, as the Content-Type check below relies on, so
  // it could not tell an empty key from a missing one. The names are searched instead.
  for (const auto& h : seen[0].headers) has_key = has_key || h.name == "X-Api-Key";
  EXPECT_TRUE(has_key) << "an empty key is still sent";
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("Content-Type"), "");
  EXPECT_EQ(seen[1].header("X-Api-Key"), "secret");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  // The extra field was given as "accept", so names have to match without case to replace the
  // default.
  EXPECT_EQ(seen[1].header("Accept"), "text/plain") << "an extra field replaces its namesake";
  EXPECT_EQ(seen[1].header("X-Api-User"), "4");
  EXPECT_EQ(seen[1].body, R"({"name":"x"})");
}

TEST(AppClient, WrappedAppErrorsKeepTheirStatus) {
  // Two layers of context lie around the app's error, and the status must be found through both.
  Error e = app_error("Sonarr", 404, "gone").wrap("monitor").wrap("integrations");
  EXPECT_EQ(status_of(e), 404);
  EXPECT_TRUE(is_not_found(e));
  EXPECT_FALSE(is_not_found(Error::invalid("no answer")));
  EXPECT_EQ(app_error("Seerr", 502, "").message(), "answered 502");
}

TEST(AppClient, QueriesAreFormsInKeyOrder) {
  // "term" is given first but comes out last. The "+" in the value becomes %2B, because a bare "+"
  // stands for a space.
  EXPECT_EQ(encode_query({{"term", "tvdb:1"}, {"a b", "x+y z"}}), "a+b=x%2By+z&term=tvdb%3A1");
  EXPECT_EQ(encode_query({}), "");
}

// A redirect chain through the fake server: each path names the next hop.
TEST(SameHost, FollowsOnlyTheSameHostAndScheme) {
  httpx::FakeServer srv;
  httpx::FakeServer other;
  auto hop = [](std::string to) {
    return httpx::FakeReply{.status = 302, .headers = {{"Location", std::move(to)}}};
  };
  const std::string upper = "http://LOCALHOST:" + std::to_string(srv.port());
  srv.route("GET", "/api/v3/a", hop(upper + "/api/v3/b"));
  srv.route("GET", "/api/v3/b", {.status = 200, .body = R"({"id":2,"title":"there"})"});
  srv.route("GET", "/api/v3/port", hop(other.url("/api/v3/b")));
  // Twelve hops are more than the client follows, so its limit ends the chain and not a path
  // without a route.
  for (int i = 0; i < 12; ++i)
    srv.route("GET", "/api/v3/loop" + std::to_string(i),
              hop("/api/v3/loop" + std::to_string(i + 1)));
  AppClient client("Radarr", "http://localhost:" + std::to_string(srv.port()) + "/api/v3", "k",
                   new_http_client(), 0);

  EXPECT_EQ(outcome(client, {.path = "/a"}), "ok 2 there") << "host case is not a new host";
  std::string port = outcome(client, {.path = "/port"});
  EXPECT_NE(port.find("the app redirected to another address (127.0.0.1:" +
                      std::to_string(other.port()) + "); enter that address instead"),
            std::string::npos)
      << port;
  // The refusal comes before any request, so the key does not reach the other address either.
  EXPECT_EQ(other.request_count(), 0u);
  std::string loop = outcome(client, {.path = "/loop0"});
  EXPECT_NE(loop.find("stopped after 10 redirects"), std::string::npos) << loop;
  // The requests are loop0 to loop9; the answer to loop9 points to loop10, which is refused.
  size_t loops = 0;
  for (const auto& r : srv.requests()) loops += r.path.starts_with("/api/v3/loop") ? 1 : 0;
  EXPECT_EQ(loops, 10u) << "ten requests made, the eleventh refused";

  EXPECT_FALSE(same_host("https://app:8989/x", "http://app:8989/y", 0));
  EXPECT_EQ(same_host("https://app:8989/x", "http://app:8989/y", 0).error().message(),
            "the app redirected from https to http; enter its address with http://");
  // Going from http up to https is accepted, the way down is not, and APP equals app.
  EXPECT_TRUE(same_host("http://app:8989/x", "https://APP:8989/y", 3));
  EXPECT_FALSE(same_host("http://app/x", "http://app:80/y", 0)) << "host and port as written";
}

}  // namespace
}  // namespace vc::apps
