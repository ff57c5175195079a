// Small helpers the sign-in, passkey and restore-key routes share: the
// sign-in service's client from a request, the sign-in reply, the answers to
// the service's throttle and input refusals, and the account log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/frame/auth_records.h"
#include "api/frame/operation.h"
#include "auth/service.h"
#include "base/log.h"

namespace vc::api {

// What the service stores about a sign-in: an app that sent `client` gets
// a device session described by it, a browser one described by its
// User-Agent.
auth::Client session_client(const std::optional<Client>& app, std::string_view user_agent);

// The reply of a successful sign-in: an app's carries its token and expiry
// (UTC, whole seconds); a browser's sets the session cookie instead.
SignInReply sign_in_output(Call& call, const auth::Service& service, const auth::User& user,
                           const auth::Grant& grant);

// The Set-Cookie value for a session token, or the one clearing it.
enum class Cookie { Set, Clear };
std::string cookie_header(const Context& ctx, const auth::Service& service, std::string_view token,
                          Cookie which);

// A throttled refusal as a plain 429 whose Retry-After is the wait rounded
// up; any other error unchanged.
Error throttled(Error err);
// Input the person must change as a plain 422 with its sentence; anything
// else through throttled.
Error input_error(Error err);

// One account log line: user, user_id, ip and network (client_for_log),
// then extra in the caller's order.
void log_passkey(const Context& ctx, log::Level level, std::string_view message,
                 std::initializer_list<log::Attr> extra, const log::Logger& log,
                 const auth::User& user);

}  // namespace vc::api
