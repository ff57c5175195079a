// The background-work gate: heavy work the server does for itself (ad-break
// detection, seek thumbnails, the transcoder speed test) waits while someone
// watches or the disk is nearly full, and is stopped and started again from
// its beginning when that happens mid-run.
//
//   bgwork::Gate gate{.busy = [&] { return playback.active(); },
//                     .dir = transcode_dir, .min_free = 5ull << 30};
//   TRY(gate.run(ctx, [&](const Context& c) { return make_thumbnails(c, file); }));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace vc::bgwork {

// Why background work is held back.
inline constexpr std::string_view kPlaying = "playing";
inline constexpr std::string_view kLowDisk = "lowDisk";

// The cause given to work that Run stops; work that notices foreground
// activity by itself may return it (or wrap it) to be run again later.
inline const Sentinel kErrForegroundWork{ErrorKind::Canceled, "foreground work started"};

// A plain record each user fills in; every function may be left empty.
struct Gate {
  std::function<bool()> busy;  // true while foreground work goes on
  std::string dir;             // a folder on the volume that matters; empty: not checked
  uint64_t min_free = 0;       // bytes that must stay free there; 0: not checked
  std::function<Result<uint64_t>(const std::string&)> free;  // empty: the volume's free bytes
  Duration poll{0};  // how often wait looks again; 0 or less: 1 s
  // Told the outcome of every check wait makes, an empty reason included.
  std::function<void(std::string_view reason, uint64_t free_bytes)> pause;
  std::function<Status()> check;  // an extra precondition; its error is returned

  // What wait sleeps on (empty: the system clock), and how often run checks
  // while work runs. Only tests change these.
  Clock* clock = nullptr;
  Duration run_check = std::chrono::seconds(1);

  // Returns once nothing holds background work back; the context's error if
  // it ends first; the error of check or free if one fails.
  Status wait(const Context& ctx) const;
  // Runs work when allowed; stops it (cause kErrForegroundWork) when a check
  // finds a reason while it runs and runs it again from the start once the
  // way is clear. Returns work's own result, or the error that ended waiting.
  Status run(const Context& ctx, const std::function<Status(const Context&)>& work) const;

  struct Verdict {
    std::string_view reason;  // empty: nothing holds the work
    uint64_t free_bytes = 0;
  };
  Result<Verdict> blocked() const;
};

// Waits d; the context's error if it ends first.
Status sleep(const Context& ctx, Duration d);

// Bytes free on the folder's volume for this account, and the volume's size.
Result<uint64_t> free_bytes(const std::string& folder);
Result<uint64_t> total_bytes(const std::string& folder);

}  // namespace vc::bgwork
