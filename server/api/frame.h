// New: builds the HTTP API once: the router with the whole middleware chain,
// the API framework object bound to it, and every route group registered in
// its fixed order. It never fails; with a Deps that holds only the version
// it still builds the complete document (for the `openapi` command).
//
//   vc::api::Deps deps;  deps.Version = "1.4.0";  …
//   vc::api::Frame frame = vc::api::New(std::move(deps));
//   frame.router->set_fallback(webui_handler);        // every other path
//   server = vc::http::Server::create(opts, frame.router->handler());
//
//   // the command: print the documents without opening anything
//   std::cout << vc::api::OpenAPI31(*vc::api::New({.Version = v}).api) << "\n";
#pragma once

#include <memory>

#include "api/deps.h"
#include "api/operation.h"
#include "api/router.h"

namespace vc::api {

struct Frame {
  std::unique_ptr<Router> router;
  std::unique_ptr<Api> api;
};

Frame New(Deps deps);

// The version-only Deps the `openapi` command gives New.
Deps version_only(std::string version);

}  // namespace vc::api
