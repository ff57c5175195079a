// What the AI viewing features still served from the API share: the
// readiness test as the API answers it, and the titles the library lacks
// that a person may request from a feature.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ai/gateway.h"
#include "aiviewing/language.h"
#include "aiviewing/state.h"
#include "aiviewing/text.h"
#include "api/frame/ai_outcome.h"
#include "api/frame/collection_records.h"
#include "base/context.h"
#include "base/error.h"
#include "integrations/deleter.h"

namespace vc::db {
class RequestQueries;
}
namespace vc::integrations {
class RequestDesk;
}
namespace vc::tmdb {
class Client;
}

namespace vc::api {

// aiviewing::ready as the API answers it: nothing when the person may go
// on, else the 403 problem ai-unavailable or the error as it is.
Status ai_ready(const Context& ctx, ai::Gateway& gateway, const AiAsker& who,
                std::string_view feature);

// Who may request titles the library lacks from a viewing feature: the
// request service, the person as it knows them (admin only where admin
// work is allowed for this request) and what they may ask for. Empty (no
// service, both flags false) when they may request nothing.
struct TitleRequester {
  integrations::RequestDesk* service = nullptr;
  const tmdb::Client* tmdb = nullptr;
  integrations::Person person;
  bool movies = false;
  bool shows = false;
  bool any() const { return service != nullptr && (movies || shows); }
};

// The signed-in person's requester: empty without a person, a request
// service or a TMDB key, and for anyone whose limits hold rating bands
// (the rating of a title the library lacks is unknown).
TitleRequester requests_for(const Context& ctx, integrations::RequestDesk& service,
                            const tmdb::Client* tmdb);

// One title the library lacks, found on TMDB as the person may request it
// (kind "movie", "show" or empty for either; year 0 for any), with its
// request state; none when nothing fits or the person may not see it. An
// exact title beats a better-ranked inexact one.
Result<std::optional<Requestable>> look_up_title(const Context& ctx, const db::RequestQueries& q,
                                                 const TitleRequester& r, std::string_view title,
                                                 int64_t year, std::string_view kind);

}  // namespace vc::api
