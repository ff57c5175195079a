/*
 * Turns the text of a packet listing into callbacks while it is still arriving. write gathers
 * bytes in partial_ and passes each finished line to line, which either stores a stream's time
 * base from a "#tb" line or converts a packet line to microseconds and calls packet_. A packet
 * line whose stream has no stored time base is skipped, so a stream's "#tb" line has to come
 * before its packets.
 */
#include "playback/container/frame_times.h"

#include <charconv>

#include "base/text.h"

namespace vc::playback {
namespace {

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Decimal digits only: FFmpeg writes plain integers, and a sign or a
// blank in the middle means the line is not a packet line.
std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // One leading minus is let through, so times below zero are read; a lone "-" is not a number.
  size_t i = s.front() == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  return parse_int(s);
}

}  // namespace

Status FrameTimes::write(std::string_view data) {
  partial_.append(data);
  size_t from = 0;
  while (true) {
    const size_t nl = partial_.find('\n', from);
    if (nl == std::string::npos) break;
    // The line is a view into partial_, and so is the label in the packet handed on: a callback
    // that keeps the label must copy it before returning.
    line(std::string_view(partial_).substr(from, nl - from));
    from = nl + 1;
  }
  partial_.erase(0, from);
  if (partial_.size() > kMaxPartial) partial_.clear();
  return ok();
}

void FrameTimes::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.starts_with("#tb ")) {
    std::string_view rest = text.substr(4);
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view label = trim_spaces(rest.substr(0, colon));
    const std::string_view frac = trim_spaces(rest.substr(colon + 1));
    const size_t slash = frac.find('/');
    if (slash == std::string_view::npos) return;
    auto num = decimal(trim_spaces(frac.substr(0, slash)));
    auto den = decimal(trim_spaces(frac.substr(slash + 1)));
    if (!num || !den || *num <= 0 || *den <= 0) return;
    tb_[std::string(label)] = {*num, *den};
    return;
  }
  if (text.starts_with('#')) return;
  std::string_view fields[3];
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    const size_t comma = rest.find(',');
    // The third field may end the line, the first two may not: "0, 5" is dropped and "0, 5, 5" is
    // read.
    if (i < 2 && comma == std::string_view::npos) return;
    fields[i] = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  auto tb = tb_.find(trim_spaces(fields[0]));
  if (tb == tb_.end()) return;
  const auto [num, den] = tb->second;
  // 128-bit so a long file's ticks times a million cannot wrap.
  auto us = [&](std::string_view field) -> std::optional<int64_t> {
    auto t = decimal(trim_spaces(field));
    if (!t) return std::nullopt;
    // The division drops the fraction: 51240 ticks at 1/90000 are 569333 µs.
    return static_cast<int64_t>(static_cast<__int128>(*t) * num * 1'000'000 / den);
  };
  FramePacket p{.stream = trim_spaces(fields[0]), .dts_us = us(fields[1]), .pts_us = us(fields[2])};
  if (!p.dts_us && !p.pts_us) return;
  // A line without this field keeps key true. With it bit 0 decides, so F=0x3 is a keyframe and
  // F=0x4 is not.
  if (const size_t f = rest.find("F=0x"); f != std::string_view::npos) {
    std::string_view hex = rest.substr(f + 4);
    hex = hex.substr(0, hex.find_first_of(", "));
    unsigned flags = 0;
    auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), flags, 16);
    p.key = ec == std::errc() && end == hex.data() + hex.size() && (flags & 1u) != 0;
  }
  packet_(p);
}

}  // namespace vc::playback
