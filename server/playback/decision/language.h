// Language tags: BCP 47 reading with canonicalisation ("eng" and "ger" read
// as "en" and "de"), the loose comparison audio choice uses, the
// script-aware one subtitles use, and the codes HLS playlists carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vc::playback {

struct LanguageTag {
  std::string language;  // canonical, "en"
  std::string script;    // as written, empty when none
  std::string region;    // as written, empty when none
  std::string tag;       // the canonical written form, "pt-BR"
  bool operator==(const LanguageTag&) const = default;
};

// None for text that does not parse, for "und" and for the empty text.
std::optional<LanguageTag> parse_language(std::string_view text);

// 2 equal tags, 1 same base language (script and region ignored), else 0.
int audio_language_match(std::string_view track, std::string_view wanted);
// As above, but a wanted script or region makes scripts count, each side's
// taken as written or as the likeliest for its language and region, so a
// wanted zh-Hant matches zh-TW and not zh.
int language_match(std::string_view track, std::string_view wanted);

// A stream's language code as a two-letter code: two letters as they are,
// three-letter ISO 639-2 codes through the table, else empty.
std::string bcp47(std::string_view code);
// For HLS: bcp47 of two or three letters, else the code itself; "und" for
// anything that is not two or three letters.
std::string audio_language(std::string_view code);
// The English name of a rendition's language ("en" is "English"), empty
// when the table lacks it.
std::string_view language_name(std::string_view code);

}  // namespace vc::playback
