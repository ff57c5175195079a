// A key's secret text in a type of its own, so it is never mixed up with
// other text: it has no stream operator, no JSON codec and no log field,
// and the only ways to see it are value() (for the one request header that
// carries it) and last4.
#pragma once

#include <string>
#include <string_view>

namespace vc::ai {

class Secret {
 public:
  Secret() = default;
  // From text that came in a request or from the key store, trimmed.
  explicit Secret(std::string_view text);

  bool empty() const { return text_.empty(); }
  // The key itself, to be sent to its provider and nowhere else.
  const std::string& value() const { return text_; }
  // Its last four bytes when it is 12 bytes or longer; otherwise empty, so
  // a short key shows nothing of itself.
  std::string last4() const;
  // text with every occurrence of the key replaced by "redacted".
  std::string scrub(std::string_view text) const;

 private:
  std::string text_;
};

}  // namespace vc::ai
