// The JSON writer's pieces, for code that writes JSON text itself rather
// than a value tree (the answers of the API): the same bytes as
// json::serialize.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace vc::json {

// Appends what serialize(v) returns to out.
void serialize_to(std::string& out, const value& v);
// Appends the text as serialize writes a JSON string (quoted, escaped, each
// stray byte as U+FFFD).
void serialize_string_to(std::string& out, std::string_view text);

}  // namespace vc::json
