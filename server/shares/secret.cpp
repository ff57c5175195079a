#include "shares/secret.h"

#include <algorithm>

namespace vc::shares {

Secret::~Secret() {
  // The clear text does not stay behind in freed memory.
  std::fill(value_.begin(), value_.end(), '\0');
  asm volatile("" : : "r"(value_.data()) : "memory");
}

boost::json::value vc_to_json(const Secret&) {
  return boost::json::string(kRedacted);
}

Status vc_from_json(const boost::json::value& v, Secret& out) {
  if (!v.is_string()) return fail(Error::invalid("expected a string"));
  out = Secret(std::string(v.get_string()));
  return ok();
}

}  // namespace vc::shares
