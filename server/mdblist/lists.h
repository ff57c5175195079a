// MDBList's lists: a list's description (info) and its titles (items), both
// through the client's one request frame, so they share its pace, quota
// bookkeeping and refused-key handling.
//
//   auto ref = vc::mdblist::ListRef{.user = "demo", .slug = "top-films"};
//   auto titles = vc::mdblist::items(*client, ctx, ref, 100);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mdblist/client.h"

namespace vc::mdblist {

// MDBList's web site, for the links to a list's page.
inline constexpr std::string_view kSiteDomain = "mdblist.com";
inline constexpr std::string_view kSite = "https://mdblist.com";

// One MDBList list: by its number (id above 0), else by owner and name.
struct ListRef {
  int64_t id = 0;
  std::string user;
  std::string slug;

  bool operator==(const ListRef&) const = default;
};
// The list's API path; the owner and the name are each escaped as one segment.
std::string path(const ListRef& ref);
// One path segment with every character but A-Z a-z 0-9 - . _ ~ escaped.
std::string escape_segment(std::string_view s);

struct ListInfo {
  int64_t id = 0;
  std::string name;
  std::string user_name;
  std::string slug;
  std::string mediatype;
  int64_t items = 0;
};
BOOST_DESCRIBE_STRUCT(ListInfo, (), (id, name, user_name, slug, mediatype, items))
// The list's page on the web site; empty without an owner or a name.
std::string url(const ListInfo& info);

struct ItemIds {
  Int tmdb;
  std::string imdb;
  Int tvdb;
};
BOOST_DESCRIBE_STRUCT(ItemIds, (), (tmdb, imdb, tvdb))

struct ListItem {
  Int rank;
  std::string title;
  Int release_year;
  std::string mediatype;  // "movie", "show", or as MDBList sends it
  std::string imdb_id;
  Int tvdb_id;
  Int tmdb_id;
  std::string poster;  // a full picture address
  ItemIds ids;
};
BOOST_DESCRIBE_STRUCT(ListItem, (),
                      (rank, title, release_year, mediatype, imdb_id, tvdb_id, tmdb_id, poster,
                       ids))

// The list's description; kErrNotFound when MDBList answers none.
Result<ListInfo> info(Requests& client, const Context& ctx, const ListRef& ref);
// The list's first `count` titles (at least 1 asked for), by rank, the
// reply's order kept among equal ranks. Reads a plain array or an object of
// "movies" and "shows" (movies first).
Result<std::vector<ListItem>> items(Requests& client, const Context& ctx, const ListRef& ref,
                                    int64_t count);
// The items of a reply already read; what items does after the request.
Result<std::vector<ListItem>> read_items(const json::value& reply);

}  // namespace vc::mdblist
