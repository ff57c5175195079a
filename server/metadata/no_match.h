// Reasons a file matches nothing that a person can act on. Their text is a
// plain sentence shown and stored as it is; any other error of a match is a
// failure.
#pragma once

#include <string>

#include "base/error.h"

namespace vc::metadata {

struct NoMatchError final : ErrorDetail {
  bool no_show = false;   // no show could be found by the file's name
  bool unlisted = false;  // the catalogue does not list the season or episode
};

// A reason with both flags clear.
Error no_match(std::string msg);
// No show could be found for an episode file by its name.
Error no_show(std::string msg);
// The catalogue lacks the season or episode the file names.
Error unlisted(std::string msg);

// The reason's flags when err is a no-match reason, else null.
const NoMatchError* as_no_match(const Error& err);

}  // namespace vc::metadata
