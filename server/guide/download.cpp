/*
 * Fetches the XMLTV feed in two stages: download_feed() follows checked redirects and streams the
 * reply into an unnamed temporary file, then FeedBody::read() pushes that file through FeedSink
 * into the parser, inflating gzip on the way. fetch_feed() runs one after the other. Failures are
 * given a state through fetch_error(), "refused", "unavailable" or "failed", which fetch_state()
 * reads back from the error. The body as received and the inflated feed have separate limits, so a
 * small body that expands enormously is still stopped.
 */
#include "guide/download.h"

#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/url.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/text.h"

namespace vc::guide {

namespace {

// Counts what passes and fails once more than the limit has arrived, so a
// body of exactly the limit reads whole.
struct Limit {
  int64_t left;
  int64_t limit;
  // With 10 bytes left, taking 10 leaves 0 and passes; one more gives -1 and fails.
  Status take(size_t n) {
    left -= static_cast<int64_t>(n);
    if (left < 0) return fail(httpx::too_large(limit));
    return ok();
  }
};

Error read_error(const Error& cause) {
  return fetch_error("failed", Error(cause).wrap("the feed couldn't be read"));
}

// The feed's bytes, pushed through the inflated limit and an optional gzip
// stream into the XMLTV reader.
class FeedSink {
 public:
  FeedSink(xmltv::Parser& parser, bool declared_gzip)
      : parser_(parser), declared_gzip_(declared_gzip) {}
  ~FeedSink() {
    // inflateEnd() may only follow a successful inflateInit2(), which is what inflating_ records.
    if (inflating_) inflateEnd(&z_);
  }
  FeedSink(const FeedSink&) = delete;
  FeedSink& operator=(const FeedSink&) = delete;

  // A failure already carries its state.
  Status push(std::string_view bytes) {
    // Two bytes are needed to recognise gzip, and a piece may bring only one. Such a piece waits
    // in pending_; when the next completes head_, both go on joined, so no byte is lost or sent
    // twice.
    if (!decided_) {
      head_.append(bytes.substr(0, std::min<size_t>(bytes.size(), 2 - head_.size())));
      if (head_.size() < 2) {
        pending_.append(bytes);
        return ok();
      }
      decided_ = true;
      const bool magic = static_cast<unsigned char>(head_[0]) == 0x1F &&
                         static_cast<unsigned char>(head_[1]) == 0x8B;
      // Either sign is enough, so a gzip file sent without a Content-Encoding header is inflated
      // too.
      if (declared_gzip_ || magic) TRY(start_gzip());
      std::string first = std::move(pending_);
      first.append(bytes);
      return route(first);
    }
    return route(bytes);
  }

  Result<xmltv::Feed> finish() {
    // Still undecided here means the whole feed was shorter than two bytes; what there is must go
    // through before the parser is finished.
    if (!decided_) {
      decided_ = true;
      const bool magic = head_.size() >= 2 && static_cast<unsigned char>(head_[0]) == 0x1F &&
                         static_cast<unsigned char>(head_[1]) == 0x8B;
      if (declared_gzip_ || magic) TRY(start_gzip());
      std::string first = std::move(pending_);
      TRY(route(first));
    }
    // Without this, an empty body declared as gzip would reach the parser as an empty feed.
    if (inflating_ && !produced_)
      return fail(fetch_error(
          "failed", Error::invalid("the feed isn't valid gzip: unexpected end of the stream")));
    auto feed = parser_.finish();
    if (!feed) return fail(read_error(feed.error()));
    return feed;
  }

 private:
  Status start_gzip() {
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK)
      return fail(fetch_error("failed", Error::internal("gzip: out of memory")));
    inflating_ = true;
    return ok();
  }

  Status route(std::string_view bytes) {
    if (!inflating_) return parse(bytes);
    // zlib declares its input pointer without const but doesn't write through it.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z_.avail_in = static_cast<uInt>(bytes.size());
    // Inflated data leaves in pieces of at most 64 KiB, so parse() can stop at the limit without
    // the whole feed being held in memory.
    std::array<char, 64 * 1024> out{};
    while (z_.avail_in > 0) {
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // Z_BUF_ERROR only says that no progress was possible, so it isn't treated as damaged data.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        const std::string why = z_.msg ? z_.msg : "invalid data";
        // Data that fails this early is reported as not being gzip at all; later damage is
        // reported as a feed that couldn't be read.
        if (!produced_ && !header_read())
          return fail(fetch_error(
              "failed", Error::invalid(fmt::format("the feed isn't valid gzip: gzip: {}", why))));
        return fail(read_error(Error::invalid(fmt::format("gzip: {}", why))));
      }
      const size_t n = out.size() - z_.avail_out;
      if (n > 0) {
        produced_ = true;
        TRY(parse(std::string_view(out.data(), n)));
      }
      if (rc == Z_STREAM_END) {
        if (z_.avail_in == 0) break;
        inflateReset(&z_);  // another gzip member follows
      } else if (rc == Z_BUF_ERROR && n == 0) {
        break;
      }
    }
    return ok();
  }

