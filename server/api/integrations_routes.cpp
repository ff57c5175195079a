/*
 * Serves the webhook that connected apps call to report events. A request passes through fixed
 * stages: the connection id is parsed from the path, the service admits or refuses the
 * credentials, the first JSON value is read from the body and turned into an event, and the event
 * goes to the service before 204 is written. A refusal at one stage ends the request, so the later
 * stages can rely on the earlier ones.
 */
#include "api/integrations_routes.h"

#include <boost/json/stream_parser.hpp>

#include <charconv>

#include "api/registrars.h"
#include "apps/event.h"
#include "integrations/service.h"

namespace vc::api {
namespace {

constexpr size_t kMaxEvent = 1 << 20;

// Headers are set before write_header, which sends the status. A failed write of the body is
// dropped, as there is nobody left to tell.
void plain(ResponseWriter& w, int status, std::string_view text) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.write_header(status);
  (void)w.write(std::string(text) + "\n");
}

// The first JSON value of the body, read no further than it needs and
// never past 1 MiB.
Result<json::value> first_value(io::Reader& body) {
  boost::json::stream_parser p;
  std::string chunk(16 << 10, '\0');
  size_t total = 0;
  while (!p.done()) {
    auto n = TRY(body.read(std::span<char>(chunk.data(), chunk.size())));
    if (n == 0) break;
    // Clamping keeps total from passing kMaxEvent, so the subtraction can't wrap. With 1,048,000
    // bytes counted and 16,384 just read, only 576 go to the parser.
    n = std::min(n, kMaxEvent - total);
    total += n;
    boost::system::error_code ec;
    size_t used = p.write_some(chunk.data(), n, ec);
    if (ec && !p.done()) return fail(Error::invalid("not JSON"));
    (void)used;
    if (total >= kMaxEvent) break;
  }
  // Reached at the end of the body or at the limit. A bare number has no closing character, so
  // only finish can complete it; a half-read object fails here.
  if (!p.done()) {
    boost::system::error_code ec;
    p.finish(ec);
    if (ec || !p.done()) return fail(Error::invalid("not JSON"));
  }
  return p.release();
}

void serve_webhook(integrations::Service& service, Request& req, ResponseWriter& w) {
  const std::string id_text(path_param(req, "id"));
  int64_t id = 0;
  auto r = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  // The whole segment must be the number: "12x" stops short of the end and an overflowing value
  // sets ec, and both answer 404.
  if (id_text.empty() || r.ec != std::errc() || r.ptr != id_text.data() + id_text.size())
    return plain(w, 404, "404 page not found");
  // The credentials come before anything of the body is read.
  switch (service.admit_webhook(id, req.header("Authorization"))) {
    case integrations::Admission::Unauthorized:
      w.headers().set("WWW-Authenticate", "Basic realm=\"VellumCast\"");
      return plain(w, 401, "unauthorized");
    case integrations::Admission::Throttled:
      w.headers().set("Retry-After", "1");
      return plain(w, 429, "too many events");
    case integrations::Admission::Admitted:
      break;
  }
  auto value = first_value(req.body_reader());
  apps::Event event;
  if (!value || !json::from_value(*value, event, json::kLenient))
    return plain(w, 400, "unreadable event");
  service.handle_event(req.context(), id, event);
  w.write_header(204);
}

}  // namespace

// The handlers keep the bare service pointer, so the service must outlive the router. Access is
// public because serve_webhook checks the credentials itself.
void register_integrations(Api&, Router& router, const IntegrationsDeps& d) {
  if (d.service == nullptr) return;
  for (const char* method : {"POST", "PUT"})
    router.handle(method, "/api/integrations/{id}/webhook", {.access = Access::Public},
                  [s = d.service](Request& req, ResponseWriter& w) { serve_webhook(*s, req, w); });
}

}  // namespace vc::api
