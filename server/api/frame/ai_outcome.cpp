#include "api/frame/ai_outcome.h"

#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"

namespace vc::api {
namespace {

// The reasons that mean the feature is not there for this person, with
// the words the 403 says.
std::optional<std::string_view> unavailable_words(std::string_view reason) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"off", "AI features are off on this server"},
      {"feature-off", "an admin turned this AI feature off"},
      {"no-access", "an admin turned AI features off for your account"},
      {"admin-only", "this AI feature is for admins"},
      {"turned-off", "you turned this AI feature off"},
      {"no-key", "there is no AI key you can use: add your own in Settings"},
      {"own-keys-off", "an admin turned people's own AI keys off"},
      {"unsupported", "the AI model in use can't do this"},
  };
  for (auto [r, words] : kWords)
    if (r == reason) return words;
  return std::nullopt;
}

}  // namespace

Result<AiAsker> ai_person(const Context& ctx) {
  const auth::User user = TRY(current_user(ctx));
  return AiAsker{.user_id = user.id, .admin = user.is_admin && effective_admin(ctx, user)};
}

Error ai_unavailable(const ai::Error& e) {
  if (auto words = unavailable_words(e.reason))
    return typed_problem("ai-unavailable", 403, std::string(*words));
  return typed_problem("ai-unavailable", 403, "this AI feature isn't available: " + e.reason);
}

Result<AiFailure> ai_outcome(const Error& err) {
  const ai::Error* e = ai::error_of(err);
  if (!e) return std::unexpected(err);
  if (unavailable_words(e->reason)) return std::unexpected(ai_unavailable(*e));
  AiFailure f{.reason = e->reason, .detail = ai::sentence(e->detail)};
  if (e->key) {
    f.whose = e->key->whose;
    f.provider = e->key->provider;
    f.provider_name = ai::provider_name(e->key->provider);
  }
  if (!e->until.is_zero()) f.until = e->until;
  return f;
}

}  // namespace vc::api
