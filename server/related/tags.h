// Title tags: the recommended titles, keywords, genres, leading cast,
// directors or creators and original language of a movie or show, taken
// from its TMDB details. Titles that share tags are alike; "rec" tags also
// link titles that TMDB recommends for one another. A movie also keeps its
// TMDB collection. No state: the store functions run on the caller's
// statements, inside the caller's transaction.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "db/related_queries.h"
#include "tmdb/records.h"

namespace vc::related {

// Cast positions looked at for "person" tags.
inline constexpr size_t kTaggedCast = 10;

struct Tag {
  std::string kind;   // "rec", "keyword", "genre", "person", "director"/"creator", "language"
  std::string value;  // text whatever the kind: TMDB ids in decimal
  int64_t rank = 0;
};
BOOST_DESCRIBE_STRUCT(Tag, (), (kind, value, rank))

// The tags in kind order: recommendations, keywords, genres, cast,
// directors, language. A repeated tag is left to the store, which keeps its
// first rank.
std::vector<Tag> movie_tags(const tmdb::Movie& movie);
// The same for a show, with creators in place of directors.
std::vector<Tag> show_tags(const tmdb::TVShow& show);

// Replaces a movie's tags and collection and stamps related_checked_at with
// now. No details (TMDB no longer knows the title) clears both and still
// stamps the time; a movie deleted meanwhile is not an error and writes
// nothing. Statement errors come back unchanged.
Status store_movie(const Context& ctx, const db::RelatedQueries& q, int64_t movie_id,
                   const tmdb::Movie* details, Time now);
// The same for a show, which has no collection.
Status store_show(const Context& ctx, const db::RelatedQueries& q, int64_t show_id,
                  const tmdb::TVShow* details, Time now);

}  // namespace vc::related
