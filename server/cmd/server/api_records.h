// The API's records, built straight from the services serve made: the
// frame's own (the links of the chain) and each area's. A new service the
// API uses is made in serve and put into the record of each area that uses
// it here; nothing between relays it.
#pragma once

#include "api/areas.h"
#include "api/frame/deps.h"
#include "cmd/server/services.h"

namespace vc::cmd {

struct ApiRecords {
  // The frame's record: the guard, the sign-in, viewer and pacing links,
  // the cast rule and the security headers' facts.
  api::FrameDeps frame;
  // Every area's record; the catalogue areas only with the database.
  api::Areas areas;
};

// The records from the services that exist, with the configuration as
// configured (not as stored at run time). The frame and the areas share one
// sign-in link and one pacing link.
ApiRecords api_records(const Services& s);

}  // namespace vc::cmd
