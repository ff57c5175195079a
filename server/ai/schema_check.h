// The check of an answer form: the small subset of JSON Schema that every
// provider takes, so a form goes unchanged to whichever provider a key
// belongs to. Forms are written by features, so a failure names a
// feature's mistake: what is wrong and where, in one error.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vc::ai {

// Nothing when the form keeps to the subset; otherwise one error, such as
// "ai: the form's schema at people.items.name: …".
vc::Status check_schema(std::string_view form);

}  // namespace vc::ai
