// The answer to too many tries of something: an Error of kind Throttled
// whose retry_after() says when to come back and whose text names what there
// were too many of, "too many concurrent password checks; try again in 1s".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::auth {

// Found again with err.as<ThrottledDetail>().
struct ThrottledDetail : ErrorDetail {
  Duration retry_after{};
  std::string what;  // empty means failed sign-ins
};

// "too many <what>; try again in <wait>", the wait rounded to whole seconds
// (halves up) and written as "45s", "1m30s", "1h0m0s".
Error throttled_error(Duration retry_after, std::string_view what);

}  // namespace vc::auth
