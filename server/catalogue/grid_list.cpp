/*
 * Compares grid questions by everything but their page, and estimates the memory a kept list
 * takes.
 */
#include "catalogue/grid_list.h"

#include <tuple>

namespace vc::catalogue {
namespace {

size_t text_bytes(const std::string& s) {
  // A capacity up to 15 is taken to fit inside the string object, so only longer text adds a heap
  // block, with its closing null.
  return s.capacity() > 15 ? s.capacity() + 1 : 0;
}

template <class Map>
size_t map_bytes(const Map& m) {
  size_t n = 0;
  for (const auto& [k, v] : m)
    n += sizeof(typename Map::value_type) + 4 * sizeof(void*) + text_bytes(k);
  return n;
}

}  // namespace

bool same_list(const GridQuery& a, const GridQuery& b) {
  // A GridQuery field that changes the list must be tied here, or different lists compare equal.
  auto list_of = [](const GridQuery& g) {
    return std::tie(g.sort, g.order, g.filter, g.filters, g.content_rating, g.collection, g.genre,
                    g.decade, g.q, g.runtime_min, g.runtime_max, g.people, g.genres, g.year_from,
                    g.year_to);
  };
  return list_of(a) == list_of(b);
}

size_t GridList::bytes() const {
  // sizeof(*this) covers the members themselves; the rest adds their heap storage, without the
  // shared visible.
  size_t n = sizeof(*this) + entries.capacity() * sizeof(uint32_t) +
             (shows.size() + new_shows.size()) * (sizeof(std::pair<int64_t, int64_t>) + 16) +
             (followed ? followed->capacity() * sizeof(int64_t) : 0);
  for (const auto& g : facets.genres) n += sizeof(std::string) + text_bytes(g);
  for (const auto& r : facets.content_ratings) n += sizeof(std::string) + text_bytes(r);
  n += facets.decades.capacity() * sizeof(int64_t);
  if (letters) n += letters->capacity() * sizeof(LetterOffset);
  return n + map_bytes(genre_counts) + map_bytes(content_rating_counts);
}

}  // namespace vc::catalogue
