/*
 * Stores and reads passkeys, and the one handle each person has in passkey_handles. Reads of whole
 * records share kColumns. Renaming and deleting one passkey match public_id and user_id together
 * and return the number of rows, so a caller can tell 0, no such passkey of that person, from 1. A
 * record found by its credential carries the id that touch_passkey takes.
 */
#include "db/passkey_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

// Values are read by position, so this order has to stay in step with the members of Passkey.
constexpr std::string_view kColumns =
    "id, public_id, user_id, credential_id, public_key, rp_id, origin, attestation_type, "
    "transports, aaguid, sign_count, backup_eligible, backup_state, user_verified, name, "
    "created_at, last_used_at";

}  // namespace

Status PasskeyQueries::create_passkey(const Context& ctx, const CreatePasskeyParams& p) const {
  // created_at and last_used_at are not given, so the table's defaults fill them. The values bind
  // by position and must follow the column list.
  return self(this).exec(
      ctx,
      "INSERT INTO passkeys (public_id, user_id, credential_id, public_key, rp_id, origin, "
      "attestation_type, transports, aaguid, sign_count, backup_eligible, backup_state, "
      "user_verified, name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      p.public_id, p.user_id, p.credential_id, p.public_key, p.rp_id, p.origin, p.attestation_type,
      p.transports, p.aaguid, p.sign_count, p.backup_eligible, p.backup_state, p.user_verified,
      p.name);
}

// No person is given: the credential alone finds the row, and its user_id tells the account.
Result<Passkey> PasskeyQueries::get_passkey_by_credential(const Context& ctx,
                                                          const Bytes& credential_id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM passkeys WHERE credential_id = ?", kColumns);
  return self(this).query_one<Passkey>(ctx, sql, credential_id);
}

Result<Passkey> PasskeyQueries::get_user_passkey(const Context& ctx, std::string_view public_id,
                                                 int64_t user_id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM passkeys WHERE public_id = ? AND user_id = ?", kColumns);
  return self(this).query_one<Passkey>(ctx, sql, public_id, user_id);
}

Result<std::vector<Passkey>> PasskeyQueries::list_user_passkeys(const Context& ctx,
                                                                int64_t user_id) const {
  // Passkeys made in the same millisecond are ordered by id, which keeps the list the same from
  // one read to the next.
  static const std::string sql =
      fmt::format("SELECT {} FROM passkeys WHERE user_id = ? ORDER BY created_at, id", kColumns);
  return self(this).query_all<Passkey>(ctx, sql, user_id);
}

Result<std::vector<Passkey>> PasskeyQueries::list_user_passkeys_for_site(
    const Context& ctx, int64_t user_id, std::string_view rp_id) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM passkeys WHERE user_id = ? AND rp_id = ? ORDER BY created_at, id", kColumns);
  return self(this).query_all<Passkey>(ctx, sql, user_id, rp_id);
}

Result<int64_t> PasskeyQueries::count_user_passkeys(const Context& ctx, int64_t user_id) const {
  // count(*) without GROUP BY gives one row even for a person with no passkeys, so that case is 0
  // and not kNoRows.
  return self(this).query_one<int64_t>(ctx, "SELECT count(*) FROM passkeys WHERE user_id = ?",
                                       user_id);
}

Result<int64_t> PasskeyQueries::count_user_passkeys_for_site(const Context& ctx, int64_t user_id,
                                                             std::string_view rp_id) const {
  return self(this).query_one<int64_t>(
      ctx, "SELECT count(*) FROM passkeys WHERE user_id = ? AND rp_id = ?", user_id, rp_id);
}

Result<std::vector<CountPasskeysByUserRow>> PasskeyQueries::count_passkeys_by_user(
    const Context& ctx) const {
  // A person without passkeys has no group and so no row here; a caller has to take absence as 0.
  return self(this).query_all<CountPasskeysByUserRow>(
      ctx, "SELECT user_id, count(*) FROM passkeys GROUP BY user_id");
}

Result<bool> PasskeyQueries::site_has_passkeys(const Context& ctx, std::string_view rp_id) const {
  // EXISTS stops at the first match and still gives one row, 0 or 1, when there is none.
  return self(this).query_one<bool>(ctx, "SELECT EXISTS (SELECT 1 FROM passkeys WHERE rp_id = ?)",
                                    rp_id);
}

Result<int64_t> PasskeyQueries::rename_passkey(const Context& ctx, std::string_view name,
                                               std::string_view public_id, int64_t user_id) const {
  // SQLite counts the rows matched, not those whose value differs, so giving a passkey the name it
  // already has returns 1.
  return self(this).exec_rows(ctx,
                              "UPDATE passkeys SET name = ? WHERE public_id = ? AND user_id = ?",
                              name, public_id, user_id);
}

Status PasskeyQueries::touch_passkey(const Context& ctx, int64_t sign_count, bool backup_state,
                                     int64_t id) const {
  // sign_count replaces the stored value without being compared with it, so any comparison has to
  // be made before this call.
  return self(this).exec(ctx,
                         "UPDATE passkeys SET sign_count = ?, backup_state = ?, "
                         "last_used_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?",
                         sign_count, backup_state, id);
}

Result<int64_t> PasskeyQueries::delete_passkey(const Context& ctx, std::string_view public_id,
                                               int64_t user_id) const {
  return self(this).exec_rows(ctx, "DELETE FROM passkeys WHERE public_id = ? AND user_id = ?",
                              public_id, user_id);
}

Result<int64_t> PasskeyQueries::delete_user_passkeys(const Context& ctx, int64_t user_id) const {
  // Only the passkeys go. The person's row in passkey_handles stays, so passkeys added later can
  // use the same handle.
  return self(this).exec_rows(ctx, "DELETE FROM passkeys WHERE user_id = ?", user_id);
}

Result<Bytes> PasskeyQueries::get_passkey_handle(const Context& ctx, int64_t user_id) const {
  // A person without a handle gives kNoRows, which differs from a failed read.
  return self(this).query_one<Bytes>(ctx, "SELECT handle FROM passkey_handles WHERE user_id = ?",
                                     user_id);
}

// Success does not mean that this handle was stored: if the person has one already, the earlier
// one stays. When two requests create one at once, the first wins, and get_passkey_handle
// afterwards gives both the same value.
Status PasskeyQueries::create_passkey_handle(const Context& ctx, int64_t user_id,
                                             const Bytes& handle) const {
  // The conflict rule covers user_id only: a handle another account holds
  // still fails as a unique violation.
  return self(this).exec(ctx,
                         "INSERT INTO passkey_handles (user_id, handle) VALUES (?, ?) "
                         "ON CONFLICT (user_id) DO NOTHING",
                         user_id, handle);
}

}  // namespace vc::db
