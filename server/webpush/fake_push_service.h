// Test support (target vc_webpush_fake): a browser's side of Web Push and a
// loopback HTTPS push service.
//
// FakeBrowser holds a subscription's keys and opens what the sender
// encrypted for it; read_vapid checks a VAPID Authorization value against
// the key it names. FakePushService listens on 127.0.0.1 over TLS with a
// certificate made when it starts (for "push.test" and 127.0.0.1; its CA is
// written to a file the sender's client is given), records each request
// and answers what the test's handler says. One connection at a time; each
// answer closes its connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "httpx/httpx.h"

namespace vc::webpush {

struct FakeBrowser {
  std::string private_scalar;  // 32 bytes
  std::string p256dh;          // 65 bytes
  std::string auth;            // 16 bytes

  // Fresh keys from the secure random source.
  static FakeBrowser make();
  // base64url texts as a browser sends them.
  std::string p256dh_text() const;
  std::string auth_text() const;
  // The message of a push body made for this browser; checks the header's
  // record size and the delimiter, and gives the padding's length in pad.
  Result<std::string> decrypt(std::string_view body, size_t* pad = nullptr) const;
};

struct VapidToken {
  std::string header_json;  // the token's first part, decoded
  std::string aud;
  int64_t exp = 0;
  std::string sub;
  std::string public_key;  // k=
};
// Reads "vapid t=<jwt>, k=<key>" and checks the ES256 signature with k.
Result<VapidToken> read_vapid(std::string_view authorization);

struct PushRequest {
  std::string method;
  std::string target;
  std::vector<httpx::Header> headers;
  std::string body;
  std::string header(std::string_view name) const;
};

struct PushReply {
  int status = 201;
  std::vector<httpx::Header> headers;
  std::string body;
};

class FakePushService {
 public:
  using Handler = std::function<PushReply(const PushRequest&)>;

  // ca_file: where the certificate is written (PEM). Aborts the test
  // program when it cannot listen or make its certificate.
  explicit FakePushService(std::string ca_file);
  ~FakePushService();
  FakePushService(const FakePushService&) = delete;
  FakePushService& operator=(const FakePushService&) = delete;

  uint16_t port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  // "https://push.test:<port>" followed by path.
  std::string url(std::string_view path) const;

  // Every request is answered by handler (201 without one).
  void answer(Handler handler);
  std::vector<PushRequest> requests() const;
  size_t connections() const { return connections_.load(); }

 private:
  void serve();
  void serve_one(int fd);

  std::string ca_file_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  mutable std::mutex mu_;
  Handler handler_;               // guarded by mu_
  std::vector<PushRequest> log_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace vc::webpush
