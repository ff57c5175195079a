// What the request features answer of the integrations service: its errors
// as problems, shared by the areas that call it (integrations, deletes).
#pragma once

#include "base/error.h"

namespace vc::api {

// The answer an error of the integrations service becomes: the refusal of
// a server without integrations 503 "integrations are off", a Seerr
// refusal keeps its status, an answer that is not the app's API 502
// "<app> gave an answer that is not its API", invalid input 422, an unknown
// connection 404, an app's error reply or an unreachable app 502, found
// anywhere in the wrapped chain; anything else unchanged.
Error integration_error(const Error& err);

}  // namespace vc::api
