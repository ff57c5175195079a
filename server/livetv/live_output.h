// Small pieces of a running live output: the size of its folder, the
// reading of ffmpeg's progress reports, and the captions flag its master
// playlist announces.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "livetv/live_source.h"

namespace vc::livetv {

// The most an output's folder may hold before it fails "storage_limit".
inline constexpr int64_t kMaxLiveFolderBytes = 167'772'160;

// The summed sizes of the folder's entries (not recursive); an entry that
// goes between the listing and its size is skipped.
Result<int64_t> directory_bytes(const std::string& folder);

// Reads ffmpeg's "-progress" lines: every "speed=<x>x" with a finite value
// above 0 is kept with the time it arrived. Never fails a write.
class LiveProgressWriter final : public io::Writer {
 public:
  explicit LiveProgressWriter(Clock& clock = system_clock()) : clock_(clock) {}
  // Keeps the values in the given atomics (a session's), which must outlive it.
  LiveProgressWriter(Clock& clock, std::atomic<double>& speed, std::atomic<int64_t>& at)
      : clock_(clock), speed_at_(&speed), progress_at_(&at) {}
  Status write(std::string_view data) override;

  double speed() const { return speed_at_->load(); }
  // Unix nanoseconds of the last speed; 0 before the first.
  int64_t progress_at_ns() const { return progress_at_->load(); }

 private:
  Clock& clock_;
  std::string partial_;  // the writer's own: written from one task
  std::atomic<double> speed_{0};
  std::atomic<int64_t> progress_at_ns_{0};
  std::atomic<double>* speed_at_ = &speed_;
  std::atomic<int64_t>* progress_at_ = &progress_at_ns_;
};

// The captions flag of an output: 1 (none) when a hardware encoder other
// than NVENC converts the picture, which drops them; else from the
// inspection: 2 known present, 1 known absent, 0 unknown.
int live_captions_flag(std::string_view mode, std::string_view encoder, const SourceInfo& source);

// The one-variant master playlist of an output without a ladder: the
// reported rendition bitrate (20,000,000 until there is one), the source's
// sound language, and the captions as the flag says (2 CC1, 1 none, 0
// nothing said).
std::string live_master(int captions_flag, int64_t rendition_bitrate, const SourceInfo& source);

}  // namespace vc::livetv
