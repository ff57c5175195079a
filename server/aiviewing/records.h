// What the records of the AI viewing features share: the API's key case
// for the records pages receive (lower camel case).
#pragma once

#include "base/json.h"

namespace vc::aiviewing {

constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

}  // namespace vc::aiviewing
