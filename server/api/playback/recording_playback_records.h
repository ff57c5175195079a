// The records of the recording playback routes: which recording, and the
// playback request or the viewer's progress report.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "api/frame/operation.h"
#include "api/frame/progress_records.h"
#include "playback/decision/records.h"

namespace vc::api {

struct RecordingPlaybackInput {
  std::string id;
  playback::Request body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .max_length = 64, .doc = "The recording's id."}};
};
BOOST_DESCRIBE_STRUCT(RecordingPlaybackInput, (), (id, body))

struct RecordingProgressInput {
  std::string id;
  ProgressInputBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .max_length = 64, .doc = "The recording's id."}};
};
BOOST_DESCRIBE_STRUCT(RecordingProgressInput, (), (id, body))

}  // namespace vc::api
