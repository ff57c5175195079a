// Statements of the Plex item index: per connection, each Plex item of a
// linked library and the local movies or episodes it matches, and the last
// complete read of each library. An entry counts only while its section's
// record and the library link agree with it (same epoch, UUID and library).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

struct PlexItemIndex {
  int64_t connection_id = 0;
  std::string source_epoch;
  int64_t section_id = 0;
  int64_t rating_key = 0;
  int64_t library_id = 0;
  std::string item_type;
  int64_t item_id = 0;
  std::string match;
  std::string fingerprint;
};
BOOST_DESCRIBE_STRUCT(PlexItemIndex, (),
                      (connection_id, source_epoch, section_id, rating_key, library_id, item_type,
                       item_id, match, fingerprint))

struct PlexItemIndexSection {
  int64_t connection_id = 0;
  int64_t section_id = 0;
  std::string section_uuid;
  int64_t library_id = 0;
  std::string source_epoch;
  std::string read_at;
};
BOOST_DESCRIBE_STRUCT(PlexItemIndexSection, (),
                      (connection_id, section_id, section_uuid, library_id, source_epoch, read_at))

struct ListPlexIndexForItemRow {
  int64_t section_id = 0;
  int64_t rating_key = 0;
  int64_t library_id = 0;
  std::string match;
  std::string fingerprint;
};
BOOST_DESCRIBE_STRUCT(ListPlexIndexForItemRow, (),
                      (section_id, rating_key, library_id, match, fingerprint))

class PlexIndexQueries {
 public:
  // Inserts the entry, or replaces epoch, library, match and fingerprint
  // of the one with the same key.
  Status upsert_plex_index_entry(const Context& ctx, const PlexItemIndex& e) const;
  Status delete_plex_index_entry(const Context& ctx, int64_t connection_id, int64_t section_id,
                                 int64_t rating_key, std::string_view item_type,
                                 int64_t item_id) const;
  // Every entry of the section, whatever its epoch, in no set order.
  Result<std::vector<PlexItemIndex>> list_plex_index_section(const Context& ctx,
                                                             int64_t connection_id,
                                                             int64_t section_id) const;
  // The entries of one local item under the epoch whose section record and
  // library link still agree with them; every match kind.
  Result<std::vector<ListPlexIndexForItemRow>> list_plex_index_for_item(
      const Context& ctx, std::string_view item_type, int64_t item_id, int64_t connection_id,
      std::string_view source_epoch) const;
  // By section id.
  Result<std::vector<PlexItemIndexSection>> list_plex_index_sections(const Context& ctx,
                                                                     int64_t connection_id) const;
  Status save_plex_index_section(const Context& ctx, int64_t connection_id, int64_t section_id,
                                 std::string_view section_uuid, int64_t library_id,
                                 std::string_view source_epoch, std::string_view read_at) const;
  Status clear_plex_index(const Context& ctx, int64_t connection_id) const;
  Status clear_plex_index_sections(const Context& ctx, int64_t connection_id) const;
};

}  // namespace vc::db
