#include "api/sign_in_link.h"

#include "api/details/cast_routes.h"
#include "api/frame/operation.h"
#include "api/offline/offline_routes.h"
#include "auth/passkeys.h"
#include "auth/request_credentials.h"
#include "auth/service.h"
#include "auth/signed_tokens.h"
#include "base/log.h"
#include "db/errors.h"

namespace vc::api {
namespace {

// The whole answer to a request that needs a person and came without one.
// The reason is never told.
constexpr std::string_view kSignInRequired =
    R"({"detail":"sign in required","status":401,"title":"Unauthorized"})"
    "\n";
// A credential that could not be checked: the person may come back.
constexpr std::string_view kSignInNotChecked =
    R"({"detail":"the server is busy; try again in a moment","status":503,)"
    R"("title":"Service Unavailable"})"
    "\n";

SessionUser session_user(const auth::User& u) {
  return SessionUser{.id = u.id, .name = u.name, .admin = u.is_admin, .sign_in_id = u.sign_in_id};
}

// Signed tokens only ever read: they open nothing that changes state.
bool is_read(const Request& req) {
  return req.method() == "GET" || req.method() == "HEAD";
}

struct Admitted {
  auth::User user;
  auth::Credentials credentials;
};

// One request's credential judged against the facts of its route. Every
// refusal is the same empty answer: the caller never learns which check
// failed. A credential whose lookup failed (the database closing at a stop,
// a read error) is not a refusal: the person may well be signed in, and a
// client told 401 signs them out, so the lookup's failure is kept apart
// (lookup_failed) and answered as a passing one.
class Admission {
 public:
  Admission(auth::Service& service, Request& req, ResponseWriter& w, CastTokens cast)
      : service_(service),
        req_(req),
        w_(w),
        facts_(facts_of(req)),
        cast_route_(cast == CastTokens::OnCastRoutes && facts_.cast &&
                    cast_path_allowed(req.path())) {}

  std::optional<Admitted> run() {
    // A bearer header decides alone, even an empty one (the cross-origin
    // check let it through, so a cookie must never sign it in); then the
    // cookie. Either one is judged by itself: a stale cookie is not
    // rescued by a token in the URL.
    auth::BearerHeader header = auth::bearer_token(req_);
    std::string token =
        header.bearer ? std::move(header.token) : auth::session_cookie_value(req_.headers());
    // The offline token route tells a device that sent a media or offline
    // token to use its session; it needs the token's person to say so.
    if (token_route()) {
      if (auto signed_token = signed_token_for_token_route(token)) return signed_token;
    }
    if (auth::is_offline_token(token)) return offline(std::move(token));
    if (auth::is_cast_token(token)) return cast(std::move(token));
    if (!token.empty()) return session(std::move(token), header.bearer);

    // Session tokens never travel in URLs: only signed tokens are read
    // from the query, and a media or cast token only on a media route.
    std::string query(auth::query_token(req_));
    if (auth::is_offline_token(query)) return offline(std::move(query));
    if (query.empty() || !facts_.media) return std::nullopt;
    if (auth::is_cast_token(query)) return cast(std::move(query));
    if (!is_read(req_)) return std::nullopt;
    auto user = service_.authenticate_media(req_.context(), query);
    if (!user) return refused(user.error());
    return Admitted{std::move(*user), {.media_token = std::move(query)}};
  }

  // Why the credential could not be judged, when its lookup failed.
  const std::optional<Error>& lookup_failed() const { return lookup_failed_; }

 private:
  // No admission: a refusal of the credential, or a lookup that failed,
  // which is kept.
  std::optional<Admitted> refused(const Error& err) {
    if (!err.is(ErrorKind::Unauthenticated)) lookup_failed_ = err;
    return std::nullopt;
  }

  std::optional<Admitted> session(std::string token, bool bearer) {
    auto signed_in = service_.authenticate(req_.context(), token);
    if (!signed_in) return refused(signed_in.error());
    // Only the cookie is sent again: a bearer client keeps its own token.
    if (signed_in->renewed && !bearer) service_.set_cookie(w_.headers(), req_.context(), token);
    return Admitted{std::move(signed_in->user), {.session_token = std::move(token)}};
  }

  std::optional<Admitted> cast(std::string token) {
    if (!cast_route_) return std::nullopt;
    auto user = service_.authenticate_cast(req_.context(), token);
    if (!user) return refused(user.error());
    auth::Credentials c{.cast_token = token};
    if (facts_.media) c.media_token = std::move(token);
    return Admitted{std::move(*user), std::move(c)};
  }

  // Only on a route that serves a download's bytes, and only for the
  // download the token was made for: the route's first path parameter.
  std::optional<Admitted> offline(std::string token) {
    if (!facts_.offline || !is_read(req_)) return std::nullopt;
    const RouteMatch* match = route_of(req_.context());
    if (!match || match->params.values.empty()) return std::nullopt;
    const std::string& record = match->params.values.front().second;
    auto signed_in = service_.authenticate_offline(req_.context(), token);
    if (!signed_in) return refused(signed_in.error());
    if (signed_in->record != record) return std::nullopt;
    return Admitted{std::move(signed_in->user),
                    {.offline = auth::Offline{std::move(signed_in->record), std::move(token)}}};
  }

