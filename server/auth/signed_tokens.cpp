/*
 * Issues, checks and renews the signed tokens. Issuing goes through issue_for_session, which
 * authenticates the session and hashes its token, and then issue_signed, which puts an expiry in
 * front and signs the lot. Checking runs the other way: verify_signed judges the text from the key
 * and the clock alone, and only a payload it accepts goes on to signed_session_user, which looks
 * the session up in the database. Both directions depend on media_key_, so changing it makes every
 * token signed under the old key fail.
 */
#include "auth/signed_tokens.h"

#include <cstdint>
#include <cstdlib>

#include "auth/media_token.h"
#include "auth/service.h"
#include "crypto/crypto.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"

namespace vc::auth {
namespace {

constexpr size_t kExpiryBytes = 8;
constexpr size_t kDigestBytes = 32;
constexpr size_t kTagBytes = 16;
constexpr size_t kMediaKeyBytes = 32;

void put_int64_be(std::string& out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  // The highest byte goes out first: the value 1 becomes seven zero bytes and then 0x01.
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(u >> shift & 0xff);
}

// Reads the first 8 bytes without checking the length, so the caller must have done that;
// verify_signed does so with its size test.
int64_t get_int64_be(std::string_view b) {
  uint64_t u = 0;
  // The cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise be
  // sign-extended and set all the higher bits of u.
  for (size_t i = 0; i < kExpiryBytes; ++i) u = u << 8 | static_cast<uint8_t>(b[i]);
  return static_cast<int64_t>(u);
}

}  // namespace

std::string new_media_key() {
  auto bytes = crypto::random_bytes(kMediaKeyBytes);
  if (!bytes) std::abort();
  return crypto::hex_encode(*bytes);
}

bool is_cast_token(std::string_view text) {
  return text.starts_with(kCastTokenPrefix);
}

bool is_offline_token(std::string_view text) {
  return text.starts_with(kOfflineTokenPrefix);
}

Status Service::set_media_key(std::string_view hex) {
  auto key = crypto::hex_decode(hex);
  // The length is counted after decoding, so 32 hex digits make the 16-byte minimum. The member is
  // assigned only after this test, and a refused key leaves the current one in use.
  if (!key || key->size() < kMinMediaKeyBytes) return fail(kBadMediaKey);
  media_key_ = std::move(*key);
  return ok();
}

// Issuing and checking both call this, so the two always build the signed bytes alike. The prefix
// is part of those bytes but not of the payload, which is why it has to be passed in separately.
std::string Service::sign_as(std::string_view prefix, std::string_view payload) const {
  std::string data;
  data.reserve(prefix.size() + payload.size());
  data.append(prefix).append(payload);
  return crypto::hmac_sha256(media_key_, data).substr(0, kTagBytes);
}

SignedToken Service::issue_signed(std::string_view prefix, Duration life,
                                  std::string_view data) const {
  // Whole seconds, cut down: the client is told exactly the second the
  // token stops working.
  const int64_t expiry = clock_.now().add(life).unix();
  std::string payload;
  payload.reserve(kExpiryBytes + data.size());
  put_int64_be(payload, expiry);
  payload.append(data);
  std::string token(prefix);
  token += crypto::base64url_encode(payload, crypto::Padding::Unpadded);
  token += '.';
  token += crypto::base64url_encode(sign_as(prefix, payload), crypto::Padding::Unpadded);
  // The time returned is rebuilt from the same whole second that was signed, not from the clock's
  // finer value.
  return SignedToken{std::move(token), Time::from_unix(expiry)};
}

std::optional<std::string> Service::verify_signed(std::string_view prefix, std::string_view token,
                                                  size_t min_record, size_t max_record) const {
  if (!token.starts_with(prefix)) return std::nullopt;
  // The prefixes themselves end in a dot, so the search for the separator has to start behind
  // them.
  std::string_view rest = token.substr(prefix.size());
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Strict unpadded decoding: one text per token, so "=" or a second "."
  // never slips through.
  auto payload = crypto::base64url_decode(rest.substr(0, dot), crypto::Padding::Unpadded);
  auto tag = crypto::base64url_decode(rest.substr(dot + 1), crypto::Padding::Unpadded);
  if (!payload || !tag) return std::nullopt;
  const size_t fixed = kExpiryBytes + kDigestBytes;
  // With bounds of 0 and 0 the payload must be exactly 40 bytes; an offline token with bounds of 1
  // and 64 may have 41 to 104. Later fixed-offset reads of the expiry, the digest and the record
  // rely on this.
  if (payload->size() < fixed + min_record || payload->size() > fixed + max_record)
    return std::nullopt;
  // The expiry is believed only after the tag has matched, so this comparison comes before the
  // clock test.
  if (!crypto::constant_time_equal(sign_as(prefix, *payload), *tag)) return std::nullopt;
  // The expiry second itself is already too late.
  if (!(clock_.now() < Time::from_unix(get_int64_be(*payload)))) return std::nullopt;
  return std::move(*payload);
}

Result<User> Service::signed_session_user(const Context& ctx, std::string_view payload,
                                          const Sentinel& missing) {
  // Expects a payload that passed verify_signed. The token carries the digest as raw bytes, while
  // the session lookup takes it as hex.
  const std::string hash = crypto::hex_encode(payload.substr(kExpiryBytes, kDigestBytes));
  auto row = q_.get<db::UserQueries>().get_session(ctx, hash, db::format_time(clock_.now()));
  if (!row) {
    // Only a missing row turns into the caller's sentinel. Other database errors pass through
    // unchanged, so a failing read is not reported as a bad token.
    if (row.error().is(db::kNoRows)) return fail(missing);
    return fail(std::move(row).error());
  }
  return User{.id = row->user_id,
              .name = std::move(row->name),
              .is_admin = row->is_admin == 1,
              .sign_in_id = std::move(row->public_id),
              .kind = std::move(row->kind)};
}

Result<SignedToken> Service::issue_for_session(const Context& ctx, std::string_view session_token,
                                               std::string_view prefix, Duration life,
                                               std::string_view record) {
  // The user is not needed here; the call stands for its error, which ends the issue before
  // anything is signed.
  TRY(authenticate(ctx, session_token));
  std::string data = crypto::sha256(session_token);
  data.append(record);
  return issue_signed(prefix, life, data);
}

Result<SignedToken> Service::issue_media_token(const Context& ctx, std::string_view session_token) {
  return issue_for_session(ctx, session_token, kMediaTokenPrefix, kMediaTokenLife, "");
}

Result<MediaToken> Service::media_token_for(const Context& ctx, std::string_view session_token) {
  SignedToken t = TRY(issue_media_token(ctx, session_token));
  return MediaToken{
      .token = std::move(t.token), .expires_at = t.expires_at.utc(), .param = "access_token"};
}

Result<SignedToken> Service::issue_cast_token(const Context& ctx, std::string_view session_token) {
  return issue_for_session(ctx, session_token, kCastTokenPrefix, kCastTokenLife, "");
}

// Needs no session token: the digest is carried over from the old payload and gets a new expiry.
// The old token keeps working until its own expiry, and renewal can be repeated for as long as the
// session is found.
Result<SignedToken> Service::renew_cast_token(const Context& ctx, std::string_view cast_token) {
  auto payload = verify_signed(kCastTokenPrefix, cast_token, 0, 0);
  if (!payload) return fail(kBadCastToken);
  TRY(signed_session_user(ctx, *payload, kBadCastToken));
  return issue_signed(kCastTokenPrefix, kCastTokenLife, payload->substr(kExpiryBytes));
}

Result<SignedToken> Service::issue_offline_token(const Context& ctx, std::string_view session_token,
                                                 std::string_view record) {
  // Matches the bounds authenticate_offline passes to verify_signed, so a record accepted here can
  // also be read back.
  if (record.empty() || record.size() > kMaxOfflineRecordBytes) return fail(kBadOfflineRecord);
  return issue_for_session(ctx, session_token, kOfflineTokenPrefix, kOfflineTokenLife, record);
}

Result<User> Service::authenticate_media(const Context& ctx, std::string_view token) {
  auto payload = verify_signed(kMediaTokenPrefix, token, 0, 0);
  if (!payload) return fail(kBadMediaToken);
  return signed_session_user(ctx, *payload, kBadMediaToken);
}

Result<User> Service::authenticate_cast(const Context& ctx, std::string_view token) {
  auto payload = verify_signed(kCastTokenPrefix, token, 0, 0);
  if (!payload) return fail(kBadCastToken);
  return signed_session_user(ctx, *payload, kBadCastToken);
}

Result<OfflineSignIn> Service::authenticate_offline(const Context& ctx, std::string_view token) {
  auto payload = verify_signed(kOfflineTokenPrefix, token, 1, kMaxOfflineRecordBytes);
  if (!payload) return fail(kBadOfflineToken);
  User user = TRY(signed_session_user(ctx, *payload, kBadOfflineToken));
  // Whatever follows the first 40 bytes is the record; the lower bound of 1 above means it is not
  // empty.
  return OfflineSignIn{.record = payload->substr(kExpiryBytes + kDigestBytes),
                       .user = std::move(user)};
}

}  // namespace vc::auth
