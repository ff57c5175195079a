/*
 * Reads language tags through ICU, compares a track's language with a wanted one, and maps stream
 * codes to short codes and English names. The two matchers parse both sides first, so differently
 * written forms of a language compare equal, and they score 2, 1 or 0. The playlist functions
 * don't use ICU: they rest on two fixed tables, with bcp47 giving the keys that language_name
 * looks up. Text that can't be read gives an empty result, a zero score or "und" rather than an
 * error.
 */
#include "playback/decision/language.h"

#include <unicode/locid.h>

#include <algorithm>
#include <map>

#include "base/text.h"

namespace vc::playback {
namespace {

// ISO 639-2 codes (bibliographic and terminology forms) to ISO 639-1.
const std::map<std::string, std::string, std::less<>>& two_letter_codes() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"ara", "ar"}, {"bul", "bg"}, {"cat", "ca"},  {"ces", "cs"}, {"cze", "cs"}, {"chi", "zh"},
      {"zho", "zh"}, {"dan", "da"}, {"deu", "de"},  {"ger", "de"}, {"ell", "el"}, {"gre", "el"},
      {"eng", "en"}, {"est", "et"}, {"fas", "fa"},  {"per", "fa"}, {"fin", "fi"}, {"fra", "fr"},
      {"fre", "fr"}, {"heb", "he"}, {"hin", "hi"},  {"hrv", "hr"}, {"hun", "hu"}, {"ind", "id"},
      {"isl", "is"}, {"ice", "is"}, {"ita", "it"},  {"jpn", "ja"}, {"kor", "ko"}, {"lav", "lv"},
      {"lit", "lt"}, {"may", "ms"}, {"msa", "ms"},  {"nld", "nl"}, {"dut", "nl"}, {"nor", "no"},
      {"nob", "nb"}, {"nno", "nn"}, {"pol", "pl"},  {"por", "pt"}, {"ron", "ro"}, {"rum", "ro"},
      {"rus", "ru"}, {"slk", "sk"}, {"slo", "sk"},  {"slv", "sl"}, {"spa", "es"}, {"srp", "sr"},
      {"swe", "sv"}, {"tam", "ta"}, {"tel", "te"},  {"tha", "th"}, {"tur", "tr"}, {"ukr", "uk"},
      {"urd", "ur"}, {"vie", "vi"}, {"fil", "fil"}, {"tgl", "tl"}, {"ben", "bn"}, {"mal", "ml"},
  };
  return table;
}

// Keyed by the codes that two_letter_codes yields; a language added there needs an entry here too,
// or it has no name.
const std::map<std::string, std::string, std::less<>>& language_names() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"ar", "Arabic"},
      {"bg", "Bulgarian"},
      {"ca", "Catalan"},
      {"cs", "Czech"},
      {"zh", "Chinese"},
      {"da", "Danish"},
      {"de", "German"},
      {"el", "Greek"},
      {"en", "English"},
      {"et", "Estonian"},
      {"fa", "Persian"},
      {"fi", "Finnish"},
      {"fr", "French"},
      {"he", "Hebrew"},
      {"hi", "Hindi"},
      {"hr", "Croatian"},
      {"hu", "Hungarian"},
      {"id", "Indonesian"},
      {"is", "Icelandic"},
      {"it", "Italian"},
      {"ja", "Japanese"},
      {"ko", "Korean"},
      {"lv", "Latvian"},
      {"lt", "Lithuanian"},
      {"ms", "Malay"},
      {"nl", "Dutch"},
      {"no", "Norwegian"},
      {"nb", "Norwegian Bokmål"},
      {"nn", "Norwegian Nynorsk"},
      {"pl", "Polish"},
      {"pt", "Portuguese"},
      {"ro", "Romanian"},
      {"ru", "Russian"},
      {"sk", "Slovak"},
      {"sl", "Slovenian"},
      {"es", "Spanish"},
      {"sr", "Serbian"},
      {"sv", "Swedish"},
      {"ta", "Tamil"},
      {"te", "Telugu"},
      {"th", "Thai"},
      {"tr", "Turkish"},
      {"uk", "Ukrainian"},
      {"ur", "Urdu"},
      {"vi", "Vietnamese"},
      {"fil", "Filipino"},
      {"tl", "Tagalog"},
      {"bn", "Bengali"},
      {"ml", "Malayalam"},
  };
  return table;
}

