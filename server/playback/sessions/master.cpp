/*
 * Builds the text of a one-variant HLS master playlist and the codec texts it declares.
 * OneVariant::playlist() appends its lines in order: header, rendition lines, the stream line with
 * its attributes, then the media URI. Rendition lines and the codecs list take their variable text
 * through hls_quoted(), while the media URI is written as it stands. The codec helpers are pure
 * string functions that hand back their input when it does not have the shape they need.
 */
#include "playback/sessions/master.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "base/text.h"
#include "playback/decision/language.h"

namespace vc::playback {

std::string hls_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text)
    if (c != '"' && c != '\r' && c != '\n') out += c;
  out += '"';
  return out;
}

std::string declared_audio_line(std::string_view group, std::string_view language) {
  return fmt::format(
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID={},NAME=\"Main\",LANGUAGE={},DEFAULT=YES,AUTOSELECT=YES\n",
      hls_quoted(group), hls_quoted(language.empty() ? "und" : language));
}

std::string cc1_rendition(std::string_view language) {
  std::string_view name = language_name(language);
  if (name.empty()) name = "Captions";
  std::string lang;
  // An unknown tag still gets its LANGUAGE: "xx" gives NAME="Captions",LANGUAGE="xx", while "und"
  // or an empty tag gives the name alone.
  if (!language.empty() && language != "und") lang = ",LANGUAGE=" + hls_quoted(language);
  return fmt::format(
      "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID={},NAME={}{},DEFAULT=NO,AUTOSELECT=YES,"
      "INSTREAM-ID=\"CC1\"\n",
      hls_quoted("cc"), hls_quoted(name), lang);
}

namespace {

// The codec family of a codec text: its sample entry's name.
std::string_view codec_family(std::string_view c) {
  // Without a dot, find() returns npos and substr() takes the whole text as the entry.
  std::string_view entry = c.substr(0, c.find('.'));
  if (entry == "avc1" || entry == "avc3") return "avc";
  if (entry == "hvc1" || entry == "hev1") return "hevc";
  return entry;
}

// The profile, constraint and level bytes of an "avc1.PPCCLL" text.
std::optional<std::array<unsigned, 3>> avc_bytes(std::string_view c) {
  // Eleven characters are the five of "avc1." and six hex digits.
  if (c.size() != 11 || !(c.starts_with("avc1.") || c.starts_with("avc3."))) return std::nullopt;
  std::array<unsigned, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    const char* at = c.data() + 5 + 2 * i;
    // from_chars stops at the first character that is no hex digit, so the end pointer is checked
    // too: "6z" would otherwise pass as 6.
    auto [p, ec] = std::from_chars(at, at + 2, out[i], 16);
    if (ec != std::errc() || p != at + 2) return std::nullopt;
  }
  return out;
}

}  // namespace

std::string covering_avc(std::string_view a, std::string_view b) {
  const auto x = avc_bytes(a), y = avc_bytes(b);
  if (!x || !y) return std::string(a);
  // For avc1.64001E and avc1.4D4028: max(64, 4D) = 64, 00 & 40 = 00, max(1E, 28) = 28, so
  // avc1.640028. The sample entry name is taken from a.
  return fmt::format("{}.{:02X}{:02X}{:02X}", a.substr(0, 4), std::max((*x)[0], (*y)[0]),
                     (*x)[1] & (*y)[1], std::max((*x)[2], (*y)[2]));
}

std::string with_stream_video(std::string_view codecs, std::string_view stream_video) {
  if (stream_video.empty()) return std::string(codecs);
  std::string out;
  for (const auto& c : split(std::string(codecs), ',')) {
    if (!out.empty()) out += ',';
    // Entries of other families keep their place and text; when no entry matches, stream_video is
    // not added.
    out += codec_family(c) == codec_family(stream_video) ? std::string(stream_video) : c;
  }
  return out;
}

std::string OneVariant::playlist() const {
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n";
  // The group names "audio" and "cc" of these lines must stay equal to the AUDIO and
  // CLOSED-CAPTIONS attributes below, which refer to them.
  if (audio) out += declared_audio_line("audio", audio_language);
  if (cc1) out += cc1_rendition(captions_language);
  out += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={}", bandwidth < 1 ? 1 : bandwidth);
  if (!codecs.empty()) out += ",CODECS=" + hls_quoted(codecs);
  if (width > 0 && height > 0) out += fmt::format(",RESOLUTION={}x{}", width, height);
  if (audio) out += ",AUDIO=\"audio\"";
  if (cc1)
    out += ",CLOSED-CAPTIONS=\"cc\"";
  else if (no_closed_captions)
    out += ",CLOSED-CAPTIONS=NONE";
  // HLS takes the line right after EXT-X-STREAM-INF as the variant's URI, so nothing may come
  // between them.
  out += "\n" + media + "\n";
  return out;
}

}  // namespace vc::playback
