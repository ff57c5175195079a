// A fake MDBList on 127.0.0.1 for the tests of everything that calls
// MDBList, and, as the program vellumcast-fake-mdblist, for trying the
// server by hand. It takes one key ("demo" unless told), answers GET /user
// with a daily allowance of 1000 and the requests used today, and answers
// the scores look-ups (POST /tmdb/movie/ and /tmdb/show/) with scores made
// from each TMDB id n, unless n is listed as missing:
//   imdb value 5 + (n mod 50) / 10, votes 1000 + n mod 1000, with its page;
//   tomatoes value and score n mod 101, votes n mod 300;
//   metacritic value and score 10 + n mod 89.
// Every answer carries X-RateLimit-Remaining (counting down from the given
// figure by one a request), -Limit and -Reset, and GET /user counts as used
// what the allowance of 1000 no longer leaves; a wrong key gets 401. GET /_fake/requests
// lists the requests it saw (method, path, ids).
//
// Lists: GET /lists/{id} and /lists/{user}/{slug} answer a list's
// description (an array of one), and their /items?limit=N its first N
// titles. Built in: 4242 "demo/top-films" (movies: "Aliens" with tmdb_id as
// the string "679", "Alien" with only ids.imdb, the show "Dragon Throne"
// with ids.tmdb 1399), 4243 "demo/shapes" answered in the {movies, shows}
// shape, and "demo/private", answered 403 while /user accepts the key.
//
//   vc::mdblist::FakeMdblist fake({.missing = {7}});
//   auto client = vc::mdblist::Client::create({.key = "demo", .base_url = fake.base_url()});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "httpx/fake_server.h"

namespace vc::mdblist {

// One list the fake serves: its description, and its titles either as an
// array or as an object of "movies" and "shows".
struct FakeList {
  int64_t id = 0;
  std::string user;
  std::string slug;
  std::string name;
  std::string mediatype;
  json::value items;
};
// The lists every fake serves unless told otherwise.
std::vector<FakeList> builtin_lists();
// Lists from JSON text: an array of objects with "id", "user_name",
// "slug", "name", "mediatype" and "items".
Result<std::vector<FakeList>> read_lists(std::string_view text);

class FakeMdblist {
 public:
  struct Options {
    std::string key = "demo";
    int64_t remaining = 1000;   // requests left today at the start
    std::set<int64_t> missing;  // TMDB ids the look-ups leave out
    Clock* clock = nullptr;     // for the reset time; absent: the system clock
    std::vector<FakeList> lists = builtin_lists();
  };
  struct Seen {
    std::string method;
    std::string path;
    std::vector<int64_t> ids;  // of a scores look-up
    std::string apikey;        // as sent
    std::string query;         // as sent, without "?"
  };
  // A reply for one request, or none for the fake's own answer. Called on
  // the server's connection threads, never under the fake's lock.
  using Answer = std::function<std::optional<httpx::FakeReply>(const Seen& request)>;

  // On a port the system chooses; a failure to listen aborts the test.
  FakeMdblist();
  explicit FakeMdblist(Options options);
  // On 127.0.0.1:port (0: the system chooses); a port in use is an error.
  static Result<std::unique_ptr<FakeMdblist>> listen(uint16_t port, Options options);
  ~FakeMdblist() { server_->stop(); }
  FakeMdblist(const FakeMdblist&) = delete;
  FakeMdblist& operator=(const FakeMdblist&) = delete;

  // "http://127.0.0.1:<port>", for the client's base_url.
  std::string base_url() const { return server_->url(); }
  // Consulted first for every request (one hook; a later one replaces it).
  void answer_with(Answer hook);
  // Requests left today from now on (counting down again).
  void set_remaining(int64_t left);
  std::vector<Seen> requests() const;
  void stop() { server_->stop(); }

 private:
  FakeMdblist(std::unique_ptr<httpx::FakeServer> server, Options options);
  httpx::FakeReply answer(const httpx::FakeRequest& request);
  std::optional<httpx::FakeReply> answer_list(const httpx::FakeRequest& request) const;

  std::unique_ptr<httpx::FakeServer> server_;
  const Options options_;
  mutable std::mutex mu_;
  int64_t remaining_ = 0;               // guarded by mu_
  std::vector<Seen> seen_;              // guarded by mu_
  std::shared_ptr<const Answer> hook_;  // guarded by mu_
};

}  // namespace vc::mdblist
