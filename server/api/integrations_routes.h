// The routes of the Radarr, Sonarr and Seerr connections. So far the one
// the apps call: POST or PUT /api/integrations/{id}/webhook, outside the API
// document and needing no sign-in, whose Basic password is the
// connection's webhook token.
#pragma once

namespace vc::integrations {
class Service;
}

namespace vc::api {

struct IntegrationsDeps {
  // Absent: the server runs without integrations and no webhook route is
  // registered.
  integrations::Service* service = nullptr;
};

}  // namespace vc::api
