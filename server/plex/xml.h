// A small XML reader for the replies Plex may write as XML: elements with
// their attributes and child elements, text ignored. Documents with a
// DOCTYPE or any entity declaration are refused, so nothing is fetched or
// expanded; the size is the client's reply limit.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vc::plex::xml {

struct Element {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::vector<Element> children;

  // The attribute's text, or nullptr.
  const std::string* attr(std::string_view key) const;
};

// The document's root element.
Result<Element> parse(std::string_view text);

}  // namespace vc::plex::xml
