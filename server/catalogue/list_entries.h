// A list's entries as the list page sends them: what the source said of
// each title, whether TMDB found it, the library's card when the library
// has it, and the title's request state.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "catalogue/browse_cards.h"
#include "catalogue/json_keys.h"
#include "lists/model.h"

namespace vc::catalogue {

struct MediaListEntry {
  int64_t rank = 0;
  std::string media_type;
  int64_t tmdb_id = 0;
  std::string imdb_id;
  std::string title;
  int64_t year = 0;
  std::string poster_path;
  bool found = false;
  std::optional<BrowseItem> item;  // the library's card
  // "requestable", "requested", "downloading" or "available".
  std::string request_state;
  bool watchlisted = false;
  std::optional<Time> added_at;
  static constexpr json::FieldOption json_options[] = {
      {"tmdb_id", json::kOmitEmpty},     {"imdb_id", json::kOmitEmpty},
      {"year", json::kOmitEmpty},        {"poster_path", json::kOmitEmpty},
      {"item", json::kOmitEmpty},        {"request_state", json::kOmitEmpty},
      {"watchlisted", json::kOmitEmpty}, {"added_at", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(MediaListEntry, (),
                      (rank, media_type, tmdb_id, imdb_id, title, year, poster_path, found, item,
                       request_state, watchlisted, added_at))

// The entry as the page sends it; item, request state and watchlisted are
// the caller's to fill.
MediaListEntry api_entry(const lists::Entry& e);

// What the person may request, and the states of the server's own open
// requests by "<media type>/<TMDB id>" (none while Seerr keeps them).
struct Requesting {
  bool movies = false;
  bool shows = false;
  std::map<std::string, std::string, std::less<>> open;  // "requested" or "downloading"
  // An open request ("pending", "approved" or "failed") of a title: an
  // approved one is downloading, and that outweighs one only asked for.
  void add_open(std::string_view media_type, int64_t tmdb_id, std::string_view status);
};

// The request state of each found entry whose kind the person may request:
// "available" when the library has it, else its open request's state or
// "requestable". Others are left without one.
void request_states(std::span<MediaListEntry> entries, const Requesting& requesting);

}  // namespace vc::catalogue
