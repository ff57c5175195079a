// Shared output of a VOD state as a segment source: a session whose spec
// carries a rendition key takes its start-up (init and first segment) and
// its segments from the manager's rendition cache, so plays of one file
// with the same settings make each value once and get the same bytes. What
// the cache does not hold is made by the play's own source (`made`). Every
// value is named after the key, and segments also after the start-up's
// init, so segments made from a different init never mix with it.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/time.h"
#include "playback/vod/segment_source.h"

namespace vc::playback {

class VodState;

class SharedRenditions final : public SegmentSource {
 public:
  SharedRenditions(VodState& state, SegmentSource& made) : state_(state), made_(made) {}

  // The start-up's init, taken from the cache when the play has none.
  Result<std::string> init(const Context& ctx) override;
  // Cut from the whole segment, on the start-up's track ids.
  Result<Body> body(const Context& ctx, int64_t i, Tracks tracks) override;
  Result<std::string> whole(const Context& ctx, int64_t i) override;
  // The start-up's init, once the play has one.
  std::optional<SourceInit> made_init() const override;

  // Takes (or makes) the start-up, recording how long the cache's
  // production took.
  Status startup(const Context& ctx);
  struct Facts {
    Duration production{0};  // zero when the start-up did not come from the cache
    Time produced_at;
  };
  Facts facts() const;

 private:
  struct Startup {
    std::string init;
    std::string segment;
  };
  Result<Startup> take_startup(const Context& ctx);
  Result<Startup> make_startup_here(const Context& ctx);
  std::string startup_name() const;
  Status source_unchanged() const;
  Status made_init_matches() const;

  VodState& state_;
  SegmentSource& made_;

  mutable std::mutex mu_;
  std::optional<std::string> init_;  // guarded by mu_; the start-up's
  std::string hash_;                 // guarded by mu_; SHA-256 of init_
  uint32_t video_ = 0;               // guarded by mu_
  uint32_t audio_ = 0;               // guarded by mu_
  Duration production_{0};           // guarded by mu_
  Time produced_at_;                 // guarded by mu_
};

}  // namespace vc::playback
