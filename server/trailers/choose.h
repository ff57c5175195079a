// A movie's YouTube trailers: the best few of TMDB's video list, stored as a
// small JSON list in the movie's `trailers` column.
//
//   upsert.trailers = trailers::encode(trailers::choose(movie.videos.results));
#pragma once

#include <boost/describe.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tmdb/records.h"

namespace vc::trailers {

// The most trailers kept per movie.
inline constexpr size_t kMaxTrailers = 3;

// One chosen YouTube trailer.
struct Trailer {
  std::string key;   // the YouTube video id; always a valid_key
  std::string name;  // TMDB's name trimmed, or the type when that is empty
  std::string type;  // "Trailer" or "Teaser"
};
BOOST_DESCRIBE_STRUCT(Trailer, (), (key, name, type))

// A YouTube video id as it may appear in a player address: 1 to 64 of
// A-Z, a-z, 0-9, "_" and "-".
bool valid_key(std::string_view key);

// At most kMaxTrailers distinct YouTube trailers and teasers in English or no
// language, best first: official, then trailers before teasers, English
// before none, larger size, later publication; ties keep TMDB's order.
std::vector<Trailer> choose(std::span<const tmdb::Video> videos);

// The stored text: a JSON array with keys key, name, type; "[]" when empty.
std::string encode(std::span<const Trailer> trailers);
// The stored list; unreadable text is the empty list. An entry whose key is
// not a valid_key is dropped: the key goes into a player's address.
std::vector<Trailer> decode(std::string_view stored);

}  // namespace vc::trailers
