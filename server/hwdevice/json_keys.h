// The one key rule of the hardware package's JSON records.
#pragma once

#include "base/json.h"

namespace vc::hwdevice {

// Adapter and capabilities records have lower camel case keys, as the
// worker and the capabilities file write them.
constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

}  // namespace vc::hwdevice
