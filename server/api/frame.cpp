#include "api/frame.h"

#include "api/middleware.h"
#include "api/registrars.h"
#include "netguard/guard.h"

namespace vc::api {

Deps VersionOnly(std::string version) {
  Deps d;
  d.Version = std::move(version);
  return d;
}

Frame New(Deps d) {
  // Without a logger of its own the API writes through the process-wide
  // one, looked up per line so that a logger installed later is used.
  std::optional<log::Logger> own_log = d.Log;
  if (!d.Net) d.Net = std::shared_ptr<netguard::Guard>(netguard::Guard::Default());
  if (!d.Clock) d.Clock = &system_clock();

  auto router = std::make_unique<Router>();
  Router& r = *router;
  r.use(request_id());
  r.use(recover_faults());
  auto guard = d.Net;
  r.use([guard](Handler next) { return guard->Middleware(std::move(next)); });
  r.use(resetStalledMedia(std::chrono::seconds(10)));
  r.use(apiCORS(d.Cast));
  r.use(sameOrigin(d.Cast.Enabled ? d.Cast.ReceiverOrigins : std::vector<std::string>{}));
  r.use(securityHeaders({.hsts = d.HSTS,
                         .challenge = d.Challenge,
                         .casting = d.Cast.Enabled && !d.Cast.AppID.empty(),
                         .youtube = d.YouTube}));
  r.use(requestLogger(own_log));
  r.use(d.AdminAudit ? d.AdminAudit : pass_through());
  r.use(compress());
  if (d.Auth) {
    CastTokens cast = d.Cast.Enabled ? CastTokens::OnCastRoutes : CastTokens::Refused;
    auto auth = d.Auth;
    r.use([auth, cast](Handler next) { return auth->Middleware(std::move(next), cast); });
    if (d.Viewer) r.use(d.Viewer);
  }
  if (d.Upload) {
    auto up = d.Upload;
    r.use([up](Handler next) { return up->Middleware(std::move(next)); });
  }

  auto api = std::make_unique<Api>(r, ApiConfig{.title = "VellumCast API", .version = d.Version});
  api->bind_documents();
  for (const auto& g : route_groups()) g.add(*api, r, d);
  if (d.Images)
    r.handle("GET", "/api/images/{size}/{file}", {.media = true, .cast = true, .streamed = true},
             d.Images);
  return Frame{std::move(router), std::move(api)};
}

}  // namespace vc::api
