// The connection engine. Each connection is a session on one I/O thread: it
// reads a request header (Beast's parser), hands the request to a worker
// thread, and while the handler runs keeps one read open on the socket so a
// client that leaves ends the request's context at once. Handler threads
// never touch the socket: every body read and response write is posted to
// the session's I/O thread, and the handler waits for it, except the last write
// of a response, which the worker hands off and does not wait for.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "http/splice_pipes.h"
#include "http/worker_pool.h"

namespace vc::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// "Date" values change once a second; make each once per thread.
std::string_view date_now() {
  thread_local int64_t sec = -1;
  thread_local std::string text;
  Time now = Time::now();
  if (now.unix() != sec) {
    sec = now.unix();
    text = format_http_date(now);
  }
  return text;
}

// Whether text holds any of the bytes in set: one pass over the text, where
// find_first_of searches the set once a byte.
template <size_t N>
bool has_any(std::string_view text, const char (&set)[N]) {
  for (char c : text)
    for (size_t i = 0; i + 1 < N; ++i)
      if (c == set[i]) return true;
  return false;
}
constexpr char kNameBreaks[] = "\r\n:";
constexpr char kValueBreaks[] = "\r\n";

// Waiting handler threads: one result slot per posted operation.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
  size_t bytes = 0;

  void complete(beast::error_code e, size_t n) {
    {
      std::lock_guard lock(mu);
      done = true;
      ec = e;
      bytes = n;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

}  // namespace

// ---- server state ----------------------------------------------------------

class Session;

struct Server::Impl {
  ServerOptions opts;
  Handler handler;
  // Declared before the I/O context, so handlers the context still holds at
  // its destruction can unregister their sessions.
  std::mutex mu;
  std::condition_variable drained_cv;
  std::unordered_map<uint64_t, std::weak_ptr<Session>> sessions;  // guarded by mu
  uint64_t next_session = 1;                                      // guarded by mu
  // One single-threaded I/O context per I/O thread, connections dealt out in
  // turn: a connection's handlers all run on its context's thread (no strand
  // needed) and a post from a worker wakes exactly that thread.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<Tcp::acceptor> acceptor;  // on iocs[0]
  std::optional<asio::steady_timer> accept_retry;
  size_t next_ioc = 0;  // used only on iocs[0]'s thread
  std::vector<std::thread> io_threads;
  CancelSource base;
  // Per I/O thread: the parent of its requests' contexts and its worker
  // threads, so requests on different threads share no lock.
  std::vector<std::unique_ptr<CancelSource>> thread_base;
  std::vector<std::unique_ptr<WorkerPool>> pools;
  // Per I/O thread too: the workers of its media requests (ServerOptions::media).
  std::vector<std::unique_ptr<WorkerPool>> media_pools;
  uint16_t port = 0;
  std::string address;
  SplicePipes pipes;  // shared by every response that sends file ranges

  bool shut = false;                      // guarded by mu
  std::optional<Status> shutdown_result;  // guarded by mu
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> active{0};  // requests whose handler or response is running

  Impl(ServerOptions o, Handler h)
      : opts(std::move(o)), handler(std::move(h)), base(opts.base_context) {}

  // Counts a request as finished; the shutdown's waiter only listens while
  // stopping (active is decremented before stopping is read, and the waiter
  // sets stopping before reading active, so no wake-up is lost).
  void request_finished() {
    active.fetch_sub(1);
    if (stopping.load()) {
      { std::lock_guard lock(mu); }
      drained_cv.notify_all();
    }
  }

  void accept();
  void register_session(const std::shared_ptr<Session>& s);
  void unregister_session(uint64_t id);
  std::vector<std::shared_ptr<Session>> live_sessions();
};

// ---- session ---------------------------------------------------------------

namespace {

std::string peer_text(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return a.to_v6().to_v4().to_string();
  return a.to_string();
}

}  // namespace

class Exchange;

class Session final : public std::enable_shared_from_this<Session>, public Connection {
 public:
  Session(Server::Impl& srv, Tcp::socket sock)
      : srv_(srv),
        sock_(std::move(sock)),
        read_timer_(sock_.get_executor()),
        write_timer_(sock_.get_executor()),
        idle_timer_(sock_.get_executor()) {
    fd_ = sock_.native_handle();
    beast::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      remote_addr_ = peer_text(ep.address());
      remote_port_ = ep.port();
    }
    sock_.set_option(Tcp::no_delay(true), ec);
    // Handler threads send straight to the socket (send_direct, sendfile);
    // neither may block there, whatever the I/O thread has pending.
    sock_.non_blocking(true, ec);
  }
  ~Session() override { srv_.unregister_session(id); }

  uint64_t id = 0;
  size_t ioc_index = 0;  // which I/O thread (and worker pool) serves it

  void start() {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

  // Connection
  int native_handle() const override { return fd_; }
  void reset() override {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->sock_.set_option(asio::socket_base::linger(true, 0), ec);
      self->close_now();
    });
  }

  // Shutdown: an idle connection closes now, a busy one after its response.
  void shutdown_gently() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_ || !self->claim_finish()) self->close_now();
    });
  }
  void shutdown_hard() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

  // ---- called from the handler thread (through Exchange) ----
  // Writes data and waits; deadline 0 is none.
  Status write_sync(std::string data, Duration deadline);
  // Sends length bytes of the file from offset with sendfile(2), waiting
  // for room in the socket through the I/O thread as write_sync does.
  Status send_file_sync(int file_fd, uint64_t offset, uint64_t length, Duration deadline);
  // Puts length bytes of the file from offset into the pipe, sending what
  // it holds to the socket whenever it is full; the rest stays in it until
  // drain_pipe. Nothing else may reach the socket in between.
  Status pipe_file(SplicePipe& p, int file_fd, uint64_t offset, uint64_t length, Duration deadline);
  // Sends everything the pipe holds, waiting for room as write_sync does.
  Status drain_pipe(SplicePipe& p, Duration deadline);
  // After a send of file bytes to the socket failed with err: waits for
  // room (or retries an interrupted call) and says go on, or gives the
  // connection's end as the error.
  Status after_send_error(int err, Duration deadline);
  // The socket is full: the I/O thread tells when there is room again, or
  // that the client left (the wait is cancelled when the connection closes).
  Status wait_writable(Duration deadline) {
    return await_write(deadline, [](Session& s, IoDone done) {
      s.sock_.async_wait(Tcp::socket::wait_write,
                         [done = std::move(done)](beast::error_code ec) { done(ec, 0); });
    });
  }
  // While a response sends file ranges the socket is corked: without it
  // every range's last bytes went out as a packet of their own (the socket
  // has no delay), and a segment of many small spans cost a packet each.
  void cork(bool on) {
    int v = on ? 1 : 0;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &v, sizeof v);  // an optimisation only
  }
  // Sends the last bytes of a response without waiting for the I/O thread.
  void finish_response(std::string data, bool keep_alive, Exchange& ex);
  // Hands off the last bytes of a response to the I/O thread and returns;
  // the connection closes when they are not out within deadline (0: none).
  void write_final(std::string data, bool keep_alive, Duration deadline);
  Result<size_t> read_body(std::span<char> buf);
  void abort_from_handler() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      self->keep_alive_ = false;
      self->close_now();
    });
  }

  bool body_complete() const { return body_complete_.load(); }
  const std::string& remote_addr() const { return remote_addr_; }
  uint16_t remote_port() const { return remote_port_; }

 private:
  friend class Exchange;

  void arm_read_timer(Duration d) {
    uint64_t gen = ++read_gen_;
    if (d <= Duration::zero()) {
      read_timer_.cancel();
      return;
    }
    read_timer_.expires_after(d);
    read_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (!ec && gen == self->read_gen_) self->close_now();
    });
  }
  void disarm_read_timer() {
    ++read_gen_;
    read_timer_.cancel();
  }

  // Starts the deadline of one write: when it passes first, the connection
  // closes (which ends the write) and timed_out, if given, is set. Returns
  // the write's generation for disarm_write_timer.
  uint64_t arm_write_timer(Duration d, std::shared_ptr<bool> timed_out = nullptr) {
    uint64_t gen = ++write_gen_;
    if (d <= Duration::zero()) return gen;
    write_timer_.expires_after(d);
    write_timer_.async_wait(
        [self = shared_from_this(), gen, timed_out = std::move(timed_out)](beast::error_code ec) {
          if (!ec && gen == self->write_gen_) {
            if (timed_out) *timed_out = true;
            self->keep_alive_ = false;
            self->close_now();
          }
        });
    return gen;
  }
  void disarm_write_timer(uint64_t gen) {
    if (gen != write_gen_) return;
    ++write_gen_;
    write_timer_.cancel();
  }

  // Ends the connection. The descriptor itself stays open until the session
  // is destroyed: a handler thread may still be sending on it directly, and
  // a closed number could meanwhile be reused by another connection.
  void close_now() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    sock_.shutdown(Tcp::socket::shutdown_both, ec);
    sock_.cancel(ec);
    read_timer_.cancel();
    write_timer_.cancel();
    idle_timer_.cancel();
    peer_gone();
  }

  void peer_gone();
  // Whether the caller is this connection's I/O thread.
  bool on_own_thread() const {
    return srv_.iocs[ioc_index]->get_executor().running_in_this_thread();
  }

  void read_header() {
    if (closed_) return;
    if (srv_.stopping.load()) {
      close_now();
      return;
    }
    parser_.emplace();
    parser_->header_limit(srv_.opts.max_header_bytes);
    parser_->body_limit(boost::none);  // the request enforces its own limit
    if (requests_ > 0 && buf_.size() == 0) {
      // A kept-alive connection: wait up to the idle time for the next
      // request to begin, then give it the header time.
      arm_read_timer(srv_.opts.idle_timeout);
      sock_.async_wait(Tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (ec || self->closed_) return self->close_now();
        self->read_header_now();
      });
      return;
    }
    read_header_now();
  }

  void read_header_now() {
    arm_read_timer(srv_.opts.read_header_timeout);
    bhttp::async_read_header(sock_, buf_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               self->disarm_read_timer();
                               self->on_header(ec);
                             });
  }

  void on_header(beast::error_code ec);
  void start_watch();
  // The response is out: ready the connection for the next request or close
  // it. accounted: the handler thread already ended the request's context
  // and counted it finished.
  void response_done(bool keep_alive, bool accounted = false);
  // Makes the handler thread post the end of the running exchange, so the
  // I/O thread hears of it; false when the exchange already ended quietly.
  bool claim_finish();
  void arm_idle_check(Duration d);
  void idle_check();
  // Non-blocking send straight from the handler thread; leaves in data what
  // the socket would not take now.
  Status send_direct(std::string_view& data);
  // From the handler thread: runs one write operation on the I/O thread
  // under the write deadline and waits for it. start(session, done) begins
  // the operation there; done must be called once with its outcome.
  using IoDone = std::function<void(beast::error_code, size_t)>;
  Status await_write(Duration deadline, std::function<void(Session&, IoDone)> start);
  void write_simple_and_close(int status);

  Server::Impl& srv_;
  Tcp::socket sock_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  asio::steady_timer idle_timer_;
  uint64_t idle_gen_ = 0;
  bool idle_armed_ = false;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  int fd_ = -1;
  std::string remote_addr_;
  uint16_t remote_port_ = 0;
  uint64_t read_gen_ = 0;
  uint64_t write_gen_ = 0;
  uint64_t requests_ = 0;
  bool closed_ = false;
  bool busy_ = false;  // a request is being handled
  bool keep_alive_ = true;
  bool watching_ = false;  // the disconnect watch read is pending
  bool resume_after_watch_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  std::atomic<bool> body_complete_{false};
  std::shared_ptr<Exchange> exchange_;  // the running request (I/O thread only)
};

