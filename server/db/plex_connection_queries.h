// Statements over the one linked Plex server and its links: the connection
// row (whose generation only goes up: a change made under another one does
// nothing and the caller reports "stale_generation"), the people and
// library links, the look-ups of local titles for Plex items, and the
// send-queue statements a save of the links runs (dropping what may no
// longer be sent, carrying send switches over).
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

struct PlexConnection {
  int64_t id = 0;
  std::string machine_identifier;
  std::string name;
  std::string origin;
  std::optional<std::string> credential_ref;
  int64_t owner_plex_id = 0;
  std::string server_version;
  std::string history_capability;
  std::optional<int64_t> authorized_by;
  int64_t generation = 0;
  int64_t sync_enabled = 0;
  std::string problem;
  std::string created_at;
  std::string updated_at;
  std::string source_epoch;
  std::string next_sync_at;
  int64_t history_cursor_user = 0;
  int64_t history_cursor_section = 0;
  std::optional<int64_t> enabled_by;
};
BOOST_DESCRIBE_STRUCT(PlexConnection, (),
                      (id, machine_identifier, name, origin, credential_ref, owner_plex_id,
                       server_version, history_capability, authorized_by, generation, sync_enabled,
                       problem, created_at, updated_at, source_epoch, next_sync_at,
                       history_cursor_user, history_cursor_section, enabled_by))

struct PlexUserLink {
  int64_t connection_id = 0;
  int64_t plex_user_id = 0;
  std::string kind;
  std::optional<int64_t> pms_account_id;
  int64_t user_id = 0;
  std::string created_at;
  int64_t send_watched = 0;
  std::optional<int64_t> send_set_by;
  std::string send_set_at;
};
BOOST_DESCRIBE_STRUCT(PlexUserLink, (),
                      (connection_id, plex_user_id, kind, pms_account_id, user_id, created_at,
                       send_watched, send_set_by, send_set_at))

struct ListPlexLibraryLinksRow {
  int64_t connection_id = 0;
  int64_t section_id = 0;
  std::string section_uuid;
  int64_t library_id = 0;
  std::string library_type;
};
BOOST_DESCRIBE_STRUCT(ListPlexLibraryLinksRow, (),
                      (connection_id, section_id, section_uuid, library_id, library_type))

struct MatchMoviesByIMDbRow {
  int64_t id = 0;
  int64_t tmdb_id = 0;
};
BOOST_DESCRIBE_STRUCT(MatchMoviesByIMDbRow, (), (id, tmdb_id))

struct MatchEpisodeRow {
  int64_t id = 0;
  std::optional<std::string> air_date;
};
BOOST_DESCRIBE_STRUCT(MatchEpisodeRow, (), (id, air_date))

struct InsertPlexConnectionParams {
  std::string machine_identifier;
  std::string name;
  std::string origin;
  std::optional<std::string> credential_ref;
  int64_t owner_plex_id = 0;
  std::string server_version;
  std::string history_capability;
  std::optional<int64_t> authorized_by;
};

struct ReconnectPlexConnectionParams {
  std::string name;
  std::string origin;
  std::optional<std::string> credential_ref;
  std::string server_version;
  std::string history_capability;
  std::optional<int64_t> admin;
  int64_t id = 0;
  int64_t owner_plex_id = 0;
};

struct InsertPlexUserLinkParams {
  int64_t connection_id = 0;
  int64_t plex_user_id = 0;
  std::string kind;
  std::optional<int64_t> pms_account_id;
  int64_t user_id = 0;
};

struct InsertPlexLibraryLinkParams {
  int64_t connection_id = 0;
  int64_t section_id = 0;
  std::string section_uuid;
  int64_t library_id = 0;
};

