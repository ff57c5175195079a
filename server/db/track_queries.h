// What a person chose while watching and what the server fetched for a
// file: sound and subtitle choices per show (by TMDB id), subtitle timings
// per file and track (a person's own and one shared), and subtitles
// downloaded from an online provider.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

// A whole show_track_choices row, in column order.
struct ShowTrackChoice {
  int64_t user_id = 0;
  int64_t tmdb_id = 0;
  std::optional<std::string> audio_language;
  std::optional<std::string> subtitle_language;
  int64_t subtitle_off = 0;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(ShowTrackChoice, (),
                      (user_id, tmdb_id, audio_language, subtitle_language, subtitle_off,
                       updated_at))

struct GetShowTrackChoiceForFileRow {
  std::optional<std::string> audio_language;
  std::optional<std::string> subtitle_language;
  int64_t subtitle_off = 0;
};
BOOST_DESCRIBE_STRUCT(GetShowTrackChoiceForFileRow, (),
                      (audio_language, subtitle_language, subtitle_off))

struct ListSubtitleTimingsRow {
  std::optional<int64_t> user_id;  // absent for the shared timing
  std::string track_key;
  int64_t timing_ms = 0;
};
BOOST_DESCRIBE_STRUCT(ListSubtitleTimingsRow, (), (user_id, track_key, timing_ms))

// A whole downloaded_subtitles row, in column order.
struct DownloadedSubtitle {
  int64_t id = 0;
  int64_t media_file_id = 0;
  std::string provider;
  std::string provider_file_id;
  std::string language;
  std::string release;
  int64_t hearing_impaired = 0;
  int64_t forced = 0;
  int64_t hash_match = 0;
  std::string path;
  std::optional<int64_t> downloaded_by;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(DownloadedSubtitle, (),
                      (id, media_file_id, provider, provider_file_id, language, release,
                       hearing_impaired, forced, hash_match, path, downloaded_by, created_at))

struct InsertDownloadedSubtitleParams {
  int64_t media_file_id = 0;
  std::string provider;
  std::string provider_file_id;
  std::string language;
  std::string release;
  int64_t hearing_impaired = 0;
  int64_t forced = 0;
  int64_t hash_match = 0;
  std::string path;
  std::optional<int64_t> downloaded_by;
};

struct GetFileSubtitleTargetRow {
  int64_t id = 0;
  std::string path;
  std::optional<int64_t> movie_tmdb_id;
  std::optional<std::string> movie_imdb_id;
  std::optional<std::string> movie_title;
  std::optional<int64_t> movie_year;
  std::optional<int64_t> show_tmdb_id;
  std::optional<std::string> show_title;
  std::optional<int64_t> season_number;
  std::optional<int64_t> episode_number;
};
BOOST_DESCRIBE_STRUCT(GetFileSubtitleTargetRow, (),
                      (id, path, movie_tmdb_id, movie_imdb_id, movie_title, movie_year,
                       show_tmdb_id, show_title, season_number, episode_number))

class TrackQueries {
 public:
  Result<ShowTrackChoice> get_show_track_choice(const Context& ctx, int64_t user_id,
                                                int64_t tmdb_id) const;
  // Through the file's episode with the smallest id whose show has a choice.
  Result<GetShowTrackChoiceForFileRow> get_show_track_choice_for_file(const Context& ctx,
                                                                      int64_t user_id,
                                                                      int64_t media_file_id) const;
  Status set_show_track_choice(const Context& ctx, int64_t user_id, int64_t tmdb_id,
                               std::optional<std::string_view> audio_language,
                               std::optional<std::string_view> subtitle_language,
                               int64_t subtitle_off, std::string_view updated_at) const;
  Status delete_show_track_choice(const Context& ctx, int64_t user_id, int64_t tmdb_id) const;

  // The person's own and the shared timings saved at this file size.
  Result<std::vector<ListSubtitleTimingsRow>> list_subtitle_timings(
      const Context& ctx, int64_t file_id, int64_t file_size, std::optional<int64_t> user_id) const;
  // A plain insert: callers delete the old row first, in the same transaction.
  Status insert_subtitle_timing(const Context& ctx, std::optional<int64_t> user_id, int64_t file_id,
                                std::string_view track_key, int64_t timing_ms,
                                int64_t file_size) const;
  // Deletes nothing for an absent person; the shared row has its own statement.
  Status delete_subtitle_timing(const Context& ctx, int64_t file_id, std::string_view track_key,
                                std::optional<int64_t> user_id) const;
  Status delete_shared_subtitle_timing(const Context& ctx, int64_t file_id,
                                       std::string_view track_key) const;

  Result<std::vector<DownloadedSubtitle>> list_downloaded_subtitles(const Context& ctx,
                                                                    int64_t media_file_id) const;
  Result<DownloadedSubtitle> get_downloaded_subtitle(const Context& ctx, int64_t id,
                                                     int64_t media_file_id) const;
  Result<DownloadedSubtitle> get_downloaded_subtitle_by_provider_file(
      const Context& ctx, int64_t media_file_id, std::string_view provider,
      std::string_view provider_file_id) const;
  // kNoRows when the same provider file is stored already.
  Result<DownloadedSubtitle> insert_downloaded_subtitle(
      const Context& ctx, const InsertDownloadedSubtitleParams& p) const;
  Status delete_downloaded_subtitle(const Context& ctx, int64_t id, int64_t media_file_id) const;
  Result<GetFileSubtitleTargetRow> get_file_subtitle_target(const Context& ctx,
                                                            int64_t media_file_id) const;
};

}  // namespace vc::db
