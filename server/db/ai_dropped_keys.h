// The names of key files whose records went with a deleted account (the
// trigger users_delete_ai_key keeps them), for the AI core to remove.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

class QueryCore;

Result<std::vector<std::string>> list_ai_dropped_key_refs(const QueryCore& q, const Context& ctx);
Status delete_ai_dropped_key_ref(const QueryCore& q, const Context& ctx, std::string_view key_ref);

}  // namespace vc::db
