/*
 * Checks header, query, request and recorder behaviour without a socket: bodies come from a
 * StringReader and responses end in the in-memory recorder. The table tests put the failing row's
 * input or name in the message through SCOPED_TRACE. Several tests change the body limit after the
 * body is set, because the reader must follow the request's current limit.
 */
#include <gtest/gtest.h>

#include "http/http.h"

namespace vc::http {
namespace {

TEST(HeadersTest, OrderCaseAndReplacement) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("Content-Type", "text/plain");
  h.add("set-cookie", "b=2");
  h.add("X-Other", "x");
  h.add("SET-COOKIE", "c=3");
  EXPECT_EQ(h.get("SET-cookie"), "a=1");
  EXPECT_EQ(h.get_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2", "c=3"}));
  EXPECT_EQ(h.get("Missing"), "");
  EXPECT_FALSE(h.find("Missing").has_value());
  EXPECT_TRUE(h.has("content-type"));

  // set() keeps the first field's place and drops the others of that name.
  h.set("Set-Cookie", "z=9");
  // Five fields were added, three of them spellings of one name; two of those go, which leaves
  // three.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h.fields()[0].value, "z=9");
  EXPECT_EQ(h.fields()[1].name, "Content-Type");
  EXPECT_EQ(h.fields()[2].name, "X-Other");

  // Setting a name that is not there appends it, making four fields, so the remove below brings
  // the size back to three.
  h.set("New", "n");
  EXPECT_EQ(h.fields().back().name, "New");
  h.remove("content-TYPE");
  EXPECT_FALSE(h.has("Content-Type"));
  EXPECT_EQ(h.size(), 3u);
}

TEST(QueryTest, Parse) {
  struct Case {
    const char* raw;
    std::vector<Query::Param> want;
  };
  // The rows with "%zz" and "%4" are refused by the strict parser and cover the split by hand; the
  // others take the strict way. A key without "=" and one with nothing after it both give an empty
  // value.
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"q=hello+world&x=%2Fpath%3F", {{"q", "hello world"}, {"x", "/path?"}}},
      {"flag&empty=", {{"flag", ""}, {"empty", ""}}},
      {"k%20ey=v%C3%A9", {{"k ey", "v\xC3\xA9"}}},
      {"a==b", {{"a", "=b"}}},
      // A malformed escape is kept as written rather than failing the query.
      {"bad=%zz&ok=1", {{"bad", "%zz"}, {"ok", "1"}}},
      {"tail=%4", {{"tail", "%4"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    auto q = Query::parse(tc.raw);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the expected
    // size.
    ASSERT_EQ(q.params().size(), tc.want.size());
    for (size_t i = 0; i < tc.want.size(); ++i) {
      EXPECT_EQ(q.params()[i].key, tc.want[i].key);
      EXPECT_EQ(q.params()[i].value, tc.want[i].value);
    }
  }
  auto q = Query::parse("a=1&a=2&b=");
  EXPECT_EQ(q.get("a"), "1");
  EXPECT_EQ(q.get_all("a"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_TRUE(q.has("b"));
  EXPECT_FALSE(q.has("c"));
}

TEST(RequestTest, TargetForms) {
  struct Case {
    const char* target;
    const char* raw_path;
    const char* path;
    const char* raw_query;
  };
  // "/odd%zzpath?x" covers the cut at "?" for targets that do not parse, and the absolute form
  // shows that the host stays out of the path.
  const Case cases[] = {
      {"/", "/", "/", ""},
      {"/api/movies?limit=5", "/api/movies", "/api/movies", "limit=5"},
      {"/a%2Fb%20c", "/a%2Fb%20c", "/a/b c", ""},
      {"/odd%zzpath?x", "/odd%zzpath", "/odd%zzpath", "x"},
      {"/plus+stays", "/plus+stays", "/plus+stays", ""},
      {"http://example.test/abs?q=1", "/abs", "/abs", "q=1"},
      {"/empty?", "/empty", "/empty", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Request r("GET", tc.target);
    EXPECT_EQ(r.target(), tc.target);
    EXPECT_EQ(r.raw_path(), tc.raw_path);
    EXPECT_EQ(r.path(), tc.path);
    EXPECT_EQ(r.raw_query(), tc.raw_query);
  }
}

TEST(RequestTest, HostComesFromAnAbsoluteTarget) {
  Headers h;
  h.add("Host", "header.test");
  EXPECT_EQ(Request("GET", "/x", h).host(), "header.test");
  EXPECT_EQ(Request("GET", "http://target.test:8096/x", h).host(), "target.test:8096");
  EXPECT_EQ(Request("GET", "/x").host(), "");
}

TEST(RequestTest, BodyLimit) {
  struct Case {
    const char* name;
    std::string body;
    uint64_t limit;
    bool declared;  // the Content-Length is known
    bool ok;
  };
  // With a limit of 5, the declared six bytes fail on their length before any read, and the
  // streamed six fail when the sixth byte arrives. The empty body passes a limit of 0 because the
  // reader meets the end before any byte.
  const Case cases[] = {
      {"under", "abc", 5, true, true},
      {"at", "abcde", 5, true, true},
      {"over, declared", "abcdef", 5, true, false},
      {"over, streamed", "abcdef", 5, false, false},
      {"at, streamed", "abcde", 5, false, true},
      {"empty", "", 0, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request r("POST", "/up");
    r.set_body(std::make_unique<io::StringReader>(tc.body),
               tc.declared ? std::optional<uint64_t>(tc.body.size()) : std::nullopt);
    r.set_body_limit(tc.limit);
    auto b = r.body();
    // Stops the test on a mismatch, since the branches below read the value or the error.
    ASSERT_EQ(b.has_value(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(*b, tc.body);
      EXPECT_EQ(*r.body(), tc.body);  // a second call gives the same bytes
    } else {
      EXPECT_TRUE(b.error().is(kBodyTooLarge));
      EXPECT_TRUE(b.error().is(ErrorKind::TooLarge));
    }
  }
}

TEST(RequestTest, MovedRequestKeepsItsBodyAndLimit) {
  // The body of ten bytes is over the limit of 4 but under 20, so reading it succeeds only if the
  // reader looks at the new owner's limit.
  Request r("POST", "/up", {}, "0123456789");
  r.set_body_limit(4);
  Request moved = std::move(r);
  moved.set_body_limit(20);  // the reader must follow the new owner's limit
  auto b = moved.body();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(*b, "0123456789");

  Request small("POST", "/up", {}, "0123456789");
  Request target("GET", "/");
  // Covers move assignment onto an existing request. The declared length of 10 moves along, so
  // body() fails on the length check before the reader is used.
  target = std::move(small);
  target.set_body_limit(3);
  EXPECT_FALSE(target.body().has_value());
}

TEST(RequestTest, RemoteEndpointAndContextValues) {
  Request r("GET", "/");
  // The address holds colons and a zone, so it is put in brackets; the IPv4 one below is not.
  r.set_remote("fe80::1%eth0", 5000);
  EXPECT_EQ(r.remote_endpoint(), "[fe80::1%eth0]:5000");
  r.set_remote("192.0.2.7", 80);
  EXPECT_EQ(r.remote_endpoint(), "192.0.2.7:80");

  CancelSource src(Context::background());
  EXPECT_EQ(request_id(src.context()), "");
  r.set_context(with_request_id(src.context(), "req-1"));
  EXPECT_EQ(request_id(r.context()), "req-1");
  // The derived context still ends with the request.
  src.cancel();
  EXPECT_TRUE(r.context().done());
}

TEST(ResponseRecorderTest, FirstStatusWins) {
  ResponseRecorder w;
  EXPECT_EQ(w.status(), 0);
  w.write_header(201);
  w.write_header(500);
  // The 200 that a write implies must not replace the 201 set before it.
  ASSERT_TRUE(w.write("x").has_value());
  EXPECT_EQ(w.status(), 201);
  w.abort();
  EXPECT_FALSE(w.write("y").has_value());
  // The write refused after the abort must leave no bytes behind.
  EXPECT_EQ(w.body(), "x");
  EXPECT_EQ(status_text(404), "Not Found");
  EXPECT_EQ(status_text(799), "");
}

}  // namespace
}  // namespace vc::http
