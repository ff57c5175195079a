// The subtitle tracks the AI viewing features read what was said from: a
// file's usable text tracks, the best of them for a person's languages and
// the timed lines of WebVTT text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {
struct MediaFile;
}
namespace vc::onlinesubs {
class Service;
}
namespace vc::playback {
class Subtitles;
class SidecarNames;
}  // namespace vc::playback

namespace vc::aiviewing {

// One usable subtitle track of a file: an embedded text stream, a file
// beside the video, or a download. read gives WebVTT for a stretch
// [from_ms, to_ms) and whether the bytes are the whole track.
struct SceneTrack {
  std::string source;  // "file" or "downloaded"
  std::string language;
  bool forced = false;
  struct Read {
    std::string vtt;
    bool whole = false;
  };
  std::function<Result<Read>(const Context& ctx, int64_t from_ms, int64_t to_ms)> read;
};

// One timed line of a track.
struct SceneCue {
  int64_t start = 0;  // milliseconds into the file
  std::string text;
  bool operator==(const SceneCue&) const = default;
};

// The cues of WebVTT text whose start lies in [from_ms, to_ms], markup and
// style overrides removed, plain text of at most 400 characters, a line
// repeating the one before it dropped, sorted by start (stable).
std::vector<SceneCue> vtt_cues(std::string_view vtt, int64_t from_ms, int64_t to_ms);
// The index of the track that best fits the wanted languages: any track
// not forced beats every forced one, then an earlier wanted language beats
// a closer match on a later one; ties go to the earlier track. 0 for none.
size_t best_track(const std::vector<SceneTrack>& tracks, const std::vector<std::string>& wanted);

// The usable tracks of a present file, in order: embedded text streams in
// stream order, files beside the video, downloads. An embedded stream
// reads whole only once its whole conversion is cached; asking starts it.
using SceneTracksOf =
    std::function<std::vector<SceneTrack>(const Context& ctx, const db::MediaFile& file)>;
// A server's without a converter: no file has usable tracks.
std::vector<SceneTrack> no_scene_tracks(const Context& ctx, const db::MediaFile& file);
// The tracks through the server's converter; no_scene_tracks without one.
// online and sidecars may be absent (no downloads; the video's folder is
// read).
SceneTracksOf scene_tracks_of(std::shared_ptr<playback::Subtitles> converter,
                              onlinesubs::Service* online,
                              const playback::SidecarNames* sidecars = nullptr);

}  // namespace vc::aiviewing
