// Text put inside XML or HTML: in an element's text or a double-quoted
// attribute, the four characters markup would read are written as entities.
#pragma once

#include <string>
#include <string_view>

namespace vc {

inline std::string markup_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace vc
