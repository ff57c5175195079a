// The records of the guide routes. The settings and status are the guide
// service's own records (guide/service.h), sent as they are.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "api/schema.h"
#include "guide/service.h"

namespace vc::api {

// Carries what the guide routes accept: a Body holds the JSON fields, and an Input wraps it, with
// a channel's id beside it. BOOST_DESCRIBE_STRUCT lists the members for reflection, while
// api_fields states the rules for them by name. A renamed member therefore has to change in the
// struct, the describe line and the rule together.
struct LiveTVGuideSettingsBody {
  bool enabled = false;
  bool tmdb = true;
  std::string email;
  static constexpr FieldRule api_fields[] = {
      {.member = "enabled", .doc = "Fetch listings from SiliconDust about once a day."},
      {.member = "tmdb",
       .doc = "Use TMDB pictures and descriptions matched to the same programme, when TMDB is "
              "configured."},
      {.member = "email",
       .optional = true,
       .max_length = 254,
       .doc = "Empty to send DeviceAuth only."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVGuideSettingsBody, (), (enabled, tmdb, email))

struct LiveTVGuideSettingsInput {
  LiveTVGuideSettingsBody body;
};
BOOST_DESCRIBE_STRUCT(LiveTVGuideSettingsInput, (), (body))

struct LiveTVGuideChannelBody {
  bool listings = true;
  static constexpr FieldRule api_fields[] = {
      {.member = "listings", .doc = "Show this channel's listings."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVGuideChannelBody, (), (listings))

struct LiveTVGuideChannelInput {
  // Comes from the path, not from the JSON, which is why it stands outside the body.
  std::string id;
  LiveTVGuideChannelBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .max_length = 64, .doc = "The channel's id."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVGuideChannelInput, (), (id, body))

}  // namespace vc::api
