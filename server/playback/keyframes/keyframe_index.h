// The keyframe index as a play start reaches it: a file version's keyframe
// list for copied-video VOD plays and the memo of look-ups near a time for
// event plays; an Off form on a server that keeps no index.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "playback/keyframes/keyframes_near.h"

namespace vc::playback {

// Microseconds from the file's start time, ascending, shared read-only.
using KeyframeList = std::shared_ptr<const std::vector<int64_t>>;

class KeyframeIndex {
 public:
  virtual ~KeyframeIndex() = default;
  // Whether the server keeps an index at all; false only for the Off form,
  // so a copied-video play asked as VOD stays an event play.
  virtual bool available() const = 0;
  virtual Result<KeyframeList> get(const Context& ctx, const std::string& path, int64_t size,
                                   const std::string& mod_time) = 0;
  // As get, with the file's start time (µs) known from its stored probe.
  virtual Result<KeyframeList> get_from(const Context& ctx, const std::string& path, int64_t size,
                                        const std::string& mod_time, int64_t start_us) = 0;
  // The event plays' look-ups near a time, kept by file version; none
  // where there is no index, so each look-up asks FFprobe.
  virtual NearKeyframes* near() = 0;
};

// The index of a server that keeps none: not available, every list fails
// as unavailable and nothing near a time is remembered.
class KeyframesOff final : public KeyframeIndex {
 public:
  bool available() const override { return false; }
  Result<KeyframeList> get(const Context&, const std::string&, int64_t,
                           const std::string&) override {
    return fail(refused());
  }
  Result<KeyframeList> get_from(const Context&, const std::string&, int64_t, const std::string&,
                                int64_t) override {
    return fail(refused());
  }
  NearKeyframes* near() override { return nullptr; }

 private:
  static Error refused() { return {ErrorKind::Unavailable, "no keyframe index on this server"}; }
};

// One Off form for every record made without the index.
KeyframeIndex& keyframes_off();

}  // namespace vc::playback
