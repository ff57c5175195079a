// The activity settings as stored in the settings table.
#pragma once

#include "activity/records.h"
#include "base/context.h"

namespace vc::settings {
class Store;
}

namespace vc::activity {

inline constexpr std::string_view kMinPlayKey = "activity.min_play_seconds";
inline constexpr std::string_view kGroupKey = "activity.group";
inline constexpr std::string_view kHouseholdKey = "activity.household";
inline constexpr std::string_view kRetentionKey = "activity.retention_days";
inline constexpr std::string_view kTrimStatsKey = "activity.trim_stats";

// The five settings; a key that is missing, unreadable or malformed gives
// its default (120 s, grouping on, household off, keep all, keep totals),
// as does having no store.
Config read_config(const Context& ctx, const settings::Store* store);

}  // namespace vc::activity
