// What every media list source shares: the records a fetch takes and gives,
// a list's source options as stored, the errors with words for people, and
// the steps every source ends with (finish) or a stored list is judged by
// (next_fetch, describe).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "db/media_list_queries.h"

namespace vc::lists {

// A list's source options, stored as JSON in its params column.
struct Params {
  std::string chart;
  std::string ref;
  std::vector<int64_t> genres;
  int64_t year_from = 0;
  int64_t year_to = 0;
  double min_rating = 0;
  int64_t min_votes = 0;
  std::string language;
  std::string sort_by;
  int64_t library_id = 0;
  std::string sort;
  std::string filter;
  std::string genre;
  int64_t decade = 0;
  std::string format;
  // The pasted text of an import while it is made; never stored.
  std::string text;

  bool operator==(const Params&) const = default;
};

// The options as JSON text, every empty or zero key left out; never the
// import text.
std::string encode(const Params& params);
// Whatever of the text can be read; unreadable text gives empty options.
Params decode_params(std::string_view json_text);

struct Request {
  Params params;
  std::string media_type;  // the list's: "movie", "tv" or "all"
  int64_t limit = 0;       // the list's entry limit
};

struct Entry {
  int64_t rank = 0;
  std::string media_type;  // "movie" or "tv"
  int64_t tmdb_id = 0;     // 0: TMDB could not find the title
  std::string imdb_id;
  std::string title;
  int64_t year = 0;
  std::string poster_path;
  std::string added_at;  // stored time text; watchlists only

  bool found() const { return tmdb_id > 0; }
  bool operator==(const Entry&) const = default;
};

struct FetchResult {
  std::vector<Entry> entries;  // in rank order
  std::string url;             // the list's page at its source; may be empty
  std::string format;          // the import format read; empty for other sources
  bool unread = false;         // an import that goes on past the titles it reads
};

// The options cannot make a list; the reason is the sentence shown.
struct InvalidError final : ErrorDetail {
  std::string reason;
};
// The outside service or its setup refused; the reason is the sentence shown.
struct RefusedError final : ErrorDetail {
  std::string reason;
};
Error invalid(std::string reason);
Error refused(std::string reason);
// The reason of an InvalidError or RefusedError, else none.
std::optional<std::string> reason_of(const Error& err);

inline constexpr std::string_view kNoMdblistKeyReason =
    "An admin can add an MDBList key in Settings \u203a Lists";
inline const Sentinel kErrFetching{ErrorKind::Conflict, "lists: this list is being fetched"};
inline const Sentinel kErrNotFetched{ErrorKind::Invalid,
                                     "lists: library lists are read from the library, not fetched"};
inline const Sentinel kErrDisabled{
    ErrorKind::Unavailable,
    "lists from outside services are turned off on this server (lists.enabled)"};

// The most entries a list keeps, whatever its limit says.
inline constexpr int64_t kMostEntries = 250;

// Keeps the entries of the media type ("all": both) up to the limit (1 to
// 250, anything else 250), drops repeats of one title (entries without a
// TMDB id are never repeats), and ranks what is kept 1, 2, 3...
std::vector<Entry> finish(std::vector<Entry> entries, std::string_view media_type, int64_t limit);

// When a list of the kind and options is fetched next after `now`; none
// for kinds that are never fetched.
std::optional<Time> next_fetch(std::string_view kind, Time now, const Params& params);

// The words a list shows for its failed fetch until the next good one:
// never the error's own text, which may carry a request's address.
std::string describe(const Error& err);

// How long a list waits after its failures-th failure in a row: 1 h, 6 h,
// then 24 h; at least what an MDBList limit asks.
Duration back_off(int64_t failures, const Error& err);

std::vector<Entry> from_rows(std::span<const db::MediaListEntry> rows);
db::NewMediaListEntry to_row(const Entry& e);

inline bool is_tonight(const db::MediaList& list) {
  return list.source_kind == "tonight";
}

}  // namespace vc::lists
