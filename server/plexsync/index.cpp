// The item index: per connection, each Plex item of a linked library and the
// local items it matches, read as the server's owner. Rating keys belong to
// the server, so one index serves every person; the send side uses a
// section's rows only while its record is fresh (same UUID, library and
// source epoch, read within the hour).
#include <fmt/format.h>

#include <tuple>

#include "base/text.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "plexsync/service.h"

namespace vc::plexsync {
namespace {

// Both limits are inclusive: a section read exactly one hour ago still counts as fresh, and one
// last read exactly ten minutes ago may be read again.
constexpr Duration kIndexFresh = std::chrono::hours(1);
constexpr Duration kIndexReadGap = std::chrono::minutes(10);

// The colon keeps pairs apart: connection 1 with section 12 gives "1:12", connection 11 with
// section 2 gives "11:2".
std::string read_key(int64_t connection_id, const std::string& section_id) {
  return fmt::format("{}:{}", connection_id, section_id);
}

// A Plex section's type as a local library's.
std::string local_type(const std::string& plex_type) {
  // Any type but "show" passes through unchanged, so "movie" stays "movie" and read_index can
  // compare the result with the link's library type directly.
  return plex_type == "show" ? "tv" : plex_type;
}

}  // namespace

// Makes the stored rows of one section equal to the entries, in one transaction: rows no longer
// wanted are deleted, equal rows are left alone, the rest are upserted. An empty list is a valid
// read: it deletes the section's rows and still records the section.
Status Service::save_index(const Context& ctx, int64_t connection_id,
                           const std::string& source_epoch, int64_t library_id,
                           const plex::LibrarySection& section,
                           const std::vector<IndexEntry>& entries) {
  // Checked before the transaction opens, so a bad id touches no row.
  auto section_id = parse_int(section.id);
  if (!section_id || !plex::positive_id(section.id))
    return fail(ErrorKind::Invalid, fmt::format("plex index: bad section id {:?}", section.id));
  using Key = std::tuple<int64_t, std::string, int64_t>;
  // The item id is part of the key because one Plex item can have several "doubt" rows. The values
  // point into the caller's entries, and if two entries share a key the later one wins.
  std::map<Key, const IndexEntry*> wanted;
  for (const auto& e : entries) wanted[{e.rating_key, e.item_type, e.item_id}] = &e;
  const std::string now = stamp(clock_.now());
  return q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // The connection is read again here because its epoch may have moved since the caller loaded
    // it. On a mismatch nothing is written and the section is not stamped, yet the caller sees
    // success.
    auto conn = TRY(tx.get_plex_connection(ctx, connection_id));
    // A rebaseline since the read: the read belongs to an epoch that is gone.
    if (conn.source_epoch != source_epoch) return ok();
    auto stored = TRY(tx.list_plex_index_section(ctx, connection_id, *section_id));
    // Starts as everything wanted and shrinks to what is new or changed. With stored items 1 and 2
    // under one rating key, and only item 1 wanted with a new fingerprint, item 2 is deleted and
    // item 1 stays here for the upsert.
    auto todo = wanted;
    for (const auto& row : stored) {
      auto it = todo.find({row.rating_key, row.item_type, row.item_id});
      if (it == todo.end()) {
        TRY(tx.delete_plex_index_entry(ctx, connection_id, *section_id, row.rating_key,
                                       row.item_type, row.item_id));
        continue;
      }
      const IndexEntry& e = *it->second;
      // Epoch and library count as content too: a row left from an earlier epoch is rewritten even
      // when its match and fingerprint are the same.
      if (row.source_epoch == source_epoch && row.library_id == library_id &&
          row.match == e.match && row.fingerprint == e.fingerprint)
        todo.erase(it);
    }
    for (const auto& [key, e] : todo)
      TRY(tx.upsert_plex_index_entry(
          ctx, {connection_id, source_epoch, *section_id, e->rating_key, library_id, e->item_type,
                e->item_id, e->match, e->fingerprint}));
    // Runs even when no row changed, since this stamp is what stale_index judges freshness by.
    // Being in the same transaction, it cannot be stored without the rows it vouches for.
    return tx.save_plex_index_section(ctx, connection_id, *section_id, section.uuid, library_id,
                                      source_epoch, now);
  });
}

