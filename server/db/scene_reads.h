// What a question about the moment of a file reads of a title: its billed
// cast with the TMDB person ids and pictures, in billing order. They are
// written on the statement helpers, so they run on the query object, a
// transaction's or any Statements holding them.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

class QueryCore;

struct SceneCastRow {
  int64_t person_id = 0;
  std::string name;
  std::string character;
  std::optional<std::string> profile_path;
};
BOOST_DESCRIBE_STRUCT(SceneCastRow, (), (person_id, name, character, profile_path))

// The movie's cast in billing order.
Result<std::vector<SceneCastRow>> list_movie_scene_cast(const QueryCore& q, const Context& ctx,
                                                        int64_t movie_id);
// The show's cast in billing order.
Result<std::vector<SceneCastRow>> list_show_scene_cast(const QueryCore& q, const Context& ctx,
                                                       int64_t show_id);

}  // namespace vc::db
