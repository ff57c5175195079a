/*
 * Delivers published events to the subscribers in this process, each with its own bounded queue. A
 * publish builds one event, runs it past each subscriber's filter and offers it without waiting
 * for readers, who take it out with next or try_next. Subscribers from subscribe lose events when
 * their queue is full, while those from stream are cut off instead, so they never read past a gap
 * unknowingly. The bus lock guards the set of subscribers and each subscriber's mutex guards its
 * queue; where both are held, the bus lock comes first.
 */
#include <condition_variable>
#include <mutex>

#include "events/events.h"

namespace vc::events {

namespace detail {

// Owned jointly by the bus and the Subscription, so events already queued stay readable after
// removal from the bus.
struct Subscriber {
  Subscriber(Filter f, bool s) : accept(std::move(f)), strict(s) {}

  const Filter accept;  // empty: every event
  const bool strict;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> queue;  // guarded by mu; at most kQueueSize
  bool closed = false;      // guarded by mu; strict only: no more events ever

  // The non-blocking hand-over of a publish.
  void offer(const Event& ev) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      if (queue.size() >= kQueueSize) {
        // A lossy reader just misses this one; a strict one is cut off and
        // sees the end once it has read what it holds.
        if (strict) closed = true;
      } else {
        queue.push_back(ev);
      }
    }
    // Notified after the lock is released, so the woken reader doesn't at once block on it.
    cv.notify_one();
  }

  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

}  // namespace detail

namespace {
// Has static storage because payload returns a reference, which must stay valid for events without
// data.
const json::value kNull;
}

const json::value& Event::payload() const {
  return data ? *data : kNull;
}

// An event without an audience is for everyone, and its addressee always gets it. An admin sees
// another user's event only if it is not private, and then needs admin_allowed or an audience
// marked anywhere.
bool Event::For(int64_t user_id, bool is_admin, bool admin_allowed) const {
  if (!to) return true;
  if (to->user_id == user_id) return true;
  return is_admin && !to->private_ && (admin_allowed || to->anywhere);
}

void Bus::publish(std::string_view topic, json::value data, std::optional<Audience> to) {
  Event ev{std::string(topic), std::make_shared<const json::value>(std::move(data)), to, nullptr};
  // Shared, so publishes can run side by side. Filters run under this lock and must not subscribe
  // or cancel on the same bus, which needs it exclusively.
  std::shared_lock lock(mu_);
  for (const auto& sub : subs_) {
    if (sub->accept && !sub->accept(ev)) continue;
    // Each queue gets a copy of the event, but all copies share one immutable payload.
    sub->offer(ev);
  }
}

void Bus::publish_event(std::string_view topic, json::value data,
                        std::shared_ptr<const void> local) {
  Event ev{std::string(topic), std::make_shared<const json::value>(std::move(data)), std::nullopt,
           std::move(local)};
  std::shared_lock lock(mu_);
  for (const auto& sub : subs_) {
    if (sub->accept && !sub->accept(ev)) continue;
    sub->offer(ev);
  }
}

Subscription Bus::subscribe() {
  auto sub = std::make_shared<detail::Subscriber>(nullptr, false);
  std::unique_lock lock(mu_);
  subs_.insert(sub);
  return Subscription(this, std::move(sub));
}

Subscription Bus::stream(Filter accept) {
  auto sub = std::make_shared<detail::Subscriber>(std::move(accept), true);
  std::unique_lock lock(mu_);
  subs_.insert(sub);
  return Subscription(this, std::move(sub));
}

size_t Bus::subscriber_count() const {
  std::shared_lock lock(mu_);
  return subs_.size();
}

void Bus::remove(const std::shared_ptr<detail::Subscriber>& sub) {
  {
    std::unique_lock lock(mu_);
    subs_.erase(sub);
  }
  // Wakes a reader blocked in next, which can then drain the queue and see the end.
  if (sub->strict) sub->close();
}

// Clearing the source's bus_ keeps its destructor from removing the subscriber that has just moved
// here.
Subscription::Subscription(Subscription&& o) noexcept
    : bus_(std::exchange(o.bus_, nullptr)), sub_(std::move(o.sub_)) {}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // The old subscriber must leave the bus before sub_ is overwritten, or the bus would go on
    // filling a queue with no reader.
    cancel();
    bus_ = std::exchange(o.bus_, nullptr);
    sub_ = std::move(o.sub_);
  }
  return *this;
}

Subscription::~Subscription() {
  cancel();
}

void Subscription::cancel() {
  // The bus is held by plain pointer, so it must outlive its subscriptions. Clearing bus_ makes a
  // second cancel do nothing.
  if (bus_ != nullptr && sub_) bus_->remove(sub_);
  bus_ = nullptr;
}

std::optional<Event> Subscription::try_next() {
  if (!sub_) return std::nullopt;
  std::lock_guard lock(sub_->mu);
  if (sub_->queue.empty()) return std::nullopt;
  Event ev = std::move(sub_->queue.front());
  sub_->queue.pop_front();
  return ev;
}

std::optional<Event> Subscription::next(const Context& ctx, std::optional<Duration> timeout) {
  if (!sub_) return std::nullopt;
  detail::Subscriber& s = *sub_;
  // Registered before the lock is taken: the callback takes it too, so a
  // context that ends between the check and the wait still wakes us.
  auto wake = ctx.on_done([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  // Declared after wake and so released before wake is destroyed, as the callback may still be
  // waiting for this mutex.
  std::unique_lock lock(s.mu);
  auto ready = [&] { return !s.queue.empty() || s.closed || ctx.done(); };
  if (timeout) {
    s.cv.wait_for(lock, *timeout, ready);
  } else {
    s.cv.wait(lock, ready);
  }
  // A finished context wins over queued events, which stay in the queue. An empty result can also
  // mean a timeout or a closed stream; ended tells the last apart.
  if (ctx.done() || s.queue.empty()) return std::nullopt;
  Event ev = std::move(s.queue.front());
  s.queue.pop_front();
  return ev;
}

bool Subscription::ended() const {
  if (!sub_) return true;
  std::lock_guard lock(sub_->mu);
  // Closed alone is not the end: events queued before the cut-off must be read first.
  return sub_->closed && sub_->queue.empty();
}

}  // namespace vc::events
