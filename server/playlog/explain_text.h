// The fixed texts of an explanation request: the model's instructions and
// the schema of its answer.
#pragma once

#include <string_view>

namespace vc::playlog {

extern const std::string_view kInstructions;
extern const std::string_view kReplySchema;

}  // namespace vc::playlog
