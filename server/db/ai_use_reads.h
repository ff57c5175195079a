// Reads of the AI settings pages: a month's calls summed per person for
// their shares, grouped by person and feature for the use tables, and the
// number of recaps kept. They run on any query object (a transaction's too).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

class QueryCore;

// One person's share tokens: their server-key calls outside runs.
struct AiShareTokens {
  std::optional<int64_t> user_id;
  int64_t tokens = 0;
};
BOOST_DESCRIBE_STRUCT(AiShareTokens, (), (user_id, tokens))

// One group of a month's calls: by person (absent for a deleted account,
// and for a person's own key, whose calls are read for that person only),
// feature, provider, model and whether the calls belong to a run, with the
// calls, their distinct runs and their token sums.
struct AiUseGroup {
  std::optional<int64_t> user_id;
  std::string feature;
  std::string provider;
  std::string model;
  int64_t in_run = 0;
  int64_t calls = 0;
  int64_t runs = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
};
BOOST_DESCRIBE_STRUCT(AiUseGroup, (),
                      (user_id, feature, provider, model, in_run, calls, runs, input_tokens,
                       output_tokens, cache_read_tokens, cache_write_tokens))

// Per person with an account, the tokens of their server-key calls in
// [start, end) that belong to no run.
Result<std::vector<AiShareTokens>> list_ai_share_tokens(const QueryCore& q, const Context& ctx,
                                                        std::string_view start,
                                                        std::string_view end);
// The server key's calls in [start, end), grouped; in no fixed order.
Result<std::vector<AiUseGroup>> list_ai_server_use(const QueryCore& q, const Context& ctx,
                                                   std::string_view start, std::string_view end);
// The person's own-key calls in [start, end), grouped.
Result<std::vector<AiUseGroup>> list_ai_own_use(const QueryCore& q, const Context& ctx,
                                                int64_t user_id, std::string_view start,
                                                std::string_view end);
// The number of recaps kept.
Result<int64_t> count_recaps(const QueryCore& q, const Context& ctx);

}  // namespace vc::db
