// Lists of titles: trending, charts, discovery, public lists, collections,
// genres and one-title summaries, all through the client's one request path.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "tmdb/client.h"

namespace vc::tmdb {

namespace {

// One entry of any kind. Movies fill title and release_date, series name and first_air_date;
// items() picks the pair that fits the kind.
struct ListResult {
  int64_t id = 0;
  std::string media_type;
  std::string title;
  std::string name;
  std::string release_date;
  std::string first_air_date;
  std::string poster_path;
  double popularity = 0;
};
BOOST_DESCRIBE_STRUCT(ListResult, (),
                      (id, media_type, title, name, release_date, first_air_date, poster_path,
                       popularity))

struct PageReply {
  int64_t page = 0;
  int64_t total_pages = 0;
  std::optional<std::vector<ListResult>> results;  // absent: the reply had no "results"
  std::vector<ListResult> items;                   // user lists send their entries here
};
BOOST_DESCRIBE_STRUCT(PageReply, (), (page, total_pages, results, items))

struct CollectionParts {
  std::vector<ListResult> parts;
};
BOOST_DESCRIBE_STRUCT(CollectionParts, (), (parts))

struct GenreList {
  std::vector<Genre> genres;
};
BOOST_DESCRIBE_STRUCT(GenreList, (), (genres))

struct ChartTable {
  std::string_view media_type;
  std::array<std::string_view, 4> charts;
};
// Charts differ by kind, so a name is looked up only in its own row: "upcoming" is valid for
// movies and refused for tv.
constexpr ChartTable kCharts[] = {
    {"movie", {"popular", "top_rated", "now_playing", "upcoming"}},
    {"tv", {"popular", "top_rated", "on_the_air", "airing_today"}},
};

// Only trending() accepts "all"; the other callers need one definite kind.
enum class AllowAll { No, Yes };

Status valid_media_type(std::string_view media_type, AllowAll all) {
  if (media_type == "movie" || media_type == "tv") return ok();
  if (media_type == "all" && all == AllowAll::Yes) return ok();
  return fail(ErrorKind::Invalid, "tmdb: unknown media type " + quote(media_type));
}

// Turns raw entries into list items in their order, dropping those it cannot show, so the result
// may be shorter than the page TMDB sent.
std::vector<ListItem> items(const std::vector<ListResult>& results,
                            std::string_view default_media_type) {
  std::vector<ListItem> out;
  out.reserve(results.size());
  for (const auto& r : results) {
    // The entry's own kind wins over the default. With a default of "" or "all", an entry that
    // names no kind matches neither branch below and is dropped.
    std::string media = r.media_type.empty() ? std::string(default_media_type) : r.media_type;
    ListItem item;
    if (media == "tv") {
      item.title = r.name;
      item.date = r.first_air_date;
    } else if (media == "movie") {
      item.title = r.title;
      item.date = r.release_date;
    } else {
      continue;  // people of trending lists, or a kind we do not show
    }
    // Also catches an entry whose id stayed at its default of 0.
    if (r.id < 1) continue;
    item.media_type = std::move(media);
    item.id = r.id;
    item.poster_path = r.poster_path;
    item.popularity = r.popularity;
    out.push_back(std::move(item));
  }
  return out;
}

// The path serves only to name the request in the error.
template <class T>
Result<T> decode_as(const json::value& v, const std::string& path) {
  T out{};
  auto st = json::from_value(v, out);
  if (!st) return fail(std::move(st).error().wrap("tmdb: decode " + path));
  return out;
}

}  // namespace

// The shared path of every paged list: fetch, decode, convert, then settle the page number.
Result<Page> Client::page(const Context& ctx, const std::string& path, Params params,
                          std::string_view default_media_type, int64_t page_number) const {
  // Page 1 and anything lower send no "page" at all. For higher numbers this replaces a "page" the
  // caller's own params may hold.
  if (page_number > 1) params["page"] = {std::to_string(page_number)};
  auto v = TRY(get(ctx, path, std::move(params)));
  auto reply = TRY(decode_as<PageReply>(v, path));
  Page out;
  // Tests for presence, not emptiness: an empty "results" is a valid empty page and must not fall
  // back to the other field.
  out.items = items(reply.results ? *reply.results : reply.items, default_media_type);
  // A reply without a page number leaves 0, so the requested one stands: asked for 3, the result
  // is 3. If both are 0, the next line makes it 1.
  out.number = std::max(reply.page, page_number);
  if (out.number <= 0) out.number = 1;
  out.total_pages = reply.total_pages;
  return out;
}

Result<Page> Client::trending(const Context& ctx, std::string_view media_type,
                              std::string_view window, int64_t page_number) const {
  // Both words become part of the URL path, so they are checked against fixed values before any
  // request is made.
  TRY(valid_media_type(media_type, AllowAll::Yes));
  if (window != "day" && window != "week")
    return fail(ErrorKind::Invalid, "tmdb: unknown trending window " + quote(window));
  return page(ctx, fmt::format("/trending/{}/{}", media_type, window), {}, media_type, page_number);
}

Result<Page> Client::chart(const Context& ctx, std::string_view media_type, std::string_view chart,
                           int64_t page_number) const {
  TRY(valid_media_type(media_type, AllowAll::No));
  // Stays false unless the row of this media type holds the chart.
  bool known = false;
  for (const auto& t : kCharts)
    if (t.media_type == media_type)
      known = std::find(t.charts.begin(), t.charts.end(), chart) != t.charts.end();
  if (!known)
    return fail(ErrorKind::Invalid,
                fmt::format("tmdb: unknown {} chart {}", media_type, quote(chart)));
  return page(ctx, fmt::format("/{}/{}", media_type, chart), {}, media_type, page_number);
}

Result<Page> Client::discover(const Context& ctx, std::string_view media_type,
                              const Params& filters, int64_t page_number) const {
  TRY(valid_media_type(media_type, AllowAll::No));
  Params params = filters;
  // Set after the copy, so it overrides any include_adult among the caller's filters.
  params["include_adult"] = {"false"};
  return page(ctx, fmt::format("/discover/{}", media_type), std::move(params), media_type,
              page_number);
}

Result<Page> Client::list(const Context& ctx, int64_t list_id, int64_t page_number) const {
  // A list can mix kinds, so there is no default: each entry has to name its own.
  return page(ctx, fmt::format("/list/{}", list_id), {}, "", page_number);
}

Result<std::vector<ListItem>> Client::collection(const Context& ctx, int64_t id) const {
  const std::string path = fmt::format("/collection/{}", id);
  auto v = TRY(get(ctx, path, {}));
  auto reply = TRY(decode_as<CollectionParts>(v, path));
  // Parts that name no kind count as movies. The reply is taken whole, without paging.
  return items(reply.parts, "movie");
}

Result<std::vector<Genre>> Client::genres(const Context& ctx, std::string_view media_type) const {
  TRY(valid_media_type(media_type, AllowAll::No));
  const std::string path = fmt::format("/genre/{}/list", media_type);
  auto v = TRY(get(ctx, path, {}));
  auto reply = TRY(decode_as<GenreList>(v, path));
  // The move is needed because a member of a local variable is not moved implicitly on return;
  // without it the vector would be copied.
  return std::move(reply.genres);
}

// Reads a title's own page as if it were a list entry, so that items() applies the same field
// choice and checks as for lists.
Result<ListItem> Client::summary(const Context& ctx, std::string_view media_type,
                                 int64_t id) const {
  TRY(valid_media_type(media_type, AllowAll::No));
  const std::string path = fmt::format("/{}/{}", media_type, id);
  auto v = TRY(get(ctx, path, {}));
  auto one = TRY(decode_as<ListResult>(v, path));
  auto found = items({one}, media_type);
  // A decoded reply without a usable id yields no item, and the caller sees the same error kind as
  // for an unknown title.
  if (found.empty()) return fail(kErrNotFound);
  return std::move(found.front());
}

}  // namespace vc::tmdb
