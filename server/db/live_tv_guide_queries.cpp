#include "db/live_tv_guide_queries.h"

#include <fmt/format.h>

#include "base/json.h"
#include "db/queries.h"

namespace vc::db {

namespace {

constexpr std::string_view kProgrammeColumns =
    "id, channel_id, start_at, end_at, title, episode_title, season, episode, episode_label, "
    "air_date, is_new, is_live, is_repeat, hd, rating, categories, kind, series_key, description, "
    "description_source, picture, poster, picture_source, still, tmdb_kind, tmdb_id, "
    "feed_description, search";
constexpr std::string_view kArtColumns =
    "id, url, bytes, content_type, width, height, used_until, last_used_at";

}  // namespace

std::string channel_id_list(std::span<const std::string> ids) {
  return json::encode(std::vector<std::string>(ids.begin(), ids.end()));
}

Status LiveTvGuideQueries::upsert_guide_channel(const Context& ctx, std::string_view channel_id,
                                                std::string_view provider_id,
                                                std::string_view feed_name, std::string_view logo,
                                                std::string_view matched_by,
                                                int64_t flagged) const {
  return self(this).exec(
      ctx,
      "INSERT INTO live_tv_guide_channels (channel_id, provider_id, feed_name, logo, matched_by, "
      "flagged) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (channel_id) DO UPDATE SET "
      "provider_id = excluded.provider_id, feed_name = excluded.feed_name, logo = excluded.logo, "
      "matched_by = excluded.matched_by, flagged = excluded.flagged",
      channel_id, provider_id, feed_name, logo, matched_by, flagged);
}

Status LiveTvGuideQueries::set_guide_channel_listings(const Context& ctx,
                                                      std::string_view channel_id,
                                                      int64_t listings) const {
  return self(this).exec(ctx,
                         "INSERT INTO live_tv_guide_channels (channel_id, listings) VALUES (?, ?) "
                         "ON CONFLICT (channel_id) DO UPDATE SET listings = excluded.listings",
                         channel_id, listings);
}

Result<std::vector<LiveTvGuideChannel>> LiveTvGuideQueries::list_guide_channels(
    const Context& ctx) const {
  return self(this).query_all<LiveTvGuideChannel>(
      ctx,
      "SELECT channel_id, provider_id, feed_name, logo, matched_by, flagged, listings "
      "FROM live_tv_guide_channels");
}

Status LiveTvGuideQueries::insert_programme(const Context& ctx, const LiveTvProgramme& p) const {
  return self(this).exec(
      ctx,
      "INSERT OR REPLACE INTO live_tv_programmes (id, channel_id, start_at, end_at, title, "
      "episode_title, season, episode, episode_label, air_date, is_new, is_live, is_repeat, hd, "
      "rating, categories, kind, series_key, description, description_source, picture, poster, "
      "picture_source, search) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?)",
      p.id, p.channel_id, p.start_at, p.end_at, p.title, p.episode_title, p.season, p.episode,
      p.episode_label, p.air_date, p.is_new, p.is_live, p.is_repeat, p.hd, p.rating, p.categories,
      p.kind, p.series_key, p.description, p.description_source, p.picture, p.poster,
      p.picture_source, p.search);
}

Status LiveTvGuideQueries::delete_channel_programmes_after(const Context& ctx,
                                                           std::string_view channel_id,
                                                           int64_t t) const {
  return self(this).exec(ctx, "DELETE FROM live_tv_programmes WHERE channel_id = ? AND end_at > ?",
                         channel_id, t);
}

Status LiveTvGuideQueries::delete_all_programmes(const Context& ctx) const {
  return self(this).exec(ctx, "DELETE FROM live_tv_programmes");
}

Result<int64_t> LiveTvGuideQueries::expire_programmes(const Context& ctx, int64_t t) const {
  return self(this).exec_rows(ctx, "DELETE FROM live_tv_programmes WHERE end_at < ?", t);
}

Status LiveTvGuideQueries::set_programme_search(const Context& ctx, std::string_view search,
                                                std::string_view id) const {
  return self(this).exec(ctx, "UPDATE live_tv_programmes SET search = ? WHERE id = ?", search, id);
}

Result<LiveTvProgramme> LiveTvGuideQueries::get_programme(const Context& ctx,
                                                          std::string_view id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM live_tv_programmes WHERE id = ?", kProgrammeColumns);
  return self(this).query_one<LiveTvProgramme>(ctx, sql, id);
}

Result<std::vector<LiveTvProgramme>> LiveTvGuideQueries::list_programmes_near(
    const Context& ctx, int64_t low, int64_t high, std::string_view channel_ids) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM live_tv_programmes INDEXED BY live_tv_programme_window "
      "WHERE channel_id IN (SELECT value FROM json_each(?3)) AND start_at >= ?1 AND start_at <= ?2 "
      "ORDER BY start_at, channel_id",
      kProgrammeColumns);
  return self(this).query_all<LiveTvProgramme>(ctx, sql, low, high, channel_ids);
}

