// libFuzzer target of the Matroska frame reader: the head, the open checks,
// the probe and the fragments of every cue, over bytes held in memory.
// Built and run by bench/fuzz_readers.sh.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/io.h"
#include "playback/container/mkv_head.h"
#include "playback/container/mkv_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vc::playback;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vc::io::BytesReaderAt src(bytes);
  auto head = read_matroska_head(src);
  if (!head) return 0;
  // The codecs and the sound stream the file itself names, so the open
  // checks past the codec test are reached.
  std::string_view video, audio;
  int stream = -1, i = 0;
  for (const auto& t : head->track_entries()) {
    if ((t.typ != 1 && t.typ != 2 && t.typ != 17 && t.typ != 33) || t.codec.empty()) continue;
    if (t.typ == 1 && video.empty())
      video = mkv_codec(t.codec);
    else if (t.typ == 2 && stream < 0) {
      stream = i;
      audio = mkv_codec(t.codec);
    }
    ++i;
  }
  MkvOpener opener = [bytes]() -> vc::Result<MkvSource> {
    return MkvSource{std::make_unique<vc::io::BytesReaderAt>(bytes),
                     static_cast<int64_t>(bytes.size())};
  };
  for (int s : {stream, -1}) {
    auto r = MkvReader::read(opener, s, video, s < 0 ? "" : audio);
    if (!r) continue;
    int n = static_cast<int>((*r)->keyframes().size());
    for (int k = 0; k < n; ++k)
      (void)(*r)->fragments(k, k + 1);  // errors are findings only when they crash
    (void)(*r)->fragments(0, n);
  }
  return 0;
}
