// The server's own Web Push sender: the VAPID key pair (RFC 8292), the
// checks of what a browser's push subscription gives (the push service's
// address and the keys p256dh and auth), the aes128gcm encryption of one
// message for one browser (RFC 8291 over RFC 8188), the VAPID token, and
// the post to the push service (RFC 8030) with its answer sorted into four
// outcomes. It knows nothing of people, episodes or the database.
//
//   auto keys = TRY(webpush::Keys::make());
//   webpush::Client client(keys, webpush::new_http_client(allow, {}), "mailto:admin@localhost");
//   auto sent = client.send(ctx, message, 24h, "low", endpoint, p256dh, auth);
#pragma once

#include <openssl/types.h>

#include <boost/url/url.hpp>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "httpx/httpx.h"

namespace vc::webpush {

// Every refusal of an address the sender would connect to; tested by
// identity, also through wrapping.
inline const Sentinel kErrNotAllowed{ErrorKind::PermissionDenied,
                                     "address not allowed: not on the internet"};

inline constexpr size_t kRecordSize = 4096;
inline constexpr size_t kHeaderSize = 86;  // salt, record size, key id length, key id
inline constexpr size_t kTagSize = 16;
// The longest message one push carries: one record of at most 4096 bytes.
inline constexpr size_t kMaxMessage = kRecordSize - kHeaderSize - 1 - kTagSize;
inline constexpr size_t kMaxEndpoint = 2048;
inline constexpr Duration kMaxTtl = std::chrono::hours(24 * 28);
inline constexpr Duration kMaxRetryAfter = std::chrono::hours(6);

inline constexpr std::string_view kTooLong = "webpush: message too long for one push";
inline constexpr std::string_view kBadBrowserKey =
    "webpush: the browser's key is not a P-256 public key";
inline constexpr std::string_view kBadSecretSize =
    "webpush: the auth secret and the salt are 16 bytes";
inline constexpr std::string_view kEndpointTooLong = "the push service's address is too long";
inline constexpr std::string_view kEndpointNotHttps =
    "the push service's address must be an https address";
inline constexpr std::string_view kBadP256dh = "p256dh is not a P-256 public key in base64url";
inline constexpr std::string_view kBadAuth = "auth is not a 16-byte secret in base64url";

// base64url without padding.
std::string encode(std::string_view bytes);
// Trims white space at both ends and every trailing "=", then reads
// base64url without padding; "+" and "/" fail.
Result<std::string> decode(std::string_view text);

// The zero bytes that bring n + 1 up to a multiple of 256 within one
// record; -1 when a message of n bytes does not fit.
int64_t pad_for(size_t n);

// The body of one push for the browser's p256dh (65 bytes) and auth (16
// bytes): a fresh ephemeral key and salt, the padding of pad_for.
Result<std::string> encrypt(std::string_view message, std::string_view p256dh,
                            std::string_view auth);
// The deterministic core: the same inputs give the same bytes. ephemeral is
// the 32-byte private scalar of the message's own key.
Result<std::string> encrypt_with(std::string_view message, std::string_view p256dh,
                                 std::string_view auth, std::string_view salt,
                                 std::string_view ephemeral, int64_t pad);

// A push service address: https, a host name, no user information, no
// fragment, at most 2048 bytes; a query is allowed.
Result<boost::urls::url> check_endpoint(std::string_view endpoint);

struct BrowserKeys {
  std::string p256dh;  // 65 bytes, an uncompressed P-256 point
  std::string auth;    // 16 bytes
};
// A subscription's keys as the browser sent them.
Result<BrowserKeys> parse_key(std::string_view p256dh, std::string_view auth);

// The server's VAPID key pair. Immutable once made; copies share the key.
// Its text forms show the public key only.
class Keys {
 public:
  // A new pair from the secure random source.
  static Result<Keys> make();
  // The storage form (base64url of the 32-byte private scalar).
  static Result<Keys> parse(std::string_view stored);

  // The uncompressed public point in base64url, 87 characters: what a
  // browser takes as its application server key.
  const std::string& public_key() const { return public_; }
  // The storage form: a secret, never shown or logged.
  std::string stored() const;
  // The raw 64-byte r‖s ES256 signature of data.
  Result<std::string> sign(std::string_view data) const;

  std::string to_string() const;  // "web push key <public>"
  friend std::ostream& operator<<(std::ostream& os, const Keys& k);

 private:
  Keys(std::shared_ptr<EVP_PKEY> key, std::string pub)
      : key_(std::move(key)), public_(std::move(pub)) {}
  static Result<Keys> of(std::shared_ptr<EVP_PKEY> key);
  std::shared_ptr<EVP_PKEY> key_;
  std::string public_;
};

enum class Outcome { Delivered, Gone, RetryLater, Rejected };
std::string_view outcome_name(Outcome o);

struct Sent {
  Outcome outcome = Outcome::Rejected;
  int status = 0;              // 0 when no answer came
  Duration retry_after{0};     // only for RetryLater when the service named a wait
  std::optional<Error> error;  // failures before or without an answer
};

// May the sender connect to this numeric IP address.
using Allow = std::function<bool(std::string_view ip)>;

struct Tls {
  std::string ca_file;  // empty: the system's roots
};

// The HTTP client of the sender: every connection's address checked by
// allow (kErrNotAllowed otherwise), TLS with tls, 10 s to connect and
// shake hands, 20 s to the answer's headers, 30 s in all, HTTP/2 offered,
// 2 idle connections per host for 90 s, no proxy, no redirects. resolve,
// when given, resolves host names (tests map names to loopback).
std::unique_ptr<httpx::Client> new_http_client(Allow allow, const Tls& tls,
                                               httpx::Resolver resolve = {});

// The class a push service's status falls in.
Outcome classify(int status);

class Client {
 public:
  // subject: the operators' contact URL, the token's "sub".
  Client(Keys keys, std::unique_ptr<httpx::Client> http, std::string subject,
         Clock& clock = system_clock());

  // Encrypts and posts one message.
  Sent send(const Context& ctx, std::string_view message, Duration ttl, std::string_view urgency,
            std::string_view endpoint, std::string_view p256dh, std::string_view auth) const;
  // The VAPID Authorization value for one push service address.
  Result<std::string> authorization(const boost::urls::url& endpoint) const;

  const Keys& keys() const { return keys_; }

 private:
  Keys keys_;
  std::unique_ptr<httpx::Client> http_;
  std::string subject_;
  Clock* clock_;
};

// scheme://host[:port] of an address: the token's audience.
std::string audience(const boost::urls::url& endpoint);

}  // namespace vc::webpush
