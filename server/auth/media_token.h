// The media token as clients receive it: in the media token replies and in
// play decisions made with a session.
#pragma once

#include <string>

#include "base/json.h"
#include "base/time.h"

namespace vc::auth {

// The records of this package that travel as JSON are API records.
constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

struct MediaToken {
  std::string token;  // appended as ?access_token= to media URLs
  Time expires_at;    // whole seconds, UTC: ask for a new token after this
  std::string param;  // always "access_token"
  bool operator==(const MediaToken&) const = default;
};
BOOST_DESCRIBE_STRUCT(MediaToken, (), (token, expires_at, param))

}  // namespace vc::auth
