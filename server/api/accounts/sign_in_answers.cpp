/*
 * Turns the parts and outcomes of a sign-in into what the auth service, the client and the log are
 * given. On the way in, one function describes the client and another picks the challenge token.
 * On success the grant's kind decides whether the token travels in the reply or in a cookie.
 * Errors pass down a chain: sign_in_error takes wrong credentials and failed challenges,
 * input_error takes plain invalid input, and throttled takes rate limits and returns the rest
 * unchanged. Nothing here keeps state between calls.
 */
#include "api/accounts/sign_in_answers.h"

#include <vector>

#include "activity/device.h"
#include "api/frame/middleware.h"
#include "api/frame/problem.h"
#include "auth/account_input.h"
#include "auth/challenge.h"
#include "auth/throttled.h"
#include "challenge/challenge.h"
#include "netguard/guard.h"

namespace vc::api {

// An app that describes itself becomes a "device" with a key; without those details the session is
// a "browser" known by its user agent alone.
auth::Client session_client(const std::optional<Client>& app, std::string_view user_agent) {
  auth::Client c;
  c.user_agent = std::string(user_agent);
  if (app) {
    activity::Device d =
        activity::device_from(app->device_id, app->name.value_or(""), app->product.value_or(""),
                              app->platform.value_or(""), app->version.value_or(""), user_agent);
    c.kind = "device";
    c.device_key = std::move(d.key);
    c.name = std::move(d.name);
    c.product = std::move(d.product);
    c.platform = std::move(d.platform);
    c.version = std::move(d.version);
    c.model = std::string(auth::trim_unicode_space(app->model.value_or("")));
    return c;
  }
  // The user agent is the only source here. The device key, version and model stay unset.
  activity::Device d = activity::device_from("", "", "", "", "", user_agent);
  c.kind = "browser";
  c.name = std::move(d.name);
  c.product = std::move(d.product);
  c.platform = std::move(d.platform);
  return c;
}

SignInReply sign_in_output(Call& call, const auth::Service& service, const auth::User& user,
                           const auth::Grant& grant) {
  SignInReply out{
      .id = user.id, .name = user.name, .is_admin = user.is_admin, .session_id = grant.session_id};
  // A device gets its token and expiry in the reply and no cookie. Any other kind gets the token
  // in Set-Cookie only, never in the body.
  if (grant.kind == "device") {
    out.token = grant.token;
    out.expires_at = Time::from_unix(grant.expires_at.unix());
    return out;
  }
  call.response_headers().add("Set-Cookie",
                              cookie_header(call.ctx(), service, grant.token, Cookie::Set));
  return out;
}

std::string cookie_header(const Context& ctx, const auth::Service& service, std::string_view token,
                          Cookie which) {
  // Clearing ignores the token, so callers may pass an empty one.
  return which == Cookie::Clear ? service.clearing_cookie(ctx) : service.session_cookie(ctx, token);
}

Error throttled(Error err) {
  const auto* t = err.as<auth::ThrottledDetail>();
  if (!t) return err;
  // The frame writes Retry-After from the error's wait, rounded up.
  return problem(429, err.message()).with_retry_after(t->retry_after);
}

std::string challenge_token(const std::optional<std::string>& challenge,
                            const std::optional<std::string>& turnstile) {
  // An empty challenge counts as none: "" with a turnstile of "t1" gives "t1", and neither gives
  // an empty string.
  if (challenge && !challenge->empty()) return *challenge;
  return turnstile.value_or("");
}

std::string challenge_public_message(const Error& err) {
  // The provider's own sentence ("could not reach Cloudflare …") when the
  // gate gave one.
  if (const auto* f = err.as<challenge::Failure>(); f && !f->text.empty()) return f->text;
  // The matching sentinel's fixed sentence goes out, not the error's full message, which is used
  // only when none of the three matches.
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
    // The log gets the whole error with the client's address, while the client gets only the
    // public message.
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

Error input_error(Error err) {
  // An error that is already a problem keeps its own status; only a bare invalid one becomes 422.
  if (err.kind() == ErrorKind::Invalid && !as_problem(err)) return problem(422, err.message());
  return throttled(std::move(err));
}

}  // namespace vc::api

namespace vc::api {

void log_passkey(const Context& ctx, log::Level level, std::string_view message,
                 std::initializer_list<log::Attr> extra, const log::Logger& log,
                 const auth::User& user) {
  auto [ip, network] = client_for_log(ctx);
  // The logger takes an initializer list; the attributes of this line are
  // only known here, so it goes through a logger carrying them.
  std::vector<log::Attr> attrs{{"user", user.name},
                               {"user_id", user.id},
                               {"ip", std::move(ip)},
                               {"network", std::move(network)}};
  // The caller's attributes follow the four that each passkey line carries.
  attrs.insert(attrs.end(), extra.begin(), extra.end());
  log.with(std::move(attrs)).log(static_cast<int>(level), message);
}

}  // namespace vc::api
