#include "auth/service.h"

#include <fmt/format.h>

#include <algorithm>

#include "auth/account_input.h"
#include "auth/throttled.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "netguard/guard.h"

namespace vc::auth {
namespace {

constexpr size_t kTokenBytes = 32;
constexpr size_t kPublicIdBytes = 8;

// Renewal thresholds: a session is written at most once an hour, sooner
// only when it shows up from another known address.
constexpr Duration kRenewAfter = std::chrono::hours(1);
constexpr Duration kRenewOnMoveAfter = std::chrono::seconds(60);

User user_of(const db::User& row) {
  return User{.id = row.id, .name = row.name, .is_admin = row.is_admin == 1};
}

}  // namespace

std::string clip_client_text(std::string_view s, size_t max_bytes) {
  return std::string(truncate_utf8(trim_unicode_space(s), max_bytes));
}

Service::Service(const db::Queries& q, Clock& clock, ServiceOptions options)
    : q_(q),
      clock_(clock),
      ttl_(options.session_ttl > Duration::zero() ? options.session_ttl : std::chrono::hours(720)),
      secure_(options.secure_cookies),
      hash_params_(options.hash_params),
      limit_({.free = 5, .base = std::chrono::seconds(30), .max = std::chrono::minutes(15)}, clock),
      addr_limit_({.free = 20, .base = std::chrono::seconds(30), .max = std::chrono::minutes(15)},
                  clock),
      name_limit_({.free = 50, .window = std::chrono::hours(1)}, clock),
      media_key_(crypto::hex_decode(new_media_key()).value()) {}

void Service::set_device_ttl(Duration ttl) {
  if (ttl <= Duration::zero()) return;
  std::lock_guard lock(ttl_mu_);
  device_ttl_ = ttl;
}

Duration Service::device_ttl() const {
  std::lock_guard lock(ttl_mu_);
  return device_ttl_;
}

Duration Service::ttl_for(std::string_view kind) const {
  return kind == "device" ? device_ttl() : ttl_;
}

Result<User> Service::create_user(const Context& ctx, std::string_view name,
                                  std::string_view password, bool is_admin) {
  std::string clean = TRY(account_name(name));
  // Account creation has no key of its own: only the server-wide bound on
  // concurrent hashes applies. The slot goes back on every way out.
  PasswordSlot slot = TRY(passwords_.admit(ctx, ""));
  std::string hash = TRY(hash_password_with(password, hash_params_));
  auto row = q_.create_user(ctx, clean, hash, is_admin);
  if (!row) {
    if (db::is_unique_violation(row.error()))
      return fail(Error::invalid(fmt::format("a user named {} already exists", quote(clean))));
    return fail(std::move(row).error());
  }
  return user_of(*row);
}

Result<int64_t> Service::count_users(const Context& ctx) {
  return q_.count_users(ctx);
}

Result<bool> Service::setup_required(const Context& ctx) {
  int64_t n = TRY(count_users(ctx));
  return n == 0;
}

Result<SetupResult> Service::setup(const Context& ctx, std::string_view name,
                                   std::string_view password, const Client& client) {
  std::lock_guard lock(setup_mu_);
  if (!TRY(setup_required(ctx))) return fail(kSetupDone);
  User user = TRY(create_user(ctx, name, password, true));
  Grant grant = TRY(create_session(ctx, user.id, client));
  return SetupResult{std::move(user), std::move(grant)};
}

Status Service::throttled(const Context& ctx, std::string_view name) {
  ThrottleKeys k = throttle_keys(ctx, name);
  Duration wait = Duration::zero();
  // Away from home a name locks for everyone at once; at home the owner
  // can still sign in while the internet guesses.
  if (!netguard::from(ctx).first.home) wait = name_limit_.wait(k.name);
  if (!k.name_client.empty()) wait = std::max(wait, limit_.wait(k.name_client));
  wait = std::max(wait, addr_limit_.wait(k.client, k.shared));
  if (wait > Duration::zero()) return fail(throttled_error(wait, ""));
  return ok();
}

Result<db::User> Service::check_password(const Context& ctx, const ThrottleKeys& keys,
                                         std::string_view name, std::string_view password) {
  auto row = q_.get_user_by_name(ctx, trim_unicode_space(name));
  // Only "no such account" is a wrong name: a busy or failing database must
  // not tell people their password is wrong nor count towards a lock-out.
  if (!row && !row.error().is(db::kNoRows)) return fail(std::move(row).error());
  if (row && verify_password(row->password_hash, password)) {
    if (!keys.name_client.empty()) limit_.succeed(keys.name_client);
    return row;
  }
  // An unknown name costs one hash too, so timing does not tell names apart.
  if (!row) (void)verify_password(dummy_hash(), password);
  if (!keys.name_client.empty()) limit_.fail(keys.name_client);
  addr_limit_.fail(keys.client, keys.shared);
  name_limit_.fail(keys.name);
  return fail(kInvalidCredentials);
}

Result<SignInResult> Service::login(const Context& ctx, std::string_view name,
                                    std::string_view password, const Client& client) {
  TRY(throttled(ctx, name));
  ThrottleKeys keys = throttle_keys(ctx, name);
  PasswordSlot slot = TRY(passwords_.admit(ctx, keys.name_client));
  // Another attempt may have failed while this one waited for its slot.
  TRY(throttled(ctx, name));
  db::User checked = TRY(check_password(ctx, keys, name, password));

  std::lock_guard grant(grant_mu_);
  auto now = q_.get_user(ctx, checked.id);
  if (!now) {
    if (now.error().is(db::kNoRows)) return fail(kInvalidCredentials);
    return fail(std::move(now).error());
  }
  // The password changed between the check and here: the one just
  // verified no longer opens the account.
  if (now->password_hash != checked.password_hash) return fail(kInvalidCredentials);
  Grant grant_out = TRY(create_session(ctx, now->id, client));
  return SignInResult{user_of(*now), std::move(grant_out)};
}

Status Service::logout(const Context& ctx, std::string_view token) {
  std::lock_guard grant(grant_mu_);
  TRY(validate_session(ctx, token));
  return q_.delete_session(ctx, crypto::sha256_hex(token));
}

Result<Grant> Service::create_session(const Context& ctx, int64_t user_id, const Client& client) {
  return create_session_on(q_, ctx, user_id, client);
}

Result<Grant> Service::create_session_on(const db::Queries& q, const Context& ctx, int64_t user_id,
                                         const Client& client) {
  Grant g;
  g.kind = client.kind == "device" ? "device" : "browser";
  g.token = crypto::hex_encode(TRY(crypto::random_bytes(kTokenBytes)));
  g.session_id = crypto::hex_encode(TRY(crypto::random_bytes(kPublicIdBytes)));
  g.expires_at = clock_.now().add(ttl_for(g.kind));

  db::CreateSessionParams p;
  p.token_hash = crypto::sha256_hex(g.token);
  p.public_id = g.session_id;
  p.user_id = user_id;
  p.user_agent = clip_client_text(client.user_agent, 200);
  p.expires_at = db::format_time(g.expires_at);
  p.kind = g.kind;
  p.device_key = clip_client_text(client.device_key, 64);
  p.name = clip_client_text(client.name, 64);
  p.product = clip_client_text(client.product, 64);
  p.platform = clip_client_text(client.platform, 32);
  p.version = clip_client_text(client.version, 32);
  p.last_ip = netguard::client_ip(ctx);
  p.model = clip_client_text(client.model, 64);
  TRY(q.create_session(ctx, p));
  return g;
}

Result<db::GetSessionRow> Service::live_session(const Context& ctx, std::string_view token) {
  if (token.empty()) return fail(kNotSignedIn);
  auto row = q_.get_session(ctx, crypto::sha256_hex(token), db::format_time(clock_.now()));
  if (!row && row.error().is(db::kNoRows)) return fail(kNotSignedIn);
  return row;
}

Result<User> Service::validate_session(const Context& ctx, std::string_view token) {
  db::GetSessionRow row = TRY(live_session(ctx, token));
  return User{.id = row.user_id,
              .name = std::move(row.name),
              .is_admin = row.is_admin == 1,
              .sign_in_id = std::move(row.public_id),
              .kind = std::move(row.kind)};
}

Result<Authenticated> Service::authenticate(const Context& ctx, std::string_view token) {
  db::GetSessionRow row = TRY(live_session(ctx, token));
  Time now = clock_.now();
  std::string address = netguard::client_ip(ctx);
  Duration age = now.since(db::parse_time(row.last_seen_at));
  bool moved = !address.empty() && address != row.last_ip;
  Authenticated out;
  if (age > kRenewAfter || (moved && age > kRenewOnMoveAfter)) {
    // A failed write only means the session slides later; the request
    // stays signed in and no cookie is sent again.
    out.renewed =
        q_.touch_session(ctx, db::format_time(now), db::format_time(now.add(ttl_for(row.kind))),
                         address, row.token_hash)
            .has_value();
  }
  out.user = User{.id = row.user_id,
                  .name = std::move(row.name),
                  .is_admin = row.is_admin == 1,
                  .sign_in_id = std::move(row.public_id),
                  .kind = std::move(row.kind)};
  return out;
}

std::string Service::cookie_text(const Context& ctx, std::string_view value,
                                 std::optional<int64_t> max_age) const {
  std::string out = fmt::format("{}={}; Path=/", kSessionCookie, value);
  if (max_age) out += fmt::format("; Max-Age={}", *max_age);
  out += "; HttpOnly";
  if (secure_ || netguard::from(ctx).first.https) out += "; Secure";
  out += "; SameSite=Lax";
  return out;
}

std::string Service::session_cookie(const Context& ctx, std::string_view token) const {
  // Whole seconds, cut; a lifetime under a second sends no Max-Age, so the
  // cookie lasts until the browser closes rather than being cleared at once.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(ttl_).count();
  return cookie_text(ctx, token, secs >= 1 ? std::optional<int64_t>(secs) : std::nullopt);
}

std::string Service::clearing_cookie(const Context& ctx) const {
  return cookie_text(ctx, "", 0);
}

void Service::set_cookie(http::Headers& headers, const Context& ctx, std::string_view token) const {
  headers.add("Set-Cookie", session_cookie(ctx, token));
}

void Service::clear_cookie(http::Headers& headers, const Context& ctx) const {
  headers.add("Set-Cookie", clearing_cookie(ctx));
}

}  // namespace vc::auth
