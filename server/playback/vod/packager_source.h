// The in-process packager of a VOD state as a segment source: made with
// the state for a play that copies the video, its init made once by a short
// FFmpeg run (or kept from an earlier play of the file version), its sound
// from its own sound runs (sound_runs.h) when the sound is converted. An
// error wrapping kErrPackagerCantServe drops it for good: the sound runs
// stop and the picture runs serve that request and every later one, on the
// init the player already has.
//
// Locks: mu_ is held only to read or change the packager and its init,
// never while the sound runs or the picture runs are called.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "memo/memo.h"
#include "playback/container/fmp4.h"
#include "playback/vod/segment_source.h"

namespace vc::playback {

class Packager;
class RunSource;
class SoundRuns;
class VodState;

class PackagerSource final : public SegmentSource {
 public:
  PackagerSource(VodState& state, RunSource& runs, std::unique_ptr<SoundRuns> sound,
                 std::shared_ptr<Packager> pkg, std::string ffmpeg);
  ~PackagerSource() override;

  Result<std::string> init(const Context& ctx) override;
  Result<Body> body(const Context& ctx, int64_t i, Tracks tracks) override;
  // Whole segments come from the runs.
  Result<std::string> whole(const Context& ctx, int64_t i) override;
  std::optional<SourceInit> made_init() const override;

  // Whether the packager still serves the play.
  bool serving() const;
  // The sound runs of the play's converted sound.
  SoundRuns& sound() const { return *sound_; }

 private:
  struct Ready {
    std::string init;
    bool packaged = false;
  };
  // The packaged init, made once on the session's scope; packaged false
  // once the packager is gone.
  Result<Ready> ready(const Context& ctx);
  Result<Body> packaged_body(const Context& ctx, int64_t i, uint32_t track_id);
  void drop(const Error& reason);

  VodState& state_;
  RunSource& runs_;
  const std::unique_ptr<SoundRuns> sound_;
  const std::string ffmpeg_;
  memo::Group flight_;  // one init at a time

  mutable std::mutex mu_;
  std::shared_ptr<Packager> pkg_;  // guarded by mu_; none once dropped
  std::optional<Fmp4Init> init_;   // guarded by mu_; the packaged init, parsed
};

}  // namespace vc::playback
