/*
 * Registers the web push routes, and turns a browser's subscription into a stored row and a row
 * into an answer. Each handler first takes the signed-in user and then works through the
 * webpush::Subscriptions in its deps. The hash of the session token links the steps: add() stores
 * it with the row, and view_of() compares it with the asking session's to mark the current
 * browser. In add() the order counts, since subscribe() is reached only when each check before it
 * has passed.
 */
#include "api/settings/web_push_routes.h"

#include <fmt/format.h>

#include "activity/device.h"
#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "auth/request_credentials.h"
#include "crypto/crypto.h"
#include "db/time_text.h"
#include "offline/access.h"
#include "webpush/notices.h"

namespace vc::api {
namespace {

constexpr std::string_view kTag = "web-push";

// Fills in what the operations share, above all the tag. Only the POST route gives a status of its
// own, 201; the others pass on 0.
Operation push_op(std::string method, std::string path, std::string id, std::string summary,
                  std::vector<int> errors, std::string description = "", int status = 0) {
  return {.method = std::move(method),
          .path = std::move(path),
          .id = std::move(id),
          .summary = std::move(summary),
          .description = std::move(description),
          .tags = {std::string(kTag)},
          .status = status,
          .errors = std::move(errors)};
}

const std::string kKeyDescription =
    "Notifications of new episodes came with API level 45. Each push is encrypted to the browser "
    "by RFC 8291 and is a JSON object of strings: type (always \"new-episodes\"; ignore types you "
    "don't know), title (such as \"New episode · Severance\" or \"3 new episodes\"), body (such "
    "as \"S2 E3 · Who Is Alive?\", \"S2 E3 to E5\" or \"Severance and Andor\"; left out when "
    "empty), path (the web client's path to open: the earliest new episode, or \"/\" for several "
    "shows) and tag (a later notice with the same tag replaces the earlier one). A browser gets "
    "one push a minute at most, and only for what arrived after it subscribed.";

// The limit comes from the constant that add() also puts in its 409 text, so the two can't drift
// apart.
const std::string kAddDescription = fmt::format(
    "Stores the browser's push subscription, which ends with this sign-in. The push service's "
    "address must be https and lead to an address on the internet (422 of problem type "
    "push-endpoint otherwise). A browser that subscribes again replaces its subscription. At "
    "most {} browsers a person: past that the reply is 409 of problem type push-limit. Episodes "
    "that arrive from now on are sent.",
    webpush::kMostPushBrowsers);

// The given label with white space runs made one space, else the device
// name the User-Agent gives; at most 60 characters.
std::string push_label(const std::optional<std::string>& given, std::string_view user_agent) {
  std::string label;
  // A space is remembered here and written only when another character follows. "  My   Mac " thus
  // becomes "My Mac": leading space is dropped because label is still empty, trailing space
  // because nothing comes after it.
  bool space = false;
  for (char c : given.value_or("")) {
    // The cast is needed because isspace is undefined for negative values, which bytes of
    // non-ASCII text have where char is signed.
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = !label.empty();
      continue;
    }
    if (space) label += ' ';
    space = false;
    label += c;
  }
  // Reached for a label of nothing but white space too, not just for a missing one.
  if (label.empty()) label = activity::device_from("", "", "", "", "", user_agent).name;
  // Cut after the runs are joined, so dropped white space doesn't use up the 60. The cut also
  // covers the device name, which the input's length rule never saw.
  return webpush::cut_title(label, 60);
}

// An empty session_hash never counts as current, even against a row whose own hash is empty.
// last_used_at stays unset until the row has one.
WebPushSubscription view_of(std::string_view session_hash, const db::PushSubscription& r) {
  WebPushSubscription v{.id = r.public_id,
                        .label = r.label,
                        .push_service = webpush::push_host(r.endpoint),
                        .current = !session_hash.empty() && session_hash == r.session_hash,
                        .created_at = db::parse_time(r.created_at)};
  if (r.last_used_at) v.last_used_at = db::parse_time(*r.last_used_at);
  return v;
}

// Without a token the result is an empty string, not the hash of an empty text. add() and
// view_of() both test for empty to find out that there is no session.
std::string session_hash_of(const Context& ctx) {
  const std::string token = auth::session_token_from(ctx);
  return token.empty() ? std::string() : crypto::sha256_hex(token);
}

Result<WebPushSubscription> add(const Context& ctx, webpush::Subscriptions& push,
                                const AddWebPushInput& in) {
  const auth::User user = TRY(current_user(ctx));
  // Asked before the session and the body are looked at, so a server without web push answers 503
  // whatever was sent.
  TRY(push.usable());
  const std::string session = session_hash_of(ctx);
  // A known user doesn't prove there is a session token. The subscription ends with the sign-in,
  // so without a session there would be nothing to tie it to.
  if (session.empty())
    return fail(problem(403, "notifications are turned on from a signed-in browser"));
  if (seeing_as(ctx) != 0)
    return fail(problem(403,
                        "notifications are turned on as yourself, not while seeing the server as "
                        "someone else"));
  const NewWebPushSubscription& s = in.body;
  // Only success or failure matters here; what is stored below is the endpoint as it was sent.
  auto url = webpush::check_endpoint(s.endpoint);
  if (!url) return fail(typed_problem("push-endpoint", 422, url.error().message()));
  // A plain 422 without a problem type, so a client can tell bad keys from a refused address,
  // which is push-endpoint.
  if (auto keys = webpush::parse_key(s.keys.p256dh, s.keys.auth); !keys)
    return fail(problem(422, keys.error().message()));
  const std::string host = webpush::push_host(s.endpoint);
  // Two failures are kept apart: an address that isn't allowed is the client's to change (422),
  // while any other failure is answered as a lookup that may work later (503).
  if (auto st = push.reachable(ctx, host); !st) {
    if (st.error().is(webpush::kErrNotAllowed))
      return fail(typed_problem("push-endpoint", 422,
                                "the push service's address leads somewhere that isn't on the "
                                "internet"));
    return fail(problem(503, "the server couldn't look up the push service's address; try again"));
  }
  // The keys themselves aren't used. If the server can't get them, the request ends here, before a
  // subscription is stored.
  TRY(push.keys(ctx));

  // The TRY around new_id() returns from add() when it fails, so subscribe() isn't called without
  // an id.
  auto row = push.subscribe(ctx,
                            {.public_id = TRY(offline::new_id()),
                             .user_id = user.id,
                             .session_hash = session,
                             .endpoint = s.endpoint,
                             .p256dh = s.keys.p256dh,
                             .auth = s.keys.auth,
                             .label = push_label(s.label, in.user_agent)},
                            viewing(ctx));
  // Only the limit gets its own wording; any other error of subscribe() goes back unchanged
  // through the TRY below.
  if (!row && row.error().is(webpush::kErrPushLimit))
    return fail(typed_problem("push-limit", 409,
                              fmt::format("notifications are on in {} of your browsers, the most "
                                          "one person may; turn them off in one first",
                                          webpush::kMostPushBrowsers)));
  return view_of(session, TRY(std::move(row)));
}

}  // namespace