  // Whether zlib got past the gzip header (it has, once it wrote output or
  // consumed more than a header's worth).
  bool header_read() const { return z_.total_in > 10; }

  // Plain and inflated bytes both pass here, and the limit is charged first, so the parser doesn't
  // see the piece that exceeds it.
  Status parse(std::string_view bytes) {
    if (bytes.empty()) return ok();
    if (auto st = inflated_.take(bytes.size()); !st) return fail(read_error(st.error()));
    if (auto st = parser_.feed(bytes); !st) return fail(read_error(st.error()));
    return ok();
  }

  xmltv::Parser& parser_;
  bool declared_gzip_;
  Limit inflated_{kMaxFeedInflated, kMaxFeedInflated};
  std::string head_, pending_;
  bool decided_ = false;
  bool inflating_ = false;
  bool produced_ = false;
  z_stream z_{};
};

// A file in the temporary folder that no other process can open: its name
// is gone as soon as it is made.
Result<io::Fd> temporary_file() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string name = (dir / "vellumcast-feed-XXXXXX").string();
  // mkstemp() writes the chosen name over the six X characters, so it needs a writable string.
  io::Fd fd(::mkstemp(name.data()));
  if (!fd) return fail(Error::from_errno(errno, "make the feed's temporary file"));
  ::unlink(name.c_str());
  // With the name removed, the open descriptor keeps the file alive, and its space is freed on
  // closing.
  return fd;
}

// Completes a relative Location from the address that sent it: /b keeps the base's scheme and
// host. Anything unreadable gives an empty string, which download_feed() turns into an error.
std::string resolve(std::string_view base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return {};
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return {};
  return std::string(out.buffer());
}

}  // namespace

// The state goes in twice, as text in front of the message and as a detail that code can read
// back.
Error fetch_error(std::string_view state, const Error& cause, Duration wait) {
  auto detail = std::make_shared<FetchError>();
  detail->state = std::string(state);
  detail->wait = wait;
  return Error(cause).wrap(state).with_detail(std::move(detail));
}

// An error that never passed through fetch_error() counts as "failed".
FetchError fetch_state(const Error& err) {
  if (const auto* f = err.as<FetchError>()) return *f;
  FetchError f;
  f.state = "failed";
  return f;
}

// Compares with the first address and not the previous one, so a chain of redirects can't drift
// away step by step. Moving from http to https is allowed if host and port match. With a limit of
// n, the call with redirects_made equal to n is refused.
Status same_host(std::string_view first, std::string_view next, int redirects_made) {
  if (redirects_made + 1 > kFeedRedirects)
    return fail(Error::invalid(fmt::format("stopped after {} redirects", kFeedRedirects)));
  auto a = boost::urls::parse_uri(first);
  auto b = boost::urls::parse_uri(next);
  if (!a || !b) return fail(Error::invalid("redirected to an unreadable address"));
  if (!iequals_ascii(a->encoded_host_and_port(), b->encoded_host_and_port()))
    return fail(Error::invalid("redirected to another host"));
  if (iequals_ascii(a->scheme(), "https") && !iequals_ascii(b->scheme(), "https"))
    return fail(Error::invalid("redirected from https to http"));
  return ok();
}

std::unique_ptr<httpx::Client> feed_client() {
  httpx::ClientOptions o;
  o.timeout = kFeedTimeout;
  o.header_timeout = std::chrono::seconds(30);
  o.max_header_bytes = 64 * 1024;
  o.no_proxy = true;
  // Redirect replies must come back to download_feed(), which checks each target with same_host()
  // before following it.
  o.max_redirects = 0;
  return std::make_unique<httpx::Client>(std::move(o));
}

