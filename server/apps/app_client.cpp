/*
 * Builds a request to a media app, sends it and turns what comes back into a body or an error with
 * a short phrase. An exchange adds the key and the JSON headers, judges the status against the
 * call's list, and on refusal passes the body through message() and then scrub() before
 * app_error() wraps it. Errors carry a detail object, AppError or ForeignAnswer, which status_of()
 * and foreign_app() read back, so callers need not parse texts.
 */
#include "apps/app_client.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "base/text.h"
#include "http/http.h"

namespace vc::apps {
namespace {

// 16 times 1,048,576, which is 16,777,216 bytes.
constexpr int64_t kDefaultMaxBody = int64_t{16} << 20;
constexpr size_t kLeastScrubbedKey = 8;

// The value under key of an object, found without regard to case (as the
// apps' own decoders read them), when it is a string.
std::optional<std::string_view> string_field(const json::object& o, std::string_view key) {
  const json::value* v = nullptr;
  if (auto it = o.find(key); it != o.end())
    v = &it->value();
  else
    v = json::detail::find_any_case(o, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

// A list replaces the 2xx range and does not add to it: with {404} a 200 is refused.
bool accepted(const std::vector<int>& list, int status) {
  if (list.empty()) return status >= 200 && status <= 299;
  for (int s : list)
    if (s == status) return true;
  return false;
}

}  // namespace

Error app_error(std::string app, int status, std::string message) {
  auto detail = std::make_shared<AppError>();
  detail->app = std::move(app);
  detail->status = status;
  // Copied here because the next statement may move message away. The detail keeps an empty
  // message empty, while the error's text then reads, say, "answered 503".
  detail->message = message;
  std::string text = message.empty() ? fmt::format("answered {}", status) : std::move(message);
  ErrorKind kind = status == 404 ? ErrorKind::NotFound : ErrorKind::Unavailable;
  return Error(kind, std::move(text)).with_detail(std::move(detail));
}

Error foreign_answer(std::string app, std::string message) {
  auto detail = std::make_shared<ForeignAnswer>();
  detail->app = std::move(app);
  // The app's state, not the caller's input: it is reached but unusable.
  return Error(ErrorKind::Unavailable, std::move(message)).with_detail(std::move(detail));
}

std::string foreign_app(const Error& err) {
  const auto* e = err.as<ForeignAnswer>();
  return e == nullptr ? std::string() : e->app;
}

// An error that carries no AppError, such as a failed connection, gives 0.
int status_of(const Error& err) {
  const auto* e = err.as<AppError>();
  return e == nullptr ? 0 : e->status;
}

// Goes by the app's status and not the error's kind, so a NotFound raised elsewhere does not
// count.
bool is_not_found(const Error& err) {
  return status_of(err) == 404;
}

// Tries message, then error, then a list of errorMessage texts, then a phrase by status.
// {"message":"","error":"Bad path"} gives "Bad path"; {"message":5,"error":"Bad path"} falls
// through to the status, as does a body that is not JSON.
std::string message(int status, std::string_view body) {
  if (auto tree = json::parse(body)) {
    if (tree->is_object()) {
      const auto& o = tree->get_object();
      auto msg = string_field(o, "message");
      auto error = string_field(o, "error");
      // Both, when present, must be texts for the object to read as an
      // error answer.
      bool shaped = (msg || !o.contains("message")) && (error || !o.contains("error"));
      if (shaped) {
        if (msg && !msg->empty()) return std::string(*msg);
        if (error && !error->empty()) return std::string(*error);
      }
    } else if (tree->is_array()) {
      // Two entries with "a" and "b" give "a; b". Entries without a text are skipped, but one that
      // is no object, or whose errorMessage is no string, discards the whole list.
      std::string joined;
      bool shaped = true;
      for (const auto& e : tree->get_array()) {
        if (!e.is_object()) {
          shaped = false;
          break;
        }
        auto m = string_field(e.get_object(), "errorMessage");
        if (!m && e.get_object().contains("errorMessage")) {
          shaped = false;
          break;
        }
        if (!m || m->empty()) continue;
        if (!joined.empty()) joined += "; ";
        joined += *m;
      }
      if (shaped && !joined.empty()) return joined;
    }
  }
  if (status == 401 || status == 403) return "the API key was refused";
  if (status == 404) return "not found";
  return std::string(http::status_text(status));
}

Status same_host(std::string_view first, std::string_view next, int redirects_made) {
  // With 8 redirects made the next may follow; with 9 it is refused.
  if (redirects_made + 1 >= 10) return fail(Error::invalid("stopped after 10 redirects"));
  auto a = boost::urls::parse_uri(first);
  auto b = boost::urls::parse_uri(next);
  if (!a || !b) return fail(Error::invalid("the app redirected to an unreadable address"));
  const std::string host = std::string(b->encoded_host_and_port());
  // Host and port are compared together as written, so another port on the same host is refused
  // too.
  if (!iequals_ascii(a->encoded_host_and_port(), host))
    return fail(Error::invalid(fmt::format(
        "the app redirected to another address ({}); enter that address instead", host)));
  // Only the step down is refused; going from http to https on the same host and port passes.
  if (iequals_ascii(a->scheme(), "https") && !iequals_ascii(b->scheme(), "https"))
    return fail(
        Error::invalid("the app redirected from https to http; enter its address with http://"));
  return ok();
}

std::shared_ptr<httpx::Client> new_http_client() {
  httpx::ClientOptions o;
  o.timeout = kAppTimeout;
  o.redirect_check = same_host;
  return std::make_shared<httpx::Client>(std::move(o));
}

std::string encode_query(const Query& query) {
  auto escape = [](std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Unsigned, because isalnum is undefined for negative values and a byte above 127 must come
    // out as two hex digits.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string out;
  // The map yields its keys sorted: b = "x y&" and a = "1" give a=1&b=x+y%26.
  for (const auto& [k, v] : query) {
    if (!out.empty()) out.push_back('&');
    out += escape(k);
    out.push_back('=');
    out += escape(v);
  }
  return out;
}

// A null http gets a client of its own under the redirect rule; one passed in keeps whatever
// options it was made with.
AppClient::AppClient(std::string app, std::string base, std::string key,
                     std::shared_ptr<httpx::Client> http, int64_t max_body)
    : app_(std::move(app)),
      base_(std::move(base)),
      key_(std::move(key)),
      http_(http ? std::move(http) : new_http_client()),
      max_body_(max_body > 0 ? max_body : kDefaultMaxBody) {}

// The copy shares the HTTP client. Only timeout_ differs, and as exchange sets it on the request,
// other users of that client keep theirs.
AppClient AppClient::patient() const {
  AppClient copy = *this;
  copy.timeout_ = kPatientTimeout;
  return copy;
}

Error AppClient::unexpected(std::string_view path, const Error& cause) const {
  return foreign_answer(app_,
                        scrub(fmt::format("unexpected answer from {}: {}", path, cause.message())));
}

std::string AppClient::scrub(std::string_view text) const {
  std::string out(text);
  // A key that short would blot ordinary words out of the text; the apps'
  // own keys are 32 characters.
  if (key_.size() < kLeastScrubbedKey) return out;
  constexpr std::string_view kRedacted = "redacted";
  // The search goes on behind the inserted word, so the loop ends even when the key occurs within
  // it. The length check above also keeps out an empty key, which would match everywhere.
  for (size_t at = out.find(key_); at != std::string::npos;
       at = out.find(key_, at + kRedacted.size()))
    out.replace(at, key_.size(), kRedacted);
  return out;
}

Result<std::string> AppClient::send(const Context& ctx, const Call& call) const {
  auto answer = TRY(exchange(ctx, call));
  return std::move(answer.body);
}

Result<AppClient::Answer> AppClient::exchange(const Context& ctx, const Call& call) const {
  httpx::Request req;
  req.method = call.method;
  req.url = base_ + call.path;
  if (!call.query.empty()) req.url += "?" + call.query;
  req.headers.push_back({"X-Api-Key", key_});
  req.headers.push_back({"Accept", "application/json"});
  // Tests whether a body was given, not its value, so a JSON null is sent as a body.
  if (call.body) {
    req.body = json::serialize(*call.body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  for (const auto& extra : call.headers) {
    // Same-named fields go first, whatever their case, so an extra "accept" replaces the Accept
    // set above instead of being sent beside it.
    std::erase_if(req.headers,
                  [&](const httpx::Header& h) { return iequals_ascii(h.name, extra.name); });
    req.headers.push_back(extra);
  }
  req.timeout = timeout_;
  req.max_body = max_body_;
  // A default-constructed AppClient has no HTTP client and ends here with an error.
  if (!http_) return fail(Error::internal("no HTTP client"));
  auto res = TRY(http_->send(ctx, req));
  if (!accepted(call.accepted, res.status))
    return fail(app_error(app_, res.status, scrub(message(res.status, res.body))));
  return Answer{.status = res.status, .body = std::move(res.body)};
}

}  // namespace vc::apps
