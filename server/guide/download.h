// One exchange with the listings service: the request's form, the body's
// limits and gzip, and every outcome as a FetchError whose state drives the
// status the admin sees and the retry schedule.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "httpx/httpx.h"
#include "xmltv/xmltv.h"

namespace vc::guide {

// The listings service's address when the configuration names none.
inline constexpr std::string_view kListingsBaseUrl = "https://api.hdhomerun.com";

inline constexpr int64_t kMaxFeedBody = int64_t{32} << 20;       // as downloaded
inline constexpr int64_t kMaxFeedInflated = int64_t{256} << 20;  // as parsed
inline constexpr Duration kFeedTimeout = std::chrono::seconds(180);
inline constexpr int kFeedRedirects = 9;

// Why a fetch failed, carried as the error's detail: "unavailable",
// "refused" or "failed" here, "no_tuner" and "firmware" from the schedule.
struct FetchError final : ErrorDetail {
  std::string state;
  Duration wait{0};  // the least wait the service asked for (Retry-After)
};

// The error "<state>: <cause>" with its FetchError.
Error fetch_error(std::string_view state, const Error& cause, Duration wait = Duration{0});
// The FetchError an error carries; one without counts as "failed".
FetchError fetch_state(const Error& err);

// The redirect rule of the listings client: the host (and port) of the
// first address only, never from https to http, at most 9 hops.
Status same_host(std::string_view first, std::string_view next, int redirects_made);

// The listings client: 30 s to the reply's head of at most 64 KiB, no
// proxy.
std::unique_ptr<httpx::Client> feed_client();

// Form values in sorted key order, percent-encoded.
std::string encode_query(const std::map<std::string, std::string>& query);

// A downloaded feed as it arrived, gzipped or not, in an unnamed temporary
// file: the body is held on disk, never in memory, and can be read more than
// once.
class FeedBody {
 public:
  FeedBody(io::Fd file, bool declared_gzip) : file_(std::move(file)), gzip_(declared_gzip) {}
  // Pushes the whole body, from its start, through gzip and the inflated
  // limit into parser; parser's finish(). A failure carries its state.
  Result<xmltv::Feed> read(xmltv::Parser& parser) const;

 private:
  io::Fd file_;
  bool gzip_;
};

// GETs base_url + "/api/xmltv?" + query into a FeedBody within the body's
// limit; a failure carries its state.
Result<FeedBody> download_feed(const Context& ctx, httpx::Client& client, std::string_view base_url,
                               Clock& clock, const std::map<std::string, std::string>& query);

// download_feed, then the body read whole into the XMLTV reader.
Result<xmltv::Feed> fetch_feed(const Context& ctx, httpx::Client& client, std::string_view base_url,
                               Clock& clock, const std::map<std::string, std::string>& query,
                               xmltv::Keep keep, Time from, Time to);

}  // namespace vc::guide
