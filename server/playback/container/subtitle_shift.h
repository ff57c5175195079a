// Moving every cue of a text subtitle in time, for players whose clock
// starts later than the media (an event play begun part way in) and for
// people's saved timing offsets. Pure text work: no files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vc::playback {

// Every cue moved earlier by shift_ms (later when negative): cues that end
// at or before the shift are dropped, starts below 0 become 0. A shift of 0
// gives the bytes unchanged. "ass" is shifted in its own time format, line
// by line, leaving every other line (and its line end) as it is; anything
// else is read as WebVTT and written again as cues only. Never fails: text
// without cues gives the WebVTT header alone, or the ASS text unchanged.
std::string shift_subtitle(std::string_view text, std::string_view format, int64_t shift_ms);

// "h:mm:ss.cc" in centiseconds (seconds rounded half up); none unless there
// are exactly three parts that read.
std::optional<int64_t> parse_ass_time(std::string_view text);
// "%d:%02d:%02d.%02d".
std::string format_ass_time(int64_t centiseconds);

}  // namespace vc::playback
