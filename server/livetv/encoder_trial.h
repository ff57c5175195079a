// Whether a hardware H.264 encoder really works for live TV: a short
// broadcast-like sample (interlaced MPEG-2 with AC-3 from standard input) is
// pushed through the live video pipeline, and the encoder passes only when
// the run succeeds, publishes segments and is faster than real time. Each
// verdict is kept for the life of the process, per ffmpeg, encoder, device
// and capability detection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "hwdevice/hwcaps.h"

namespace vc::livetv {

inline const Sentinel kErrNoLivePlaylist{ErrorKind::Internal,
                                         "live pipeline published no playlist"};
inline constexpr Duration kTrialLimit = std::chrono::milliseconds(2400);
inline constexpr Duration kTrialDeadline = std::chrono::seconds(10);

// One trial: makes the sample, runs the pipeline and returns how long the
// pipeline's run took. Everything lives in a "vellumcast-live-probe-*"
// folder of the temporary directory, removed on every way out.
Result<Duration> probe_live_pipeline(const Context& ctx, const std::string& ffmpeg,
                                     std::string_view encoder, std::optional<int64_t> device);

// The verdicts, one trial per key however many ask at once.
class EncoderTrials {
 public:
  // "ffmpeg|encoder|device or -1|detection time in ns".
  static std::string key(const std::string& ffmpeg, const hwdevice::Capabilities& caps);

  // Blocks while the key's trial runs; false at once when ctx ends first.
  bool works(const Context& ctx, const std::string& ffmpeg, const hwdevice::Capabilities& caps);

 private:
  struct Trial {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    bool ok = false;    // written once before done
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Trial>> trials_;  // guarded by mu_
};

// The process's verdicts (the trial costs two ffmpeg runs; they hold until
// the capabilities are detected again).
bool live_encoder_works(const Context& ctx, const std::string& ffmpeg,
                        const hwdevice::Capabilities& caps);

// The H.264 encoder of a live conversion: the capabilities' own only when it
// is AMF, NVENC or VideoToolbox (and, for a player that sent a profile, it
// passed the trial); else "libx264".
std::string select_live_encoder(const Context& ctx, const std::string& ffmpeg, bool has_profile,
                                const hwdevice::Capabilities& caps);

}  // namespace vc::livetv
