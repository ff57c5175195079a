// Where the segments of a VOD play come from. The state that owns a play's
// bounds keeps its playlists and its request path and asks one source for
// the init and for segment i on those bounds. A play has three:
//  - FFmpeg runs (RunSource): pieces of short runs laid out as segments,
//    with the sound joins across runs; every play can be served by them.
//  - The in-process packager (PackagerSource), for a play that copies the
//    video: moof boxes in memory over the source file, sound from its own
//    sound runs (SoundRuns); it hands the play to the runs for good when
//    the file can no longer be packaged.
//  - Shared renditions (SharedRenditions): the manager's rendition cache in
//    front of whichever of the two makes the play here, for specs with a
//    rendition key.
// Each keeps what it makes under its own lock and never calls another
// source, or out of the state, while it holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "playback/container/layout.h"

namespace vc::playback {

// An init as a source made it: every track, and the ids of the picture and
// the sound in it (0 for one it lacks).
struct SourceInit {
  std::string bytes;
  uint32_t video = 0;
  uint32_t audio = 0;
};

// The tracks of a segment a request wants: every one, or the picture or
// the sound alone when the sound is a rendition of its own.
enum class Tracks { All, Picture, Sound };

class SegmentSource {
 public:
  virtual ~SegmentSource() = default;
  // The init with every track, made when none is yet.
  virtual Result<std::string> init(const Context& ctx) = 0;
  // Segment i as a body with the tracks wanted, their ids read from the
  // init this source serves. The caller has checked that i lies in the
  // title.
  virtual Result<Body> body(const Context& ctx, int64_t i, Tracks tracks) = 0;
  // Segment i with every track, as bytes.
  virtual Result<std::string> whole(const Context& ctx, int64_t i) = 0;
  // The init made so far, without waiting for one.
  virtual std::optional<SourceInit> made_init() const = 0;
};

}  // namespace vc::playback