std::string encode_query(const std::map<std::string, std::string>& query) {
  auto escape = [](std::string_view s) {
    std::string out;
    // Unsigned, because isalnum() is undefined for negative values and the hex form needs 0 to
    // 255. A space becomes %20, and a two-byte UTF-8 letter becomes two escapes.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
        out.push_back(static_cast<char>(c));
      else
        out += fmt::format("%{:02X}", c);
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : query) {  // std::map: sorted keys
    if (!out.empty()) out.push_back('&');
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

// Reads by offset from 0, since writing the download left the file's own position at its end.
Result<xmltv::Feed> FeedBody::read(xmltv::Parser& parser) const {
  FeedSink sink(parser, gzip_);
  io::FdReaderAt in(file_.get());
  std::string buf(64 * 1024, '\0');
  for (int64_t at = 0;;) {
    auto n = in.read_at(at, buf);
    if (!n) return fail(read_error(n.error()));
    if (*n == 0) break;
    TRY(sink.push(std::string_view(buf.data(), *n)));
    at += static_cast<int64_t>(*n);
  }
  return sink.finish();
}

Result<FeedBody> download_feed(const Context& ctx, httpx::Client& client, std::string_view base_url,
                               Clock& clock, const std::map<std::string, std::string>& query) {
  // Trailing slashes are dropped so that a base with or without one gives the same path.
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string first = base + "/api/xmltv?" + encode_query(query);
  if (!boost::urls::parse_uri(first))
    return fail(fetch_error("failed", Error::invalid("could not make the request")));
  // The whole exchange, parse included, within one time-out.
  CancelSource bounded(ctx, kFeedTimeout);
  const Context& c = bounded.context();
  httpx::Request req{.method = "GET",
                     .url = first,
                     .headers = {{"Accept-Encoding", "gzip"}, {"User-Agent", "VellumCast"}}};
  std::unique_ptr<httpx::Stream> res;
  // Ends at the first reply that isn't a redirect. made counts those already followed, so it is 0
  // when the first one is checked.
  for (int made = 0;; ++made) {
    auto opened = client.open(c, req);
    if (!opened) return fail(fetch_error("unavailable", httpx::redact(opened.error())));
    res = std::move(*opened);
    const int s = res->status();
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) break;
    const std::string next = resolve(req.url, res->header("Location"));
    Status checked = next.empty()
                         ? Status(fail(Error::invalid("redirected to an unreadable address")))
                         : same_host(first, next, made);
    if (!checked)
      return fail(fetch_error("unavailable",
                              httpx::redact(httpx::url_error("Get", req.url, checked.error()))));
    // The old reply is dropped before the next is opened; next is a copy and doesn't depend on it.
    res.reset();
    req.url = next;
  }
  const int status = res->status();
  if (status == 401 || status == 403)
    return fail(fetch_error(
        "refused", Error(ErrorKind::Unavailable, fmt::format("SiliconDust answered {}", status))));
  if (status == 429 || status >= 500) {
    const auto wait =
        httpx::retry_after(res->header("Retry-After"), clock.now(), std::chrono::hours(24));
    // A reply without a usable Retry-After gives a wait of 0.
    return fail(
        fetch_error("unavailable",
                    Error(ErrorKind::Unavailable, fmt::format("SiliconDust answered {}", status)),
                    wait.value_or(Duration{0})));
  }
  if (status != 200)
    return fail(fetch_error(
        "failed", Error(ErrorKind::Unavailable, fmt::format("SiliconDust answered {}", status))));
  auto file = temporary_file();
  if (!file) return fail(fetch_error("failed", file.error()));
  // Counts bytes as they are read from the reply; FeedSink counts again after inflating.
  Limit body{kMaxFeedBody, kMaxFeedBody};
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = res->read(buf);
    // A broken transfer is "unavailable", while a body over the limit or a failed write is
    // "failed".
    if (!n) return fail(fetch_error("unavailable", httpx::redact(n.error())));
    if (*n == 0) break;
    if (auto st = body.take(*n); !st) return fail(read_error(st.error()));
    const std::string_view piece(buf.data(), *n);
    if (auto st = io::write_fd(file->get(), {&piece, 1}, "the feed's temporary file"); !st)
      return fail(fetch_error("failed", st.error()));
  }
  // The bytes were stored unchanged, so the declared encoding must travel with them for read() to
  // inflate.
  return FeedBody(std::move(*file), iequals_ascii(res->header("Content-Encoding"), "gzip"));
}

Result<xmltv::Feed> fetch_feed(const Context& ctx, httpx::Client& client, std::string_view base_url,
                               Clock& clock, const std::map<std::string, std::string>& query,
                               xmltv::Keep keep, Time from, Time to) {
  // The parser is made only after the download is complete, so a transfer that breaks off doesn't
  // leave a half-parsed feed.
  auto body = TRY(download_feed(ctx, client, base_url, clock, query));
  xmltv::Parser parser(std::move(keep), from, to);
  return body.read(parser);
}

}  // namespace vc::guide
