// The poster routes: four operations per kind (movie, show, season) over
// the artwork package's poster service, which chooses, stores and sweeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "artwork/posters.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "db/library_queries.h"
#include "db/poster_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"

namespace vc::events {
class Bus;
}
namespace vc::tmdb {
class Client;
}

namespace vc::api {

struct PostersDeps {
  db::Statements<db::TitleQueries, db::PosterQueries, db::LibraryQueries> queries;
  // Absent: "library.changed" is not announced.
  events::Bus* bus = nullptr;
  // The server's pictures, or artwork::Off, with which links and uploads
  // answer 503 "this server keeps no pictures of its own".
  const artwork::Pictures& artwork;
  // The image cache's folder, whose sized copies the sweep removes too.
  std::string images_dir;
  // Without a key TMDB's lists are empty, and choosing one of its posters
  // answers 503.
  const tmdb::Client& tmdb;
  log::Logger log = log::default_logger();
};

// The API's rules of the poster service's answer.
template <>
struct ApiFieldsOf<artwork::PosterOptions> {
  static constexpr FieldRule api_fields[] = {
      {.member = "posters", .doc = "TMDB's posters for it, English and wordless ones first"},
      {.member = "show_posters", .doc = "For a season, its show's posters on TMDB"},
      {.member = "tmdb_available",
       .doc = "False without a TMDB key or when TMDB could not be reached; uploads and links "
              "still work"},
  };
};

struct PosterInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(PosterInput, (), (id))

struct SetPosterBody {
  std::optional<std::string> tmdb_path;
  std::optional<std::string> url;
  static constexpr FieldRule api_fields[] = {
      {.member = "tmdb_path",
       .max_length = 200,
       .doc = "One of the paths the posters route listed."},
      {.member = "url",
       .max_length = 4096,
       .doc = "A link to a JPEG, PNG or WebP picture on the internet. The server copies it once."},
  };
};
BOOST_DESCRIBE_STRUCT(SetPosterBody, (), (tmdb_path, url))

struct SetPosterInput {
  int64_t id = 0;
  SetPosterBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(SetPosterInput, (), (id, body))

struct UploadPosterInput {
  int64_t id = 0;
  std::string body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path},
      {.member = "body",
       .in = In::RawBody,
       .doc = "The picture's bytes: JPEG, PNG or WebP, at most 20,971,520 bytes."},
  };
};
BOOST_DESCRIBE_STRUCT(UploadPosterInput, (), (id, body))

}  // namespace vc::api
