// The in-process event bus: services announce changes (a library changed, a
// play started) and background workers and event-stream clients react.
// Publishing runs on the publisher's thread and never waits for a reader:
// every subscription owns a queue of at most 64 waiting events. A lossy
// subscription (subscribe) misses events while its queue is full; a strict
// one (stream) is cut off instead, so its client reconnects and catches up.
//
//   auto sub = bus.subscribe();
//   while (auto ev = sub.next(ctx)) {
//     if (ev->type == events::kLibraryChanged) rebuild();
//   }
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/context.h"
#include "base/json.h"

namespace vc::events {

// Topics. Those under a prefix are named by their publishers.
inline constexpr std::string_view kScanPrefix = "scan.";
inline constexpr std::string_view kMatchPrefix = "match.";
inline constexpr std::string_view kPlexPrefix = "plex.";
inline constexpr std::string_view kLibraryChanged = "library.changed";
inline constexpr std::string_view kWatchChanged = "watch.changed";
inline constexpr std::string_view kRowsChanged = "rows.changed";
inline constexpr std::string_view kFollowsChanged = "follows.changed";
inline constexpr std::string_view kRatingsChanged = "ratings.changed";
inline constexpr std::string_view kListsChanged = "lists.changed";
inline constexpr std::string_view kActivityStarted = "activity.started";
inline constexpr std::string_view kActivityUpdated = "activity.updated";
inline constexpr std::string_view kActivityStopped = "activity.stopped";
inline constexpr std::string_view kAuthSessions = "auth.sessions";
inline constexpr std::string_view kRequestsChanged = "requests.changed";
inline constexpr std::string_view kProblemsChanged = "problems.changed";
inline constexpr std::string_view kLiveRecordingsChanged = "live.recordings.changed";
inline constexpr std::string_view kLiveRemindersChanged = "live.reminders.changed";
inline constexpr std::string_view kLiveFavouritesChanged = "live.favourites.changed";
inline constexpr std::string_view kAIChanged = "ai.changed";
inline constexpr std::string_view kRecapChanged = "recap.changed";
inline constexpr std::string_view kTonightChanged = "tonight.changed";
inline constexpr std::string_view kTrickplayReady = "trickplay.ready";
inline constexpr std::string_view kMatchRunChanged = "match.run.changed";
inline constexpr std::string_view kPlexChanged = "plex.changed";
inline constexpr std::string_view kPlexHistoryChanged = "plex.history.changed";
inline constexpr std::string_view kPlexSendingChanged = "plex.sending.changed";

// How many events one subscription holds before it loses or is cut off.
inline constexpr size_t kQueueSize = 64;

// Who an event concerns.
struct Audience {
  int64_t user_id = 0;    // that person always receives it
  bool private_ = false;  // no one else, admins included
  bool anywhere = false;  // admins receive it even where admin work is not allowed
  friend bool operator==(const Audience&, const Audience&) = default;
};

struct Event {
  std::string type;
  // Shared by every subscriber as published; never changed afterwards.
  std::shared_ptr<const json::value> data;
  std::optional<Audience> to;  // absent: everybody
  // The publisher's own record beside the JSON, for in-process readers that
  // need facts the JSON leaves out; the event stream never writes it.
  std::shared_ptr<const void> local;

  // The in-process record as the topic's publisher made it (the reader knows
  // the type from the topic), or nullptr.
  template <class T>
  const T* local_as() const {
    return static_cast<const T*>(local.get());
  }

  // The payload (null when none was given).
  const json::value& payload() const;

  // Whether a viewer receives the event: no audience; or the viewer is the
  // person; or an admin, when the event is not private and the connection
  // allows admin work or the event is for anywhere.
  bool For(int64_t user_id, bool is_admin, bool admin_allowed) const;
};

using Filter = std::function<bool(const Event&)>;

class Bus;

namespace detail {
struct Subscriber;
}

// One subscription; cancelled when destroyed. Read it from one thread.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // The next event; waits until one comes, the context ends, the timeout
  // passes, or (strict subscriptions) the queue is closed and drained.
  // Nothing in the last three cases.
  std::optional<Event> next(const Context& ctx, std::optional<Duration> timeout = std::nullopt);
  // The next event if one is waiting.
  std::optional<Event> try_next();
  // True once a strict subscription has been cut off or cancelled and every
  // queued event has been read: its stream has ended.
  bool ended() const;
  // Removes the subscription from the bus; safe to call more than once.
  void cancel();

 private:
  friend class Bus;
  Subscription(Bus* bus, std::shared_ptr<detail::Subscriber> sub)
      : bus_(bus), sub_(std::move(sub)) {}
  Bus* bus_ = nullptr;
  std::shared_ptr<detail::Subscriber> sub_;
};

// One per process; safe to use from any thread; outlives its subscriptions.
class Bus {
 public:
  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Offers the event to every current subscriber without waiting for any.
  void publish(std::string_view topic, json::value data = nullptr,
               std::optional<Audience> to = std::nullopt);
  // A described record (or anything json::to_value takes) as the payload.
  template <class T>
  requires(!std::is_convertible_v<const T&, json::value>) void publish(
      std::string_view topic, const T& record, std::optional<Audience> to = std::nullopt) {
    publish(topic, json::to_value(record), to);
  }
  // A described record as the payload, with the record itself kept beside it
  // for in-process readers (Event::local_as).
  template <class T>
  void publish_local(std::string_view topic, const T& record) {
    publish_event(topic, json::to_value(record), std::make_shared<const T>(record));
  }
  // A lossy subscription to every event published from now on.
  Subscription subscribe();
  // A strict subscription to the events the filter accepts. The filter runs
  // on publishers' threads under the bus's read lock: it must be quick and
  // must not publish, subscribe or cancel.
  Subscription stream(Filter accept);

  size_t subscriber_count() const;

 private:
  friend class Subscription;
  void publish_event(std::string_view topic, json::value data, std::shared_ptr<const void> local);
  void remove(const std::shared_ptr<detail::Subscriber>& sub);

  mutable std::shared_mutex mu_;
  std::unordered_set<std::shared_ptr<detail::Subscriber>> subs_;  // guarded by mu_
};

}  // namespace vc::events
