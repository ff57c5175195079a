// The pieces and runs of the run source, shared by the file that makes them
// (vod.cpp: placement, runs, suspension, sound joins), the file that serves
// them (vod_serving.cpp: chains, layouts, bodies, playlists), the launch
// both kinds of run share (run_launch.cpp) and the sound runs
// (sound_runs.cpp).
#pragma once

#include <fmt/format.h>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ffexec/ffexec.h"
#include "playback/container/fmp4.h"
#include "playback/container/sound_joins.h"
#include "playback/packaging/sound_index.h"
#include "playback/sessions/session.h"
#include "playback/vod/run_source.h"

namespace vc::playback {

struct RunSource::Piece {
  int64_t start = 0;
  int64_t end = 0;
  std::string file;
  std::shared_ptr<Run> run;
  int pins = 0;
  bool dropped = false;
  int64_t size = 0;
  std::optional<PieceSound> snd;  // its sound at both ends, once snd_read
  bool snd_read = false;
  // How its sound joins the piece before it: set when it is placed, never
  // changed after, so a layout may read it without mu_.
  std::shared_ptr<const PieceJoin> join;
};

// An FFmpeg run of a VOD state: a picture run of the run source, or a
// sound run of the packaged play when sound is set.
struct VodRun {
  int64_t n = 0;
  int64_t seg = 0;
  int64_t from = 0;
  int tries = 0;
  int64_t start_us = 0;
  std::shared_ptr<CancelSource> cancel;
  DoneSignal done;
  std::optional<Error> exit_err;  // written before done closes
  bool stopped = false;           // written before done closes
  std::unique_ptr<ffexec::Cmd> cmd;
  std::shared_ptr<io::Writer> progress;  // the session's progress while the run is current
  std::mutex playlist_mu;
  std::optional<Error> err;
  std::optional<Fmp4Init> init;
  int64_t listed = 0;
  int64_t reached = 0;
  int64_t next = 0;
  int64_t audio_from = 0;
  bool ragged = false;
  bool trimmed = false;
  bool paused = false;
  bool full = false;
  std::optional<RunTail> last;  // sound of its latest discarded duplicate
  int64_t pl_offset = 0;        // guarded by playlist_mu
  std::string pl_last;          // guarded by playlist_mu
  // Set for a sound run (converted sound only, files "s<N>…"), from its
  // start.
  std::unique_ptr<SoundIndex> sound;
};

// The start of a run's file names: "r<N>" for a run, "s<N>" for a sound run.
inline std::string run_name(const VodRun& run) {
  return fmt::format("{}{}", run.sound ? "s" : "r", run.n);
}

int64_t us_of(Duration d);

// How far runs go ahead of the viewer before they pause, and how near the
// viewer comes before they go on, unless the settings say.
inline constexpr Duration kDefaultAhead = std::chrono::seconds(90);
inline constexpr Duration kDefaultResume = std::chrono::seconds(45);

// The number of a run's piece name ("r3-00012.m4s" for prefix "r3-" gives
// 12); nothing for any other name, so a playlist line can never point the
// server at a file outside the run's own pieces.
std::optional<int64_t> piece_number(std::string_view name, std::string_view prefix);

// The names in a folder; none when it cannot be read.
std::vector<std::string> dir_names(const std::string& dir);

}  // namespace vc::playback
