// The title records of the browse pages: movies and shows as lists, search
// and the TMDB-id lookups return them, and the movie, show and season pages
// with their files. A page record holds every key of its title at the top
// level (it derives from it and describes the title's members first).
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "base/json.h"
#include "base/time.h"
#include "catalogue/review_scores.h"
#include "integrations/requests.h"
#include "metadata/ranking.h"
#include "parser/guess.h"
#include "people/people.h"
#include "probe/probe.h"

namespace vc::api {

// A record's own options after those of the record it extends.
template <size_t N, size_t M>
constexpr std::array<json::FieldOption, N + M> join_options(const json::FieldOption (&a)[N],
                                                            const json::FieldOption (&b)[M]) {
  // The two lengths add up in the return type, so the result has no spare entries. For
  // MovieDetail, Movie's 15 options fill places 0 to 14 and its own 9 fill 15 to 23. Names aren't
  // compared, so an option given in both lists would appear twice.
  std::array<json::FieldOption, N + M> out{};
  for (size_t i = 0; i < N; ++i) out[i] = a[i];
  for (size_t i = 0; i < M; ++i) out[N + i] = b[i];
  return out;
}

struct PageInput {
  int64_t id = 0;
  // The starting values, 100 and 0, lie inside the ranges below. Keep them so when changing a
  // range, since a record nobody filled in holds exactly these. offset has no upper limit, so it
  // can point past the last title.
  int64_t limit = 100;
  int64_t offset = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The library"},
      {.member = "limit", .in = In::Query, .minimum = 1, .maximum = 500},
      {.member = "offset", .in = In::Query, .minimum = 0}};
};
BOOST_DESCRIBE_STRUCT(PageInput, (), (id, limit, offset))

struct TitleIdInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(TitleIdInput, (), (id))

struct SeasonInput {
  int64_t id = 0;
  // The minimum is 0 and not 1 because season 0 is a real season; code that takes 0 to mean "no
  // season" would lose the specials.
  int64_t number = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The show"},
      {.member = "number", .in = In::Path, .minimum = 0, .doc = "0 is the specials"}};
};
BOOST_DESCRIBE_STRUCT(SeasonInput, (), (id, number))

struct Movie {
  int64_t id = 0;
  int64_t library_id = 0;
  int64_t tmdb_id = 0;
  std::string imdb_id;
  std::string title;
  std::string original_title;
  int64_t year = 0;
  std::string release_date;
  std::string overview;
  std::string tagline;
  int64_t runtime_min = 0;
  std::vector<std::string> genres;
  double rating = 0;
  std::string content_rating;
  std::string poster_path;
  std::string poster_source;
  std::string sort_title;
  std::string backdrop_path;
  int64_t file_count = 0;
  std::vector<people::Credit> credits;
  std::optional<bool> watched;  // search and the TMDB-id lookups only
  double progress = 0;
  std::optional<catalogue::TitleRating> lead_rating;
  // Lists the keys that disappear when empty, so a year of 0 is left out instead of being sent as
  // a year. Members not listed, such as genres, credits and file_count, are written even when
  // empty or 0, and clients can read them without a test.
  static constexpr json::FieldOption json_options[] = {
      {"imdb_id", json::kOmitEmpty},     {"original_title", json::kOmitEmpty},
      {"year", json::kOmitEmpty},        {"release_date", json::kOmitEmpty},
      {"tagline", json::kOmitEmpty},     {"runtime_min", json::kOmitEmpty},
      {"rating", json::kOmitEmpty},      {"content_rating", json::kOmitEmpty},
      {"poster_path", json::kOmitEmpty}, {"poster_source", json::kOmitEmpty},
      {"sort_title", json::kOmitEmpty},  {"backdrop_path", json::kOmitEmpty},
      {"watched", json::kOmitEmpty},     {"progress", json::kOmitEmpty},
      {"lead_rating", json::kOmitEmpty}};
};
// MovieDetail repeats this list ahead of its own members. A field added to Movie has to go into
// both, or the movie page lacks a key that the lists have.
BOOST_DESCRIBE_STRUCT(Movie, (),
                      (id, library_id, tmdb_id, imdb_id, title, original_title, year, release_date,
                       overview, tagline, runtime_min, genres, rating, content_rating, poster_path,
                       poster_source, sort_title, backdrop_path, file_count, credits, watched,
                       progress, lead_rating))

