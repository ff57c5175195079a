// The integrations package's request states for the request's viewer and
// signed-in person: the request routes, a show's seasons and a
// collection's missing films share them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "api/frame/collection_records.h"
#include "api/frame/title_records.h"
#include "base/context.h"
#include "base/error.h"
#include "integrations/request_states.h"

namespace vc::db {
class RequestQueries;
}

namespace vc::api {

// The signed-in person as the requests know them (admin only where admin
// work is allowed for this request); none without one.
std::optional<integrations::Person> request_person(const Context& ctx);

// The library's part alone: "available" and the local id when it holds the
// title; else the title is left as it was.
void library_state(const Context& ctx, const db::RequestQueries& q, Requestable& title);
// A show's seasons mapped to the newest request naming each that is not
// yet available; empty without a signed-in person.
std::map<int64_t, RequestState> season_requests(const Context& ctx,
                                                integrations::TitleRequests& requests,
                                                int64_t show_tmdb_id);
// A collection's missing films with their request states: "requested" or
// "downloading" by their newest open request.
void collection_requests(const Context& ctx, integrations::TitleRequests& requests,
                         std::vector<Requestable>& items);

// The titles the request's viewer may see, each pointing at a copy they
// may see; unchanged without a viewer. At most two statements a list.
Result<std::vector<Requestable>> requestables_for_viewer(const Context& ctx,
                                                         const db::RequestQueries& q,
                                                         std::vector<Requestable> items);
Result<std::vector<integrations::Request>> requests_for_viewer(
    const Context& ctx, const db::RequestQueries& q, std::vector<integrations::Request> items);

}  // namespace vc::api
