// The whole FFmpeg command line of one session run (event runs, VOD video
// and sound runs, the init-segment run), from a Spec and the transcoder
// capabilities, and the quoting of file paths inside filter arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hwdevice/hwcaps.h"
#include "playback/commands/spec.h"

namespace vc::playback {

// An event session's init segment, as served, and the name each of its runs
// has FFmpeg write it under: FFmpeg empties its init file when a run starts
// and fills it once the run's first segment is cut, so it takes the served
// name only once it is whole.
inline constexpr std::string_view kEventInit = "init.mp4";
inline constexpr std::string_view kEventInitWriting = "init.mp4.part";
// How far an event run's times lie past the file's own: more than the lead
// of any run's first packet before the file's 0.
inline constexpr int64_t kEventClockUs = 10'000'000;

// The argument list without the program path. `out_dir` is the session's
// directory; `current` stands in when the spec carries no capability
// snapshot. Library files are opened with the file protocol only.
std::vector<std::string> args(std::string_view out_dir, const Spec& spec,
                              const hwdevice::Capabilities& current);

// Decodes the first picture of a library file and nothing else: whether
// FFmpeg can read the file's video at all.
std::vector<std::string> first_picture_args(std::string_view path);
// Lists, in FFmpeg's packet listing on standard output, the first video
// packet an input seek to start_ms reads, on the file's clock from its
// start: where a run of copied video seeking there begins. With the sound
// stream a run maps too (FFmpeg counts the file's start from the earliest
// first packet of the streams mapped), the picture's time is the run's.
std::vector<std::string> seek_landing_args(std::string_view path, int64_t start_ms,
                                           std::optional<int64_t> audio_index = std::nullopt);
// Lists, as that listing, the first `pictures` video packets a stream copy
// from the keyframe at keyframe_us keeps (or from another keyframe, when
// the one after lies less than 0.3 s after it), on the file's clock from
// its start, in decode order: an open GOP's leading pictures, decoded
// after the keyframe, show before it.
std::vector<std::string> pictures_from_keyframe_args(std::string_view path, int64_t keyframe_us,
                                                     int pictures);
// Lists, as that listing, the first picture a converted run from the
// file's start shows, decoded and at its own time, with the sound stream
// mapped as the run maps it: the first picture an edit list shows, not a
// keyframe it hides before it.
std::vector<std::string> first_shown_picture_args(std::string_view path, int64_t audio_index);
// What FFmpeg lists, as its packet listing on standard output, of a
// transport stream on standard input read as a growing run reads it: the
// first video packet a run of copied video keeps, on the stream's own clock;
// every video packet it would keep, on that clock; the first one (stream 0)
// with the sound at audio_index before it, from the input's start as a run
// mapping that sound reckons it; every picture and sound packet until
// the input ends, on the stream's own clock; or every picture a decoder
// makes, in the order they show, on that clock and its time base.
enum class GrowingListing { Picture, EveryPicture, PictureFromInputStart, Everything, Decoded };
std::vector<std::string> growing_landing_args(GrowingListing listing, int audio_index = -1);
// Decodes one made-up picture: whether FFmpeg decodes anything at all.
std::vector<std::string> working_ffmpeg_args();

// A path quoted for a filter argument ("subtitles=<this>").
std::string escape_filter_path(std::string_view path);

}  // namespace vc::playback
