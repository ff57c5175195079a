/*
 * Holds a key's text without surrounding blanks, and gives out only its ending or a copy of other
 * text with the key replaced.
 */
#include "ai/keystore/secret.h"

#include "base/text.h"

namespace vc::ai {

Secret::Secret(std::string_view text) : text_(trim(text)) {}

std::string Secret::last4() const {
  if (text_.size() < 12) return {};
  return text_.substr(text_.size() - 4);
}

std::string Secret::scrub(std::string_view text) const {
  std::string out(text);
  // An empty key matches everywhere, so the loop below would insert without end.
  if (text_.empty()) return out;
  constexpr std::string_view kRedacted = "redacted";
  // The search goes on after the inserted word, so a key that is part of "redacted" can't match it
  // again.
  for (size_t at = out.find(text_); at != std::string::npos;
       at = out.find(text_, at + kRedacted.size()))
    out.replace(at, text_.size(), kRedacted);
  return out;
}

}  // namespace vc::ai
