// The ffmpeg arguments of a live output (the tuner's MPEG-TS on standard
// input, a sliding HLS window of 30 two-second segments in a folder) and the
// small readers of what ffmpeg publishes there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "livetv/live_plan.h"

namespace vc::livetv {

inline constexpr size_t kMaxLivePlaylist = 65'536;
// A conversion without a height cap keeps the source's height; without a
// rate it gets this one (kbit/s).
inline constexpr int64_t kUncappedKbps = 8000;

// The whole argument list (without the program) for a plan: the video form
// for mode "video", else the copy form. The encoder, device, height cap and
// video rate (kbit/s) matter only to the video form; a cap or rate of 0
// means none.
std::vector<std::string> hls_args_for_plan(std::string_view dir, std::string_view encoder,
                                           int64_t height_cap, int64_t video_kbps,
                                           std::optional<int64_t> device, const LivePlan& plan);
std::vector<std::string> hls_video_args(std::string_view dir, std::string_view encoder,
                                        int64_t height_cap, int64_t video_kbps,
                                        std::optional<int64_t> device, const LivePlan& plan);
// The video filter chain of the video form.
std::string live_video_filter(std::string_view encoder, int64_t height_cap,
                              std::optional<int64_t> device, const LivePlan& plan);
std::vector<std::string> live_audio_args(int64_t video_kbps, const LivePlan& plan);
void append_hls_output(std::vector<std::string>& args, std::string_view dir,
                       std::string_view segment_format);

// Whether a fresh playlist holds at least 6 s of whole segments.
bool live_startup_ready(std::string_view playlist);
// The announced target duration in ms (1 to 60 s), else 0.
int64_t live_target_duration_ms(std::string_view playlist);
// Moves dir/name aside to name + ".snapshot", reads it (at most 64 KiB) and
// deletes the snapshot on every way out. A playlist not published again
// since the last take fails the rename.
Result<std::string> take_named_playlist(const std::string& dir, std::string_view name);

}  // namespace vc::livetv
