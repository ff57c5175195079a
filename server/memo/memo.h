// Keyed in-memory caches and single-flight loading.
//
// Map: entries with a lifetime and a bound on their number; past the bound
// the entry written longest ago goes first (reading does not protect an
// entry), and expired entries at the old end are swept on every write.
// Group: while a load for a flight key runs, other callers of that key join
// it and share its result; the load runs on a task of the group's own,
// free of the callers' cancellation, under the group's time-out, so a caller
// that gives up does not take the load away from the others. The group joins
// its tasks when it is destroyed, so its owner's end is the loads' end.
// Load: read the map; on a miss, load once through the group and keep the
// value when the load succeeded.
//
//   memo::Map<int64_t, std::shared_ptr<const Show>> shows{10min, 500};
//   memo::Group flight{60s};  // declared after the maps it fills
//   auto show = memo::Load(shows, ctx, flight, id,
//                          [this, id](const Context& c) { return fetch(c, id); });
//
// The load may outlive a caller that stopped waiting, so it captures by
// value (or objects that outlive the group), never the caller's locals by
// reference.
//
// Values are stored and handed out by copy: store values that are cheap to
// copy and that nobody changes afterwards (shared_ptr<const T>, small records).
#pragma once

#include <fmt/format.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/server_wait.h"
#include "base/time.h"
#include "base/worker.h"

namespace vc::memo {

// A value type for maps used as sets with expiry (through Add).
struct Nothing {
  friend bool operator==(Nothing, Nothing) { return true; }
};

template <class K, class V, class Hash = std::hash<K>>
class Map {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // ttl 0 or less: entries stored by Set/Add/Load never expire. max ≥ 1.
  Map(Duration ttl, size_t max, Clock& clock = system_clock())
      : ttl_(ttl), max_(max < 1 ? 1 : max), clock_(&clock) {}
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The value of a live entry; an expired entry is removed on the way.
  std::optional<V> get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    if (!live(*it->second, clock_->steady_now())) {
      order_.erase(it->second);
      items_.erase(it);
      return std::nullopt;
    }
    return it->second->v;
  }

  void set(const K& key, V v) { set_for(key, std::move(v), ttl_); }

  // lifetime 0 or less: this entry never expires.
  void set_for(const K& key, V v, Duration lifetime) {
    std::lock_guard lock(mu_);
    store(key, std::move(v), lifetime, clock_->steady_now());
  }

  // For sets with expiry: false when the key is live (its expiry stays);
  // otherwise stores it with the map's lifetime and returns true.
  bool add(const K& key) requires std::is_default_constructible_v<V> {
    std::lock_guard lock(mu_);
    SteadyTime now = clock_->steady_now();
    auto it = items_.find(key);
    if (it != items_.end() && live(*it->second, now)) return false;
    store(key, V{}, ttl_, now);
    return true;
  }

  void Delete(const K& key) {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return;
    order_.erase(it->second);
    items_.erase(it);
  }

  void clear() {
    std::lock_guard lock(mu_);
    items_.clear();
    order_.clear();
  }

  // Entries held, expired ones not yet removed included.
  size_t len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  Duration ttl() const { return ttl_; }

 private:
  struct Entry {
    K key;
    V v;
    std::optional<SteadyTime> expires;  // none: never
  };
  using List = std::list<Entry>;

  static bool live(const Entry& e, SteadyTime now) { return !e.expires || now < *e.expires; }

  void store(const K& key, V v, Duration lifetime, SteadyTime now) {
    std::optional<SteadyTime> expires;
    if (lifetime > Duration::zero())
      expires = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(lifetime);
    auto it = items_.find(key);
    if (it != items_.end()) {
      // An update counts as the newest write; nothing is evicted.
      it->second->v = std::move(v);
      it->second->expires = expires;
      order_.splice(order_.end(), order_, it->second);
      return;
    }
    order_.push_back(Entry{key, std::move(v), expires});
    items_.emplace(key, std::prev(order_.end()));
    while (items_.size() > max_) {
      items_.erase(order_.front().key);
      order_.pop_front();
    }
    // Sweep expired entries from the old end, up to the first live one.
    while (!order_.empty() && !live(order_.front(), now)) {
      items_.erase(order_.front().key);
      order_.pop_front();
    }
  }

  const Duration ttl_;
  const size_t max_;
  Clock* clock_;
  mutable std::mutex mu_;
  std::unordered_map<K, typename List::iterator, Hash> items_;  // guarded by mu_
  List order_;  // guarded by mu_; front = written longest ago
};

