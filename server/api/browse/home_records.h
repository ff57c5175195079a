// The requests of the Home screen (GET /api/home) and of a library's rows
// (GET /api/libraries/{id}/rows); their replies are the catalogue's
// records as they are.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>

#include "api/frame/schema.h"
#include "catalogue/home.h"

namespace vc::api {

struct HomeInput {
  // Unset and false are distinct values here, so a handler can tell a flag left out from one sent
  // as false.
  std::optional<bool> arranged;
  // The query parameter is spelled emptyRows, as the tests send it, while the rule below names the
  // C++ member.
  std::optional<bool> empty_rows;
  std::optional<bool> next_up;
  static constexpr FieldRule api_fields[] = {
      {.member = "arranged",
       .in = In::Query,
       .optional = true,
       .doc = "Send the rows in the person's order in rows; the fixed arrays come back empty "
              "(API level 22)."},
      {.member = "empty_rows",
       .in = In::Query,
       .optional = true,
       .doc = "Only with arranged: also send each shown built-in row that has nothing now."},
      {.member = "next_up",
       .in = In::Query,
       .optional = true,
       .doc = "Continue watching also offers the next episode of each show the person is "
              "watching, one item a show (API level 40)."},
  };
};
// Boost.Describe reflects just the members listed here, so a new field has to be added to this
// list as well as to the struct and its rules.
BOOST_DESCRIBE_STRUCT(HomeInput, (), (arranged, empty_rows, next_up))

struct LibraryRowsInput {
  // Comes from the {id} part of the path; unlike arranged, its rule does not mark it optional.
  int64_t id = 0;
  std::optional<bool> arranged;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "Library ID."},
      {.member = "arranged",
       .in = In::Query,
       .optional = true,
       .doc = "Send the screen's rows in the person's order in rows; the three arrays come "
              "back empty (API level 22)."},
  };
};
BOOST_DESCRIBE_STRUCT(LibraryRowsInput, (), (id, arranged))

}  // namespace vc::api
