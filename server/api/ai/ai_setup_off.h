// The AI settings of a server where AI is not set up, as the admin's AI
// pages and a person's own answer them.
#pragma once

#include "ai/core/core.h"

namespace vc::api {

// The settings of a server without the AI core: every call of the admin's
// pages answers 503 "AI features aren't set up on this server"; a person's
// page is AI off, and every change of theirs fails as off (403
// ai-unavailable).
class AiSetupOff final : public ai::Settings {
 public:
  Result<ai::KeyCheck> check_key(const Context& ctx, std::string_view provider,
                                 const ai::Secret& key, std::string_view address,
                                 bool compatible_allowed) const override;
  Status save_server_key(const Context& ctx, std::string_view provider, const ai::Secret& key,
                         std::string_view address, std::string_view model) const override;
  Status set_key_model(const Context& ctx, std::optional<int64_t> user_id,
                       std::string_view model) const override;
  Status remove_key(const Context& ctx, std::optional<int64_t> user_id) const override;
  Result<std::vector<ai::Model>> key_models(const Context& ctx,
                                            std::optional<int64_t> user_id) const override;
  Status recheck_key(const Context& ctx, std::optional<int64_t> user_id) const override;
  Result<ai::ServerView> server(const Context& ctx) const override;
  Result<ai::PersonView> person_view(const Context& ctx, int64_t user_id) const override;
  Status set_access(const Context& ctx, int64_t user_id, std::string_view access) const override;
  Result<ai::ServerUse> server_use_in(const Context& ctx, std::string_view month) const override;
  Status turn_on(const Context& ctx, const ai::TurnOnInput& in) const override;
  Status turn_off(const Context& ctx) const override;
  Status update(const Context& ctx, const std::map<std::string, bool>& switches,
                std::optional<bool> own_keys_allowed,
                const std::optional<ai::LimitInput>& limit) const override;

  Result<ai::PersonPage> mine(const Context& ctx, int64_t user_id, bool admin) override;
  Result<bool> switch_on(const Context& ctx, int64_t user_id,
                         std::string_view feature) const override;
  Status set_switches(const Context& ctx, int64_t user_id,
                      const std::map<std::string, bool>& switches) const override;
  Status may_add_key(const Context& ctx, int64_t user_id) const override;
  Status save_own_key(const Context& ctx, int64_t user_id, std::string_view model,
                      std::string_view provider, const ai::Secret& key,
                      std::string_view address) const override;
  Result<std::vector<ai::Model>> own_key_models(const Context& ctx, int64_t user_id) const override;
  Status set_own_key_model(const Context& ctx, int64_t user_id,
                           std::string_view model) const override;
  Status recheck_own_key(const Context& ctx, int64_t user_id) const override;
  Status remove_own_key(const Context& ctx, int64_t user_id) const override;
};

}  // namespace vc::api
