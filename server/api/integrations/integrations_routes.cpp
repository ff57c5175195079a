/*
 * Registers the admin operations on app connections and the webhook the apps call, all working on
 * one integrations::Connections service. An admin operation checks the caller first, then calls
 * the service, then turns its errors into problem answers. The webhook bypasses that frame: it is
 * a public raw route whose credentials the service checks, and it answers in plain text. Operation
 * handlers copy IntegrationsDeps and the webhook keeps a pointer to the service, so the service
 * must outlive the router and the api.
 */
#include "api/integrations/integrations_routes.h"

#include <fmt/format.h>
#include <boost/json/stream_parser.hpp>

#include <algorithm>
#include <charconv>

#include "api/frame/admin_audit.h"
#include "api/frame/auth_guards.h"
#include "api/frame/operation.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/integrations/integrations_records.h"
#include "apps/app_client.h"
#include "apps/event.h"
#include "db/errors.h"
#include "integrations/off.h"
#include "integrations/service.h"
#include "netguard/server_addresses.h"
#include "platform/interfaces.h"

namespace vc::api {
namespace {

// 1,048,576 bytes, the most of an event body that is given to the parser.
constexpr size_t kMaxEvent = 1 << 20;

// Short text answer for the webhook, ended with a newline. Headers are set before write_header,
// and the result of the write is dropped because nothing is left to do for the caller if it fails.
void plain(ResponseWriter& w, int status, std::string_view text) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.write_header(status);
  (void)w.write(std::string(text) + "\n");
}

// The first JSON value of the body, read no further than it needs and
// never past 1 MiB: a value that goes on beyond that is too large (kind
// TooLarge), as is a body past the request's own limit.
Result<json::value> first_value(io::Reader& body) {
  boost::json::stream_parser p;
  // One 16 KiB buffer reused for each read, so memory for raw input stays fixed however long the
  // body is.
  std::string chunk(16 << 10, '\0');
  size_t total = 0;
  while (!p.done()) {
    auto n = TRY(body.read(std::span<char>(chunk.data(), chunk.size())));
    if (n == 0) break;
    // total never passes kMaxEvent, so the unsigned subtraction cannot wrap. After 64 full chunks
    // of 16,384 bytes the room left is 0: a further read with data feeds nothing and ends as too
    // large, while a body of exactly 1 MiB reads 0 next and leaves the loop.
    const size_t fed = std::min(n, kMaxEvent - total);
    total += fed;
    boost::system::error_code ec;
    // write_some stops at the end of the first value and leaves what follows alone, where write
    // would report extra data as an error.
    p.write_some(chunk.data(), fed, ec);
    // Checked before the size, so malformed input is reported as not JSON even in the chunk that
    // reaches the limit.
    if (ec && !p.done()) return fail(Error::invalid("not JSON"));
    if (!p.done() && fed < n) return fail(ErrorKind::TooLarge, "event too large");
  }
  // The input ended before the parser saw the value close. A bare number such as 12 has no closing
  // character, so only finish can complete it; an empty or cut-off body fails here.
  if (!p.done()) {
    boost::system::error_code ec;
    p.finish(ec);
    if (ec || !p.done()) return fail(Error::invalid("not JSON"));
  }
  // release needs a finished value, which both ways out of the loop have established by now.
  return p.release();
}

// Handles one event from an app: parse the id, ask the service for admission, read and decode the
// body, hand over the event. Each step that fails answers and returns, so handle_event sees only
// admitted, decoded events.
void serve_webhook(integrations::Connections& service, Request& req, ResponseWriter& w) {
  const std::string id_text(path_param(req, "id"));
  int64_t id = 0;
  // The whole text must be a number: "7x" stops short of the end, and a value beyond int64_t sets
  // an error, so both answer 404. A negative number does parse and is left for the service to
  // judge.
  auto r = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  if (id_text.empty() || r.ec != std::errc() || r.ptr != id_text.data() + id_text.size())
    return plain(w, 404, "404 page not found");
  // The credentials come before anything of the body is read.
  switch (service.admit_webhook(id, req.header("Authorization"))) {
    case integrations::Admission::Unauthorized:
      // A 401 has to name the scheme the caller should use; here that is Basic.
      w.headers().set("WWW-Authenticate", "Basic realm=\"VellumCast\"");
      return plain(w, 401, "unauthorized");
    case integrations::Admission::Throttled:
      // In seconds; set before plain writes the status.
      w.headers().set("Retry-After", "1");
      return plain(w, 429, "too many events");
    case integrations::Admission::Admitted:
      break;
  }
  // Only TooLarge gets its own answer, 413. Other failures, a broken read included, fall through
  // to the 400 below, where !value is tested before value is dereferenced.
  auto value = first_value(req.body_reader());
  if (!value && value.error().is(ErrorKind::TooLarge))
    return plain(w, 413, "request body is too large");
  apps::Event event;
  if (!value || !json::from_value(*value, event, json::kLenient))
    return plain(w, 400, "unreadable event");
  service.handle_event(req.context(), id, event);
  // Sent with no result taken from handle_event: it tells the app that the event was accepted, not
  // what came of it.
  w.write_header(204);
}

// Copies, since the handler's input is const. kind is not among the fields; the create route
// passes it to the service separately.
integrations::ConnectionFields fields_of(const CreateIntegrationBody& b) {
  return {.name = b.name,
          .url = b.url,
          .api_key = b.api_key,
          .path_map = b.path_map,
          .targets = b.targets};
}

integrations::ConnectionFields fields_of(const UpdateIntegrationBody& b) {
  return {.name = b.name,
          .url = b.url,
          .api_key = b.api_key,
          .path_map = b.path_map,
          .targets = b.targets};
}

// Takes the connection by value so its strings and lists can be moved out. details and
// details_error keep their empty defaults for the get route to fill.
IntegrationDetail detail_of(integrations::Connection c) {
  return {.id = c.id,
          .kind = std::move(c.kind),
          .name = std::move(c.name),
          .url = std::move(c.url),
          .api_key_hint = std::move(c.api_key_hint),
          .path_map = std::move(c.path_map),
          .targets = std::move(c.targets),
          .status = std::move(c.status)};
}

// The admin who may change connections: confirmed first when the
// operation changes something, then the admin check of requester.
Status changing_admin(Call& call, std::string target, const IntegrationsDeps& d) {
  // TRY returns at the first failure, so an unconfirmed caller never reaches the admin check and
  // neither case reaches the service.
  TRY(require_confirmed(call, std::move(target), *d.sign_in));
  TRY(requester(call.ctx(), Wanted::Admin, d.service.available()));
  return ok();
}

// For routes that only read: the same admin and availability check, without asking for
// confirmation.
Status admin_here(const Call& call, const IntegrationsDeps& d) {
  TRY(requester(call.ctx(), Wanted::Admin, d.service.available()));
  return ok();
}

class ServiceSeerrLinks final : public SeerrLinks {
 public:
  // Keeps a reference and does not own the service, which must live as long as this object.
  explicit ServiceSeerrLinks(integrations::Connections& s) : s_(s) {}
  Status link_seerr_user(const Context& ctx, int64_t user_id, int64_t seerr_user_id) override {
    // Ids above 0 pass through and the rest become no id: 5 is sent as 5, while 0 and -1 are sent
    // as nullopt.
    auto st = s_.link_seerr_user(
        ctx, user_id, seerr_user_id > 0 ? std::optional<int64_t>(seerr_user_id) : std::nullopt);
    if (!st) return fail(integration_error(st.error()));
    return ok();
  }

