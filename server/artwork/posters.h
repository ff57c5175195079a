// Poster choice: an admin replaces the poster of a movie, show or season
// with another of TMDB's, a picture at a link or an uploaded one, or goes
// back to the match's own. Every change runs under the service's one lock
// and sweeps the custom pictures nothing names any more after it.
//
// mu_ guards no member: it orders saving a picture, storing the row that
// names it and the sweep, so no sweep runs between the first two.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "artwork/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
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

// The poster records are the API's answers as they are: lower camel case keys.
constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// Choosing one of TMDB's posters without a TMDB key.
inline const Sentinel kNoTmdbKey{ErrorKind::Unavailable, "TMDB API key not configured"};
// TMDB's lists could not be read to check a chosen path; the message is the
// client's (its key and query hidden).
inline const Sentinel kTmdbUnreachable{ErrorKind::Unavailable, "could not list TMDB's posters"};

enum class PosterKind { Movie, Show, Season };

struct PosterChoice {
  std::string path;
  int64_t width = 0;
  int64_t height = 0;
  std::string language;  // of the words on the poster; left out when none
  static constexpr json::FieldOption json_options[] = {{"language", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PosterChoice, (), (path, width, height, language))

struct PosterOptions {
  std::string poster_path;                 // shown now
  std::string poster_source;               // "tmdb", "upload" or "url"; absent for the match's own
  std::string tmdb_path;                   // the match's own, which a reset goes back to
  std::vector<PosterChoice> posters;       // English and wordless first, at most 60
  std::vector<PosterChoice> show_posters;  // a season's show's
  bool tmdb_available = false;
  static constexpr json::FieldOption json_options[] = {{"poster_path", json::kOmitEmpty},
                                                       {"poster_source", json::kOmitEmpty},
                                                       {"tmdb_path", json::kOmitEmpty}};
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

using PosterReads = db::Statements<db::TitleQueries, db::PosterQueries, db::LibraryQueries>;

struct PostersOptions {
  PosterReads queries;
  // Absent: "library.changed" is not announced.
  events::Bus* bus = nullptr;
  // The server's pictures; with Off, links and uploads fail with kNoStore.
  const Pictures& store;
  // The image cache's folder, whose sized copies the sweep removes too.
  std::string images_dir;
  // Absent (or without a key): TMDB's lists are empty, choosing one of its
  // posters fails with kNoTmdbKey.
  const tmdb::Client* tmdb = nullptr;
  log::Logger log = log::default_logger();
};

// Deletes the custom pictures no movie, show or season names any more (and
// their sized copies). Without a store it does nothing.
Status sweep(const Context& ctx, const db::PosterQueries& queries, const Pictures* store,
             const std::string& images_dir);

// Each call names the title by kind and id; one not found is NotFound
// "<kind> not found" ("show not found" for a season whose show is gone).
// `admin` is who asks, for the log.
class Posters {
 public:
  struct Target;  // what a call works on

  explicit Posters(PostersOptions options);
  Posters(const Posters&) = delete;
  Posters& operator=(const Posters&) = delete;

  // The poster shown now, the match's own and TMDB's others.
  Result<PosterOptions> options(const Context& ctx, PosterKind kind, int64_t id) const;
  // One of TMDB's posters (the match's own is a reset): Invalid "not one
  // of TMDB's posters for this" for a path TMDB does not list.
  Result<PosterResult> choose_tmdb(const Context& ctx, std::string_view admin, PosterKind kind,
                                   int64_t id, const std::string& tmdb_path);
  // The picture at a link, copied once; the store's errors as they are.
  Result<PosterResult> choose_link(const Context& ctx, std::string_view admin, PosterKind kind,
                                   int64_t id, const std::string& url);
  // An uploaded picture; the store's errors as they are.
  Result<PosterResult> upload(const Context& ctx, std::string_view admin, PosterKind kind,
                              int64_t id, std::string_view bytes);
  // Back to the match's own poster.
  Result<PosterResult> reset(const Context& ctx, std::string_view admin, PosterKind kind,
                             int64_t id);

 private:
  // Gives the new poster path (empty: back to the match's own), or an
  // error that leaves everything as it was.
  using PictureStep = std::function<Result<std::string>(const Target&)>;
  Result<PosterResult> apply(const Context& ctx, std::string_view admin, PosterKind kind,
                             int64_t id, std::string_view source, const PictureStep& step);
  Result<std::string> tmdb_choice(const Context& ctx, const Target& t,
                                  const std::string& path) const;

  PostersOptions o_;
  std::mutex mu_;
};

}  // namespace vc::artwork
