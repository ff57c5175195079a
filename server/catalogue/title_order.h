// The one name order of every listing: a stored sort title exactly as an
// admin typed it, else the title under the server-wide article switch; keys
// compare by sorting::key.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {
class PosterQueries;
}
namespace vc::sorting {
class Articles;
}

namespace vc::catalogue {

// Made per request and read-only. The maps are absent when only the switch
// was loaded (a list sorted by anything but the name).
struct TitleOrder {
  bool skip = true;  // leading articles left out
  std::optional<std::unordered_map<int64_t, std::string>> movies;
  std::optional<std::unordered_map<int64_t, std::string>> shows;

  // The sort text of a title of kind ("movie", "show", or another kind that
  // never has a sort title).
  std::string of(std::string_view kind, int64_t id, std::string_view title) const;
};

// The switch and every stored sort title (through the partial indexes).
Result<TitleOrder> load_title_order(const Context& ctx, const db::PosterQueries& q,
                                    const sorting::Articles* articles);
// A full order for the sorts by name ("title" or ""); for any other sort
// only the switch, without reading the database.
Result<TitleOrder> title_order_for(const Context& ctx, std::string_view sort,
                                   const db::PosterQueries& q, const sorting::Articles* articles);

// Anything listed by name: a kind, an id, a title and the sort title to fill.
template <class T>
concept TitledItem = requires(T t) {
  { t.kind } -> std::convertible_to<std::string_view>;
  { t.id } -> std::convertible_to<int64_t>;
  { t.title } -> std::convertible_to<std::string_view>;
  t.sort_title = std::string();
};

// Fills each item's sort title from the order.
template <TitledItem T>
void sort_titles(std::vector<T>& items, const TitleOrder& order) {
  for (T& item : items) item.sort_title = order.of(item.kind, item.id, item.title);
}

// Whether a sorts before b by their sort texts.
bool title_before(std::string_view a, std::string_view b);

}  // namespace vc::catalogue
