// A fake TMDB service on 127.0.0.1 for tests of everything that calls TMDB,
// and, as the program vellumcast-fake-tmdb, for trying the server by hand.
// It serves small JSON fixtures under the API's version prefix, records
// every request (path without the prefix, the query as sent and decoded,
// the headers), and can be scripted per path to answer errors, throttling,
// slow replies or oversized bodies before it falls back to the fixture.
// Beside the API it serves TMDB's image service for the pictures its
// fixtures name (image_base_url), so a server pointed at it shows posters.
//
// A request is answered by the first of: the next scripted reply of its
// path; the answer hook, when it gives a reply; the fixture of its path for
// its "query" parameter; the fixture of its path; TMDB's 404 body.
//
// A test in another process (a browser test driving the program) gives it
// titles of its own over HTTP: PUT /_fake/fixtures with a JSON array of
// FakeFixture sets each as set() or set_for_query() would; the control
// requests are not among requests().
//
//   vc::tmdb::FakeTmdb fake;  // built-in fixtures (see fake_tmdb.cpp)
//   auto client = vc::tmdb::Client::new_with({.key = "k", .base_url = fake.base_url()});
//   fake.script("/movie/348", {vc::tmdb::FakeTmdb::problem(503)});
//   fake.answer_with([](const vc::tmdb::FakeTmdb::Seen& r) -> std::optional<vc::httpx::FakeReply> {
//     if (r.path != "/search/movie") return std::nullopt;  // the rest as usual
//     return vc::tmdb::FakeTmdb::ok(results_for(r.param("query")));
//   });
//   EXPECT_EQ(fake.requests().at(0).params.at("api_key"), std::vector<std::string>{"k"});
#pragma once

#include <boost/describe.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "httpx/fake_server.h"
#include "tmdb/client.h"

namespace vc::tmdb {

// One fixture given over HTTP: the body served for a path ("/movie/9001"),
// or, with a query, for that path's search text.
struct FakeFixture {
  std::string path;
  std::optional<std::string> query;
  json::value body;
};
BOOST_DESCRIBE_STRUCT(FakeFixture, (), (path, query, body))

class FakeTmdb {
 public:
  struct Seen {
    std::string target;  // as sent, with the version prefix and any "?"
    std::string path;    // without the version prefix: "/search/movie"
    std::string query;   // as sent, without "?"
    Params params;       // the query decoded
    std::vector<httpx::Header> headers;

    std::string header(std::string_view name) const;  // first value; names without case
    std::string param(std::string_view name) const;   // first value, "" when absent
  };

  // A reply for one request, or none to let the scripts' and fixtures' turn
  // come. Called on the server's connection threads, never under its lock.
  using Answer = std::function<std::optional<httpx::FakeReply>(const Seen& request)>;

  enum class Fixtures { Builtin, None };
  // On a port the system chooses; a failure to listen aborts the test.
  explicit FakeTmdb(Fixtures fixtures = Fixtures::Builtin);
  // On 127.0.0.1:port (0: the system chooses); a port in use is an error.
  static Result<std::unique_ptr<FakeTmdb>> listen(uint16_t port,
                                                  Fixtures fixtures = Fixtures::Builtin);
  // Stops the server first: its threads answer from the maps below.
  ~FakeTmdb() { server_->stop(); }
  FakeTmdb(const FakeTmdb&) = delete;
  FakeTmdb& operator=(const FakeTmdb&) = delete;

  // "http://127.0.0.1:<port>/3", for Client::Options::base_url.
  std::string base_url() const;
  // "http://127.0.0.1:<port>/t/p", the image service's base address: every
  // size of every picture a fixture names ("poster_path":"/x.jpg") answers
  // a small poster-shaped JPEG, anything else 404.
  std::string image_base_url() const;

  // The 200 body served for a path (replacing any earlier one, those for
  // one search text included).
  void set(const std::string& path, std::string body);
  // The 200 body served for a path when its "query" parameter is this text
  // (compared without ASCII case): one search answer per title.
  void set_for_query(const std::string& path, std::string_view query, std::string body);
  // Consulted for every request after its path's scripted replies (one
  // hook; a later one replaces it, an empty one removes it).
  void answer_with(Answer hook);
  // Replies given, in order, to the next requests of a path; afterwards the
  // path answers its fixture again.
  void script(const std::string& path, std::vector<httpx::FakeReply> replies);

  std::vector<Seen> requests() const;
  size_t request_count() const;
  void stop() { server_->stop(); }

  // Replies in TMDB's own shape.
  static httpx::FakeReply problem(int code, std::string message = "");
  static httpx::FakeReply too_many(std::optional<std::string> retry_after);
  static httpx::FakeReply ok(std::string body);
  // The reply, sent after delay (cut short when the fake stops).
  static httpx::FakeReply slow(httpx::FakeReply reply, Duration delay);

 private:
  FakeTmdb(std::unique_ptr<httpx::FakeServer> server, Fixtures fixtures);
  httpx::FakeReply answer(const httpx::FakeRequest& request);
  httpx::FakeReply picture(std::string_view path) const;
  httpx::FakeReply take_fixtures(const httpx::FakeRequest& request);

  std::unique_ptr<httpx::FakeServer> server_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> fixtures_;  // guarded by mu_
  // By path, then by the lower-cased "query" parameter.
  std::map<std::string, std::map<std::string, std::string>> query_fixtures_;  // guarded by mu_
  std::map<std::string, std::deque<httpx::FakeReply>> scripts_;               // guarded by mu_
  std::shared_ptr<const Answer> hook_;                                        // guarded by mu_
};

}  // namespace vc::tmdb
