// The one table of configuration keys: file key, environment variable and the
// field each sets. The YAML decoder and the environment both walk it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

namespace vc::config::detail {

using FieldRef = std::variant<std::string*, int64_t*, std::optional<int64_t>*, bool*,
                              std::optional<bool>*, Duration*, std::vector<std::string>*>;

struct Field {
  std::string_view key;  // dotted file key
  std::string_view env;  // full variable name
  FieldRef (*ref)(Config&);
};

const std::vector<Field>& fields();

}  // namespace vc::config::detail
