/*
 * Builds errors of kind Invalid that carry a NoMatchError detail, by whose type as_no_match picks
 * them out, whatever their text.
 */
#include "metadata/no_match.h"

#include <memory>

namespace vc::metadata {
namespace {

// The three callers below set at most one flag, so no_show and unlisted exclude each other.
Error make(std::string msg, bool no_show, bool not_listed) {
  auto detail = std::make_shared<NoMatchError>();
  detail->no_show = no_show;
  detail->unlisted = not_listed;
  return Error(ErrorKind::Invalid, std::move(msg)).with_detail(std::move(detail));
}

}  // namespace

Error no_match(std::string msg) {
  return make(std::move(msg), false, false);
}
Error no_show(std::string msg) {
  return make(std::move(msg), true, false);
}
Error unlisted(std::string msg) {
  return make(std::move(msg), false, true);
}

const NoMatchError* as_no_match(const Error& err) {
  return err.as<NoMatchError>();
}

}  // namespace vc::metadata
