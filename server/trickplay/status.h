// The records the generator answers the API with: its status and the
// payload of "trickplay.ready".
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace vc::trickplay {

constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// The payload of "trickplay.ready".
struct Ready {
  int64_t file_id = 0;
};
BOOST_DESCRIBE_STRUCT(Ready, (), (file_id))

// The file being made.
struct Current {
  int64_t file_id = 0;
  std::string title;  // the movie's or episode's title, else the file's name
  std::string show_title;
  int64_t season_number = 0;
  int64_t episode_number = 0;
  int64_t sheet = 0;  // from 1
  int64_t sheets = 0;
  static constexpr json::FieldOption json_options[] = {
      {"show_title", json::kOmitEmpty},
      {"season_number", json::kOmitEmpty},
      {"episode_number", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(Current, (),
                      (file_id, title, show_title, season_number, episode_number, sheet, sheets))

// How far the job has got.
struct TrickplayStatus {
  bool enabled = false;
  int64_t files = 0;  // present, with video, a minute long or more
  int64_t done = 0;
  int64_t failed = 0;
  int64_t pending = 0;
  int64_t bytes = 0;  // on disk
  bool running = false;
  std::string paused;      // "", "playing" or "lowDisk"
  int64_t free_bytes = 0;  // while paused for low disk
  std::optional<Current> current;
  static constexpr json::FieldOption json_options[] = {
      {"paused", json::kOmitEmpty},
      {"free_bytes", json::kOmitEmpty},
      {"current", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(TrickplayStatus, (),
                      (enabled, files, done, failed, pending, bytes, running, paused, free_bytes,
                       current))

}  // namespace vc::trickplay
