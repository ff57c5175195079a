// Test films made by FFmpeg from lavfi sources, for the tests and
// benchmarks of the readers, the packager and the sessions. No shipped media.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ffexec/ffexec.h"

namespace vc::playback::lavfi {

// Writes path: 160×90 pictures at rate fps and a 440 Hz tone at 48 kHz,
// seconds long, encoded as codec_args say.
inline Status make_film(const std::string& path, int seconds,
                        const std::vector<std::string>& codec_args,
                        const std::string& rate = "24") {
  std::vector<std::string> a{"-y",
                             "-f",
                             "lavfi",
                             "-i",
                             "testsrc2=size=160x90:rate=" + rate,
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=frequency=440:sample_rate=48000",
                             "-t",
                             std::to_string(seconds)};
  a.insert(a.end(), codec_args.begin(), codec_args.end());
  a.push_back(path);
  return ffexec::command(Context{}, "ffmpeg", ffexec::ffmpeg_args(a))->run();
}

}  // namespace vc::playback::lavfi
