/*
 * Picks the bot-check token out of a sign-in body and turns a failed password sign-in into the
 * problem the client receives. sign_in_error tests the error's kind in a fixed order, logs the
 * check's refusals and takes their sentence from challenge_public_message. An error of no kind it
 * knows goes on to input_error.
 */
#include "api/accounts/sign_in_refusals.h"

#include "api/frame/middleware.h"
#include "api/frame/problem.h"
#include "api/frame/sign_in_answers.h"
#include "auth/challenge.h"
#include "auth/service.h"
#include "challenge/challenge.h"

namespace vc::api {

std::string challenge_token(const std::optional<std::string>& challenge,
                            const std::optional<std::string>& turnstile) {
  // A token sent but empty counts as absent: challengeToken "" with turnstileToken "abc" gives
  // "abc". With neither, the result is an empty string.
  if (challenge && !challenge->empty()) return *challenge;
  return turnstile.value_or("");
}

std::string challenge_public_message(const Error& err) {
  // The provider's own sentence ("could not reach Cloudflare …") when the
  // gate gave one.
  if (const auto* f = err.as<challenge::Failure>(); f && !f->text.empty()) return f->text;
  for (const Sentinel* s :
       {&auth::kChallengeOverQuota, &auth::kChallengeFailed, &auth::kChallengeUnavailable}) {
    if (err.is(*s)) return std::string(s->message);
  }
  return err.message();
}

Error sign_in_error(const Context& ctx, Error err, const log::Logger& log) {
  if (err.is(auth::kInvalidCredentials)) return problem(401, "invalid name or password");
  if (err.is(auth::kChallengeFailed)) {
    auto [ip, network] = client_for_log(ctx);
    // The log gets the whole error, while the reply below carries only the public sentence.
    log.info("sign-in check did not pass", {{"err", err}, {"ip", ip}, {"network", network}});
    return typed_problem("sign-in-check-failed", 403, challenge_public_message(err));
  }
  if (err.is(auth::kChallengeOverQuota)) {
    log.warn(
        "sign-in check over its free monthly limit: password sign-in is refused until a check "
        "passes; link billing with the provider, or switch the check",
        {{"err", err}});
    return typed_problem("sign-in-check-over-quota", 503, challenge_public_message(err));
  }
  if (err.is(auth::kChallengeUnavailable)) {
    log.warn("sign-in check failed", {{"err", err}});
    return typed_problem("sign-in-check-unavailable", 503, challenge_public_message(err));
  }
  return input_error(std::move(err));
}

}  // namespace vc::api