// Indexes sections whose items the collector already holds, so no section is read again here. Each
// section is saved in its own transaction: the first failure ends the loop, but earlier sections
// stay saved. The caller gets no error.
void Service::index_run(const Context& ctx, IndexCollector* collector,
                        const db::PlexConnection& conn) {
  if (!collector || !collector->matcher) return;
  for (const auto& read : collector->reads) {
    // The lambda gives TRY something to return from, so a failure of either step lands in st.
    auto st = [&]() -> Status {
      auto entries = TRY(collector->matcher->index_items(ctx, read.library_id, read.items));
      return save_index(ctx, conn.id, conn.source_epoch, read.library_id, read.section, entries);
    }();
    if (!st) {
      // A context that is done ends the work without a warning; only other failures are logged.
      if (!ctx.err())
        log_.warn("plex: indexing a library for sending failed",
                  {{"connection", conn.id}, {"reason", reason_code(st.error())}});
      return;
    }
    // Noted only after success here, unlike in read_index. It holds read_index off this section
    // for the next ten minutes.
    note_index_read(conn.id, read.section.id);
  }
}

// Returns the links whose section has no fresh record, in the order given. A section never indexed
// has no record and so counts as stale.
Result<std::vector<db::ListPlexLibraryLinksRow>> Service::stale_index(
    const Context& ctx, const std::vector<db::ListPlexLibraryLinksRow>& links,
    const db::PlexConnection& conn) {
  auto sections = TRY(q_.get<db::PlexIndexQueries>().list_plex_index_sections(ctx, conn.id));
  // Points into sections, which must outlive the map.
  std::map<int64_t, const db::PlexItemIndexSection*> by_id;
  for (const auto& s : sections) by_id[s.section_id] = &s;
  const Time now = clock_.now();
  std::vector<db::ListPlexLibraryLinksRow> out;
  for (const auto& link : links) {
    auto it = by_id.find(link.section_id);
    bool fresh = false;
    if (it != by_id.end()) {
      const auto& s = *it->second;
      // An unreadable time reads as the zero time: stale.
      const Time read_at = db::parse_time(s.read_at);
      // One difference is enough to make the record stale. For a read at 10:00 with the rest
      // equal, the link is left out at 11:00 and returned one second later.
      fresh = s.section_uuid == link.section_uuid && s.library_id == link.library_id &&
              s.source_epoch == conn.source_epoch && !read_at.is_zero() &&
              now.since(read_at) <= kIndexFresh;
    }
    if (!fresh) out.push_back(link);
  }
  return out;
}

// A section with no noted read may be read at once. The times are shared between calls, hence the
// lock.
bool Service::may_read_index(int64_t connection_id, const std::string& section_id) {
  std::lock_guard lock(mu_);
  auto it = index_reads_.find(read_key(connection_id, section_id));
  return it == index_reads_.end() || clock_.now().since(it->second) >= kIndexReadGap;
}

void Service::note_index_read(int64_t connection_id, const std::string& section_id) {
  std::lock_guard lock(mu_);
  index_reads_[read_key(connection_id, section_id)] = clock_.now();
}

// Reads and indexes the links' sections in turn, skipping those still inside the read gap. The
// first failure ends the loop and is returned in status, with the failing section already listed
// in attempted; later links are left untouched.
IndexReadOutcome Service::read_index(const Context& ctx, const Owner& owner, Matcher& matcher,
                                     const std::vector<db::ListPlexLibraryLinksRow>& links) {
  IndexReadOutcome out;
  std::map<std::string, const plex::LibrarySection*> sections;
  for (const auto& s : owner.sections) sections[s.id] = &s;
  for (const auto& link : links) {
    // Links hold the section id as a number, while the owner's sections and the read times use
    // text.
    const std::string id = std::to_string(link.section_id);
    if (!may_read_index(owner.conn.id, id)) continue;
    // Noted before the read, so a failing section is not read again at once.
    note_index_read(owner.conn.id, id);
    out.attempted.push_back(id);
    auto it = sections.find(id);
    // The section is gone, was replaced under the same id or changed type. Nothing is read and the
    // status stays as it was, but the id is already in attempted and its gap has started.
    if (it == sections.end() || it->second->uuid != link.section_uuid ||
        local_type(it->second->type) != link.library_type)
      continue;
    out.status = [&]() -> Status {
      // Only the items, the first part of the snapshot, are used. The matcher is shared by all the
      // links, so shows and orderings it has cached carry over from one section to the next.
      auto read = TRY(owner.pms->snapshot(ctx, kLibraryReadLimits, *it->second));
      auto entries = TRY(matcher.index_items(ctx, link.library_id, read.first));
      return save_index(ctx, owner.conn.id, owner.conn.source_epoch, link.library_id, *it->second,
                        entries);
    }();
    if (!out.status) return out;
  }
  return out;
}

}  // namespace vc::plexsync
