/*
 * Plays the two far ends of web push for tests: a browser that opens encrypted bodies, and a push
 * service that accepts requests over TLS on the loopback address. The service makes a self-signed
 * certificate, writes it to a file for clients to trust, and serves connections one after another
 * on its own thread. Requests go into a log and are answered by a handler that the test can set;
 * log and handler share one mutex with the test's thread. A test can pass a logged body to the
 * browser's decrypt and the Authorization header to read_vapid.
 */
#include "webpush/fake_push_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "webpush/pkey.h"
#include "webpush/webpush.h"

namespace vc::webpush {
namespace {

// Ends the test program at once, since a constructor has no result through which to report a
// failed setup.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fake push service: %s\n", what);
  std::abort();
}

// A separate copy of the derivation step, so opening a body doesn't run the sender's function. It
// yields one HMAC block, so n may be at most 32.
std::string expand(std::string_view prk, std::string_view info, size_t n) {
  std::string in(info);
  in.push_back('\x01');
  return crypto::hmac_sha256(prk, in).substr(0, n);
}

// A P-256 shared secret is 32 bytes, so the buffer has that size from the start and no call is
// spent on asking for the length.
Result<std::string> agree(EVP_PKEY* own, EVP_PKEY* peer) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> c(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  size_t len = 32;
  std::string out(32, '\0');
  if (!c || EVP_PKEY_derive_init(c.get()) != 1 || EVP_PKEY_derive_set_peer(c.get(), peer) != 1 ||
      EVP_PKEY_derive(c.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
    return fail(Error::internal("key agreement failed"));
  out.resize(len);
  return out;
}

}  // namespace

// A new key pair and a 16-byte auth secret, all held as raw bytes; the _text methods give the
// base64url form found in a subscription.
FakeBrowser FakeBrowser::make() {
  auto key = new_private_key();
  if (!key) die("make a browser key");
  FakeBrowser b;
  b.private_scalar = webpush::private_scalar(key->get()).value_or("");
  b.p256dh = public_point(key->get()).value_or("");
  b.auth = crypto::random_bytes(16).value_or("");
  return b;
}

std::string FakeBrowser::p256dh_text() const {
  return encode(p256dh);
}
std::string FakeBrowser::auth_text() const {
  return encode(auth);
}

// Undoes encrypt(): reads the header, derives the same key and nonce from the browser's private
// key, opens the record and strips the padding. pad may be null; otherwise it receives the number
// of padding zeros.
Result<std::string> FakeBrowser::decrypt(std::string_view body, size_t* pad) const {
  // The least that can be valid is a header, a tag and the delimiter byte. The fixed offsets and
  // the subtraction of the tag size below depend on this check.
  if (body.size() < kHeaderSize + kTagSize + 1) return fail(Error::invalid("body too short"));
  const std::string_view salt = body.substr(0, 16);
  const auto* u = reinterpret_cast<const unsigned char*>(body.data());
  const uint32_t rs =
      (uint32_t{u[16]} << 24) | (uint32_t{u[17]} << 16) | (uint32_t{u[18]} << 8) | uint32_t{u[19]};
  if (rs != kRecordSize) return fail(Error::invalid("record size is not 4096"));
  // The header is 16 bytes of salt, 4 of record size, 1 of key length and 65 of the sender's
  // public key, so the ciphertext starts at byte 86.
  if (u[20] != 65) return fail(Error::invalid("key id is not 65 bytes"));
  const std::string_view sender = body.substr(21, 65);
  auto own = TRY(private_key_of(this->private_scalar));
  auto peer = TRY(public_key_of(sender));
  const std::string secret = TRY(agree(own.get(), peer.get()));
  std::string info = "WebPush: info";
  info.push_back('\0');
  // The browser's own key comes first here as well; both sides have to hash the same string.
  info.append(p256dh);
  info.append(sender);
  const std::string ikm = expand(crypto::hmac_sha256(auth, secret), info, 32);
  const std::string prk = crypto::hmac_sha256(salt, ikm);
  const std::string cek = expand(prk, std::string_view("Content-Encoding: aes128gcm\0", 28), 16);
  const std::string nonce = expand(prk, std::string_view("Content-Encoding: nonce\0", 24), 12);

  const std::string_view sealed = body.substr(kHeaderSize);
  const std::string_view ct = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  std::string plain(ct.size(), '\0');
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(plain.data());
  if (!c ||
      EVP_DecryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(cek.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_DecryptUpdate(c.get(), o, &len, reinterpret_cast<const unsigned char*>(ct.data()),
                        static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(c.get(), o + len, &fin) != 1)
    return fail(Error::invalid("the body does not open"));
  // Searches from the back past the zeros. For "hi", 02, 00, 00, 00 the last other byte is at
  // index 2, so pad is 6 - 2 - 1 = 3 and the text is cut to 2 bytes. A record of zeros alone has
  // no such byte and is refused.
  size_t end = plain.find_last_not_of('\0');
  if (end == std::string::npos || plain[end] != '\x02')
    return fail(Error::invalid("no last-record delimiter"));
  if (pad) *pad = plain.size() - end - 1;
  plain.resize(end);
  return plain;
}

// Splits "vapid t=<token>, k=<key>", checks the signature against the key in k= and returns the
// claims. The spelling, down to the space after the comma, must match. The values of aud and exp
// are left for the caller to compare.
Result<VapidToken> read_vapid(std::string_view authorization) {
  constexpr std::string_view kStart = "vapid t=";
  constexpr std::string_view kKey = ", k=";
  if (!authorization.starts_with(kStart)) return fail(Error::invalid("not a vapid value"));
  auto k = authorization.find(kKey);
  if (k == std::string_view::npos) return fail(Error::invalid("no k="));
  const std::string_view jwt = authorization.substr(kStart.size(), k - kStart.size());
  VapidToken t;
  t.public_key = std::string(authorization.substr(k + kKey.size()));
  auto dot1 = jwt.find('.');
  auto dot2 = jwt.rfind('.');
  // Equal positions mean there is a single dot, and a token needs two.
  if (dot1 == std::string_view::npos || dot1 == dot2) return fail(Error::invalid("not a JWT"));
  t.header_json = TRY(crypto::base64url_decode(jwt.substr(0, dot1), crypto::Padding::Unpadded));
  const std::string claims = TRY(
      crypto::base64url_decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1), crypto::Padding::Unpadded));
  const std::string sig =
      TRY(crypto::base64url_decode(jwt.substr(dot2 + 1), crypto::Padding::Unpadded));
  // The token carries r and s as two plain 32-byte numbers, while OpenSSL verifies the DER form,
  // so the signature is rebuilt below.
  if (sig.size() != 64) return fail(Error::invalid("signature is not 64 bytes"));
  const std::string point = TRY(crypto::base64url_decode(t.public_key, crypto::Padding::Unpadded));
  auto pub = TRY(public_key_of(point));

  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr);
  // On success ECDSA_SIG_set0 takes over r and s, which are then freed along with es. That is why
  // they are freed by hand in the failure branch alone; BN_free accepts null.
  if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return fail(Error::internal("read the signature"));
  }
  // Starting from a null pointer, i2d_ECDSA_SIG allocates the buffer itself, hence the
  // OPENSSL_free once it has been used.
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(es.get(), &der);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // What was signed is the encoded text up to the second dot, not the decoded JSON.
  const std::string_view input = jwt.substr(0, dot2);
  bool good =
      der_len > 0 && md &&
      EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pub.get()) == 1 &&
      EVP_DigestVerify(md.get(), der, static_cast<size_t>(der_len),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  OPENSSL_free(der);
  if (!good) return fail(Error::invalid("the signature does not verify"));

  auto v = TRY(json::parse(claims));
  if (!v.is_object()) return fail(Error::invalid("claims are not an object"));
  const auto& o = v.as_object();
  // The JSON object keeps its members in the order of the text, so this comparison catches an
  // extra claim, a missing one and a changed order.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  if (keys != std::vector<std::string>{"aud", "exp", "sub"})
    return fail(Error::invalid("claims are not aud, exp, sub in that order"));
  if (!o.at("aud").is_string() || !o.at("exp").is_int64() || !o.at("sub").is_string())
    return fail(Error::invalid("claims of the wrong types"));
  t.aud = std::string(o.at("aud").as_string());
  t.exp = o.at("exp").as_int64();
  t.sub = std::string(o.at("sub").as_string());
  return t;
}

