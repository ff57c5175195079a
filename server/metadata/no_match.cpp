#include "metadata/no_match.h"

#include <memory>

namespace vc::metadata {
namespace {

Error make(std::string msg, bool no_show, bool not_listed) {
  auto detail = std::make_shared<noMatchError>();
  detail->noShow = no_show;
  detail->unlisted = not_listed;
  return Error(ErrorKind::Invalid, std::move(msg)).with_detail(std::move(detail));
}

}  // namespace

Error noMatch(std::string msg) {
  return make(std::move(msg), false, false);
}
Error noShow(std::string msg) {
  return make(std::move(msg), true, false);
}
Error unlisted(std::string msg) {
  return make(std::move(msg), false, true);
}

const noMatchError* asNoMatch(const Error& err) {
  return err.as<noMatchError>();
}

}  // namespace vc::metadata
