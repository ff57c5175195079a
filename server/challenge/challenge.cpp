#include "challenge/challenge.h"

#include <fmt/format.h>

#include <array>

#include "base/text.h"
#include "crypto/crypto.h"

namespace vc::challenge {
namespace {

constexpr int64_t kMaxReplyBytes = 65536;

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// "quota" in any letter case, without copying the text.
bool has_quota(std::string_view text) {
  constexpr std::string_view kWord = "quota";
  if (text.size() < kWord.size()) return false;
  for (size_t i = 0; i + kWord.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < kWord.size() && (text[i + j] | 0x20) == kWord[j]) ++j;
    if (j == kWord.size()) return true;
  }
  return false;
}

bool quota_in(const json::value& v, bool top) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return has_quota(std::string_view(v.get_string()));
    case boost::json::kind::array:
      for (const auto& e : v.get_array())
        if (quota_in(e, false)) return true;
      return false;
    case boost::json::kind::object:
      for (const auto& [k, e] : v.get_object()) {
        const std::string_view key(k);
        if (has_quota(key)) return true;
        if (top && (key == "hostname" || key == "apk_package_name" || key == "action")) continue;
        if (quota_in(e, false)) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

Error failure(const Sentinel& kind, std::string_view text, std::string_view cause, bool no_result) {
  std::string message = text.empty() ? std::string(kind.message) : std::string(text);
  if (!cause.empty()) message += fmt::format(" ({})", cause);
  auto detail = std::make_shared<Failure>();
  detail->text = std::string(text);
  detail->no_result = no_result;
  return Error(kind).with_message(std::move(message)).with_detail(std::move(detail));
}

bool unavailable(const Error& err) {
  return err.is(auth::kChallengeUnavailable) || err.is(auth::kChallengeOverQuota);
}

std::string public_text(const Error& err) {
  if (const auto* f = err.as<Failure>(); f && !f->text.empty()) return f->text;
  if (err.is(auth::kChallengeOverQuota))
    return fmt::format("{}: {}", auth::kChallengeOverQuota.message,
                       auth::kChallengeUnavailable.message);
  for (const Sentinel* s : {&auth::kChallengeFailed, &auth::kChallengeUnavailable, &kBadSecret})
    if (err.is(*s)) return std::string(s->message);
  return err.message();
}

bool Reply::has(std::string_view code) const {
  return std::ranges::find(error_codes, code) != error_codes.end();
}

std::string Reply::codes() const {
  if (error_codes.empty()) return "no error code";
  std::string out;
  for (const auto& c : error_codes) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

bool mentions_quota(const json::value& reply) {
  return quota_in(reply, true);
}

Result<Reply> parse_reply(std::string_view body) {
  auto v = json::parse(body);
  if (!v || !v->is_object()) return fail(kNoResult);
  const json::object& o = v->get_object();
  Reply r;
  bool usable = false;
  if (const auto* s = o.if_contains("success")) {
    if (!s->is_bool()) return fail(kNoResult);
    r.success = s->get_bool();
    usable = true;
  }
  if (const auto* codes = o.if_contains("error-codes")) {
    if (!codes->is_array()) return fail(kNoResult);
    for (const auto& c : codes->get_array()) {
      if (!c.is_string()) return fail(kNoResult);
      r.error_codes.emplace_back(c.get_string());
    }
    if (!r.error_codes.empty()) usable = true;
  }
  if (!usable) return fail(kNoResult);
  r.quota = mentions_quota(*v);
  return r;
}

std::optional<std::string> sendable(std::string_view token, int min_token, int max_token) {
  const std::string_view t = trim(token);
  const size_t min = min_token > 0 ? static_cast<size_t>(min_token) : 1;
  if (t.size() < min || t.size() > static_cast<size_t>(std::max(max_token, 0))) return {};
  if (!std::ranges::all_of(t, token_char)) return {};
  return std::string(t);
}

std::string encode_form(const std::map<std::string, std::string>& form) {
  auto escape = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

Exchange siteverify(const Context& ctx, httpx::Client& client, const std::string& url,
                    const std::map<std::string, std::string>& form) {
  const httpx::Request req{
      .method = "POST",
      .url = url,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = encode_form(form),
      .max_body = kMaxReplyBytes,
      // A redirect is the answer: the secret never goes to another address.
      .max_redirects = 0,
  };
  Exchange ex;
  Error last(ErrorKind::Unavailable, "siteverify: not asked");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    ex.attempts = attempt;
    auto res = client.send(ctx, req);
    if (!res) {
      if (ctx.done()) {
        ex.reply = fail(std::move(res).error());
        return ex;
      }
      // The address carries nothing secret; redact keeps errors uniform.
      last = httpx::redact(res.error()).wrap("siteverify");
      continue;
    }
    if (res->status >= 500) {
      last = Error(ErrorKind::Unavailable, fmt::format("siteverify: status {}", res->status));
      continue;
    }
    if (res->status == 200) {
      auto reply = parse_reply(res->body);
      if (reply) {
        ex.reply = std::move(reply);
        return ex;
      }
    }
    ex.reply = fail(Error(kNoResult).with_message(
        fmt::format("{} (status {})", kNoResult.message, res->status)));
    return ex;
  }
  ex.reply = fail(std::move(last));
  return ex;
}

std::string new_uuid() {
  std::array<uint8_t, 16> b{};
  if (!crypto::fill_random(b)) {
    // The system's random source failing is not something to go on without.
    std::abort();
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex =
      crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

}  // namespace vc::challenge
