// Where a run that copies the video seeks its input so that it begins on a
// chosen keyframe, for event and VOD runs alike.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace vc::playback {

// The longest a copied run's seek lies past its keyframe.
inline constexpr int64_t kMaxCopiedLeadUs = 500'000;

// The input seek (µs from the file's start) of a copied run beginning on the
// keyframe at `keyframe_us`, the next keyframe at `next_us` (none: unknown).
// FFmpeg's seek asked for a keyframe's own time can land on the keyframe
// before it (with B-frames it seeks a little earlier than asked, and a
// Matroska index need not round the same way), so the seek lies past the
// keyframe: half the way to the next one, at most kMaxCopiedLeadUs. The run
// still begins on the keyframe, and a length counted from the seek is
// that much shorter.
inline int64_t copied_seek_us(int64_t keyframe_us, std::optional<int64_t> next_us) {
  if (keyframe_us <= 0) return 0;
  int64_t interval =
      next_us && *next_us > keyframe_us ? *next_us - keyframe_us : 2 * kMaxCopiedLeadUs;
  return keyframe_us + std::min<int64_t>(interval / 2, kMaxCopiedLeadUs);
}

}  // namespace vc::playback