struct Show {
  int64_t id = 0;
  int64_t library_id = 0;
  int64_t tmdb_id = 0;
  std::string title;
  std::string original_title;
  int64_t year = 0;
  std::string first_air_date;
  std::string overview;
  std::string status;
  std::vector<std::string> genres;
  double rating = 0;
  std::string content_rating;
  std::string poster_path;
  std::string poster_source;
  std::string sort_title;
  std::string backdrop_path;
  int64_t episode_count = 0;
  std::string last_air_date;
  std::string next_air_date;
  std::vector<people::Credit> credits;
  std::optional<bool> watched;  // search and the TMDB-id lookups only
  // Optional, so that "not worked out" stays distinct from a count of 0. season_count below is a
  // plain number and can't make that difference: its 0 is simply left out.
  std::optional<int64_t> unwatched_count;
  int64_t season_count = 0;
  std::optional<catalogue::TitleRating> lead_rating;
  static constexpr json::FieldOption json_options[] = {
      {"original_title", json::kOmitEmpty}, {"year", json::kOmitEmpty},
      {"first_air_date", json::kOmitEmpty}, {"status", json::kOmitEmpty},
      {"rating", json::kOmitEmpty},         {"content_rating", json::kOmitEmpty},
      {"poster_path", json::kOmitEmpty},    {"poster_source", json::kOmitEmpty},
      {"sort_title", json::kOmitEmpty},     {"backdrop_path", json::kOmitEmpty},
      {"last_air_date", json::kOmitEmpty},  {"next_air_date", json::kOmitEmpty},
      {"watched", json::kOmitEmpty},        {"unwatched_count", json::kOmitEmpty},
      {"season_count", json::kOmitEmpty},   {"lead_rating", json::kOmitEmpty}};
};
// ShowDetail repeats these names in the same order, so a new member of Show must be added there
// too.
BOOST_DESCRIBE_STRUCT(Show, (),
                      (id, library_id, tmdb_id, title, original_title, year, first_air_date,
                       overview, status, genres, rating, content_rating, poster_path, poster_source,
                       sort_title, backdrop_path, episode_count, last_air_date, next_air_date,
                       credits, watched, unwatched_count, season_count, lead_rating))

struct MovieList {
  // No member is marked to be left out when empty, so a page past the end still carries an items
  // list and the total beside it.
  std::vector<Movie> items;
  int64_t total = 0;
  int64_t limit = 0;
  int64_t offset = 0;
};
BOOST_DESCRIBE_STRUCT(MovieList, (), (items, total, limit, offset))

struct ShowList {
  std::vector<Show> items;
  int64_t total = 0;
  int64_t limit = 0;
  int64_t offset = 0;
};
BOOST_DESCRIBE_STRUCT(ShowList, (), (items, total, limit, offset))

