#include "integrations/deleter.h"

#include <algorithm>
#include <memory>

#include "base/path.h"
#include "base/text.h"
#include "library/library.h"

namespace vc::integrations {
namespace {

std::string normal(std::string_view p) {
  std::string s(trim(p));
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? s : path::clean(s, '/');
}

}  // namespace

std::string_view read_access(std::string_view stored) {
  return stored == kEveryone ? kEveryone : kAdmins;
}

Error app_failure(AppFailure::Source source, int status, std::string said) {
  auto detail = std::make_shared<AppFailure>();
  detail->source = source;
  detail->status = status;
  detail->said = said;
  std::string message = said.empty() ? "answered " + std::to_string(status) : std::move(said);
  return Error(ErrorKind::Unavailable, std::move(message)).with_detail(std::move(detail));
}

bool inside(std::string_view path, std::string_view folder) {
  const std::string f = normal(folder);
  if (f.empty()) return false;
  if (f == "/") return true;
  return library::below(f, normal(path)).ok;
}

}  // namespace vc::integrations
