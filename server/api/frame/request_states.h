// The integrations package's request states laid on the API's records of
// titles one may request, for the request's viewer and signed-in person:
// the request routes, a show's seasons, a collection's missing films and
// the AI features share them.
#pragma once

#include <cstdint>
#include <map>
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

RequestState request_view(const integrations::RequestState& r);
// The state's word, local id and newest open request on the title.
void lay_state(Requestable& title, const integrations::TitleState& state);

// A requestable title's state: "available" with its local id when the
// library holds it, else "requested" or "downloading" by its newest open
// request, which it carries either way.
void requestable_state(const Context& ctx, const db::RequestQueries& q,
                       integrations::TitleRequests& service, const integrations::Person& person,
                       Requestable& title);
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
