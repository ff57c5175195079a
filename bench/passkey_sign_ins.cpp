// The driver of bench/passkey_sign_ins.sh: against a running server that
// trusts 127.0.0.1 as a proxy, it adds a passkey to the owner's account at
// https://media.example.org (through the proxy headers), then signs in with
// it from many addresses over 8 connections for the given seconds, and
// prints the sign-ins per second and the answers of 500 or above.
//   vc_passkey_sign_ins URL PASSWORD SECONDS
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "crypto/crypto.h"
#include "httpx/httpx.h"
#include "must.h"
#include "passkey/soft_authenticator.h"

namespace {

using vc::passkey::testing::SoftAuthenticator;
// This must agree with the Host and Origin headers that Caller sends, since the authenticator
// builds its replies for this site.
const vc::passkey::Site kSite{.id = "media.example.org", .origin = "https://media.example.org"};

// The last part runs from 1 to 254, so 0 and 255 never occur. That leaves 256 × 256 × 254
// addresses, about 16.6 million, and repeats are rare in a short run.
std::string random_ip(std::mt19937& rng) {
  return "10." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
         std::to_string(1 + rng() % 254);
}

// Holds the client by reference, so the client must outlive it. The owner and all eight threads
// send through the same one.
struct Caller {
  vc::httpx::Client& client;
  std::string url;
  std::string cookie;
  vc::Result<vc::httpx::Response> post(const std::string& path, const std::string& body,
                                       const std::string& ip) {
    vc::httpx::Request r{.method = "POST", .url = url + path, .body = body};
    r.headers = {{"Host", "media.example.org"},
                 {"Origin", kSite.origin},
                 {"X-Forwarded-For", ip},
                 {"X-Forwarded-Proto", "https"},
                 {"Content-Type", "application/json"}};
    // An empty cookie sends no Cookie header at all, which is how the threads below stay signed
    // out.
    if (!cookie.empty()) r.headers.push_back({"Cookie", cookie});
    return client.send(vc::Context(), r);
  }
};

// The ceremony from the options is sent back with the answer to it. The credential must already be
// JSON text, because it is inserted without quotes or escaping.
std::string reply(const vc::json::value& options, const std::string& credential) {
  return R"({"ceremony":")" + std::string(options.at("ceremony").as_string()) +
         R"(","credential":)" + credential + "}";
}

// Rebuilds from the public options what the authenticator needs. Only the challenge is set,
// decoded from base64url without padding, and the other fields keep their defaults.
vc::passkey::SessionData session_of(const vc::json::value& options) {
  return {.challenge = vc::bench::must(
              vc::crypto::base64url_decode(options.at("publicKey").at("challenge").as_string(),
                                           vc::crypto::Padding::Unpadded),
              "read the challenge")};
}

int fail_with(const char* what, const vc::Result<vc::httpx::Response>& r) {
  // The temporary strings live until fprintf returns because everything is one expression. Keeping
  // the pointer from c_str() in a variable first would leave it dangling.
  std::fprintf(
      stderr, "passkey_sign_ins: %s: %s\n", what,
      r ? (std::to_string(r->status) + " " + r->body).c_str() : r.error().message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The exit code is 2 for wrong usage and 1 for a failed setup step. After the timed part it is
  // 0, whatever the counters say.
  if (argc != 4) {
    std::fprintf(stderr, "usage: vc_passkey_sign_ins URL PASSWORD SECONDS\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string password = argv[2];
  const int seconds = std::stoi(argv[3]);
  vc::httpx::Client client;
  Caller owner{client, url, ""};
  // Serializing adds the quotes and escapes, so the bodies below insert the result as it is: a"b
  // becomes "a\"b".
  const std::string pw = vc::json::serialize(vc::json::value(password));
  auto in = owner.post("/api/auth/login", R"({"name":"owner","password":)" + pw + "}", "10.0.0.1");
  if (!in || in->status != 200) return fail_with("sign in", in);
  std::string cookie = in->header("Set-Cookie");
  // Keeps only the name and value: "sid=abc; Path=/" becomes "sid=abc". Without a semicolon, find
  // gives npos and the whole string stays. The owner's later calls all send it.
  owner.cookie = cookie.substr(0, cookie.find(';'));
  auto confirmed = owner.post("/api/auth/confirm", R"({"password":)" + pw + "}", "10.0.0.1");
  if (!confirmed || confirmed->status != 204) return fail_with("confirm", confirmed);
  auto add_opts = owner.post("/api/auth/passkeys/options", "", "10.0.0.1");
  if (!add_opts || add_opts->status != 200) return fail_with("add options", add_opts);
  vc::json::value add_json =
      vc::bench::must(vc::json::parse(add_opts->body), "read the pairing options");
  SoftAuthenticator auth(-7);
  auto added = owner.post(
      "/api/auth/passkeys",
      reply(add_json, auth.encode(auth.registration(kSite, session_of(add_json)))), "10.0.0.1");
  if (!added || added->status != 201) return fail_with("add", added);
  // The user id from the pairing options. The sign-in options are asked for without naming an
  // account, so each assertion carries this handle.
  const std::string handle = vc::bench::must(
      vc::crypto::base64url_decode(add_json.at("publicKey").at("user").at("id").as_string(),
                                   vc::crypto::Padding::Unpadded),
      "read the handle");

  std::atomic<long> done{0}, server_errors{0}, refused{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  // The thread's number is captured by value because the loop goes on changing t. The rest is
  // captured by reference and stays alive until the joins below.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Fixed seeds, 1 for the first thread and 7920 for the second, give each thread its own
      // addresses, the same on every run.
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      Caller anyone{client, url, ""};
      // The deadline is tested only between sign-ins, so one begun before it is finished and
      // counted.
      while (std::chrono::steady_clock::now() < end) {
        // One address serves both requests of a sign-in, and the next sign-in draws a new one.
        std::string ip = random_ip(rng);
        auto o = anyone.post("/api/auth/passkey/options", "", ip);
        // A request that got no answer is counted together with the answers of 500 or above.
        if (!o || o->status >= 500) {
          ++server_errors;
          continue;
        }
        if (o->status != 200) {
          ++refused;
          continue;
        }
        vc::json::value oj = vc::bench::must(vc::json::parse(o->body), "read the sign-in options");
        auto as = auth.assertion(kSite, session_of(oj), handle);
        auto s = anyone.post("/api/auth/passkey/login", reply(oj, auth.encode(as)), ip);
        // Each round adds to exactly one counter, and only a login answered with 200 counts as
        // done.
        if (!s || s->status >= 500)
          ++server_errors;
        else if (s->status == 200)
          ++done;
        else
          ++refused;
      }
    });
  // The counters are final only after every thread has ended.
  for (auto& th : threads) th.join();
  std::printf(
      "passkey sign-ins: %.0f per second over 8 connections, %ld refused, %ld answers of 500 or "
      "above\n",
      static_cast<double>(done) / seconds, refused.load(), server_errors.load());
  return 0;
}
