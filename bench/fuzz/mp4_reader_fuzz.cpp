// libFuzzer target of the MP4 sample-table reader: the movie walk and every
// table, the open checks and the fragments of every keyframe, over bytes
// held in memory. Built and run by bench/fuzz_readers.sh.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/io.h"
#include "playback/container/mp4_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vc::playback;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vc::io::BytesReaderAt src(bytes);
  auto tables = read_mp4(src, static_cast<int64_t>(size));
  if (!tables) return 0;
  // The codecs and the sound stream the file itself names, so the open
  // checks past the codec test are reached.
  std::string_view video, audio;
  int stream = -1;
  for (const auto& t : *tables) {
    if (video.empty() && t.handler == "vide") video = sample_entry_codec(t.entry);
    if (stream < 0 && t.handler == "soun") {
      stream = t.stream;
      audio = sample_entry_codec(t.entry);
    }
  }
  for (int s : {stream, -1}) {
    auto r = Mp4Reader::read(src, static_cast<int64_t>(size), s, video, s < 0 ? "" : audio);
    if (!r) continue;
    int n = static_cast<int>((*r)->keyframes().size());
    for (int k = 0; k < n; ++k)
      (void)(*r)->fragments(k, k + 1);  // errors are findings only when they crash
    (void)(*r)->fragments(0, n);
  }
  return 0;
}
