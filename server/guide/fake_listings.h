// A fake listings service on 127.0.0.1 for the guide's tests and for trying
// the server by hand: GET /api/xmltv (DeviceAuth, or Email with DeviceIDs;
// else 401) answers a feed from now, gzipped when asked, and its pictures
// live under /pictures/ and /posters/ on the same address. PUT /_fake/mode
// changes how it answers; GET /_fake/requests lists what it received.
// Test support only (target vc_guide_fake).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "httpx/fake_server.h"

namespace vc::guide {

struct FakeListingsOptions {
  int channels = 3;  // 2.1, 5.1 and 7.1, then 10.1, 11.1, …
  int days = 15;
  // Programmes as a real feed lists them (for the benchmarks): news,
  // sport, films and a few dozen series a channel, 30 to 120 minutes each,
  // with 20–40-word descriptions, credits, categories, ratings and episode
  // numbers. Off: one short "Fake Show N" line every half hour, which the
  // tests read.
  bool household = false;
};

// How the feed route answers (PUT /_fake/mode sets the same fields).
struct FakeListingsMode {
  int status = 200;
  std::string retry_after;  // sent with a status that is not 200
  bool plain_gzip = false;  // declares gzip, sends plain XML
  bool oversize = false;    // a body of 32 MiB + 1 byte
  std::string redirect;     // a 302 to this address
  int shift_minutes = 0;    // every programme moved later
};

class FakeListings {
 public:
  static Result<std::unique_ptr<FakeListings>> start(FakeListingsOptions options = {},
                                                     uint16_t port = 0);
  ~FakeListings();

  std::string url() const;  // the base URL (listings and pictures)
  httpx::FakeServer& server() { return *server_; }
  void set_mode(const FakeListingsMode& mode);
  // The feed as it would be served now (uncompressed).
  std::string feed() const;

 private:
  FakeListings(FakeListingsOptions options, std::unique_ptr<httpx::FakeServer> server);
  httpx::FakeReply answer(const httpx::FakeRequest& req) const;

  FakeListingsOptions options_;
  std::unique_ptr<httpx::FakeServer> server_;
  mutable std::mutex mu_;
  FakeListingsMode mode_;  // guarded by mu_
  // The last gzipped feed and what it was made for, so that a large feed
  // asked for again costs its copy only (a benchmark measures the client's
  // memory in the same process).
  struct Gzipped {
    int64_t half = -1;  // the half hour it starts from
    int shift = 0;
    std::string body;
  };
  mutable std::mutex gzipped_mu_;
  mutable Gzipped gzipped_;  // guarded by gzipped_mu_
};

// The gzip form of bytes.
std::string gzip(std::string_view bytes);

}  // namespace vc::guide
