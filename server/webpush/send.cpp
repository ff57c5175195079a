// Posting one push: the VAPID token, the HTTP client that reaches only
// allowed addresses, and the sorting of the push service's answer.
#include <fmt/format.h>

#include <boost/describe.hpp>

#include "base/json.h"
#include "base/text.h"
#include "webpush/webpush.h"

namespace vc::webpush {
namespace {

using namespace std::chrono_literals;

struct Claims {
  std::string aud;
  int64_t exp = 0;
  std::string sub;
};
BOOST_DESCRIBE_STRUCT(Claims, (), (aud, exp, sub))

constexpr std::string_view kJwtHeader = R"({"typ":"JWT","alg":"ES256"})";

// The host with its port when the address has one, for messages and logs:
// never the path, which is the browser's capability.
std::string host_port(const boost::urls::url& u) {
  std::string h(u.encoded_host_and_port());
  return h;
}

}  // namespace

std::string_view outcome_name(Outcome o) {
  switch (o) {
    case Outcome::Delivered:
      return "delivered";
    case Outcome::Gone:
      return "gone";
    case Outcome::RetryLater:
      return "retry later";
    case Outcome::Rejected:
      return "rejected";
  }
  return "rejected";
}

Outcome classify(int status) {
  if (status >= 200 && status <= 299) return Outcome::Delivered;
  if (status == 404 || status == 410) return Outcome::Gone;
  if (status == 429 || status >= 500) return Outcome::RetryLater;
  return Outcome::Rejected;
}

std::string audience(const boost::urls::url& endpoint) {
  return std::string(endpoint.scheme()) + "://" + host_port(endpoint);
}

std::unique_ptr<httpx::Client> new_http_client(Allow allow, const Tls& tls,
                                               httpx::Resolver resolve) {
  httpx::ClientOptions o;
  o.timeout = 30s;
  o.connect_timeout = 10s;  // libcurl's covers the TLS handshake as well
  // The answer's body is never read for meaning; a long one is no failure.
  o.max_body = int64_t{64} << 10;
  o.max_redirects = 0;
  o.connect_hook = [allow = std::move(allow)](const std::string& ip, uint16_t) -> Status {
    if (!allow || !allow(ip)) return fail(Error(kErrNotAllowed));
    return ok();
  };
  o.ca_file = tls.ca_file;
  o.http2 = true;
  o.no_proxy = true;
  o.idle_per_host = 2;
  o.idle_lifetime = 90s;
  o.header_timeout = 20s;
  o.resolve = std::move(resolve);
  return std::make_unique<httpx::Client>(std::move(o));
}

Client::Client(Keys keys, std::unique_ptr<httpx::Client> http, std::string subject, Clock& clock)
    : keys_(std::move(keys)),
      http_(std::move(http)),
      subject_(std::move(subject)),
      clock_(&clock) {}

Result<std::string> Client::authorization(const boost::urls::url& endpoint) const {
  const Claims claims{
      .aud = audience(endpoint), .exp = clock_->now().add(12h).unix(), .sub = subject_};
  const std::string input = encode(kJwtHeader) + "." + encode(json::encode(claims));
  const std::string sig = TRY(keys_.sign(input));
  return "vapid t=" + input + "." + encode(sig) + ", k=" + keys_.public_key();
}

Sent Client::send(const Context& ctx, std::string_view message, Duration ttl,
                  std::string_view urgency, std::string_view endpoint, std::string_view p256dh,
                  std::string_view auth) const {
  auto rejected = [](Error e) { return Sent{.outcome = Outcome::Rejected, .error = std::move(e)}; };
  auto url = check_endpoint(endpoint);
  if (!url) return rejected(url.error());
  auto body = encrypt(message, p256dh, auth);
  if (!body) return rejected(body.error());
  auto header = authorization(*url);
  if (!header) return rejected(header.error());

  const int64_t ttl_s =
      std::min<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(ttl).count(),
                        std::chrono::duration_cast<std::chrono::seconds>(kMaxTtl).count());
  httpx::Request req{.method = "POST", .url = std::string(url->buffer())};
  req.headers = {{"Authorization", *header},
                 {"Content-Type", "application/octet-stream"},
                 {"Content-Encoding", "aes128gcm"},
                 {"TTL", std::to_string(std::max<int64_t>(0, ttl_s))}};
  if (!urgency.empty()) req.headers.push_back({"Urgency", std::string(urgency)});
  req.body = std::move(*body);

  auto res = http_->send(ctx, req);
  if (!res) {
    // The client's error names the whole address; keep only its cause, so
    // the message names the host and never the endpoint itself.
    Error cause = res.error();
    if (const auto* ue = cause.as<httpx::UrlError>()) {
      std::string why = ue->cause;
      cause = std::move(cause).with_message(std::move(why)).with_detail(nullptr);
    }
    return Sent{.outcome = Outcome::RetryLater,
                .error = std::move(cause).wrap("push to " + host_port(*url))};
  }
  Sent out{.outcome = classify(res->status), .status = res->status};
  if (out.outcome == Outcome::RetryLater) {
    auto wait = httpx::retry_after(res->header("Retry-After"), clock_->now(), kMaxRetryAfter);
    out.retry_after = wait.value_or(Duration::zero());
  }
  return out;
}

}  // namespace vc::webpush
