/*
 * Turns the retention setting's text into the earliest viewing time to keep, capping the day count
 * before it is narrowed to int.
 */
#include "plexsync/history_retention.h"

#include <algorithm>

#include "base/text.h"

namespace vc::plexsync {

Time history_retention_cutoff(std::string_view setting, Time now) {
  const Time epoch = Time::from_unix(0);
  auto days = parse_int(setting);
  if (!days || *days <= 0) return epoch;
  const Time cutoff = now.add_date(0, 0, -static_cast<int>(std::min(*days, kMaxRetentionDays)));
  return cutoff < epoch ? epoch : cutoff;
}

}  // namespace vc::plexsync
