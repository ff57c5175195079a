// Finds the TMDB title behind an IMDb or TheTVDB id, for list titles that
// arrive without a TMDB id (MDBList items, imported IMDb ids). One resolver
// is shared by the list sources: one cache of answers, misses remembered as
// long as hits, and one TMDB request per id however many ask at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "memo/memo.h"
#include "tmdb/client.h"

namespace vc::lists {

// A title TMDB knows.
struct FoundTitle {
  std::string media_type;  // "movie" or "tv"
  int64_t tmdb_id = 0;
  std::string title;
  std::string date;  // release or first air date; may be empty
  std::string poster_path;

  // The date's year; 0 when the date is shorter than four characters.
  int64_t year() const;
};

class Resolver {
 public:
  struct Options {
    Duration ttl = std::chrono::hours(24 * 30);
    size_t most = 20000;
    Duration timeout = std::chrono::seconds(30);
  };
  // The client (null: no key) and the clock outlive the resolver.
  Resolver(const tmdb::Client* tmdb, Clock& clock, Options options);
  Resolver(const tmdb::Client* tmdb, Clock& clock) : Resolver(tmdb, clock, Options{}) {}

  // source "imdb_id" or "tvdb_id"; hint "movie" or "tv" narrows the answer,
  // anything else looks at movies, then shows. None when nothing is found,
  // without an id or without a TMDB key.
  Result<std::optional<FoundTitle>> find(const Context& ctx, std::string_view source,
                                         std::string_view id, std::string_view hint) const;

 private:
  const tmdb::Client* tmdb_;
  mutable memo::Map<std::string, std::shared_ptr<const tmdb::FindResults>> cache_;
  mutable memo::Group group_;  // after the map its loads fill
};

}  // namespace vc::lists
