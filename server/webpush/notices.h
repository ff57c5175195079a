// Web Push notices of new episodes: the server's VAPID key pair kept in the
// settings store, the address test for a browser's push service, the waits
// per push service, the wording of the notices, and the sender loop that
// every minute gives each subscribed browser at most one notice of what
// arrived since its cursor, as far as its person may see.
//
// The endpoint of a subscription is a capability: it is never logged, only
// its host. The private key is never shown or logged.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/new_episodes.h"
#include "db/push_subscription_queries.h"
#include "db/settings_queries.h"
#include "db/show_follow_queries.h"
#include "db/statements.h"
#include "httpx/httpx.h"
#include "webpush/webpush.h"

namespace vc::db {
struct ListPushSubscribersRow;
}  // namespace vc::db
namespace vc::settings {
class Store;
}
namespace vc::access {
class Service;
}

namespace vc::webpush {

inline constexpr std::string_view kVapidKeySetting = "push.vapid_key";
inline constexpr std::string_view kDefaultPushSubject = "mailto:admin@localhost";
// The most browsers one person may have notifications on in.
inline constexpr int64_t kMostPushBrowsers = 10;
inline constexpr Duration kPushEvery = std::chrono::seconds(60);
inline constexpr Duration kPushLookupTime = std::chrono::seconds(5);
inline constexpr Duration kPushTtl = std::chrono::hours(24);
inline constexpr Duration kFirstPushWait = std::chrono::seconds(60);
inline constexpr Duration kLongestPushWait = std::chrono::hours(1);

inline constexpr std::string_view kUnreadableVapidKey =
    "the stored Web Push key is unreadable; making a new one, and browsers will need to turn "
    "notifications on again";

// The push payload; a receiver ignores types it does not know.
struct Notice {
  std::string type = "new-episodes";
  std::string title;
  std::string body;
  std::string path;
  std::string tag;
  static constexpr json::FieldOption json_options[] = {{"body", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Notice, (), (type, title, body, path, tag))

// The notice for one person's new episodes, the feed's groups in its order
// (at least one).
Notice push_message(const std::vector<catalogue::NewEpisodeGroup>& shows);
// At most n code points: a longer text keeps n - 1, trimmed, and "…".
std::string cut_title(std::string_view text, size_t n);
// The host name of an address without port or brackets; "" when it does
// not parse. What logs name instead of the endpoint.
std::string push_host(std::string_view endpoint);

// A push service's wait: left alone until `until`; `step` is the last
// backoff step.
struct PushWait {
  Time until;
  Duration step{0};
};

// The waits per push service host, in memory only.
class PushWaits {
 public:
  bool left_alone(const std::string& host, Time t) const;
  // The next step doubles the last (60 s at first, 1 h at most); the wait
  // is retry_after when positive, else that step. Returns the wait.
  Duration leave(const std::string& host, Duration retry_after, Time t);
  void heard(const std::string& host);

 private:
  std::map<std::string, PushWait, std::less<>> waits_;
};

// The most browsers one person may have notifications on in, refused by
// subscribe; tested by identity.
inline const Sentinel kErrPushLimit{ErrorKind::Conflict, "too many browsers"};

// The browsers' subscriptions as the routes reach them: the server's
// Notices, or the Off form of a server without web push, whose every call
// answers its refusal.
class Subscriptions {
 public:
  virtual ~Subscriptions() = default;
  // Ok while web push is there; what a route asks before its own checks.
  virtual Status usable() const = 0;
  virtual Result<Keys> keys(const Context& ctx) = 0;
  // Whether a push service's host leads to an address allowed: the one
  // kErrNotAllowed when it does not; a look-up failure as it is.
  virtual Status reachable(const Context& ctx, std::string_view host) const = 0;
  // The person's subscriptions, newest first.
  virtual Result<std::vector<db::PushSubscription>> subscriptions(const Context& ctx,
                                                                  int64_t user_id) const = 0;
  // Stores s (its arrival cursor and time are set here), replacing the
  // browser's earlier subscription (anyone's with that endpoint);
  // kErrPushLimit at kMostPushBrowsers. Only what arrives from now on, as
  // far as `viewing` may see, is told.
  virtual Result<db::PushSubscription> subscribe(const Context& ctx,
                                                 db::InsertPushSubscriptionParams s,
                                                 const catalogue::Viewing& viewing) = 0;
  // Removes one of the person's subscriptions; false when none has that id.
  virtual Result<bool> unsubscribe(const Context& ctx, int64_t user_id,
                                   std::string_view public_id) = 0;
};

// The statements the sender reads and writes.
using NoticeStatements =
    db::Statements<db::PushSubscriptionQueries, db::SettingsQueries, db::ShowFollowQueries>;

struct NoticesOptions {
  NoticeStatements queries;
  const settings::Store& settings;
  access::Service* access = nullptr;  // absent: only admins' browsers are served
  std::optional<log::Logger> log;     // absent: the process-wide logger
  Allow allow;                        // absent: addresses on the public internet
  httpx::Resolver lookup;             // absent: the system resolver
  Tls tls;
  Clock* clock = nullptr;  // absent: the system clock
  std::string subject = std::string(kDefaultPushSubject);
};

class Notices final : public Subscriptions {
 public:
  explicit Notices(NoticesOptions o);

  Status usable() const override { return ok(); }
  // The server's key pair, made and stored on first use.
  Result<Keys> keys(const Context& ctx) override;
  Status reachable(const Context& ctx, std::string_view host) const override;
  Result<std::vector<db::PushSubscription>> subscriptions(const Context& ctx,
                                                          int64_t user_id) const override;
  Result<db::PushSubscription> subscribe(const Context& ctx, db::InsertPushSubscriptionParams s,
                                         const catalogue::Viewing& viewing) override;
  Result<bool> unsubscribe(const Context& ctx, int64_t user_id,
                           std::string_view public_id) override;
  // The sender loop: a pass every minute, the first a minute after start,
  // until ctx ends.
  void run(const Context& ctx);
  // One pass over the live subscriptions.
  void check(const Context& ctx);

  // The waits, for tests.
  bool left_alone(const std::string& host, Time t) const;

 private:
  Result<std::shared_ptr<const Client>> sender(const Context& ctx);
  void send_to(const Context& ctx, const Client& client,
               const std::vector<db::ListPushSubscribersRow>& rows, Time t);
  void advance(const Context& ctx, int64_t id, int64_t next, std::optional<std::string> used);
  void remove(const Context& ctx, std::string_view reason, const db::ListPushSubscribersRow& row);

  NoticeStatements q_;
  const settings::Store& settings_;
  access::Service* access_;
  log::Logger log_;
  Allow allow_;
  httpx::Resolver lookup_;
  Tls tls_;
  Clock* clock_;
  std::string subject_;

  mutable std::mutex mu_;
  // mu_ guards the three below; keys() holds it across its read and write
  // of the setting so the pair is made once.
  std::optional<Keys> keys_;
  std::shared_ptr<const Client> client_;
  PushWaits waiting_;
};

// The system resolver, both families, bounded by timeout (and ctx).
httpx::Resolver system_lookup(Duration timeout);

}  // namespace vc::webpush
