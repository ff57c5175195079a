// The keyframe index of one file, driven by bench/keyframes_bench.sh:
//   vc_keyframe_index <ffprobe> <file> [start µs]
// Asks the store (with no index folder, so nothing is reused) until the
// list is there, and prints "keyframes N" and "index_ms T". With a start
// time the store is asked as a play asks it, with the stored probe's start.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "playback/keyframes/keyframes.h"

int main(int argc, char** argv) {
  using namespace vc;
  if (argc != 3 && argc != 4) {
    fmt::print(stderr, "usage: vc_keyframe_index <ffprobe> <file> [start µs]\n");
    return 2;
  }
  const std::string path = argv[2];
  std::error_code ec;
  const auto size = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  if (ec) {
    fmt::print(stderr, "{}: {}\n", path, ec.message());
    return 1;
  }
  playback::Keyframes store(argv[1], "", log::default_logger());
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    auto list =
        argc == 4 ? store.get_from(Context::background(), path, size, "bench", std::stoll(argv[3]))
                  : store.get(Context::background(), path, size, "bench");
    if (list) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
      fmt::print("keyframes {}\nindex_ms {}\n", (*list)->size(), ms);
      return 0;
    }
    if (!list.error().is(playback::kKeyframeScanInProgress)) {
      fmt::print(stderr, "{}\n", list.error().message());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
