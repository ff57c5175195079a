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
  Result<std::string> GetSetting(const Context& ctx, std::string_view key) const;
  // Every row, ordered by key (byte order).
  Result<std::vector<Setting>> ListSettings(const Context& ctx) const;
  // Inserts, or replaces the value (and updated_at) of an existing key.
  Status SetSetting(const Context& ctx, std::string_view key, std::string_view value) const;
  // Inserts only when the key has no row: the first value written wins.
  Status AddSetting(const Context& ctx, std::string_view key, std::string_view value) const;
  // Deleting a missing key is no error.
  Status DeleteSetting(const Context& ctx, std::string_view key) const;

  // Every preference of one person, in no set order.
  Result<std::vector<ListUserPreferencesRow>> ListUserPreferences(const Context& ctx,
                                                                  int64_t user_id) const;
  Status UpsertUserPreference(const Context& ctx, int64_t user_id, std::string_view key,
                              std::string_view value) const;
};

}  // namespace vc::db