 private:
  integrations::Connections& s_;
};

// Wraps each operation literal below, so the admin access and the tag are set in one place and
// replace whatever the literal holds.
Operation admin(Operation op) {
  op.access = Access::Admin;
  op.tags = {"integrations"};
  return op;
}

}  // namespace

Result<integrations::Person> requester(const Context& ctx, Wanted wanted, Status available) {
  // The caller is checked before availability, so someone without the right gets the auth error
  // and does not learn that integrations are off.
  const auth::User user =
      wanted == Wanted::Admin ? TRY(require_admin(ctx)) : TRY(current_user(ctx));
  if (!available) return fail(unavailable(integrations::kOff.message));
  // admin comes from effective_admin for this context, also when only a signed-in user was wanted,
  // so it may be true in either case.
  return integrations::Person{
      .id = user.id, .name = user.name, .admin = effective_admin(ctx, user)};
}

std::shared_ptr<SeerrLinks> seerr_links(integrations::Connections& service) {
  return std::make_shared<ServiceSeerrLinks>(service);
}

std::shared_ptr<SeerrLinks> seerr_links_off() {
  // Static because the links hold only a reference to it; a local would be gone before the first
  // call. It is created once and shared by later calls.
  static integrations::Off off;
  return seerr_links(off);
}

// Builds the list in order of preference: LAN addresses, then the origin of the current request,
// then loopback. A null req skips the origin, and a port of 0 or less skips the other two, so the
// list can be empty.
std::vector<std::string> server_addresses(const http::Request* req, const IntegrationsDeps& d) {
  std::vector<std::string> out;
  auto add = [&](std::string a) {
    // Drops empty entries and repeats, keeping the first position; when the request came in on a
    // LAN address already listed, that address appears once.
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end())
      out.push_back(std::move(a));
  };
  if (d.port > 0) {
    // An interface lister in the deps takes the place of the platform's own, so the machine's
    // addresses can be supplied from outside.
    const auto interfaces = d.interfaces ? d.interfaces : platform::interface_addresses;
    // A colon in the bare address marks IPv6, which needs square brackets in a URL so that its own
    // colons are not taken for the one before the port.
    for (const auto& a : netguard::lan_addrs(d.host, interfaces))
      add(a.find(':') == std::string::npos ? fmt::format("http://{}:{}", a, d.port)
                                           : fmt::format("http://[{}]:{}", a, d.port));
  }
  if (req != nullptr) add(netguard::own_origin(*req, d.net.get()));
  if (d.port > 0) add(fmt::format("http://127.0.0.1:{}", d.port));
  return out;
}

