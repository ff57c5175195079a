/*
 * Both methods fail at once with the same unavailable problem; verify does not look at its
 * arguments.
 */
#include "api/settings/mdblist_off.h"

#include "api/frame/problem.h"

namespace vc::api {
namespace {

constexpr std::string_view kNoLists = "lists are not available";

}  // namespace

Status MdblistOff::usable() const {
  return fail(unavailable(kNoLists));
}

Status MdblistOff::verify(const Context&, std::string_view) {
  return fail(unavailable(kNoLists));
}

}  // namespace vc::api
