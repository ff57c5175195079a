// Statements over restore keys: a key the phone app keeps in the phone's
// backups so that a new phone signs in again without the password. It is
// not a passkey and is never listed or counted as one. Each key belongs to
// one person and is linked to every device sign-in that has held it; the key
// ends with any of them (a trigger deletes the key when a link goes), since
// any of those phones may still hold it.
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

// A whole restore_keys row, in column order.
struct RestoreKey {
  int64_t id = 0;
  int64_t user_id = 0;
  Bytes credential_id;
  Bytes public_key;       // DER SubjectPublicKeyInfo
  int64_t algorithm = 0;  // COSE algorithm number
  std::string origin;
  std::string rp_id;  // the label this server named at enrolment
  int64_t sign_count = 0;
  std::string created_at;
  std::optional<std::string> last_used_at;
};
BOOST_DESCRIBE_STRUCT(RestoreKey, (),
                      (id, user_id, credential_id, public_key, algorithm, origin, rp_id, sign_count,
                       created_at, last_used_at))

struct CreateRestoreKeyParams {
  int64_t user_id = 0;
  Bytes credential_id;
  Bytes public_key;
  int64_t algorithm = 0;
  std::string origin;
  std::string rp_id;
  int64_t sign_count = 0;
};

class RestoreKeyQueries {
 public:
  // The new key's id; a stored credential id is a unique violation.
  Result<int64_t> create_restore_key(const Context& ctx, const CreateRestoreKeyParams& p) const;
  // Whether or not any of its sign-ins is live.
  Result<RestoreKey> get_restore_key_by_credential(const Context& ctx,
                                                   const Bytes& credential_id) const;
  // Only while one of its sign-ins is live (expires_at > now, a format_time text).
  Result<RestoreKey> get_live_restore_key(const Context& ctx, const Bytes& credential_id,
                                          std::string_view now) const;
  Status touch_restore_key(const Context& ctx, int64_t sign_count, int64_t key_id) const;
  // An existing pair stays as it is.
  Status link_restore_key_session(const Context& ctx, int64_t key_id,
                                  std::string_view session_hash) const;
  // A sign-in holds one key at most: every other key it held ends.
  Status delete_other_restore_keys_of_session(const Context& ctx, std::string_view session_hash,
                                              const Bytes& credential_id) const;
  // How many keys went.
  Result<int64_t> delete_restore_key_of_session(const Context& ctx,
                                                std::string_view session_public_id) const;
  // Token hashes of the sign-ins holding a key; no fixed order.
  Result<std::vector<std::string>> list_restore_key_sessions(const Context& ctx) const;
  Result<std::vector<std::string>> list_user_restore_key_sessions(const Context& ctx,
                                                                  int64_t user_id) const;
};

}  // namespace vc::db
