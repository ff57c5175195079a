/*
 * Holds the SQL for track choices per show, subtitle timings per file and track, and downloaded
 * subtitles, and runs it through the query object that self(this) gives. Values are bound as
 * parameters, in argument order for plain marks and by number for ?1 and the like. Selected
 * columns fill the row structs by position, so a SELECT and its struct must change together. A
 * single-row read that finds nothing ends in kNoRows, while a delete that matches nothing still
 * succeeds.
 */
#include "db/track_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

// Must keep the field order of DownloadedSubtitle, for the reads and for the insert's RETURNING
// alike. The name release is quoted because RELEASE is an SQL keyword.
constexpr std::string_view kSubtitleColumns =
    "id, media_file_id, provider, provider_file_id, language, \"release\", hearing_impaired, "
    "forced, hash_match, path, downloaded_by, created_at";

}  // namespace

Result<ShowTrackChoice> TrackQueries::get_show_track_choice(const Context& ctx, int64_t user_id,
                                                            int64_t tmdb_id) const {
  return self(this).query_one<ShowTrackChoice>(
      ctx,
      "SELECT user_id, tmdb_id, audio_language, subtitle_language, subtitle_off, updated_at "
      "FROM show_track_choices WHERE user_id = ? AND tmdb_id = ?",
      user_id, tmdb_id);
}

// Goes from the file to its episodes, their shows and the person's choices. The joins drop
// episodes whose show has no choice before ORDER BY and LIMIT pick one: for a file linked to shows
// 100 and 200 with a choice only for 200, that choice is returned even if show 100's episode has
// the smaller id. In SQLite, CROSS JOIN also keeps the tables in the written order, starting from
// the file's links.
Result<GetShowTrackChoiceForFileRow> TrackQueries::get_show_track_choice_for_file(
    const Context& ctx, int64_t user_id, int64_t media_file_id) const {
  return self(this).query_one<GetShowTrackChoiceForFileRow>(
      ctx,
      "SELECT c.audio_language, c.subtitle_language, c.subtitle_off FROM episode_files ef "
      "CROSS JOIN episodes e ON e.id = ef.episode_id CROSS JOIN shows s ON s.id = e.show_id "
      "CROSS JOIN show_track_choices c ON c.user_id = ?1 AND c.tmdb_id = s.tmdb_id "
      "WHERE ef.media_file_id = ?2 ORDER BY e.id LIMIT 1",
      user_id, media_file_id);
}

// Writes the whole choice, replacing any earlier one for the same person and show. An absent
// language is stored as NULL and does not keep the old value: after "en" and "fr", a call with no
// audio language and "fr" leaves audio empty. Callers who want to change one field must pass the
// others too.
Status TrackQueries::set_show_track_choice(const Context& ctx, int64_t user_id, int64_t tmdb_id,
                                           std::optional<std::string_view> audio_language,
                                           std::optional<std::string_view> subtitle_language,
                                           int64_t subtitle_off,
                                           std::string_view updated_at) const {
  return self(this).exec(
      ctx,
      "INSERT INTO show_track_choices (user_id, tmdb_id, audio_language, subtitle_language, "
      "subtitle_off, updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (user_id, tmdb_id) DO "
      "UPDATE SET audio_language = excluded.audio_language, "
      "subtitle_language = excluded.subtitle_language, subtitle_off = excluded.subtitle_off, "
      "updated_at = excluded.updated_at",
      user_id, tmdb_id, audio_language, subtitle_language, subtitle_off, updated_at);
}

Status TrackQueries::delete_show_track_choice(const Context& ctx, int64_t user_id,
                                              int64_t tmdb_id) const {
  return self(this).exec(ctx, "DELETE FROM show_track_choices WHERE user_id = ? AND tmdb_id = ?",
                         user_id, tmdb_id);
}

// With no person, ?3 is NULL and the comparison with it is never true, so only shared rows come
// back. A timing saved at size 100 is not returned for size 999. Rows have no set order; user_id
// tells a person's own from the shared one.
Result<std::vector<ListSubtitleTimingsRow>> TrackQueries::list_subtitle_timings(
    const Context& ctx, int64_t file_id, int64_t file_size, std::optional<int64_t> user_id) const {
  return self(this).query_all<ListSubtitleTimingsRow>(
      ctx,
      "SELECT user_id, track_key, timing_ms FROM subtitle_timing WHERE file_id = ?1 "
      "AND file_size = ?2 AND (user_id = ?3 OR user_id IS NULL)",
      file_id, file_size, user_id);
}

// An absent user_id is stored as NULL, which makes the row the shared timing. The file size is
// kept with it because list_subtitle_timings matches on it.
Status TrackQueries::insert_subtitle_timing(const Context& ctx, std::optional<int64_t> user_id,
                                            int64_t file_id, std::string_view track_key,
                                            int64_t timing_ms, int64_t file_size) const {
  return self(this).exec(ctx,
                         "INSERT INTO subtitle_timing (user_id, file_id, track_key, timing_ms, "
                         "file_size) VALUES (?, ?, ?, ?, ?)",
                         user_id, file_id, track_key, timing_ms, file_size);
}

