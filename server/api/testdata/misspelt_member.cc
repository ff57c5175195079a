// Compiled by ctest only (not part of any target): a record whose api_fields
// rule or json_options entry names a member it does not have must not
// compile. Built as it is, it compiles; with -DMISSPELT_RULE or
// -DMISSPELT_OPTION it must fail with the message of the check.
#include "api/frame/operation.h"

namespace {

struct ListInput {
  std::optional<int64_t> limit;
  std::string sort;
#ifdef MISSPELT_OPTION
  static constexpr vc::json::FieldOption json_options[] = {{"srot", vc::json::kOmitEmpty}};
#else
  static constexpr vc::json::FieldOption json_options[] = {{"sort", vc::json::kOmitEmpty}};
#endif
  static constexpr vc::api::FieldRule api_fields[] = {
#ifdef MISSPELT_RULE
      {.member = "limt", .maximum = 500},
#else
      {.member = "limit", .maximum = 500},
#endif
  };
};
BOOST_DESCRIBE_STRUCT(ListInput, (), (limit, sort))

}  // namespace

void Declare(vc::api::Api& api) {
  api.op<ListInput, vc::api::NoBody>(
      {.method = "GET", .path = "/api/list", .id = "list"},
      [](vc::api::Call&, const ListInput&) -> vc::Result<vc::api::NoBody> { return {}; });
}
