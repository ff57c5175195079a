// Statements over the titles people asked for (requests) and their reports
// of a bad file or a wrong line (problems). Which status moves are allowed
// is the integrations service's rule; the store takes any of the six.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

struct Request {
  int64_t id = 0;
  int64_t user_id = 0;
  std::string media_type;  // "movie" or "tv"
  int64_t tmdb_id = 0;
  std::string title;
  std::optional<int64_t> year;
  std::optional<std::string> poster_path;
  std::string seasons;  // JSON list of season numbers; "[]" for a movie
  std::string status;   // pending, approved, declined, failed, available, cancelled
  std::optional<std::string> note;
  std::optional<int64_t> integration_id;
  std::optional<int64_t> decided_by;
  std::optional<std::string> decided_at;
  std::string created_at;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(Request, (),
                      (id, user_id, media_type, tmdb_id, title, year, poster_path, seasons, status,
                       note, integration_id, decided_by, decided_at, created_at, updated_at))

// A request with the asker's account name.
struct RequestRow {
  int64_t id = 0;
  int64_t user_id = 0;
  std::string media_type;
  int64_t tmdb_id = 0;
  std::string title;
  std::optional<int64_t> year;
  std::optional<std::string> poster_path;
  std::string seasons;
  std::string status;
  std::optional<std::string> note;
  std::optional<int64_t> integration_id;
  std::optional<int64_t> decided_by;
  std::optional<std::string> decided_at;
  std::string created_at;
  std::string updated_at;
  std::string user_name;
};
BOOST_DESCRIBE_STRUCT(RequestRow, (),
                      (id, user_id, media_type, tmdb_id, title, year, poster_path, seasons, status,
                       note, integration_id, decided_by, decided_at, created_at, updated_at,
                       user_name))

struct NewRequest {
  int64_t user_id = 0;
  std::string_view media_type;
  int64_t tmdb_id = 0;
  std::string_view title;
  std::optional<int64_t> year;
  std::optional<std::string> poster_path;
  std::string_view seasons = "[]";
};

struct Problem {
  int64_t id = 0;
  int64_t user_id = 0;
  std::string item_type;  // "movie" or "episode"
  int64_t item_id = 0;
  std::optional<int64_t> media_file_id;
  std::string kind;  // video, audio, subtitles, other
  std::string note;
  std::string details;  // what the server knew of the file
  std::string status;   // "open" or "resolved"
  std::optional<int64_t> resolved_by;
  std::optional<std::string> resolved_at;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(Problem, (),
                      (id, user_id, item_type, item_id, media_file_id, kind, note, details, status,
                       resolved_by, resolved_at, created_at))

// A problem with the reporter's account name.
struct ProblemRow {
  int64_t id = 0;
  int64_t user_id = 0;
  std::string item_type;
  int64_t item_id = 0;
  std::optional<int64_t> media_file_id;
  std::string kind;
  std::string note;
  std::string details;
  std::string status;
  std::optional<int64_t> resolved_by;
  std::optional<std::string> resolved_at;
  std::string created_at;
  std::string user_name;
};
BOOST_DESCRIBE_STRUCT(ProblemRow, (),
                      (id, user_id, item_type, item_id, media_file_id, kind, note, details, status,
                       resolved_by, resolved_at, created_at, user_name))

struct NewProblem {
  int64_t user_id = 0;
  std::string_view item_type;
  int64_t item_id = 0;
  std::optional<int64_t> media_file_id;
  std::string_view kind;
  std::string_view note;
  std::string_view details;
};

// A library copy of a title: the movie or show and its library.
struct LibraryTitle {
  int64_t id = 0;
  int64_t library_id = 0;
};
BOOST_DESCRIBE_STRUCT(LibraryTitle, (), (id, library_id))

// A library movie or show with its TMDB id.
struct TitleCopy {
  int64_t id = 0;
  int64_t tmdb_id = 0;
};
BOOST_DESCRIBE_STRUCT(TitleCopy, (), (id, tmdb_id))

// How much of one local season the library holds.
struct SeasonAvailability {
  int64_t number = 0;
  int64_t episode_count = 0;
  // Episodes TMDB lists (not made up from a file's name) with a present file.
  int64_t available_count = 0;
  // Episodes whose air date is on or before the day asked about.
  int64_t aired_count = 0;
};
BOOST_DESCRIBE_STRUCT(SeasonAvailability, (), (number, episode_count, available_count, aired_count))

class RequestQueries {
 public:
  // Status "pending"; the whole new row.
  Result<Request> create_request(const Context& ctx, const NewRequest& p) const;
  // kNoRows when there is none (or its asker is gone).
  Result<RequestRow> get_request(const Context& ctx, int64_t id) const;
  // Pending, approved and failed requests, oldest first.
  Result<std::vector<RequestRow>> list_open_requests(const Context& ctx) const;
  // A title's requests that were not cancelled, newest first.
  Result<std::vector<RequestRow>> list_requests_for_media(const Context& ctx,
                                                          std::string_view media_type,
                                                          int64_t tmdb_id) const;
  // A person's requests that were not cancelled, newest first, at most limit.
  Result<std::vector<RequestRow>> list_user_requests(const Context& ctx, int64_t user_id,
                                                     int64_t limit) const;
  Result<int64_t> count_pending_requests(const Context& ctx) const;
  // An absent note empties the stored one; an absent connection keeps it.
  Status set_request_status(const Context& ctx, std::string_view status,
                            const std::optional<std::string>& note,
                            std::optional<int64_t> integration_id, int64_t id) const;
  // Who decided and when; the status is set_request_status's.
  Status decide_request(const Context& ctx, int64_t decided_by, int64_t id) const;
  Status set_request_seasons(const Context& ctx, std::string_view seasons, int64_t id) const;

  // Status "open"; the whole new row.
  Result<Problem> create_problem(const Context& ctx, const NewProblem& p) const;
  // Open problems, oldest first.
  Result<std::vector<ProblemRow>> list_open_problems(const Context& ctx) const;
  Result<int64_t> count_open_problems(const Context& ctx) const;
  // Resolves an open problem; 0 when there is none or it was resolved.
  Result<int64_t> resolve_problem(const Context& ctx, std::optional<int64_t> resolved_by,
                                  int64_t id) const;

  // Whether a title is in the library, by its TMDB id in any library: a
  // movie with a present file, a show with an episode with one.
  // The lowest such movie (show); kNoRows when there is none.
  Result<LibraryTitle> get_library_movie_by_tmdb(const Context& ctx, int64_t tmdb_id) const;
  Result<LibraryTitle> get_library_show_by_tmdb(const Context& ctx, int64_t tmdb_id) const;
  // Every such movie (show) of those TMDB ids, by id; at most kIdSlice ids.
  Result<std::vector<TitleCopy>> list_library_movie_copies_by_tmdb(
      const Context& ctx, std::span<const int64_t> tmdb_ids) const;
  Result<std::vector<TitleCopy>> list_library_show_copies_by_tmdb(
      const Context& ctx, std::span<const int64_t> tmdb_ids) const;
  // The present files of every movie with that TMDB id.
  Result<int64_t> count_present_movie_files_by_tmdb(const Context& ctx, int64_t tmdb_id) const;
  // One row per season of every show with that TMDB id (a show in two
  // libraries gives its seasons twice); aired counts against the date
  // (year-month-day), 0 without one.
  Result<std::vector<SeasonAvailability>> list_season_availability_by_tmdb(
      const Context& ctx, std::optional<std::string_view> date, int64_t tmdb_id) const;
};

}  // namespace vc::db
