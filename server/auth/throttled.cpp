/*
 * Builds the error for too many tries. The wait is rounded and split into hours, minutes and
 * seconds for the text alone; the error and its detail both keep the exact duration.
 */
#include "auth/throttled.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>

namespace vc::auth {
namespace {

// Whole seconds, halves away from zero.
Duration round_to_seconds(Duration d) {
  using std::chrono::seconds;
  // std::chrono::round rounds halves to even; people expect 2.5s to read 3s.
  const auto half = std::chrono::duration_cast<Duration>(seconds(1)) / 2;
  // Negative values are mirrored, because floor goes towards minus infinity: -2.5s would otherwise
  // give -2s instead of -3s.
  auto whole = d < Duration::zero() ? -std::chrono::floor<seconds>(-d + half)
                                    : std::chrono::floor<seconds>(d + half);
  return std::chrono::duration_cast<Duration>(whole);
}

}  // namespace

Error throttled_error(Duration retry_after, std::string_view what) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(round_to_seconds(retry_after));
  // A wait that is already over reads "0s", not a negative time.
  int64_t total = secs.count() < 0 ? 0 : secs.count();
  // 90 seconds give 0, 1 and 30, printed as "1m30s"; leading zero units are left out, later ones
  // kept.
  int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
  std::string wait = h > 0   ? fmt::format("{}h{}m{}s", h, m, s)
                     : m > 0 ? fmt::format("{}m{}s", m, s)
                             : fmt::format("{}s", s);
  auto detail = std::make_shared<ThrottledDetail>();
  detail->retry_after = retry_after;
  detail->what = std::string(what);
  std::string text =
      fmt::format("too many {}; try again in {}", what.empty() ? "failed sign-ins" : what, wait);
  return Error(ErrorKind::Throttled, std::move(text))
      .with_retry_after(retry_after)
      .with_detail(std::move(detail));
}

}  // namespace vc::auth
