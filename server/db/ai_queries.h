// Statements of the AI gateway: the server's AI switches, one person's view
// of them, the key records (never the keys: key_ref names a key store
// file) and the call counts the monthly limit and shares are summed from.
// Times are database time text; a month is the half-open range [start, end).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

// The one ai_settings row; flags are 0 or 1.
struct AiSetting {
  int64_t id = 0;
  int64_t enabled = 0;
  std::string turned_on_at;
  int64_t own_keys = 0;
  int64_t monthly_tokens = 0;
  int64_t share_percent = 0;
  std::string limit_reached_at;
};
BOOST_DESCRIBE_STRUCT(AiSetting, (),
                      (id, enabled, turned_on_at, own_keys, monthly_tokens, share_percent,
                       limit_reached_at))

// A feature's server switch or a person's own switch.
struct AiSwitch {
  std::string feature;
  int64_t enabled = 0;
};
BOOST_DESCRIBE_STRUCT(AiSwitch, (), (feature, enabled))

// One account as the gateway sees it: limited is 1 when an admin set viewer
// limits for it, access the ai_access value (empty without a row), own_key
// 1 when the account has a key record.
struct AiPerson {
  int64_t id = 0;
  std::string name;
  int64_t is_admin = 0;
  int64_t limited = 0;
  std::string access;
  int64_t own_key = 0;
};
BOOST_DESCRIBE_STRUCT(AiPerson, (), (id, name, is_admin, limited, access, own_key))

// An ai_keys row; user_id is 0 for the server's key.
struct AiKey {
  int64_t id = 0;
  std::string whose;
  int64_t user_id = 0;
  std::string key_ref;
  std::string provider;
  std::string model;
  std::string model_name;
  int64_t pictures = 0;
  int64_t forms = 0;
  std::string last4;
  std::string address;
  std::string added_at;
  std::string last_used_at;
  std::string refused_at;
  std::string refusal;
};
BOOST_DESCRIBE_STRUCT(AiKey, (),
                      (id, whose, user_id, key_ref, provider, model, model_name, pictures, forms,
                       last4, address, added_at, last_used_at, refused_at, refusal))

struct InsertAICallParams {
  std::string at;
  int64_t user_id = 0;  // 0: no account (stored as NULL)
  std::string whose;
  std::string feature;
  std::string provider;
  std::string model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  std::string outcome;
  int64_t duration_ms = 0;
  std::string run;
};

struct InsertAIKeyParams {
  std::string whose;
  int64_t user_id = 0;  // 0: the server's key (stored as NULL)
  std::string key_ref;
  std::string provider;
  std::string model;
  std::string model_name;
  int64_t pictures = 0;
  int64_t forms = 0;
  std::string last4;
  std::string address;
  std::string added_at;
};

// The month's two budget sums read at once, and the newest call's id at that
// read: the same sums over the calls after that id, added to these, are the
// sums afresh without reading the month again.
struct AiTokenSums {
  int64_t server = 0;  // every token of the server key's calls
  int64_t share = 0;   // the person's tokens on the server key, runs left out
  int64_t last_id = 0;
};
BOOST_DESCRIBE_STRUCT(AiTokenSums, (), (server, share, last_id))

class AiQueries {
 public:
  Result<AiSetting> get_ai_settings(const Context& ctx) const;
  Result<std::vector<AiSwitch>> list_ai_feature_switches(const Context& ctx) const;
  // kNoRows when there is no such account.
  Result<AiPerson> get_ai_person(const Context& ctx, int64_t user_id) const;
  Result<std::vector<AiSwitch>> list_ai_user_switches(const Context& ctx, int64_t user_id) const;
  Result<AiKey> get_ai_user_key(const Context& ctx, int64_t user_id) const;
  Result<AiKey> get_ai_server_key(const Context& ctx) const;
  // The name of the admin account with the lowest id; kNoRows without one.
  Result<std::string> get_ai_admin_name(const Context& ctx) const;
  // Every token of the server key's calls in [start, end), runs included.
  Result<int64_t> sum_ai_server_tokens(const Context& ctx, std::string_view start,
                                       std::string_view end) const;
  // The person's tokens on the server key in [start, end), runs left out.
  Result<int64_t> sum_ai_share_tokens(const Context& ctx, int64_t user_id, std::string_view start,
                                      std::string_view end) const;
  // Both sums above for [start, end) in one statement (one snapshot), with
  // the newest call's id.
  Result<AiTokenSums> sum_ai_budget_tokens(const Context& ctx, int64_t user_id,
                                           std::string_view start, std::string_view end) const;
  // The same sums over the calls whose id is above after_id only (read by
  // the primary key), with the newest call's id now.
  Result<AiTokenSums> sum_ai_budget_tokens_after(const Context& ctx, int64_t user_id,
                                                 int64_t after_id, std::string_view start,
                                                 std::string_view end) const;
  Status insert_ai_call(const Context& ctx, const InsertAICallParams& p) const;
  Status touch_ai_key(const Context& ctx, std::string_view at, int64_t key_id) const;
  // Empty texts clear the mark.
  Status set_ai_key_refused(const Context& ctx, std::string_view at, std::string_view refusal,
                            int64_t key_id) const;
  Status set_ai_limit_reached(const Context& ctx, std::string_view at) const;
  Result<std::vector<std::string>> list_ai_key_refs(const Context& ctx) const;
  // Sets enabled and turned_on_at; turning off keeps turned_on_at.
  Status turn_ai_on(const Context& ctx, std::string_view at) const;
  Status turn_ai_off(const Context& ctx) const;
  Status set_ai_own_keys(const Context& ctx, int64_t own_keys) const;
  // Both at once; a value the table refuses changes neither.
  Status set_ai_limit(const Context& ctx, int64_t monthly_tokens, int64_t share_percent) const;
  Status set_ai_feature_switch(const Context& ctx, std::string_view feature, int64_t enabled) const;
  Status set_ai_user_switch(const Context& ctx, int64_t user_id, std::string_view feature,
                            int64_t enabled) const;
  // Every account as get_ai_person reads it, by name regardless of case.
  Result<std::vector<AiPerson>> list_ai_people(const Context& ctx) const;
  Status set_ai_access(const Context& ctx, int64_t user_id, std::string_view access) const;
  Result<int64_t> count_ai_own_keys(const Context& ctx) const;
  // user_id 0 stores the server's key (NULL); gives the new record's id.
  Result<int64_t> insert_ai_key(const Context& ctx, const InsertAIKeyParams& p) const;
  Status delete_ai_server_key(const Context& ctx) const;
  Status delete_ai_user_key(const Context& ctx, int64_t user_id) const;
  // The chosen model's id, name and abilities; the key and any refusal stay.
  Status set_ai_key_model(const Context& ctx, std::string_view model, std::string_view model_name,
                          int64_t pictures, int64_t forms, int64_t key_id) const;
  Result<int64_t> delete_ai_calls_before(const Context& ctx, std::string_view before) const;
};

}  // namespace vc::db