// The first episode an episode file holds (the files list only).
struct MediaFileEpisode {
  // Both numbers are written even when 0, which keeps an episode of the specials (season 0)
  // readable; only an empty title is dropped.
  int64_t season_number = 0;
  int64_t episode_number = 0;
  std::string title;
  static constexpr json::FieldOption json_options[] = {{"title", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(MediaFileEpisode, (), (season_number, episode_number, title))

// The file view of the API.
struct MediaFile {
  // A free JSON value, so this record sets no shape for it and the compiler checks none. It is
  // absent for a file without such data.
  std::optional<json::value> recording;  // what the DVR says of a file it recorded
  int64_t id = 0;
  int64_t library_id = 0;
  std::string path;
  std::string relative_path;
  int64_t size = 0;
  Time modified_at;
  std::string status;
  parser::Guess parsed;
  std::string container;
  std::string video_codec;
  std::string audio_codec;
  int64_t width = 0;
  int64_t height = 0;
  int64_t duration_ms = 0;
  std::string hdr;
  int64_t dv_profile = 0;
  std::string probe_error;
  Time first_seen_at;
  Time added_at;
  Time last_seen_at;
  std::string match_status;
  std::string match_error;
  // This and match_ignored aren't in json_options, so false is sent as false and a client needn't
  // guess from a missing key.
  bool match_locked = false;
  bool match_ignored = false;
  // Unset when the file belongs to no movie, so there is no need for an id of 0 with a special
  // meaning.
  std::optional<int64_t> movie_id;
  std::vector<metadata::Candidate> candidates;
  std::string title;
  int64_t year = 0;
  std::optional<MediaFileEpisode> episode;
  // Mostly values that may be unknown for a file, such as width or duration_ms: a 0 there is
  // dropped and never shown as a measurement. size, status and the times are outside the list and
  // stay in every reply.
  static constexpr json::FieldOption json_options[] = {
      {"recording", json::kOmitEmpty},   {"container", json::kOmitEmpty},
      {"video_codec", json::kOmitEmpty}, {"audio_codec", json::kOmitEmpty},
      {"width", json::kOmitEmpty},       {"height", json::kOmitEmpty},
      {"duration_ms", json::kOmitEmpty}, {"hdr", json::kOmitEmpty},
      {"dv_profile", json::kOmitEmpty},  {"probe_error", json::kOmitEmpty},
      {"match_error", json::kOmitEmpty}, {"movie_id", json::kOmitEmpty},
      {"candidates", json::kOmitEmpty},  {"title", json::kOmitEmpty},
      {"year", json::kOmitEmpty},        {"episode", json::kOmitEmpty}};
};
// MediaFileDetail names all of these again before its own five, so a member added to MediaFile
// belongs in both lists.
BOOST_DESCRIBE_STRUCT(MediaFile, (),
                      (recording, id, library_id, path, relative_path, size, modified_at, status,
                       parsed, container, video_codec, audio_codec, width, height, duration_ms, hdr,
                       dv_profile, probe_error, first_seen_at, added_at, last_seen_at, match_status,
                       match_error, match_locked, match_ignored, movie_id, candidates, title, year,
                       episode))

struct MediaFileDetail : MediaFile {
  std::optional<probe::MediaInfo> probe;
  std::optional<int64_t> episode_id;
  std::optional<int64_t> show_id;
  // Top-level keys, apart from the numbers of the same name inside episode. Being optional, they
  // can tell season 0 from a file that has no episode.
  std::optional<int64_t> season_number;
  std::optional<int64_t> episode_number;
  // Kept under a different name because a json_options declared here hides the one of MediaFile.
  // The joined array below is what covers both parts.
  static constexpr json::FieldOption kOwnOptions[] = {{"probe", json::kOmitEmpty},
                                                      {"episode_id", json::kOmitEmpty},
                                                      {"show_id", json::kOmitEmpty},
                                                      {"season_number", json::kOmitEmpty},
                                                      {"episode_number", json::kOmitEmpty}};
  // Holds MediaFile's 16 options followed by the 5 above, 21 in all. With kOwnOptions alone,
  // inherited keys such as container would lose their option and be written when empty.
  static constexpr auto json_options = join_options(MediaFile::json_options, kOwnOptions);
};
// Names the inherited members beside the base itself. Code that walks this description and also
// asks Boost.Describe for inherited members would meet them twice.
BOOST_DESCRIBE_STRUCT(MediaFileDetail, (MediaFile),
                      (recording, id, library_id, path, relative_path, size, modified_at, status,
                       parsed, container, video_codec, audio_codec, width, height, duration_ms, hdr,
                       dv_profile, probe_error, first_seen_at, added_at, last_seen_at, match_status,
                       match_error, match_locked, match_ignored, movie_id, candidates, title, year,
                       episode, probe, episode_id, show_id, season_number, episode_number))

struct WatchState {
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  bool completed = false;
  // Unset when no particular file is tied to the state. The position, the duration and completed
  // are written regardless, so a state at 0 ms that isn't completed still shows all three.
  std::optional<int64_t> file_id;
  Time updated_at;
  static constexpr json::FieldOption json_options[] = {{"file_id", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(WatchState, (), (position_ms, duration_ms, completed, file_id, updated_at))

// A download in Radarr's or Sonarr's queue.
struct Download {
  std::string state;  // "queued", "downloading", "importing", "failed"
  // Not marked to be left out, so a download that hasn't begun still reports 0. finishes_at is
  // optional because there may be no estimate to give.
  double progress = 0;
  std::optional<Time> finishes_at;
  std::string message;
  static constexpr json::FieldOption json_options[] = {{"finishes_at", json::kOmitEmpty},
                                                       {"message", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Download, (), (state, progress, finishes_at, message))

// A request for a title or season, as the requests service words it.
using RequestState = integrations::RequestState;

// One record serves both kinds of source, so readers must look at source first. The members that
// don't apply keep 0 or "" and are left out of the reply, which is why a missing file_id is no
// error.
struct MovieTrailer {
  std::string source;  // "file" or "youtube"
  std::string name;
  int64_t file_id = 0;
  int64_t duration_ms = 0;
  std::string key;
  std::string kind;  // "trailer" or "teaser"
  static constexpr json::FieldOption json_options[] = {{"file_id", json::kOmitEmpty},
                                                       {"duration_ms", json::kOmitEmpty},
                                                       {"key", json::kOmitEmpty},
                                                       {"kind", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(MovieTrailer, (), (source, name, file_id, duration_ms, key, kind))

struct MovieCollection {
  int64_t id = 0;
  std::string name;
  int64_t part = 0;   // place by release, from 1; 0 until fetched or when not a part
  int64_t total = 0;  // 0 until fetched
  // Written even when 0, unlike part and total. A collection that hasn't been fetched therefore
  // shows id, name and have, with part and total absent.
  int64_t have = 0;
  static constexpr json::FieldOption json_options[] = {{"part", json::kOmitEmpty},
                                                       {"total", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(MovieCollection, (), (id, name, part, total, have))

struct MovieDetail : Movie {
  // Uses the detailed file record, with probe data and episode ids, where Episode::files uses the
  // plain MediaFile.
  std::vector<MediaFileDetail> files;
  std::string quality;
  // A yes or no for the title as a whole; MediaFile::hdr is a string and is dropped when empty,
  // whereas this false is sent.
  bool hdr = false;
  int64_t total_size = 0;
  std::optional<Time> added_at;
  std::optional<WatchState> watch;
  std::string managed_by;
  std::optional<Download> download;
  std::vector<MovieTrailer> trailers;
  std::vector<int64_t> watchlists;
  std::vector<people::CrewMember> crew;
  std::optional<MovieCollection> collection;
  std::vector<catalogue::TitleRating> ratings;
  std::optional<catalogue::TitleRating> tmdb_rating;
  static constexpr json::FieldOption kOwnOptions[] = {
      {"quality", json::kOmitEmpty},    {"added_at", json::kOmitEmpty},
      {"watch", json::kOmitEmpty},      {"managed_by", json::kOmitEmpty},
      {"download", json::kOmitEmpty},   {"trailers", json::kOmitEmpty},
      {"collection", json::kOmitEmpty}, {"ratings", json::kOmitEmpty},
      {"tmdb_rating", json::kOmitEmpty}};
  // Joins with Movie's list because this member hides Movie::json_options. Replacing it by
  // kOwnOptions would bring back empty keys such as tagline on the movie page only, while the
  // lists stayed the same.
  static constexpr auto json_options = join_options(Movie::json_options, kOwnOptions);
};
// The order is Movie's members as Movie describes them, then those declared above. Keep the first
// part in step with Movie's own list.
BOOST_DESCRIBE_STRUCT(MovieDetail, (Movie),
                      (id, library_id, tmdb_id, imdb_id, title, original_title, year, release_date,
                       overview, tagline, runtime_min, genres, rating, content_rating, poster_path,
                       poster_source, sort_title, backdrop_path, file_count, credits, watched,
                       progress, lead_rating, files, quality, hdr, total_size, added_at, watch,
                       managed_by, download, trailers, watchlists, crew, collection, ratings,
                       tmdb_rating))

struct Season {
  int64_t id = 0;
  int64_t show_id = 0;
  int64_t number = 0;
  std::string name;
  std::string overview;
  std::string air_date;
  std::string poster_path;
  std::string poster_source;
  int64_t episode_count = 0;
  int64_t available_count = 0;
  int64_t watched_count = 0;
  // Three states: unset is left out, while true and false are both real answers. Test that it
  // holds a value before reading it.
  std::optional<bool> monitored;
  std::optional<RequestState> request;
  // The three counts and overview are missing here on purpose of the reader: a season with nothing
  // available says 0, not nothing.
  static constexpr json::FieldOption json_options[] = {{"air_date", json::kOmitEmpty},
                                                       {"poster_path", json::kOmitEmpty},
                                                       {"poster_source", json::kOmitEmpty},
                                                       {"monitored", json::kOmitEmpty},
                                                       {"request", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Season, (),
                      (id, show_id, number, name, overview, air_date, poster_path, poster_source,
                       episode_count, available_count, watched_count, monitored, request))

struct NextEpisode {
  int64_t episode_id = 0;
  int64_t season_number = 0;
  int64_t episode_number = 0;
  std::string title;
  // Has no option to drop it, so like the other members here it is written even when 0. A show
  // without a next episode leaves out the whole record through ShowDetail::next_episode.
  int64_t file_id = 0;
};
BOOST_DESCRIBE_STRUCT(NextEpisode, (), (episode_id, season_number, episode_number, title, file_id))

// A person's remembered track choice for a show.
struct ShowTracks {
  std::string audio_language;
  std::string subtitle_language;
  // Written even when false. This separates a choice of no subtitles from one where no subtitle
  // language was remembered, which has an empty subtitle_language and false here.
  bool subtitles_off = false;
  static constexpr json::FieldOption json_options[] = {{"audio_language", json::kOmitEmpty},
                                                       {"subtitle_language", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(ShowTracks, (), (audio_language, subtitle_language, subtitles_off))

struct ShowDetail : Show {
  std::vector<Season> seasons;
  int64_t total_episodes = 0;
  std::string quality;
  bool hdr = false;
  int64_t total_size = 0;
  // Declared here because Show has no file count; for movies the key comes from Movie and is in
  // the lists too.
  int64_t file_count = 0;
  std::optional<Time> added_at;
  std::optional<NextEpisode> next_episode;
  std::string managed_by;
  bool following = false;
  std::vector<int64_t> watchlists;
  std::vector<people::CrewMember> crew;
  std::optional<ShowTracks> tracks;
  std::vector<catalogue::TitleRating> ratings;
  std::optional<catalogue::TitleRating> tmdb_rating;
  static constexpr json::FieldOption kOwnOptions[] = {
      {"quality", json::kOmitEmpty},      {"added_at", json::kOmitEmpty},
      {"next_episode", json::kOmitEmpty}, {"managed_by", json::kOmitEmpty},
      {"tracks", json::kOmitEmpty},       {"ratings", json::kOmitEmpty},
      {"tmdb_rating", json::kOmitEmpty}};
  // Show's 16 options and the 7 above, 23 together. A new member that may be empty goes into
  // kOwnOptions, not into this line.
  static constexpr auto json_options = join_options(Show::json_options, kOwnOptions);
};
// Show's members come first, in Show's order, so the page has every key of a list entry at the top
// level. A member declared in the struct but missing here isn't described to the codec.
BOOST_DESCRIBE_STRUCT(ShowDetail, (Show),
                      (id, library_id, tmdb_id, title, original_title, year, first_air_date,
                       overview, status, genres, rating, content_rating, poster_path, poster_source,
                       sort_title, backdrop_path, episode_count, last_air_date, next_air_date,
                       credits, watched, unwatched_count, season_count, lead_rating, seasons,
                       total_episodes, quality, hdr, total_size, file_count, added_at, next_episode,
                       managed_by, following, watchlists, crew, tracks, ratings, tmdb_rating))

struct Episode {
  int64_t id = 0;
  int64_t season_id = 0;
  int64_t number = 0;
  std::string title;
  std::string overview;
  std::string air_date;
  std::string still_path;
  int64_t runtime_min = 0;
  double rating = 0;
  std::vector<MediaFile> files;
  // Sent along with aired and is_new even when false, so an episode without a file still states
  // all three, beside an empty files list.
  bool has_file = false;
  bool aired = false;
  std::optional<Time> added_at;
  bool is_new = false;
  std::optional<WatchState> watch;
  std::optional<bool> monitored;
  std::optional<Download> download;
  std::optional<RequestState> request;
  // files is absent from this list and stays an array when empty. A rating of 0 is dropped, so
  // clients see no rating instead of the lowest one.
  static constexpr json::FieldOption json_options[] = {
      {"air_date", json::kOmitEmpty},    {"still_path", json::kOmitEmpty},
      {"runtime_min", json::kOmitEmpty}, {"rating", json::kOmitEmpty},
      {"added_at", json::kOmitEmpty},    {"watch", json::kOmitEmpty},
      {"monitored", json::kOmitEmpty},   {"download", json::kOmitEmpty},
      {"request", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Episode, (),
                      (id, season_id, number, title, overview, air_date, still_path, runtime_min,
                       rating, files, has_file, aired, added_at, is_new, watch, monitored, download,
                       request))

struct SeasonDetail : Season {
  // A member and not a second base: Season and Show both have id, overview, poster_path,
  // poster_source and episode_count, which would clash at one level. The show's keys therefore sit
  // under "show", the season's at the top.
  Show show;
  std::vector<Episode> episodes;
};
// SeasonDetail declares no json_options, so the name resolves to Season's and the inherited keys
// keep their options. If it ever gets options of its own, they have to be joined as in ShowDetail.
BOOST_DESCRIBE_STRUCT(SeasonDetail, (Season),
                      (id, show_id, number, name, overview, air_date, poster_path, poster_source,
                       episode_count, available_count, watched_count, monitored, request, show,
                       episodes))

struct TmdbLookupInput {
  int64_t tmdb_id = 0;
  // A default of 0 lies below the minimum, so the starting value can't pass for a real id;
  // required asks for the parameter explicitly.
  static constexpr FieldRule api_fields[] = {{.member = "tmdb_id",
                                              .in = In::Query,
                                              .required = true,
                                              .minimum = 1,
                                              .doc = "The movie's or show's TMDB id"}};
};
BOOST_DESCRIBE_STRUCT(TmdbLookupInput, (), (tmdb_id))

struct MovieCopies {
  // No total or paging goes with it. The list is written even when empty, and each entry's
  // library_id tells entries for the same movie apart.
  std::vector<Movie> items;
};
BOOST_DESCRIBE_STRUCT(MovieCopies, (), (items))

struct ShowCopies {
  // Holds full Show records, so a change to Show or its options reaches this reply as well as
  // ShowList.
  std::vector<Show> items;
};
BOOST_DESCRIBE_STRUCT(ShowCopies, (), (items))

}  // namespace vc::api
