/*
 * Runs the SQL over accounts and sign-in sessions, each statement one constant text whose values
 * bind to its `?` marks in the order they are passed. Single rows come back through query_one,
 * lists through query_all, and writes go through exec, where matching no row still counts as
 * success. The column lists follow the field order of the row structs, so a list and its struct
 * have to change together. Session times come from the caller, who passes the same clock's `now`
 * to the reads and the sweep, while the account updates stamp updated_at from SQLite's own clock.
 */
#include "db/queries.h"

namespace vc::db {

// Column lists shared by several statements, as literals so each statement
// stays one constant text.
#define VC_USER_COLUMNS \
  "id, name, password_hash, is_admin, created_at, updated_at, record_history, seerr_user_id"
// In the order of ListSessionsRow's fields. Both s.name and u.name are here under the plain name
// "name", so it is the last place in the list that makes u.name the user_name. A statement using
// this list must alias sessions as s and users as u.
#define VC_SESSION_LIST_COLUMNS                                                               \
  "s.token_hash, s.public_id, s.user_id, s.user_agent, s.created_at, s.last_seen_at, "        \
  "s.expires_at, s.kind, s.device_key, s.name, s.product, s.platform, s.version, s.last_ip, " \
  "s.model, u.name"

// An aggregate without GROUP BY gives one row even over an empty table, so a store with no
// accounts reads as 0 and not as kNoRows.
Result<int64_t> UserQueries::count_users(const Context& ctx) const {
  return self(this).query_one<int64_t>(ctx,
                                       "-- name: CountUsers :one\n"
                                       "SELECT count(*) FROM users");
}

// The statement reads last_id but does not advance it, so it relies on the database to do that
// with each insert. Taking max(id) + 1 instead would reuse numbers: with accounts 1, 2 and 3,
// deleting 3 and adding one must give 4, not 3. RETURNING hands back the stored row, with the
// columns the insert left to their defaults, without a second read.
Result<User> UserQueries::create_user(const Context& ctx, std::string_view name,
                                      std::string_view password_hash, bool is_admin) const {
  // The number is read from the counter inside the insert itself, so two
  // accounts made at once cannot be given the same one.
  return self(this).query_one<User>(
      ctx,
      "-- name: CreateUser :one\n"
      "INSERT INTO users (id, name, password_hash, is_admin) "
      "VALUES ((SELECT last_id + 1 FROM account_sequence WHERE singleton = 1), ?, ?, ?) "
      "RETURNING " VC_USER_COLUMNS,
      name, password_hash, is_admin);
}

Result<User> UserQueries::get_user(const Context& ctx, int64_t id) const {
  return self(this).query_one<User>(ctx,
                                    "-- name: GetUser :one\n"
                                    "SELECT " VC_USER_COLUMNS " FROM users WHERE id = ?",
                                    id);
}

// Names are unique under the same folding, so at most one row matches: "ANN" finds "Ann". Letters
// outside ASCII are compared exactly.
Result<User> UserQueries::get_user_by_name(const Context& ctx, std::string_view name) const {
  // The column's NOCASE collation makes "=" fold ASCII letters.
  return self(this).query_one<User>(ctx,
                                    "-- name: GetUserByName :one\n"
                                    "SELECT " VC_USER_COLUMNS " FROM users WHERE name = ?",
                                    name);
}

Result<std::vector<User>> UserQueries::list_users(const Context& ctx) const {
  return self(this).query_all<User>(ctx,
                                    "-- name: ListUsers :many\n"
                                    "SELECT " VC_USER_COLUMNS
                                    " FROM users ORDER BY name COLLATE NOCASE");
}

// The inner max calls are aggregates over one person's rows; the outer one is SQLite's
// two-argument max, which gives NULL if either side is NULL. Each side therefore falls back to '',
// or someone with sessions but no watch state would sort as never active. The empty text is below
// every time text: a session at 10:00 and a watch change at 11:00 rank as 11:00, and a person with
// neither ranks last, where the name decides. SQLite takes a negative limit as no limit.
Result<std::vector<User>> UserQueries::list_users_last_active(const Context& ctx,
                                                              int64_t limit) const {
  // Each maximum is read from an index on the person's rows.
  return self(this).query_all<User>(
      ctx,
      "-- name: ListUsersLastActive :many\n"
      "SELECT " VC_USER_COLUMNS
      " FROM users ORDER BY max(coalesce((SELECT max(s.last_seen_at) FROM sessions s "
      "WHERE s.user_id = users.id), ''), coalesce((SELECT max(w.updated_at) FROM watch_state w "
      "WHERE w.user_id = users.id), '')) DESC, name COLLATE NOCASE LIMIT ?",
      limit);
}

// The strftime format writes milliseconds and a closing Z, the same 24-character form as
// "2026-03-01T12:00:00.000Z", so updated_at still compares as text. The statement names no
// session: a caller that wants other sign-ins ended with the old password has to call
// delete_user_sessions_except or delete_user_sessions as well.
Status UserQueries::update_user_password(const Context& ctx, std::string_view password_hash,
                                         int64_t id) const {
  return self(this).exec(ctx,
                         "-- name: UpdateUserPassword :exec\n"
                         "UPDATE users SET password_hash = ?, "
                         "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?",
                         password_hash, id);
}

// The flag binds as the integer 1 or 0, because Arg turns a bool into one of these.
Status UserQueries::set_user_record_history(const Context& ctx, bool record_history,
                                            int64_t id) const {
  return self(this).exec(ctx,
                         "-- name: SetUserRecordHistory :exec\n"
                         "UPDATE users SET record_history = ?, "
                         "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?",
                         record_history, id);
}

// An empty optional binds as NULL, so one statement both sets and clears the link.
Status UserQueries::set_user_seerr_user(const Context& ctx, std::optional<int64_t> seerr_user_id,
                                        int64_t id) const {
  return self(this).exec(ctx,
                         "-- name: SetUserSeerrUser :exec\n"
                         "UPDATE users SET seerr_user_id = ?, "
                         "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?",
                         seerr_user_id, id);
}

// Only the users row is named here; the rows the account owns go through the database's own delete
// rules, so a new table of personal data needs such a rule too. The number counter is left as it
// is, which keeps the deleted number from being given again.
Status UserQueries::delete_user(const Context& ctx, int64_t id) const {
  return self(this).exec(ctx,
                         "-- name: DeleteUser :exec\n"
                         "DELETE FROM users WHERE id = ?",
                         id);
}

// The fifteen values bind by position, and nearly all are text, so two swapped arguments would be
// stored without an error. p.now is passed twice, for created_at and then last_seen_at. A token
// hash or public id already in use fails with a unique violation.
Status UserQueries::create_session(const Context& ctx, const CreateSessionParams& p) const {
  return self(this).exec(ctx,
                         "-- name: CreateSession :exec\n"
                         "INSERT INTO sessions (token_hash, public_id, user_id, user_agent, "
                         "expires_at, kind, device_key, name, product, platform, version, last_ip, "
                         "model, created_at, last_seen_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         p.token_hash, p.public_id, p.user_id, p.user_agent, p.expires_at, p.kind,
                         p.device_key, p.name, p.product, p.platform, p.version, p.last_ip, p.model,
                         p.now, p.now);
}

// The name and admin flag are joined from users on each call, so a change to the account shows at
// the next read of its sessions. Reading does not renew: last_seen_at and expires_at move only
// through touch_session. An unknown hash and an expired session both give kNoRows, so a caller
// cannot tell them apart here.
Result<GetSessionRow> UserQueries::get_session(const Context& ctx, std::string_view token_hash,
                                               std::string_view now) const {
  return self(this).query_one<GetSessionRow>(
      ctx,
      "-- name: GetSession :one\n"
      "SELECT s.token_hash, s.public_id, s.user_id, s.kind, s.last_seen_at, s.last_ip, "
      "s.expires_at, u.name, u.is_admin "
      "FROM sessions s JOIN users u ON u.id = s.user_id "
      "WHERE s.token_hash = ? AND s.expires_at > ?",
      token_hash, now);
}

// The same liveness test as get_session, but keyed by the public id, and the row leaves out the
// token hash.
Result<GetActiveSessionByIDRow> UserQueries::get_active_session_by_id(const Context& ctx,
                                                                      std::string_view public_id,
                                                                      std::string_view now) const {
  return self(this).query_one<GetActiveSessionByIDRow>(
      ctx,
      "-- name: GetActiveSessionByID :one\n"
      "SELECT s.public_id, s.user_id, u.name, u.is_admin "
      "FROM sessions s JOIN users u ON u.id = s.user_id "
      "WHERE s.public_id = ? AND s.expires_at > ?",
      public_id, now);
}

// Without a time test, an expired session still answers until delete_expired_sessions or another
// delete removes its row.
Result<int64_t> UserQueries::get_session_owner(const Context& ctx,
                                               std::string_view public_id) const {
  return self(this).query_one<int64_t>(ctx,
                                       "-- name: GetSessionOwner :one\n"
                                       "SELECT user_id FROM sessions WHERE public_id = ?",
                                       public_id);
}

Result<std::vector<ListSessionsRow>> UserQueries::list_sessions(const Context& ctx,
                                                                std::string_view now) const {
  return self(this).query_all<ListSessionsRow>(
      ctx,
      "-- name: ListSessions :many\n"
      "SELECT " VC_SESSION_LIST_COLUMNS
      " FROM sessions s JOIN users u ON u.id = s.user_id "
      "WHERE s.expires_at > ? ORDER BY s.last_seen_at DESC",
      now);
}

// The filter on s.user_id comes before the time test, so user_id must be bound first and now
// second.
Result<std::vector<ListUserSessionsRow>> UserQueries::list_user_sessions(
    const Context& ctx, int64_t user_id, std::string_view now) const {
  return self(this).query_all<ListUserSessionsRow>(
      ctx,
      "-- name: ListUserSessions :many\n"
      "SELECT " VC_SESSION_LIST_COLUMNS
      " FROM sessions s JOIN users u ON u.id = s.user_id "
      "WHERE s.user_id = ? AND s.expires_at > ? ORDER BY s.last_seen_at DESC",
      user_id, now);
}

// The three new values bind first and the token hash last, as in the signature. Since expires_at
// is not tested, a later expiry given to an expired row would make it live again; a caller that
// must not revive sessions has to find the row with get_session first.
Status UserQueries::touch_session(const Context& ctx, std::string_view last_seen_at,
                                  std::string_view expires_at, std::string_view last_ip,
                                  std::string_view token_hash) const {
  return self(this).exec(ctx,
                         "-- name: TouchSession :exec\n"
                         "UPDATE sessions SET last_seen_at = ?, expires_at = ?, last_ip = ? "
                         "WHERE token_hash = ?",
                         last_seen_at, expires_at, last_ip, token_hash);
}

Status UserQueries::delete_session(const Context& ctx, std::string_view token_hash) const {
  return self(this).exec(ctx,
                         "-- name: DeleteSession :exec\n"
                         "DELETE FROM sessions WHERE token_hash = ?",
                         token_hash);
}

Status UserQueries::delete_session_by_public_id(const Context& ctx,
                                                std::string_view public_id) const {
  return self(this).exec(ctx,
                         "-- name: DeleteSessionByPublicID :exec\n"
                         "DELETE FROM sessions WHERE public_id = ?",
                         public_id);
}

Status UserQueries::delete_user_sessions(const Context& ctx, int64_t user_id) const {
  return self(this).exec(ctx,
                         "-- name: DeleteUserSessions :exec\n"
                         "DELETE FROM sessions WHERE user_id = ?",
                         user_id);
}

// The hash is only compared, not checked to be the user's own: if it belongs to nobody or to
// another account, all of this user's sessions are deleted.
Status UserQueries::delete_user_sessions_except(const Context& ctx, int64_t user_id,
                                                std::string_view token_hash) const {
  return self(this).exec(ctx,
                         "-- name: DeleteUserSessionsExcept :exec\n"
                         "DELETE FROM sessions WHERE user_id = ? AND token_hash != ?",
                         user_id, token_hash);
}

// The exact opposite of the `>` in the live reads: for one value of now, a session is either
// readable or swept, never both. One whose expires_at equals now is swept.
Status UserQueries::delete_expired_sessions(const Context& ctx, std::string_view now) const {
  return self(this).exec(ctx,
                         "-- name: DeleteExpiredSessions :exec\n"
                         "DELETE FROM sessions WHERE expires_at <= ?",
                         now);
}

#undef VC_USER_COLUMNS
#undef VC_SESSION_LIST_COLUMNS

}  // namespace vc::db
