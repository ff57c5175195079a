/*
 * Builds request links as closures: a factory does its setup once, when the chain is put together,
 * and returns a function that wraps the next handler. What requests share, such as the id counter,
 * the checked origins and the ready policy texts, lives behind shared pointers and is either
 * atomic or left unchanged afterwards. On the way in, links read the facts of the matched route,
 * fill the request context, set headers, or answer themselves without calling next. On the way out
 * they log, hash and compress what came back, or catch what was thrown. Response headers must be
 * set before next runs, since an inner handler may send them.
 */
#include "api/frame/middleware.h"

#include <fmt/format.h>
#include <atomic>
#include <chrono>
#include <exception>
#include <random>

#include "api/frame/problem.h"
#include "auth/request_credentials.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "http/compress.h"
#include "netguard/guard.h"
#include "stallreset/stallreset.h"

namespace vc::api {
namespace {

bool starts(std::string_view s, std::string_view p) {
  return s.starts_with(p);
}
bool ends(std::string_view s, std::string_view p) {
  return s.ends_with(p);
}

// The first 16 bytes of the SHA-256, as 32 hex digits.
std::string sha256_hex16(std::string_view data) {
  return crypto::sha256_hex(data).substr(0, 32);
}

// Cuts the parameters off, so "application/json; charset=utf-8" gives "application/json". Without
// a semicolon find returns npos, and substr then keeps the whole text. The result is a view into
// the argument, which must outlive it.
std::string_view media_type(std::string_view content_type) {
  auto semi = content_type.find(';');
  return trim(content_type.substr(0, semi));
}

// Keeps the first status and the whole body, for the ETag step.
class BufferedResponse final : public http::WrappedWriter {
 public:
  using WrappedWriter::WrappedWriter;
  // The first status wins: after 404, a later 200 changes nothing. The status is only remembered
  // here and does not reach the wrapped writer until with_etag sends it.
  void write_header(int s) override {
    if (!written_ && status_set_ == 0) status_set_ = s;
  }
  // A body written before any status fixes the status at 200, so a later write_header cannot
  // change it.
  Status write(std::string_view data) override {
    if (status_set_ == 0) status_set_ = 200;
    written_ = true;
    body_.append(data);
    return ok();
  }
  // Reports success without sending anything, because the tag can be computed only from the
  // complete body and must go out ahead of it.
  Status flush() override { return ok(); }
  int status() const override { return status_set_; }
  bool header_written() const override { return status_set_ != 0; }
  uint64_t bytes_written() const override { return body_.size(); }
  // A handler that set no status and wrote no body leaves 0 behind; with_etag then answers 200.
  int kept_status() const { return status_set_ ? status_set_ : 200; }
  const std::string& body() const { return body_; }

