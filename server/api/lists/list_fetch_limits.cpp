/*
 * Throttles list fetches per person and refreshes per list, with both maps guarded by one mutex.
 * fetch() draws a token from the person's bucket, which refills steadily. refresh() remembers when
 * a list was last let through, and forget() drops that time so that a refresh which did not happen
 * costs no wait. Refusals from both carry the remaining wait.
 */
#include "api/lists/list_fetch_limits.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "api/frame/problem.h"

namespace vc::api {

namespace {

constexpr size_t kMostKept = 9999;

}  // namespace

ListFetchLimits::ListFetchLimits(FetchLimitsOptions options)
    : o_(options), clock_(o_.clock ? *o_.clock : system_clock()) {}

// Tokens return at one per o_.every, in fractions: 0.5 left becomes 1.5 after one interval, capped
// at o_.burst. A clock that steps back gains nothing instead of taking tokens away.
double ListFetchLimits::tokens_at(const Bucket& b, Time now) const {
  const double per = std::chrono::duration<double>(o_.every).count();
  const double gained = std::chrono::duration<double>(now.since(b.at)).count() / per;
  return std::min<double>(o_.burst, b.tokens + std::max(gained, 0.0));
}

Status ListFetchLimits::fetch(std::string_view kind, const Asker& who) {
  if (kind != "mdblist" || who.exempt) return ok();
  std::lock_guard lock(mu_);
  const Time now = clock_.now();
  auto it = users_.find(who.id);
  if (it == users_.end()) {
    // Dropping full buckets loses nothing, as a new bucket starts full too. Buckets still
    // refilling stay, so the map may outgrow kMostKept.
    if (users_.size() > kMostKept)
      std::erase_if(users_, [&](const auto& kv) { return tokens_at(kv.second, now) >= o_.burst; });
    it = users_.emplace(who.id, Bucket{.tokens = static_cast<double>(o_.burst), .at = now}).first;
  }
  Bucket& b = it->second;
  const double tokens = tokens_at(b, now);
  if (tokens < 1) {
    // The wait is for the missing part of a token: with 0.25 left it is three quarters of
    // o_.every. The bucket is left as it was, so a refused try costs nothing.
    const auto per = std::chrono::duration<double>(o_.every);
    return fail(too_soon("too many MDBList fetches from your lists",
                         std::chrono::duration_cast<Duration>(per * (1 - tokens))));
  }
  b = Bucket{.tokens = tokens - 1, .at = now};
  return ok();
}

Status ListFetchLimits::refresh(int64_t list_id, const Asker& who) {
  if (who.exempt) return ok();
  std::lock_guard lock(mu_);
  const Time now = clock_.now();
  if (const auto it = refreshed_.find(list_id); it != refreshed_.end()) {
    const Time free_at = it->second.add(o_.refresh_every);
    if (free_at > now)
      return fail(too_soon("this list was refreshed a moment ago", free_at.since(now)));
  }
  if (refreshed_.size() > kMostKept)
    std::erase_if(refreshed_,
                  [&](const auto& kv) { return now.since(kv.second) >= o_.refresh_every; });
  refreshed_[list_id] = now;
  return ok();
}

void ListFetchLimits::forget(int64_t list_id) {
  std::lock_guard lock(mu_);
  refreshed_.erase(list_id);
}

Error too_soon(std::string_view words, Duration wait) {
  // Rounded up, with a floor of one second, so nobody is told to come back too early: 90.2 s
  // becomes 91 and reads "1m31s".
  const int64_t secs = std::max<int64_t>(std::chrono::ceil<std::chrono::seconds>(wait).count(), 1);
  const int64_t h = secs / 3600, m = secs % 3600 / 60, s = secs % 60;
  std::string text;
  if (h > 0)
    text = fmt::format("{}h{}m{}s", h, m, s);
  else if (m > 0)
    text = fmt::format("{}m{}s", m, s);
  else
    text = fmt::format("{}s", s);
  return problem(429, fmt::format("{}; try again in {}", words, text))
      .with_retry_after(std::chrono::seconds(secs));
}

}  // namespace vc::api
