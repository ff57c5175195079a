// Statements over the browsers in which a person has turned new-episode
// notifications on. A row existing is the switch: it goes when the person
// turns them off, when the browser's sign-in ends (a cascade from the
// session) or when the push service says the subscription has gone. The
// endpoint is a capability and is never logged.
//
// Subscribing runs in one transaction: delete_push_subscription_by_endpoint
// (a browser subscribing again, for anyone, replaces its row),
// count_push_subscriptions (the caller refuses at 10), then
// insert_push_subscription.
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

// A whole push_subscriptions row, in column order.
struct PushSubscription {
  int64_t id = 0;
  std::string public_id;
  int64_t user_id = 0;
  std::string session_hash;
  std::string endpoint;
  std::string p256dh;
  std::string auth;
  std::string label;
  int64_t after_arrival = 0;  // the last arrival told or passed over
  std::string created_at;
  std::optional<std::string> last_used_at;
};
BOOST_DESCRIBE_STRUCT(PushSubscription, (),
                      (id, public_id, user_id, session_hash, endpoint, p256dh, auth, label,
                       after_arrival, created_at, last_used_at))

struct ListPushSubscribersRow {
  int64_t id = 0;
  int64_t user_id = 0;
  std::string endpoint;
  std::string p256dh;
  std::string auth;
  int64_t after_arrival = 0;
  int64_t is_admin = 0;
};
BOOST_DESCRIBE_STRUCT(ListPushSubscribersRow, (),
                      (id, user_id, endpoint, p256dh, auth, after_arrival, is_admin))

struct InsertPushSubscriptionParams {
  std::string public_id;
  int64_t user_id = 0;
  std::string session_hash;
  std::string endpoint;
  std::string p256dh;
  std::string auth;
  std::string label;
  int64_t after_arrival = 0;
  std::string created_at;
};

class PushSubscriptionQueries {
 public:
  Result<PushSubscription> insert_push_subscription(const Context& ctx,
                                                    const InsertPushSubscriptionParams& p) const;
  // Whoever owns it.
  Status delete_push_subscription_by_endpoint(const Context& ctx, std::string_view endpoint) const;
  Result<int64_t> count_push_subscriptions(const Context& ctx, int64_t user_id) const;
  // Newest first.
  Result<std::vector<PushSubscription>> list_push_subscriptions(const Context& ctx,
                                                                int64_t user_id) const;
  // 0 when the person has none with that public id.
  Result<int64_t> delete_push_subscription(const Context& ctx, int64_t user_id,
                                           std::string_view public_id) const;
  // Every subscription whose sign-in is live (expires_at > now, a format_time
  // text), by person, then id, so each person's rows come together.
  Result<std::vector<ListPushSubscribersRow>> list_push_subscribers(const Context& ctx,
                                                                    std::string_view now) const;
  // Moves the cursor; an absent last-used time keeps the stored one.
  Status advance_push_subscription(const Context& ctx, int64_t after_arrival,
                                   std::optional<std::string_view> last_used_at, int64_t id) const;
  Status delete_push_subscription_by_id(const Context& ctx, int64_t id) const;
};

}  // namespace vc::db
