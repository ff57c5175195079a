// Reads FFmpeg's packet listing ("-f framecrc -") as it is written and
// hands each packet's time on, so a long conversion can tell it is still
// reading and a window cut can tell it has read far enough.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/io.h"

namespace vc::playback {

// One packet line: its stream's label, its decode and presentation times in
// µs, each when FFmpeg wrote one, and whether it is a keyframe (FFmpeg
// writes the flags of any other packet).
struct FramePacket {
  std::string_view stream;
  std::optional<int64_t> dts_us, pts_us;
  bool key = true;
  // Its presentation time, else its decode time (a packet has one).
  int64_t time_us() const { return pts_us ? *pts_us : *dts_us; }
};

class FrameTimes final : public io::Writer {
 public:
  // Called with each packet's time in µs (its presentation time, else its
  // decode time), on the writing thread.
  explicit FrameTimes(std::function<void(int64_t)> packet)
      : packet_([packet = std::move(packet)](const FramePacket& p) { packet(p.time_us()); }) {}
  // Called with each packet whole, on the writing thread.
  explicit FrameTimes(std::function<void(const FramePacket&)> packet)
      : packet_(std::move(packet)) {}
  // Takes every byte; never fails. An unfinished line longer than 4096
  // bytes is dropped.
  Status write(std::string_view data) override;

  static constexpr size_t kMaxPartial = 4096;

 private:
  void line(std::string_view text);
  std::function<void(const FramePacket&)> packet_;
  std::string partial_;
  std::map<std::string, std::pair<int64_t, int64_t>, std::less<>> tb_;  // label → num/den
};

}  // namespace vc::playback
