/*
 * Turns a request into the client description the auth service stores, and the service's outcome
 * back into a reply, a cookie or an error. The words "device" and "browser" decide the path:
 * session_client writes one as the client's kind, and sign_in_output reads the grant's kind to
 * choose between token and cookie. Refusals pass from input_error on to throttled. Nothing here
 * keeps state between calls.
 */
#include "api/frame/sign_in_answers.h"

#include <vector>

#include "activity/device.h"
#include "api/frame/middleware.h"
#include "api/frame/problem.h"
#include "auth/account_input.h"
#include "auth/throttled.h"
#include "netguard/guard.h"

namespace vc::api {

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
    // device_from isn't given the model, so it is trimmed and stored separately.
    c.model = std::string(auth::trim_unicode_space(app->model.value_or("")));
    return c;
  }
  // With the five app values blank, the User-Agent alone describes a browser. device_key, version
  // and model are left at their defaults.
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
  // A device grant returns before the header is added, so its token travels in the body and no
  // cookie is set.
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
  // Clear ignores the token, so its caller has none to supply.
  return which == Cookie::Clear ? service.clearing_cookie(ctx) : service.session_cookie(ctx, token);
}

Error throttled(Error err) {
  const auto* t = err.as<auth::ThrottledDetail>();
  if (!t) return err;
  // The frame writes Retry-After from the error's wait, rounded up.
  return problem(429, err.message()).with_retry_after(t->retry_after);
}

Error input_error(Error err) {
  // An Invalid error that is already a problem keeps its own status; without the as_problem test
  // it would be rewritten as a 422.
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
  attrs.insert(attrs.end(), extra.begin(), extra.end());
  log.with(std::move(attrs)).log(static_cast<int>(level), message);
}

}  // namespace vc::api
