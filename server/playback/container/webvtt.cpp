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

namespace {

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether the text at `at` (a '<') opens a cue tag WebVTT knows: a class,
// italics, bold, underline, ruby, voice or language span, its end, or a
// timestamp, closed on the line.
bool opens_tag(std::string_view line, size_t at) {
  size_t close = line.find('>', at);
  if (close == std::string_view::npos) return false;
  std::string_view inner = line.substr(at + 1, close - at - 1);
  if (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
  if (!inner.empty() && is_digit(inner.front())) return parse_vtt_time(inner).has_value();
  size_t n = 0;
  while (n < inner.size() && is_letter(inner[n])) ++n;
  std::string_view name = inner.substr(0, n);
  if (n < inner.size() && inner[n] != '.' && inner[n] != ' ') return false;
  for (std::string_view known : {"c", "i", "b", "u", "ruby", "rt", "v", "lang"})
    if (name == known) return true;
  return false;
}

// Whether the text at `at` (a '&') starts a character reference.
bool opens_reference(std::string_view line, size_t at) {
  size_t n = at + 1;
  while (n < line.size() && (is_letter(line[n]) || is_digit(line[n]) || line[n] == '#')) ++n;
  return n > at + 1 && n < line.size() && line[n] == ';';
}

bool drawing_command(std::string_view w) {
  return w.size() == 1 && std::string_view("mnlbspc").find(w[0]) != std::string_view::npos;
}

// How many leading characters of `w` a drawing's coordinate takes ("-12.5").
size_t coordinate_length(std::string_view w) {
  size_t n = 0;
  if (n < w.size() && w[n] == '-') ++n;
  size_t digits = 0;
  while (n < w.size() && (is_digit(w[n]) || w[n] == '.')) {
    digits += is_digit(w[n]) ? 1 : 0;
    ++n;
  }
  return digits > 0 ? n : 0;
}

bool coordinate(std::string_view w) {
  return !w.empty() && coordinate_length(w) == w.size();
}

// A line of an ASS vector drawing ("m 0 0 l 100 0 100 100"), which a
// converter that does not draw leaves as text.
bool drawing_line(std::string_view line) {
  auto words = fields_of(line);
  if (words.size() < 3 || words[0] != "m") return false;
  for (std::string_view w : words)
    if (!drawing_command(w) && !coordinate(w)) return false;
  return true;
}

// The line with the drawings a converter left inside its text taken out
// ("Text before m 0 0 l 10 0 10 10 text after" keeps "Text before text
// after"). A drawing there starts with its move, "m x y", and goes on with
// at least one more command, so words that merely begin with "m" stay. The
// converter drops the tag that ends a drawing, so text written straight
// after it sticks to its last coordinate ("10Next"): that word keeps its
// letters.
std::string without_drawings(std::string_view line) {
  std::string out;
  size_t pos = 0;  // the start of what is not yet copied to out
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    auto word_at = [&](size_t at) {
      size_t end = line.find(' ', at);
      return line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    };
    if (i >= line.size()) break;
    const size_t start = i;
    std::string_view w = word_at(i);
    if (w != "m") {
      i += w.size();
      continue;
    }
    // Walk the words a drawing could hold.
    size_t at = start;
    size_t coordinates_after_move = 0;
    bool later_command = false;
    bool moved = false;
    size_t end = start;  // one past the drawing's last character
    while (at < line.size()) {
      std::string_view d = word_at(at);
      if (d.empty()) {
        ++at;
        continue;
      }
      if (drawing_command(d)) {
        if (moved) later_command = true;
        moved = true;
      } else if (coordinate(d)) {
        if (!later_command) ++coordinates_after_move;
      } else {
        // Text stuck to the drawing's last coordinate ends it.
        if (const size_t n = coordinate_length(d); n > 0 && later_command && is_letter(d[n]))
          end = at + n;
        break;
      }
      at += d.size();
      end = at;
    }
    if (coordinates_after_move < 2 || !later_command) {
      i = start + 1;
      continue;
    }
    std::string_view before = trim(line.substr(pos, start - pos));
    if (!out.empty() && !before.empty()) out += ' ';
    out += before;
    pos = end;
    i = end;
  }
  if (pos == 0) return std::string(line);
  std::string_view rest = trim(line.substr(pos));
  if (!out.empty() && !rest.empty()) out += ' ';
  out += rest;
  return out;
}

}  // namespace

std::string vtt_cue_text(std::string_view raw) {
  std::string out;
  for (const auto& whole : split(std::string(raw), '\n')) {
    if (drawing_line(whole)) continue;
    const std::string line = without_drawings(whole);
    std::string clean;
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '&' && !opens_reference(line, i))
        clean += "&amp;";
      else if (c == '<' && !opens_tag(line, i))
        clean += "&lt;";
      else if (c == '>' && i >= 2 && line[i - 1] == '-' && line[i - 2] == '-')
        clean += "&gt;";  // "-->" ends a cue's timing, never its text
      else
        clean += c;
    }
    if (trim(clean).empty()) continue;
    if (!out.empty()) out += '\n';
    out += clean;
  }
  return out;
}

std::string clean_vtt(std::string_view text) {
  std::string out = "WEBVTT\n\n";
  for (const VttCue& c : parse_vtt(text)) append_vtt_cue(out, c, c.start, c.end);
  return out;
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
    std::string raw;
    for (size_t i = timing + 1; i < lines.size(); ++i) {
      if (i > timing + 1) raw += '\n';
      raw += lines[i];
    }
    cue.text = vtt_cue_text(raw);
    // A cue whose whole text was a drawing shows nothing.
    if (cue.text.empty() && !raw.empty()) continue;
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
