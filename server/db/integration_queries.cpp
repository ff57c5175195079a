/*
 * Stores, reads, changes and deletes integrations, and looks up a few file paths of a show.
 * Statements that give back an integration share one column list, and the two that write one use
 * RETURNING, so the stored row comes back without a second query.
 */
#include "db/integration_queries.h"

#include "db/queries.h"

namespace vc::db {
namespace {

// Shared by the SELECTs and the RETURNING clauses, so all of them yield an Integration with its
// columns in the same order.
constexpr std::string_view kColumns =
    "id, kind, name, url, api_key, webhook_token, path_map, targets, created_at, updated_at";

}  // namespace

Result<Integration> IntegrationQueries::create_integration(const Context& ctx,
                                                           const NewIntegration& p) const {
  // Built once, on the first call, and reused; the initialization of a static local is
  // thread-safe. The values must follow the order of the columns named in the INSERT.
  static const std::string sql = std::string(
                                     "INSERT INTO integrations (kind, name, url, api_key, "
                                     "webhook_token, path_map, targets) VALUES (?, ?, ?, ?, ?, ?, "
                                     "?) RETURNING ") +
                                 std::string(kColumns);
  return self(this).query_one<Integration>(ctx, sql, p.kind, p.name, p.url, p.api_key,
                                           p.webhook_token, p.path_map, p.targets);
}

Result<Integration> IntegrationQueries::get_integration(const Context& ctx, int64_t id) const {
  static const std::string sql =
      "SELECT " + std::string(kColumns) + " FROM integrations WHERE id = ?";
  return self(this).query_one<Integration>(ctx, sql, id);
}

Result<std::vector<Integration>> IntegrationQueries::list_integrations(const Context& ctx) const {
  static const std::string sql =
      "SELECT " + std::string(kColumns) + " FROM integrations ORDER BY kind, name, id";
  return self(this).query_all<Integration>(ctx, sql);
}

// The kind and the webhook token are not among the columns set, so they stay as created. The id is
// bound last because its question mark stands in the WHERE after those of the SET.
Result<Integration> IntegrationQueries::update_integration(const Context& ctx, int64_t id,
                                                           const IntegrationChange& p) const {
  static const std::string sql =
      "UPDATE integrations SET name = ?, url = ?, api_key = ?, path_map = ?, targets = ?, "
      "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ? RETURNING " +
      std::string(kColumns);
  return self(this).query_one<Integration>(ctx, sql, p.name, p.url, p.api_key, p.path_map,
                                           p.targets, id);
}

// Deleting an id that does not exist is no error in SQL; it just removes no row.
Status IntegrationQueries::delete_integration(const Context& ctx, int64_t id) const {
  return self(this).exec(ctx, "DELETE FROM integrations WHERE id = ?", id);
}

// Gives at most three paths of files marked present, a sample and not the full list. There is no
// ORDER BY, so callers must not count on which ones they get.
Result<std::vector<std::string>> IntegrationQueries::list_show_file_paths(const Context& ctx,
                                                                          int64_t show_id) const {
  // Written from the show outwards, and CROSS JOIN keeps that order, so the
  // walk never starts from every file.
  return self(this).query_all<std::string>(
      ctx,
      "SELECT f.path FROM shows s CROSS JOIN episodes e ON e.show_id = s.id "
      "CROSS JOIN episode_files ef ON ef.episode_id = e.id "
      "CROSS JOIN media_files f ON f.id = ef.media_file_id "
      "WHERE s.id = ? AND f.status = 'present' LIMIT 3",
      show_id);
}

}  // namespace vc::db
