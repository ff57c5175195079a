/*
 * Builds, reads back and describes a track of single pictures, each a moof and mdat pair behind
 * one shared init segment. pack_iframes makes the file from encoder output and records the byte
 * range of each pair, while read_iframes recovers the ranges from a finished file; both take the
 * codec text from the init. playlist and bandwidth work from those ranges and from frame_ms, which
 * needs interval_ms to have been set by the caller first.
 */
#include "playback/container/iframes.h"

#include <fmt/format.h>

#include <algorithm>

#include "playback/container/fmp4.h"

namespace vc::playback {
namespace {

Error mp4(std::string_view text) {
  return Error(ErrorKind::Invalid, fmt::format("mp4: {}", text));
}

}  // namespace

int64_t IFrameTrack::frame_ms(size_t i, int64_t duration_ms) const {
  // Only the last picture can differ from the interval. With three pictures 10000 ms apart, a
  // title of 25000 ms leaves 25000 - 20000 = 5000 ms for it; a title of 20000 ms leaves nothing,
  // and it gets the full interval.
  if (i + 1 == frames.size()) {
    const int64_t rest = duration_ms - static_cast<int64_t>(i) * interval_ms;
    if (rest > 0) return rest;
  }
  return interval_ms;
}

int64_t IFrameTrack::bandwidth(int64_t duration_ms) const {
  // The peak segment bit rate of HLS: the highest rate of any run of
  // pictures lasting between half and one and a half target durations, so
  // a last picture of a few milliseconds is no rate of its own.
  if (frames.empty()) return 0;
  int64_t longest = 0;
  int64_t all_bytes = 0;
  int64_t all_ms = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    longest = std::max(longest, frame_ms(i, duration_ms));
    all_bytes += frames[i].size;
    all_ms += frame_ms(i, duration_ms);
  }
  const int64_t target_ms = (longest + 999) / 1000 * 1000;  // the playlist's target duration
  int64_t peak = 0;
  bool any = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    int64_t bytes = 0;
    int64_t ms = 0;
    for (size_t j = i; j < frames.size(); ++j) {
      bytes += frames[j].size;
      ms += frame_ms(j, duration_ms);
      // Both bounds are doubled to stay in integers: for a target of 10000 ms a run counts from
      // 5000 to 15000 ms. Adding pictures only lengthens a run, so the first one that is too long
      // ends the search from i.
      if (2 * ms > 3 * target_ms) break;
      if (2 * ms >= target_ms) {
        // Bytes times 8000 over milliseconds is bits per second: 20000 bytes in 10000 ms give
        // 16000.
        peak = std::max(peak, bytes * 8000 / ms);
        any = true;
      }
    }
  }
  // Pictures too short together for any such run: their whole rate.
  if (!any) peak = all_bytes * 8000 / std::max<int64_t>(1, all_ms);
  return peak;
}

