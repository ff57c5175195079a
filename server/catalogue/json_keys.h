// The one key rule of the catalogue's JSON records (the cards and the grid
// page the API sends as they are).
#pragma once

#include "base/json.h"

namespace vc::catalogue {

// Catalogue records speak lower camel case, as the API does.
constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

}  // namespace vc::catalogue
