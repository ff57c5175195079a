// The HTTP transport seen by handlers: a request, a response writer and the
// handler signature. Handlers are plain synchronous code run on a worker
// thread; they may block (SQLite, files, child processes) and stream for as
// long as they like. Middleware is a function that wraps a Handler, and may
// wrap the ResponseWriter (compression, ETags, counting) by deriving from
// WrappedWriter.
//
//   void hello(vc::http::Request& req, vc::http::ResponseWriter& w) {
//     w.headers().set("Content-Type", "application/json");
//     w.write(R"({"hello":"world"})");   // Content-Length is set for us
//   }
//
// No Boost.Beast/Asio here: this header is included everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace vc::http {

// Reading the body past the request's limit. Kind TooLarge, so the edge
// answers 413 unless the handler answers its own problem first.
inline const Sentinel kBodyTooLarge{ErrorKind::TooLarge, "http: request body too large"};
// A write after abort(), after the client went away or past its deadline.
inline const Sentinel kConnectionClosed{ErrorKind::Canceled, "http: connection closed"};
inline const Sentinel kWriteTimeout{ErrorKind::Timeout, "http: write deadline exceeded"};

// Header fields in arrival order, several fields of one name allowed; name
// lookups ignore ASCII case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of the name, or "" when absent.
  std::string_view get(std::string_view name) const;
  std::optional<std::string_view> find(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool has(std::string_view name) const;

  // Appends a field.
  void add(std::string_view name, std::string_view value);
  // Replaces every field of the name with one (kept at the first one's place).
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// The decoded query of a target: parameters in order, a key may repeat;
// keys are compared exactly. "+" decodes to a space, as forms send it.
class Query {
 public:
  struct Param {
    std::string key;
    std::string value;
  };

  Query() = default;
  // Parses "a=1&b=&c&a=2" (without the "?").
  static Query parse(std::string_view raw);

  // The first value of the key, or "" when absent.
  std::string_view get(std::string_view key) const;
  std::optional<std::string_view> find(std::string_view key) const;
  std::vector<std::string_view> get_all(std::string_view key) const;
  bool has(std::string_view key) const;
  void add(std::string key, std::string value) {
    params_.push_back({std::move(key), std::move(value)});
  }

  const std::vector<Param>& params() const { return params_; }
  bool empty() const { return params_.empty(); }
  auto begin() const { return params_.begin(); }
  auto end() const { return params_.end(); }

 private:
  std::vector<Param> params_;
};

// The accepted connection a request arrived on, for code that must reach the
// socket itself (the stalled-connection watcher reads the kernel's counters).
// Valid while the request's handler runs.
class Connection {
 public:
  virtual ~Connection() = default;
  // The socket descriptor, -1 when there is none (a request made in a test).
  // Only for reading socket facts; never close it.
  virtual int native_handle() const = 0;
  // Drops the connection at once with a TCP reset (linger 0). Any thread;
  // the request's pending and later writes then fail.
  virtual void reset() = 0;
};

// The request id the frame gives each request, kept in the request context
// for the logs' req_id.
inline const ContextKey<std::string> kRequestIdKey;
// "" when the context holds none.
std::string_view request_id(const Context& ctx);
Context with_request_id(const Context& ctx, std::string id);

// One HTTP request as a handler sees it. The server builds it; tests build
// one with the public constructor and setters.
class Request {
 public:
  // method as sent ("GET"); target as sent ("/a%20b?x=1"). A target that is
  // not an origin form (an absolute URL, "*") keeps its path as given.
  Request(std::string method, std::string target, Headers headers = {}, std::string body = {});
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  ~Request();

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  // The path as sent, still percent-encoded ("/a%20b").
  const std::string& raw_path() const { return raw_path_; }
  // The percent-decoded path ("/a b").
  const std::string& path() const { return path_; }
  // The query text as sent, without "?".
  const std::string& raw_query() const { return raw_query_; }
  const Query& query() const { return query_; }
  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  std::string_view header(std::string_view name) const { return headers_.get(name); }
  // The Host header (the target's authority for an absolute-form target).
  std::string_view host() const;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version() const { return version_; }
  void set_version(int v) { version_ = v; }

  // The peer: "192.0.2.7", "::1", "fe80::1%eth0" (IPv6 with its zone),
  // port in host order. Empty/0 for requests made in tests.
  const std::string& remote_addr() const { return remote_addr_; }
  uint16_t remote_port() const { return remote_port_; }
  // "192.0.2.7:5000" or "[::1]:5000".
  std::string remote_endpoint() const;
  void set_remote(std::string addr, uint16_t port);
  // TLS ends at a trusted proxy in front of the server, never here.
  bool tls() const { return false; }

  // The declared Content-Length; none for chunked bodies or no body header.
  std::optional<uint64_t> content_length() const { return content_length_; }
  // Bytes the body may hold; reading past it fails with kBodyTooLarge. The
  // frame may change it per route before the body is read.
  uint64_t body_limit() const { return body_limit_; }
  void set_body_limit(uint64_t limit) { body_limit_ = limit; }
  // The whole body, read on first call (up to body_limit()); later calls
  // give the same bytes. A body larger than the limit fails with
  // kBodyTooLarge; a dropped client with kConnectionClosed.
  Result<std::string_view> body();
  // The body as a stream for large uploads, limited the same way. Do not mix
  // with body() once reading has begun.
  io::Reader& body_reader();
  // Installs the body source (the server does; tests may).
  void set_body(std::unique_ptr<io::Reader> reader, std::optional<uint64_t> content_length);

  // Ends when the client disconnects (also while the handler is between
  // writes), when the server shuts down, or when the server is done with the
  // request. Middleware replaces it with a derived one carrying its values.
  const Context& context() const { return ctx_; }
  void set_context(Context ctx) { ctx_ = std::move(ctx); }

  // The connection, or nullptr for a request made in a test.
  Connection* connection() const { return conn_; }
  void set_connection(Connection* conn) { conn_ = conn; }

 private:
  class LimitedReader;
  std::string method_;
  std::string target_;
  std::string raw_path_;
  std::string path_;
  std::string raw_query_;
  std::string authority_;  // of an absolute-form target
  Query query_;
  Headers headers_;
  int version_ = 11;
  std::string remote_addr_;
  uint16_t remote_port_ = 0;
  std::optional<uint64_t> content_length_;
  uint64_t body_limit_ = 32ull << 20;
  std::unique_ptr<LimitedReader> body_;
  std::optional<std::string> body_text_;
  Context ctx_;
  Connection* conn_ = nullptr;
};

// Writes one response. The status and headers go out with the first body
// bytes, the first flush(), or the end of the handler; until then headers()
// may change. Content-Length: when the handler set it, it is used (writing
// past it fails); when the handler writes its whole body without flushing,
// the server counts it; otherwise the body is chunked. HEAD, 1xx, 204 and
// 304 answers never carry body bytes (writes are counted, not sent).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& headers() = 0;
  // Sets the status. The first call wins; later calls are ignored.
  virtual void write_header(int status) = 0;
  // Appends body bytes (writing the header with 200 first if none was set).
  // Fails with kConnectionClosed or kWriteTimeout once the client is gone.
  virtual Status write(std::string_view data) = 0;
  // Sends what is buffered (header included) to the client now.
  virtual Status flush() = 0;
  // Drops the connection without finishing the response (no last chunk), so
  // a stream that failed half way never looks complete to the client.
  virtual void abort() = 0;
  // Each later write must reach the socket within d (0: no limit). An
  // overrun fails the write with kWriteTimeout and closes the connection.
  virtual void set_write_deadline(Duration d) = 0;
  // Appends length bytes of the open file fd, from offset, as body bytes.
  // The server's own writer hands them to the kernel without copying them
  // (when the answer's Content-Length is set); this default reads them in
  // pieces of kFilePiece into write(), so every writer that changes write()
  // sees every byte. A file shorter than asked fails the call.
  virtual Status send_file(int fd, uint64_t offset, uint64_t length);

  // The status written, 0 while none.
  virtual int status() const = 0;
  virtual bool header_written() const = 0;
  // Body bytes accepted by write() so far (what this writer was given).
  virtual uint64_t bytes_written() const = 0;
  // Body bytes the client got: all of them until a write fails, then those
  // sent before it. A writer that keeps the answer itself got them all.
  virtual uint64_t bytes_sent() const { return bytes_written(); }
  // Whether a write ran past its deadline (and the connection was closed).
  virtual bool write_timed_out() const { return false; }
};