// Single-flight loading. Destroying a group waits for its running loads and
// joins their threads, so declare a group after the maps its loads store
// into.
class Group {
 public:
  // The longest one load may run; 0 or less: no limit.
  explicit Group(Duration timeout = Duration::zero())
      : timeout(timeout), state_(std::make_shared<State>()) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group() { tasks_.join(); }

  const Duration timeout;

  // Loads running now (for tests and diagnostics).
  size_t running() const {
    std::lock_guard lock(state_->mu);
    return state_->running;
  }

 private:
  template <class V, class F>
  friend Result<V> Do(Group& g, const Context& ctx, const std::string& key, F&& load);

  struct FlightBase {
    virtual ~FlightBase() = default;
    const std::type_info* type = nullptr;
    bool done = false;  // guarded by State::mu
  };
  template <class V>
  struct Flight final : FlightBase {
    std::optional<Result<V>> result;  // guarded by State::mu; set once done
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;  // a flight ended, or a load thread finished
    std::unordered_map<std::string, std::shared_ptr<FlightBase>> flights;  // guarded by mu
    size_t running = 0;  // guarded by mu: loads still going
  };
  std::shared_ptr<State> state_;
  TaskSet tasks_;  // the loads, one task each
};

// Runs or joins the one load for key. The load gets a context with the
// caller's values but not its cancellation, ending after the group's
// Timeout. A caller whose own context ends gets that context's error at
// once; the load goes on for the others.
template <class V, class F>
Result<V> Do(Group& g, const Context& ctx, const std::string& key, F&& load) {
  using FlightV = Group::Flight<V>;
  std::shared_ptr<Group::State> st = g.state_;
  std::shared_ptr<FlightV> flight;
  {
    std::lock_guard lock(st->mu);
    auto it = st->flights.find(key);
    if (it != st->flights.end() && *it->second->type == typeid(V)) {
      flight = std::static_pointer_cast<FlightV>(it->second);
    } else {
      flight = std::make_shared<FlightV>();
      flight->type = &typeid(V);
      // A key reused with another value type would be a programming error;
      // it gets a flight of its own rather than a wrong cast.
      if (it == st->flights.end()) st->flights.emplace(key, flight);
      ++st->running;
      g.tasks_.spawn(
          [st, flight, key, timeout = g.timeout, base = ctx.detach(),
           fn = std::function<Result<V>(const Context&)>(std::forward<F>(load))]() mutable {
            std::optional<Result<V>> res;
            {
              std::optional<CancelSource> limit;
              if (timeout > Duration::zero()) limit.emplace(base, timeout);
              res.emplace(fn(limit ? limit->context() : base));
            }
            fn = nullptr;  // drop what the load captured before the group may go
            std::lock_guard lock(st->mu);
            flight->result = std::move(res);
            flight->done = true;
            auto it = st->flights.find(key);
            if (it != st->flights.end() && it->second == flight) st->flights.erase(it);
            --st->running;
            st->cv.notify_all();
          });
    }
  }
  // Wake when the flight ends or the caller's context does.
  auto wake = ctx.on_done([st] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  {
    // The load runs on the group's own task: a worker waiting for it is
    // not stuck in the worker pool's sense.
    const ServerWait marked;
    st->cv.wait(lock, [&] { return flight->done || ctx.done(); });
  }
  if (flight->done) return *flight->result;
  lock.unlock();
  return fail(ctx.err().value_or(Error(kCanceled)));
}

// The flight key of one map's key: the map's address, "/", the key's text.
template <class M, class K>
std::string flight_key(const M& map, const K& key) {
  return fmt::format("{}/{}", fmt::ptr(&map), key);
}

// The cached value, or the result of one shared fetch, stored on success.
template <class K, class V, class H, class F>
Result<V> load(Map<K, V, H>& map, const Context& ctx, Group& group, const K& key, F&& fetch) {
  if (auto hit = map.get(key)) return *hit;
  return Do<V>(group, ctx, flight_key(map, key),
               [&map, key, fetch = std::forward<F>(fetch)](const Context& c) mutable -> Result<V> {
                 // A load that ended just before this one began may have stored it.
                 if (auto hit = map.get(key)) return *hit;
                 Result<V> got = fetch(c);
                 if (got) map.set_for(key, *got, map.ttl());
                 return got;
               });
}

}  // namespace vc::memo
