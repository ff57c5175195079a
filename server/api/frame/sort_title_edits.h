// The edits of the name order: a typed sort title's cleaning and the
// server-wide article switch's change.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vc::events {
class Bus;
}
namespace vc::settings {
class Store;
}
namespace vc::sorting {
class Articles;
}

namespace vc::api {

// A typed sort title: trimmed of Unicode white space; at most 200 code
// points; no control characters. "" means clear. Refusals are 422 problems.
Result<std::string> clean_sort_title(std::string_view typed);

// Changes the article switch (skip: leave articles out). Stores it first,
// then switches; nothing is stored or sent when it is already so.
Status save_sort_skips_articles(const Context& ctx, bool skip, const settings::Store& store,
                                sorting::Articles* articles, events::Bus* bus);

}  // namespace vc::api