 private:
  int status_set_ = 0;
  bool written_ = false;
  std::string body_;
};

// Holds the whole answer in memory, tags it, and then sends either the answer or a 304. Other
// methods and routes that do not declare etag go straight through, without buffering.
void with_etag(const Handler& next, Request& req, ResponseWriter& w) {
  if (req.method() != "GET" || !facts_of(req).etag) {
    next(req, w);
    return;
  }
  // The handler's headers go to the real writer at once, while status and body wait in the buffer.
  // If next throws, the buffer is dropped and this function has sent no status.
  BufferedResponse buf(w);
  next(req, buf);
  int status = buf.kept_status();
  std::string_view type = media_type(w.headers().get("Content-Type"));
  // Only a 200 with a JSON type gets a tag; "application/problem+json" counts through its suffix.
  // Errors and other types are replayed below without one.
  if (status == 200 && (type == "application/json" || ends(type, "+json"))) {
    // The tag is weak because compress runs this inside its writer: the hash covers the
    // uncompressed body, while the bytes sent may be gzip, deflate or plain.
    std::string tag = "W/\"" + sha256_hex16(buf.body()) + "\"";
    w.headers().set("ETag", tag);
    // With no-cache a browser may store the answer but has to ask again before each use, which is
    // what brings the If-None-Match header back.
    w.headers().set("Cache-Control", "private, no-cache");
    if (etag_matches(req.header("If-None-Match"), tag)) {
      // A 304 has no body, so the headers describing one go; ETag and Cache-Control stay. They
      // must be removed before write_header sends the headers.
      w.headers().remove("Content-Type");
      w.headers().remove("Content-Length");
      w.write_header(304);
      return;
    }
  }
  w.write_header(status);
  if (!buf.body().empty()) (void)w.write(buf.body());
}

// Built on the first call and then shared; C++ initialises a local static once even when several
// requests arrive together. compress copies the list into its options for each request.
const std::vector<std::string>& compressible_types() {
  static const std::vector<std::string> t{"application/json",
                                          "application/problem+json",
                                          "application/openapi+json",
                                          "text/html",
                                          "text/css",
                                          "text/javascript",
                                          "application/javascript",
                                          "image/svg+xml",
                                          "application/manifest+json",
                                          "application/wasm"};
  return t;
}

// gzip whenever the client takes it, else deflate when it takes that,
// whatever the qualities say about the order between them.
http::Encoding response_encoding(std::string_view accept_encoding) {
  auto list = http::parse_accept_encoding(accept_encoding);
  // A coding named in the header outranks the "*" entry, and the higher quality counts when name
  // and alias both appear. For "gzip;q=0, *;q=0.5" gzip has 0 and is refused, deflate falls back
  // to 0.5, and the answer uses deflate. A coding covered by neither counts as 0.
  auto takes = [&](std::string_view name, std::string_view alias) {
    std::optional<double> named, star;
    for (const auto& c : list) {
      if (c.coding == name || c.coding == alias) named = named ? std::max(*named, c.q) : c.q;
      if (c.coding == "*") star = c.q;
    }
    return named.value_or(star.value_or(0.0)) > 0;
  };
  if (takes("gzip", "x-gzip")) return http::Encoding::Gzip;
  if (takes("deflate", "deflate")) return http::Encoding::Deflate;
  return http::Encoding::Identity;
}

std::string origin_host(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  auto slash = rest.find('/');
  return std::string(rest.substr(0, slash));
}

// A trusted origin must be exactly scheme://host[:port].
bool valid_origin(std::string_view o, std::string* why) {
  auto scheme = o.find("://");
  if (scheme == std::string_view::npos || scheme == 0) {
    *why = "not an origin: it needs a scheme and a host";
    return false;
  }
  std::string_view rest = o.substr(scheme + 3);
  if (rest.empty()) {
    *why = "not an origin: it has no host";
    return false;
  }
  if (rest.find_first_of("/?#@") != std::string_view::npos) {
    *why = "not an origin: it has a path, query, fragment or user";
    return false;
  }
  return true;
}

}  // namespace

Middleware pass_through() {
  return [](Handler next) { return next; };
}

Middleware request_id() {
  // One random prefix is drawn per chain and the counter is atomic, so concurrent requests get
  // different numbers. With prefix 1a2b3c4d the first id made is "1a2b3c4d-000001"; beyond 999999
  // the number simply grows wider.
  std::random_device rd;
  auto prefix = std::make_shared<std::string>(fmt::format("{:08x}", rd()));
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  return [prefix, counter](Handler next) -> Handler {
    return [prefix, counter, next](Request& req, ResponseWriter& w) {
      // An id sent by the client is taken as it stands and does not advance the counter.
      std::string id(req.header("X-Request-Id"));
      if (id.empty()) id = fmt::format("{}-{:06d}", *prefix, ++*counter);
      // The context must carry the id before next runs, since the log lines and the operation
      // facts read it from there.
      req.set_context(http::with_request_id(req.context(), std::move(id)));
      next(req, w);
    };
  };
}

Middleware recover_faults() {
  return [](Handler next) -> Handler {
    return [next](Request& req, ResponseWriter& w) {
      // The message is copied out of the handler block, because the exception and the text behind
      // what() may be gone once the catch ends.
      std::string what;
      try {
        next(req, w);
        return;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      log::error("request panicked", {{"err", what},
                                      {"path", req.path()},
                                      {"req_id", std::string(http::request_id(req.context()))}});
      // A request that asked to upgrade may have left HTTP behind on its connection, so the fault
      // is logged and no status is written.
      if (iequals_ascii(req.header("Connection"), "Upgrade")) return;
      // A status that has gone out cannot be replaced. Aborting then keeps the client from taking
      // a cut-off body for a complete one.
      if (!w.header_written())
        w.write_header(500);
      else
        w.abort();
    };
  };
}

Middleware reset_stalled_media(Duration limit) {
  return [limit](Handler next) -> Handler {
    return [limit, next](Request& req, ResponseWriter& w) {
      const RouteFacts& facts = facts_of(req);
      http::Connection* conn = req.connection();
      // The watch works on the socket itself, so a request without a connection or with a negative
      // handle is served unwatched and keeps its write deadline.
      if (req.method() != "GET" || !facts.media || !facts.streamed || !conn ||
          conn->native_handle() < 0) {
        next(req, w);
        return;
      }
      Context watched = stallreset::with_conn(req.context(), conn->native_handle());
      // The stall callback captures copies of both texts and so holds no reference to the request.
      std::string path(req.path()), client = client_ip(req);
      stallreset::Watch watch =
          stallreset::start(watched, limit, [path, client](const stallreset::Stall& s) {
            log::default_logger().with(s.detail).warn(
                "reset a stalled media connection",
                {{"path", path},
                 {"client", client},
                 {"queued_bytes", s.queued},
                 {"idle_s", std::chrono::duration<double>(s.idle).count()}});
          });
      // Without a watch the write deadline has to stay, as nothing else would then end a stuck
      // connection.
      if (!watch) {
        next(req, w);
        return;
      }
      // The watch judges this stream by its progress: a long piece may take
      // a slow player longer than the server's write deadline while it keeps
      // moving, and one that stops moving is reset by the watch.
      w.set_write_deadline(Duration::zero());
      // The flush comes before finish, so the last buffered bytes are still sent under the watch.
      next(req, w);
      (void)w.flush();
      watch.finish();
    };
  };
}

// Sorts a request into one of four cases, tested from the most specific to the widest, and sets
// the CORS headers for it. A request that fits none goes on without an allow header, and the
// browser then keeps the answer from a foreign page.
Middleware api_cors(CastOptions cast) {
  return [cast](Handler next) -> Handler {
    return [cast, next](Request& req, ResponseWriter& w) {
      std::string_view p = req.path();
      if (!starts(p, "/api/")) {
        next(req, w);
        return;
      }
      bool media = facts_of(req).media;
      std::string origin(req.header("Origin"));
      if (cast.enabled && media) w.headers().set("Timing-Allow-Origin", "*");
      // Added even when no origin is allowed, since the answer depends on Origin and a shared
      // cache must not hand one origin's copy to another.
      w.headers().add("Vary", "Origin");
      std::string allow, methods, headers;
      bool receiver = false;
      // The match is exact on the full origin text, and an absent Origin never counts as a
      // receiver.
      if (cast.enabled && !origin.empty())
        for (const auto& o : cast.receiver_origins) receiver = receiver || o == origin;
      // Receivers come first because they may send Authorization on media routes too; in the later
      // media cases only Range is allowed as a request header.
      if (receiver) {
        allow = origin;
        methods = "GET, HEAD, POST, PUT, DELETE";
        headers = "Authorization, Content-Type, Range";
      } else if (origin == "file://" && media) {
        allow = "file://";
        methods = "GET, HEAD";
        headers = "Range";
      } else if (origin == "file://") {
        allow = "file://";
        methods = "GET, POST, PUT, PATCH, DELETE";
        headers = "Authorization, Content-Type";
      } else if (cast.enabled && media) {
        allow = "*";
        methods = "GET, HEAD";
        headers = "Range";
      } else {
        next(req, w);
        return;
      }
      w.headers().set("Access-Control-Allow-Origin", allow);
      w.headers().set("Access-Control-Expose-Headers",
                      "Content-Length, Content-Range, Accept-Ranges");
      // A preflight is answered here and goes no further down the chain. An OPTIONS request
      // without Access-Control-Request-Method is an ordinary one and reaches next.
      if (req.method() == "OPTIONS" && !req.header("Access-Control-Request-Method").empty()) {
        w.headers().set("Access-Control-Allow-Methods", methods);
        w.headers().set("Access-Control-Allow-Headers", headers);
        w.headers().set("Access-Control-Max-Age", "600");
        w.write_header(204);
        return;
      }
      next(req, w);
    };
  };
}

Middleware same_origin(const std::vector<std::string>& receiver_origins) {
  // Entries are checked once, when the chain is built. A malformed one costs a warning and is left
  // out, while the others still count.
  auto trusted = std::make_shared<std::vector<std::string>>();
  for (const auto& o : receiver_origins) {
    std::string why;
    if (valid_origin(o, &why))
      trusted->push_back(o);
    else
      log::warn("cast receiver origin ignored", {{"origin", o}, {"err", why}});
  }
  return [trusted](Handler next) -> Handler {
    return [trusted, next](Request& req, ResponseWriter& w) {
      const std::string& m = req.method();
      // These methods pass unchecked, so a handler behind them must not change state.
      if (m == "GET" || m == "HEAD" || m == "OPTIONS") {
        next(req, w);
        return;
      }
      // Read exactly as authentication reads it, so a request let through
      // here is one that authentication judges by its bearer token alone.
      if (auth::BearerHeader b = auth::bearer_token(req); b.bearer && !b.token.empty()) {
        next(req, w);
        return;
      }
      // An empty header tells as much as an absent one.
      bool pass;
      std::string_view site = req.header("Sec-Fetch-Site");
      std::string origin(req.header("Origin"));
      // Sec-Fetch-Site, when present, decides alone: "same-site", as sent from a sibling
      // subdomain, does not pass at this step. Without it Origin is compared with the request's
      // host, and a request with neither header passes, as command-line clients usually send
      // neither.
      if (!site.empty()) {
        pass = site == "same-origin" || site == "none";
      } else {
        pass = origin.empty() || origin_host(origin) == req.host();
      }
      // Route facts and the trusted list can only turn a refusal into a pass, never the reverse.
      if (!pass && facts_of(req).cross_site) pass = true;
      if (!pass && !origin.empty())
        for (const auto& o : *trusted) pass = pass || o == origin;
      if (!pass) {
        w.headers().set("Content-Type", "application/problem+json");
        w.write_header(403);
        (void)w.write(
            R"({"title":"Forbidden","status":403,"detail":"cross-origin request refused"})");
        return;
      }
      next(req, w);
    };
  };
}

std::string content_security_policy(const ChallengeSources& src, bool casting, bool youtube) {
  // Each source is added with a leading space, so a list can be appended directly to the keywords
  // before it and an empty list leaves nothing behind.
  std::string s, f, c;
  for (const auto& x : src.script) s += " " + x;
  if (casting) s += " " + std::string(kCastScriptHost);
  for (const auto& x : src.frame) f += " " + x;
  if (youtube) f += " " + std::string(kYouTubeEmbedOrigin);
  for (const auto& x : src.connect) c += " " + x;
  std::string frame = f.empty() ? "" : "frame-src" + f + "; ";
  return "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'" + s + "; " + frame +
         "style-src 'self' 'unsafe-inline'; " + "img-src 'self' data: blob:; " +
         "media-src 'self' blob:; " + "font-src 'self' data: blob:; " +
         "worker-src 'self' blob:; " + "connect-src 'self'" + c + "; " +
         "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
}

Middleware security_headers(SecurityInputs in) {
  using Pair = std::pair<std::string, std::string>;
  // Policies are built ahead for every provider, as a pair without and with the YouTube source.
  // The "" entry holds no provider sources and must exist, since the lookup below starts from it.
  auto table = std::make_shared<std::map<std::string, Pair>>();
  (*table)[""] = {content_security_policy({}, in.casting, false),
                  content_security_policy({}, in.casting, true)};
  for (const auto& p : in.challenge->providers())
    (*table)[p.name] = {content_security_policy(p.sources, in.casting, false),
                        content_security_policy(p.sources, in.casting, true)};
  return [table, in](Handler next) -> Handler {
    return [table, in, next](Request& req, ResponseWriter& w) {
      auto& h = w.headers();
      h.set("X-Content-Type-Options", "nosniff");
      h.set("X-Frame-Options", "DENY");
      h.set("Referrer-Policy", "same-origin");
      h.set("Cross-Origin-Opener-Policy", "same-origin");
      h.set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()");
      if (in.hsts) h.set("Strict-Transport-Security", "max-age=31536000");
      std::string_view p = req.path();
      if (!starts(p, "/api/")) {
        const Pair* entry = &table->at("");
        // The active provider and the YouTube switch are read per request, so a change in either
        // takes effect without rebuilding the chain. An unknown provider name keeps the "" entry.
        if (auto it = table->find(in.challenge->active_provider()); it != table->end())
          entry = &it->second;
        bool yt = in.youtube();
        h.set("Content-Security-Policy", yt ? entry->second : entry->first);
      }
      // Tells nginx-style proxies not to hold back a streamed answer until it is complete.
      if (facts_of(req).streamed) h.set("X-Accel-Buffering", "no");
      next(req, w);
    };
  };
}

Middleware request_logger(std::optional<log::Logger> logger) {
  return [logger](Handler next) -> Handler {
    return [logger, next](Request& req, ResponseWriter& w) {
      auto start = std::chrono::steady_clock::now();
      // The note enters the context before next runs, so that whatever is recorded in it during
      // the request can be read by emit afterwards.
      auto note = std::make_shared<const FailureNote>();
      req.set_context(req.context().with_value(kFailureNote, note));
      // Runs exactly once per request, after next has returned or thrown, when status and byte
      // counts are known.
      auto emit = [&](bool faulted) {
        auto dur =
            std::chrono::round<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        int status = w.status();
        // A fault on its way to recovery is answered 500 there.
        if (faulted && !w.header_written()) status = 500;
        const RouteFacts& facts = facts_of(req);
        // A media request answered 206 is logged at debug level, one answered 404 at info.
        bool quiet = (facts.media || facts.offline) && status < 400;
        int level =
            quiet ? static_cast<int>(log::Level::Debug) : static_cast<int>(log::Level::Info);
        const log::Logger& out = logger ? *logger : log::default_logger();
        // The line's texts are made only when it is written.
        if (out.enabled(level))
          out.log(level, "http",
                  {{"method", req.method()},
                   {"path", req.path()},
                   {"ip", client_ip(req)},
                   {"status", status},
                   {"bytes", w.bytes_sent()},
                   {"dur", Duration(dur)},
                   {"req_id", std::string(http::request_id(req.context()))}});
        // The client got less than the answer: say so once.
        if (w.write_timed_out())
          (logger ? *logger : log::default_logger())
              .warn("write deadline exceeded",
                    {{"path", req.path()},
                     {"bytes", w.bytes_sent()},
                     {"of", w.bytes_written()},
                     {"req_id", std::string(http::request_id(req.context()))}});
        // One error line for every server error, with its cause; a fault is
        // logged where it is recovered, and a client that left is no fault.
        if (faulted || status < 500 || req.context().done()) return;
        FailureNote::Seen seen = note->seen();
        if (seen.logged) return;
        // Without a recorded cause the line still says something, for example "answered 502 Bad
        // Gateway".
        if (seen.cause.empty())
          seen.cause = fmt::format("answered {} {}", status, http::status_text(status));
        // A limit reached or a feature off is expected: a warning, not a fault.
        if (seen.refused) {
          (logger ? *logger : log::default_logger())
              .warn("request refused", {{"path", req.path()},
                                        {"err", seen.cause},
                                        {"req_id", std::string(http::request_id(req.context()))}});
          return;
        }
        (logger ? *logger : log::default_logger())
            .error("request failed", {{"path", req.path()},
                                      {"err", seen.cause},
                                      {"req_id", std::string(http::request_id(req.context()))}});
      };
      try {
        next(req, w);
      } catch (...) {
        emit(true);
        // Rethrown so that the recovery link further out can still answer and log the fault.
        throw;
      }
      emit(false);
    };
  };
}

Middleware compress() {
  return [](Handler next) -> Handler {
    return [next](Request& req, ResponseWriter& w) {
      // Byte ranges count positions in the uncompressed body, and a stream must not wait in a
      // buffer. Both therefore skip the tag as well as the compression.
      if (facts_of(req).streamed || !req.header("Range").empty()) {
        next(req, w);
        return;
      }
      http::CompressOptions opts;
      opts.encoding = response_encoding(req.header("Accept-Encoding"));
      opts.level = 5;
      opts.media_types = compressible_types();
      http::CompressWriter cw(req, w, std::move(opts));
      // The tag step sits inside the compressing writer, so a match ends in a 304 before any body
      // is compressed. finish must follow, once the last byte has been written.
      with_etag(next, req, cw);
      (void)cw.finish();
    };
  };
}

// Compares weakly, ignoring a "W/" on either side: the header "x", W/"abc" matches the tag
// W/"abc", and so would a plain "abc". A blank header matches nothing, and "*" matches every tag.
// Splitting at commas is enough for the hex tags made here.
bool etag_matches(std::string_view inm, std::string_view etag) {
  if (trim(inm).empty()) return false;
  auto strip = [](std::string_view s) {
    if (s.starts_with("W/")) s.remove_prefix(2);
    return s;
  };
  for (const auto& item : split(inm, ',')) {
    std::string_view t = trim(item);
    if (t == "*") return true;
    if (!t.empty() && strip(t) == strip(etag)) return true;
  }
  return false;
}

std::string client_ip(const Request& req) {
  auto [info, found] = netguard::from(req.context());
  // An entry may be present without an address; the peer address is used then too.
  if (found && info.ip) return info.ip->to_string();
  return req.remote_addr();
}

std::pair<std::string, std::string> client_for_log(const Context& ctx) {
  // An unknown client (behind a proxy nobody vouches for) is classed as
  // remote, never by the proxy's own address.
  auto [info, found] = netguard::from(ctx);
  return {netguard::client_ip(ctx), netguard::classify(found ? info.client() : std::nullopt)};
}

}  // namespace vc::api
