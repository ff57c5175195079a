/*
 * Describes Turnstile and reCAPTCHA as sets of values and runs the exchange with a siteverify
 * endpoint that those values steer. verify_with and check_secret both go through check, which
 * sends the form, counts an answered request and turns a failed exchange into the provider's
 * unavailable error. They then test the reply's codes in a fixed order, which decides whether the
 * person, the secret key, the quota or the provider is blamed.
 */
#include "challenge/provider.h"

#include <fmt/format.h>

namespace vc::challenge {
namespace {

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// This shape also fits a reCAPTCHA key (40 key characters), so a valid key need not be a Turnstile
// one; turnstile_recognizes tells them apart.
bool turnstile_valid(std::string_view k) {
  return k.size() >= 10 && k.size() <= 100 && std::ranges::all_of(k, key_char);
}
// The length check comes first because it makes k[0] and k[1] readable. 0x4AAAAAAA passes; a key
// starting 6L fails at k[1], so no key is recognized by both providers.
bool turnstile_recognizes(std::string_view k) {
  return turnstile_valid(k) && k[0] >= '0' && k[0] <= '9' && k[1] == 'x';
}
bool recaptcha_valid(std::string_view k) {
  return k.size() == 40 && k.starts_with("6L") && std::ranges::all_of(k, key_char);
}

}  // namespace

std::shared_ptr<httpx::Client> siteverify_client() {
  return std::make_shared<httpx::Client>(httpx::ClientOptions{
      .timeout = std::chrono::seconds(8), .max_body = 65536, .max_redirects = 0});
}

ProviderSpec turnstile_spec(std::string verify_url) {
  return {
      .name = "turnstile",
      .words = {"Turnstile", "Cloudflare", "the widget in Cloudflare's dashboard"},
      .sources = {.script = {"https://challenges.cloudflare.com"},
                  .frame = {"https://challenges.cloudflare.com"}},
      .url = verify_url.empty() ? std::string(kTurnstileVerifyUrl) : std::move(verify_url),
      .min_token = 21,
      .max_token = 2048,
      .broken = {"internal-error"},
      .idempotent = true,
      // The dummy response the provider documents for testing a secret key.
      .probe = "XXXX.DUMMY.TOKEN.XXXX",
      .unavailable =
          "could not reach Cloudflare to check that you are not a bot; try again in a minute",
      .bad_secret =
          "the secret key was refused by Cloudflare; copy it again from the Turnstile "
          "widget's settings",
      .valid_key = turnstile_valid,
      .recognizes = turnstile_recognizes,
  };
}

ProviderSpec recaptcha_spec(std::string verify_url) {
  return {
      .name = "recaptcha",
      .words = {"reCAPTCHA", "Google",
                "the key's Integration tab in Google Cloud (Use legacy key)"},
      .sources = {.script = {"https://www.google.com/recaptcha/",
                             "https://www.gstatic.com/recaptcha/"},
                  .frame = {"https://www.google.com/recaptcha/",
                            "https://recaptcha.google.com/recaptcha/"},
                  .connect = {"https://www.google.com/recaptcha/"}},
      .url = verify_url.empty() ? std::string(kRecaptchaVerifyUrl) : std::move(verify_url),
      .min_token = 20,
      .max_token = 4096,
      .broken = {"bad-request"},
      .idempotent = false,
      .probe = "vellumcast-secret-check",
      .metered = true,
      .unavailable =
          "could not reach Google to check that you are not a bot; try again in a minute",
      .bad_secret =
          "the secret key was refused by Google; copy the legacy secret key again from "
          "the key's Integration tab in Google Cloud",
      .over_quota =
          "Google's free checks for this month are used up; an admin can link billing "
          "in Google Cloud, or switch the check",
      .valid_key = recaptcha_valid,
      .recognizes = recaptcha_valid,
  };
}

// spec_ is declared before meter_, so spec_.metered can be read here after spec has been moved
// from. Without metered the meter is dropped, and later code needs only the null test.
Provider::Provider(ProviderSpec spec, Meter* meter, std::shared_ptr<httpx::Client> client)
    : spec_(std::move(spec)),
      meter_(spec_.metered ? meter : nullptr),
      client_(client ? std::move(client) : siteverify_client()) {}

Error Provider::unavailable(std::string_view cause, bool no_result) const {
  return failure(auth::kChallengeUnavailable, spec_.unavailable, cause, no_result);
}

Exchange Provider::check(const Context& ctx, std::string_view secret, std::string_view token,
                         std::string_view client_ip) const {
  std::map<std::string, std::string> form{{"secret", std::string(secret)},
                                          {"response", std::string(token)}};
  if (!client_ip.empty()) form["remoteip"] = std::string(client_ip);
  // One key for the check, so the provider can tell a retry from a replay.
  if (spec_.idempotent) form["idempotency_key"] = new_uuid();
  Exchange ex = siteverify(ctx, *client_, spec_.url, form);
  if (ex.reply) {
    // Any reply counts, a refusal or a check_secret probe included; an exchange without a reply
    // doesn't.
    if (meter_) meter_->add();
  } else {
    // e refers into ex.reply, so it is good only until the assignment below replaces the error.
    const Error& e = ex.reply.error();
    ex.reply = fail(unavailable(e.message(), e.is(kNoResult)));
  }
  return ex;
}

Status Provider::verify_with(const Context& ctx, std::string_view secret, std::string_view token,
                             std::string_view client_ip) const {
  // A token of the wrong shape is refused before any request, so it costs no metered check; the
  // NotShapedToken detail lets a caller tell this from a refusal by the provider.
  auto sent = sendable(token, spec_.min_token, spec_.max_token);
  if (!sent) {
    return fail(
        Error(auth::kChallengeFailed)
            .with_message(fmt::format("{} ({})", auth::kChallengeFailed.message, kNotSentText))
            .with_detail(std::make_shared<auth::NotShapedToken>()));
  }
  Exchange ex = check(ctx, secret, *sent, client_ip);
  if (!ex.reply) return fail(std::move(ex.reply).error());
  const Reply& r = *ex.reply;
  // Tested before success, so a reply with the quota mark is refused even when it says success.
  // Turnstile's over_quota is empty, which skips this.
  if (!spec_.over_quota.empty() && r.quota) {
    if (meter_) meter_->set_over_quota(true);
    return fail(failure(auth::kChallengeOverQuota, spec_.over_quota, r.codes()));
  }
  if (r.success) {
    if (meter_) meter_->set_over_quota(false);
    return ok();
  }
  // A refused secret is the server's trouble, not the person's, so it is reported as unavailable
  // and not as a failed challenge.
  if (r.has("invalid-input-secret") || r.has("missing-input-secret"))
    return fail(unavailable(fmt::format("the secret key was refused: {}", r.codes())));
  for (const auto& code : spec_.broken)
    if (r.has(code)) return fail(unavailable(r.codes()));
  // Without an idempotency key a second attempt can be refused because the first already used the
  // token, so a duplicate after two attempts is not held against the person. With one attempt the
  // same code falls through to kChallengeFailed.
  if (!spec_.idempotent && ex.attempts == 2 && r.has("timeout-or-duplicate"))
    return fail(unavailable(fmt::format("{} after a retry", r.codes())));
  return fail(failure(auth::kChallengeFailed, "", r.codes()));
}

Status Provider::check_secret(const Context& ctx, std::string_view secret) const {
  // The probe is no real token, so the reply's success isn't looked at; only codes that blame the
  // secret or the provider matter here.
  Exchange ex = check(ctx, secret, spec_.probe, "");
  if (!ex.reply) return fail(std::move(ex.reply).error());
  const Reply& r = *ex.reply;
  if (r.has("invalid-input-secret") || r.has("missing-input-secret"))
    return fail(failure(kBadSecret, spec_.bad_secret, ""));
  for (const auto& code : spec_.broken)
    if (r.has(code)) return fail(unavailable(r.codes()));
  return ok();
}

}  // namespace vc::challenge
