#include "api/frame.h"

#include "api/areas.h"
#include "api/frame/middleware.h"
#include "api/frame/registrars.h"
#include "netguard/guard.h"

namespace vc::api {

Frame New(FrameDeps d, Areas areas) {
  // Without a logger of its own the API writes through the process-wide
  // one, looked up per line so that a logger installed later is used.
  std::optional<log::Logger> own_log = d.log;

  auto router = std::make_unique<Router>();
  Router& r = *router;
  r.use(request_id());
  r.use(recover_faults());
  auto guard = d.net;
  r.use([guard](Handler next) { return guard->middleware(std::move(next)); });
  r.use(reset_stalled_media(std::chrono::seconds(10)));
  r.use(api_cors(d.cast));
  r.use(same_origin(d.cast.enabled ? d.cast.receiver_origins : std::vector<std::string>{}));
  r.use(security_headers({.hsts = d.hsts,
                          .challenge = d.challenge,
                          .casting = d.cast.enabled && !d.cast.app_id.empty(),
                          .youtube = d.you_tube}));
  r.use(request_logger(own_log));
  r.use(d.admin_audit);
  r.use(compress());
  CastTokens cast = d.cast.enabled ? CastTokens::OnCastRoutes : CastTokens::Refused;
  auto auth = d.auth;
  r.use([auth, cast](Handler next) { return auth->middleware(std::move(next), cast); });
  r.use(d.viewer);
  // The upload limiter's pacing (UploadPacingOff hands every request on).
  auto up = d.upload;
  r.use([up](Handler next) { return up->middleware(std::move(next)); });

  auto api = std::make_unique<Api>(r, ApiConfig{.title = "VellumCast API", .version = d.version});
  api->bind_documents();
  for (const auto& g : route_groups()) g.add(*api, r, areas);
  if (d.images)
    r.handle("GET", "/api/images/{size}/{file}", {.media = true, .cast = true, .streamed = true},
             d.images);
  return Frame{std::move(router), std::move(api)};
}

}  // namespace vc::api
