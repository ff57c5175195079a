// How a play start's failures are answered, for every route that starts a
// play (library files, recordings, offline downloads).
#pragma once

#include "base/error.h"

namespace vc::api {

// The answer for a failed session start: storage short 503 (Retry-After
// 10), sessions exhausted 503 (Retry-After 5), the server stopping 503 (the
// frame's Retry-After), a newer request of the play 409, anything else
// 500. Recognised by identity, also when wrapped. A start its request's end
// cancelled stays as it is, for the frame to answer as a request that ended.
Error start_error(const Error& err);
// The answer for a failed play start: its refusals as problems of their
// kind's status and sentence, a session that did not start by start_error,
// anything else unchanged.
Error start_answer(const Error& err);

}  // namespace vc::api
