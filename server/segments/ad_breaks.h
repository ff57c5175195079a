// Ad breaks in finished recordings: one FFmpeg pass over a recording with a
// black-picture and a silence detector, its metadata lines read into black
// and silent stretches, and the moments where a short black picture meets
// silence turned into breaks: three or more such boundaries whose gaps lie
// near multiples of 15 s. The detector is the background job that runs the
// pass over the recorder's candidates while ad finding is on and stores
// the breaks as "commercial" skip segments.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/time.h"
#include "bgwork/bgwork.h"
#include "db/file_extra_queries.h"
#include "db/media_file_queries.h"
#include "db/statements.h"
#include "playback/decision/records.h"

namespace vc::db {
class Pool;
}  // namespace vc::db
namespace vc::events {
class Bus;
}

namespace vc::segments {

inline constexpr std::string_view kAdSource = "blackframe";
inline constexpr int64_t kAdVersion = 2;
inline constexpr size_t kMaxAdLine = 64 * 1024;
inline constexpr size_t kMaxAdStretches = 21600;

// The recording is at fault: the file goes on with no breaks.
inline const Sentinel kAdUnreadable{ErrorKind::Invalid,
                                    "could not read the recording for ad breaks"};

// One black or silent stretch, in seconds.
struct QuietSpan {
  double start = 0;
  double end = 0;
  bool operator==(const QuietSpan&) const = default;
};

// What one pass found, each kind in the order FFmpeg told it.
struct AdEvidence {
  std::vector<QuietSpan> black;
  std::vector<QuietSpan> silence;
};

// Reads the detectors' metadata lines.
Result<AdEvidence> read_ad_evidence(io::Reader& r);

// The breaks the stretches mark, as "commercial" segments.
std::vector<playback::Segment> ad_breaks(std::span<const QuietSpan> black,
                                         std::span<const QuietSpan> silence);

// How long one pass over a recording may take: twice its length (or, not
// known, a second per whole megabyte) and two hours more.
Duration ad_timeout(int64_t duration_ms, int64_t size);

// FFmpeg's arguments for one pass over path.
std::vector<std::string> ad_pass_args(const std::string& path);

// One FFmpeg pass over the file (ffmpeg empty: "ffmpeg").
Result<AdEvidence> ad_pass(const Context& ctx, const std::string& ffmpeg, const std::string& path,
                           Duration timeout, bool low_priority);

// The pass and its breaks, run under the gate (absent: at once); started
// again from the beginning whenever the gate stops it.
Result<std::vector<playback::Segment>> detect_ad_breaks(const Context& ctx,
                                                        const std::string& ffmpeg,
                                                        const std::string& path, Duration timeout,
                                                        const bgwork::Gate* gate);

struct AdOptions {
  std::string ffmpeg;  // empty: "ffmpeg"
  // The recorded files still to analyse; absent: a pass does nothing.
  std::function<Result<std::vector<db::MediaFile>>(const Context&)> candidates;
  // Whether ad finding is on; absent: off.
  std::function<bool(const Context&)> enabled;
  bgwork::Gate gate;
  Duration delay = std::chrono::seconds(30);  // the first pass, and after a trigger
};

class AdDetector {
 public:
  // The statements it reads files with and writes segments to.
  using AdStatements = db::Statements<db::MediaFileQueries, db::FileExtraQueries>;
  AdDetector(AdStatements q, db::Pool* pool, events::Bus* bus, log::Logger log, AdOptions opts);

  // The loop until ctx ends; then it waits for a running pass.
  void run(const Context& ctx);
  // One pass over the candidates.
  Status run_once(const Context& ctx);
  // The breaks of one file.
  Result<std::vector<playback::Segment>> detect(const Context& ctx, const db::MediaFile& f) const;
  // Whether the gate holds passes back now, as foreground work goes on.
  bool busy() const { return opts_.gate.busy && opts_.gate.busy(); }

 private:
  bool enabled(const Context& ctx) const { return opts_.enabled && opts_.enabled(ctx); }

  AdStatements q_;
  db::Pool* pool_;
  events::Bus* bus_;
  log::Logger log_;
  AdOptions opts_;
};

}  // namespace vc::segments
