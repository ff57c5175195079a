// How a play start's failures are answered, for every route that starts a
// play (library files, recordings, offline downloads).
#pragma once

#include "base/error.h"

namespace vc::api {

// The answer for a failed session start: storage short 503 (Retry-After
// 10), sessions exhausted 503 (Retry-After 5), a newer request of the play
// 409, anything else 500. Recognised by identity, also when wrapped.
Error start_error(const Error& err);
// The answer for a failed play start: its refusals as problems of their
// kind's status and sentence, a session that did not start by start_error,
// anything else unchanged.
Error start_answer(const Error& err);

}  // namespace vc::api
