// Statements over the Radarr, Sonarr and Seerr connections (table
// integrations). The API key and the webhook token arrive and leave here in
// their stored, sealed form: the integrations service seals them before a
// write and opens them after a read, so neither is ever plain in the
// database file or a backup of it.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

struct Integration {
  int64_t id = 0;
  std::string kind;  // "radarr", "sonarr" or "seerr"
  std::string name;
  std::string url;
  std::string api_key;        // sealed
  std::string webhook_token;  // sealed
  std::string path_map;       // JSON list of {from, to}
  std::string targets;        // JSON list of {libraryId, rootFolder, qualityProfileId}
  std::string created_at;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(Integration, (),
                      (id, kind, name, url, api_key, webhook_token, path_map, targets, created_at,
                       updated_at))

struct NewIntegration {
  std::string_view kind;
  std::string_view name;
  std::string_view url;
  std::string_view api_key;        // sealed
  std::string_view webhook_token;  // sealed
  std::string_view path_map;
  std::string_view targets;
};

struct IntegrationChange {
  std::string_view name;
  std::string_view url;
  std::string_view api_key;  // sealed
  std::string_view path_map;
  std::string_view targets;
};

class IntegrationQueries {
 public:
  Result<Integration> create_integration(const Context& ctx, const NewIntegration& p) const;
  // kNoRows when there is none.
  Result<Integration> get_integration(const Context& ctx, int64_t id) const;
  // By kind, name, id.
  Result<std::vector<Integration>> list_integrations(const Context& ctx) const;
  // Name, address, key, mappings and targets; kind, token and creation stay.
  Result<Integration> update_integration(const Context& ctx, int64_t id,
                                         const IntegrationChange& p) const;
  // A missing id is no error.
  Status delete_integration(const Context& ctx, int64_t id) const;
  // Up to three paths of present files of the show's episodes, in no set
  // order (a file of several episodes may come more than once): enough for
  // finding the show in an app by its folders.
  Result<std::vector<std::string>> list_show_file_paths(const Context& ctx, int64_t show_id) const;
};

}  // namespace vc::db