// One request and its response: lives from the header to the last write.
class Exchange final : public ResponseWriter {
 public:
  Exchange(std::shared_ptr<Session> s, Request req, const Context& base, Duration write_timeout)
      : s_(std::move(s)), req_(std::move(req)), cancel_(base), deadline_(write_timeout) {
    req_.set_context(cancel_.context());
  }

  Request& request() { return req_; }
  ~Exchange() override { give_back_pipe(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void cancel(std::optional<Error> cause) { cancel_.cancel(std::move(cause)); }
  // The client went away. A request it sent whole that is to be carried out
  // anyway keeps running; any other ends.
  void client_left(bool body_complete) {
    if (outlives_client && body_complete) return;
    cancel(Error(kConnectionClosed));
  }

  // Runs on the worker thread.
  void run(const Handler& handler);

  // ResponseWriter
  Headers& headers() override { return headers_; }
  void write_header(int status) override {
    if (status_ == 0) status_ = (status >= 100 && status <= 999) ? status : 500;
  }
  Status write(std::string_view data) override;
  Status send_file(int fd, uint64_t offset, uint64_t length) override;
  Status flush() override;
  void abort() override {
    if (aborted_) return;
    aborted_ = true;
    failed_ = Error(kConnectionClosed);
    s_->abort_from_handler();
  }
  void set_write_deadline(Duration d) override { deadline_ = d; }
  int status() const override { return status_; }
  bool header_written() const override { return header_sent_; }
  uint64_t bytes_written() const override { return accepted_; }
  uint64_t bytes_sent() const override { return failed_ ? sent_ : accepted_; }
  bool write_timed_out() const override { return failed_ && failed_->is(kWriteTimeout); }

 private:
  // After a write that went out whole: every body byte given so far has
  // reached the socket, but those still held before the header or in the
  // pipe.
  void note_sent() {
    const uint64_t waiting = held_.size() + (pipe_ ? pipe_->held : 0);
    sent_ = accepted_ > waiting ? accepted_ - waiting : 0;
  }
  enum class Framing { Length, Chunked, UntilClose, None };

  bool no_body() const {
    return head_ || (status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304;
  }
  void commit_header(bool final);
  void frame(std::string_view data);
  Status send();
  void finish();
  void fault(std::string_view what);

  std::shared_ptr<Session> s_;
  Request req_;
  CancelSource cancel_;
  Headers headers_;
  int status_ = 0;
  bool head_ = false;
  bool header_sent_ = false;
  bool aborted_ = false;
  bool keep_alive_ = true;
  Framing framing_ = Framing::None;
  std::optional<uint64_t> declared_;
  uint64_t accepted_ = 0;  // body bytes given to write()
  uint64_t sent_ = 0;      // body bytes known to have reached the socket
  uint64_t framed_ = 0;    // body bytes put on the wire (or counted for HEAD)
  std::string held_;       // body bytes before the header is committed
  std::string out_;        // framed bytes not yet sent
  std::optional<Error> failed_;
  Duration deadline_;
  bool corked_ = false;  // the socket, while this response sends files
  // File ranges not yet sent go through it; none when every pipe is taken.
  std::optional<SplicePipe> pipe_;
  bool no_pipe_ = false;  // asked once and got none: sendfile
  void give_back_pipe() {
    if (!pipe_) return;
    s_->srv_.pipes.give_back(std::move(*pipe_));
    pipe_.reset();
  }
  Status drain_pipe();

  friend class Session;

 public:
  bool keep_alive_wanted = true;  // the request allows keeping the connection
  bool outlives_client = false;   // carried out although its client leaves (ServerOptions)

  // Who finishes the exchange on the I/O thread's side. A handler thread
  // that sent its whole response itself marks it kQuiet, and the I/O thread
  // picks that up at the connection's next event (the next request, EOF,
  // the idle check) instead of being woken for it; when the I/O thread got
  // there first it marks it kIoWaiting and the handler thread posts the finish.
  enum State : int { kRunning, kQuiet, kIoWaiting };
  std::atomic<int> state{kRunning};
  std::atomic<int64_t> done_at{0};  // steady clock ticks when Quiet
};

// ---- the body as a reader ---------------------------------------------------

namespace {

class SessionBodyReader final : public io::Reader {
 public:
  explicit SessionBodyReader(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  Result<size_t> read(std::span<char> buf) override { return s_->read_body(buf); }

 private:
  std::shared_ptr<Session> s_;
};

}  // namespace

void Session::on_header(beast::error_code ec) {
  if (closed_) return;
  if (ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return close_now();
    }
    if (ec == bhttp::error::header_limit) return write_simple_and_close(431);
    return write_simple_and_close(400);
  }
  ++requests_;
  auto& msg = parser_->get();
  // HTTP/1.1 requires exactly one Host field (1.0 may leave it out); a
  // request without one could not be told apart from one for another site.
  if (const auto hosts = msg.count(bhttp::field::host);
      hosts > 1 || (hosts == 0 && msg.version() >= 11))
    return write_simple_and_close(400);
  Headers headers;
  for (const auto& f : msg) headers.add(f.name_string(), f.value());
  Request req(std::string(msg.method_string()), std::string(msg.target()), std::move(headers));
  req.set_version(static_cast<int>(msg.version()));
  req.set_remote(remote_addr_, remote_port_);
  req.set_connection(this);
  req.set_body_limit(srv_.opts.max_body_bytes);
  std::optional<uint64_t> length;
  if (auto cl = parser_->content_length()) length = *cl;
  expect_continue_ = iequals_ascii(trim(req.header("Expect")), "100-continue");
  continue_sent_ = false;
  body_complete_ = parser_->is_done();
  if (!parser_->is_done()) {
    req.set_body(std::make_unique<SessionBodyReader>(shared_from_this()), length);
  }
  bool head = msg.method() == bhttp::verb::head;
  keep_alive_ = msg.keep_alive();

  auto ex =
      std::make_shared<Exchange>(shared_from_this(), std::move(req),
                                 srv_.thread_base[ioc_index]->context(), srv_.opts.write_timeout);
  ex->head_ = head;
  ex->keep_alive_wanted = keep_alive_;
  ex->outlives_client = srv_.opts.outlives_client && srv_.opts.outlives_client(ex->request());
  exchange_ = ex;
  busy_ = true;
  srv_.active.fetch_add(1);
  if (body_complete_ && srv_.opts.on_io_thread && srv_.opts.on_io_thread(ex->request())) {
    ex->run(srv_.handler);
    // Sent whole from here: the next request is read at once. Otherwise
    // the rest was handed to this thread's queue, which ends the exchange.
    if (exchange_ == ex && ex->state.load() == Exchange::kQuiet) response_done(true, true);
    return;
  }
  if (body_complete_) start_watch();
  if (!idle_armed_) arm_idle_check(srv_.opts.idle_timeout);
  // A media request may hold its worker for as long as its client takes to
  // read (a client that stopped reading: until the write deadline), so it
  // waits for and holds only a worker of the media budget.
  const bool media = srv_.opts.media && srv_.opts.media(ex->request());
  (media ? srv_.media_pools : srv_.pools)[ioc_index]->submit(
      [ex, &srv = srv_] { ex->run(srv.handler); });
}

bool Session::claim_finish() {
  if (!exchange_) return false;
  int expect = Exchange::kRunning;
  return exchange_->state.compare_exchange_strong(expect, Exchange::kIoWaiting) ||
         expect == Exchange::kIoWaiting;
}

void Session::arm_idle_check(Duration d) {
  if (d <= Duration::zero()) return;
  idle_armed_ = true;
  uint64_t gen = ++idle_gen_;
  idle_timer_.expires_after(d);
  idle_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
    if (ec || gen != self->idle_gen_ || self->closed_) return;
    self->idle_armed_ = false;
    self->idle_check();
  });
}

// A connection whose last response went out quietly is idle since then;
// one still running its handler is not idle at all.
void Session::idle_check() {
  if (!busy_ || !exchange_) return;  // between requests the read timer rules
  const Duration idle = srv_.opts.idle_timeout;
  if (exchange_->state.load() != Exchange::kQuiet) return arm_idle_check(idle);
  auto since = Clock::now() - Clock::time_point(Clock::duration(exchange_->done_at.load()));
  if (since >= idle) {
    keep_alive_ = false;
    return close_now();
  }
  arm_idle_check(std::chrono::duration_cast<Duration>(idle - since));
}

// While the handler runs, keep a read open: EOF or an error means the client
// left. Bytes that arrive (a pipelined request, or the next request once the
// response is out) are kept for the next parse. The same read then serves as
// the wait for the next request, so a kept-alive connection costs no extra
// socket operation per request.
void Session::start_watch() {
  if (closed_ || watching_ || !busy_) return;
  // Bytes of the next request are here already: the read below may never
  // complete, so the handler thread must tell us when it is done.
  if (buf_.size() > 0 && !claim_finish()) return response_done(true, true);
  if (buf_.size() >= 64 * 1024) return;  // enough pipelined bytes; stop looking
  watching_ = true;
  sock_.async_read_some(
      buf_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
        self->watching_ = false;
        if (ec == asio::error::operation_aborted && self->resume_after_watch_ && !self->closed_) {
          self->resume_after_watch_ = false;
          return self->read_header();
        }
        if (ec) {
          self->keep_alive_ = false;
          if (self->busy_ && self->exchange_) {
            self->exchange_->client_left(self->body_complete_);
            if (self->claim_finish()) return;  // the handler thread finishes the exchange
            return self->response_done(false, true);
          }
          self->close_now();
          return;
        }
        self->buf_.commit(n);
        if (!self->busy_) {
          // The response is out and the next request has begun.
          self->disarm_read_timer();
          return self->read_header();
        }
        if (self->claim_finish()) return self->start_watch();  // pipelined; the handler still runs
        self->response_done(true, true);                       // the response went out quietly
      });
}

