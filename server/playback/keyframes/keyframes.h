// The keyframe index: for one version of a library file, the presentation
// times of its video keyframes, which copied-video VOD plays cut their
// segments on. Lists come from memory (64 files), from one JSON file per
// file version in the data folder's "keyframes", from a Matroska file's
// Cues or an MP4 file's sample tables, or, as the slow path, from a
// background FFprobe scan of every video packet; scans run one at a time
// server-wide.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/worker.h"
#include "memo/memo.h"
#include "playback/keyframes/keyframe_index.h"
#include "playback/keyframes/keyframes_near.h"
#include "probe/probe.h"

namespace vc::playback {

// No list yet: a packet scan of the file version is queued or running.
inline const Sentinel kKeyframeScanInProgress{ErrorKind::Unavailable, "keyframe scan in progress"};

// The 24 hex digits naming a file version: the first 12 bytes of the
// SHA-256 of path, NUL, size, NUL and the modification-time text exactly as
// the catalogue holds them.
std::string keyframes_key(std::string_view path, int64_t size, std::string_view mod_time);

// The list sorted without duplicates; at least two times and no gap above
// max_gap.
Result<std::vector<int64_t>> check_keyframes(std::vector<int64_t> list, Duration max_gap);

struct NearestKeyframe {
  size_t index = 0;     // meaningful only when within
  bool within = false;  // no farther than the tolerance
};
// The keyframe nearest to t; of two equally near, the earlier.
NearestKeyframe nearest_keyframe(std::span<const int64_t> list, int64_t t, int64_t tolerance);

class Mp4TableShelf;

class Keyframes final : public KeyframeIndex {
 public:
  // dir "" keeps nothing on disk. Starts nothing. With a shelf, the tables
  // of an MP4 whose keyframes it reads are left there for the packager.
  Keyframes(std::string ffprobe, std::string dir, log::Logger log,
            std::shared_ptr<Mp4TableShelf> shelf = nullptr);
  Keyframes(const Keyframes&) = delete;
  Keyframes& operator=(const Keyframes&) = delete;
  ~Keyframes() override;

  bool available() const override { return true; }
  Result<KeyframeList> get(const Context& ctx, const std::string& path, int64_t size,
                           const std::string& mod_time) override;
  // As get, with the file's start time (µs) known from its stored probe.
  Result<KeyframeList> get_from(const Context& ctx, const std::string& path, int64_t size,
                                const std::string& mod_time, int64_t start_us) override;
  // Cancels the store's work and waits until every scan task has ended.
  void close();
  // The event plays' look-ups near a time, kept by file version.
  NearKeyframes* near() override { return &near_; }

 private:
  Result<KeyframeList> lookup(const Context& ctx, const std::string& path, int64_t size,
                              const std::string& mod_time, std::optional<int64_t> start_us);
  Result<std::vector<int64_t>> load(const std::string& key) const;
  // synced: on the disk before the file takes its name (a scan's list,
  // which costs minutes to make again).
  void store(const std::string& key, const std::vector<int64_t>& list, bool synced) const;
  Result<std::vector<int64_t>> from_cues(const Context& ctx, const std::string& path,
                                         std::optional<int64_t> start_us);
  Result<std::vector<int64_t>> from_sample_tables(const Context& ctx, const std::string& path,
                                                  std::optional<int64_t> start_us);
  void scan(std::string key, std::string path);

  probe::Prober probe_;
  std::string dir_;
  log::Logger log_;
  std::shared_ptr<Mp4TableShelf> shelf_;
  memo::Map<std::string, KeyframeList> mem_{Duration(0), 64};
  NearKeyframes near_;
  std::mutex mu_;
  std::condition_variable cv_;
  CancelSource cancel_{Context::background()};
  Context::Callback wake_on_close_;

  std::set<std::string> scanning_;  // guarded by mu_
  bool slot_taken_ = false;         // guarded by mu_: the one scan running
  TaskSet scans_;                   // the scan tasks; joined by close()
};

}  // namespace vc::playback
