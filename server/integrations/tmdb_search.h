// The request search of TMDB when no Seerr is connected: its movies and its
// shows, each a round trip of its own, asked side by side and merged most
// popular first, each with what the library and the requests say of it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "integrations/request_states.h"

namespace vc::tmdb {
class Client;
}
namespace vc::db {
class RequestQueries;
}

namespace vc::integrations {

// The movies and shows TMDB finds for query, the most popular first (ties
// keep TMDB's order, movies before shows), at most limit of them, each
// with its state for the person (requestable_state). One search that
// fails leaves the other's titles; both failing is the movies' error.
Result<std::vector<Requestable>> search_tmdb(const Context& ctx, const tmdb::Client& tmdb,
                                             const db::RequestQueries& q, TitleRequests& requests,
                                             const Person& person, std::string_view query,
                                             size_t limit);

}  // namespace vc::integrations
