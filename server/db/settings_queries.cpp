/*
 * Keeps two key/value stores, one for the whole server and one per user, and moves media lists off
 * a screen. Writes to an existing key either replace its value or leave it, depending on the
 * method, and the replacing ones also renew updated_at. Keys and screens are compared whole, so a
 * call for one name leaves longer names that begin with it alone. Each method runs a single
 * statement through self(this).
 */
#include "db/queries.h"

namespace vc::db {

Result<std::string> SettingsQueries::get_setting(const Context& ctx, std::string_view key) const {
  return self(this).query_one<std::string>(ctx, "SELECT value FROM settings WHERE key = ?", key);
}

Result<std::vector<Setting>> SettingsQueries::list_settings(const Context& ctx) const {
  return self(this).query_all<Setting>(ctx,
                                       "SELECT key, value, updated_at FROM settings ORDER BY key");
}

Status SettingsQueries::set_setting(const Context& ctx, std::string_view key,
                                    std::string_view value) const {
  // updated_at is named in the update branch alone, so a new row takes whatever the table
  // supplies. The update renews it even when the new value equals the old one.
  return self(this).exec(ctx,
                         "INSERT INTO settings (key, value) VALUES (?, ?) "
                         "ON CONFLICT (key) DO UPDATE SET value = excluded.value, "
                         "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
                         key, value);
}

Status SettingsQueries::add_setting(const Context& ctx, std::string_view key,
                                    std::string_view value) const {
  // A conflict still returns success, so the Status doesn't tell whether this value was stored. A
  // caller that needs the value in force must read it back with get_setting.
  return self(this).exec(
      ctx, "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO NOTHING", key,
      value);
}

Status SettingsQueries::delete_setting(const Context& ctx, std::string_view key) const {
  return self(this).exec(ctx, "DELETE FROM settings WHERE key = ?", key);
}

Result<std::vector<ListUserPreferencesRow>> SettingsQueries::list_user_preferences(
    const Context& ctx, int64_t user_id) const {
  // There is no ORDER BY, so callers must not rely on the order. A user without preferences gives
  // an empty vector, not kNoRows.
  return self(this).query_all<ListUserPreferencesRow>(
      ctx, "SELECT key, value FROM user_preferences WHERE user_id = ?", user_id);
}

Result<std::string> SettingsQueries::get_user_preference(const Context& ctx, int64_t user_id,
                                                         std::string_view key) const {
  return self(this).query_one<std::string>(
      ctx, "SELECT value FROM user_preferences WHERE user_id = ? AND key = ?", user_id, key);
}

Status SettingsQueries::delete_user_preference(const Context& ctx, int64_t user_id,
                                               std::string_view key) const {
  return self(this).exec(ctx, "DELETE FROM user_preferences WHERE user_id = ? AND key = ?", user_id,
                         key);
}

Status SettingsQueries::upsert_user_preference(const Context& ctx, int64_t user_id,
                                               std::string_view key, std::string_view value) const {
  // The conflict target is the pair, so two users can hold the same key with different values.
  return self(this).exec(ctx,
                         "INSERT INTO user_preferences (user_id, key, value) VALUES (?, ?, ?) "
                         "ON CONFLICT (user_id, key) DO UPDATE SET value = excluded.value, "
                         "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
                         user_id, key, value);
}

Result<int64_t> SettingsQueries::count_user_preferences_by_key(const Context& ctx,
                                                               std::string_view key) const {
  // COUNT(*) yields a row even when nothing matches, so an unused key gives 0 rather than kNoRows.
  return self(this).query_one<int64_t>(ctx, "SELECT COUNT(*) FROM user_preferences WHERE key = ?",
                                       key);
}

Status SettingsQueries::delete_user_preferences_by_key(const Context& ctx,
                                                       std::string_view key) const {
  return self(this).exec(ctx, "DELETE FROM user_preferences WHERE key = ?", key);
}

Status SettingsQueries::move_media_lists_to_home(const Context& ctx,
                                                 std::string_view screen) const {
  // The filter looks at screen alone, so household and personal lists move together. A screen with
  // no lists changes nothing and still succeeds. Passing "home" itself would leave the lists in
  // place but renew their updated_at.
  return self(this).exec(ctx,
                         "UPDATE media_lists SET screen = 'home', "
                         "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE screen = ?",
                         screen);
}

}  // namespace vc::db
