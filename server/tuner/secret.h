// A tuner's DeviceAuth, held apart from ordinary text: every rendering of it
// (text, log value, JSON, a test's printout) is a fixed mask, and only the
// listings request takes the value out with reveal().
#pragma once

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::tuner {

class Secret {
 public:
  static constexpr std::string_view kMask = "[redacted]";

  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  std::string value_;
};

// The values one after the other, in order, with nothing between them.
Secret join(std::span<const Secret> secrets);

std::string_view to_string(const Secret&);
std::ostream& operator<<(std::ostream& out, const Secret&);
// The JSON form (the mask), for records that carry one.
boost::json::value vc_to_json(const Secret&);
// A secret is never read from JSON.
Status vc_from_json(const boost::json::value&, Secret&);

}  // namespace vc::tuner

template <>
struct fmt::formatter<vc::tuner::Secret> : fmt::formatter<std::string_view> {
  auto format(const vc::tuner::Secret&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vc::tuner::Secret::kMask, ctx);
  }
};
