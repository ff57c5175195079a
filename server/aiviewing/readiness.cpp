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

ai::Failure unreadable_form(const ai::Key* key) {
  ai::Failure f{.reason = std::string(ai::kReasonProvider),
                .detail = "The answer came back without what was asked for."};
  if (key && !key->provider.empty()) {
    f.whose = key->whose;
    f.provider = key->provider;
    f.provider_name = ai::provider_name(key->provider);
  }
  return f;
}

Result<ai::Failure> reply_failure(const Error& err) {
  const ai::Error* e = ai::error_of(err);
  if (e == nullptr || ai::unavailable_words(e->reason)) return fail(err);
  return ai::failure_record(*e);
}

}  // namespace vc::aiviewing