void Session::peer_gone() {
  if (exchange_) exchange_->client_left(body_complete_);
}

void Session::write_simple_and_close(int status) {
  auto text = std::make_shared<std::string>(
      fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", status,
                  status_text(status)));
  keep_alive_ = false;
  asio::async_write(
      sock_, asio::buffer(*text),
      [self = shared_from_this(), text](beast::error_code, size_t) { self->close_now(); });
}

Status Session::send_direct(std::string_view& data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ok();
    return fail(kConnectionClosed);
  }
  return ok();
}

Status Session::await_write(Duration deadline, std::function<void(Session&, IoDone)> start) {
  // A handler run on the I/O thread would wait here for itself.
  if (on_own_thread())
    return fail(ErrorKind::Internal, "http: a handler on the I/O thread cannot wait to write");
  auto w = std::make_shared<Waiter>();
  asio::post(sock_.get_executor(),
             [self = shared_from_this(), w, deadline, start = std::move(start)] {
               if (self->closed_) return w->complete(asio::error::not_connected, 0);
               auto timed_out = std::make_shared<bool>(false);
               uint64_t gen = self->arm_write_timer(deadline, timed_out);
               start(*self, [self, w, gen, timed_out](beast::error_code ec, size_t n) {
                 self->disarm_write_timer(gen);
                 if (*timed_out) ec = asio::error::timed_out;
                 w->complete(ec, n);
               });
             });
  w->wait();
  if (!w->ec) return ok();
  if (w->ec == asio::error::timed_out) return fail(kWriteTimeout);
  return fail(kConnectionClosed);
}

