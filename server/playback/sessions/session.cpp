/*
 * Implements a session's small readers and the parser of FFmpeg's progress output. Strings and
 * errors are copied out under mu_, while ProgressWriter puts speed and output time into atomics
 * that are read without the lock. Event calls go to the event state when there is one; otherwise
 * the playlist is read as it stands and a segment request does nothing.
 */
#include "playback/sessions/session.h"

#include "playback/vod/vod.h"
#include "playback/vod/vod_family.h"

#include <charconv>

#include "base/text.h"
#include "crypto/crypto.h"

namespace vc::playback {

Result<std::string> new_id() {
  std::string raw = TRY_WRAP(crypto::random_bytes(8), "session id");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::optional<Error> Session::err() const {
  // Until done closes the answer is none, even if err_ has already been set.
  if (!done.closed()) return std::nullopt;
  std::lock_guard lock(mu_);
  return err_;
}

std::string Session::fallback() const {
  std::lock_guard lock(mu_);
  return fallback_;
}

std::optional<Error> Session::resource_error() const {
  std::lock_guard lock(mu_);
  return resource_failure_;
}

std::vector<std::string> Session::adaptive_member_ids() const {
  // The local copy of the pointer keeps the family alive for the length of the call.
  std::shared_ptr<VodFamily> f = ladder_.load();
  if (!f) return {};
  return f->member_ids();
}

Preparation Session::preparation() {
  Preparation p;
  if (event_) {
    // The read raises the prepared end to what the playlist lists.
    (void)read_playlist();
    p = event_preparation({.start_ms = start_ms,
                           .evicted_ms = event_->evicted_ms(),
                           .prepared_ms = event_->prepared_ms(),
                           .served_ms = event_->served_ms(),
                           .run_active = run_active.load(),
                           .finished = done.closed()});
  } else if (vod_) {
    p = vod_->preparation();
  }
  p.progress_seen = progress_seen();
  return p;
}

std::string Session::event_master() const {
  std::lock_guard lock(mu_);
  return event_master_;
}

Result<std::string> Session::event_playlist() {
  if (!event_) return read_playlist();
  return event_->playlist();
}

void Session::event_segment_requested(std::string_view name) {
  if (event_) event_->segment_requested(name);
}

Status ProgressWriter::write(std::string_view data) {
  // Chunks may end anywhere, so the unfinished tail waits in partial_: "spe" and then "ed=1.5x\n"
  // are read as one line.
  partial_.append(data);
  size_t start = 0;
  for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
    line(trim(std::string_view(partial_).substr(start, nl - start)));
  // Erased after the loop, because start and the views given to line() refer to partial_ as it
  // was.
  partial_.erase(0, start);
  return ok();
}

void ProgressWriter::line(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = text.substr(0, eq);
  std::string_view value = trim(text.substr(eq + 1));
  if (key == "speed") {
    if (value.ends_with('x')) value.remove_suffix(1);
    value = trim(value);
    double v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // The whole value must parse, so "N/A" leaves the earlier speed in place.
    if (ec == std::errc() && p == value.data() + value.size() && !value.empty()) s_.speed_.store(v);
  } else if (key == "out_time_us") {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec == std::errc() && p == value.data() + value.size() && !value.empty() && v >= 0) {
      // Stored before the flag, so a reader that sees progress also finds a time.
      s_.out_ms_.store(v / 1000);
      s_.progress_seen_.store(true);
    }
  }
}

}  // namespace vc::playback
