#include "db/queries.h"

namespace vc::db {
namespace {

constexpr std::string_view kLibraryColumns =
    "id, type, name, path, created_at, updated_at, last_scanned_at, last_scan_error, "
    "last_scan_error_at";

}  // namespace

Result<std::string> SettingsQueries::GetSetting(const Context& ctx, std::string_view key) const {
  return self(this).query_one<std::string>(ctx, "SELECT value FROM settings WHERE key = ?", key);
}

Result<std::vector<Setting>> SettingsQueries::ListSettings(const Context& ctx) const {
  return self(this).query_all<Setting>(ctx,
                                       "SELECT key, value, updated_at FROM settings ORDER BY key");
}

Status SettingsQueries::SetSetting(const Context& ctx, std::string_view key,
                                   std::string_view value) const {
  return self(this).exec(ctx,
                         "INSERT INTO settings (key, value) VALUES (?, ?) "
                         "ON CONFLICT (key) DO UPDATE SET value = excluded.value, "
                         "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
                         key, value);
}

Status SettingsQueries::AddSetting(const Context& ctx, std::string_view key,
                                   std::string_view value) const {
  return self(this).exec(
      ctx, "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO NOTHING", key,
      value);
}

Status SettingsQueries::DeleteSetting(const Context& ctx, std::string_view key) const {
  return self(this).exec(ctx, "DELETE FROM settings WHERE key = ?", key);
}

Result<std::vector<ListUserPreferencesRow>> SettingsQueries::ListUserPreferences(
    const Context& ctx, int64_t user_id) const {
  return self(this).query_all<ListUserPreferencesRow>(
      ctx, "SELECT key, value FROM user_preferences WHERE user_id = ?", user_id);
}

Status SettingsQueries::UpsertUserPreference(const Context& ctx, int64_t user_id,
                                             std::string_view key, std::string_view value) const {
  return self(this).exec(ctx,
                         "INSERT INTO user_preferences (user_id, key, value) VALUES (?, ?, ?) "
                         "ON CONFLICT (user_id, key) DO UPDATE SET value = excluded.value, "
                         "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
                         user_id, key, value);
}

Result<Library> SettingsQueries::CreateLibrary(const Context& ctx, std::string_view type,
                                               std::string_view name, std::string_view path) const {
  static const std::string sql =
      "INSERT INTO libraries (type, name, path) VALUES (?, ?, ?) RETURNING " +
      std::string(kLibraryColumns);
  return self(this).query_one<Library>(ctx, sql, type, name, path);
}

Result<Library> SettingsQueries::UpdateLibrary(const Context& ctx, std::string_view name,
                                               std::string_view path, int64_t id) const {
  static const std::string sql =
      "UPDATE libraries SET name = ?, path = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
      "WHERE id = ? RETURNING " +
      std::string(kLibraryColumns);
  return self(this).query_one<Library>(ctx, sql, name, path, id);
}

Status SettingsQueries::DeleteLibrary(const Context& ctx, int64_t id) const {
  return self(this).exec(ctx, "DELETE FROM libraries WHERE id = ?", id);
}

}  // namespace vc::db
