// The index of one sound run: every audio sample the run's FFmpeg wrote,
// with its served time and where its bytes lie, so the packager can cut
// converted sound at its own fragment bounds without copying a byte.
//
// Served times are ticks of the run's sound track with the init's offset
// added (source time 0 lies at 10 s). A run that starts mid-file may begin
// off the frame grid a run from time 0 lies on; within a millisecond of it,
// every sample time of the run is moved onto the grid (the files stay as
// written).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "playback/container/fmp4.h"

namespace vc::playback {

struct SoundSample {
  int64_t dts = 0;  // served decode time, snap included
  uint32_t dur = 0;
  uint32_t size = 0;
  int file = 0;     // position in SoundIndex::files
  int64_t off = 0;  // byte offset of its data in that file
};

struct SoundIndex {
  std::vector<SoundSample> samples;  // decode order
  // The fragment files indexed so far; a deleted file's entry is "" (the
  // list keeps its length, so samples keep naming their file).
  std::vector<std::string> files;
  int64_t scale = 0;      // the sound track's timescale
  int64_t end = 0;        // served time where the last sample ends
  int64_t from = 0;       // source µs from which the run's sound may be served
  bool finished = false;  // ended normally with everything it listed indexed
  int64_t rate = 0;       // converted sample rate; 0 unknown
  int64_t frame = 0;      // samples per frame; 0 unknown
  int64_t snap = 0;       // shift added to every sample time, in ticks
  bool snapped = false;   // snap decided, at the first sample

  // Indexes one fragment file of the run (its path) with the run's init.
  Status add(const std::string& path, const Fmp4Init& init);
  // The shift that puts a run's first sample (served time t) on the frame
  // grid, when it lies within a millisecond of it; else 0.
  int64_t grid_snap(int64_t t) const;
  // Served ticks as µs (truncating), the 10 s lead included.
  int64_t us(int64_t t) const;
  // The first sample whose decode time is t or later.
  size_t first_at(int64_t t) const;
  // Deletes files [0, m) that are still named and drops their samples;
  // `from` rises to the first sample left.
  void drop_files(int m);
};

}  // namespace vc::playback
