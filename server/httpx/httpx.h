// The server's one HTTP client and the helpers every outside client shares:
// bounded reads of reply bodies, redaction of addresses in errors, and
// reading Retry-After. A thin layer over libcurl.
//
//   vc::httpx::Client client;
//   auto res = client.send(ctx, {.url = "https://api.example/x", .max_body = 1 << 20});
//   if (!res) return vc::fail(res.error().wrap("tmdb"));
//   if (res->status != 200) ...
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace vc::httpx {

// Tested with err.is(kErrTooLarge); the bounded readers and the client wrap it
// as "the reply is larger than allowed (over N bytes)".
inline const Sentinel kErrTooLarge{ErrorKind::TooLarge, "the reply is larger than allowed"};

// ---- Bounded reads ---------------------------------------------------------

// All of the reader's data when it is at most limit bytes long; otherwise the
// too-large error. A read failure comes back unchanged.
Result<std::string> read_limited(io::Reader& r, int64_t limit);

struct CopyResult {
  int64_t written = 0;  // bytes handed to the writer, also on failure
  Status status;        // ok, the too-large error, or the read/write failure
};
// Copies the reader into the writer while it is at most limit bytes long.
// On the too-large error the writer has already received limit + 1 bytes, so
// callers write into a temporary place and discard it on that error.
CopyResult copy_limited(io::Writer& w, io::Reader& r, int64_t limit);

// The too-large error for a limit, as the readers and the client return it.
Error too_large(int64_t limit);

// ---- Retry-After -----------------------------------------------------------

// The wait a Retry-After value asks for: whole seconds or an HTTP date,
// lowered to cap. Nothing when the value gives no usable wait (empty,
// negative, fractional, unreadable); a date in the past gives 0.
std::optional<Duration> retry_after(std::string_view value, Time now, Duration cap);

// ---- Address errors and redaction ------------------------------------------

// The facts of a failed request, carried as the error's detail: the
// operation ("Get", "Post"…), the address and the underlying cause's text.
struct UrlError final : ErrorDetail {
  std::string op;
  std::string url;
  std::string cause;
};

// An error about a request: message `Get "<url>": <cause>`, the cause's kind,
// errno and retry-after kept, UrlError as detail.
Error url_error(std::string_view op, std::string_view url, const Error& cause);

// The address without user name, password, query and fragment; an address
// that cannot be read gives "(address hidden)".
std::string redact_url(std::string_view url);

// When err carries a UrlError, a new address error with the address
// redacted (anything an outer wrapper added is dropped; kind and cause stay);
// otherwise err unchanged.
Error redact(const Error& err);

// ---- Client ------------------------------------------------------------------

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order
  std::string body;             // sent when not empty (or when the method needs one)
  // Overrides of the client's settings; unset takes the client's.
  std::optional<Duration> timeout;          // whole exchange
  std::optional<Duration> connect_timeout;  // reaching the peer
  std::optional<int64_t> max_body;          // the reply body's cap in bytes
  std::optional<int> max_redirects;         // 0: redirects are not followed
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final reply, in arrival order
  std::string body;             // empty when the body was streamed to a writer
  std::string url;              // the final address after redirects

  // The first value of a header (names compare without case); empty if absent.
  std::string header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
};

// Asked before every connection is opened (also after a redirect) with the
// numeric peer address ("127.0.0.1", "::1") and port; an error refuses the
// connection and becomes the request's error.
// Asked before every request is sent, with the request's context (a pacer
// that spaces some callers' requests); its error is the request's and
// nothing is sent.
using RequestHook = std::function<Status(const Context& ctx)>;

using ConnectHook = std::function<Status(const std::string& address, uint16_t port)>;

// Where a connection the hook allowed is really made, for a start-up
// redirect in tests and trials: given the numeric peer address and port
// (as the hook saw them), another numeric address and port, or nothing to
// connect where asked. Every rule runs on the address asked for.
struct Peer {
  std::string address;
  uint16_t port = 0;
};
using ConnectTo = std::function<std::optional<Peer>(const std::string& address, uint16_t port)>;

// Resolves a host name to numeric addresses, in the order to try them; an
// empty list is a failure. Asked before a request to a named host, so a
// caller decides where a name leads (and how long the look-up may take).
using Resolver =
    std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& host)>;