// Operations are registered whether or not the service is available; when it is off, their check
// through requester answers 503. Only the webhook at the end depends on availability at
// registration, so that choice holds until routes are registered again.
void register_integrations(Api& api, Router& router, const IntegrationsDeps& d) {
  api.op<NoInput, IntegrationList>(
      admin({.method = "GET",
             .path = "/api/integrations",
             .id = "listIntegrations",
             .summary = "List the Radarr, Sonarr and Seerr connections",
             .errors = {403, 503}}),
      [d](Call& call, const NoInput&) -> Result<IntegrationList> {
        TRY(admin_here(call, d));
        return IntegrationList{.items = d.service.list(),
                               .server_addresses = server_addresses(&call.request(), d)};
      });
  api.op<CreateIntegrationInput, integrations::Connection>(
      admin({.method = "POST",
             .path = "/api/integrations",
             .id = "createIntegration",
             .summary = "Connect Radarr, Sonarr or Seerr",
             .description = "Checks the app with the key before saving it; the key itself is "
                            "never answered.",
             .secret = true,
             .status = 201,
             .errors = {403, 422, 502, 503}}),
      [d](Call& call, const CreateIntegrationInput& in) -> Result<integrations::Connection> {
        // No id exists yet, so the target is empty here and is set for the audit once the
        // connection has been made.
        TRY(changing_admin(call, "", d));
        auto made = d.service.create_connection(call.ctx(), in.body.kind, fields_of(in.body));
        if (!made) return fail(integration_error(made.error()));
        set_admin_audit_target(call.ctx(), std::to_string(made->id));
        return std::move(*made);
      });
  api.op<IntegrationIdInput, IntegrationDetail>(
      admin({.method = "GET",
             .path = "/api/integrations/{id}",
             .id = "getIntegration",
             .summary = "Get a connection with its root folders and quality profiles",
             .errors = {403, 404, 503}}),
      [d](Call& call, const IntegrationIdInput& in) -> Result<IntegrationDetail> {
        TRY(admin_here(call, d));
        auto c = d.service.get(in.id);
        if (!c) return fail(problem(404, "integration not found"));
        IntegrationDetail out = detail_of(std::move(*c));
        // A failure here does not fail the request: the saved connection is still answered, with
        // the reason in details_error, so an admin can open and correct a connection whose app is
        // down.
        auto details = d.service.details(call.ctx(), in.id);
        if (details)
          out.details = std::move(*details);
        else
          out.details_error = details.error().message();
        return out;
      });
  api.op<UpdateIntegrationInput, integrations::Connection>(
      admin({.method = "PATCH",
             .path = "/api/integrations/{id}",
             .id = "updateIntegration",
             .summary = "Change a connection",
             .description = "Checks a new address or key with the app before saving it. A key "
                            "left out stays only for the same address: a new host, port or scheme "
                            "needs the key again.",
             .secret = true,
             .errors = {403, 404, 422, 502, 503}}),
      [d](Call& call, const UpdateIntegrationInput& in) -> Result<integrations::Connection> {
        TRY(changing_admin(call, std::to_string(in.id), d));
        auto changed = d.service.update(call.ctx(), in.id, fields_of(in.body));
        if (!changed) return fail(integration_error(changed.error()));
        return std::move(*changed);
      });
  api.op<IntegrationIdInput, NoBody>(
      admin({.method = "DELETE",
             .path = "/api/integrations/{id}",
             .id = "deleteIntegration",
             .summary = "Disconnect an app",
             .description = "The app's webhook is refused from then on; remove it in the app.",
             .errors = {403, 404, 503}}),
      [d](Call& call, const IntegrationIdInput& in) -> Result<NoBody> {
        TRY(changing_admin(call, std::to_string(in.id), d));
        // Answers 404 before trying to remove. The kNotFound test below covers a connection that
        // another request removed between the two calls; other errors pass on through TRY.
        if (!d.service.get(in.id)) return fail(problem(404, "integration not found"));
        auto gone = d.service.remove(call.ctx(), in.id);
        if (!gone && gone.error().is(integrations::kNotFound))
          return fail(problem(404, "integration not found"));
        TRY(std::move(gone));
        return NoBody{};
      });
  api.op<TestIntegrationInput, TestResult>(
      admin({.method = "POST",
             .path = "/api/integrations/test",
             .id = "testIntegration",
             .summary = "Check an app's address and key",
             .description = "Answers ok false with the reason when the check fails. Without a "
                            "key, id names a saved connection whose key is used, only for its own "
                            "address.",
             .secret = true,
             .errors = {403, 404, 422, 503}}),
      [d](Call& call, const TestIntegrationInput& in) -> Result<TestResult> {
        // A missing id becomes 0, which cannot select a saved connection below; the target is then
        // "0".
        const int64_t id = in.body.id.value_or(0);
        TRY(changing_admin(call, std::to_string(id), d));
        const std::string key = in.body.api_key.value_or("");
        // A lambda called at once, so the result is initialised from one of two calls. A key in
        // the request wins: key "k" with id 7 uses check, an empty key with id 7 uses check_saved,
        // and an empty key without an id goes to check with the empty key.
        Result<integrations::CheckResult> checked = [&]() -> Result<integrations::CheckResult> {
          if (key.empty() && id > 0)
            return d.service.check_saved(call.ctx(), id, in.body.kind, in.body.url);
          return d.service.check(call.ctx(), in.body.kind, in.body.url, key);
        }();
        if (!checked) {
          // An unknown connection and a key that may not go to this address
          // are the admin's request at fault, not the app's answer.
          if (checked.error().is(integrations::kNotFound))
            return fail(problem(404, "integration not found"));
          if (checked.error().is(integrations::kKeyElsewhere))
            return fail(problem(422, checked.error().message()));
          // Other failures, such as an app that cannot be reached, are the outcome the admin asked
          // for, so they are a result and not an error status.
          return TestResult{.ok = false, .message = checked.error().message()};
        }
        // Name and version joined by a space: "Radarr" and "5.2" give "Radarr 5.2".
        return TestResult{.ok = true, .message = checked->app_name + " " + checked->version};
      });
  api.op<WebhookConnectInput, integrations::Connection>(
      admin({.method = "POST",
             .path = "/api/integrations/{id}/webhook/connect",
             .id = "connectIntegrationWebhook",
             .summary = "Create the webhook in Radarr or Sonarr",
             .description = "The app sends a test event to the address before it saves the "
                            "webhook, so an address it cannot reach is refused with its message.",
             .errors = {403, 404, 422, 502, 503}}),
      [d](Call& call, const WebhookConnectInput& in) -> Result<integrations::Connection> {
        TRY(changing_admin(call, std::to_string(in.id), d));
        if (auto st = d.service.connect_webhook(call.ctx(), in.id, in.body.address); !st)
          return fail(integration_error(st.error()));
        // Read again because connect_webhook returns only a status; the connection may have been
        // removed meanwhile, hence the 404.
        auto c = d.service.get(in.id);
        if (!c) return fail(problem(404, "integration not found"));
        return std::move(*c);
      });
  api.op<NoInput, SeerrUserList>(
      admin({.method = "GET",
             .path = "/api/integrations/seerr/users",
             .id = "listSeerrUsers",
             .summary = "List Seerr's users, to link people to",
             .description = "Read from Seerr at once; a person is linked with the user update's "
                            "Seerr user id.",
             .errors = {403, 422, 502, 503}}),
      [d](Call& call, const NoInput&) -> Result<SeerrUserList> {
        // Nothing is changed here, so no confirmation is asked, although the call goes out to
        // Seerr.
        TRY(admin_here(call, d));
        auto users = d.service.seerr_users(call.ctx());
        if (!users) return fail(integration_error(users.error()));
        return SeerrUserList{.items = std::move(*users)};
      });

  // The apps of a server without integrations have nothing to call.
  if (!d.service.available()) return;
  // Both methods lead to the same handler. Access is public because the app has no user session;
  // admit_webhook checks its Authorization header instead. The lambda captures the service's
  // address, not the deps.
  for (const char* method : {"POST", "PUT"})
    router.handle(method, "/api/integrations/{id}/webhook", {.access = Access::Public},
                  [s = &d.service](Request& req, ResponseWriter& w) { serve_webhook(*s, req, w); });
}

}  // namespace vc::api
