#include "api/frame/request_rights.h"

#include <tuple>

#include "api/frame/viewer_link.h"
#include "integrations/request_states.h"
#include "integrations/service.h"

namespace vc::api {

RequestRights request_rights(const Context& ctx, integrations::RequestDesk& desk,
                             const integrations::Person& person) {
  RequestRights out;
  if (!desk.available()) {
    out.refusal = "not_set_up";
    return out;
  }
  if (desk.seerr()) {
    const integrations::SeerrAccess a = desk.seerr_access(ctx, person);
    out.backend = "seerr";
    out.movies = a.movies;
    out.shows = a.shows;
    out.needs_approval = a.needs_approval;
    if (!a.movies && !a.shows) out.refusal = a.linked ? "seerr_rights" : "seerr_unlinked";
  } else {
    std::tie(out.movies, out.shows) = desk.takes_requests();
    if (out.movies || out.shows) {
      out.backend = "arr";
      out.needs_approval = !person.admin && desk.approval(ctx) == "admins";
    } else {
      out.refusal = "not_set_up";
    }
  }
  // A person whose viewing is held to rating bands asks for nothing: the
  // rating of a title the library lacks cannot be checked.
  if (integrations::rating_bands(viewer_param(ctx))) {
    out.movies = out.shows = out.needs_approval = false;
    out.refusal = "rating_limit";
  }
  return out;
}

}  // namespace vc::api
