// The AI settings routes: a person's own page under /api/me/ai and the
// admin's under /api/settings/ai and /api/users/{id}/ai, registered by
// register_ai_settings; and what they share: the AI core's errors as replies, a
// saved key as it may be shown, and money rounded to cents.
#pragma once

#include <optional>
#include <vector>

#include "ai/core/core.h"
#include "api/ai/ai_settings_records.h"
#include "base/error.h"

namespace vc::api {

struct AiDeps;
class Api;

void register_ai_keys(Api& api, const AiDeps& d);
void register_server_ai(Api& api, const AiDeps& d);

// The AI core's error as the reply: 403 ai-unavailable for a feature the
// person cannot have, 422 for words for people, 502 when the provider
// could not be asked, 404 without a saved key or account, 409 while off;
// any other error unchanged.
Error ai_core_error(Error err);
// Whole cents, half up.
double cents(double usd);
std::optional<AIKey> ai_key(const std::optional<ai::KeyInfo>& info);
AIKeyCheck ai_key_check(const ai::KeyCheck& c);
std::vector<AIModel> ai_models(const std::vector<ai::Model>& models);
// A month's use as the pages show it: each cost rounded to cents.
ai::UseRow ai_use_row(ai::UseRow r);
std::vector<ai::UseRow> ai_use_rows(std::vector<ai::UseRow> rows);
ai::Use ai_use(ai::Use u);

}  // namespace vc::api
