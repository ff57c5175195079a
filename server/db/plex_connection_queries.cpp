/*
 * Holds the SQL for Plex connections, their links to people and libraries, the lookups that match
 * Plex items to stored ones, and the clean-up and tallies of the send queue. A connection carries
 * a generation that rises when it is reconnected, loses its credential or is advanced; sync runs
 * are recorded against a generation, so a rise leaves earlier approvals behind. Send switches live
 * on the user links, and the queue statements read them to decide which waiting rows can no longer
 * go out. Fixed SQL pieces are spliced in with fmt, while values from callers are bound as
 * parameters.
 */
#include "db/plex_connection_queries.h"

#include <fmt/format.h>

#include <array>

#include "db/queries.h"

namespace vc::db {
namespace {

// Shared by the reads and by the insert's RETURNING, so they all fill PlexConnection from the same
// columns in the same order. A change here has to go with a change to that type.
constexpr std::string_view kColumns =
    "id, machine_identifier, name, origin, credential_ref, owner_plex_id, server_version, "
    "history_capability, authorized_by, generation, sync_enabled, problem, created_at, "
    "updated_at, source_epoch, next_sync_at, history_cursor_user, history_cursor_section, "
    "enabled_by";

// An SQL expression, not a value: it is spliced in unquoted and SQLite works it out when the
// statement runs. It gives UTC with milliseconds, in the form 2026-01-02T03:04:05.000Z.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// The waiting rows of connection ?c (person ?u unless 0) that no sendable
// link of the same connection, person and Plex person covers.
std::string unsendable(int c, int u) {
  // The arguments are parameter numbers, not values: unsendable(2, 3) reads the connection from ?2
  // and the person from ?3, which leaves ?1 to the caller. The statement around it must name
  // plex_send_queue q. A link covers a row when its send_watched is 1 and the person has no
  // preference with off = 1. That preference is looked up by person alone, so switching it off
  // uncovers their waiting rows on whichever connection is asked about.
  return fmt::format(
      "q.status = 'waiting' AND q.connection_id = ?{0} AND (?{1} = 0 OR q.user_id = ?{1}) "
      "AND NOT EXISTS (SELECT 1 FROM plex_user_links l WHERE l.connection_id = q.connection_id "
      "AND l.user_id = q.user_id AND l.plex_user_id = q.plex_user_id AND l.send_watched = 1 "
      "AND NOT EXISTS (SELECT 1 FROM plex_send_preferences p WHERE p.user_id = q.user_id "
      "AND p.off = 1))",
      c, u);
}

// Each entry is both an outcome and a column of plex_send_counts, so a new one needs its column
// too. The array size has to follow.
constexpr std::array<std::string_view, 7> kTallies = {
    "sent",      "already_watched", "not_on_plex", "needs_closer_match",
    "no_access", "couldnt_send",    "dropped"};

}  // namespace

Result<PlexConnection> PlexConnectionQueries::get_plex_connection(const Context& ctx,
                                                                  int64_t id) const {
  return self(this).query_one<PlexConnection>(
      ctx, fmt::format("SELECT {} FROM plex_connections WHERE id = ?", kColumns), id);
}

Result<PlexConnection> PlexConnectionQueries::get_plex_connection_by_machine(
    const Context& ctx, std::string_view machine_identifier) const {
  return self(this).query_one<PlexConnection>(
      ctx, fmt::format("SELECT {} FROM plex_connections WHERE machine_identifier = ?", kColumns),
      machine_identifier);
}

Result<std::vector<PlexConnection>> PlexConnectionQueries::list_plex_connections(
    const Context& ctx) const {
  return self(this).query_all<PlexConnection>(
      ctx, fmt::format("SELECT {} FROM plex_connections ORDER BY id", kColumns));
}

// Connections whose credential was cleared hold NULL, which is filtered out because the result is
// a list of plain strings.
Result<std::vector<std::string>> PlexConnectionQueries::list_plex_credential_refs(
    const Context& ctx) const {
  return self(this).query_all<std::string>(
      ctx, "SELECT credential_ref FROM plex_connections WHERE credential_ref IS NOT NULL");
}

// RETURNING hands back the id and the columns not given here, as the table filled them, without a
// second read.
Result<PlexConnection> PlexConnectionQueries::insert_plex_connection(
    const Context& ctx, const InsertPlexConnectionParams& p) const {
  return self(this).query_one<PlexConnection>(
      ctx,
      fmt::format("INSERT INTO plex_connections (machine_identifier, name, origin, credential_ref, "
                  "owner_plex_id, server_version, history_capability, authorized_by) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING {}",
                  kColumns),
      p.machine_identifier, p.name, p.origin, p.credential_ref, p.owner_plex_id, p.server_version,
      p.history_capability, p.authorized_by);
}

// The five plain marks take numbers 1 to 5, so ?6 is the admin, bound once and written to both
// authorized_by and enabled_by. A plain mark added after ?6 would shift onto a number already in
// use. The owner is part of the condition: another Plex owner changes nothing and gives 0. Raising
// the generation means runs approved before the reconnect no longer count for
// has_approved_plex_run.
Result<int64_t> PlexConnectionQueries::reconnect_plex_connection(
    const Context& ctx, const ReconnectPlexConnectionParams& p) const {
  return self(this).exec_rows(
      ctx,
      fmt::format("UPDATE plex_connections SET name = ?, origin = ?, credential_ref = ?, "
                  "server_version = ?, history_capability = ?, authorized_by = ?6, "
                  "enabled_by = ?6, problem = '', generation = generation + 1, updated_at = {} "
                  "WHERE id = ?7 AND owner_plex_id = ?8",
                  kNow),
      p.name, p.origin, p.credential_ref, p.server_version, p.history_capability, p.admin, p.id,
      p.owner_plex_id);
}

// Moves on only from the generation the caller last saw. If two callers both expect 4, the first
// sets 5 and gets 1, while the second matches nothing and gets 0, so the result has to be checked.
Result<int64_t> PlexConnectionQueries::advance_plex_generation(const Context& ctx, int64_t id,
                                                               int64_t expected) const {
  return self(this).exec_rows(
      ctx,
      fmt::format("UPDATE plex_connections SET generation = generation + 1, updated_at = {} "
                  "WHERE id = ? AND generation = ?",
                  kNow),
      id, expected);
}

// Clears the credential only while it is still the one named. If a reconnect has stored another
// reference meanwhile, nothing matches and the new one stays, along with its problem and
// generation. That case is also a success, as no row count is returned.
Status PlexConnectionQueries::clear_plex_credential(const Context& ctx, std::string_view problem,
                                                    int64_t id,
                                                    std::string_view credential_ref) const {
  return self(this).exec(
      ctx,
      fmt::format("UPDATE plex_connections SET credential_ref = NULL, problem = ?, "
                  "generation = generation + 1, updated_at = {} "
                  "WHERE id = ? AND credential_ref = ?",
                  kNow),
      problem, id, credential_ref);
}

Status PlexConnectionQueries::delete_plex_connection(const Context& ctx, int64_t id) const {
  return self(this).exec(ctx, "DELETE FROM plex_connections WHERE id = ?", id);
}

// A partial run counts as approved too, but one from an earlier generation does not. EXISTS yields
// a single row of 0 or 1, so having no run is false and not kNoRows.
Result<bool> PlexConnectionQueries::has_approved_plex_run(const Context& ctx, int64_t connection_id,
                                                          int64_t generation) const {
  auto n = TRY(self(this).query_one<int64_t>(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM plex_sync_runs WHERE connection_id = ? AND generation = ? "
      "AND status IN ('complete', 'partial'))",
      connection_id, generation));
  return n != 0;
}

Result<std::vector<PlexUserLink>> PlexConnectionQueries::list_plex_user_links(
    const Context& ctx, int64_t connection_id) const {
  return self(this).query_all<PlexUserLink>(
      ctx,
      "SELECT connection_id, plex_user_id, kind, pms_account_id, user_id, created_at, "
      "send_watched, send_set_by, send_set_at FROM plex_user_links WHERE connection_id = ? "
      "ORDER BY plex_user_id",
      connection_id);
}

// Sets no send columns, so a new link starts with the table's defaults. carry_plex_send_switch can
// put an earlier choice back afterwards.
Status PlexConnectionQueries::insert_plex_user_link(const Context& ctx,
                                                    const InsertPlexUserLinkParams& p) const {
  return self(this).exec(ctx,
                         "INSERT INTO plex_user_links (connection_id, plex_user_id, kind, "
                         "pms_account_id, user_id) VALUES (?, ?, ?, ?, ?)",
                         p.connection_id, p.plex_user_id, p.kind, p.pms_account_id, p.user_id);
}

// The send switches are columns of these rows and go with them, so a caller that wants to carry
// them over has to read the links first.
Status PlexConnectionQueries::delete_plex_user_links(const Context& ctx,
                                                     int64_t connection_id) const {
  return self(this).exec(ctx, "DELETE FROM plex_user_links WHERE connection_id = ?", connection_id);
}

// The inner join adds the library's type, and would leave out a link whose library has no row.
Result<std::vector<ListPlexLibraryLinksRow>> PlexConnectionQueries::list_plex_library_links(
    const Context& ctx, int64_t connection_id) const {
  return self(this).query_all<ListPlexLibraryLinksRow>(
      ctx,
      "SELECT k.connection_id, k.section_id, k.section_uuid, k.library_id, l.type "
      "FROM plex_library_links k JOIN libraries l ON l.id = k.library_id "
      "WHERE k.connection_id = ? ORDER BY k.section_id",
      connection_id);
}

Status PlexConnectionQueries::insert_plex_library_link(const Context& ctx,
                                                       const InsertPlexLibraryLinkParams& p) const {
  return self(this).exec(ctx,
                         "INSERT INTO plex_library_links (connection_id, section_id, "
                         "section_uuid, library_id) VALUES (?, ?, ?, ?)",
                         p.connection_id, p.section_id, p.section_uuid, p.library_id);
}

Status PlexConnectionQueries::delete_plex_library_links(const Context& ctx,
                                                        int64_t connection_id) const {
  return self(this).exec(ctx, "DELETE FROM plex_library_links WHERE connection_id = ?",
                         connection_id);
}

// Returns every hit, so the caller can tell no match, one match and an ambiguous one apart.
Result<std::vector<int64_t>> PlexConnectionQueries::match_movie_by_tmdb(const Context& ctx,
                                                                        int64_t library_id,
                                                                        int64_t tmdb_id) const {
  return self(this).query_all<int64_t>(
      ctx, "SELECT id FROM movies WHERE library_id = ? AND tmdb_id = ?", library_id, tmdb_id);
}

Result<std::vector<MatchMoviesByIMDbRow>> PlexConnectionQueries::match_movies_by_imdb(
    const Context& ctx, int64_t library_id, std::string_view imdb_id) const {
  return self(this).query_all<MatchMoviesByIMDbRow>(
      ctx, "SELECT id, tmdb_id FROM movies WHERE library_id = ? AND imdb_id = ?", library_id,
      imdb_id);
}

// Walks from the show's TMDB id within the library down to the season and episode by number. A gap
// at any level gives an empty list, not an error.
Result<std::vector<MatchEpisodeRow>> PlexConnectionQueries::match_episode(const Context& ctx,
                                                                          int64_t library_id,
                                                                          int64_t show_tmdb_id,
                                                                          int64_t season,
                                                                          int64_t episode) const {
  return self(this).query_all<MatchEpisodeRow>(
      ctx,
      "SELECT e.id, e.air_date FROM shows s JOIN seasons se ON se.show_id = s.id "
      "JOIN episodes e ON e.season_id = se.id "
      "WHERE s.library_id = ? AND s.tmdb_id = ? AND se.number = ? AND e.number = ?",
      library_id, show_tmdb_id, season, episode);
}

// The link must agree on kind as well as on both ids, so a link remade with another kind does not
// inherit the switch. No match is still a success. An empty set_by is written as NULL.
Status PlexConnectionQueries::carry_plex_send_switch(const Context& ctx, bool on,
                                                     std::optional<int64_t> set_by,
                                                     std::string_view set_at, int64_t connection_id,
                                                     int64_t user_id, int64_t plex_user_id,
                                                     std::string_view kind) const {
  return self(this).exec(ctx,
                         "UPDATE plex_user_links SET send_watched = ?, send_set_by = ?, "
                         "send_set_at = ? WHERE connection_id = ? AND user_id = ? "
                         "AND plex_user_id = ? AND kind = ?",
                         int64_t{on ? 1 : 0}, set_by, set_at, connection_id, user_id, plex_user_id,
                         kind);
}

// Uses the same condition as drop_waiting_plex_sends_for, so it has to run before it: dropped rows
// are no longer waiting and would not be counted. A user_id of 0 takes in everyone on the
// connection. People with nothing to drop get no row, not a zero.
Result<std::vector<CountWaitingPlexSendsToDropRow>>
PlexConnectionQueries::count_waiting_plex_sends_to_drop(const Context& ctx, int64_t connection_id,
                                                        int64_t user_id) const {
  return self(this).query_all<CountWaitingPlexSendsToDropRow>(
      ctx,
      fmt::format("SELECT q.connection_id, q.user_id, count(*) FROM plex_send_queue q "
                  "WHERE {} GROUP BY q.connection_id, q.user_id ORDER BY q.user_id",
                  unsendable(1, 2)),
      connection_id, user_id);
}

// ?1 is the time, so the shared condition is numbered from 2. The alias q is required, since that
// condition refers to the queue by it. Rows are closed, not deleted, and their lease is emptied.
Status PlexConnectionQueries::drop_waiting_plex_sends_for(const Context& ctx, std::string_view now,
                                                          int64_t connection_id,
                                                          int64_t user_id) const {
  return self(this).exec(
      ctx,
      fmt::format("UPDATE plex_send_queue AS q SET status = 'done', outcome = 'dropped', "
                  "finished_at = ?1, lease_until = '' WHERE {}",
                  unsendable(2, 3)),
      now, connection_id, user_id);
}

Status PlexConnectionQueries::add_plex_send_count(const Context& ctx, int64_t connection_id,
                                                  int64_t user_id, std::string_view outcome,
                                                  int64_t amount) const {
  bool named = false;
  for (auto t : kTallies) named |= t == outcome;
  // An outcome without a column is not an error: the person's row is made if absent, the amount is
  // ignored and existing tallies stay as they are.
  if (!named)
    return self(this).exec(ctx,
                           "INSERT INTO plex_send_counts (connection_id, user_id) VALUES (?, ?) "
                           "ON CONFLICT (connection_id, user_id) DO NOTHING",
                           connection_id, user_id);
  // The column comes from the fixed list above, never from the caller's text.
  std::string column;
  for (auto t : kTallies)
    if (t == outcome) column = std::string(t);
  // excluded is the row the insert tried to add, so excluded.sent is the amount: 4 stored and 2
  // given make 6. couldnt_send is held at zero when an existing row is lowered: 2 stored and -3
  // given make max(0, -1), which is 0.
  const std::string update = column == "couldnt_send"
                                 ? "max(0, couldnt_send + excluded.couldnt_send)"
                                 : fmt::format("{0} + excluded.{0}", column);
  // A bound parameter cannot stand for a column name, so the name is spliced in while the amount
  // stays bound. The first call for a person inserts the row, and later ones add to this one
  // column and leave the other tallies alone.
  return self(this).exec(
      ctx,
      fmt::format("INSERT INTO plex_send_counts (connection_id, user_id, {0}) VALUES (?, ?, ?) "
                  "ON CONFLICT (connection_id, user_id) DO UPDATE SET {0} = {1}",
                  column, update),
      connection_id, user_id, amount);
}

}  // namespace vc::db
