// Reading Plex replies: members as the server writes them (numbers or
// decimal texts, booleans or "1"/"0") and the "MediaContainer" that several
// endpoints write as JSON or as XML. Internal to the package.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vc::plex::wire {

// The member, or nullptr when absent or null.
const json::value* member(const json::value& v, std::string_view key);
const json::value* member(const json::object& o, std::string_view key);

std::optional<std::string> text(const json::object& o, std::string_view key);
// A JSON integer, or a decimal text ("-" allowed).
std::optional<int64_t> integer(const json::value& v);
std::optional<int64_t> integer(const json::object& o, std::string_view key);
// true/false, 1/0, "1"/"0", "true"/"false"; absent is false.
std::optional<bool> flag(const json::object& o, std::string_view key);

// A container: its own values and its lists of child entries by name.
struct Container {
  json::object attrs;
  std::map<std::string, std::vector<json::object>> lists;

  const std::vector<json::object>& list(const std::string& name) const;
};

// XML (root "MediaContainer", lists as child elements, values as
// attributes) when the trimmed body starts with "<", else the JSON object's
// "MediaContainer" member; anything else is "invalid_response".
Result<Container> legacy_container(std::string_view body);

}  // namespace vc::plex::wire
