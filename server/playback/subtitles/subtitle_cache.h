// The subtitle conversion cache as a play start reaches it: the tracks it
// converts, cuts, prepares ahead and shifts; an Off form for a server that
// converts none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "playback/decision/records.h"

namespace vc::playback {

struct SubtitleTrackJob;

class SubtitleCache {
 public:
  virtual ~SubtitleCache() = default;
  // Whether the server converts subtitles at all; false only for the Off
  // form, so a step that works before its first call may skip.
  virtual bool available() const = 0;
  // The whole embedded stream in the format; waits for its conversion.
  virtual Result<std::string> embedded(const Context& ctx, int64_t file_id, const std::string& path,
                                       int64_t index, std::string_view format) = 0;
  struct Window {
    std::string vtt;
    bool whole = false;  // the bytes are the whole cached track
  };
  // WebVTT for [from_us, to_us): the whole track when it is cached, else a
  // cut window while the whole track converts in the background.
  virtual Result<Window> embedded_window(const Context& ctx, int64_t file_id,
                                         const std::string& path, int64_t index, int64_t from_us,
                                         int64_t to_us) = 0;
  // Queues one delayed conversion of the tracks not cached.
  virtual void prepare(int64_t file_id, const std::string& path,
                       const std::vector<SubtitleTrackJob>& tracks) = 0;
  // The n-th sidecar file of the video in the format.
  virtual Result<std::string> sidecar(const Context& ctx, int64_t file_id, int64_t n,
                                      std::string_view format, const Sidecar& file) = 0;
  // Whether the n-th sidecar file of the video, as it is now, is known to
  // give no track.
  virtual bool known_unconvertible(int64_t file_id, int64_t n, const Sidecar& file) const = 0;
  // A downloaded SubRip file in the format.
  virtual Result<std::string> downloaded(const Context& ctx, int64_t download_id,
                                         const std::string& path, std::string_view format) = 0;
  // The path of a copy of the text with every cue offset_ms later.
  virtual Result<std::string> shifted(std::string_view name, std::string_view text,
                                      std::string_view format, int64_t offset_ms) = 0;
};

// The cache of a server that converts no subtitles: no VOD play lists a
// subtitle rendition, nothing is converted ahead, no track is burned in
// with its timing and no sidecar is left out; every conversion asked for
// fails as unavailable.
class SubtitleCacheOff final : public SubtitleCache {
 public:
  bool available() const override { return false; }
  Result<std::string> embedded(const Context&, int64_t, const std::string&, int64_t,
                               std::string_view) override {
    return fail(refused());
  }
  Result<Window> embedded_window(const Context&, int64_t, const std::string&, int64_t, int64_t,
                                 int64_t) override {
    return fail(refused());
  }
  void prepare(int64_t, const std::string&, const std::vector<SubtitleTrackJob>&) override {}
  Result<std::string> sidecar(const Context&, int64_t, int64_t, std::string_view,
                              const Sidecar&) override {
    return fail(refused());
  }
  bool known_unconvertible(int64_t, int64_t, const Sidecar&) const override { return false; }
  Result<std::string> downloaded(const Context&, int64_t, const std::string&,
                                 std::string_view) override {
    return fail(refused());
  }
  Result<std::string> shifted(std::string_view, std::string_view, std::string_view,
                              int64_t) override {
    return fail(refused());
  }

 private:
  static Error refused() { return {ErrorKind::Unavailable, "subtitles are not converted here"}; }
};

// One Off form for every record made without the cache.
SubtitleCache& subtitle_cache_off();

}  // namespace vc::playback
