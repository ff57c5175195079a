/*
 * Looks up a route parameter by exact name; the first match wins, and a missing one gives an empty
 * view.
 */
#include "http/path_params.h"

namespace vc::http {

std::string_view PathParams::get(std::string_view name) const {
  for (const auto& [k, v] : values)
    if (k == name) return v;
  return {};
}

std::string_view path_param(const Request& req, std::string_view name) {
  const PathParams* p = req.context().value(kPathParams);
  return p ? p->get(name) : std::string_view();
}

}  // namespace vc::http
