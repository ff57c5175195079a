/*
 * Builds a client for one origin and sends its HTTP requests, turning what goes wrong into errors
 * whose detail holds a short kind text. create checks the origin, the header texts and the reply
 * limit before a client exists, so send can join origin and path without parsing again. A call to
 * get passes through Do, which compares method and path with the allow-lists, then through send,
 * which adds the headers, runs the request and sorts the outcome by status. Copies made by
 * without_token share the HTTP client held in http_.
 */
#include "plex/client.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <array>
#include <cctype>

#include "base/text.h"

namespace vc::plex {

vc::Error failure(std::string kind, int status, Duration retry_after, std::string cause) {
  // The message is formatted first because kind is moved into the detail below. The cause goes
  // into the detail only, so printing the message does not show it.
  std::string message =
      status != 0 ? fmt::format("plex: {} (HTTP {})", kind, status) : fmt::format("plex: {}", kind);
  auto detail = std::make_shared<Error>();
  detail->kind = std::move(kind);
  detail->status_code = status;
  detail->retry_after = retry_after;
  detail->cause = std::move(cause);
  vc::Error err(ErrorKind::Unavailable, std::move(message));
  // A positive wait is also set on the general error, where code that knows nothing of the Plex
  // detail can read it.
  if (retry_after > Duration{0}) err = std::move(err).with_retry_after(retry_after);
  return std::move(err).with_detail(std::move(detail));
}

const Error* failure_of(const vc::Error& err) {
  return err.as<Error>();
}

std::string error_kind(const vc::Error& err) {
  // The detail is asked first: a Plex failure has the general kind Unavailable, which would
  // otherwise end as "unknown".
  if (const auto* p = failure_of(err)) return p->kind;
  if (err.is(ErrorKind::Canceled)) return "canceled";
  if (err.is(ErrorKind::DeadlineExceeded)) return "timeout";
  return "unknown";
}

std::string error_kind(const Status& st) {
  // A status that holds no error gives "unknown" too, so error() is never called on a success.
  return st ? "unknown" : error_kind(st.error());
}

Duration retry_after(std::string_view header, Time now) {
  auto d = httpx::retry_after(header, now, std::chrono::hours(24));
  if (!d || *d < Duration{0}) return Duration{0};
  return *d;
}

namespace {

// NUL counts as well as CR and LF. The texts checked here end up in header lines or in the URL,
// where a line break could start a header of its own.
bool has_crlf(std::string_view s) {
  return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos ||
         s.find('\0') != std::string_view::npos;
}

bool all_digits(std::string_view s) {
  // An empty text is refused, so "{N}" cannot match the empty part in "/library/sections//all",
  // and positive_id may read the first character after this check.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool key_chars(std::string_view s) {
  if (s.empty()) return false;
  // The cast is needed because isalnum is undefined for negative values, which a plain char above
  // 127 can have.
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// "/a/{N}/b": the path split at "/" must match the pattern's parts, where
// "{N}" is one or more digits and "{M}" one or more key characters.
bool match_path(std::string_view path, std::string_view pattern) {
  while (true) {
    if (path.empty() || pattern.empty()) return path.empty() && pattern.empty();
    if (path[0] != '/' || pattern[0] != '/') return false;
    path.remove_prefix(1);
    pattern.remove_prefix(1);
    auto pe = path.find('/');
    auto te = pattern.find('/');
    std::string_view ps = path.substr(0, pe), ts = pattern.substr(0, te);
    if (ts == "{N}") {
      if (!all_digits(ps)) return false;
    } else if (ts == "{M}") {
      if (!key_chars(ps)) return false;
    } else if (ps != ts) {
      return false;
    }
    // What remains keeps its leading "/", which the next round expects. After "/library" of
    // "/library/sections/12/all", the rest is "/sections/12/all".
    path = pe == std::string_view::npos ? std::string_view{} : path.substr(pe);
    pattern = te == std::string_view::npos ? std::string_view{} : pattern.substr(te);
    // One side ran out before the other: "/library/sections/12/all/extra" still has "/extra" when
    // its pattern is used up, so a mere prefix never matches.
    if (path.empty() != pattern.empty()) return false;
    if (path.empty()) return true;
  }
}

// A trailing "/" counts as one more, empty part, which is why "/api/users" and "/api/users/" are
// separate entries.
constexpr std::array<std::string_view, 20> kGetPaths = {
    "/",
    "/identity",
    "/accounts",
    "/system/accounts",
    "/media/providers",
    "/library/sections",
    "/library/sections/{N}/all",
    "/library/sections/{N}/prefs",
    "/library/metadata/{N}",
    "/status/sessions/history/all",
    "/api/v2/user",
    "/api/v2/resources",
    "/api/v2/devices",
    "/api/v2/pins/{N}",
    "/api/v2/auth/nonce",
    "/api/users",
    "/api/users/",
    "/api/home/users",
    "/api/servers/{M}/shared_servers",
    "",
};
constexpr std::array<std::string_view, 3> kPostPaths = {"/api/v2/pins", "/api/v2/auth/token",
                                                        "/api/home/users/{N}/switch"};

// Methods are compared by exact case, so "get" is refused, and a path listed for GET is not
// thereby open to POST.
bool allowed(std::string_view method, std::string_view path) {
  if (method == "GET") {
    if (path == "/") return true;
    for (auto p : kGetPaths)
      if (!p.empty() && p != "/" && match_path(path, p)) return true;
    return false;
  }
  if (method == "POST") {
    for (auto p : kPostPaths)
      if (match_path(path, p)) return true;
  }
  return false;
}

std::string encode_query(const Query& query) {
  std::string out;
  // Keys come out in the map's sorted order and a key with several values is repeated: a with 1
  // and 2 gives "a=1&a=2".
  for (const auto& [k, values] : query)
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += form_escape(k);
      out += '=';
      out += form_escape(v);
    }
  return out;
}

}  // namespace

Result<std::unique_ptr<Client>> Client::create(std::string_view origin, std::string token,
                                               Options options) {
  auto u = boost::urls::parse_absolute_uri(origin);
  if (!u) return fail(failure("invalid_origin"));
  const std::string scheme(u->scheme());
  std::string host(u->encoded_host());
  if ((scheme != "http" && scheme != "https") || host.empty())
    return fail(failure("invalid_origin"));
  // Only scheme, host and port may be given, since request paths are appended to the origin. A
  // lone "/" is accepted and dropped; a bare "?" already counts as a query.
  if (u->has_userinfo() || u->has_query() || u->has_fragment() ||
      (!u->encoded_path().empty() && u->encoded_path() != "/"))
    return fail(failure("invalid_origin"));
  if (u->has_port()) {
    auto port = parse_int(u->port());
    if (!all_digits(u->port()) || !port || *port < 1 || *port > 65535)
      return fail(failure("invalid_origin"));
  }
  // These checks run in a set order that decides the kind reported when several inputs are bad: a
  // token with a line break wins over a missing client identifier.
  if (has_crlf(token) || has_crlf(options.client_identifier) || has_crlf(options.product))
    return fail(failure("invalid_credentials"));
  if (options.client_identifier.empty()) return fail(failure("missing_client_identifier"));
  if (options.max_response_bytes < 0 || options.max_response_bytes > kMaxResponseCap)
    return fail(failure("invalid_response_limit"));

  std::unique_ptr<Client> c(new Client());
  // User info was refused above, so the authority is just the host and optional port, with the
  // brackets of an IPv6 address kept.
  c->origin_ = scheme + "://" + std::string(u->encoded_authority());
  // host_ holds the bare IPv6 address: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  c->host_ = host;
  c->token_ = std::move(token);
  c->client_id_ = std::move(options.client_identifier);
  c->product_ = options.product.empty() ? std::string(kDefaultProduct) : options.product;
  c->max_response_ =
      options.max_response_bytes == 0 ? kDefaultMaxResponse : options.max_response_bytes;
  if (options.http_client) {
    c->http_ = std::move(options.http_client);
    // A shared client's own time-out is taken over when positive; otherwise 15 seconds apply.
    const Duration t = c->http_->options().timeout;
    c->timeout_ = t > Duration{0} ? t : std::chrono::seconds(15);
  } else {
    c->http_ = std::make_shared<httpx::Client>(httpx::ClientOptions{
        .timeout = std::chrono::seconds(15), .max_redirects = 0, .no_proxy = true});
    c->timeout_ = std::chrono::seconds(15);
  }
  return c;
}

std::unique_ptr<Client> Client::without_token() const {
  // The copy shares the connection pool through http_; clearing its token leaves this client's
  // token as it was.
  std::unique_ptr<Client> c(new Client(*this));
  c->token_.clear();
  return c;
}

Result<std::string> Client::Do(const Context& ctx, std::string_view method, std::string_view path,
                               const Query& query, const std::optional<json::value>& body) const {
  // The gate stands before any traffic. send consults no list, so a caller that goes to it
  // directly must decide for itself what may go out.
  if (!allowed(method, path)) return fail(failure("unsupported_operation"));
  return send(ctx, method, path, query, body);
}

Result<std::string> Client::send(const Context& ctx, std::string_view method, std::string_view path,
                                 const Query& query, const std::optional<json::value>& body) const {
  // The leading "/" ends the authority; without it the path text would run on into the host or
  // port of the origin.
  if (path.empty() || path[0] != '/' || has_crlf(path)) return fail(failure("invalid_request"));
  httpx::Request req;
  req.method = std::string(method);
  req.url = origin_ + std::string(path);
  if (!query.empty()) req.url += "?" + encode_query(query);
  req.headers.push_back({"Accept", "application/json"});
  req.headers.push_back({"X-Plex-Client-Identifier", client_id_});
  req.headers.push_back({"X-Plex-Product", product_});
  if (!token_.empty()) req.headers.push_back({"X-Plex-Token", token_});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = json::serialize(*body);
  }
  req.timeout = timeout_;
  // Set on the request because a client passed in through the options may have other settings. A
  // 3xx then comes back as a status and is reported as "redirect".
  req.max_redirects = 0;
  req.max_body = max_response_;
  auto res = http_->send(ctx, req);
  if (!res) {
    // An ended context is returned as its own error, so error_kind can say "canceled" or
    // "timeout". A time-out of the HTTP client alone falls through to "transport".
    if (auto e = ctx.err()) return fail(*e);
    if (res.error().is(ErrorKind::TooLarge)) return fail(failure("response_too_large"));
    return fail(failure("transport", 0, Duration{0}, httpx::redact(res.error()).message()));
  }
  if (res->status >= 200 && res->status <= 299) {
    // The limit is inclusive: with a limit of 100, a body of 100 bytes passes and one of 101
    // fails.
    if (static_cast<int64_t>(res->body.size()) > max_response_)
      return fail(failure("response_too_large"));
    return std::move(res->body);
  }
  // The wait is read for any status outside 2xx, so a 401 can carry one as well as a 429.
  const Duration wait = retry_after(res->header("Retry-After"), Time::now());
  std::string kind = "http";
  if (res->status >= 300 && res->status <= 399)
    kind = "redirect";
  else if (res->status == 401 || res->status == 403 || res->status == 498)
    kind = "authorization";
  else if (res->status == 429)
    kind = "rate_limit";
  else if (res->status == 404)
    kind = "unavailable";
  return fail(failure(std::move(kind), res->status, wait));
}

Result<json::value> Client::get(const Context& ctx, std::string_view path,
                                const Query& query) const {
  auto body = TRY(Do(ctx, "GET", path, query, std::nullopt));
  auto v = json::parse(body);
  if (!v) return fail(failure("invalid_response"));
  return std::move(*v);
}

bool valid_machine_identifier(std::string_view id) {
  // The length is tested first, so an overlong text is refused without being scanned; key_chars
  // refuses the empty one.
  return id.size() <= 256 && key_chars(id);
}

bool positive_id(std::string_view text) {
  // The greatest int64 has 19 digits, so longer texts are refused here, and parse_int settles
  // whether one of exactly 19 digits fits.
  if (!all_digits(text) || text[0] == '0' || text.size() > 19) return false;
  auto n = parse_int(text);
  return n && *n > 0;
}

}  // namespace vc::plex