void register_web_push(Api& api, const WebPushDeps& d) {
  api.op<NoInput, WebPushKey>(push_op("GET", "/api/web-push/key", "getWebPushKey",
                                      "The server's Web Push public key", {503}, kKeyDescription),
                              [d](Call& call, const NoInput&) -> Result<WebPushKey> {
                                // The user is dropped: being signed in is enough, as the key is
                                // the same for everyone.
                                TRY(current_user(call.ctx()));
                                const webpush::Keys k = TRY(d.push.keys(call.ctx()));
                                return WebPushKey{.public_key = k.public_key()};
                              });
  api.op<NoInput, WebPushSubscriptionList>(
      push_op("GET", "/api/web-push/subscriptions", "listWebPushSubscriptions",
              "The browsers the signed-in person has notifications on in", {503}),
      [d](Call& call, const NoInput&) -> Result<WebPushSubscriptionList> {
        const auth::User user = TRY(current_user(call.ctx()));
        TRY(d.push.usable());
        WebPushSubscriptionList out;
        // While seeing the server as someone else the list is empty rather than refused, and no
        // rows are read. usable() comes before this, so a server without web push still answers
        // 503.
        if (seeing_as(call.ctx()) != 0) return out;
        // This may be empty, unlike in add(); then no entry is marked as current.
        const std::string session = session_hash_of(call.ctx());
        for (const auto& r : TRY(d.push.subscriptions(call.ctx(), user.id)))
          out.subscriptions.push_back(view_of(session, r));
        return out;
      });
  api.op<AddWebPushInput, WebPushSubscription>(
      push_op("POST", "/api/web-push/subscriptions", "addWebPushSubscription",
              "Turn new-episode notifications on in this browser", {403, 409, 422, 503},
              kAddDescription, 201),
      [d](Call& call, const AddWebPushInput& in) -> Result<WebPushSubscription> {
        return add(call.ctx(), d.push, in);
      });
  api.op<RemoveWebPushInput, NoBody>(
      push_op("DELETE", "/api/web-push/subscriptions/{id}", "removeWebPushSubscription",
              "Turn notifications off in a browser", {503},
              "Removes one of the signed-in person's subscriptions; one that isn't there is "
              "already off."),
      [d](Call& call, const RemoveWebPushInput& in) -> Result<NoBody> {
        const auth::User user = TRY(current_user(call.ctx()));
        // The bool is ignored, so a subscription that was not there gets the same answer as one
        // just removed. The user's id goes along with the subscription's.
        TRY(d.push.unsubscribe(call.ctx(), user.id, in.id));
        return NoBody{};
      });
}

}  // namespace vc::api