// The piece size of send_file when it goes through write().
inline constexpr size_t kFilePiece = 64 * 1024;

// Base of writer wrappers: forwards everything to the inner writer; a
// wrapper overrides what it changes. send_file is the exception: it is not
// forwarded but read into this wrapper's write(), so a wrapper that only
// overrides write() is never bypassed; a wrapper that passes bytes on
// unchanged (counting or pacing them) overrides send_file to forward the
// range with inner().send_file.
class WrappedWriter : public ResponseWriter {
 public:
  explicit WrappedWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& headers() override { return inner_.headers(); }
  void write_header(int status) override { inner_.write_header(status); }
  Status write(std::string_view data) override { return inner_.write(data); }
  Status flush() override { return inner_.flush(); }
  void abort() override { inner_.abort(); }
  void set_write_deadline(Duration d) override { inner_.set_write_deadline(d); }
  int status() const override { return inner_.status(); }
  bool header_written() const override { return inner_.header_written(); }
  uint64_t bytes_written() const override { return inner_.bytes_written(); }
  uint64_t bytes_sent() const override { return inner_.bytes_sent(); }
  bool write_timed_out() const override { return inner_.write_timed_out(); }
  ResponseWriter& inner() { return inner_; }

 private:
  ResponseWriter& inner_;
};

