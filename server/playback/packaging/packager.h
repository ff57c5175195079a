// The in-process packager: a VOD play that copies the video of an MP4 file
// cut by the server itself into fragmented-MP4 segments on the play's
// segment bounds. The moof boxes are built in memory and the media bytes
// are served straight from the source file as ranges; the init segment is
// written from the file's sample descriptions where the reader can, else it
// comes from a short FFmpeg run, and either way it stays the play's init
// when the packager is dropped and FFmpeg runs serve the rest.
//
// A segment lies on the timeline of the run-made ones: each absolute time of
// the reader is rescaled to the init track's clock as FFmpeg rescales
// (rounded half away from zero) and gets the same 10 s lead. Like the runs,
// the video's decode times then move later by the file's reorder delay
// (where the init's edit list starts the video) and so do its presentation
// times, which the served init's edit moves back: each keyframe decodes
// when it shows and no composition offset is negative.
//
// Once made (and its init written) a packager is only read, so requests
// share it without a lock; it holds no file between requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "hwdevice/hwcaps.h"
#include "playback/commands/spec.h"
#include "playback/container/fmp4.h"
#include "playback/container/fragments.h"
#include "playback/container/layout.h"
#include "playback/container/packager_reader.h"
#include "playback/packaging/packaged_sources.h"

namespace vc::playback {

// How one reader track maps onto a track of the served init.
struct PkgTrack {
  uint32_t id = 0;
  int64_t scale = 0;         // the init track's timescale
  int64_t reader_scale = 0;  // the reader's timescale for the track
  int64_t start = 0;         // ten seconds of the init track's ticks
  // Init track ticks every decode and composition time moves later (the
  // served edit takes them off presentation): the video's reorder delay, 0
  // for sound.
  int64_t decode_later = 0;

  // A reader time on the served clock: start + round-half-away(ticks ×
  // scale ÷ reader_scale).
  int64_t served(int64_t ticks) const;
  // One reader tick in served ticks, rounded up; 0 when the reader's clock
  // is as fine as the served one.
  int64_t reader_tick() const {
    return reader_scale > 0 && reader_scale < scale ? (scale + reader_scale - 1) / reader_scale : 0;
  }
};

// For each segment start, the index of the keyframe within 25 ms of it;
// then the number of keyframes.
Result<std::vector<int>> match_bounds(const std::vector<int64_t>& keyframes,
                                      const std::vector<int64_t>& bounds);
// Every track of the init has a sample description whose entry holds its
// configuration box (avcC, hvcC, esds, …).
Status init_whole(std::string_view init);
Result<PkgTrack> served_track(const Fmp4Init& init, uint32_t id, int64_t reader_scale);
// Video decode times rise, durations are above 0, no composition offset is
// negative: the reader's frames, before their decode times move.
Status check_video(const std::vector<PkgFragment>& fragments);

// One track's share of a fragment with the track record it points to.
struct OwnedPart {
  std::unique_ptr<FragTrack> tr;
  FragPart part;
};
OwnedPart packaged_part(const PkgTrack& track, const std::vector<PkgSample>& frames, bool video);

// The init run's command line for the play, without its folder: two plays
// of one file version with the same command line get the same init.
std::string init_command(const std::string& ffmpeg, const hwdevice::Capabilities& caps,
                         const Spec& spec);

// The longest an init run may take: one frame, or 5 s of the play.
inline constexpr Duration kInitRunLimit = std::chrono::seconds(20);

class Packager {
 public:
  // The converted sound of a segment: one part of the packager's sound
  // track per fragment (possibly empty), its spans numbered from 1.
  using SoundFor =
      std::function<Result<std::vector<FragPart>>(const std::vector<PkgFragment>& fragments)>;

  // The packager for the play, or the reason it can't package it. With
  // sources, the reader of the file's current version is taken from there
  // (and kept there when opened).
  static Result<std::unique_ptr<Packager>> create(const std::vector<int64_t>& bounds,
                                                  const Spec& spec,
                                                  PackagedSources* sources = nullptr);
  // The entry of the file version a packaged play of spec reads, made in
  // sources when there is none: so a first play reads the file's tables
  // before it takes a lock others wait on, and create then finds them.
  // None when the packager would refuse the play; create tells why.
  static std::shared_ptr<PackagedSource> open_ahead(const Spec& spec, PackagedSources& sources);
  // Writes the init from the file's own sample descriptions where the
  // reader can (copied tracks it describes as FFmpeg would), else with one
  // short FFmpeg run (a second of 5 s when the
  // first lacks a configuration box) in dir; the run's files are deleted
  // on every way out. Each run is stopped once it has taken limit, so an
  // FFmpeg that never ends cannot hold a play's start. Called once, before
  // any segment.
  Result<Fmp4Init> write_init(const Context& ctx, const std::string& ffmpeg,
                              const hwdevice::Capabilities& caps, const std::string& dir,
                              const Spec& spec, Duration limit = kInitRunLimit);
  // Takes a parsed init, as write_init does once its run made it: for a
  // play whose init was kept from an earlier play of the same file version
  // and command line. Called once, before any segment.
  Status use_init(const Fmp4Init& init);
  // The kept entry the reader came from; none without sources.
  const std::shared_ptr<PackagedSource>& source() const { return source_; }
  // Segment i laid out over the source file (span source 0). A play whose
  // sound is converted takes it from sound; without sound the segment has
  // only its video.
  Result<SegLayout> segment(int64_t i, const Fmp4Init& init, const SoundFor& sound = {}) const;
  // The source opened for serving; kErrPackagerCantServe when it changed
  // since the play started.
  Result<io::Fd> open() const;

  const PkgTrack& video() const { return video_; }
  const PkgTrack& audio() const { return audio_; }
  // Whether the play's sound is converted, and so comes from sound runs.
  bool converts_sound() const { return converts_sound_; }
  // The track record the converted sound's parts point to (set by
  // write_init).
  const FragTrack& sound_track() const { return sound_track_; }
  const std::vector<int>& bound() const { return bound_; }

 private:
  Packager(std::string path, int64_t size, int64_t mtime_ns, std::shared_ptr<PkgReader> r,
           std::shared_ptr<PackagedSource> source, PackagedSources::Open reopen,
           std::vector<int> bound, bool converts_sound)
      : path_(std::move(path)),
        size_(size),
        mtime_ns_(mtime_ns),
        r_(std::move(r)),
        source_(std::move(source)),
        reopen_(std::move(reopen)),
        bound_(std::move(bound)),
        converts_sound_(converts_sound) {}

  const std::string path_;
  const int64_t size_;
  const int64_t mtime_ns_;
  std::shared_ptr<PkgReader> r_;            // replaced only by use_init, before any segment
  std::shared_ptr<PackagedSource> source_;  // dropped with a shared reader of another edit
  const PackagedSources::Open reopen_;      // a reader of the play's own
  const std::vector<int> bound_;
  const bool converts_sound_;
  PkgTrack video_;         // set by write_init
  FragTrack sound_track_;  // set by write_init when the sound is converted
  PkgTrack audio_;         // set by write_init
};

}  // namespace vc::playback
