// Finds out what one FFmpeg build and one hardware preference can transcode
// with, by short FFmpeg runs on synthetic pictures (never library files).
// Every step, passed or failed, becomes a diagnostic; the probe never fails.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "bgwork/bgwork.h"
#include "hwdevice/hwcaps.h"
#include "playback/commands/gpu.h"

namespace vc::playback {

// What one FFmpeg run wrote to its standard output, with one arrival time
// (since the run began) per newline, and its outcome.
struct ProbeResult {
  std::string output;
  std::vector<Duration> at;
  Status err;
};
using ProbeRun = std::function<ProbeResult(const Context&, const std::vector<std::string>& args,
                                           Duration limit)>;

// Runs FFmpeg (arguments after the quiet prefix) through ffexec under the
// limit; a run whose context ended reports the context's error.
ProbeRun probe_runner(std::string ffmpeg, bool low_priority);

struct ProbeEnv {
  ProbeRun run;
  ProbeRun run_low;                  // below normal priority
  std::string os;                    // "windows", "linux", "darwin"; empty is "windows"
  RenderNodeLookup render_node;      // empty: render_node
  const log::Logger* log = nullptr;  // empty: the process logger
};

hwdevice::Capabilities detect_hardware_on(const Context& ctx, const std::string& ffmpeg,
                                          std::string_view preference,
                                          std::optional<int64_t> device, const ProbeEnv& env);

// The detection for the running platform with real FFmpeg runs. A device
// whose render node does not exist is reported as such.
hwdevice::Capabilities detect_on_device(const Context& ctx, const std::string& ffmpeg,
                                        std::string_view backend, std::optional<int64_t> device,
                                        const log::Logger& logger);

struct SoftwareSpeed {
  double fps = 0;
  std::vector<hwdevice::HardwareDiagnostic> diagnostics;
};
// The processor's libx264 speed at 1080p, run through the gate so it waits
// while something plays and starts over when a play begins during it.
Result<SoftwareSpeed> measure_software_speed(const Context& ctx, const std::string& ffmpeg,
                                             const log::Logger& logger, const ProbeRun& run,
                                             const bgwork::Gate& gate);

// The frame rate of a benchmark from its progress blocks, timed by their
// arrival; leaves out FFmpeg's start-up before the first reported frame.
Result<double> pipeline_fps(std::string_view output, const std::vector<Duration>& at,
                            const Status& err, int64_t frames);

// A failed step's error text as diagnostics show it: the probe folder and
// the FFmpeg path masked, device hints added, broken UTF-8 repaired, cut to
// 2000 code points.
std::string probe_detail(std::string text, std::string_view dir, std::string_view ffmpeg,
                         std::string_view encoder, std::string_view os,
                         const std::string& render_node_path);

// The process-wide slot that lets one GPU check or benchmark run at a time.
class ProbeSlot {
 public:
  static ProbeSlot& instance();
  Status acquire(const Context& ctx);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
};

}  // namespace vc::playback
