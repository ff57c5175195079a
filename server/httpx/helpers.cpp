// Bounded readers, Retry-After and address redaction.
#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.h"
#include "httpx/httpx.h"

namespace vc::httpx {

Error too_large(int64_t limit) {
  return Error(kErrTooLarge)
      .with_message(fmt::format("{} (over {} bytes)", kErrTooLarge.message, limit));
}

Result<std::string> read_limited(io::Reader& r, int64_t limit) {
  if (limit < 0) limit = 0;
  // Never read more than limit + 1 bytes: one byte past the limit is enough
  // to know the reply is too long.
  const uint64_t budget = static_cast<uint64_t>(limit) + 1;
  std::string out;
  std::array<char, 32 * 1024> buf;
  while (out.size() < budget) {
    size_t want = std::min<uint64_t>(buf.size(), budget - out.size());
    auto n = r.read(std::span<char>(buf.data(), want));
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  if (static_cast<int64_t>(out.size()) > limit) return fail(too_large(limit));
  return out;
}

CopyResult copy_limited(io::Writer& w, io::Reader& r, int64_t limit) {
  if (limit < 0) limit = 0;
  const uint64_t budget = static_cast<uint64_t>(limit) + 1;
  CopyResult res;
  std::array<char, 32 * 1024> buf;
  while (static_cast<uint64_t>(res.written) < budget) {
    size_t want = std::min<uint64_t>(buf.size(), budget - res.written);
    auto n = r.read(std::span<char>(buf.data(), want));
    if (!n) {
      res.status = fail(std::move(n).error());
      return res;
    }
    if (*n == 0) break;
    if (auto st = w.write(std::string_view(buf.data(), *n)); !st) {
      res.status = std::move(st);
      return res;
    }
    res.written += static_cast<int64_t>(*n);
  }
  if (res.written > limit) res.status = fail(too_large(limit));
  return res;
}

std::optional<Duration> retry_after(std::string_view value, Time now, Duration cap) {
  std::string_view v = trim(value);
  if (v.empty()) return std::nullopt;
  bool numeric = true;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if ((c == '+' || c == '-') && i == 0 && v.size() > 1) continue;
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
  }
  if (numeric) {
    auto secs = parse_int(v);
    if (!secs) return std::nullopt;  // outside the 64-bit range
    if (*secs < 0) return std::nullopt;
    int64_t cap_secs = std::chrono::duration_cast<std::chrono::seconds>(cap).count();
    if (*secs > cap_secs) return cap;
    return std::chrono::seconds(*secs);
  }
  auto when = parse_http_date(v);
  if (!when) return std::nullopt;
  Duration wait = when->since(now);
  if (wait > cap) wait = cap;
  if (wait < Duration::zero()) wait = Duration::zero();
  return wait;
}

namespace {

std::string url_error_message(std::string_view op, std::string_view url, std::string_view cause) {
  return fmt::format("{} {}: {}", op, quote(url), cause);
}

}  // namespace

Error url_error(std::string_view op, std::string_view url, const Error& cause) {
  auto detail = std::make_shared<UrlError>();
  detail->op = std::string(op);
  detail->url = std::string(url);
  detail->cause = cause.message();
  Error e = cause;
  return std::move(e)
      .with_message(url_error_message(op, url, cause.message()))
      .with_detail(std::move(detail));
}

std::string redact_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return "(address hidden)";
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

Error redact(const Error& err) {
  const UrlError* ue = err.as<UrlError>();
  if (ue == nullptr) return err;
  auto detail = std::make_shared<UrlError>(*ue);
  detail->url = redact_url(ue->url);
  Error e = err;
  return std::move(e)
      .with_message(url_error_message(detail->op, detail->url, detail->cause))
      .with_detail(std::move(detail));
}

}  // namespace vc::httpx