// A ResponseWriter as an io::Writer, for code that streams into one.
class BodyWriter final : public io::Writer {
 public:
  explicit BodyWriter(ResponseWriter& w) : w_(w) {}
  Status write(std::string_view data) override { return w_.write(data); }

 private:
  ResponseWriter& w_;
};

// A range of a file handed to send_file.
struct FileRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  friend bool operator==(const FileRange&, const FileRange&) = default;
};

// A writer that keeps the response in memory: for tests and for middleware
// that must see a whole body before answering.
class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& headers() override { return headers_; }
  void write_header(int status) override;
  Status write(std::string_view data) override;
  // Reads the range into the body as write() would and notes it, so tests
  // see which ranges reached this writer whole.
  Status send_file(int fd, uint64_t offset, uint64_t length) override;
  Status flush() override;
  void abort() override { aborted_ = true; }
  void set_write_deadline(Duration d) override { write_deadline_ = d; }
  int status() const override { return status_; }
  bool header_written() const override { return status_ != 0; }
  uint64_t bytes_written() const override { return body_.size(); }

  const std::string& body() const { return body_; }
  std::string take_body() { return std::move(body_); }
  const Headers& headers() const { return headers_; }
  bool aborted() const { return aborted_; }
  int flushes() const { return flushes_; }
  Duration write_deadline() const { return write_deadline_; }
  const std::vector<FileRange>& files_sent() const { return files_sent_; }

 private:
  Headers headers_;
  std::vector<FileRange> files_sent_;
  int status_ = 0;
  std::string body_;
  bool aborted_ = false;
  int flushes_ = 0;
  Duration write_deadline_{0};
};

// A request handler. It answers through the writer and returns when done; an
// exception that escapes is answered 500 (bodyless) or aborts a response
// already begun, and is logged once.
using Handler = std::function<void(Request&, ResponseWriter&)>;

// "Not Found" for 404; "" for unknown codes.
std::string_view status_text(int status);

}  // namespace vc::http
