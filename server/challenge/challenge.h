// The sign-in bot check's vocabulary: the failure kinds a caller branches on,
// the detail that carries a provider's own sentence, the siteverify reply and
// the exchange with a siteverify endpoint.
//
// The kinds are the sign-in service's own (auth/challenge.h), so sign-in
// tests them without knowing this package: kChallengeFailed is a rejection,
// kChallengeUnavailable a provider that could not be asked, and
// kChallengeOverQuota a used-up free allowance, which callers also take as
// unavailable (unavailable()).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/challenge.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "httpx/httpx.h"

namespace vc::challenge {

// The provider refused the secret key (only Provider::check_secret reports it).
inline const Sentinel kBadSecret{ErrorKind::Invalid, "the secret key was refused"};
// The reply was not a usable siteverify result.
inline const Sentinel kNoResult{ErrorKind::Unavailable, "siteverify replied with no result"};
inline constexpr std::string_view kNotSentText = "not shaped like a token, so not sent";

// What a failure carries besides its kind: the provider's own sentence for
// people (empty: the kind's text), and whether the reply was no result.
struct Failure final : ErrorDetail {
  std::string text;
  bool no_result = false;
};

// A failure of kind `kind` ("the kind's message (cause)" unless text is set),
// carrying the provider's sentence.
Error failure(const Sentinel& kind, std::string_view text, std::string_view cause,
              bool no_result = false);

// The provider could not be asked, including a used-up allowance.
bool unavailable(const Error& err);
// The sentence shown to people: the provider's own when the error carries
// one, else the text of its kind, else its message.
std::string public_text(const Error& err);

// The siteverify answer.
struct Reply {
  bool success = false;
  std::vector<std::string> error_codes;
  bool quota = false;  // the reply mentions a quota somewhere that counts
  bool has(std::string_view code) const;
  // The codes joined by ", ", or "no error code".
  std::string codes() const;
};

// Whether a decoded reply mentions a quota: any text containing "quota" in
// any case, in member names or values, except the top-level values of
// "hostname", "apk_package_name" and "action", which echo the site.
bool mentions_quota(const json::value& reply);

// A usable siteverify reply: a JSON object whose "success" is a boolean or
// whose "error-codes" is a non-empty array of texts.
Result<Reply> parse_reply(std::string_view body);

// The token trimmed, when it has a shape worth sending: min..max bytes
// (at least 1), each an ASCII letter, digit, "_", "." or "-".
std::optional<std::string> sendable(std::string_view token, int min_token, int max_token);

// The form encoded for application/x-www-form-urlencoded, keys in order.
std::string encode_form(const std::map<std::string, std::string>& form);

struct Exchange {
  Result<Reply> reply;
  int attempts = 0;
};
// One exchange with a siteverify endpoint: at most two attempts, the second
// at once after a transport failure (unless ctx ended), a read failure or a
// status of 500 or more; redirects are never followed.
Exchange siteverify(const Context& ctx, httpx::Client& client, const std::string& url,
                    const std::map<std::string, std::string>& form);

// A fresh random version-4 UUID in lower-case hex groups 8-4-4-4-12.
std::string new_uuid();

}  // namespace vc::challenge