// Accepts lower case only, so the text must be lower-cased first. Empty text passes, which is why
// audio_language checks the length before it.
bool ascii_letters(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The likeliest script of a tag whose script is not written ("zh-TW" is
// Hant, "zh" Hans).
std::string script_of(const LanguageTag& t) {
  if (!t.script.empty()) return t.script;
  // ICU fills in the missing script from language and region. If that fails the script is empty,
  // so two failures compare as equal scripts.
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale l(t.language.c_str(), t.region.empty() ? nullptr : t.region.c_str());
  l.addLikelySubtags(status);
  return U_SUCCESS(status) ? l.getScript() : "";
}

}  // namespace

std::optional<LanguageTag> parse_language(std::string_view text) {
  std::string trimmed(trim(text));
  if (trimmed.empty()) return std::nullopt;
  // ICU calls do nothing when handed a status that already holds a failure, so each step is
  // checked before the next and starts from a clean status.
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale l = icu::Locale::forLanguageTag(trimmed, status);
  if (U_FAILURE(status) || l.isBogus()) return std::nullopt;
  status = U_ZERO_ERROR;
  // Replaces outdated codes, so that "iw" reads as "he".
  l.canonicalize(status);
  if (U_FAILURE(status)) return std::nullopt;
  LanguageTag tag{.language = l.getLanguage(), .script = l.getScript(), .region = l.getCountry()};
  // Five-to-eight-letter language subtags are well-formed but none is
  // registered, so "English" is no language.
  if (tag.language.empty() || tag.language == "und" || tag.language.size() > 3) return std::nullopt;
  status = U_ZERO_ERROR;
  tag.tag = l.toLanguageTag<std::string>(status);
  if (U_FAILURE(status)) return std::nullopt;
  return tag;
}

// Unreadable text on either side scores 0, so "und" doesn't even match "und".
int audio_language_match(std::string_view track, std::string_view wanted) {
  auto a = parse_language(track);
  auto b = parse_language(wanted);
  if (!a || !b) return 0;
  if (a->tag == b->tag) return 2;
  return a->language == b->language ? 1 : 0;
}

int language_match(std::string_view track, std::string_view wanted) {
  auto a = parse_language(track);
  auto b = parse_language(wanted);
  if (!a || !b) return 0;
  if (a->tag == b->tag) return 2;
  // Only the wanted side triggers the script test. Wanted "zh-Hant" against "zh" compares Hant
  // with Hans and gives 0, while wanted "zh" accepts "zh-Hant" with 1. Equal scripts prove nothing
  // about the language, so "fr" against "en-US" still falls through to the last comparison.
  if ((!b->script.empty() || !b->region.empty()) && script_of(*a) != script_of(*b)) return 0;
  return a->language == b->language ? 1 : 0;
}

std::string bcp47(std::string_view code) {
  std::string c = to_lower_ascii(trim(code));
  // Two characters skip the table, so "EN" gives "en".
  if (c.size() == 2) return c;
  const auto& table = two_letter_codes();
  auto it = table.find(c);
  return it == table.end() ? "" : it->second;
}

std::string audio_language(std::string_view code) {
  std::string c = to_lower_ascii(trim(code));
  // Region tags such as "en-US" are too long and become "und". The letter test also keeps "e1"
  // from passing through bcp47 as a two-character code.
  if (c.size() < 2 || c.size() > 3 || !ascii_letters(c)) return "und";
  std::string two = bcp47(c);
  // A three-letter code that the table lacks is kept, so "chr" stays "chr".
  return two.empty() ? c : two;
}

// The view points into the static table, so it outlives the call. The lookup is exact: "en" is
// found, "eng" and "EN" are not.
std::string_view language_name(std::string_view code) {
  const auto& table = language_names();
  auto it = table.find(code);
  return it == table.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace vc::playback
