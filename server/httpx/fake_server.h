// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for the
// tests of outside clients: a route table of method + path → reply, optional
// delays, and a log of the requests it saw. One thread per connection; each
// reply closes its connection. Test support only (target vc_httpx_fake).
//
//   vc::httpx::FakeServer srv;
//   srv.route("GET", "/3/movie/1", {.status = 200, .body = R"({"id":1})"});
//   client.send(ctx, {.url = srv.url("/3/movie/1?api_key=k")});
//   EXPECT_EQ(srv.requests().at(0).query, "api_key=k");
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "httpx/httpx.h"

namespace vc::httpx {

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // without "?"
  std::vector<Header> headers;
  std::string body;

  std::string header(std::string_view name) const;  // first value, names without case
};

struct FakeReply {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Waits this long before answering (cut short when the server stops).
  Duration delay{0};
  // Sends no Content-Length and closes the connection after the body.
  bool close_delimited = false;
  // Closes the connection without any answer (a peer that went away).
  bool drop = false;
  // A body written as it is made, after body, with no Content-Length (the
  // connection's close ends it): write sends one piece and returns false
  // once the client has left or the server stops, when the body should end.
  std::function<void(const std::function<bool(std::string_view)>& write)> stream;
};

class FakeServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  // Listens at once; a failure to listen aborts the test program.
  FakeServer();
  // Listens on 127.0.0.1:port (0: the system chooses), for a fake that runs
  // as a program of its own: a port in use is an error rather than an abort.
  static Result<std::unique_ptr<FakeServer>> listen(uint16_t port);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path_and_query.
  std::string url(std::string_view path_and_query = "") const;

  // A fixed reply, or one computed per request. Paths match without the
  // query; a later route for the same method and path replaces the earlier.
  // Unrouted requests get 404.
  void route(std::string method, std::string path, FakeReply reply);
  void route(std::string method, std::string path, Handler handler);
  // Answers every request no route takes, instead of the 404.
  void fallback(Handler handler);

  std::vector<FakeRequest> requests() const;
  size_t request_count() const;
  // Blocks until at least n requests have arrived or the timeout passes;
  // true when they have.
  bool wait_for_requests(size_t n, Duration timeout) const;

  void stop();

 private:
  explicit FakeServer(int listen_fd);
  static Result<int> open_listener(uint16_t port);
  void accept_loop();
  void reap_finished();
  void serve(int fd);
  Handler find(const std::string& method, const std::string& path) const;

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;  // guarded by mu_
  std::vector<FakeRequest> log_;                                   // guarded by mu_
  std::vector<int> open_fds_;                                      // guarded by mu_
  Handler fallback_;                                               // guarded by mu_
  std::vector<std::thread> workers_;                               // guarded by mu_
  // Connections served to the end, joined by the acceptor so a long-running
  // fake does not keep a thread per request it ever answered.
  std::vector<std::thread::id> finished_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace vc::httpx
