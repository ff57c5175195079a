/*
 * Lists the key file names left in ai_dropped_key_refs, in name order, and deletes one by exact
 * name; an absent name matches no row.
 */
#include "db/ai_dropped_keys.h"

#include "db/queries.h"

namespace vc::db {

Result<std::vector<std::string>> list_ai_dropped_key_refs(const QueryCore& q, const Context& ctx) {
  return q.query_all<std::string>(ctx, "SELECT key_ref FROM ai_dropped_key_refs ORDER BY key_ref");
}

Status delete_ai_dropped_key_ref(const QueryCore& q, const Context& ctx, std::string_view key_ref) {
  return q.exec(ctx, "DELETE FROM ai_dropped_key_refs WHERE key_ref = ?", key_ref);
}

}  // namespace vc::db
