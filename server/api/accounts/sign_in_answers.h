// Small helpers the sign-in routes share: the sign-in service's client from
// a request, the sign-in reply, and the answers to the service's refusals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/accounts/auth_records.h"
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

// The bot-check token of a sign-in body: challengeToken when not empty,
// else turnstileToken.
std::string challenge_token(const std::optional<std::string>& challenge,
                            const std::optional<std::string>& turnstile);

// A throttled refusal as a plain 429 whose Retry-After is the wait rounded
// up; any other error unchanged.
Error throttled(Error err);
// Any refusal of password sign-in or set-up, first match wins: a wrong name
// or password as a plain 401 "invalid name or password"; the bot check's
// refusal (403 sign-in-check-failed, logged at info with the client), its
// used-up allowance (503 sign-in-check-over-quota, warn) and its outage
// (503 sign-in-check-unavailable, warn), each with the check's public
// sentence; input to change as 422; a throttle as 429; anything else
// unchanged (a 500 the frame logs once).
Error sign_in_error(const Context& ctx, Error err, const log::Logger& log);
// The public sentence of a bot-check refusal: the fixed text of the kind it
// is, never the provider's cause.
std::string challenge_public_message(const Error& err);
// Input the person must change as a plain 422 with its sentence; anything
// else through throttled.
Error input_error(Error err);

// One account log line: user, user_id, ip and network (client_for_log),
// then extra in the caller's order.
void log_passkey(const Context& ctx, log::Level level, std::string_view message,
                 std::initializer_list<log::Attr> extra, const log::Logger& log,
                 const auth::User& user);

}  // namespace vc::api
