// The routes of requests and problem reports. So far the two through which
// an admin has Sonarr search for a season's (or some episodes') files or
// monitor them; the show is named by its local id and found in Sonarr by
// its library's folders, its TMDB id and some of its files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/schema.h"
#include "base/context.h"
#include "base/error.h"
#include "integrations/title_state.h"

namespace vc::db {
class Queries;
}
namespace vc::integrations {
class Service;
}

namespace vc::api {

struct RequestsDeps {
  const db::Queries& queries;
  // Absent: every operation answers 503 "integrations are off".
  integrations::Service* service = nullptr;
};

struct SeasonActionBody {
  int64_t season = 0;
  std::vector<int64_t> episodes;
  static constexpr json::FieldOption json_options[] = {{"episodes", json::kNotRequired}};
  static constexpr FieldRule api_fields[] = {
      {.member = "season", .minimum = 0},
      {.member = "episodes",
       .max_items = 500,
       .doc = "Episode numbers; empty for the whole season."}};
};
BOOST_DESCRIBE_STRUCT(SeasonActionBody, (), (season, episodes))

struct SearchEpisodesInput {
  int64_t id = 0;
  SeasonActionBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path, .doc = "Show ID."}};
};
BOOST_DESCRIBE_STRUCT(SearchEpisodesInput, (), (id, body))

struct MonitorBody {
  int64_t season = 0;
  std::vector<int64_t> episodes;
  bool monitored = false;
  static constexpr json::FieldOption json_options[] = {{"episodes", json::kNotRequired}};
  static constexpr FieldRule api_fields[] = {
      {.member = "season", .minimum = 0},
      {.member = "episodes",
       .max_items = 500,
       .doc = "Episode numbers; empty for the whole season."}};
};
BOOST_DESCRIBE_STRUCT(MonitorBody, (), (season, episodes, monitored))

struct MonitorEpisodesInput {
  int64_t id = 0;
  MonitorBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path, .doc = "Show ID."}};
};
BOOST_DESCRIBE_STRUCT(MonitorEpisodesInput, (), (id, body))

// A local show as the apps' look-ups take it: its library's folders, its
// TMDB id and up to three of its present files; NotFound when the show or
// its library is missing.
Result<integrations::LocalTitle> library_show_item(const Context& ctx, const db::Queries& q,
                                                   int64_t show_id);

}  // namespace vc::api
