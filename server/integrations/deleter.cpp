/*
 * Small helpers around a delete: reading the access setting, building the service's errors and
 * testing whether a path lies in a folder.
 */
#include "integrations/deleter.h"

#include <algorithm>
#include <memory>

#include "apps/paths.h"
#include "base/text.h"

namespace vc::integrations {

std::string_view read_access(std::string_view stored) {
  return stored == kEveryone ? kEveryone : kAdmins;
}

Error app_failure(AppFailure::Source source, int status, std::string said) {
  auto detail = std::make_shared<AppFailure>();
  detail->source = source;
  detail->status = status;
  // Copied, not moved, because the message below is still built from said.
  detail->said = said;
  std::string message = said.empty() ? "answered " + std::to_string(status) : std::move(said);
  return Error(ErrorKind::Unavailable, std::move(message)).with_detail(std::move(detail));
}

bool inside(std::string_view path, std::string_view folder) {
  if (trim(folder).empty()) return false;
  // The arguments swap places: apps::inside takes the folder first.
  return apps::inside(folder, path);
}

}  // namespace vc::integrations
