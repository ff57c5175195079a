/*
 * Signs a device in by code: the device starts a pairing and polls with a secret, while a
 * signed-in person looks up the code it shows and approves it. The four handlers meet only in the
 * pairing desk behind d.desk, which keeps the state between calls: start gives out code and
 * secret, pending and approve work by code, and claim works by secret. Each handler checks that
 * sign-in is available before it reaches the desk, and sends the desk's failures through
 * pairing_error.
 */
#include "api/frame/auth_guards.h"
#include "api/frame/middleware.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/sign_in_answers.h"
#include "api/passkeys/passkey_records.h"
#include "api/passkeys/passkey_routes.h"
#include "auth/pairings.h"
#include "auth/request_credentials.h"
#include "auth/service.h"
#include "events/events.h"

namespace vc::api {
namespace {

// Asked on each request, not once at registration, so the routes stay in place while sign-in is
// unavailable and answer with its error.
Status pairing_available(const PairingDeps& d) {
  return d.sign_in->available();
}

// Shared by the lookup and the approval, so both show the device the same way. PairingInfo has no
// field for the claim secret, so neither answer can carry it to the approver.
PairingInfo pairing_info(const auth::Pairing& p) {
  return PairingInfo{.code = p.code,
                     .name = p.client.name,
                     .product = p.client.product,
                     .platform = p.client.platform,
                     .version = p.client.version,
                     .model = p.client.model,
                     .ip = p.ip,
                     .expires_at = p.expires_at.utc(),
                     .approved = p.approved};
}

// Tests the known errors first; whatever is left moves into throttled, which therefore has to stay
// last. An expired code and a mistyped one both end as the same 404.
Error pairing_error(Error err) {
  if (err.is(auth::kNotSignedIn)) return problem(401, "sign in required");
  if (err.is(auth::kPairingGone))
    return problem(404,
                   "that code is not waiting to be linked; check it, or get a new code on the "
                   "device");
  if (err.is(auth::kPairingApproved)) return problem(409, "that device has already been approved");
  if (err.is(auth::kPairingFull)) return problem(503, "too many devices are pairing right now");
  if (err.is(auth::kSignOutBrowserOnly)) return problem(403, std::string(err.message()));
  return throttled(std::move(err));
}

// The host and port of an Origin value, as the cross-origin protection
// compares it with the request's Host.
std::string_view origin_host_of(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  return rest.substr(0, rest.find('/'));
}

// Goes through a Unix timestamp to drop the fraction of a second: 12:00:05.9 becomes 12:00:05.
Time whole_seconds(Time t) {
  return Time::from_unix(t.utc().unix());
}

}  // namespace

// Answers a question and refuses nothing; the caller decides what the answer means. The order of
// the tests matters, since each early return overrules the headers read after it.
bool from_other_sites_page(const http::Request& req) {
  std::string_view origin = req.header("Origin");
  // Comes first so that a page loaded from a device's own files passes whatever its Sec-Fetch-Site
  // says.
  if (origin == "file://") return false;
  const std::string& m = req.method();
  if (m == "GET" || m == "HEAD" || m == "OPTIONS") return false;
  // A browser adds cookies by itself but not a bearer token, so a request with one comes from code
  // that holds the token. A bearer header with an empty token doesn't count.
  if (auth::BearerHeader b = auth::bearer_token(req); b.bearer && !b.token.empty()) return false;
  std::string_view site = req.header("Sec-Fetch-Site");
  // "same-site" counts as another site too, so a page on a sibling subdomain is marked. "none" is
  // a request the person made directly, not one from a page.
  if (!site.empty()) return !(site == "same-origin" || site == "none");
  // The fallback when Sec-Fetch-Site is absent. With no Origin either, as from a client that isn't
  // a browser, the answer is false.
  return !origin.empty() && origin_host_of(origin) != req.host();
}

// Each handler captures its own copy of d, so the caller's PairingDeps need not outlive this call.
void register_pairing(Api& api, const PairingDeps& d) {
  api.op<PairingStartInput, PairingStartReply>(
      {.method = "POST",
       .path = "/api/auth/pair",
       .id = "startPairing",
       .summary = "Start signing in a TV with a code",
       .description = "No sign-in needed. Show the code (and a QR code of linkPath), then poll "
                      "/auth/pair/claim every intervalMs until someone signed in approves the code "
                      "at /link or in a phone app. Codes last 10 minutes.",
       .tags = {"auth"},
       .access = Access::Public,
       .cross_site = true,
       .errors = {422, 429, 503}},
      [d](Call& call, const PairingStartInput& in) -> Result<PairingStartReply> {
        TRY(pairing_available(d));
        auth::Client client = session_client(in.body.client, in.user_agent);
        Context ctx = call.ctx();
        // A request from another site's page still goes through, as the route is open across
        // sites; the mark travels in the context to the desk.
        if (from_other_sites_page(call.request())) ctx = auth::from_other_site(ctx);
        auto s = d.desk->start(ctx, std::move(client));
        if (!s) return fail(pairing_error(std::move(s).error()));
        return PairingStartReply{.code = s->code,
                                 .secret = s->secret,
                                 .expires_at = whole_seconds(s->expires_at),
                                 .interval_ms = 2000,
                                 .link_path = "/link?code=" + s->code};
      });

  api.op<PairingClaimInput, PairingClaimReply>(
      {.method = "POST",
       .path = "/api/auth/pair/claim",
       .id = "claimPairing",
       .summary = "Poll a pairing: pending, or approved with the device's token",
       .description = "No sign-in needed. 404 once the code has expired (start again) or after "
                      "the token was handed out.",
       .tags = {"auth"},
       .access = Access::Public,
       .cross_site = true,
       .secret = true,
       .errors = {404, 422, 503}},
      [d](Call& call, const PairingClaimInput& in) -> Result<PairingClaimReply> {
        TRY(pairing_available(d));
        // Looked up by the secret, not the code: the code is on a screen for others to read, so
        // knowing it must not be enough to collect the token.
        auto c = d.desk->claim(call.ctx(), in.body.secret);
        if (!c) return fail(pairing_error(std::move(c).error()));
        // The other fields stay empty and are omitted, so the device gets just the status and
        // polls again.
        if (!c->approved) return PairingClaimReply{.status = "pending"};
        // Set when the approval asked to end the approving browser's session. The event is
        // addressed to the approver's account; without a bus the device is signed in all the same.
        if (c->approver_signed_out) {
          if (d.bus)
            d.bus->publish(events::kAuthSessions, json::object(),
                           events::Audience{.user_id = c->approver.id, .private_ = true});
          d.log.info("device signed in; the browser that approved it signed out",
                     {{"user", c->approver.name},
                      {"user_id", c->approver.id},
                      {"session", c->grant.session_id}});
        }
        return PairingClaimReply{.status = "approved",
                                 .user = PairedUser{.id = c->approver.id,
                                                    .name = c->approver.name,
                                                    .is_admin = c->approver.is_admin},
                                 .session_id = c->grant.session_id,
                                 .token = c->grant.token,
                                 .expires_at = whole_seconds(c->grant.expires_at)};
      });

  api.op<PairingCodeInput, PairingInfo>(
      {.method = "GET",
       .path = "/api/auth/pair/{code}",
       .id = "getPairing",
       .summary = "The device waiting behind a pairing code",
       .tags = {"auth"},
       .errors = {401, 404, 429, 503}},
      [d](Call& call, const PairingCodeInput& in) -> Result<PairingInfo> {
        // Sign-in is checked before the code is looked up, so a visitor who isn't signed in gets
        // 401 and learns nothing about the code.
        TRY(current_user(call.ctx()));
        TRY(pairing_available(d));
        auto p = d.desk->pending(call.ctx(), in.code);
        if (!p) return fail(pairing_error(std::move(p).error()));
        return pairing_info(*p);
      });

  api.op<PairingApproveInput, PairingInfo>(
      {.method = "POST",
       .path = "/api/auth/pair/{code}/approve",
       .id = "approvePairing",
       .summary = "Sign the device behind a code in as yourself",
       .description = "The device receives its token on its next poll. Wrong codes count like "
                      "failed sign-ins. With endSession, this browser is signed out once the "
                      "device is.",
       .tags = {"auth"},
       .errors = {401, 403, 404, 409, 429, 503}},
      [d](Call& call, const PairingApproveInput& in) -> Result<PairingInfo> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        TRY(pairing_available(d));
        // No body, no end_session and an explicit false all mean the same: the browser stays
        // signed in.
        const bool end_session = in.body && in.body->end_session.value_or(false);
        auto p = d.desk->approve(ctx, in.code, end_session);
        if (!p) return fail(pairing_error(std::move(p).error()));
        // At this point the browser is still signed in; the claim handler reports the sign-out
        // later. An approval without end_session writes no log line here.
        if (end_session) {
          auto [ip, network] = client_for_log(ctx);
          d.log.info("device approved; this browser signs out once it is signed in",
                     {{"user", user.name},
                      {"user_id", user.id},
                      {"device", p->client.name},
                      {"ip", ip},
                      {"network", network}});
        }
        return pairing_info(*p);
      });
}

}  // namespace vc::api