std::string IFrameTrack::playlist(int64_t duration_ms) const {
  int64_t longest = 0;
  for (size_t i = 0; i < frames.size(); ++i) longest = std::max(longest, frame_ms(i, duration_ms));
  std::string out = fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-I-FRAMES-ONLY\n"
      "#EXT-X-MAP:URI=\"iframes.mp4\",BYTERANGE=\"{}@0\"\n",
      frames.empty() ? 0 : (longest + 999) / 1000, init_size);
  for (size_t i = 0; i < frames.size(); ++i) {
    const int64_t ms = frame_ms(i, duration_ms);
    // The remainder is padded to three digits, so 10021 ms reads 10.021 and not 10.21.
    out += fmt::format("#EXTINF:{}.{:03},\n#EXT-X-BYTERANGE:{}@{}\niframes.mp4\n", ms / 1000,
                       ms % 1000, frames[i].size, frames[i].offset);
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

std::string avc_config_codecs(std::string_view init) {
  const size_t p = init.find("avcC");
  // The version byte follows the four letters, then come profile, constraint flags and level, so
  // the text needs eight bytes from p on.
  if (p == std::string_view::npos || p + 8 > init.size()) return "avc1.4D401E";
  auto byte = [&](size_t at) { return static_cast<unsigned>(static_cast<uint8_t>(init[at])); };
  return fmt::format("avc1.{:02X}{:02X}{:02X}", byte(p + 5), byte(p + 6), byte(p + 7));
}

std::optional<std::string> video_config_codecs(std::string_view init) {
  auto byte = [&](size_t at) { return static_cast<unsigned>(static_cast<uint8_t>(init[at])); };
  if (size_t p = init.find("avcC"); p != std::string_view::npos && p + 8 <= init.size())
    return fmt::format("avc1.{:02X}{:02X}{:02X}", byte(p + 5), byte(p + 6), byte(p + 7));
  // hvcC: version, then profile space (2 bits), tier (1) and profile (5),
  // 32 compatibility flags, 48 constraint flags and the level.
  size_t p = init.find("hvcC");
  // The level is the last byte used, at c + 12, hence 13 bytes after the name. There is no default
  // text here: the caller gets nothing.
  if (p == std::string_view::npos || p + 4 + 13 > init.size()) return std::nullopt;
  const size_t c = p + 4;
  // One byte holds three values: 0x22 is profile space 0, high tier and profile 2.
  const unsigned first = byte(c + 1);
  const unsigned space = first >> 6;
  const bool high_tier = (first >> 5) & 1;
  const unsigned profile = first & 31;
  uint32_t compat = 0;
  for (int i = 0; i < 4; ++i) compat = compat << 8 | byte(c + 2 + i);
  uint32_t reversed = 0;
  // The codec text gives the compatibility flags in reverse bit order: 0x60000000 turns into 6.
  for (int i = 0; i < 32; ++i)
    if (compat >> i & 1) reversed |= uint32_t{1} << (31 - i);
  std::string entry =
      init.find("hev1") != std::string_view::npos && init.find("hvc1") == std::string_view::npos
          ? "hev1"
          : "hvc1";
  std::string out =
      fmt::format("{}.{}{}.{:X}.{}{}", entry,
                  space == 0 ? "" : std::string(1, static_cast<char>('A' + space - 1)), profile,
                  reversed, high_tier ? 'H' : 'L', byte(c + 12));
  // The constraint bytes, trailing zero bytes left out.
  int last = 5;
  while (last >= 0 && byte(c + 6 + last) == 0) --last;
  // With constraint bytes 90 00 00 00 00 00 last is 0 and ".90" is added; when all six are zero
  // last is -1 and nothing is.
  for (int i = 0; i <= last; ++i) out += fmt::format(".{:02X}", byte(c + 6 + i));
  return out;
}

Result<PackedIFrames> pack_iframes(std::string& output) {
  const auto top = TRY(mp4_boxes(output, 0, static_cast<int64_t>(output.size())));
  size_t first = top.size();
  for (size_t i = 0; i < top.size(); ++i) {
    if (top[i].typ == "moof") {
      first = i;
      break;
    }
  }
  // With no moof there are no pictures, and with a moof at index 0 there is nothing before it to
  // serve as the init.
  if (first == top.size() || first == 0) return fail(mp4("no init segment and fragments"));
  const Fmp4Init init = TRY(parse_init(std::string_view(output).substr(0, top[first].start)));
  if (init.video == 0) return fail(mp4("no video track"));

  PackedIFrames out;
  out.bytes = init.served;
  for (size_t i = first; i < top.size(); ++i) {
    if (top[i].typ != "moof") continue;
    if (i + 1 >= top.size() || top[i + 1].typ != "mdat") return fail(mp4("fragment without mdat"));
    const Mp4Box& moof = top[i];
    const Mp4Box& mdat = top[i + 1];
    std::string patched = output.substr(moof.start, moof.end - moof.start);
    TRY(patch_moof(patched, init));
    // As many bytes are replaced as are put in, so output keeps its length and the positions in
    // top still hold for the fragments to come.
    output.replace(moof.start, patched.size(), patched);
    // The size of out.bytes is this fragment's offset only until the append below, so the range
    // has to be recorded first.
    out.track.frames.push_back({static_cast<int64_t>(out.bytes.size()), mdat.end - moof.start});
    out.bytes.append(output, moof.start, mdat.end - moof.start);
  }
  out.track.init_size = static_cast<int64_t>(init.served.size());
  out.track.codecs = avc_config_codecs(init.served);
  return out;
}

Result<IFrameTrack> read_iframes(std::string_view file) {
  const auto top = TRY(mp4_boxes(file, 0, static_cast<int64_t>(file.size())));
  IFrameTrack t;
  bool any = false;
  for (size_t i = 0; i < top.size(); ++i) {
    if (top[i].typ != "moof") continue;
    if (i + 1 >= top.size() || top[i + 1].typ != "mdat") return fail(mp4("fragment without mdat"));
    // Whatever lies before the first moof counts as the init.
    if (!any) t.init_size = top[i].start;
    any = true;
    t.frames.push_back({top[i].start, top[i + 1].end - top[i].start});
  }
  if (!any || t.init_size == 0) return fail(mp4("not an I-frame track"));
  t.codecs = avc_config_codecs(file.substr(0, static_cast<size_t>(t.init_size)));
  return t;
}

}  // namespace vc::playback
