// Test films made by FFmpeg from lavfi sources, for the tests and
// benchmarks of the readers, the packager and the sessions. No shipped media.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ffexec/ffexec.h"
#include "testing/testing.h"

namespace vc::playback::lavfi {

// Writes path with FFmpeg given args (the output path follows them), made
// once for every test process of a run (testing::made_once).
inline Status make_with_ffmpeg(const std::string& path, const std::vector<std::string>& args) {
  return testing::made_once(
      path, testing::command_key("ffmpeg", args), [&](const std::string& out) {
        std::vector<std::string> a = args;
        a.push_back(out);
        return ffexec::command(Context{}, "ffmpeg", ffexec::ffmpeg_args(a))->run();
      });
}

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
  return make_with_ffmpeg(path, a);
}

}  // namespace vc::playback::lavfi
