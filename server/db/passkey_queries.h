// Statements over stored passkeys and the per-account user handles that
// authenticators keep. Nothing in a passkey row can sign in by itself: the
// public key checks a signature the authenticator makes. A passkey works at
// the site (rp_id) it was made at only.
//
// Adding one runs in one transaction: count_user_passkeys (the sign-in
// service refuses at 10), get_passkey_by_credential (refused when stored for
// anyone), then create_passkey.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/value.h"

namespace vc::db {

// A whole passkeys row, in column order.
struct Passkey {
  int64_t id = 0;
  std::string public_id;
  int64_t user_id = 0;
  Bytes credential_id;
  Bytes public_key;
  std::string rp_id;
  std::string origin;
  std::string attestation_type;
  std::string transports;  // joined with "," in the order given
  Bytes aaguid;            // empty when none
  int64_t sign_count = 0;
  int64_t backup_eligible = 0;
  int64_t backup_state = 0;
  int64_t user_verified = 0;
  std::string name;
  std::string created_at;
  std::optional<std::string> last_used_at;
};
BOOST_DESCRIBE_STRUCT(Passkey, (),
                      (id, public_id, user_id, credential_id, public_key, rp_id, origin,
                       attestation_type, transports, aaguid, sign_count, backup_eligible,
                       backup_state, user_verified, name, created_at, last_used_at))

struct CountPasskeysByUserRow {
  int64_t user_id = 0;
  int64_t passkeys = 0;
};
BOOST_DESCRIBE_STRUCT(CountPasskeysByUserRow, (), (user_id, passkeys))

struct CreatePasskeyParams {
  std::string public_id;
  int64_t user_id = 0;
  Bytes credential_id;
  Bytes public_key;
  std::string rp_id;
  std::string origin;
  std::string attestation_type;
  std::string transports;
  std::optional<Bytes> aaguid;
  int64_t sign_count = 0;
  bool backup_eligible = false;
  bool backup_state = false;
  bool user_verified = false;
  std::string name;
};

class PasskeyQueries {
 public:
  // A public or credential id already stored is a unique violation.
  Status create_passkey(const Context& ctx, const CreatePasskeyParams& p) const;
  // Whatever its account and site.
  Result<Passkey> get_passkey_by_credential(const Context& ctx, const Bytes& credential_id) const;
  Result<Passkey> get_user_passkey(const Context& ctx, std::string_view public_id,
                                   int64_t user_id) const;
  // Oldest first.
  Result<std::vector<Passkey>> list_user_passkeys(const Context& ctx, int64_t user_id) const;
  Result<std::vector<Passkey>> list_user_passkeys_for_site(const Context& ctx, int64_t user_id,
                                                           std::string_view rp_id) const;
  Result<int64_t> count_user_passkeys(const Context& ctx, int64_t user_id) const;
  Result<int64_t> count_user_passkeys_for_site(const Context& ctx, int64_t user_id,
                                               std::string_view rp_id) const;
  // Accounts with at least one passkey; no fixed order.
  Result<std::vector<CountPasskeysByUserRow>> count_passkeys_by_user(const Context& ctx) const;
  Result<bool> site_has_passkeys(const Context& ctx, std::string_view rp_id) const;
  // 0 when the person has no passkey with that public id.
  Result<int64_t> rename_passkey(const Context& ctx, std::string_view name,
                                 std::string_view public_id, int64_t user_id) const;
  // After a use: the new counter and backup state, and the time.
  Status touch_passkey(const Context& ctx, int64_t sign_count, bool backup_state, int64_t id) const;
  Result<int64_t> delete_passkey(const Context& ctx, std::string_view public_id,
                                 int64_t user_id) const;
  Result<int64_t> delete_user_passkeys(const Context& ctx, int64_t user_id) const;
  // kNoRows until the person's first passkey made one.
  Result<Bytes> get_passkey_handle(const Context& ctx, int64_t user_id) const;
  // Keeps an existing handle; a handle another account has is a unique violation.
  Status create_passkey_handle(const Context& ctx, int64_t user_id, const Bytes& handle) const;
};

}  // namespace vc::db
