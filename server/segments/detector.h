// The segment detector: a background job that keeps media_segments supplied
// with intros and end credits found by audio fingerprints. It wakes after
// start-up, every few hours and after library changes, works on the seasons
// with files not yet analysed at their current version (and first on
// seasons a person asked for), decodes each episode's opening and closing
// windows (reusing cached fingerprints), lets the season decision place the
// segments and stores them file by file through the segment store.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "probe/probe.h"
#include "segments/season.h"
#include "segments/season_requests.h"
#include "segments/segment_store.h"
#include "segments/signal.h"

namespace vc::db {
class Pool;
}  // namespace vc::db
namespace vc::events {
class Bus;
}

namespace vc::segments {

inline constexpr std::string_view kFingerprintSource = "fingerprint";
// The version of the analysis rows and of the cached windows.
inline constexpr int64_t kFingerprintVersion = 1;
inline constexpr int64_t kShortestEpisodeMs = 180'000;
// Seasons people asked for that may wait at once.
inline constexpr size_t kMaxQueuedSeasons = 64;

// A window of a file, in ms.
struct Window {
  int64_t start_ms = 0;
  int64_t length_ms = 0;
  bool operator==(const Window&) const = default;
};
// The opening quarter, at most ten minutes.
Window intro_window(int64_t duration_ms);
// The last 7.5 minutes, or the second half of a shorter file.
Window credits_window(int64_t duration_ms);

// The language of the first default audio stream that names one, going
// through the files in order; empty when none does.
std::string season_language(const std::vector<std::optional<probe::MediaInfo>>& files);
// The container index of the audio stream to listen to: the first in the
// season's language, else the first default, else the first.
int64_t audio_index(const probe::MediaInfo& info, std::string_view language);

// When the loop starts a pass: a one-shot timer (after start-up and a
// burst of library events), a regular tick, and a re-run mark for what
// happened while a pass ran. Plain values in, plain decisions out.
class PassSchedule {
 public:
  using Time = std::chrono::steady_clock::time_point;
  PassSchedule(Duration delay, Duration every, Time now);

  // A library event: with no pass running the timer restarts at Delay.
  void changed(Time now, bool running);
  // The pass ended: a remembered re-run restarts the timer.
  void pass_ended(Time now);
  // Whether a pass starts now (never while one runs).
  bool due(Time now, bool running);
  // When due may next say yes.
  Time next_wake() const;

 private:
  Duration delay_, every_;
  std::optional<Time> timer_;
  Time tick_;
  bool rerun_ = false;
};

struct DetectorOptions {
  Decoder decoder;
  Duration delay = std::chrono::minutes(2);  // from a trigger to the pass
  Duration every = std::chrono::hours(6);    // the regular pass
  Clock* clock = nullptr;                    // the system clock when absent
  std::optional<log::Logger> log;
  // The pass the loop runs after the seasons people asked for; run_once
  // when absent.
  std::function<Status(const Context&)> run_once;
};

class Detector final : public SeasonRequests {
 public:
  Detector(SegmentStatements q, db::Pool* pool, events::Bus& bus, DetectorOptions o);
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // The loop, until ctx ends; then it waits for a running pass.
  void run(const Context& ctx);
  // One pass over every season that needs work, in season order; stops at
  // the first kCouldNotRunFfmpeg.
  Status run_once(const Context& ctx);
  // Analyses one season and stores its findings.
  Status season(const Context& ctx, int64_t season_id);
  // One window of a file: the cached fingerprint when it is of this version
  // of the file and window, else decoded (and cached). A decode failure
  // other than kCouldNotRunFfmpeg is logged and gives an empty region.
  Result<Region> region(const Context& ctx, const FileVersion& file, const std::string& path,
                        int64_t stream_index, std::string_view name, Window window);

  Status usable() const override { return ok(); }
  Queued request(int64_t season_id) override;

 private:
  // The cached fingerprint of the window when it is of this version of the
  // file and window.
  std::optional<Region> cached_region(const Context& ctx, const FileVersion& file,
                                      std::string_view name, Window window);
  // The window's fingerprint and silences from its decode, cached; a
  // failed decode as region tells.
  Result<Region> analysed(const Context& ctx, const FileVersion& file, std::string_view name,
                          Window window, Result<std::vector<int16_t>> samples);
  Status run_queued(const Context& ctx);
  // A season's error for the pass: kCouldNotRunFfmpeg ends it, others are
  // logged.
  Status season_in_pass(const Context& ctx, int64_t season_id);
  Status pass(const Context& ctx);

  SegmentStatements q_;
  db::Pool* pool_;
  events::Bus& bus_;
  DetectorOptions o_;
  Clock& clock_;
  log::Logger log_;

  std::mutex mu_;
  std::deque<int64_t> queue_;            // guarded by mu_
  std::optional<Status> pass_result_;    // guarded by mu_: a pass that ended
  const CancelSource* waker_ = nullptr;  // guarded by mu_: ends the loop's wait
};

}  // namespace vc::segments
