// What the library and the requests say of a title one may request: the
// request search and look-up, a show's seasons, a collection's missing
// films and the AI features' picks all show it the same way.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/viewer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "integrations/requests.h"

namespace vc::db {
class RequestQueries;
}
namespace vc::tmdb {
struct TVShow;
}

namespace vc::integrations {

// Whether a request's status still waits on someone: pending, approved or
// failed.
bool open_request(std::string_view status);

// A title's state: "available" with its local id when the library holds
// it, else "requested" or "downloading" by its newest open request, which
// it carries either way; "requestable" without either.
struct TitleState {
  std::string state = "requestable";
  int64_t movie_id = 0;
  int64_t show_id = 0;
  std::optional<RequestState> request;  // the newest open request
};

// The library's part alone: "available" and the local id when it holds the
// title, else "requestable".
TitleState library_state(const Context& ctx, const db::RequestQueries& q,
                         std::string_view media_type, int64_t tmdb_id);
// Lays the newest open request of the list (newest first) on the state; it
// moves the state only while the title is requestable.
void take_request(TitleState& title, const std::vector<RequestState>& requests);
// The library's part, then the person's newest open request.
TitleState title_state(const Context& ctx, const db::RequestQueries& q, TitleRequests& requests,
                       const Person& person, std::string_view media_type, int64_t tmdb_id);
// A title Seerr knows: the library's state, else Seerr's status of the
// title, then its newest open request (a failed one keeps the title
// requestable).
TitleState seerr_state(const Context& ctx, const db::RequestQueries& q, const SeerrFound& f);

// A season of a title one may request, with what the library and the
// requests say of it.
struct RequestableSeason {
  int64_t number = 0;
  std::string name;
  int64_t episode_count = 0;
  std::string air_date;
  std::string state;  // available, partial, requested, unaired, missing
  static constexpr json::FieldOption json_options[] = {{"air_date", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(RequestableSeason, (), (number, name, episode_count, air_date, state))

// A title one may request, as pages show it: a collection's missing films,
// the request search and look-up, and the titles the AI features offer.
struct Requestable {
  std::string media_type;
  int64_t tmdb_id = 0;
  std::string title;
  int64_t year = 0;
  std::string overview;
  std::string poster_path;
  std::string state;  // "requestable", "requested", "downloading", "available"
  int64_t movie_id = 0;
  int64_t show_id = 0;
  std::optional<RequestState> request;  // the newest open request
  std::vector<RequestableSeason> seasons;
  bool watchlisted = false;
  static constexpr json::FieldOption json_options[] = {
      {"year", json::kOmitEmpty},       {"poster_path", json::kOmitEmpty},
      {"movie_id", json::kOmitEmpty},   {"show_id", json::kOmitEmpty},
      {"request", json::kOmitEmpty},    {"seasons", json::kOmitEmpty},
      {"watchlisted", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Requestable, (),
                      (media_type, tmdb_id, title, year, overview, poster_path, state, movie_id,
                       show_id, request, seasons, watchlisted))

// The state's word, local id and newest open request laid on the title.
void lay_state(Requestable& title, const TitleState& state);
// title_state laid on the title.
void requestable_state(const Context& ctx, const db::RequestQueries& q, TitleRequests& requests,
                       const Person& person, Requestable& title);

// Each of a show's seasons (TMDB's list) with its state.
std::vector<RequestableSeason> season_states(const Context& ctx, const db::RequestQueries& q,
                                             TitleRequests& requests, const Person& person,
                                             const tmdb::TVShow& show);
// Each of the seasons Seerr lists with its state.
std::vector<RequestableSeason> seerr_season_states(const Context& ctx, const db::RequestQueries& q,
                                                   const SeerrFound& f);
// A show's seasons mapped to the newest request naming each that is not
// yet available.
std::map<int64_t, RequestState> season_requests(const Context& ctx, TitleRequests& requests,
                                                const Person& person, int64_t show_tmdb_id);

// The library's copies of titles by TMDB id, ascending ids, keyed
// "movie/<id>" or "tv/<id>": two statements however many titles.
struct TitleRef {
  std::string_view media_type;
  int64_t tmdb_id = 0;
};
Result<std::map<std::string, std::vector<int64_t>, std::less<>>> library_copies(
    const Context& ctx, const db::RequestQueries& q, std::span<const TitleRef> titles);
// "movie/<id>" or "tv/<id>".
std::string copy_key(std::string_view media_type, int64_t tmdb_id);

// Whether the viewer is held to rating bands (allowed movie or show
// ratings): the rating of a title the library lacks cannot be checked.
bool rating_bands(const access::Viewer& v);

// The titles the viewer may see, each pointing at a copy they may see (its
// movie_id or show_id, when set, becomes that copy's); unchanged without a
// limited viewer. A title the library lacks is kept unless the viewer is
// held to rating bands. At most two statements a list.
template <class T>
Result<std::vector<T>> titles_for_viewer(const Context& ctx, const db::RequestQueries& q,
                                         const access::Viewer& viewer, std::vector<T> items) {
  if (!viewer.limited() || items.empty()) return items;
  std::vector<TitleRef> refs;
  refs.reserve(items.size());
  for (const T& it : items) refs.push_back({it.media_type, it.tmdb_id});
  const auto copies = TRY(library_copies(ctx, q, refs));
  const bool bands = rating_bands(viewer);
  std::vector<T> out;
  for (T& it : items) {
    const bool tv = it.media_type == "tv";
    auto found = copies.find(copy_key(tv ? "tv" : "movie", it.tmdb_id));
    if (found == copies.end()) {
      // Nothing the library lacks for a person with rating bands: the
      // title's rating is unknown.
      if (!bands) out.push_back(std::move(it));
      continue;
    }
    for (int64_t id : found->second) {
      if (!(tv ? viewer.show(id) : viewer.movie(id))) continue;
      if (it.movie_id != 0) it.movie_id = id;
      if (it.show_id != 0) it.show_id = id;
      out.push_back(std::move(it));
      break;
    }
  }
  return out;
}

}  // namespace vc::integrations