// The size is not part of the condition, so a timing saved for an earlier size of the file is
// removed too.
Status TrackQueries::delete_subtitle_timing(const Context& ctx, int64_t file_id,
                                            std::string_view track_key,
                                            std::optional<int64_t> user_id) const {
  return self(this).exec(
      ctx, "DELETE FROM subtitle_timing WHERE file_id = ? AND track_key = ? AND user_id = ?",
      file_id, track_key, user_id);
}

// Needs IS NULL, since an equals sign never matches NULL; a person's own timings for the track
// stay.
Status TrackQueries::delete_shared_subtitle_timing(const Context& ctx, int64_t file_id,
                                                   std::string_view track_key) const {
  return self(this).exec(
      ctx, "DELETE FROM subtitle_timing WHERE file_id = ? AND track_key = ? AND user_id IS NULL",
      file_id, track_key);
}

Result<std::vector<DownloadedSubtitle>> TrackQueries::list_downloaded_subtitles(
    const Context& ctx, int64_t media_file_id) const {
  // Built once, on the first call, and reused after that. Only the constant column list is
  // formatted into the text; values are still bound.
  static const std::string sql = fmt::format(
      "SELECT {} FROM downloaded_subtitles WHERE media_file_id = ? ORDER BY id", kSubtitleColumns);
  return self(this).query_all<DownloadedSubtitle>(ctx, sql, media_file_id);
}

// Both ids must match, so a subtitle's id paired with another file gives kNoRows.
Result<DownloadedSubtitle> TrackQueries::get_downloaded_subtitle(const Context& ctx, int64_t id,
                                                                 int64_t media_file_id) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM downloaded_subtitles WHERE id = ? AND media_file_id = ?", kSubtitleColumns);
  return self(this).query_one<DownloadedSubtitle>(ctx, sql, id, media_file_id);
}

// Looks up by the same three columns as the insert's conflict target, so it finds the stored row
// after insert_downloaded_subtitle has answered kNoRows.
Result<DownloadedSubtitle> TrackQueries::get_downloaded_subtitle_by_provider_file(
    const Context& ctx, int64_t media_file_id, std::string_view provider,
    std::string_view provider_file_id) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM downloaded_subtitles WHERE media_file_id = ? AND provider = ? "
      "AND provider_file_id = ?",
      kSubtitleColumns);
  return self(this).query_one<DownloadedSubtitle>(ctx, sql, media_file_id, provider,
                                                  provider_file_id);
}

// On a conflict DO NOTHING returns no row, which query_one reports as kNoRows; the stored row
// keeps its old path and other values. On success RETURNING also brings back the id and
// created_at, which the insert does not supply.
Result<DownloadedSubtitle> TrackQueries::insert_downloaded_subtitle(
    const Context& ctx, const InsertDownloadedSubtitleParams& p) const {
  static const std::string sql = fmt::format(
      "INSERT INTO downloaded_subtitles (media_file_id, provider, provider_file_id, language, "
      "\"release\", hearing_impaired, forced, hash_match, path, downloaded_by) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (media_file_id, provider, provider_file_id) DO NOTHING RETURNING {}",
      kSubtitleColumns);
  return self(this).query_one<DownloadedSubtitle>(
      ctx, sql, p.media_file_id, p.provider, p.provider_file_id, p.language, p.release,
      p.hearing_impaired, p.forced, p.hash_match, p.path, p.downloaded_by);
}

// Removes the row only; the subtitle file at its path is not touched here.
Status TrackQueries::delete_downloaded_subtitle(const Context& ctx, int64_t id,
                                                int64_t media_file_id) const {
  return self(this).exec(ctx, "DELETE FROM downloaded_subtitles WHERE id = ? AND media_file_id = ?",
                         id, media_file_id);
}

// The left joins keep the file's row even with no movie or episode, so kNoRows means the file id
// itself is unknown. Episode links are followed only when movie_id is NULL, so a movie file has
// empty show fields. A file holding episodes 3 and 4 of one season gives episode 3. Names such as
// tmdb_id and title occur twice, and only their position separates movie from show.
Result<GetFileSubtitleTargetRow> TrackQueries::get_file_subtitle_target(
    const Context& ctx, int64_t media_file_id) const {
  return self(this).query_one<GetFileSubtitleTargetRow>(
      ctx,
      "SELECT f.id, f.path, m.tmdb_id, m.imdb_id, m.title, m.year, s.tmdb_id, s.title, "
      "se.number, e.number FROM media_files f LEFT JOIN movies m ON m.id = f.movie_id "
      "LEFT JOIN episode_files ef ON f.movie_id IS NULL AND ef.media_file_id = f.id "
      "LEFT JOIN episodes e ON e.id = ef.episode_id LEFT JOIN seasons se ON se.id = e.season_id "
      "LEFT JOIN shows s ON s.id = e.show_id WHERE f.id = ? "
      "ORDER BY se.number, e.number LIMIT 1",
      media_file_id);
}

}  // namespace vc::db
