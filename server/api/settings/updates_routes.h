// The update routes: what the last check found, and a check on request.
// Both are admin-only; only the check reaches the internet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/frame/always.h"
#include "api/frame/schema.h"
#include "base/time.h"

namespace vc::updates {
class Checker;
}

namespace vc::api {

struct UpdatesDeps {
  // The update checker; one with checks off (no list address) answers the
  // last check as none and refuses a check with 409.
  Always<updates::Checker> checker;
};

struct UpdateDownload {
  std::string url;
  int64_t size = 0;
  static constexpr json::FieldOption json_options[] = {{"size", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(UpdateDownload, (), (url, size))

struct UpdateStatus {
  bool enabled = false;
  std::string current;
  bool development = false;
  std::string install;
  std::string source;
  std::optional<Time> checked;
  std::string latest;
  bool update_available = false;
  std::string date;
  std::string notes;
  std::optional<UpdateDownload> download;
  std::string error;
  static constexpr json::FieldOption json_options[] = {
      {"source", json::kOmitEmpty}, {"checked", json::kOmitEmpty}, {"latest", json::kOmitEmpty},
      {"date", json::kOmitEmpty},   {"notes", json::kOmitEmpty},   {"download", json::kOmitEmpty},
      {"error", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "enabled", .doc = "Update checks are on (updates.enabled)"},
      {.member = "development",
       .doc = "This version is not a release number, so no update is ever offered"},
      {.member = "install", .one_of = "deb|rpm|docker|macos-app|windows-app|binary"},
      {.member = "checked", .doc = "When the last check that worked ran"},
      {.member = "error",
       .doc = "Why the most recent check failed; the rest is the last check that worked"}};
};
BOOST_DESCRIBE_STRUCT(UpdateStatus, (),
                      (enabled, current, development, install, source, checked, latest,
                       update_available, date, notes, download, error))

}  // namespace vc::api
