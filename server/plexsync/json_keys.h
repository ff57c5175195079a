// The one key rule of the Plex sync records: the API sends and takes them
// as they are.
#pragma once

#include "base/json.h"

namespace vc::plexsync {

// Plex sync records speak lower camel case, as the API does.
constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

}  // namespace vc::plexsync