Result<std::vector<ListProgrammesUnsearchableRow>> LiveTvGuideQueries::list_programmes_unsearchable(
    const Context& ctx) const {
  return self(this).query_all<ListProgrammesUnsearchableRow>(
      ctx, "SELECT id, title, episode_title FROM live_tv_programmes WHERE search = ''");
}

Result<std::vector<std::string>> LiveTvGuideQueries::listed_channels(const Context& ctx) const {
  return self(this).query_all<std::string>(ctx,
                                           "SELECT DISTINCT channel_id FROM live_tv_programmes");
}

Result<GuideProgrammeSummaryRow> LiveTvGuideQueries::guide_programme_summary(
    const Context& ctx) const {
  return self(this).query_one<GuideProgrammeSummaryRow>(
      ctx,
      "SELECT COUNT(*) AS programmes, COALESCE(MAX(end_at), 0) AS listed_through "
      "FROM live_tv_programmes");
}

Status LiveTvGuideQueries::upsert_guide_art(const Context& ctx, std::string_view id,
                                            std::string_view url, int64_t used_until) const {
  return self(this).exec(ctx,
                         "INSERT INTO live_tv_guide_art (id, url, used_until) VALUES (?, ?, ?) "
                         "ON CONFLICT (id) DO UPDATE SET "
                         "used_until = MAX(used_until, excluded.used_until)",
                         id, url, used_until);
}

Result<LiveTvGuideArt> LiveTvGuideQueries::get_guide_art(const Context& ctx,
                                                         std::string_view id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM live_tv_guide_art WHERE id = ?", kArtColumns);
  return self(this).query_one<LiveTvGuideArt>(ctx, sql, id);
}

Status LiveTvGuideQueries::guide_art_fetched(const Context& ctx, int64_t bytes,
                                             std::string_view content_type, int64_t width,
                                             int64_t height, int64_t last_used_at,
                                             std::string_view id) const {
  return self(this).exec(ctx,
                         "UPDATE live_tv_guide_art SET bytes = ?, content_type = ?, width = ?, "
                         "height = ?, last_used_at = ? WHERE id = ?",
                         bytes, content_type, width, height, last_used_at, id);
}

Status LiveTvGuideQueries::touch_guide_art(const Context& ctx, int64_t last_used_at,
                                           std::string_view id) const {
  return self(this).exec(ctx, "UPDATE live_tv_guide_art SET last_used_at = ? WHERE id = ?",
                         last_used_at, id);
}

Status LiveTvGuideQueries::evict_guide_art(const Context& ctx, std::string_view id) const {
  return self(this).exec(ctx, "UPDATE live_tv_guide_art SET bytes = 0 WHERE id = ?", id);
}

Result<int64_t> LiveTvGuideQueries::guide_art_bytes(const Context& ctx) const {
  return self(this).query_one<int64_t>(ctx,
                                       "SELECT COALESCE(SUM(bytes), 0) FROM live_tv_guide_art");
}

Result<std::vector<ListGuideArtCachedRow>> LiveTvGuideQueries::list_guide_art_cached(
    const Context& ctx) const {
  return self(this).query_all<ListGuideArtCachedRow>(
      ctx, "SELECT id, bytes FROM live_tv_guide_art WHERE bytes > 0 ORDER BY last_used_at, id");
}

Result<std::vector<std::string>> LiveTvGuideQueries::list_guide_art_unused(const Context& ctx,
                                                                           int64_t t) const {
  return self(this).query_all<std::string>(
      ctx, "SELECT id FROM live_tv_guide_art WHERE used_until < ?", t);
}

Status LiveTvGuideQueries::delete_guide_art(const Context& ctx, std::string_view id) const {
  return self(this).exec(ctx, "DELETE FROM live_tv_guide_art WHERE id = ?", id);
}

Status LiveTvGuideQueries::delete_all_guide_art(const Context& ctx) const {
  return self(this).exec(ctx, "DELETE FROM live_tv_guide_art");
}

}  // namespace vc::db
