// The answers of password sign-in and set-up alone: the bot-check token of
// their bodies and the answers to the check's refusals.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace vc::api {

// The bot-check token of a sign-in body: challengeToken when not empty,
// else turnstileToken.
std::string challenge_token(const std::optional<std::string>& challenge,
                            const std::optional<std::string>& turnstile);

// Any refusal of password sign-in or set-up, first match wins: a wrong name
// or password as a plain 401 "invalid name or password"; the bot check's
// refusal (403 sign-in-check-failed, logged at info with the client), its
// used-up allowance (503 sign-in-check-over-quota, warn) and its outage
// (503 sign-in-check-unavailable, warn), each with the check's public
// sentence; input to change as 422; a throttle as 429; anything else
// unchanged (a 500 the frame logs once).
Error sign_in_error(const Context& ctx, Error err, const log::Logger& log);
// The public sentence of a bot-check refusal: the sentence the gate gave
// for the provider when it gave one, else the fixed text of its kind.
std::string challenge_public_message(const Error& err);

}  // namespace vc::api
