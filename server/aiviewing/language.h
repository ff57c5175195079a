// The language an AI viewing feature asks its reply in.
#pragma once

#include <string>
#include <string_view>

namespace vc::aiviewing {

// The language tag to ask a reply in: "en" for an unreadable or
// undetermined tag; Portuguese as pt-BR or pt-PT and Chinese with its
// script (zh-Hans, zh-Hant, zh-Zzzz) by the likely region or script; any
// other language by its code alone (en-GB is "en").
std::string answer_language(std::string_view tag);

}  // namespace vc::aiviewing