Status Session::write_sync(std::string data, Duration deadline) {
  // Most writes fit in the socket's buffer: send them from this thread and
  // hand only a remainder to the I/O thread, which waits for room.
  std::string_view rest = data;
  TRY(send_direct(rest));
  if (rest.empty()) return ok();
  auto buf = std::make_shared<std::string>(rest);
  return await_write(deadline, [buf](Session& s, IoDone done) {
    asio::async_write(
        s.sock_, asio::buffer(*buf),
        [buf, done = std::move(done)](beast::error_code ec, size_t n) { done(ec, n); });
  });
}

namespace {

// sendfile(2) has no MSG_NOSIGNAL, so SIGPIPE is blocked on every thread
// that sends files, once, and stays blocked there: handler threads never
// start children (one spawning thread does), so nothing inherits the mask,
// and masking around each call cost two system calls a span. The signal a
// client that left raises is taken back at once, so none stays pending.
void block_pipe_signal_on_this_thread() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t pipe{};
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  blocked = true;
}

void take_back_pipe_signal() {
  sigset_t pipe{};
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  timespec zero{};
  sigtimedwait(&pipe, nullptr, &zero);
}

}  // namespace

Status Session::after_send_error(int err, Duration deadline) {
  if (err == EINTR) return ok();
  if (err == EAGAIN || err == EWOULDBLOCK) return wait_writable(deadline);
  if (err == EPIPE) take_back_pipe_signal();
  if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) return fail(kConnectionClosed);
  return fail(Error::from_errno(err, "send file"));
}

