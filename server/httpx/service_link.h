// How the client of an outside service reaches it: the service's address,
// the HTTP client and the bucket its requests wait on, each the one its
// options give or the service's own default. The outside clients (TMDB,
// MDBList) are made with it.
//
//   constexpr httpx::ServiceDefaults kService{
//       .base_url = kDefaultBaseURL, .rate = 2, .burst = 4, .timeout = std::chrono::seconds(20)};
//   link_(httpx::service_link(std::move(o.base_url), std::move(o.http), std::move(o.limiter),
//                             *clock_, kService))
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/time.h"
#include "httpx/httpx.h"
#include "httpx/token_bucket.h"

namespace vc::httpx {

// What a service's client uses where its options leave a part out.
struct ServiceDefaults {
  std::string_view base_url;
  double rate = 0;  // requests a second
  int burst = 0;
  Duration timeout{};  // of one exchange
};

struct ServiceLink {
  std::string base_url;  // without a trailing "/"
  std::shared_ptr<Client> http;
  std::shared_ptr<TokenBucket> limiter;
};

// An empty base_url, an absent http or limiter takes the default; the
// default bucket starts full and fills on clock.
ServiceLink service_link(std::string base_url, std::shared_ptr<Client> http,
                         std::shared_ptr<TokenBucket> limiter, Clock& clock,
                         const ServiceDefaults& defaults);

}  // namespace vc::httpx