// The first header of that name, whatever its case. An absent header and an empty one both give an
// empty string.
std::string PushRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals_ascii(h.name, name)) return h.value;
  return {};
}

// The order matters: the certificate is on disk and the socket is listening before the thread
// starts, because serve() uses the socket and the TLS context at once. When the constructor
// returns, a client can load the file and connect.
FakePushService::FakePushService(std::string ca_file) : ca_file_(std::move(ca_file)) {
  // A client that gives up mid-handshake must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  if (!key || !cert) die("make a key");
  // The field counts from zero, so 2 stands for X.509 version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago, so a small difference between clocks does no harm, and for a day from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("push.test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // The alternative names let a client verify both push.test and 127.0.0.1. CA:TRUE lets the same
  // certificate serve as the trust root in ca_file_.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:push.test,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) die("add an extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (X509_sign(cert, key, EVP_sha256()) == 0) die("sign the certificate");
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  if (!f || PEM_write_X509(f, cert) != 1) die("write the certificate");
  std::fclose(f);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
    die("set up TLS");
  // The TLS context holds its own references to certificate and key, so these two can be released.
  X509_free(cert);
  EVP_PKEY_free(key);
  ssl_ctx_ = ctx;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at 0, so the system picks a free one and test programs can run side by side;
  // getsockname then tells which it was.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("listen");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The thread is joined before the socket and TLS context go, since it uses both. An idle loop sees
// the flag within 50 ms; a connection in progress is finished first.
FakePushService::~FakePushService() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

// Names push.test and not an address, so the client has to direct that name to the loopback
// address itself.
std::string FakePushService::url(std::string_view path) const {
  return "https://push.test:" + std::to_string(port_) + std::string(path);
}

// Takes effect from the next request that is logged; one already past that point keeps the handler
// it picked up.
void FakePushService::answer(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<PushRequest> FakePushService::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

void FakePushService::serve() {
  while (!stopping_) {
    pollfd p{.fd = listen_fd_, .events = POLLIN, .revents = 0};
    // Waits at most 50 ms at a time so that stopping_ is looked at regularly even when nobody
    // connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the handshake, so a client that rejects the certificate is included although
    // no request of its appears in the log.
    ++connections_;
    serve_one(fd);
    ::close(fd);
  }
}

// Handles one request on one connection. A client that breaks off during the handshake, the header
// or the body gets no answer and leaves no entry in the log.
void FakePushService::serve_one(int fd) {
  // Limits the wait of a single read to 5 seconds, so a silent client can't hold up the one
  // serving thread for good.
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(static_cast<SSL_CTX*>(ssl_ctx_)), SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
  std::string in;
  char buf[4096];
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
    // Searches the whole text again, because the blank line may be split between two reads.
    head_end = in.find("\r\n\r\n");
  }
  PushRequest req;
  auto lines = split(std::string_view(in).substr(0, head_end), '\n');
  if (lines.empty()) return;
  auto first = split(trim(lines[0]), ' ');
  if (first.size() < 2) return;
  req.method = std::string(first[0]);
  req.target = std::string(first[1]);
  size_t content_length = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    // The lines were split at '\n'; trim takes off the '\r' that is left.
    std::string_view line = trim(lines[i]);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    httpx::Header h{std::string(trim(line.substr(0, colon))),
                    std::string(trim(line.substr(colon + 1)))};
    if (iequals_ascii(h.name, "Content-Length"))
      content_length = static_cast<size_t>(parse_int(h.value).value_or(0));
    req.headers.push_back(std::move(h));
  }
  // The last read may have brought the start of the body along; the 4 skips the blank line itself,
  // and the loop fetches what is missing.
  req.body = in.substr(head_end + 4);
  while (req.body.size() < content_length) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) return;
    req.body.append(buf, static_cast<size_t>(n));
  }
  Handler h;
  {
    std::lock_guard lock(mu_);
    // Logged before the answer is sent, so a client that has its reply can count on finding the
    // request in requests().
    log_.push_back(req);
    h = handler_;
  }
  // The handler is a copy and runs without the lock, so it may itself call requests() or answer().
  // With no handler set, the default reply goes out.
  PushReply reply = h ? h(req) : PushReply{};
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Answer\r\n";
  for (const auto& hd : reply.headers) out += hd.name + ": " + hd.value + "\r\n";
  // Announces the close, as the connection ends after this one reply.
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += reply.body;
  SSL_write(ssl.get(), out.data(), static_cast<int>(out.size()));
  SSL_shutdown(ssl.get());
}

}  // namespace vc::webpush
