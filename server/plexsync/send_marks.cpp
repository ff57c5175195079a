/*
 * Turns the view counts stored with a row into a map and back, and judges from such counts and
 * from item results what became of the row. Nothing here keeps state.
 */
#include "plexsync/send_marks.h"

#include <fmt/format.h>

#include "base/text.h"
#include "db/time_text.h"

namespace vc::plexsync {

AttemptViews parse_attempt_views(std::string_view text) {
  AttemptViews out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    // With no comma left, substr(0, npos) is the whole rest, so the last entry needs no trailing
    // comma.
    const std::string_view entry = text.substr(0, comma);
    if (const auto eq = entry.find('='); eq != std::string_view::npos)
      if (auto n = parse_int(entry.substr(eq + 1))) out[std::string(entry.substr(0, eq))] = *n;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string format_attempt_views(const AttemptViews& views) {
  std::string out;
  for (const auto& [key, n] : views) {
    if (!out.empty()) out += ',';
    out += fmt::format("{}={}", key, n);
  }
  return out;
}

bool earlier_try_arrived(const AttemptViews& recorded, const std::string& key, int64_t count,
                         std::string_view attempted_at, std::optional<int64_t> last_viewed_at) {
  auto it = recorded.find(key);
  if (it == recorded.end() || it->second >= count) return false;
  if (attempted_at.empty() || !last_viewed_at) return false;
  const Time first = db::parse_time(attempted_at);
  // For a first try at 12:00 a view at 11:55:00 still counts and one at 11:54:59 does not.
  return Time::from_unix(*last_viewed_at) >= first.add(-Duration(std::chrono::minutes(5)));
}

SendDecision decide_send(const std::map<std::string, ItemResult>& results, bool no_access,
                         bool closer_match, bool exact_visible, bool index_pending) {
  SendDecision d;
  bool already = false;
  // The map is ordered by key: the keys come out sorted as text.
  for (const auto& [key, r] : results) {
    if (r == ItemResult::Sent) d.keys.push_back(key);
    already = already || r == ItemResult::Already;
  }
  // One Sent among several Already gives "sent" with the sent keys alone. If an exact item was
  // visible but every result is Gone, a pending index no longer holds the row.
  if (!d.keys.empty())
    d.outcome = "sent";
  else if (already)
    d.outcome = "already_watched";
  else if (no_access)
    d.outcome = "no_access";
  else if (closer_match)
    d.outcome = "needs_closer_match";
  else if (!exact_visible && index_pending)
    d.outcome = "";
  else
    d.outcome = "not_on_plex";
  return d;
}

}  // namespace vc::plexsync
