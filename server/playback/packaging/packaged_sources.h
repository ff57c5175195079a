// The parsed readers and made inits of the files the packager served last,
// kept by the manager so a seek or a replay (each a new session of the same
// file) neither reads the sample tables again nor runs FFmpeg for the init:
// on a 2-hour file those are most of a play's start.
//
// An entry is one version of one file, as stat tells it (path, size,
// modification time) with the streams the reader reads; an entry of another
// version of the path is dropped when a new one is made, only the last few
// entries stay, and one no play has held for kIdle goes (a 2-hour file's
// reader is some megabytes). A kept reader is shared by the plays that find it, as
// the requests of one play share it: only read once made.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "playback/container/fmp4.h"
#include "playback/container/mp4_reader.h"
#include "playback/container/packager_reader.h"

namespace vc::playback {

struct PackagedSourceKey {
  std::string path;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int stream = -1;  // the sound stream read, -1 for none
  std::string video_codec;
  std::string sound_codec;
  auto operator<=>(const PackagedSourceKey&) const = default;
};

// One file version's reader and the inits made for it, by the init run's
// command line.
class PackagedSource {
 public:
  explicit PackagedSource(std::shared_ptr<PkgReader> reader) : reader_(std::move(reader)) {}
  const std::shared_ptr<PkgReader>& reader() const { return reader_; }

  // Claims the reader for a play whose init puts the video edit at media
  // time w on timescale t: true when no play claimed it with another edit
  // (a reader takes one decode delay; a play that wants another reads the
  // file with a reader of its own).
  bool claim_delay(int64_t w, int64_t t);

  std::optional<Fmp4Init> init(const std::string& command) const;
  void keep_init(const std::string& command, Fmp4Init init);

 private:
  const std::shared_ptr<PkgReader> reader_;
  mutable std::mutex mu_;
  std::optional<std::pair<int64_t, int64_t>> delay_;  // guarded by mu_
  std::map<std::string, Fmp4Init> inits_;             // guarded by mu_
};

class PackagedSources {
 public:
  static constexpr size_t kKeep = 4;
  static constexpr std::chrono::minutes kIdle{10};
  explicit PackagedSources(size_t keep = kKeep) : keep_(keep) {}
  // The MP4 tables the keyframe index read for a play that has not yet
  // opened its reader: the reader of that file version is made from them.
  const std::shared_ptr<Mp4TableShelf>& shelf() const { return shelf_; }

  using Open = std::function<Result<std::unique_ptr<PkgReader>>()>;
  // The entry of the file version, made with open when there is none (an
  // error of open is answered and nothing kept). Opening happens outside
  // the lock; two plays opening the same version at once keep the first.
  Result<std::shared_ptr<PackagedSource>> find(const PackagedSourceKey& key, const Open& open);
  size_t size() const;
  // Drops the entries no play has held since kIdle before now: called
  // now and then (the manager's housekeeping); an entry is seen unheld from
  // the first call that finds it so. How many went.
  size_t drop_idle(Time now);

 private:
  struct Entry {
    PackagedSourceKey key;
    std::shared_ptr<PackagedSource> source;
    std::optional<Time> unheld_since;  // set by drop_idle, cleared by find
  };
  const size_t keep_;
  const std::shared_ptr<Mp4TableShelf> shelf_ = std::make_shared<Mp4TableShelf>();
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // guarded by mu_; most recently used first
};

}  // namespace vc::playback
