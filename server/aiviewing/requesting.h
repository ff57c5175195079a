// The titles the library lacks that a person may request from a viewing
// feature: who may request them, and one title looked up on TMDB with its
// request state. Ask and Tonight offer them beside the library's titles.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "access/viewer.h"
#include "base/context.h"
#include "base/error.h"
#include "integrations/request_states.h"

namespace vc::db {
class RequestQueries;
}
namespace vc::integrations {
class RequestDesk;
}
namespace vc::tmdb {
class Client;
}

namespace vc::aiviewing {

// Who may request titles the library lacks: the request service, the
// person as it knows them and what they may ask for. Empty (no service,
// both flags false) when they may request nothing.
struct TitleRequester {
  integrations::RequestDesk* service = nullptr;
  const tmdb::Client* tmdb = nullptr;
  integrations::Person person;
  bool movies = false;
  bool shows = false;
  bool any() const { return service != nullptr && (movies || shows); }
};

// The person's requester: empty without a person, a request service or a
// TMDB key, and for a viewer whose limits hold rating bands (the rating of
// a title the library lacks is unknown).
TitleRequester requests_for(const Context& ctx, const std::optional<integrations::Person>& person,
                            const access::Viewer& viewer, integrations::RequestDesk& service,
                            const tmdb::Client* tmdb);

// One title the library lacks, found on TMDB as the person may request it
// (kind "movie", "show" or empty for either; year 0 for any), with its
// request state; none when nothing fits or the viewer may not see it. An
// exact title beats a better-ranked inexact one.
Result<std::optional<integrations::Requestable>> look_up_title(
    const Context& ctx, const db::RequestQueries& q, const TitleRequester& r,
    const access::Viewer& viewer, std::string_view title, int64_t year, std::string_view kind);

}  // namespace vc::aiviewing
