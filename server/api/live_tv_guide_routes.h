// The guide routes: the admin's listings settings with their status and
// per-channel matches, a manual refresh, the per-channel listings switch;
// and guide_error, the one mapping of the guide's refusals to answers.
#pragma once

#include "base/error.h"

namespace vc::db {
class Queries;
}
namespace vc::livetv {
class Service;
}
namespace vc::guide {
class Service;
}

namespace vc::api {

struct LiveTVGuideDeps {
  const db::Queries* queries = nullptr;
  livetv::Service* tuners = nullptr;  // absent: live TV is unavailable
  // Absent: the settings routes answer 503 "Live TV listings are
  // unavailable".
  guide::Service* guide = nullptr;
};

// The answer for a guide refusal, seen through wrapping; anything else as
// it is.
Error guide_error(const Error& err);

}  // namespace vc::api
