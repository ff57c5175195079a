// The HTTP/1.1 server: a listener, I/O threads that read requests and write
// responses, and a growing pool of worker threads that run the handlers.
//
//   vc::http::ServerOptions opts;
//   opts.host = "127.0.0.1";
//   opts.port = 8096;
//   auto server = TRY(vc::http::Server::create(opts, handler));   // serving now
//   ...
//   vc::Status st = server->shutdown(std::chrono::steady_clock::now() + 15s);
//
// Threads: connections are dealt out to a few I/O threads, which never run
// handler code. Each request runs on a worker thread for as long as it runs.
// Each I/O thread has its own worker pool (the limits below are shared out
// among them): up to core_workers threads start as soon as requests wait,
// so short requests queue for threads that keep the cores busy; a pool in
// which every thread is held by a long handler (events, media) adds threads
// after a tick without progress, up to max_workers, so long streams never
// keep short requests waiting; beyond that requests queue. Workers beyond
// min_workers that stay idle for worker_idle_timeout end, and the heap a
// burst used is handed back once they have.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"

namespace vc::http {

using namespace std::chrono_literals;

// The name of the threads that run media requests.
inline constexpr const char* kMediaWorkerName = "media worker";

struct ServerOptions {
  // "" listens on every interface (IPv6 and IPv4 where the system allows
  // both on one socket); "127.0.0.1", "::1", "localhost" or any address.
  std::string host;
  uint16_t port = 0;  // 0: the system chooses; read it back with port()

  // From accepting a connection (or the end of the previous response) to
  // the last byte of the request header.
  Duration read_header_timeout = 10s;
  // How long a kept-alive connection may wait for its next request.
  Duration idle_timeout = 120s;
  // Write deadline of every response: each write, the last bytes of an
  // answer included, must reach the socket within it, or the connection
  // closes and the handler's write fails (0: none). A client that stops
  // reading thus frees its worker and its connection. A handler may set its
  // own with ResponseWriter::set_write_deadline (streams that watch their
  // own progress lift it).
  Duration write_timeout = 30s;
  // Largest request header (request line and fields).
  uint32_t max_header_bytes = 64 * 1024;
  // Default body limit of each request (Request::body_limit()).
  uint64_t max_body_bytes = 32ull << 20;

  // Threads reading and writing sockets; 0: one per two cores, at least 2.
  int io_threads = 0;
  // Worker threads kept even when idle.
  int min_workers = 4;
  // Threads started at once for waiting requests; 0: one per core.
  int core_workers = 0;
  // The most worker threads that may exist; 0: 32 per core, at least 256.
  int max_workers = 0;
  // How long a worker beyond min_workers waits for work before it ends.
  Duration worker_idle_timeout = 5s;

  // Says which requests send media (a film's bytes, a segment), which may
  // hold their worker as long as their client takes to read them: they run
  // on workers of their own, up to max_media_workers, so clients that read
  // slowly or not at all hold only those, never the workers every other
  // request needs. None when unset.
  std::function<bool(const Request&)> media;
  // The most worker threads media requests may hold at once; 0: as
  // max_workers. Media requests beyond them wait for one of them. They are
  // named kMediaWorkerName.
  int max_media_workers = 0;

  // Every request context derives from this one: ending it ends them all
  // (shutdown ends them too).
  Context base_context;

  // Says which requests the I/O thread that read them answers itself,
  // saving the hand-off to a worker and back; none when unset. Asked only
  // for requests whose body has arrived whole. Their handlers must answer
  // at once from memory: never wait (no body read, no lock held for long, no
  // database) and write less than the socket takes at once, as every other
  // connection of that thread waits meanwhile. A write that would have to
  // wait for room fails instead of waiting there.
  std::function<bool(const Request&)> on_io_thread;

  // Says which requests are carried out whole although their client leaves
  // once it has sent them: a small write the client sent whole (a player's
  // last progress report, sent as its page closes) must not be lost because
  // nobody reads its answer. Asked for every request as it is dispatched;
  // none when unset. Their context still ends when the server stops, and
  // one whose client leaves before its body arrived ends as any other.
  std::function<bool(const Request&)> outlives_client;
};

// An open TCP listening socket, bound before the server is made (so start-up
// can take a port, retry or move to another before serving).
class Listener {
 public:
  // Binds host:port and listens. The error text names the address and the
  // system's reason: "listen tcp 127.0.0.1:8096: Address already in use"
  // (errno kept, so EADDRINUSE can be told apart).
  static Result<Listener> open(std::string_view host, uint16_t port);

  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;
  int native_handle() const { return fd_.get(); }
  // The bound port (the chosen one when 0 was asked).
  uint16_t port() const { return port_; }
  // The address as "host:port" / "[v6]:port" (host as asked, port bound).
  const std::string& address() const { return address_; }
  void close() { fd_.reset(); }

 private:
  Listener() = default;
  friend class Server;
  io::Fd fd_;
  uint16_t port_ = 0;
  std::string address_;
};

// "host:port", with an IPv6 literal in brackets ("[::1]:8096").
std::string join_host_port(std::string_view host, uint16_t port);

class Server {
 public:
  // Listens on options.host:port and starts serving at once.
  static Result<std::unique_ptr<Server>> create(ServerOptions options, Handler handler);
  // Serves on a listener opened earlier (options.host/port are ignored).
  static Result<std::unique_ptr<Server>> create(ServerOptions options, Listener listener,
                                                Handler handler);
  // Stops at once (as shutdown with no grace) if still running.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  const std::string& address() const;

  // Graceful stop: stops accepting, closes idle connections, ends every
  // running request's context (streams end at once), then waits until every
  // handler has returned and its response is sent, or until the deadline.
  // Connections still open at the deadline are closed. ok() when everything
  // finished in time, else kDeadlineExceeded. Later calls return at once.
  Status shutdown(Context::SteadyTime deadline);

  // Counts for tests and health output.
  struct Stats {
    uint64_t connections_open = 0;
    uint64_t requests_active = 0;
    uint64_t workers = 0;        // worker threads alive
    uint64_t workers_idle = 0;   // of which waiting for a request
    uint64_t media_workers = 0;  // worker threads of media requests alive
    uint64_t media_waiting = 0;  // media requests waiting for one of them
    // Times a worker pool, every thread held and nothing finished for two
    // ticks, looked whether its threads were stuck before it added one.
    uint64_t stuck_looks = 0;
  };
  Stats stats() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vc::http
