// Statements over the accounts, the counter that numbers them and the
// sign-in sessions.
//
// Store conventions shared by every personal-data area: booleans are 0/1
// integers (exactly 1 is true); times are format_time text, so comparing two
// of them as text orders them as times, and every "now" is a parameter the
// caller makes with format_time from its Clock. A session is live while its
// expires_at is later than now: one whose expires_at equals now is dead.
// One-row reads give kNoRows when nothing matches; counts always give a row;
// lists are never partial.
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

// A stored account.
struct User {
  int64_t id = 0;
  std::string name;
  std::string password_hash;
  int64_t is_admin = 0;
  std::string created_at;
  std::string updated_at;
  int64_t record_history = 1;
  std::optional<int64_t> seerr_user_id;
};
BOOST_DESCRIBE_STRUCT(User, (),
                      (id, name, password_hash, is_admin, created_at, updated_at, record_history,
                       seerr_user_id))

// A live session with its account's name and admin flag.
struct GetSessionRow {
  std::string token_hash;
  std::string public_id;
  int64_t user_id = 0;
  std::string kind;
  std::string last_seen_at;
  std::string last_ip;
  std::string expires_at;
  std::string name;
  int64_t is_admin = 0;
};
BOOST_DESCRIBE_STRUCT(GetSessionRow, (),
                      (token_hash, public_id, user_id, kind, last_seen_at, last_ip, expires_at,
                       name, is_admin))

struct GetActiveSessionByIDRow {
  std::string public_id;
  int64_t user_id = 0;
  std::string name;
  int64_t is_admin = 0;
};
BOOST_DESCRIBE_STRUCT(GetActiveSessionByIDRow, (), (public_id, user_id, name, is_admin))

// One entry of a list of sign-ins; user_name is the account's name.
struct ListSessionsRow {
  std::string token_hash;
  std::string public_id;
  int64_t user_id = 0;
  std::string user_agent;
  std::string created_at;
  std::string last_seen_at;
  std::string expires_at;
  std::string kind;
  std::string device_key;
  std::string name;
  std::string product;
  std::string platform;
  std::string version;
  std::string last_ip;
  std::string model;
  std::string user_name;
};
BOOST_DESCRIBE_STRUCT(ListSessionsRow, (),
                      (token_hash, public_id, user_id, user_agent, created_at, last_seen_at,
                       expires_at, kind, device_key, name, product, platform, version, last_ip,
                       model, user_name))
using ListUserSessionsRow = ListSessionsRow;

// The values of a new session; created_at and last_seen_at are both `now`,
// the caller's clock, like every other time the sessions are compared with.
struct CreateSessionParams {
  std::string token_hash;
  std::string public_id;
  int64_t user_id = 0;
  std::string user_agent;
  std::string expires_at;
  std::string kind;
  std::string device_key;
  std::string name;
  std::string product;
  std::string platform;
  std::string version;
  std::string last_ip;
  std::string model;
  std::string now;
};

class UserQueries {
 public:
  Result<int64_t> count_users(const Context& ctx) const;
  // A new account numbered one above the highest number ever given out, so
  // a deleted account's number is never given again. A name taken without
  // regard to ASCII case fails with a unique violation.
  Result<User> create_user(const Context& ctx, std::string_view name,
                           std::string_view password_hash, bool is_admin) const;
  Result<User> get_user(const Context& ctx, int64_t id) const;
  // The name compared without regard to ASCII case.
  Result<User> get_user_by_name(const Context& ctx, std::string_view name) const;
  // Every account, by name without regard to ASCII case.
  Result<std::vector<User>> list_users(const Context& ctx) const;
  // At most `limit` accounts, the most recently active first: by the later
  // of their sessions' last use and their last watch-state change; those
  // never active last, by name.
  Result<std::vector<User>> list_users_last_active(const Context& ctx, int64_t limit) const;
  Status update_user_password(const Context& ctx, std::string_view password_hash, int64_t id) const;
  Status set_user_record_history(const Context& ctx, bool record_history, int64_t id) const;
  // Absent clears the link.
  Status set_user_seerr_user(const Context& ctx, std::optional<int64_t> seerr_user_id,
                             int64_t id) const;
  // Takes the account's history, sessions and everything else it owns.
  Status delete_user(const Context& ctx, int64_t id) const;

  Status create_session(const Context& ctx, const CreateSessionParams& p) const;
  // The live session with that token hash.
  Result<GetSessionRow> get_session(const Context& ctx, std::string_view token_hash,
                                    std::string_view now) const;
  Result<GetActiveSessionByIDRow> get_active_session_by_id(const Context& ctx,
                                                           std::string_view public_id,
                                                           std::string_view now) const;
  // The owner of a session, live or not.
  Result<int64_t> get_session_owner(const Context& ctx, std::string_view public_id) const;
  // Live sessions, most recently seen first.
  Result<std::vector<ListSessionsRow>> list_sessions(const Context& ctx,
                                                     std::string_view now) const;
  Result<std::vector<ListUserSessionsRow>> list_user_sessions(const Context& ctx, int64_t user_id,
                                                              std::string_view now) const;
  // Renewal; no expiry test.
  Status touch_session(const Context& ctx, std::string_view last_seen_at,
                       std::string_view expires_at, std::string_view last_ip,
                       std::string_view token_hash) const;
  Status delete_session(const Context& ctx, std::string_view token_hash) const;
  Status delete_session_by_public_id(const Context& ctx, std::string_view public_id) const;
  Status delete_user_sessions(const Context& ctx, int64_t user_id) const;
  Status delete_user_sessions_except(const Context& ctx, int64_t user_id,
                                     std::string_view token_hash) const;
  // Every session whose expires_at is at or before now.
  Status delete_expired_sessions(const Context& ctx, std::string_view now) const;
};

}  // namespace vc::db