  bool token_route() const {
    const RouteMatch* match = route_of(req_.context());
    return match && match->operation && match->operation->id == kOfflineTokenOperation;
  }

  // A media or offline token on the offline token route: its person, with
  // no session, so that the route refuses it with its own sentence.
  std::optional<Admitted> signed_token_for_token_route(const std::string& token) {
    if (token.empty()) return std::nullopt;
    if (auth::is_offline_token(token)) {
      auto signed_in = service_.authenticate_offline(req_.context(), token);
      if (!signed_in) return refused(signed_in.error());
      return Admitted{std::move(signed_in->user),
                      {.offline = auth::Offline{std::move(signed_in->record), token}}};
    }
    if (auth::is_cast_token(token)) return std::nullopt;
    auto user = service_.authenticate_media(req_.context(), token);
    if (!user) return refused(user.error());
    return Admitted{std::move(*user), {.media_token = token}};
  }

  auth::Service& service_;
  Request& req_;
  ResponseWriter& w_;
  const RouteFacts& facts_;
  const bool cast_route_;
  std::optional<Error> lookup_failed_;
};

// The answer to a request whose credential could not be looked up: 503
// with a time to come back, never 401, so that the client keeps the
// person signed in and asks again.
// A refusal as the route answers its errors: plain text on the offline
// and live media routes, a problem document elsewhere. A client that left
// cannot be told.
void answer_refusal(Request& req, ResponseWriter& w, int status, std::string_view plain,
                    std::string_view problem) {
  if (facts_of(req).plain_refusals) {
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
    w.headers().set("X-Content-Type-Options", "nosniff");
    w.write_header(status);
    (void)w.write(plain);
    return;
  }
  w.headers().set("Content-Type", "application/problem+json");
  w.write_header(status);
  (void)w.write(problem);
}

void answer_lookup_failed(Request& req, ResponseWriter& w, const Error& err) {
  const Context& ctx = req.context();
  // At a stop the lookup fails because the server is going: not a fault.
  if (ctx.done() || err.is(db::kClosed))
    log::debug("sign-in not checked", {{"path", req.path()}, {"err", err.message()}});
  else
    log::warn("sign-in not checked", {{"path", req.path()}, {"err", err.message()}});
  w.headers().set("Retry-After", "1");
  answer_refusal(req, w, 503, "the server is busy; try again in a moment\n", kSignInNotChecked);
}

}  // namespace

Handler ServiceSignIn::middleware(Handler next, CastTokens cast) {
  return [service = service_, next = std::move(next), cast](Request& req, ResponseWriter& w) {
    Admission admission(*service, req, w, cast);
    if (auto admitted = admission.run()) {
      req.set_context(auth::with_sign_in(req.context(), std::move(admitted->user),
                                         std::move(admitted->credentials)));
      next(req, w);
      return;
    }
    if (facts_of(req).access == Access::Public) {
      next(req, w);
      return;
    }
    if (const auto& failed = admission.lookup_failed()) {
      answer_lookup_failed(req, w, *failed);
      return;
    }
    answer_refusal(req, w, 401, "sign in required\n", kSignInRequired);
  };
}

std::optional<SessionUser> ServiceSignIn::user_from(const Context& ctx) const {
  const auth::User* u = auth::user_from(ctx);
  if (!u) return std::nullopt;
  SessionUser out = session_user(*u);
  // A signed token stands for its session only as far as media goes: it is
  // never that sign-in (no re-confirmation of it counts here).
  if (auth::session_token_from(ctx).empty()) out.sign_in_id.clear();
  return out;
}

std::string ServiceSignIn::token_from(const Context& ctx) const {
  return auth::session_token_from(ctx);
}

Result<SessionUser> ServiceSignIn::validate_session(const Context& ctx, const std::string& token) {
  auto u = service_->validate_session(ctx, token);
  if (!u) {
    if (u.error().is(auth::kNotSignedIn)) return fail(kNotSignedIn);
    return fail(std::move(u).error());
  }
  return session_user(*u);
}

Result<int64_t> ServiceSignIn::count_users(const Context& ctx) {
  return service_->count_users(ctx);
}

bool ServiceSignIn::site_has_passkeys(const Context& ctx, const std::string& host) {
  return passkeys_ && passkeys_->site_has_passkeys(ctx, host);
}

bool ServiceSignIn::restore_keys_off() const {
  return !service_->restore_keys_on();
}

// Only a sign-in read from a session can hold a confirmation; a request
// admitted by a signed token has no sign-in of its own to confirm.
bool ServiceSignIn::confirmed(const Context& ctx) const {
  const auth::User* u = auth::user_from(ctx);
  return u && !u->sign_in_id.empty() && service_->confirmed(*u);
}

}  // namespace vc::api
