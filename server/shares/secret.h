// A password the server keeps for another computer: every way of showing it
// (text, a log value, JSON, bytes, a debug print) gives a fixed text, so it
// cannot reach a log line, an answer or an error by accident. Only reveal()
// gives the value, for the one call that needs it.
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vc::shares {

inline constexpr std::string_view kRedacted = "[redacted]";

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret&) = default;
  Secret(Secret&&) noexcept = default;
  Secret& operator=(const Secret&) = default;
  Secret& operator=(Secret&&) noexcept = default;
  ~Secret();

  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

  // The text, log and byte forms: all "[redacted]".
  std::string string() const { return std::string(kRedacted); }
  std::string log_value() const { return std::string(kRedacted); }
  std::string marshal_binary() const { return std::string(kRedacted); }
  // The debug form.
  std::string debug() const { return "shares.Secret{redacted}"; }

  friend std::ostream& operator<<(std::ostream& os, const Secret& s) { return os << s.debug(); }
  friend bool operator==(const Secret& a, const Secret& b) { return a.value_ == b.value_; }

 private:
  std::string value_;
};

// JSON: the string "[redacted]"; reading takes the text as the value.
boost::json::value vc_to_json(const Secret& s);
Status vc_from_json(const boost::json::value& v, Secret& out);

}  // namespace vc::shares

template <>
struct fmt::formatter<vc::shares::Secret> : fmt::formatter<std::string_view> {
  auto format(const vc::shares::Secret&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vc::shares::kRedacted, ctx);
  }
};
