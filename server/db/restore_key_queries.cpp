/*
 * Holds the SQL for restore keys and for the links that tie each key to the sign-ins holding it.
 * Every method binds its arguments to a single statement and runs it through self(this), so a flow
 * that needs several of them, such as enrolment, must wrap them in a transaction itself. Reads
 * that return a whole key share one column list, and whether a key is usable is worked out from
 * its linked sessions rather than stored on it.
 */
#include "db/restore_key_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

// The k. prefix means a statement using this list must alias restore_keys as k. The order matches
// the members described for RestoreKey, so a new column has to be added in both places.
constexpr std::string_view kColumns =
    "k.id, k.user_id, k.credential_id, k.public_key, k.algorithm, k.origin, k.rp_id, "
    "k.sign_count, k.created_at, k.last_used_at";

}  // namespace

// created_at and last_used_at are not listed, so the table supplies them. RETURNING makes the
// insert yield one row, which is why it runs as a query.
Result<int64_t> RestoreKeyQueries::create_restore_key(const Context& ctx,
                                                      const CreateRestoreKeyParams& p) const {
  return self(this).query_one<int64_t>(
      ctx,
      "INSERT INTO restore_keys (user_id, credential_id, public_key, algorithm, origin, rp_id, "
      "sign_count) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
      p.user_id, p.credential_id, p.public_key, p.algorithm, p.origin, p.rp_id, p.sign_count);
}

Result<RestoreKey> RestoreKeyQueries::get_restore_key_by_credential(
    const Context& ctx, const Bytes& credential_id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM restore_keys k WHERE k.credential_id = ?", kColumns);
  return self(this).query_one<RestoreKey>(ctx, sql, credential_id);
}

// EXISTS keeps the result to one row however many live sign-ins share the key. The expiry test is
// strict and compares text, so now must have the same format as expires_at. SQLite does not
// reorder a CROSS JOIN, which is what fixes the join order.
Result<RestoreKey> RestoreKeyQueries::get_live_restore_key(const Context& ctx,
                                                           const Bytes& credential_id,
                                                           std::string_view now) const {
  // The key's links drive, each session found by its primary key.
  static const std::string sql = fmt::format(
      "SELECT {} FROM restore_keys k WHERE k.credential_id = ?1 AND EXISTS ("
      "SELECT 1 FROM restore_key_sessions l CROSS JOIN sessions s "
      "ON s.token_hash = l.session_hash WHERE l.key_id = k.id AND s.expires_at > ?2)",
      kColumns);
  return self(this).query_one<RestoreKey>(ctx, sql, credential_id, now);
}

// Stores the counter as given, without comparing it to the old one; the time comes from the
// database's clock, not from the caller.
Status RestoreKeyQueries::touch_restore_key(const Context& ctx, int64_t sign_count,
                                            int64_t key_id) const {
  return self(this).exec(ctx,
                         "UPDATE restore_keys SET sign_count = ?, "
                         "last_used_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?",
                         sign_count, key_id);
}

Status RestoreKeyQueries::link_restore_key_session(const Context& ctx, int64_t key_id,
                                                   std::string_view session_hash) const {
  return self(this).exec(ctx,
                         "INSERT INTO restore_key_sessions (key_id, session_hash) VALUES (?, ?) "
                         "ON CONFLICT (key_id, session_hash) DO NOTHING",
                         key_id, session_hash);
}

// Whole keys are deleted, not just this session's links, so another sign-in that shares such a key
// loses it too. The numbered parameters bind by number: ?2 appears first in the text but is the
// second argument.
Status RestoreKeyQueries::delete_other_restore_keys_of_session(const Context& ctx,
                                                               std::string_view session_hash,
                                                               const Bytes& credential_id) const {
  return self(this).exec(ctx,
                         "DELETE FROM restore_keys WHERE credential_id <> ?2 AND id IN ("
                         "SELECT key_id FROM restore_key_sessions WHERE session_hash = ?1)",
                         session_hash, credential_id);
}

// An unknown public id, or a session without a key, matches nothing and gives 0 rather than an
// error.
Result<int64_t> RestoreKeyQueries::delete_restore_key_of_session(
    const Context& ctx, std::string_view session_public_id) const {
  // The session found by its public id drives, then its links.
  return self(this).exec_rows(
      ctx,
      "DELETE FROM restore_keys WHERE id IN (SELECT l.key_id FROM sessions s "
      "CROSS JOIN restore_key_sessions l ON l.session_hash = s.token_hash "
      "WHERE s.public_id = ?)",
      session_public_id);
}

// Returns one entry per link without removing duplicates.
Result<std::vector<std::string>> RestoreKeyQueries::list_restore_key_sessions(
    const Context& ctx) const {
  return self(this).query_all<std::string>(ctx, "SELECT session_hash FROM restore_key_sessions");
}

Result<std::vector<std::string>> RestoreKeyQueries::list_user_restore_key_sessions(
    const Context& ctx, int64_t user_id) const {
  // The person's keys drive, then each key's links.
  return self(this).query_all<std::string>(
      ctx,
      "SELECT l.session_hash FROM restore_keys k CROSS JOIN restore_key_sessions l "
      "ON l.key_id = k.id WHERE k.user_id = ?",
      user_id);
}

}  // namespace vc::db
