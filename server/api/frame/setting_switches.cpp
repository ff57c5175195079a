/*
 * Saves two feature switches and brings the running services into line with them. Each function
 * writes the settings store first and returns early if that fails, so a running service is not
 * switched to a state that was not saved.
 */
#include "api/frame/setting_switches.h"

#include "api/frame/middleware.h"
#include "api/frame/problem.h"
#include "auth/request_credentials.h"
#include "auth/service.h"
#include "settings/store.h"
#include "trickplay/thumbnails.h"

namespace vc::api {
namespace {

constexpr std::string_view kNoSettings = "settings are not available";
constexpr std::string_view kRestoreSwitchKey = "auth.restore_keys";

}  // namespace

Status save_trickplay_enabled(const Context& ctx, bool on, const settings::Store& store,
                              trickplay::Thumbnails& thumbnails) {
  TRY(store.set(ctx, "trickplay.enabled", on ? "1" : "0"));
  thumbnails.set_enabled(on);
  return ok();
}

Status save_restore_keys(const Context& ctx, bool on, const settings::Store& settings,
                         auth::Service& service, const log::Logger& log) {
  TRY(settings.set(ctx, kRestoreSwitchKey, on ? "1" : "0"));
  // The comparison is with the running service, not the stored value, so repeating a setting still
  // writes the store but adds no log line.
  if (on == service.restore_keys_on()) return ok();
  // The setter takes the "off" state, hence the negation.
  service.set_restore_keys_off(!on);
  // May be null; the log line then carries an empty name and id 0.
  const auth::User* who = auth::user_from(ctx);
  auto [ip, network] = client_for_log(ctx);
  log.info(on ? "restore keys turned on" : "restore keys turned off",
           {{"user", who ? who->name : ""},
            {"user_id", who ? who->id : 0},
            {"operation", "updateSettings"},
            {"ip", ip},
            {"network", network}});
  return ok();
}

}  // namespace vc::api
