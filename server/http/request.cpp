/*
 * Turns a raw target, header fields and an optional body into the Request that handlers read, and
 * holds the plain parts of the response side. The constructor splits the target into raw and
 * decoded parts, and malformed text falls back to lenient parsing instead of failing. Body bytes
 * pass through a LimitedReader that looks up the limit through a pointer into its Request, so the
 * limit may be set after the body, and a move must rebind it. Header and query lookups return
 * views into their owner, which die when it changes or goes away.
 */
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url_view.hpp>

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/text.h"
#include "http/http.h"

namespace vc::http {

namespace urls = boost::urls;

// ---- Headers -------------------------------------------------------------

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals_ascii(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

// An absent field and one with an empty value look the same here; find or has tells them apart.
std::string_view Headers::get(std::string_view name) const {
  return find(name).value_or(std::string_view());
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals_ascii(f.name, name)) out.emplace_back(f.value);
  return out;
}

bool Headers::has(std::string_view name) const {
  return find(name).has_value();
}

void Headers::add(std::string_view name, std::string_view value) {
  // Room for a usual request's or answer's fields at the first, instead of
  // growing through 1, 2 and 4 on every request.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.push_back({std::string(name), std::string(value)});
}

// Replaces in place: the first field of the name keeps its position and its spelling, and later
// ones go. With a: 1, X: x, A: 2, setting A to 3 leaves a: 3, X: x.
void Headers::set(std::string_view name, std::string_view value) {
  auto it = fields_.begin();
  for (; it != fields_.end(); ++it)
    if (iequals_ascii(it->name, name)) break;
  if (it == fields_.end()) {
    add(name, value);
    return;
  }
  it->value.assign(value);
  auto keep = it - fields_.begin();
  std::erase_if(fields_, [&, i = std::ptrdiff_t{0}](const Field& f) mutable {
    return i++ > keep && iequals_ascii(f.name, name);
  });
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals_ascii(f.name, name); });
}

// ---- Query ---------------------------------------------------------------

