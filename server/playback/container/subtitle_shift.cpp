/*
 * Moves the cues of a text subtitle by a fixed time, in one of two ways. WebVTT is parsed into
 * cues and written anew, while ASS is walked line by line and only the start and end of its
 * dialogue lines are replaced. Both subtract the shift, drop a cue whose end is then not above
 * zero and clamp its start to zero.
 */
#include "playback/container/subtitle_shift.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/text.h"
#include "playback/container/webvtt.h"

namespace vc::playback {
namespace {

std::string shift_vtt(std::string_view text, int64_t shift_ms) {
  // Cue times are in microseconds.
  const int64_t shift_us = shift_ms * 1000;
  std::string out = "WEBVTT\n\n";
  for (const VttCue& c : parse_vtt(text)) {
    if (c.end - shift_us <= 0) continue;
    append_vtt_cue(out, c, std::max<int64_t>(0, c.start - shift_us), c.end - shift_us);
  }
  return out;
}

// One "Dialogue:" line (its line end included) moved by shift_cs, or none
// when it ends by then; a line whose times do not read stays as it is.
std::optional<std::string> shift_dialogue(std::string_view line, int64_t shift_cs) {
  constexpr std::string_view kDialogue = "Dialogue:";
  std::string_view rest = line.substr(kDialogue.size());
  std::string_view parts[4];
  // Only the first three commas split, so commas in the spoken text, and the line end, stay in
  // parts[3].
  for (int i = 0; i < 3; ++i) {
    auto comma = rest.find(',');
    if (comma == std::string_view::npos) return std::string(line);
    parts[i] = rest.substr(0, comma);
    rest.remove_prefix(comma + 1);
  }
  parts[3] = rest;
  auto start = parse_ass_time(parts[1]);
  auto end = parse_ass_time(parts[2]);
  if (!start || !end) return std::string(line);
  if (*end - shift_cs <= 0) return std::nullopt;
  return fmt::format("{}{},{},{},{}", kDialogue, parts[0],
                     format_ass_time(std::max<int64_t>(0, *start - shift_cs)),
                     format_ass_time(*end - shift_cs), parts[3]);
}

std::string shift_ass(std::string_view text, int64_t shift_ms) {
  // Division truncates toward zero: 1234 ms becomes 123 cs and -1234 ms becomes -123.
  const int64_t shift_cs = shift_ms / 10;
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    if (!line.starts_with("Dialogue:")) {
      out += line;
      continue;
    }
    if (auto moved = shift_dialogue(line, shift_cs)) out += *moved;
  }
  return out;
}

}  // namespace

std::optional<int64_t> parse_ass_time(std::string_view text) {
  const std::vector<std::string> parts = split(trim(text), ':');
  if (parts.size() != 3) return std::nullopt;
  auto h = parse_int(parts[0]);
  auto m = parse_int(parts[1]);
  auto s = parse_double(parts[2]);
  if (!h || !m || !s) return std::nullopt;
  // Minutes are not limited to 59: "0:75:00.00" gives 450000, which format_ass_time writes as
  // "1:15:00.00".
  return *h * 360000 + *m * 6000 + static_cast<int64_t>(std::floor(*s * 100 + 0.5));
}

std::string format_ass_time(int64_t cs) {
  // Needs a value of zero or more, since remainders of a negative one are negative; shift_dialogue
  // clamps or drops before calling.
  return fmt::format("{}:{:02}:{:02}.{:02}", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
}

std::string shift_subtitle(std::string_view text, std::string_view format, int64_t shift_ms) {
  // Has to come first: shift_vtt would rebuild the text even for a zero shift and lose its notes.
  if (shift_ms == 0) return std::string(text);
  if (format == "ass") return shift_ass(text, shift_ms);
  return shift_vtt(text, shift_ms);
}

}  // namespace vc::playback
