// Requests for titles and reports of problems with files, as the
// integrations service answers them. A request is kept by this server
// (waiting for an admin unless approval is "everyone", then carried out in
// Radarr or Sonarr); a problem waits in the admins' inbox until resolved.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/seerr_client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "integrations/deleter.h"
#include "integrations/title_state.h"

namespace vc::integrations {

inline constexpr std::string_view kApprovalKey = "requests.approval";
inline constexpr std::string_view kRequestsChanged = "requests.changed";
inline constexpr std::string_view kProblemsChanged = "problems.changed";

// A request as one person sees it.
struct RequestState {
  int64_t id = 0;
  std::string status;  // pending, approved, declined, failed, available
  std::string requested_by;
  bool mine = false;  // the person asked for it
  std::vector<int64_t> seasons;
  std::string note;
  Time created_at{};
};
BOOST_DESCRIBE_STRUCT(RequestState, (), (id, status, requested_by, mine, seasons, note, created_at))

// A request with its title: RequestState's keys, then the title's.
struct Request {
  int64_t id = 0;
  std::string status;
  std::string requested_by;
  bool mine = false;
  std::vector<int64_t> seasons;
  std::string note;
  Time created_at{};
  std::string media_type;  // "movie" or "tv"
  int64_t tmdb_id = 0;
  std::string title;
  int64_t year = 0;
  std::string poster_path;
  std::optional<Download> download;
  int64_t movie_id = 0;  // the library's movie with a present file
  int64_t show_id = 0;   // the library's show with a present episode file
  static constexpr json::FieldOption json_options[] = {
      {"note", json::kOmitEmpty},        {"year", json::kOmitEmpty},
      {"poster_path", json::kOmitEmpty}, {"download", json::kOmitEmpty},
      {"movie_id", json::kOmitEmpty},    {"show_id", json::kOmitEmpty}};

  RequestState state() const {
    return {.id = id,
            .status = status,
            .requested_by = requested_by,
            .mine = mine,
            .seasons = seasons,
            .note = note,
            .created_at = created_at};
  }
};
BOOST_DESCRIBE_STRUCT(Request, (),
                      (id, status, requested_by, mine, seasons, note, created_at, media_type,
                       tmdb_id, title, year, poster_path, download, movie_id, show_id))

// What an ask answers: the request, and whether it is a new one.
struct Asked {
  bool created = false;
  Request request;
};

// The payload of "requests.changed".
struct RequestsChanged {
  int64_t request_id = 0;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(RequestsChanged, (), (request_id, status))

// A problem report as answered and listed.
struct Problem {
  int64_t id = 0;  // 0 when the report became a Seerr issue
  std::string reported_by;
  std::string item_type;  // "movie" or "episode"
  int64_t item_id = 0;
  int64_t file_id = 0;
  std::string kind;  // video, audio, subtitles, other
  std::string note;
  std::string details;  // the file's name, codecs and resolution
  std::string title;    // the movie, or the show and the episode
  int64_t show_id = 0;
  int64_t season = 0;
  Time created_at{};
  int64_t seerr_issue_id = 0;
  static constexpr json::FieldOption json_options[] = {{"file_id", json::kOmitEmpty},
                                                       {"show_id", json::kOmitEmpty},
                                                       {"season", json::kOmitEmpty},
                                                       {"seerr_issue_id", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Problem, (),
                      (id, reported_by, item_type, item_id, file_id, kind, note, details, title,
                       show_id, season, created_at, seerr_issue_id))

// The payload of "problems.changed".
struct ProblemsChanged {
  int64_t problem_id = 0;
};
BOOST_DESCRIBE_STRUCT(ProblemsChanged, (), (problem_id))

// What a person may ask Seerr for.
struct SeerrAccess {
  bool linked = false;
  bool movies = false;
  bool shows = false;
  bool needs_approval = false;
};

// The Seerr part of the admins' inbox.
struct SeerrInbox {
  std::string requests_url;        // Seerr's page of waiting requests
  std::optional<int64_t> pending;  // absent: Seerr did not answer in time
  static constexpr json::FieldOption json_options[] = {{"pending", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(SeerrInbox, (), (requests_url, pending))

// A season of a title as Seerr knows it; taken: asked for or present.
struct FoundSeason {
  int64_t number = 0;
  std::string name;
  int64_t episode_count = 0;
  std::string air_date;
  bool taken = false;
};

// A title as Seerr knows it, with the requests a person sees of it.
struct SeerrFound {
  std::string media_type;
  int64_t tmdb_id = 0;
  std::string title;
  int64_t year = 0;
  std::string overview;
  std::string poster_path;
  int64_t status = 0;  // Seerr's status of the title; 0 without a record
  std::vector<FoundSeason> seasons;
  std::vector<RequestState> requests;  // newest first, never 4K
  std::optional<Download> download;
};

// What title pages and lists ask of the requests.
class TitleRequests {
 public:
  virtual ~TitleRequests() = default;
  // Every shown request for a title as the person sees it, newest first;
  // empty on any error.
  virtual std::vector<RequestState> for_media(const Context& ctx, const Person& person,
                                              std::string_view media_type, int64_t tmdb_id) = 0;
};

// Season numbers of a stored list; unreadable or empty text gives none.
std::vector<int64_t> season_list(std::string_view json_text);
// The year of a date text ("2024-03-15" is 2024); none for a shorter text
// or a year that is not above 0.
std::optional<int64_t> year_of(std::string_view date);
// A file's details: its base name, codecs in upper case and "<height>p",
// joined by " · ".
std::string describe(std::string_view path, std::string_view video_codec,
                     std::string_view audio_codec, int64_t height);
// A download Seerr reports, as the server words downloads.
Download download_from_seerr(const apps::DownloadStatus& d);
// Seerr's refusal of a request as the person reads it, with its status;
// any other error unchanged.
Error seerr_refusal(const Error& err);
// The text of a Seerr issue made from a problem report.
std::string issue_message(std::string_view kind, std::string_view note, std::string_view details);
// Whether a request's status is final.
bool final_status(std::string_view status);

}  // namespace vc::integrations
