// Web push of a server without it, as the web push routes answer it.
#pragma once

#include "webpush/notices.h"

namespace vc::api {

// The subscriptions of a server without web push: every call answers 503
// "web push is not available".
class WebPushOff final : public webpush::Subscriptions {
 public:
  Status usable() const override;
  Result<webpush::Keys> keys(const Context& ctx) override;
  Status reachable(const Context& ctx, std::string_view host) const override;
  Result<std::vector<db::PushSubscription>> subscriptions(const Context& ctx,
                                                          int64_t user_id) const override;
  Result<db::PushSubscription> subscribe(const Context& ctx, db::InsertPushSubscriptionParams s,
                                         const catalogue::Viewing& viewing) override;
  Result<bool> unsubscribe(const Context& ctx, int64_t user_id,
                           std::string_view public_id) override;
};

}  // namespace vc::api
