#include "playback/container/webvtt.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace vc::playback {

namespace {

bool is_space_ascii(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string normalise_line_ends(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::vector<std::string_view> fields_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space_ascii(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_space_ascii(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<int64_t> whole_number(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int64_t> parse_vtt_time(std::string_view text) {
  auto parts = split(text, ':');
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  int64_t running = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto v = whole_number(parts[i]);
    if (!v) return std::nullopt;
    running = running * 60 + *v;
  }
  const std::string& last = parts.back();
  double seconds = 0;
  auto [p, ec] =
      std::from_chars(last.data(), last.data() + last.size(), seconds, std::chars_format::fixed);
  if (last.empty() || ec != std::errc() || p != last.data() + last.size() || seconds < 0 ||
      last[0] == '-' || last[0] == '+') {
    return std::nullopt;
  }
  return static_cast<int64_t>(
      std::floor(1e6 * (static_cast<double>(running) * 60 + seconds) + 0.5));
}

std::string format_vtt_time(int64_t us) {
  int64_t h = us / 3'600'000'000;
  int64_t m = us / 60'000'000 - h * 60;
  int64_t s = us / 1'000'000 - (us / 60'000'000) * 60;
  int64_t ms = us / 1000 - (us / 1'000'000) * 1000;
  return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", h, m, s, ms);
}

std::vector<VttCue> parse_vtt(std::string_view input) {
  std::string text = normalise_line_ends(input);
  std::vector<VttCue> cues;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t cut = text.find("\n\n", pos);
    std::string_view block = std::string_view(text).substr(
        pos, cut == std::string::npos ? std::string::npos : cut - pos);
    pos = cut == std::string::npos ? text.size() + 1 : cut + 2;
    while (!block.empty() && block.front() == '\n') block.remove_prefix(1);
    while (!block.empty() && block.back() == '\n') block.remove_suffix(1);
    if (block.empty()) continue;
    auto lines = split(block, '\n');
    size_t timing = 0;
    while (timing < lines.size() && lines[timing].find("-->") == std::string::npos) ++timing;
    if (timing >= lines.size() || timing > 1) continue;
    std::string_view line = lines[timing];
    size_t arrow = line.find("-->");
    auto start = parse_vtt_time(trim(line.substr(0, arrow)));
    auto fields = fields_of(line.substr(arrow + 3));
    if (fields.empty()) continue;
    auto end = parse_vtt_time(fields[0]);
    if (!start || !end || *start >= *end) continue;
    VttCue cue{.start = *start, .end = *end};
    for (size_t i = 1; i < fields.size(); ++i) {
      if (i > 1) cue.settings += ' ';
      cue.settings += fields[i];
    }
    for (size_t i = timing + 1; i < lines.size(); ++i) {
      if (i > timing + 1) cue.text += '\n';
      cue.text += lines[i];
    }
    cues.push_back(std::move(cue));
  }
  return cues;
}

std::string vtt_segment(const std::vector<VttCue>& cues, int64_t from, int64_t to) {
  std::string out = fmt::format("WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:{},LOCAL:00:00:00.000\n\n", 900000);
  for (const auto& c : cues) {
    if (!(from < c.end && c.start < to)) continue;
    append_vtt_cue(out, c, c.start, c.end);
  }
  return out;
}

void append_vtt_cue(std::string& out, const VttCue& cue, int64_t start, int64_t end) {
  out += format_vtt_time(start);
  out += " --> ";
  out += format_vtt_time(end);
  if (!cue.settings.empty()) {
    out += ' ';
    out += cue.settings;
  }
  out += '\n';
  out += cue.text;
  out += "\n\n";
}

}  // namespace vc::playback
