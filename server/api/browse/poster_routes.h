// Poster choice: an admin replaces the poster of a movie, show or season
// with another of TMDB's, a picture at a link or an uploaded one, or goes
// back to the match's own. Four operations per kind, and the sweep of
// custom pictures nothing names any more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/schema.h"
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
namespace vc::artwork {
class Store;
}

namespace vc::api {

struct PostersDeps {
  db::Statements<db::TitleQueries, db::PosterQueries, db::LibraryQueries> queries;
  // Absent: "library.changed" is not announced.
  events::Bus* bus = nullptr;
  // Absent: links and uploads answer 503 "this server keeps no pictures of
  // its own".
  const artwork::Store* artwork = nullptr;
  // The image cache's folder, whose sized copies the sweep removes too.
  std::string images_dir;
  // Absent (or without a key): TMDB's lists are empty, choosing one of its
  // posters answers 503.
  const tmdb::Client* tmdb = nullptr;
  log::Logger log = log::default_logger();
};

// Deletes the custom pictures no movie, show or season names any more (and
// their sized copies). Without a store it does nothing.
Status sweep_artwork(const Context& ctx, const db::PosterQueries& queries,
                     const artwork::Store* store, const std::string& images_dir);

struct PosterChoice {
  std::string path;
  int64_t width = 0;
  int64_t height = 0;
  std::string language;  // of the words on the poster; left out when none
  static constexpr json::FieldOption json_options[] = {{"language", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PosterChoice, (), (path, width, height, language))

struct PosterOptions {
  std::string poster_path;    // shown now
  std::string poster_source;  // "tmdb", "upload" or "url"; absent for the match's own
  std::string tmdb_path;      // the match's own, which a reset goes back to
  std::vector<PosterChoice> posters;
  std::vector<PosterChoice> show_posters;  // a season's show's
  bool tmdb_available = false;
  static constexpr json::FieldOption json_options[] = {{"poster_path", json::kOmitEmpty},
                                                       {"poster_source", json::kOmitEmpty},
                                                       {"tmdb_path", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "posters", .doc = "TMDB's posters for it, English and wordless ones first"},
      {.member = "show_posters", .doc = "For a season, its show's posters on TMDB"},
      {.member = "tmdb_available",
       .doc = "False without a TMDB key or when TMDB could not be reached; uploads and links "
              "still work"},
  };
};
BOOST_DESCRIBE_STRUCT(PosterOptions, (),
                      (poster_path, poster_source, tmdb_path, posters, show_posters,
                       tmdb_available))

struct PosterResult {
  std::string poster_path;
  std::string poster_source;
  static constexpr json::FieldOption json_options[] = {{"poster_path", json::kOmitEmpty},
                                                       {"poster_source", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PosterResult, (), (poster_path, poster_source))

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