namespace {

// Percent-decoding that keeps a malformed escape as it stands, so a sloppy
// client's query still reads as it was typed.
std::string lenient_decode(std::string_view s, bool plus_as_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape needs two characters after the percent sign. In "%4" i + 2 is 2, not below the
    // size of 2, so the text is copied as it is.
    if (c == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        // For "%2F" h is 2 and l is 15, giving 47, a slash. Decoded output is not looked at again,
        // so "%2541" gives "%41".
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    // Only the percent sign of a bad escape is copied here; what follows is looked at afresh, so
    // "%%41" gives "%A".
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

// The strict parser goes first. If it refuses the string, the whole query is split by hand, so one
// malformed escape sends all its parameters the lenient way. Order and duplicates are kept.
Query Query::parse(std::string_view raw) {
  Query q;
  if (raw.empty()) return q;
  urls::encoding_opts opts(true, false, false);  // "+" is a space in queries
  if (auto parsed = urls::parse_query(raw)) {
    for (auto p : *parsed) {
      std::string key, value;
      p.key.decode(opts, urls::string_token::assign_to(key));
      if (p.has_value) p.value.decode(opts, urls::string_token::assign_to(value));
      q.params_.push_back({std::move(key), std::move(value)});
    }
    return q;
  }
  for (auto& part : split(raw, '&')) {
    // Only the first "=" separates key from value: "a==%zz" gives "a" and "=%zz".
    auto eq = part.find('=');
    std::string_view sv(part);
    if (eq == std::string::npos)
      q.params_.push_back({lenient_decode(sv, true), {}});
    else
      q.params_.push_back(
          {lenient_decode(sv.substr(0, eq), true), lenient_decode(sv.substr(eq + 1), true)});
  }
  return q;
}

// Keys are compared exactly, after decoding, unlike header names, which ignore ASCII case.
std::optional<std::string_view> Query::find(std::string_view key) const {
  for (const auto& p : params_)
    if (p.key == key) return std::string_view(p.value);
  return std::nullopt;
}

std::string_view Query::get(std::string_view key) const {
  return find(key).value_or(std::string_view());
}

std::vector<std::string_view> Query::get_all(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& p : params_)
    if (p.key == key) out.emplace_back(p.value);
  return out;
}

bool Query::has(std::string_view key) const {
  return find(key).has_value();
}

// ---- request ids ---------------------------------------------------------

std::string_view request_id(const Context& ctx) {
  const std::string* id = ctx.value(kRequestIdKey);
  return id ? std::string_view(*id) : std::string_view();
}

Context with_request_id(const Context& ctx, std::string id) {
  return ctx.with_value(kRequestIdKey, std::make_shared<const std::string>(std::move(id)));
}

// ---- Request -------------------------------------------------------------

// Applies the body limit over whatever source the server or a test gave.
class Request::LimitedReader final : public io::Reader {
 public:
  LimitedReader(std::unique_ptr<io::Reader> src, const uint64_t* limit)
      : src_(std::move(src)), limit_(limit) {}
  // The limit lives in the owning Request, which may move.
  void rebind(const uint64_t* limit) { limit_ = limit; }

  // Returns 0 at the end and kBodyTooLarge past the limit. Both outcomes stick, so the source is
  // not asked again after either.
  Result<size_t> read(std::span<char> buf) override {
    if (!src_ || eof_) return size_t{0};
    if (over_) return fail(kBodyTooLarge);
    // Ask for one byte past the limit so a body of exactly the limit passes
    // and one byte more is caught without reading the rest.
    const uint64_t limit = *limit_;
    // With a limit of 5 and nothing read, room is 6; after 5 bytes it is 1. If the limit was
    // lowered below what is already read, room is 1 too: a further byte fails, while the end of
    // the source still passes.
    uint64_t room = limit >= read_ ? limit - read_ + 1 : 1;
    if (buf.size() > room) buf = buf.first(room);
    auto n = TRY(src_->read(buf));
    if (n == 0) {
      eof_ = true;
      return n;
    }
    read_ += n;
    if (read_ > limit) {
      over_ = true;
      return fail(kBodyTooLarge);
    }
    return n;
  }

  bool started() const { return read_ > 0 || eof_ || over_; }

 private:
  std::unique_ptr<io::Reader> src_;
  const uint64_t* limit_;
  uint64_t read_ = 0;
  bool eof_ = false;
  bool over_ = false;
};

Request::Request(std::string method, std::string target, Headers headers, std::string body)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)) {
  std::string_view t = target_;
  if (auto u = urls::parse_uri_reference(t)) {
    raw_path_ = std::string(u->encoded_path());
    raw_query_ = std::string(u->encoded_query());
    if (u->has_authority()) authority_ = std::string(u->encoded_host_and_port());
  } else {
    // Reached when the target is no valid URI reference: "/odd%zzpath?x" is cut at the first "?"
    // into "/odd%zzpath" and "x".
    auto q = t.find('?');
    raw_path_ = std::string(t.substr(0, q));
    if (q != std::string_view::npos) raw_query_ = std::string(t.substr(q + 1));
  }
  // "%2F" becomes a slash here that no longer differs from a separator; code that must tell them
  // apart needs raw_path_. A "+" stays a plus in paths.
  path_ = lenient_decode(raw_path_, false);
  query_ = Query::parse(raw_query_);
  if (auto cl = headers_.find("Content-Length")) {
    // A negative or unreadable value leaves the length unknown rather than failing the request.
    if (auto n = parse_int(trim(*cl)); n && *n >= 0) content_length_ = static_cast<uint64_t>(*n);
  }
  if (!body.empty()) {
    // The real size of a body given here overrides the Content-Length field.
    content_length_ = body.size();
    set_body(std::make_unique<io::StringReader>(std::move(body)), content_length_);
  }
}

Request::Request(Request&& o) noexcept {
  *this = std::move(o);
}

// Also does the work of the move constructor. A member added to the class must be added here, or
// moves lose it. Views taken from o must not be used after the move, since short strings live
// inside the object.
Request& Request::operator=(Request&& o) noexcept {
  if (this == &o) return *this;
  method_ = std::move(o.method_);
  target_ = std::move(o.target_);
  raw_path_ = std::move(o.raw_path_);
  path_ = std::move(o.path_);
  raw_query_ = std::move(o.raw_query_);
  authority_ = std::move(o.authority_);
  query_ = std::move(o.query_);
  headers_ = std::move(o.headers_);
  version_ = o.version_;
  remote_addr_ = std::move(o.remote_addr_);
  remote_port_ = o.remote_port_;
  content_length_ = o.content_length_;
  body_limit_ = o.body_limit_;
  body_ = std::move(o.body_);
  // The limited reader points at the limit member; give it this object's.
  if (body_) body_->rebind(&body_limit_);
  body_text_ = std::move(o.body_text_);
  ctx_ = std::move(o.ctx_);
  conn_ = o.conn_;
  return *this;
}

