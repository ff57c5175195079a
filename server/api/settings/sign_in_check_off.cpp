/*
 * Refuses with one and the same unavailable error whatever would need a working sign-in check; the
 * arguments are never looked at.
 */
#include "api/settings/sign_in_check_off.h"

#include "api/frame/problem.h"

namespace vc::api {
namespace {

constexpr std::string_view kNoCheck = "sign-in protection is not available";

}  // namespace

Status SignInCheckOff::usable() const {
  return fail(unavailable(kNoCheck));
}

Status SignInCheckOff::verify(const Context&, std::string_view, std::string_view) {
  return fail(unavailable(kNoCheck));
}

// Nothing reaches the key store, so a refused change leaves no trace.
Status SignInCheckOff::save(const Context&, const challenge::KeyStore&, const challenge::Provider*,
                            std::string, std::string) {
  return fail(unavailable(kNoCheck));
}

}  // namespace vc::api
