// The inputs of the playback operations; their outputs are the playback
// package's records (the decision, the capabilities).
#pragma once

#include <cstdint>
#include <string>

#include "api/frame/schema.h"
#include "playback/decision/records.h"

namespace vc::api {

struct PlaybackInput {
  int64_t id = 0;
  playback::Request body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "Media file ID."},
  };
};
BOOST_DESCRIBE_STRUCT(PlaybackInput, (), (id, body))

struct SessionIdInput {
  std::string session;
  static constexpr FieldRule api_fields[] = {
      {.member = "session", .in = In::Path, .doc = "Playback session ID."},
  };
};
BOOST_DESCRIBE_STRUCT(SessionIdInput, (), (session))

}  // namespace vc::api
