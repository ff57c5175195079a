#include "aiviewing/readiness.h"

namespace vc::aiviewing {

Status ready(const Context& ctx, ai::Gateway& gateway, const ai::Person& who,
             std::string_view feature) {
  auto key = gateway.ready(ctx, who, feature);
  if (key) return ok();
  // A failure the feature reports in its reply (a spent limit, a refused
  // key) still lets the person go on to see it there.
  const ai::Error* e = ai::error_of(key.error());
  if (e != nullptr && !ai::unavailable_words(e->reason)) return ok();
  return fail(std::move(key).error());
}

Result<ai::Failure> reply_failure(const Error& err) {
  const ai::Error* e = ai::error_of(err);
  if (e == nullptr || ai::unavailable_words(e->reason)) return fail(err);
  return ai::failure_record(*e);
}

}  // namespace vc::aiviewing
