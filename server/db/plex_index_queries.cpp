/*
 * Runs the SQL behind a two-part index: entries that tie a Plex item to a local one, and a record
 * for each section saying under which UUID, library and epoch it was last read. The two tables are
 * written separately and meet in list_plex_index_for_item, which returns an entry once its section
 * record and library link agree with it. Entries written before the section record therefore stay
 * out of that lookup until the record is saved. Nothing here opens a transaction, so a caller that
 * needs both changes to land together must provide one.
 */
#include "db/plex_index_queries.h"

#include "db/queries.h"

namespace vc::db {

// The conflict key takes in item_id, so one Plex item may match several local ones: rating key 201
// with items 8 and 9 makes two rows. The epoch is outside the key, so a read under a new epoch
// overwrites the old row instead of adding a second.
Status PlexIndexQueries::upsert_plex_index_entry(const Context& ctx, const PlexItemIndex& e) const {
  return self(this).exec(
      ctx,
      "INSERT INTO plex_item_index (connection_id, source_epoch, section_id, rating_key, "
      "library_id, item_type, item_id, match, fingerprint) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (connection_id, section_id, rating_key, item_type, item_id) DO UPDATE SET "
      "source_epoch = excluded.source_epoch, library_id = excluded.library_id, "
      "match = excluded.match, fingerprint = excluded.fingerprint",
      e.connection_id, e.source_epoch, e.section_id, e.rating_key, e.library_id, e.item_type,
      e.item_id, e.match, e.fingerprint);
}

// The whole key is needed, so other local matches of the same rating key stay. Deleting an entry
// that is not there succeeds, and the Status does not tell the two apart.
Status PlexIndexQueries::delete_plex_index_entry(const Context& ctx, int64_t connection_id,
                                                 int64_t section_id, int64_t rating_key,
                                                 std::string_view item_type,
                                                 int64_t item_id) const {
  return self(this).exec(
      ctx,
      "DELETE FROM plex_item_index WHERE connection_id = ? AND section_id = ? AND rating_key = ? "
      "AND item_type = ? AND item_id = ?",
      connection_id, section_id, rating_key, item_type, item_id);
}

Result<std::vector<PlexItemIndex>> PlexIndexQueries::list_plex_index_section(
    const Context& ctx, int64_t connection_id, int64_t section_id) const {
  // The columns stand in the order in which PlexItemIndex describes its fields; change the two
  // together.
  return self(this).query_all<PlexItemIndex>(
      ctx,
      "SELECT connection_id, source_epoch, section_id, rating_key, library_id, item_type, "
      "item_id, match, fingerprint FROM plex_item_index WHERE connection_id = ? AND "
      "section_id = ?",
      connection_id, section_id);
}

Result<std::vector<ListPlexIndexForItemRow>> PlexIndexQueries::list_plex_index_for_item(
    const Context& ctx, std::string_view item_type, int64_t item_id, int64_t connection_id,
    std::string_view source_epoch) const {
  // CROSS JOIN fixes the order: the item index first, then the section
  // record and the link.
  return self(this).query_all<ListPlexIndexForItemRow>(
      ctx,
      "SELECT i.section_id, i.rating_key, i.library_id, i.match, i.fingerprint "
      "FROM plex_item_index i INDEXED BY plex_item_index_item_idx "
      "CROSS JOIN plex_item_index_sections s ON s.connection_id = i.connection_id "
      "AND s.section_id = i.section_id AND s.source_epoch = i.source_epoch "
      "AND s.library_id = i.library_id "
      "CROSS JOIN plex_library_links l ON l.connection_id = i.connection_id "
      "AND l.section_id = i.section_id AND l.section_uuid = s.section_uuid "
      "AND l.library_id = i.library_id "
      "WHERE i.item_type = ? AND i.item_id = ? AND i.connection_id = ? AND i.source_epoch = ?",
      item_type, item_id, connection_id, source_epoch);
}

Result<std::vector<PlexItemIndexSection>> PlexIndexQueries::list_plex_index_sections(
    const Context& ctx, int64_t connection_id) const {
  return self(this).query_all<PlexItemIndexSection>(
      ctx,
      "SELECT connection_id, section_id, section_uuid, library_id, source_epoch, read_at "
      "FROM plex_item_index_sections WHERE connection_id = ? ORDER BY section_id",
      connection_id);
}

// Keeps one record per connection and section. Saving a new epoch or library at once hides the
// entries still stored under the old one, though their rows remain.
Status PlexIndexQueries::save_plex_index_section(const Context& ctx, int64_t connection_id,
                                                 int64_t section_id, std::string_view section_uuid,
                                                 int64_t library_id, std::string_view source_epoch,
                                                 std::string_view read_at) const {
  return self(this).exec(
      ctx,
      "INSERT INTO plex_item_index_sections (connection_id, section_id, section_uuid, "
      "library_id, source_epoch, read_at) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (connection_id, section_id) DO UPDATE SET section_uuid = "
      "excluded.section_uuid, library_id = excluded.library_id, source_epoch = "
      "excluded.source_epoch, read_at = excluded.read_at",
      connection_id, section_id, section_uuid, library_id, source_epoch, read_at);
}

// Leaves the section records standing, which would then vouch for an index with no entries; clear
// those too when the index starts again.
Status PlexIndexQueries::clear_plex_index(const Context& ctx, int64_t connection_id) const {
  return self(this).exec(ctx, "DELETE FROM plex_item_index WHERE connection_id = ?", connection_id);
}

// Without these records the item lookup finds nothing for the connection, even where entries
// remain.
Status PlexIndexQueries::clear_plex_index_sections(const Context& ctx,
                                                   int64_t connection_id) const {
  return self(this).exec(ctx, "DELETE FROM plex_item_index_sections WHERE connection_id = ?",
                         connection_id);
}

}  // namespace vc::db
