// Subtitle tracks for the tests of what the AI viewing features read.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "aiviewing/tracks.h"

namespace vc::aiviewing::testing {

inline SceneTrack track_of(std::string language, bool forced, std::string vtt, bool whole = true,
                           int* reads = nullptr) {
  return {.source = "file",
          .language = std::move(language),
          .forced = forced,
          .read = [vtt = std::move(vtt), whole, reads](const Context&, int64_t,
                                                       int64_t) -> Result<SceneTrack::Read> {
            if (reads) ++*reads;
            if (vtt == "fail") return fail(ErrorKind::Internal, "convert subtitles");
            return SceneTrack::Read{.vtt = vtt, .whole = whole};
          }};
}

// n cues saying "<word> 1" … "<word> n", a second apart.
inline std::string numbered_vtt(int n, std::string_view word) {
  std::string out = "WEBVTT\n\n";
  for (int i = 1; i <= n; ++i)
    out += fmt::format("00:{:02}:{:02}.000 --> 00:{:02}:{:02}.500\n{} {}\n\n", i / 60, i % 60,
                       i / 60, i % 60, word, i);
  return out;
}

}  // namespace vc::aiviewing::testing