Status Session::send_file_sync(int file_fd, uint64_t offset, uint64_t length, Duration deadline) {
  block_pipe_signal_on_this_thread();
  // One call moves at most what the socket takes; the cap keeps the count
  // within what sendfile accepts.
  constexpr uint64_t kMaxCall = 1ull << 30;
  auto pos = static_cast<off_t>(offset);
  while (length > 0) {
    const auto want = static_cast<size_t>(std::min(length, kMaxCall));
    const ssize_t n = ::sendfile(fd_, file_fd, &pos, want);
    if (n > 0) {
      length -= static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return fail(ErrorKind::Internal, "send file: the file ended early");
    TRY(after_send_error(errno, deadline));
  }
  return ok();
}

Status Session::pipe_file(SplicePipe& p, int file_fd, uint64_t offset, uint64_t length,
                          Duration deadline) {
  constexpr uint64_t kMaxCall = 1ull << 30;
  auto pos = static_cast<loff_t>(offset);
  while (length > 0) {
    const auto want = static_cast<size_t>(std::min(length, kMaxCall));
    const ssize_t n =
        ::splice(file_fd, &pos, p.write.get(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      length -= static_cast<uint64_t>(n);
      p.held += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return fail(ErrorKind::Internal, "send file: the file ended early");
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN && p.held > 0) {
      TRY(drain_pipe(p, deadline));  // full: make room
      continue;
    }
    if (err == EINVAL) {
      // A file system that cannot splice: what is in the pipe goes first,
      // then this range the plain way.
      TRY(drain_pipe(p, deadline));
      return send_file_sync(file_fd, static_cast<uint64_t>(pos), length, deadline);
    }
    return fail(Error::from_errno(err, "send file"));
  }
  return ok();
}

Status Session::drain_pipe(SplicePipe& p, Duration deadline) {
  block_pipe_signal_on_this_thread();
  while (p.held > 0) {
    const ssize_t n = ::splice(p.read.get(), nullptr, fd_, nullptr, static_cast<size_t>(p.held),
                               SPLICE_F_MOVE | SPLICE_F_MORE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      p.held -= static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return fail(ErrorKind::Internal, "send file: the pipe ran dry");
    TRY(after_send_error(errno, deadline));
  }
  return ok();
}

void Session::finish_response(std::string data, bool keep_alive, Exchange& ex) {
  // While stopping, the I/O thread closes the connection after the response.
  if (keep_alive && !srv_.stopping.load()) {
    std::string_view rest = data;
    if (send_direct(rest) && rest.empty()) {
      ex.cancel(std::nullopt);  // the request is over: end its context
      ex.done_at = Clock::now().time_since_epoch().count();
      srv_.request_finished();
      int expect = Exchange::kRunning;
      if (ex.state.compare_exchange_strong(expect, Exchange::kQuiet)) return;
      // The I/O thread is already waiting for this exchange to end.
      asio::post(sock_.get_executor(),
                 [self = shared_from_this()] { self->response_done(true, true); });
      return;
    }
    data.erase(0, data.size() - rest.size());
  }
  write_final(std::move(data), keep_alive, ex.deadline_);
}

void Session::write_final(std::string data, bool keep_alive, Duration deadline) {
  auto buf = std::make_shared<std::string>(std::move(data));
  asio::post(sock_.get_executor(), [self = shared_from_this(), buf, keep_alive, deadline] {
    if (self->closed_) return self->response_done(false);
    if (buf->empty()) return self->response_done(keep_alive);
    // No handler thread waits for these bytes, but a client that stops
    // reading must not keep the connection (and its buffers) for ever.
    uint64_t gen = self->arm_write_timer(deadline);
    asio::async_write(self->sock_, asio::buffer(*buf),
                      [self, buf, keep_alive, gen](beast::error_code ec, size_t) {
                        self->disarm_write_timer(gen);
                        self->response_done(keep_alive && !ec);
                      });
  });
}

void Session::response_done(bool keep_alive, bool accounted) {
  busy_ = false;
  auto ex = std::move(exchange_);
  if (!accounted) {
    if (ex) ex->cancel(std::nullopt);  // the request is over: end its context
    srv_.request_finished();
  }
  ex.reset();
  if (!keep_alive || !keep_alive_ || closed_ || srv_.stopping.load() || !body_complete_) {
    return close_now();
  }
  parser_.reset();
  if (watching_) {
    // The watch read still pending is the wait for the next request.
    if (buf_.size() == 0) {
      arm_read_timer(srv_.opts.idle_timeout);
      return;
    }
    // Bytes of the next request are here already: end the watch (only one
    // read may be pending) and parse from its completion.
    resume_after_watch_ = true;
    beast::error_code ec;
    sock_.cancel(ec);
    return;
  }
  read_header();
}

Result<size_t> Session::read_body(std::span<char> out) {
  if (on_own_thread())
    return fail(ErrorKind::Internal, "http: a handler on the I/O thread cannot wait for the body");
  auto w = std::make_shared<Waiter>();
  asio::post(sock_.get_executor(), [self = shared_from_this(), w, out] {
    if (self->closed_ || !self->parser_) return w->complete(asio::error::not_connected, 0);
    if (self->parser_->is_done()) return w->complete({}, 0);
    auto do_read = [self, w, out] {
      auto& body = self->parser_->get().body();
      body.data = out.data();
      body.size = out.size();
      self->arm_read_timer(self->srv_.opts.idle_timeout);
      bhttp::async_read(self->sock_, self->buf_, *self->parser_,
                        [self, w, out](beast::error_code ec, size_t) {
                          self->disarm_read_timer();
                          if (ec == bhttp::error::need_buffer) ec = {};
                          size_t n = out.size() - self->parser_->get().body().size;
                          if (!ec && self->parser_->is_done()) {
                            self->body_complete_ = true;
                            self->start_watch();
                          }
                          if (ec) self->keep_alive_ = false;
                          w->complete(ec, n);
                        });
    };
    if (self->expect_continue_ && !self->continue_sent_) {
      self->continue_sent_ = true;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(self->sock_, asio::buffer(kContinue),
                        [self, w, do_read](beast::error_code ec, size_t) {
                          if (ec) return w->complete(ec, 0);
                          do_read();
                        });
      return;
    }
    do_read();
  });
  w->wait();
  if (!w->ec) return w->bytes;
  if (w->ec == asio::error::not_connected || w->ec == asio::error::eof ||
      w->ec == asio::error::connection_reset || w->ec == asio::error::operation_aborted ||
      w->ec == bhttp::error::partial_message)
    return fail(kConnectionClosed);
  return fail(ErrorKind::Invalid, "http: malformed request body: " + w->ec.message());
}

// ---- the response ------------------------------------------------------------

void Exchange::run(const Handler& handler) {
  try {
    handler(req_, *this);
  } catch (const std::exception& e) {
    fault(e.what());
  } catch (...) {
    fault("unknown exception");
  }
  finish();
}

void Exchange::fault(std::string_view what) {
  log::error("http handler fault",
             {{"method", req_.method()}, {"path", req_.path()}, {"err", std::string(what)}});
  if (header_sent_) {
    abort();
    return;
  }
  // Nothing went out yet: answer a bare 500 instead of what was prepared.
  status_ = 500;
  headers_.clear();
  held_.clear();
  declared_.reset();
  headers_.set("Content-Length", "0");
}

void Exchange::commit_header(bool final) {
  if (header_sent_) return;
  if (status_ == 0) status_ = 200;
  header_sent_ = true;
  // We own the framing: a handler's Transfer-Encoding would lie.
  headers_.remove("Transfer-Encoding");
  declared_.reset();
  if (auto cl = headers_.find("Content-Length")) {
    auto n = parse_int(trim(*cl));
    if (n && *n >= 0)
      declared_ = static_cast<uint64_t>(*n);
    else
      headers_.remove("Content-Length");
  }
  bool bodyless_status = (status_ >= 100 && status_ < 200) || status_ == 204;
  keep_alive_ = keep_alive_wanted && s_->body_complete() && !s_->srv_.stopping.load();
  if (bodyless_status) {
    headers_.remove("Content-Length");
    framing_ = Framing::None;
  } else if (no_body()) {
    // HEAD or 304: the header tells what a GET would carry.
    if (!declared_ && final && head_ && framed_ > 0)
      headers_.set("Content-Length", std::to_string(framed_));
    framing_ = Framing::None;
  } else if (declared_) {
    framing_ = Framing::Length;
  } else if (final) {
    headers_.set("Content-Length", std::to_string(held_.size()));
    declared_ = held_.size();
    framing_ = Framing::Length;
  } else if (req_.version() >= 11) {
    headers_.set("Transfer-Encoding", "chunked");
    framing_ = Framing::Chunked;
  } else {
    framing_ = Framing::UntilClose;
    keep_alive_ = false;
  }
  if (!keep_alive_)
    headers_.set("Connection", "close");
  else if (req_.version() < 11)
    headers_.set("Connection", "keep-alive");
  if (!headers_.has("Date")) headers_.add("Date", date_now());

  out_.reserve(256 + held_.size());
  out_.append(req_.version() >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  out_.append(std::to_string(status_));
  out_.push_back(' ');
  out_.append(status_text(status_));
  out_.append("\r\n");
  for (const auto& f : headers_) {
    // Header values must not smuggle a line break into the response.
    if (has_any(f.name, kNameBreaks) || has_any(f.value, kValueBreaks)) continue;
    out_.append(f.name);
    out_.append(": ");
    out_.append(f.value);
    out_.append("\r\n");
  }
  out_.append("\r\n");
  std::string held = std::move(held_);
  held_.clear();
  if (!held.empty()) frame(held);
}

void Exchange::frame(std::string_view data) {
  framed_ += data.size();
  switch (framing_) {
    case Framing::None:
      return;
    case Framing::Chunked:
      out_.append(fmt::format("{:x}\r\n", data.size()));
      out_.append(data);
      out_.append("\r\n");
      return;
    case Framing::Length:
    case Framing::UntilClose:
      out_.append(data);
      return;
  }
}

Status Exchange::drain_pipe() {
  if (!pipe_ || pipe_->held == 0) return ok();
  auto st = s_->drain_pipe(*pipe_, deadline_);
  if (!st) {
    failed_ = st.error();
    cancel_.cancel(st.error());
  } else {
    note_sent();
  }
  return st;
}

Status Exchange::send() {
  if (out_.empty()) return ok();
  // File ranges still in the pipe were written before these bytes.
  TRY(drain_pipe());
  std::string data = std::move(out_);
  out_.clear();
  auto st = s_->write_sync(std::move(data), deadline_);
  if (!st) {
    failed_ = st.error();
    cancel_.cancel(st.error());
  } else {
    note_sent();
  }
  return st;
}

Status Exchange::write(std::string_view data) {
  if (failed_) return fail(*failed_);
  write_header(200);
  if (data.empty()) return ok();
  accepted_ += data.size();
  if (no_body()) {
    framed_ += data.size();  // counted for a HEAD's length, never sent
    return ok();
  }
  if (!header_sent_) {
    if (auto cl = headers_.find("Content-Length"); cl && !declared_) {
      auto n = parse_int(trim(*cl));
      if (n && *n >= 0 && held_.size() + data.size() > static_cast<uint64_t>(*n))
        return fail(ErrorKind::Invalid, "http: wrote more than the declared Content-Length");
    }
    held_.append(data);
    if (held_.size() < 64 * 1024) return ok();
    commit_header(false);
    return send();
  }
  if (declared_ && framing_ == Framing::Length && framed_ + data.size() > *declared_)
    return fail(ErrorKind::Invalid, "http: wrote more than the declared Content-Length");
  frame(data);
  if (out_.size() < 64 * 1024) return ok();
  return send();
}

Status Exchange::send_file(int fd, uint64_t offset, uint64_t length) {
  if (failed_) return fail(*failed_);
  write_header(200);
  if (length == 0) return ok();
  if (no_body()) {
    accepted_ += length;
    framed_ += length;  // counted for a HEAD's length, never read
    return ok();
  }
  if (!header_sent_) {
    // Without a declared length the bytes would need chunk framing or
    // counting; those answers take the copying way.
    auto cl = headers_.find("Content-Length");
    auto n = cl ? parse_int(trim(*cl)) : std::nullopt;
    if (!n || *n < 0) return ResponseWriter::send_file(fd, offset, length);
    if (held_.size() + length > static_cast<uint64_t>(*n))
      return fail(ErrorKind::Invalid, "http: wrote more than the declared Content-Length");
    commit_header(false);
  }
  if (framing_ != Framing::Length) return ResponseWriter::send_file(fd, offset, length);
  if (declared_ && framed_ + length > *declared_)
    return fail(ErrorKind::Invalid, "http: wrote more than the declared Content-Length");
  if (!corked_) {
    s_->cork(true);
    corked_ = true;
  }
  TRY(send());  // the header and any bytes before the file go first
  accepted_ += length;
  framed_ += length;
  if (!pipe_ && !no_pipe_) {
    pipe_ = s_->srv_.pipes.take();
    no_pipe_ = !pipe_;
  }
  auto st = pipe_ ? s_->pipe_file(*pipe_, fd, offset, length, deadline_)
                  : s_->send_file_sync(fd, offset, length, deadline_);
  if (!st) {
    failed_ = st.error();
    cancel_.cancel(st.error());
  } else {
    note_sent();
  }
  return st;
}

Status Exchange::flush() {
  if (failed_) return fail(*failed_);
  commit_header(false);
  // Everything so far reaches the client now: the pipe and the cork too.
  TRY(drain_pipe());
  TRY(send());
  if (corked_) {
    s_->cork(false);
    corked_ = false;
  }
  return ok();
}

void Exchange::finish() {
  if (!aborted_ && !failed_) (void)drain_pipe();  // a failure is in failed_
  give_back_pipe();
  // What the cork still holds goes out now; the tail below follows at once.
  if (corked_) {
    s_->cork(false);
    corked_ = false;
  }
  if (aborted_) {
    s_->write_final({}, false, deadline_);
    return;
  }
  commit_header(true);
  bool keep = keep_alive_ && !failed_;
  if (framing_ == Framing::Chunked) out_.append("0\r\n\r\n");
  if (framing_ == Framing::Length && declared_ && framed_ < *declared_) {
    // Fewer bytes than announced: the client must not wait for the rest on
    // a connection that would then carry the next response.
    keep = false;
  }
  if (framing_ == Framing::UntilClose) keep = false;
  if (failed_) {
    s_->write_final({}, false, deadline_);
    return;
  }
  s_->finish_response(std::move(out_), keep, *this);
}

// ---- server ------------------------------------------------------------------

void Server::Impl::register_session(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  s->id = next_session++;
  sessions[s->id] = s;
}

void Server::Impl::unregister_session(uint64_t id) {
  {
    std::lock_guard lock(mu);
    sessions.erase(id);
  }
  drained_cv.notify_all();
}

std::vector<std::shared_ptr<Session>> Server::Impl::live_sessions() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lock(mu);
  for (auto& [id, w] : sessions)
    if (auto s = w.lock()) out.push_back(std::move(s));
  return out;
}

void Server::Impl::accept() {
  size_t index = next_ioc++ % iocs.size();
  acceptor->async_accept(*iocs[index], [this, index](beast::error_code ec, Tcp::socket sock) {
    if (ec == asio::error::operation_aborted || stopping.load()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      log::warn("http accept", {{"err", ec.message()}});
      accept_retry->expires_after(std::chrono::milliseconds(50));
      accept_retry->async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    auto s = std::make_shared<Session>(*this, std::move(sock));
    s->ioc_index = index;
    register_session(s);
    s->start();
    accept();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::create(ServerOptions options, Handler handler) {
  auto l = TRY(Listener::open(options.host, options.port));
  return create(std::move(options), std::move(l), std::move(handler));
}

Result<std::unique_ptr<Server>> Server::create(ServerOptions options, Listener listener,
                                               Handler handler) {
  if (!handler) return fail(Error::invalid("http: server needs a handler"));
  auto impl = std::make_unique<Impl>(std::move(options), std::move(handler));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listener.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len);
  beast::error_code ec;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int n = impl->opts.io_threads;
  if (n <= 0) n = std::max(2, cores / 2);
  for (int i = 0; i < n; ++i) {
    impl->iocs.push_back(std::make_unique<asio::io_context>(1));
    impl->guards.push_back(asio::make_work_guard(*impl->iocs.back()));
    impl->thread_base.push_back(std::make_unique<CancelSource>(impl->base.context()));
    // The pool limits are shared out among the I/O threads.
    auto share = [n](int total) { return std::max(1, (total + n - 1) / n); };
    WorkerPool::Limits limits;
    // Threads kept idle are dealt out exactly, so the process at rest keeps
    // min_workers of them, not one per I/O thread.
    const int min_total = std::max(0, impl->opts.min_workers);
    limits.min = min_total / n + (i < min_total % n ? 1 : 0);
    // Rounded down: more running handlers than cores only queue for the CPU
    // (and for database connections).
    limits.core = std::max(1, (impl->opts.core_workers > 0 ? impl->opts.core_workers : cores) / n);
    limits.max =
        share(impl->opts.max_workers > 0 ? impl->opts.max_workers : std::max(256, 32 * cores));
    limits.idle_timeout = impl->opts.worker_idle_timeout;
    impl->pools.push_back(std::make_unique<WorkerPool>(*impl->iocs.back(), limits));
    // Media requests have a budget of their own beside it: none kept idle,
    // as many started at once, and at most max_media_workers in all.
    WorkerPool::Limits media = limits;
    media.min = 0;
    media.name = kMediaWorkerName;
    media.max = impl->opts.max_media_workers > 0 ? share(impl->opts.max_media_workers) : limits.max;
    impl->media_pools.push_back(std::make_unique<WorkerPool>(*impl->iocs.back(), media));
  }
  impl->acceptor.emplace(*impl->iocs[0]);
  impl->accept_retry.emplace(*impl->iocs[0]);
  impl->acceptor->assign(ss.ss_family == AF_INET6 ? Tcp::v6() : Tcp::v4(), listener.fd_.get(), ec);
  if (ec) return fail(Error::internal("http: adopt listener: " + ec.message()));
  listener.fd_.release();
  impl->port = listener.port();
  impl->address = listener.address();
  impl->accept();
  for (auto& ioc : impl->iocs) impl->io_threads.emplace_back([c = ioc.get()] { c->run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const {
  return impl_->port;
}
const std::string& Server::address() const {
  return impl_->address;
}

Server::Stats Server::stats() const {
  Stats st;
  {
    std::lock_guard lock(impl_->mu);
    st.connections_open = impl_->sessions.size();
  }
  st.requests_active = impl_->active.load();
  for (auto& p : impl_->pools) {
    st.workers += p->threads();
    st.workers_idle += p->idle();
    st.stuck_looks += p->stuck_looks();
  }
  for (auto& p : impl_->media_pools) {
    st.media_workers += p->threads();
    st.media_waiting += p->queued();
  }
  return st;
}

Status Server::shutdown(Context::SteadyTime deadline) {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.mu);
    if (d.shutdown_result) return *d.shutdown_result;
    if (d.shut) return ok();
    d.shut = true;
  }
  d.stopping = true;
  asio::post(*d.iocs[0], [&d] {
    beast::error_code ec;
    d.acceptor->close(ec);
    d.accept_retry->cancel();
  });
  for (auto& s : d.live_sessions()) s->shutdown_gently();
  // Every request ends now: streams stop, handlers wind down.
  d.base.cancel();
  bool drained;
  {
    std::unique_lock lock(d.mu);
    drained = d.drained_cv.wait_until(lock, deadline,
                                      [&] { return d.active.load() == 0 && d.sessions.empty(); });
  }
  if (!drained)
    for (auto& s : d.live_sessions()) s->shutdown_hard();
  Status result = drained ? ok() : Status(fail(kDeadlineExceeded));
  std::lock_guard lock(d.mu);
  d.shutdown_result = result;
  return result;
}

Server::~Server() {
  auto& d = *impl_;
  (void)shutdown(Clock::now());
  // Handlers should now be returning (their contexts ended, their sockets
  // closed). One stuck outside its context must not hang the process: after
  // a grace period the engine is left behind rather than torn down under it.
  auto grace = Clock::now() + std::chrono::seconds(5);
  bool workers_done = true;
  for (auto& p : d.pools) workers_done = p->stop(grace) && workers_done;
  for (auto& p : d.media_pools) workers_done = p->stop(grace) && workers_done;
  if (!workers_done) {
    log::warn("http handlers did not stop; leaving them running");
    d.guards.clear();
    for (auto& t : d.io_threads) t.detach();
    (void)impl_.release();
    return;
  }
  {
    std::unique_lock lock(d.mu);
    d.drained_cv.wait_for(lock, std::chrono::seconds(5), [&] { return d.sessions.empty(); });
  }
  // Let the I/O threads finish what the closed sockets left queued, then
  // end on their own.
  for (auto& s : d.live_sessions()) s->shutdown_hard();
  d.guards.clear();
  for (auto& t : d.io_threads) t.join();
}

}  // namespace vc::http
