// The path parameters of the route a request reached ({id} → "12"),
// decoded. Whatever routes the request (the API router) puts them in the
// request's context; handlers below the router read them with path_param.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "http/http.h"

namespace vc::http {

struct PathParams {
  std::vector<std::pair<std::string, std::string>> values;
  std::string_view get(std::string_view name) const;
};
inline const ContextKey<PathParams> kPathParams;

// The parameter of the request's route, "" when absent or outside a router.
std::string_view path_param(const Request& req, std::string_view name);

}  // namespace vc::http
