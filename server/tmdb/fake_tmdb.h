// A fake TMDB service on 127.0.0.1 for tests of everything that calls TMDB.
// It serves small JSON fixtures under the API's version prefix, records
// every request (path without the prefix, the query as sent and decoded,
// the headers), and can be scripted per path to answer errors, throttling,
// slow replies or oversized bodies before it falls back to the fixture.
// Paths without a fixture or a script answer TMDB's 404 body.
//
//   vc::tmdb::FakeTmdb fake;  // built-in fixtures (see fake_tmdb.cpp)
//   auto client = vc::tmdb::Client::NewWith({.key = "k", .base_url = fake.base_url()});
//   fake.script("/movie/348", {vc::tmdb::FakeTmdb::Problem(503)});
//   EXPECT_EQ(fake.requests().at(0).params.at("api_key"), std::vector<std::string>{"k"});
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "httpx/fake_server.h"
#include "tmdb/client.h"

namespace vc::tmdb {

class FakeTmdb {
 public:
  struct Seen {
    std::string target;  // as sent, with the version prefix and any "?"
    std::string path;    // without the version prefix: "/search/movie"
    std::string query;   // as sent, without "?"
    Params params;       // the query decoded
    std::vector<httpx::Header> headers;

    std::string header(std::string_view name) const;  // first value; names without case
  };

  enum class Fixtures { Builtin, None };
  explicit FakeTmdb(Fixtures fixtures = Fixtures::Builtin);
  // Stops the server first: its threads answer from the maps below.
  ~FakeTmdb() { server_.stop(); }
  FakeTmdb(const FakeTmdb&) = delete;
  FakeTmdb& operator=(const FakeTmdb&) = delete;

  // "http://127.0.0.1:<port>/3", for Client::Options::base_url.
  std::string base_url() const;

  // The 200 body served for a path (replacing any earlier one).
  void set(const std::string& path, std::string body);
  // Replies given, in order, to the next requests of a path; afterwards the
  // path answers its fixture again.
  void script(const std::string& path, std::vector<httpx::FakeReply> replies);

  std::vector<Seen> requests() const;
  size_t request_count() const;
  void stop() { server_.stop(); }

  // Replies in TMDB's own shape.
  static httpx::FakeReply problem(int code, std::string message = "");
  static httpx::FakeReply too_many(std::optional<std::string> retry_after);
  static httpx::FakeReply ok(std::string body);

 private:
  void ensure_route(const std::string& path);  // requires mu_
  httpx::FakeReply answer(const std::string& path);

  httpx::FakeServer server_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> fixtures_;                  // guarded by mu_
  std::map<std::string, std::deque<httpx::FakeReply>> scripts_;  // guarded by mu_
  std::map<std::string, bool> routed_;                           // guarded by mu_
};

}  // namespace vc::tmdb
