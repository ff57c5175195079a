/*
 * Picks the text a title is sorted by: of() returns the stored sort title if the order holds one
 * for that kind and id, else what sorting::title makes of the title under the skip switch.
 * load_title_order fills both maps, title_order_for does so only for a sort by name, and
 * title_before compares two such texts by their keys.
 */
#include "catalogue/title_order.h"

#include "db/poster_queries.h"
#include "sorting/sorting.h"

namespace vc::catalogue {
namespace {

Result<std::unordered_map<int64_t, std::string>> as_map(
    Result<std::vector<db::ListMovieSortTitlesRow>> rows) {
  if (!rows) return fail(std::move(rows).error());
  std::unordered_map<int64_t, std::string> m;
  m.reserve(rows->size());
  for (auto& r : *rows) m.emplace(r.id, std::move(r.sort_title));
  return m;
}

}  // namespace

std::string TitleOrder::of(std::string_view kind, int64_t id, std::string_view title) const {
  const auto* stored = kind == "movie" ? &movies : kind == "show" ? &shows : nullptr;
  // stored is null for a kind other than these two, and the map behind it is absent when only the
  // switch was loaded; both fall through to the title.
  if (stored && *stored) {
    if (auto it = (*stored)->find(id); it != (*stored)->end()) return it->second;
  }
  return sorting::title(title, skip);
}

Result<TitleOrder> load_title_order(const Context& ctx, const db::PosterQueries& q,
                                    const sorting::Articles* articles) {
  TitleOrder order{.skip = sorting::skip(articles)};
  order.movies = TRY(as_map(q.list_movie_sort_titles(ctx)));
  order.shows = TRY(as_map(q.list_show_sort_titles(ctx)));
  return order;
}

Result<TitleOrder> title_order_for(const Context& ctx, std::string_view sort,
                                   const db::PosterQueries& q, const sorting::Articles* articles) {
  if (sort == "title" || sort.empty()) return load_title_order(ctx, q, articles);
  return TitleOrder{.skip = sorting::skip(articles)};
}

bool title_before(std::string_view a, std::string_view b) {
  // UTF-8 byte order is code point order.
  return sorting::key(a) < sorting::key(b);
}

}  // namespace vc::catalogue
