// The one key rule of the playback package's JSON records.
#pragma once

#include "base/json.h"

namespace vc::playback {

// Playback records speak lower camel case.
constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

}  // namespace vc::playback
