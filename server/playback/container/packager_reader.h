// What the in-process packager needs of a source file: its frames grouped by
// video keyframe, with their byte positions, so a segment's moof boxes can be
// built in memory and its media bytes served straight from the file. The MP4
// sample-table reader and the Matroska frame reader both answer this.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vc::playback {

// A reader error that means "this file can't be packaged from here on": the
// packager is dropped and FFmpeg runs serve the rest of the play. Other errors
// fail the one request and keep the packager.
inline const Sentinel kErrPackagerCantServe{ErrorKind::Internal,
                                            "the packager can't serve the file"};

// One video or sound frame; times in the reader's timescale of its track.
struct PkgSample {
  int64_t dts = 0;
  int64_t dur = 0;
  int64_t cto = 0;  // presentation time minus decode time
  uint32_t size = 0;
  int64_t off = 0;  // file offset of the frame's first byte
  bool sync = false;
};

// The frames from one video keyframe up to the next.
struct PkgFragment {
  uint32_t seq = 0;              // keyframe index + 1, written into the mfhd
  std::vector<PkgSample> video;  // decode order
  std::vector<PkgSample> audio;  // empty when the sound is converted
  int64_t next = 0;              // decode time of the next fragment's first frame (unless last)
  bool last = false;             // no keyframe follows
};

class PkgReader {
 public:
  virtual ~PkgReader() = default;
  // The fragments beginning at keyframes [from, to); to may equal the
  // number of keyframes. Safe to call from several requests at once.
  virtual Result<std::vector<PkgFragment>> fragments(int from, int to) = 0;
  // Presentation time in µs of every keyframe a segment may start at,
  // ascending.
  virtual const std::vector<int64_t>& keyframes() const = 0;
  // Video and sound timescales in units a second; sound is 0 when no sound
  // is read.
  virtual std::pair<int64_t, int64_t> scales() const = 0;
  // The play's init written from the file's own sample descriptions, as a
  // one-frame FFmpeg run of the copied play writes it; an error where only
  // that run can write it.
  virtual Result<std::string> copied_init() const {
    return fail(Error::invalid("copied init: not written for this container"));
  }
  // Told once, before any fragment is asked for, where the init segment's
  // video edit starts (media time w on timescale t). A reader that makes
  // decode times itself takes the video's reordering depth from it.
  virtual void use_delay(int64_t w, int64_t t) {
    (void)w;
    (void)t;
  }
};

}  // namespace vc::playback
