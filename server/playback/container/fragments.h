// Writing movie fragments as layouts whose sample bytes stay where they
// are, and the reshaping built on it: fragments over 4 MiB re-cut into
// pieces of at most a second (players and proxies stall on huge parts), and
// one track cut out of fragments that hold video and sound together.
// Neither ever changes a time or a payload.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "playback/container/fmp4.h"
#include "playback/container/layout.h"

namespace vc::playback {

// Every caller re-cuts above this payload into pieces of at most a second.
inline constexpr int64_t kFragmentLimit = 4'194'304;
inline constexpr std::chrono::microseconds kMaxPiece{1'000'000};

// One track's share of a fragment to write.
struct FragPart {
  const FragTrack* tr = nullptr;    // id, tfhd (copied unchanged), cto, signed offsets
  std::vector<FragSample> samples;  // decode order, at least one
  std::vector<Span> data;           // their bytes, in the same order
};

// A moof (its trafs with a version 1 tfdt and one explicit trun each) as a
// head, then the mdat header with every part's spans. The kept tfhd must
// have default-base-is-moof set, so data offsets count from the new moof.
SegLayout write_fragment(std::string_view mfhd, const std::vector<FragPart>& parts);

// Some mdat payload is above limit.
bool has_large(const SegLayout& l, int64_t limit);
// Every fragment whose payload exceeds limit re-cut into pieces; a fragment
// that cannot be cut leaves the whole layout as it was.
SegLayout fit(SegLayout l, int64_t limit, std::chrono::microseconds max_piece,
              const Fmp4Init& init);
Result<SegLayout> cut_fragment(std::string_view frag, const Mp4Box& moof, const Mp4Box& mdat,
                               const std::vector<Span>& mdat_spans, const Fmp4Init& init,
                               std::chrono::microseconds max_piece, int64_t target);

struct SampleRun {
  int64_t from = 0;  // absolute offset in the fragment bytes
  int64_t size = 0;
};

// One track taken out of a fragment.
struct TrackFragment {
  std::string mfhd;
  std::string traf;  // with its trun data offsets rewritten for the new fragment
  std::vector<SampleRun> runs;
  int64_t data = 0;

  SegLayout layout(const std::vector<Span>& mdat_spans, int64_t mdat_body) const;
};

// The layout reduced to one track: fragments without it are left out.
Result<SegLayout> track(const SegLayout& l, uint32_t track_id);
// Nothing (and no error) when the fragment has no traf of the track.
Result<std::optional<TrackFragment>> split_moof(std::string_view frag, const Mp4Box& moof,
                                                uint32_t track_id, const Mp4Box& mdat);
// track() applied to a fragment held in memory.
Result<std::string> split_fragment(std::string_view bytes, uint32_t track_id);
// Reads bytes as a layout, applies change, and returns the new bytes.
Result<std::string> in_memory(std::string_view bytes,
                              const std::function<Result<SegLayout>(SegLayout)>& change);

// The init that goes with an FFmpeg segment file's name: "" unless it ends
// in ".m4s"; "low-segment-12.m4s" → "low-init.mp4", else "init.mp4".
std::string init_for(std::string_view name);
// Some mdat of the file has a payload above 4 MiB (unreadable: none).
bool file_has_large_fragment(io::ReaderAt& src, int64_t size);

// An FFmpeg segment file opened for serving: the file itself, or, when one
// of its fragments is too large and its init can be read, the re-cut bytes
// (same timing, styp and sidx as written).
struct SegmentFile {
  std::unique_ptr<io::ReaderAt> reader;  // closing it closes the file
  int64_t size = 0;                      // the size of what reader serves
  Time mod_time;
};
Result<SegmentFile> open_segment(const std::string& path);

}  // namespace vc::playback
