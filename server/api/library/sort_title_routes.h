// The two routes that set or clear the sort title of a movie or show.
#pragma once

#include <cstdint>
#include <string>

#include "api/frame/schema.h"
#include "db/poster_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"

namespace vc::events {
class Bus;
}

namespace vc::api {

// What the sort-title routes use; without the bus they answer 503.
struct SortTitlesDeps {
  db::Statements<db::TitleQueries, db::PosterQueries> queries;
  events::Bus& bus;
};

struct SortTitleBody {
  std::string sort_title;
  static constexpr FieldRule api_fields[] = {
      {.member = "sort_title",
       .max_length = 1000,
       .doc = "What it is listed as; empty or spaces clear it"}};
};
BOOST_DESCRIBE_STRUCT(SortTitleBody, (), (sort_title))

struct SortTitleInput {
  int64_t id = 0;
  SortTitleBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(SortTitleInput, (), (id, body))

struct SortTitleResult {
  std::string sort_title;  // left out once cleared
  static constexpr json::FieldOption json_options[] = {{"sort_title", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(SortTitleResult, (), (sort_title))

}  // namespace vc::api
