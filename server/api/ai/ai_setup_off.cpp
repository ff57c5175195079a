/*
 * Answers AI settings calls with fixed results, reading no argument and keeping nothing between
 * calls, so their order doesn't matter. The admin's methods fail through not_set_up() and a
 * person's through off(), and that choice alone decides which reply the caller sees. Only mine()
 * succeeds, because a person's page must still open when AI is off.
 */
#include "api/ai/ai_setup_off.h"

#include "api/frame/problem.h"

namespace vc::api {
namespace {

constexpr std::string_view kNotSetUp = "AI features aren't set up on this server";

Error not_set_up() {
  return unavailable(kNotSetUp);
}

// A person's change where AI is not set up: AI is off for them.
Error off() {
  // The AI core's own failure, so a route can treat it just as it treats a core that is turned
  // off.
  return ai::failure(ai::kReasonOff);
}

}  // namespace

Result<ai::KeyCheck> AiSetupOff::check_key(const Context&, std::string_view, const ai::Secret&,
                                           std::string_view, bool) const {
  return fail(not_set_up());
}
Status AiSetupOff::save_server_key(const Context&, std::string_view, const ai::Secret&,
                                   std::string_view, std::string_view) const {
  return fail(not_set_up());
}
// Fails as the admin's even when given a user id: a person's own changes have separate methods
// below.
Status AiSetupOff::set_key_model(const Context&, std::optional<int64_t>, std::string_view) const {
  return fail(not_set_up());
}
Status AiSetupOff::remove_key(const Context&, std::optional<int64_t>) const {
  return fail(not_set_up());
}
Result<std::vector<ai::Model>> AiSetupOff::key_models(const Context&,
                                                      std::optional<int64_t>) const {
  return fail(not_set_up());
}
Status AiSetupOff::recheck_key(const Context&, std::optional<int64_t>) const {
  return fail(not_set_up());
}
Result<ai::ServerView> AiSetupOff::server(const Context&) const {
  return fail(not_set_up());
}
Result<ai::PersonView> AiSetupOff::person_view(const Context&, int64_t) const {
  return fail(not_set_up());
}
Status AiSetupOff::set_access(const Context&, int64_t, std::string_view) const {
  return fail(not_set_up());
}
Result<ai::ServerUse> AiSetupOff::server_use_in(const Context&, std::string_view) const {
  return fail(not_set_up());
}
Status AiSetupOff::turn_on(const Context&, const ai::TurnOnInput&) const {
  return fail(not_set_up());
}
Status AiSetupOff::turn_off(const Context&) const {
  return fail(not_set_up());
}
Status AiSetupOff::update(const Context&, const std::map<std::string, bool>&, std::optional<bool>,
                          const std::optional<ai::LimitInput>&) const {
  return fail(not_set_up());
}

// Only the status is filled in, so the page has no switches, key or use.
Result<ai::PersonPage> AiSetupOff::mine(const Context&, int64_t, bool) {
  return ai::PersonPage{.status = ai::off_status()};
}
// An error and not false, so callers can tell AI being off from a switch turned off.
Result<bool> AiSetupOff::switch_on(const Context&, int64_t, std::string_view) const {
  return fail(off());
}
Status AiSetupOff::set_switches(const Context&, int64_t, const std::map<std::string, bool>&) const {
  return fail(off());
}
// Has to be asked before check_key() when a person checks a key, since check_key() would answer
// 503 where they should get 403.
Status AiSetupOff::may_add_key(const Context&, int64_t) const {
  return fail(off());
}
Status AiSetupOff::save_own_key(const Context&, int64_t, std::string_view, std::string_view,
                                const ai::Secret&, std::string_view) const {
  return fail(off());
}
Result<std::vector<ai::Model>> AiSetupOff::own_key_models(const Context&, int64_t) const {
  return fail(off());
}
Status AiSetupOff::set_own_key_model(const Context&, int64_t, std::string_view) const {
  return fail(off());
}
Status AiSetupOff::recheck_own_key(const Context&, int64_t) const {
  return fail(off());
}
Status AiSetupOff::remove_own_key(const Context&, int64_t) const {
  return fail(off());
}

}  // namespace vc::api
