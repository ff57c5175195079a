// Small helpers the sign-in routes share: the sign-in service's client from
// a request, the sign-in reply, and the answers to the service's refusals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/auth_records.h"
#include "api/operation.h"
#include "auth/service.h"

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
// Any refusal of password sign-in or set-up: a wrong name or password as
// a plain 401 "invalid name or password", input to change as 422, a
// throttle as 429; anything else unchanged (a 500 the frame logs).
Error sign_in_error(Error err);
// Input the person must change as a plain 422 with its sentence; anything
// else through throttled.
Error input_error(Error err);

}  // namespace vc::api
