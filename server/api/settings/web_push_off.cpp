/*
 * Each method ignores its arguments and fails with the same unavailable error. The routes can
 * therefore call a server's subscriptions without asking whether web push exists, and the failure
 * becomes their answer.
 */
#include "api/settings/web_push_off.h"

#include "api/frame/problem.h"

namespace vc::api {
namespace {

// Shared by all the methods, so the reason reads the same whichever route was called.
constexpr std::string_view kNoWebPush = "web push is not available";

}  // namespace

Status WebPushOff::usable() const {
  return fail(unavailable(kNoWebPush));
}

Result<webpush::Keys> WebPushOff::keys(const Context&) {
  return fail(unavailable(kNoWebPush));
}

Status WebPushOff::reachable(const Context&, std::string_view) const {
  return fail(unavailable(kNoWebPush));
}

Result<std::vector<db::PushSubscription>> WebPushOff::subscriptions(const Context&, int64_t) const {
  return fail(unavailable(kNoWebPush));
}

Result<db::PushSubscription> WebPushOff::subscribe(const Context&, db::InsertPushSubscriptionParams,
                                                   const catalogue::Viewing&) {
  return fail(unavailable(kNoWebPush));
}

Result<bool> WebPushOff::unsubscribe(const Context&, int64_t, std::string_view) {
  return fail(unavailable(kNoWebPush));
}

}  // namespace vc::api
