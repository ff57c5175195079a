/*
 * Joins secrets through reveal() into a new Secret, while the text, stream and JSON forms ignore
 * their argument and give the mask, so a Secret written as JSON cannot be restored from it.
 */
#include "tuner/secret.h"

#include <boost/json/string.hpp>

namespace vc::tuner {

Secret join(std::span<const Secret> secrets) {
  std::string out;
  for (const auto& s : secrets) out += s.reveal();
  return Secret(std::move(out));
}

std::string_view to_string(const Secret&) {
  return Secret::kMask;
}

std::ostream& operator<<(std::ostream& out, const Secret&) {
  return out << Secret::kMask;
}

boost::json::value vc_to_json(const Secret&) {
  return boost::json::string(Secret::kMask);
}

Status vc_from_json(const boost::json::value&, Secret&) {
  return fail(ErrorKind::Invalid, "a tuner secret is never read from JSON");
}

}  // namespace vc::tuner
