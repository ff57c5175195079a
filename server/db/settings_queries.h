// Statements over the run-time settings, each person's preferences and the
// library record itself (create, rename or move, delete).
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

// A whole settings row.
struct Setting {
  std::string key;
  std::string value;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(Setting, (), (key, value, updated_at))

// A whole libraries row, in column order.
struct Library {
  int64_t id = 0;
  std::string type;  // "movie" or "tv"
  std::string name;
  std::string path;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_scanned_at;
  std::optional<std::string> last_scan_error;
  std::optional<std::string> last_scan_error_at;
};
BOOST_DESCRIBE_STRUCT(Library, (),
                      (id, type, name, path, created_at, updated_at, last_scanned_at,
                       last_scan_error, last_scan_error_at))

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

  // Inserts a library (its first folder comes from a trigger) and returns the
  // stored row. A taken path is a unique violation; a bad type fails the CHECK.
  Result<Library> CreateLibrary(const Context& ctx, std::string_view type, std::string_view name,
                                std::string_view path) const;
  // Renames or moves a library (its first folder follows the path); kNoRows
  // when there is no such library. The type never changes.
  Result<Library> UpdateLibrary(const Context& ctx, std::string_view name, std::string_view path,
                                int64_t id) const;
  // Deletes a library with everything that cascades from it.
  Status DeleteLibrary(const Context& ctx, int64_t id) const;
};

}  // namespace vc::db
