/*
 * Settles each part of a link on its own: a caller's client or bucket is shared as given, while an
 * absent one is built anew.
 */
#include "httpx/service_link.h"

namespace vc::httpx {

ServiceLink service_link(std::string base_url, std::shared_ptr<Client> http,
                         std::shared_ptr<TokenBucket> limiter, Clock& clock,
                         const ServiceDefaults& defaults) {
  ServiceLink out{
      .base_url = base_url.empty() ? std::string(defaults.base_url) : std::move(base_url),
      .http = std::move(http),
      .limiter = std::move(limiter)};
  while (!out.base_url.empty() && out.base_url.back() == '/') out.base_url.pop_back();
  // Links made without a limiter get separate buckets, so their rates add up.
  if (!out.limiter)
    out.limiter = std::make_shared<TokenBucket>(defaults.rate, defaults.burst, clock);
  if (!out.http) {
    ClientOptions ho;
    ho.timeout = defaults.timeout;
    out.http = std::make_shared<Client>(ho);
  }
  return out;
}

}  // namespace vc::httpx
