// Lists of titles: trending, charts, discovery, public lists, collections,
// genres and one-title summaries, all through the client's one request path.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "tmdb/client.h"

namespace vc::tmdb {

namespace {

struct listResult {
  int64_t ID = 0;
  std::string MediaType;
  std::string Title;
  std::string Name;
  std::string ReleaseDate;
  std::string FirstAirDate;
  std::string PosterPath;
  double Popularity = 0;
  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
      {"MediaType", 0, "media_type"},
      {"Title", 0, "title"},
      {"Name", 0, "name"},
      {"ReleaseDate", 0, "release_date"},
      {"FirstAirDate", 0, "first_air_date"},
      {"PosterPath", 0, "poster_path"},
      {"Popularity", 0, "popularity"},
  };
};
BOOST_DESCRIBE_STRUCT(listResult, (),
                      (ID, MediaType, Title, Name, ReleaseDate, FirstAirDate, PosterPath,
                       Popularity))

struct pageReply {
  int64_t Page = 0;
  int64_t TotalPages = 0;
  std::optional<std::vector<listResult>> Results;  // absent: the reply had no "results"
  std::vector<listResult> Items;                   // user lists send their entries here
  static constexpr json::FieldOption json_options[] = {
      {"Page", 0, "page"},
      {"TotalPages", 0, "total_pages"},
      {"Results", 0, "results"},
      {"Items", 0, "items"},
  };
};
BOOST_DESCRIBE_STRUCT(pageReply, (), (Page, TotalPages, Results, Items))

struct collectionParts {
  std::vector<listResult> Parts;
  static constexpr json::FieldOption json_options[] = {{"Parts", 0, "parts"}};
};
BOOST_DESCRIBE_STRUCT(collectionParts, (), (Parts))

struct genreList {
  std::vector<Genre> Genres;
  static constexpr json::FieldOption json_options[] = {{"Genres", 0, "genres"}};
};
BOOST_DESCRIBE_STRUCT(genreList, (), (Genres))

struct ChartTable {
  std::string_view media_type;
  std::array<std::string_view, 4> charts;
};
constexpr ChartTable kCharts[] = {
    {"movie", {"popular", "top_rated", "now_playing", "upcoming"}},
    {"tv", {"popular", "top_rated", "on_the_air", "airing_today"}},
};

enum class AllowAll { no, yes };

Status validMediaType(std::string_view media_type, AllowAll all) {
  if (media_type == "movie" || media_type == "tv") return ok();
  if (media_type == "all" && all == AllowAll::yes) return ok();
  return fail(ErrorKind::Invalid, "tmdb: unknown media type " + quote(media_type));
}

std::vector<ListItem> items(const std::vector<listResult>& results,
                            std::string_view default_media_type) {
  std::vector<ListItem> out;
  out.reserve(results.size());
  for (const auto& r : results) {
    std::string media = r.MediaType.empty() ? std::string(default_media_type) : r.MediaType;
    ListItem item;
    if (media == "tv") {
      item.Title = r.Name;
      item.Date = r.FirstAirDate;
    } else if (media == "movie") {
      item.Title = r.Title;
      item.Date = r.ReleaseDate;
    } else {
      continue;  // people of trending lists, or a kind we do not show
    }
    if (r.ID < 1) continue;
    item.MediaType = std::move(media);
    item.ID = r.ID;
    item.PosterPath = r.PosterPath;
    item.Popularity = r.Popularity;
    out.push_back(std::move(item));
  }
  return out;
}

template <class T>
Result<T> decode_as(const json::value& v, const std::string& path) {
  T out{};
  auto st = json::from_value(v, out);
  if (!st) return fail(std::move(st).error().wrap("tmdb: decode " + path));
  return out;
}

}  // namespace

Result<Page> Client::page(const Context& ctx, const std::string& path, Params params,
                          std::string_view default_media_type, int64_t page_number) const {
  if (page_number > 1) params["page"] = {std::to_string(page_number)};
  auto v = TRY(get(ctx, path, std::move(params)));
  auto reply = TRY(decode_as<pageReply>(v, path));
  Page out;
  out.Items = items(reply.Results ? *reply.Results : reply.Items, default_media_type);
  out.Number = std::max(reply.Page, page_number);
  if (out.Number <= 0) out.Number = 1;
  out.TotalPages = reply.TotalPages;
  return out;
}

Result<Page> Client::Trending(const Context& ctx, std::string_view media_type,
                              std::string_view window, int64_t page_number) const {
  TRY(validMediaType(media_type, AllowAll::yes));
  if (window != "day" && window != "week")
    return fail(ErrorKind::Invalid, "tmdb: unknown trending window " + quote(window));
  return page(ctx, fmt::format("/trending/{}/{}", media_type, window), {}, media_type, page_number);
}

Result<Page> Client::Chart(const Context& ctx, std::string_view media_type, std::string_view chart,
                           int64_t page_number) const {
  TRY(validMediaType(media_type, AllowAll::no));
  bool known = false;
  for (const auto& t : kCharts)
    if (t.media_type == media_type)
      known = std::find(t.charts.begin(), t.charts.end(), chart) != t.charts.end();
  if (!known)
    return fail(ErrorKind::Invalid,
                fmt::format("tmdb: unknown {} chart {}", media_type, quote(chart)));
  return page(ctx, fmt::format("/{}/{}", media_type, chart), {}, media_type, page_number);
}

Result<Page> Client::Discover(const Context& ctx, std::string_view media_type,
                              const Params& filters, int64_t page_number) const {
  TRY(validMediaType(media_type, AllowAll::no));
  Params params = filters;
  params["include_adult"] = {"false"};
  return page(ctx, fmt::format("/discover/{}", media_type), std::move(params), media_type,
              page_number);
}

Result<Page> Client::List(const Context& ctx, int64_t list_id, int64_t page_number) const {
  return page(ctx, fmt::format("/list/{}", list_id), {}, "", page_number);
}

Result<std::vector<ListItem>> Client::Collection(const Context& ctx, int64_t id) const {
  const std::string path = fmt::format("/collection/{}", id);
  auto v = TRY(get(ctx, path, {}));
  auto reply = TRY(decode_as<collectionParts>(v, path));
  return items(reply.Parts, "movie");
}

Result<std::vector<Genre>> Client::Genres(const Context& ctx, std::string_view media_type) const {
  TRY(validMediaType(media_type, AllowAll::no));
  const std::string path = fmt::format("/genre/{}/list", media_type);
  auto v = TRY(get(ctx, path, {}));
  auto reply = TRY(decode_as<genreList>(v, path));
  return std::move(reply.Genres);
}

Result<ListItem> Client::Summary(const Context& ctx, std::string_view media_type,
                                 int64_t id) const {
  TRY(validMediaType(media_type, AllowAll::no));
  const std::string path = fmt::format("/{}/{}", media_type, id);
  auto v = TRY(get(ctx, path, {}));
  auto one = TRY(decode_as<listResult>(v, path));
  auto found = items({one}, media_type);
  if (found.empty()) return fail(ErrNotFound);
  return std::move(found.front());
}

}  // namespace vc::tmdb
