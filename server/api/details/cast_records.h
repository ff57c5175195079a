// The cast token route's reply.
#pragma once

#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "base/time.h"

namespace vc::api {

// The handler names only token, expires_at and urls, so param goes out with its default. Keys are
// camel-cased in the JSON: expires_at is read there as expiresAt.
struct CastToken {
  std::string token;
  Time expires_at;
  std::string param = "access_token";
  std::vector<std::string> urls;
  static constexpr FieldRule api_fields[] = {
      {.member = "token",
       .doc = "Send as Authorization: Bearer to the playback routes, and as ?access_token= on "
              "media URLs."},
      {.member = "expires_at",
       .doc = "Renew before this by calling this route with the cast token."},
      {.member = "param", .doc = "The query parameter name for media URLs, access_token."},
      {.member = "urls",
       .doc = "Addresses a TV may reach this server at, HTTPS first. A receiver uses the first "
              "whose GET /api/server answers with this server's id."},
  };
};
// Boost.Describe sees only the members listed here, so a new one must be added here as well as to
// the struct.
BOOST_DESCRIBE_STRUCT(CastToken, (), (token, expires_at, param, urls))

}  // namespace vc::api
