/*
 * Turns the stored texts into a Config, starting from its defaults and replacing what reads well.
 */
#include "activity/config.h"

#include <algorithm>

#include "base/text.h"
#include "settings/store.h"

namespace vc::activity {

namespace {

std::string read(const Context& ctx, const settings::Store& store, std::string_view key,
                 std::string_view fallback) {
  // A failed read goes on with the default: the settings page shows it.
  return store.get(ctx, key, fallback).value_or(std::string(fallback));
}

}  // namespace

Config read_config(const Context& ctx, const settings::Store* store) {
  Config cfg;
  if (!store) return cfg;
  // 0 is a valid minimum; text such as "2m" or a negative number leaves the default.
  if (auto s = parse_int(read(ctx, *store, kMinPlayKey, "120")); s && *s >= 0)
    cfg.min_play = std::chrono::seconds(*s);
  cfg.group = read(ctx, *store, kGroupKey, "1") == "1";
  cfg.household = read(ctx, *store, kHouseholdKey, "0") == "1";
  // Capped at 36500 before narrowing, so a huge number still fits an int.
  if (auto d = parse_int(read(ctx, *store, kRetentionKey, "0")); d && *d > 0)
    cfg.retention_days = static_cast<int>(std::min<int64_t>(*d, 36500));
  cfg.trim_stats = read(ctx, *store, kTrimStatsKey, "0") == "1";
  return cfg;
}

}  // namespace vc::activity
