/*
 * Totals ai_calls over a half-open time range, per person for shares and per group for the use
 * tables, and counts the kept recaps. Both use reads put kUseColumns after a person column, which
 * together follow AiUseGroup's member order.
 */
#include "db/ai_use_reads.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

// The groups' columns after the person's; sums cast so that empty ones are 0.
constexpr std::string_view kUseColumns =
    "feature, provider, model, run <> '', count(*), count(DISTINCT nullif(run, '')), "
    "CAST(coalesce(sum(input_tokens), 0) AS INTEGER), "
    "CAST(coalesce(sum(output_tokens), 0) AS INTEGER), "
    "CAST(coalesce(sum(cache_read_tokens), 0) AS INTEGER), "
    "CAST(coalesce(sum(cache_write_tokens), 0) AS INTEGER)";

}  // namespace

// Uses the filter of sum_ai_share_tokens for everyone at once. A person with no such call has no
// row, not a row with 0.
Result<std::vector<AiShareTokens>> list_ai_share_tokens(const QueryCore& q, const Context& ctx,
                                                        std::string_view start,
                                                        std::string_view end) {
  return q.query_all<AiShareTokens>(
      ctx,
      "SELECT user_id, CAST(coalesce(sum(input_tokens + output_tokens + cache_read_tokens + "
      "cache_write_tokens), 0) AS INTEGER) FROM ai_calls "
      "WHERE whose = 'server' AND at >= ? AND at < ? AND run = '' AND user_id IS NOT NULL "
      "GROUP BY user_id",
      start, end);
}

// Calls in and outside runs form separate groups. Five otherwise equal calls with runs '', '',
// 'a', 'a', 'b' give one row with calls 2, runs 0 and one with calls 3, runs 2, since nullif turns
// '' into NULL, which count skips.
Result<std::vector<AiUseGroup>> list_ai_server_use(const QueryCore& q, const Context& ctx,
                                                   std::string_view start, std::string_view end) {
  // Built on the first call and reused after.
  static const std::string sql = fmt::format(
      "SELECT user_id, {} FROM ai_calls WHERE whose = 'server' AND at >= ? AND at < ? "
      "GROUP BY user_id, feature, provider, model, run <> ''",
      kUseColumns);
  return q.query_all<AiUseGroup>(ctx, sql, start, end);
}

Result<std::vector<AiUseGroup>> list_ai_own_use(const QueryCore& q, const Context& ctx,
                                                int64_t user_id, std::string_view start,
                                                std::string_view end) {
  // The NULL fills the person column so that the rest line up with AiUseGroup.
  static const std::string sql = fmt::format(
      "SELECT NULL, {} FROM ai_calls WHERE user_id = ? AND at >= ? AND at < ? AND whose = 'own' "
      "GROUP BY feature, provider, model, run <> ''",
      kUseColumns);
  return q.query_all<AiUseGroup>(ctx, sql, user_id, start, end);
}

Result<int64_t> count_recaps(const QueryCore& q, const Context& ctx) {
  return q.query_one<int64_t>(ctx, "SELECT count(*) FROM ai_recaps");
}

}  // namespace vc::db
