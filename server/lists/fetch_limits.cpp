/*
 * Decides whether a person may fetch or refresh a list now, and turns a refusal into an error that
 * carries the wait. fetch() draws on a token bucket per person, made on first use; refresh()
 * compares the clock with the list's last noted time. Both maps are swept when a new entry finds
 * them large, so no timer is needed.
 */
#include "lists/fetch_limits.h"

#include <fmt/format.h>

#include <algorithm>

#include "httpx/token_bucket.h"

namespace vc::lists {

namespace {

// A map is swept from 10,000 entries on. The sweep drops just the entries that no longer matter,
// so this is a trigger and not a hard cap.
constexpr size_t kMostKept = 9999;

}  // namespace

FetchLimits::FetchLimits(FetchLimitsOptions options)
    : o_(options), clock_(o_.clock ? *o_.clock : system_clock()) {}

FetchLimits::~FetchLimits() = default;

Status FetchLimits::fetch(std::string_view kind, const Asker& who) {
  if (kind != "mdblist" || who.exempt) return ok();
  std::lock_guard lock(mu_);
  auto it = users_.find(who.id);
  if (it == users_.end()) {
    // A full bucket behaves like a newly made one, so forgetting it gives nobody extra fetches.
    if (users_.size() > kMostKept)
      std::erase_if(users_, [](const auto& kv) { return kv.second->full(); });
    // Tokens per second: one every 5 minutes is 1/300.
    const double rate = 1 / std::chrono::duration<double>(o_.every).count();
    it = users_.emplace(who.id, std::make_unique<httpx::TokenBucket>(rate, o_.burst, clock_)).first;
  }
  if (const Duration wait = it->second->try_take(); wait > Duration::zero())
    return fail(too_soon("too many MDBList fetches from your lists", wait));
  return ok();
}

Status FetchLimits::refresh(int64_t list_id, const Asker& who) {
  // Returns before the note is written, so an exempt refresh doesn't move the wait of the others.
  if (who.exempt) return ok();
  std::lock_guard lock(mu_);
  const Time now = clock_.now();
  if (const auto it = refreshed_.find(list_id); it != refreshed_.end()) {
    const Time free_at = it->second.add(o_.refresh_every);
    // Exactly refresh_every after the last note the list is free again. A refusal leaves the note
    // as it was, so asking repeatedly doesn't prolong the wait.
    if (free_at > now)
      return fail(too_soon("this list was refreshed a moment ago", free_at.since(now)));
  }
  if (refreshed_.size() > kMostKept)
    std::erase_if(refreshed_,
                  [&](const auto& kv) { return now.since(kv.second) >= o_.refresh_every; });
  refreshed_[list_id] = now;
  return ok();
}

void FetchLimits::forget(int64_t list_id) {
  std::lock_guard lock(mu_);
  refreshed_.erase(list_id);
}

Error too_soon(std::string_view words, Duration wait) {
  // Rounding comes before the split into units: 59.2s becomes 60 and then "1m0s". The floor of 1
  // keeps the text from saying "0s".
  const int64_t secs = std::max<int64_t>(std::chrono::ceil<std::chrono::seconds>(wait).count(), 1);
  const int64_t h = secs / 3600, m = secs % 3600 / 60, s = secs % 60;
  std::string text;
  if (h > 0)
    text = fmt::format("{}h{}m{}s", h, m, s);
  else if (m > 0)
    text = fmt::format("{}m{}s", m, s);
  else
    text = fmt::format("{}s", s);
  return Error(ErrorKind::Throttled, fmt::format("{}; try again in {}", words, text))
      .with_retry_after(std::chrono::seconds(secs));
}

}  // namespace vc::lists
