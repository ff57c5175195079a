// The record of what media files are matched to: a file's match state as the
// matcher reads it before it records a change, so the change can keep the
// state it had.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

struct GetFileMatchStateRow {
  int64_t id = 0;
  int64_t library_id = 0;
  std::string path;
  std::string parsed;  // the parsed-name JSON
  std::string status;  // "present" or "missing"
  std::string match_status;
  int64_t match_locked = 0;
  std::optional<int64_t> movie_id;
};
BOOST_DESCRIBE_STRUCT(GetFileMatchStateRow, (),
                      (id, library_id, path, parsed, status, match_status, match_locked, movie_id))

class MatchChangeQueries {
 public:
  // kNoRows for an unknown file.
  Result<GetFileMatchStateRow> get_file_match_state(const Context& ctx, int64_t file_id) const;
};

}  // namespace vc::db