// Asked before a redirect is followed, with the address the request was
// first sent to, the address the reply points at (already resolved against
// the one it came from) and the redirects followed so far in this chain (0
// at the first); an error refuses the hop and becomes the request's error.
using RedirectCheck =
    std::function<Status(std::string_view first, std::string_view next, int redirects_made)>;

struct ClientOptions {
  Duration timeout = std::chrono::seconds(30);
  Duration connect_timeout = std::chrono::seconds(10);
  int64_t max_body = int64_t{64} << 20;
  int max_redirects = 10;
  std::string user_agent = "VellumCast";
  ConnectHook connect_hook;  // absent: every peer is allowed
  ConnectTo connect_to;      // absent: connections go where they were asked to
  // A client whose connect hook judges outside addresses: the hook must see
  // the peer itself, so no proxy from the environment (http_proxy and the
  // like) is used; with fresh_connections no connection is kept or taken
  // from an earlier request, so every request is dialled (and checked)
  // afresh.
  bool no_proxy = false;
  bool fresh_connections = false;

  // For a sender to outside services that must reach only the peer it
  // checked (the Web Push sender):
  std::string ca_file;        // trusted roots in PEM; empty: the system's
  bool http2 = false;         // HTTP/2 offered over TLS (HTTP/1.1 otherwise)
  int idle_per_host = 0;      // idle connections kept for one host; 0: no per-host bound
  Duration idle_lifetime{0};  // an idle connection older than this is closed; 0: libcurl's
  std::optional<Duration> header_timeout;  // from the start to the reply's status and headers
  Resolver resolve;                        // absent: the system resolver
  // The reply's status line and headers together may be at most this many
  // bytes (0: no bound); a larger head fails the request.
  int64_t max_header_bytes = 0;
  // With a resolver: each address it gives may take this long to connect,
  // so a dead first address leaves time for the next (libcurl shares the
  // dial's whole allowance, this times the number of addresses, among them
  // in the resolver's order). Unset: connect_timeout covers the whole dial.
  std::optional<Duration> connect_timeout_per_address;
  // Set: the client follows redirects itself, one hop at a time, and asks
  // this before each (libcurl's own following cannot ask). max_redirects
  // still bounds the chain.
  RedirectCheck redirect_check;
  RequestHook before_request;  // absent: every request goes at once
};

// A reply whose body the caller pulls as it arrives (a stream that lasts):
// one chunk at most is held ahead of the reader, so a slow reader slows the
// peer down; destroying it aborts the transfer and drops its connection.
// read gives 0 at the end of the body, the context's error when it ends.
class Stream final : public io::Reader {
 public:
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int status() const { return status_; }
  const std::vector<Header>& headers() const { return headers_; }
  // The first value of a header (names compare without case); empty if absent.
  std::string header(std::string_view name) const;

  Result<size_t> read(std::span<char> buf) override;

  struct State;

 private:
  friend class Client;
  explicit Stream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  int status_ = 0;
  std::vector<Header> headers_;
};

// Safe to use from any thread; keeps idle connections for reuse.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole reply body (at most the cap).
  // Any HTTP status is a response; errors are transport failures, the cap,
  // or the context ending (its own error, returned promptly).
  Result<Response> send(const Context& ctx, const Request& req);

  // As send, but the body goes to out as it arrives (still capped; on the
  // too-large error out holds at most the cap). Response::body stays empty.
  Result<Response> send_to(const Context& ctx, const Request& req, io::Writer& out);

  // Sends the request and returns once the reply's status and headers are
  // in, with the body left to pull. Redirects are never followed here (a
  // 3xx is the reply); the whole-exchange time-out and the body cap do not
  // apply (the context, the dial and the header limits do). The context is
  // kept by the stream: its end ends the stream.
  Result<std::unique_ptr<Stream>> open(const Context& ctx, const Request& req);

  const ClientOptions& options() const { return options_; }

 private:
  struct Pool;
  Result<Response> perform(const Context& ctx, const Request& req, io::Writer* out);
  Result<Response> perform_checked(const Context& ctx, const Request& req, io::Writer* out);

  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace vc::httpx