// Defined here because deleting body_ needs the complete LimitedReader, which only this file has.
Request::~Request() = default;

std::string_view Request::host() const {
  // An absolute-form target names the host itself and overrides Host.
  if (!authority_.empty()) return authority_;
  if (auto h = headers_.find("Host")) return *h;
  return {};
}

std::string Request::remote_endpoint() const {
  // A colon marks an IPv6 address, which needs brackets to keep the port apart: "[fe80::1]:5000".
  if (remote_addr_.find(':') != std::string::npos)
    return "[" + remote_addr_ + "]:" + std::to_string(remote_port_);
  return remote_addr_ + ":" + std::to_string(remote_port_);
}

void Request::set_remote(std::string addr, uint16_t port) {
  remote_addr_ = std::move(addr);
  remote_port_ = port;
}

// A length of nullopt means a stream of unknown size, and replaces any length known before.
// Dropping the cached text ends the views that body() gave out for the earlier body.
void Request::set_body(std::unique_ptr<io::Reader> reader, std::optional<uint64_t> length) {
  content_length_ = length;
  body_text_.reset();
  body_ = std::make_unique<LimitedReader>(std::move(reader), &body_limit_);
}

// Shares one stream with body(): bytes read here are missing from a later first call of body().
// With no body set, the reader ends at once.
io::Reader& Request::body_reader() {
  if (!body_) body_ = std::make_unique<LimitedReader>(nullptr, &body_limit_);
  return *body_;
}

// Reads the stream to its end and keeps the text, since the source gives its bytes only once;
// later calls return the kept text. With an unknown length, the limit is enforced by the reader as
// the bytes come in.
Result<std::string_view> Request::body() {
  if (body_text_) return std::string_view(*body_text_);
  // A declared length over the limit fails before anything is read.
  if (content_length_ && *content_length_ > body_limit_) return fail(kBodyTooLarge);
  std::string text;
  if (content_length_) text.reserve(static_cast<size_t>(*content_length_));
  text = TRY(io::read_all(body_reader()));
  body_text_ = std::move(text);
  return std::string_view(*body_text_);
}

// ---- ResponseRecorder ----------------------------------------------------

Status ResponseWriter::send_file(int fd, uint64_t offset, uint64_t length) {
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(length, kFilePiece)));
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length));
    // pread takes the place to read from offset, not from the descriptor's own position, so a
    // retry after EINTR reads the same bytes.
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno, "read file"));
    // The caller may have announced length bytes already, so a file that ends early is an error,
    // not a short success.
    if (n == 0) return fail(ErrorKind::Internal, "read file: the file ended early");
    TRY(write(std::string_view(buf.data(), static_cast<size_t>(n))));
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return ok();
}

Status ResponseRecorder::send_file(int fd, uint64_t offset, uint64_t length) {
  files_sent_.push_back({offset, length});
  return ResponseWriter::send_file(fd, offset, length);
}

void ResponseRecorder::write_header(int status) {
  // 0 means no status yet. The first one stays, which lets write and flush offer 200 without
  // overriding a handler's choice.
  if (status_ == 0) status_ = status;
}

Status ResponseRecorder::write(std::string_view data) {
  // Checked before the status is set, so a write refused after an abort leaves the record
  // unchanged.
  if (aborted_) return fail(kConnectionClosed);
  write_header(200);
  body_.append(data);
  return ok();
}

Status ResponseRecorder::flush() {
  if (aborted_) return fail(kConnectionClosed);
  write_header(200);
  ++flushes_;
  return ok();
}

// ---- status texts --------------------------------------------------------

std::string_view status_text(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    // Callers must expect an empty text: a status line built from an unknown code ends after the
    // code and a space.
    default:
      return "";
  }
}

}  // namespace vc::http
