// Who may request what: shared by the request options and the list pages'
// request states.
#pragma once

#include <string>

#include "access/viewer.h"
#include "base/context.h"
#include "integrations/requests.h"

namespace vc::integrations {
class RequestDesk;
}  // namespace vc::integrations

namespace vc::api {

// What a person may request and through what ("seerr", "arr" or "none"):
// Seerr's rights for them while Seerr is connected, else what the Radarr
// and Sonarr connections take; nothing without the service or for a person
// held to rating bands.
struct RequestRights {
  std::string backend = "none";
  bool movies = false;
  bool shows = false;
  bool needs_approval = false;
  // Why nothing may be requested, empty when something may: "rating_limit"
  // (held to rating bands), "seerr_unlinked" (no Seerr user linked),
  // "seerr_rights" (the linked Seerr user may not request), "not_set_up"
  // (no app takes requests).
  std::string refusal;
};
RequestRights request_rights(const Context& ctx, integrations::RequestDesk& desk,
                             const integrations::Person& person);

}  // namespace vc::api
