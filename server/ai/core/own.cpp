// A person's own AI page: their status, whether they may add a key or use
// the server's, their key as they may see it, their own switches and this
// month's use of their own key; and changing those switches.
#include <algorithm>

#include "ai/core/core.h"
#include "db/queries.h"
#include "db/time_text.h"

namespace vc::ai {

Result<PersonPage> Core::mine(const Context& ctx, int64_t user_id, bool admin) {
  const db::AiSetting settings = TRY(o_.queries->get<db::AiQueries>().get_ai_settings(ctx));
  const View v = TRY(load(ctx, user_id, settings));
  PersonPage page{.status = off_status()};
  if (v.own) page.own = key_info(*v.own);
  const std::string access = v.access();
  const bool has_ai = settings.enabled == 1 && access != "none";
  if (settings.enabled == 1) page.status = TRY(status(ctx, {.id = user_id, .admin = admin}));
  page.own_keys_allowed = has_ai && settings.own_keys == 1;
  page.server_key = has_ai && access == "server" && v.server.has_value();
  if (has_ai)
    for (std::string_view f : kFeatures) {
      if (admin_only(f) || std::ranges::find(v.off, f) != v.off.end()) continue;
      page.switches.push_back({.feature = std::string(f), .on = v.switch_on(f)});
    }
  if (v.own) {
    const auto [start, end] = month_of(now());
    const auto groups = TRY(db::list_ai_own_use(*o_.queries, ctx, user_id, db::format_time(start),
                                                db::format_time(end)));
    auto [rows, total] = summarise(groups);
    page.use = Use{.month = month_text(start), .features = std::move(rows), .total = total};
  }
  return page;
}

Result<bool> Core::switch_on(const Context& ctx, int64_t user_id, std::string_view feature) const {
  const db::AiSetting settings = TRY(o_.queries->get<db::AiQueries>().get_ai_settings(ctx));
  const View v = TRY(load(ctx, user_id, settings));
  return v.switch_on(feature);
}

vc::Status Core::set_switches(const Context& ctx, int64_t user_id,
                              const std::map<std::string, bool>& switches) const {
  const db::AiSetting settings = TRY(o_.queries->get<db::AiQueries>().get_ai_settings(ctx));
  if (settings.enabled != 1) return fail(failure(kReasonOff));
  const View v = TRY(load(ctx, user_id, settings));
  if (v.access() == "none") return fail(failure(kReasonNoAccess));
  for (const auto& [f, on] : switches) {
    if (!valid(f) || admin_only(f))
      return fail(vc::Error::invalid("There is no switch of your own for " + f + "."));
    if (std::ranges::find(v.off, f) != v.off.end()) return fail(failure(kReasonFeatureOff));
  }
  if (switches.empty()) return ok();
  // std::map keeps its keys in byte order, the order they are written in.
  TRY(in_tx(ctx, [&](const db::Queries& tx) -> vc::Status {
    for (const auto& [f, on] : switches) TRY(tx.set_ai_user_switch(ctx, user_id, f, on ? 1 : 0));
    return ok();
  }));
  o_.changed(user_id);
  return ok();
}

}  // namespace vc::ai
