// The records of the admin's account management.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/gateway.h"
#include "api/frame/ai_status_records.h"
#include "api/frame/limits_records.h"
#include "api/frame/schema.h"

namespace vc::api {

// A signed-in person or a new account as the API shows it.
struct User {
  int64_t id = 0;
  std::string name;
  bool is_admin = false;
  // Left out of the reply when empty.
  std::string max_quality;
  // The person's AI status, in the sign-in replies while AI is on.
  std::optional<ai::Status> ai;
  static constexpr json::FieldOption json_options[] = {{"max_quality", json::kOmitEmpty},
                                                       {"ai", json::kOmitEmpty}};
};
// Boost.Describe knows only the members named in this list, so a new member has to be added here
// as well as to the struct.
BOOST_DESCRIBE_STRUCT(User, (), (id, name, is_admin, max_quality, ai))

// One account in the admin's list.
struct Account {
  int64_t id = 0;
  std::string name;
  bool is_admin = false;
  bool record_history = true;
  std::optional<int64_t> seerr_user_id;
  // 0 is left out of the JSON. The type is a plain integer, so api_fields has to mark it optional
  // by hand; seerr_user_id and limits are optional by their type.
  int64_t passkeys = 0;
  std::optional<LimitSummary> limits;
  static constexpr json::FieldOption json_options[] = {
      {"seerr_user_id", json::kOmitEmpty},
      {"passkeys", json::kOmitEmpty},
      {"limits", json::kOmitEmpty},
  };
  // Rules refer to members by their C++ names as text, so renaming a member means changing its
  // string here and in json_options too.
  static constexpr FieldRule api_fields[] = {
      {.member = "record_history",
       .doc = "Plays are kept in history; off, they show only in Now playing."},
      {.member = "seerr_user_id",
       .doc = "The Seerr user this person requests as; absent when not linked."},
      {.member = "passkeys",
       .optional = true,
       .doc = "How many passkeys this person has, at every address. Absent when none."},
      {.member = "limits",
       .doc = "What the person can watch, when an admin has limited it (getUserLimits has the "
              "whole of it). Absent: no limits."},
  };
};
BOOST_DESCRIBE_STRUCT(Account, (),
                      (id, name, is_admin, record_history, seerr_user_id, passkeys, limits))

struct UserList {
  std::vector<Account> items;
};
BOOST_DESCRIBE_STRUCT(UserList, (), (items))

struct CreateUserBody {
  std::string name;
  std::string password;
  // A request may leave this out, and the new account is then no admin.
  bool is_admin = false;
  std::optional<UserLimits> limits;
  // Marks the password as secret, as ResetUserPasswordBody does; another field that carries a
  // password needs the same mark.
  static constexpr json::FieldOption json_options[] = {{"password", json::kSecret}};
  static constexpr FieldRule api_fields[] = {
      {.member = "password", .max_length = 256},
      {.member = "is_admin", .optional = true},
      {.member = "limits", .doc = "What the new person can watch; not for an admin."},
  };
};
BOOST_DESCRIBE_STRUCT(CreateUserBody, (), (name, password, is_admin, limits))

struct CreateUserInput {
  // The account has no id yet, so the input is the body alone, unlike the two inputs below that
  // also take an id from the path.
  CreateUserBody body;
};
BOOST_DESCRIBE_STRUCT(CreateUserInput, (), (body))

struct UpdateUserBody {
  // Optional so that a field left out can be told from a value sent: absent, false and true are
  // three different requests.
  std::optional<bool> record_history;
  // Absent and 0 differ: 0 is a request to remove the link, absent says nothing about it.
  std::optional<int64_t> seerr_user_id;
  static constexpr FieldRule api_fields[] = {
      {.member = "seerr_user_id", .doc = "0 removes the link."},
  };
};
BOOST_DESCRIBE_STRUCT(UpdateUserBody, (), (record_history, seerr_user_id))

struct UpdateUserInput {
  // Taken from the request path, not from the JSON body, so the body cannot name a different
  // account.
  int64_t id = 0;
  UpdateUserBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(UpdateUserInput, (), (id, body))

struct ResetUserPasswordBody {
  std::string password;
  // Absent stays distinct from an explicit false; the handler has to settle what absent means.
  std::optional<bool> remove_passkeys;
  static constexpr json::FieldOption json_options[] = {{"password", json::kSecret}};
  static constexpr FieldRule api_fields[] = {
      {.member = "password", .max_length = 256},
      {.member = "remove_passkeys", .doc = "Remove the account's passkeys too."},
  };
};
BOOST_DESCRIBE_STRUCT(ResetUserPasswordBody, (), (password, remove_passkeys))

struct ResetUserPasswordInput {
  // Filled from the path as in UpdateUserInput, which keeps the body to the new password and the
  // passkey choice.
  int64_t id = 0;
  ResetUserPasswordBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(ResetUserPasswordInput, (), (id, body))

}  // namespace vc::api
