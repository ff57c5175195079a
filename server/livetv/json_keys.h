// The package's JSON key rule: every record of live TV speaks lower camel
// case, as the API shows it.
#pragma once

#include "base/json.h"

namespace vc::livetv {

constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

}  // namespace vc::livetv
