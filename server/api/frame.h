// New: builds the HTTP API once: the router with the whole middleware chain,
// the API framework object bound to it, and every route group registered in
// its fixed order, each with its record of Areas. It never fails, and every
// area declares all of its operations whatever services its record holds.
//
//   vc::api::Frame frame = vc::api::New(frame_deps, areas);  // serve builds both
//   frame.router->set_fallback(webui_handler);             // every other path
//   server = vc::http::Server::create(opts, frame.router->handler());
//
//   // the command: the server's own records without its services, so the
//   // document holds every operation the server serves
//   std::cout << vc::api::openapi31(*vc::api::New(std::move(frame), std::move(areas)).api);
#pragma once

#include <functional>
#include <memory>

#include "api/frame/deps.h"
#include "api/frame/operation.h"
#include "api/frame/router.h"

namespace vc::api {

struct Areas;  // api/areas.h

struct Frame {
  std::unique_ptr<Router> router;
  std::unique_ptr<Api> api;
  // Builds what the routes keep for their first requests (the catalogue
  // snapshots, Home's file totals) for the caller to run on a worker below
  // the requests' priority. A stop while warming is no failure: the requests
  // build what is missing. Empty: nothing is kept.
  std::function<Status(const Context&)> warm;
  // Run after warm, on the same worker: keeps what warm built for the first
  // requests from going cold before they come (Home's pages, emptied by a
  // start-up scan's commits, read again), for as long as the catalogue
  // snapshots are kept unasked; returns then, once someone comes for their
  // Home, or at the stop. Empty: nothing to keep.
  std::function<Status(const Context&)> keep_warm;
};

Frame New(FrameDeps frame, Areas areas);

}  // namespace vc::api
