// The Unicode steps of name reading, over UTF-8 text. Invalid bytes never
// stop a step: where text is stored (nfc) each becomes U+FFFD, elsewhere it
// passes through unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vc::parser::unicode {

// Canonical composition (NFC). Invalid UTF-8 bytes become U+FFFD first, so
// the result is always valid UTF-8 and survives a JSON round trip.
std::string nfc(std::string_view s);
// Canonical decomposition (NFD), repaired the same way.
std::string nfd(std::string_view s);

// Simple per-character lower and upper case mappings.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

// Only the letters and digits of s (any script), lower-cased.
std::string squash(std::string_view s);

std::string_view trim_space(std::string_view s);
// The words of s between runs of white space.
std::vector<std::string_view> fields(std::string_view s);

}  // namespace vc::parser::unicode
