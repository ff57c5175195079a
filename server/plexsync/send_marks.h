// The rules that decide one queued watched mark from what Plex shows: the
// view counts recorded before a try (so a mark whose reply was lost is not
// made twice), and the outcome of a row from the results of its items.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace vc::plexsync {

// "section:ratingKey" → the view count the item had just before the last
// try. Read back from "s:k=n" entries joined by ","; an entry without "="
// or with a count that is no decimal int64 is ignored, a later one wins.
using AttemptViews = std::map<std::string, int64_t>;
AttemptViews parse_attempt_views(std::string_view text);
// The entries sorted as whole texts in byte order.
std::string format_attempt_views(const AttemptViews& views);

// Whether an earlier try of the row reached Plex although its reply was
// lost: the count rose above the one recorded before that try, and Plex's
// last view (seconds since 1970) is not before five minutes ahead of the
// row's first try. An equal count is never taken for arrival: a play
// started in Plex moves the time but not the count.
bool earlier_try_arrived(const AttemptViews& recorded, const std::string& key, int64_t count,
                         std::string_view attempted_at, std::optional<int64_t> last_viewed_at);

// What marking a row's items came to, per "section:ratingKey".
enum class ItemResult { Sent, Already, Gone };

struct SendDecision {
  std::string outcome;            // empty: hold "index_pending" instead
  std::vector<std::string> keys;  // for "sent", sorted as text
};

// The row's outcome, first match winning: any sent, any already watched,
// no access, only closer matches, then a hold while a library's index is
// not usable and nothing exact was visible, else not on Plex. Gone items
// count for none.
SendDecision decide_send(const std::map<std::string, ItemResult>& results, bool no_access,
                         bool closer_match, bool exact_visible, bool index_pending);

}  // namespace vc::plexsync
