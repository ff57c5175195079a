/*
 * Words a snapshot as one line and reads a server's local status over HTTP. The two halves share
 * no state: label works from the snapshot alone, and fetch_status returns a status or an error.
 * status_client_options goes with fetch_status, whose answer to a redirect rests on it.
 */
#include "tray/status.h"

#include <fmt/format.h>

#include <ctime>

namespace vc::tray {
namespace {

constexpr int64_t kStatusLimit = 1048576;

// "4:07 PM": the hour on the 12-hour clock without a leading zero.
std::string clock_text(Time t) {
  const std::time_t secs = static_cast<std::time_t>(t.unix_nano() / 1'000'000'000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // Hours 0 and 12 both leave 0 and are shown as 12, so 00:07 reads "12:07 AM" and 16:07 reads
  // "4:07 PM".
  int hour = tm.tm_hour % 12;
  if (hour == 0) hour = 12;
  return fmt::format("{}:{:02} {}", hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

}  // namespace

std::string label(const Snapshot& s) {
  switch (s.state) {
    case State::Running:
      return fmt::format("{} running · port {}", s.service ? "Service" : "Server", s.port);
    case State::Stopped:
      return s.service ? "Service stopped" : "Server stopped";
    case State::Failed:
      if (!s.service) return "Server failed — open logs for details";
      // The time is optional, so the label must do without it.
      if (!s.failed_at) return "Service failed";
      return "Service failed at " + clock_text(*s.failed_at);
    case State::Conflict:
      return fmt::format("Port {} is in use by another app", s.port);
    case State::Switching:
      return "Switching…";
    // Starting shares the return after the switch, which also covers a value outside the enum.
    case State::Starting:
      break;
  }
  return "Server starting…";
}

httpx::ClientOptions status_client_options() {
  return {.timeout = std::chrono::seconds(2),
          .connect_timeout = std::chrono::seconds(2),
          .max_body = kStatusLimit,
          .max_redirects = 0,
          .no_proxy = true};
}

Result<LocalStatus> fetch_status(const Context& ctx, httpx::Client& client,
                                 const std::string& url) {
  auto res = TRY(client.send(ctx, {.url = url}));
  // With redirects off, a 302 arrives here as it is and becomes an error.
  if (res.status != 200)
    return fail(Error(ErrorKind::Unavailable, fmt::format("local status: HTTP {}", res.status)));
  auto st = json::decode<LocalStatus>(res.body);
  if (!st) return fail(std::move(st).error().wrap("local status"));
  // Callers can count on a version in a status they receive.
  if (st->version.empty()) return fail(Error::invalid("local status has no version"));
  return std::move(*st);
}

}  // namespace vc::tray
