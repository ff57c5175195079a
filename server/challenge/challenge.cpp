/*
 * Puts a sign-in token to a siteverify endpoint and turns the answer into a Reply or an Error.
 * sendable checks the token's shape, encode_form writes the body, siteverify sends it with at most
 * one retry, and parse_reply streams the answer through ReplyReader in a single pass. failure
 * attaches a detail to an error, from which public_text picks the sentence for people. The quota
 * rule exists twice, in quota_in for a decoded tree and in ReplyReader for a stream, and a change
 * to one must be made in the other.
 */
#include "challenge/challenge.h"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>

#include <array>

#include "base/text.h"
#include "crypto/crypto.h"

namespace vc::challenge {
namespace {

// 64 KiB. A longer body makes the send fail, which siteverify treats like a transport failure and
// tries once more.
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
    // Or-ing 0x20 lowers an ASCII capital: Q is 0x51 and becomes 0x71, q. Only the two cases of a
    // letter can equal a letter of kWord this way, so other bytes don't match.
    size_t j = 0;
    while (j < kWord.size() && (text[i + j] | 0x20) == kWord[j]) ++j;
    if (j == kWord.size()) return true;
  }
  return false;
}

// top is true just for the outermost value, so an echoing name is excused there alone: hostname
// inside another object is searched like the rest. Names are tested before that exemption.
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
  // The cause goes into the message but not into the detail's text, so public_text can leave it
  // out. A kind with message M and cause c gives M (c).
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
  // These kinds answer with their bare text, because the error's own message may end in a cause in
  // brackets.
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

namespace {

// Reads a siteverify reply as the parser walks it, never building the tree:
// a large reply (padding, echoes of the request) costs one pass. It keeps
// the same rules as the tree form above: "success" a boolean, "error-codes"
// an array of texts, "quota" looked for in every name and text except
// inside the top-level values of the echoing members.
struct ReplyReader {
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  Reply reply;
  bool top_object = false;  // the document is an object
  bool bad = false;         // a member of the wrong type
  bool has_success = false;
  int depth = 0;          // containers open
  int skip_until = 0;     // >0: inside an echoing member's value, until depth drops below
  std::string key;        // the last top-level member name
  bool in_codes = false;  // inside the top-level "error-codes" array
  std::string part;       // a text arriving in pieces

  bool at_top_value() const { return depth == 1; }
  bool skipping() const { return skip_until > 0; }
  bool echoing() const { return key == "hostname" || key == "apk_package_name" || key == "action"; }
  // A value that is not the one "success" or "error-codes" needs.
  void scalar_at_top(bool is_bool, bool value) {
    if (!at_top_value()) return;
    if (key == "success") {
      if (!is_bool) bad = true;
      reply.success = value;
      has_success = true;
    } else if (key == "error-codes") {
      bad = true;
    }
  }
  void in_codes_not_text() {
    if (in_codes && depth == 2) bad = true;
  }
  // Judges the new container by the depth it starts in, so depth goes up last. In
  // {"action":{"a":[1]}} the inner object sets skip_until to 2 and the array goes to depth 3;
  // closing the array leaves 2, still skipping, and closing the object leaves 1, which ends the
  // skip.
  void container_begin(bool array) {
    if (depth == 0) top_object = !array;
    if (at_top_value()) {
      if (key == "success") bad = true;
      if (key == "error-codes") {
        if (!array) bad = true;
        in_codes = array;
        // A repeated error-codes member replaces the codes of the earlier one, but bad stays set
        // once it is set.
        reply.error_codes.clear();
      }
      if (echoing() && !skipping()) skip_until = depth + 1;
    } else {
      in_codes_not_text();
    }
    ++depth;
  }
  void container_end() {
    --depth;
    if (skipping() && depth < skip_until) skip_until = 0;
    if (depth == 1) in_codes = false;
  }
  void text(std::string_view s) {
    if (at_top_value()) {
      if (key == "success") bad = true;
      if (key == "error-codes") bad = true;
      if (!echoing() && has_quota(s)) reply.quota = true;
      return;
    }
    if (in_codes && depth == 2) reply.error_codes.emplace_back(s);
    if (!skipping() && has_quota(s)) reply.quota = true;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    container_begin(true);
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    container_end();
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    container_begin(false);
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    container_end();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // The parser may hand over a text in pieces, with the last one here. A text in one piece is
    // used without copying it into part. Names and texts share part, so it must be empty again
    // before the next of either.
    if (part.empty()) {
      text({s.data(), s.size()});
    } else {
      part.append(s.data(), s.size());
      text(part);
      part.clear();
    }
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    std::string_view name(s.data(), s.size());
    if (!part.empty()) {
      part.append(name);
      name = part;
    }
    if (!skipping() && has_quota(name)) reply.quota = true;
    // Copies the name, which may point into part, before part is cleared. Deeper names are not
    // kept, so key still holds the top-level member while its value is walked.
    if (depth == 1) key.assign(name);
    part.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t, boost::json::string_view, boost::system::error_code&) {
    number();
    return true;
  }
  bool on_uint64(uint64_t, boost::json::string_view, boost::system::error_code&) {
    number();
    return true;
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) {
    number();
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    scalar_at_top(true, b);
    in_codes_not_text();
    return true;
  }
  // null is judged as a number is: wrong as success, as error-codes and as a code within it, and
  // ignored elsewhere.
  bool on_null(boost::system::error_code&) {
    number();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  void number() {
    scalar_at_top(false, false);
    in_codes_not_text();
  }
};

}  // namespace

Result<Reply> parse_reply(std::string_view body) {
  boost::json::basic_parser<ReplyReader> p(boost::json::parse_options{});
  boost::system::error_code ec;
  // The false says that no more text follows, so a body cut short is an error rather than a pause.
  // A full document followed by other text is caught by the count of bytes used.
  const std::size_t used = p.write_some(false, body.data(), body.size(), ec);
  if (ec || used != body.size() || !p.done()) return fail(kNoResult);
  ReplyReader& r = p.handler();
  if (!r.top_object || r.bad) return fail(kNoResult);
  // Codes without success are usable and leave success false; an empty code list and no success
  // gives nothing to act on.
  if (!r.has_success && r.reply.error_codes.empty()) return fail(kNoResult);
  return std::move(r.reply);
}

std::optional<std::string> sendable(std::string_view token, int min_token, int max_token) {
  const std::string_view t = trim(token);
  // The minimum is at least 1, so an empty token is refused whatever the caller passes. A negative
  // maximum counts as 0 below and refuses every token.
  const size_t min = min_token > 0 ? static_cast<size_t>(min_token) : 1;
  if (t.size() < min || t.size() > static_cast<size_t>(std::max(max_token, 0))) return {};
  if (!std::ranges::all_of(t, token_char)) return {};
  return std::string(t);
}

std::string encode_form(const std::map<std::string, std::string>& form) {
  auto escape = [](std::string_view s) {
    std::string out;
    // unsigned char matters: isalnum is undefined for most negative values, and a byte such as
    // 0xC3 must print as %C3.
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
  // Built once and sent unchanged on the second attempt, so a one-time key in the form is the same
  // both times.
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
    // Only these statuses and failed sends are retried. Another answer ends the loop: a usable 200
    // as a reply, the rest as no result with the status in the message, such as a 302.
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
  // The high four bits of byte 6 give the version, 4, and the top two bits of byte 8 the variant.
  // 0xAB becomes 0x4B and 0xFF becomes 0xBF, with the other bits left random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex =
      crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

}  // namespace vc::challenge
