/*
 * Runs the SQL for tuners and their channels, one statement per method, handed with its bound
 * values to the query runner that self(this) reaches. Reads are built from a shared column list
 * and a short tail, while plain writes are literal text. A lineup refresh ties three of the writes
 * together: marking channels unavailable, upserting the listed ones, then stamping the tuner, in
 * that order. SQL put together with fmt sits in function-local statics, so it is formatted once,
 * on the first call.
 */
#include "db/live_tv_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {

namespace {

// Keep the order of LiveTvSource's described fields: columns and fields pair up by position. The
// channel list below shows it, where the column protected fills the field copy_protected.
constexpr std::string_view kSourceColumns =
    "id, kind, device_id, name, address, model, firmware, tuner_count, enabled, refreshed_at, "
    "last_error";
constexpr std::string_view kChannelColumns =
    "id, source_id, provider_key, number, name, stream_path, enabled, available, protected, "
    "major, minor, last_seen_at";

// The tail is pasted into the SQL as it stands, so callers pass literal text and leave values to ?
// placeholders.
std::string source_sql(std::string_view tail) {
  return fmt::format("SELECT {} FROM live_tv_sources {}", kSourceColumns, tail);
}

std::string channel_sql(std::string_view tail) {
  return fmt::format("SELECT {} FROM live_tv_channels {}", kChannelColumns, tail);
}

}  // namespace

Result<LiveTvSource> LiveTvQueries::create_live_source(const Context& ctx,
                                                       const NewLiveSource& s) const {
  // RETURNING hands back the row as stored, so the caller also sees the columns this INSERT does
  // not name, such as kind and enabled, without a second read.
  static const std::string sql = fmt::format(
      "INSERT INTO live_tv_sources (id, device_id, name, address, model, firmware, tuner_count) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING {}",
      kSourceColumns);
  return self(this).query_one<LiveTvSource>(ctx, sql, s.id, s.device_id, s.name, s.address, s.model,
                                            s.firmware, s.tuner_count);
}

Result<LiveTvSource> LiveTvQueries::get_live_source(const Context& ctx, std::string_view id) const {
  static const std::string sql = source_sql("WHERE id = ?");
  return self(this).query_one<LiveTvSource>(ctx, sql, id);
}

Result<std::vector<LiveTvSource>> LiveTvQueries::list_live_sources(const Context& ctx) const {
  // Names may repeat, so id settles ties and the order stays the same from call to call.
  static const std::string sql = source_sql("ORDER BY name, id");
  return self(this).query_all<LiveTvSource>(ctx, sql);
}

Status LiveTvQueries::update_live_source(const Context& ctx, std::string_view name,
                                         std::string_view address, bool enabled,
                                         std::string_view id) const {
  return self(this).exec(
      ctx, "UPDATE live_tv_sources SET name = ?, address = ?, enabled = ? WHERE id = ?", name,
      address, int64_t{enabled ? 1 : 0}, id);
}

Status LiveTvQueries::refreshed_live_source(const Context& ctx, std::string_view model,
                                            std::string_view firmware, int64_t tuner_count,
                                            std::string_view refreshed_at,
                                            std::string_view id) const {
  // The error is cleared by the same UPDATE that stamps the time, so a good read never shows
  // beside the failure before it.
  return self(this).exec(ctx,
                         "UPDATE live_tv_sources SET model = ?, firmware = ?, tuner_count = ?, "
                         "refreshed_at = ?, last_error = '' WHERE id = ?",
                         model, firmware, tuner_count, refreshed_at, id);
}

Status LiveTvQueries::failed_live_source(const Context& ctx, std::string_view last_error,
                                         std::string_view id) const {
  // refreshed_at is left alone and goes on telling when the last good read was.
  return self(this).exec(ctx, "UPDATE live_tv_sources SET last_error = ? WHERE id = ?", last_error,
                         id);
}

Status LiveTvQueries::delete_live_source(const Context& ctx, std::string_view id) const {
  return self(this).exec(ctx, "DELETE FROM live_tv_sources WHERE id = ?", id);
}

Result<LiveTvChannel> LiveTvQueries::get_live_channel(const Context& ctx,
                                                      std::string_view id) const {
  static const std::string sql = channel_sql("WHERE id = ?");
  return self(this).query_one<LiveTvChannel>(ctx, sql, id);
}

Result<std::vector<LiveTvChannel>> LiveTvQueries::list_live_channels(const Context& ctx) const {
  // major and minor are integers, so 2.1, 5.1 and 10.1 come in that order; sorting the number text
  // would put 10.1 first.
  static const std::string sql = channel_sql("ORDER BY major, minor, id");
  return self(this).query_all<LiveTvChannel>(ctx, sql);
}

Status LiveTvQueries::upsert_live_channel(const Context& ctx, const LiveChannelEntry& c) const {
  // On a conflict, excluded is the row the INSERT tried to write. id and enabled are missing from
  // the SET list, which is what keeps them; a column added there is overwritten at each refresh.
  return self(this).exec(
      ctx,
      "INSERT INTO live_tv_channels (id, source_id, provider_key, number, name, stream_path, "
      "protected, major, minor, last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (source_id, provider_key) DO UPDATE SET number = excluded.number, "
      "name = excluded.name, stream_path = excluded.stream_path, protected = excluded.protected, "
      "major = excluded.major, minor = excluded.minor, available = 1, "
      "last_seen_at = excluded.last_seen_at",
      c.id, c.source_id, c.provider_key, c.number, c.name, c.stream_path,
      int64_t{c.copy_protected ? 1 : 0}, c.major, c.minor, c.last_seen_at);
}

Status LiveTvQueries::unavailable_live_channels(const Context& ctx,
                                                std::string_view source_id) const {
  // Must run before the refresh's upserts: run after them, it would also hide the channels they
  // had just made available.
  return self(this).exec(ctx, "UPDATE live_tv_channels SET available = 0 WHERE source_id = ?",
                         source_id);
}

Status LiveTvQueries::enable_live_channel(const Context& ctx, bool enabled,
                                          std::string_view id) const {
  return self(this).exec(ctx, "UPDATE live_tv_channels SET enabled = ? WHERE id = ?",
                         int64_t{enabled ? 1 : 0}, id);
}

}  // namespace vc::db