struct CountWaitingPlexSendsToDropRow {
  int64_t connection_id = 0;
  int64_t user_id = 0;
  int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(CountWaitingPlexSendsToDropRow, (), (connection_id, user_id, count))

class PlexConnectionQueries {
 public:
  Result<PlexConnection> get_plex_connection(const Context& ctx, int64_t id) const;
  Result<PlexConnection> get_plex_connection_by_machine(const Context& ctx,
                                                        std::string_view machine_identifier) const;
  // By id ascending.
  Result<std::vector<PlexConnection>> list_plex_connections(const Context& ctx) const;
  // The grant references connections name, in no set order.
  Result<std::vector<std::string>> list_plex_credential_refs(const Context& ctx) const;
  // The row as inserted (the source epoch the schema draws afterwards is
  // not in it).
  Result<PlexConnection> insert_plex_connection(const Context& ctx,
                                                const InsertPlexConnectionParams& p) const;
  // Only where the owner is still the given one: the rows changed.
  Result<int64_t> reconnect_plex_connection(const Context& ctx,
                                            const ReconnectPlexConnectionParams& p) const;
  // Only where the generation is still the expected one: the rows changed.
  Result<int64_t> advance_plex_generation(const Context& ctx, int64_t id,
                                          int64_t expected_generation) const;
  // Only while the row still names that reference.
  Status clear_plex_credential(const Context& ctx, std::string_view problem, int64_t id,
                               std::string_view credential_ref) const;
  Status delete_plex_connection(const Context& ctx, int64_t id) const;
  // Whether a complete or partial run approved the connection's generation.
  Result<bool> has_approved_plex_run(const Context& ctx, int64_t connection_id,
                                     int64_t generation) const;

  // By Plex user id ascending.
  Result<std::vector<PlexUserLink>> list_plex_user_links(const Context& ctx,
                                                         int64_t connection_id) const;
  Status insert_plex_user_link(const Context& ctx, const InsertPlexUserLinkParams& p) const;
  Status delete_plex_user_links(const Context& ctx, int64_t connection_id) const;
  // Joined to the library for its type, by section id ascending.
  Result<std::vector<ListPlexLibraryLinksRow>> list_plex_library_links(const Context& ctx,
                                                                       int64_t connection_id) const;
  Status insert_plex_library_link(const Context& ctx, const InsertPlexLibraryLinkParams& p) const;
  Status delete_plex_library_links(const Context& ctx, int64_t connection_id) const;

  Result<std::vector<int64_t>> match_movie_by_tmdb(const Context& ctx, int64_t library_id,
                                                   int64_t tmdb_id) const;
  Result<std::vector<MatchMoviesByIMDbRow>> match_movies_by_imdb(const Context& ctx,
                                                                 int64_t library_id,
                                                                 std::string_view imdb_id) const;
  Result<std::vector<MatchEpisodeRow>> match_episode(const Context& ctx, int64_t library_id,
                                                     int64_t show_tmdb_id, int64_t season,
                                                     int64_t episode) const;

  // Writes the three send columns on the link with exactly that
  // connection, person, Plex person and kind.
  Status carry_plex_send_switch(const Context& ctx, bool on, std::optional<int64_t> set_by,
                                std::string_view set_at, int64_t connection_id, int64_t user_id,
                                int64_t plex_user_id, std::string_view kind) const;
  // The waiting rows of the connection (and person, unless 0) with no
  // sendable link of the same connection, person and Plex person, counted
  // per person; the drop finishes exactly those rows as "dropped".
  Result<std::vector<CountWaitingPlexSendsToDropRow>> count_waiting_plex_sends_to_drop(
      const Context& ctx, int64_t connection_id, int64_t user_id) const;
  Status drop_waiting_plex_sends_for(const Context& ctx, std::string_view now,
                                     int64_t connection_id, int64_t user_id) const;
  // Adds amount to the outcome's tally of the connection and person
  // (couldnt_send never below 0).
  Status add_plex_send_count(const Context& ctx, int64_t connection_id, int64_t user_id,
                             std::string_view outcome, int64_t amount) const;
};

}  // namespace vc::db
