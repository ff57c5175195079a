/*
 * Turns a language tag into the one a reply is asked in, using ICU to parse it and fill in a
 * likely language, region or script.
 */
#include "aiviewing/language.h"

#include <unicode/locid.h>

#include "base/text.h"

namespace vc::aiviewing {

std::string answer_language(std::string_view tag) {
  const std::string trimmed(trim(tag));
  if (trimmed.empty()) return "en";
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(trimmed, st);
  if (U_FAILURE(st) || loc.isBogus()) return "en";
  st = U_ZERO_ERROR;
  loc.canonicalize(st);
  if (U_FAILURE(st)) return "en";
  std::string lang = loc.getLanguage();
  // A tag without a language goes on if it has a script or region: "und-BR" gets its language from
  // the likely subtags and ends as "pt-BR".
  if (lang == "und" || (lang.empty() && !*loc.getScript() && !*loc.getCountry())) return "en";
  icu::Locale likely = loc;
  st = U_ZERO_ERROR;
  likely.addLikelySubtags(st);
  if (U_FAILURE(st)) likely = loc;
  if (lang.empty()) lang = likely.getLanguage();
  if (lang.empty() || lang == "und") return "en";
  if (lang == "pt") {
    std::string region = loc.getCountry();
    // A region in the tag wins over the likely one, so "pt-AO" gives "pt-PT" while plain "pt"
    // gives "pt-BR".
    if (region.empty()) region = likely.getCountry();
    return region == "BR" ? "pt-BR" : "pt-PT";
  }
  if (lang == "zh") {
    std::string script = loc.getScript();
    if (script.empty()) script = likely.getScript();
    return "zh-" + (script.empty() ? std::string("Zzzz") : script);
  }
  return lang;
}

}  // namespace vc::aiviewing
