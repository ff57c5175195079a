// Statements over the run-time settings and each person's preferences.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

// A whole settings row.
struct Setting {
  std::string key;
  std::string value;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(Setting, (), (key, value, updated_at))

struct ListUserPreferencesRow {
  std::string key;
  std::string value;
};
BOOST_DESCRIBE_STRUCT(ListUserPreferencesRow, (), (key, value))

class SettingsQueries {
 public:
  // The value under key; kNoRows when the key has no row.
  Result<std::string> get_setting(const Context& ctx, std::string_view key) const;
  // Every row, ordered by key (byte order).
  Result<std::vector<Setting>> list_settings(const Context& ctx) const;
  // Inserts, or replaces the value (and updated_at) of an existing key.
  Status set_setting(const Context& ctx, std::string_view key, std::string_view value) const;
  // Inserts only when the key has no row: the first value written wins.
  Status add_setting(const Context& ctx, std::string_view key, std::string_view value) const;
  // Deleting a missing key is no error.
  Status delete_setting(const Context& ctx, std::string_view key) const;

  // Every preference of one person, in no set order.
  Result<std::vector<ListUserPreferencesRow>> list_user_preferences(const Context& ctx,
                                                                    int64_t user_id) const;
  // The person's value under key; kNoRows when they have none.
  Result<std::string> get_user_preference(const Context& ctx, int64_t user_id,
                                          std::string_view key) const;
  // Deleting a missing preference is no error.
  Status delete_user_preference(const Context& ctx, int64_t user_id, std::string_view key) const;
  Status upsert_user_preference(const Context& ctx, int64_t user_id, std::string_view key,
                                std::string_view value) const;
  // How many people hold a preference under key.
  Result<int64_t> count_user_preferences_by_key(const Context& ctx, std::string_view key) const;
  // Removes key from everyone's preferences (a library's row layout when it goes).
  Status delete_user_preferences_by_key(const Context& ctx, std::string_view key) const;
  // Every list shown on screen moves to "home" (none is deleted); for the
  // screen of a library that goes.
  Status move_media_lists_to_home(const Context& ctx, std::string_view screen) const;
};

}  // namespace vc::db
