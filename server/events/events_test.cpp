/*
 * Drives the bus through its public calls and reads the queues back to see what arrived. Payloads
 * are mostly plain integers, so a lost, repeated or reordered event shows up as a difference
 * between two vectors. Where publishing and reading share one thread the queue contents are exact;
 * the threaded tests wait in next or join before they check. The last tests look at single events:
 * who receives one, how its payload is shared and how a record becomes JSON.
 */
#include "events/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vc::events {
namespace {

constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

using namespace std::chrono_literals;

// Returns as soon as the queue is empty, because try_next does not wait. Payloads must be
// integers.
std::vector<int64_t> drain(Subscription& sub) {
  std::vector<int64_t> got;
  while (auto ev = sub.try_next()) got.push_back(ev->payload().as_int64());
  return got;
}

// Half-open: range(0, 64) holds the 64 values 0 to 63, and from >= to gives an empty vector.
std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(Bus, LossyKeepsTheFirst64AndResumesAfterReading) {
  Bus bus;
  Subscription sub = bus.subscribe();
  // Nothing reads during the loop, so 0 to 63 fill the queue and 64 to 99 are dropped.
  for (int64_t i = 0; i < 100; ++i) bus.publish(kLibraryChanged, i);
  EXPECT_EQ(drain(sub), range(0, 64));
  bus.publish(kLibraryChanged, 500);
  EXPECT_EQ(drain(sub), std::vector<int64_t>{500});
  EXPECT_FALSE(sub.ended());
}

TEST(Bus, StrictIsCutOffOnThe65thAcceptedEvent) {
  Bus bus;
  Subscription sub = bus.stream([](const Event& ev) { return ev.type == kWatchChanged; });
  // If rejected events took up room, the 128 published here would overflow the queue halfway
  // through.
  for (int64_t i = 0; i < 64; ++i) {
    bus.publish(kWatchChanged, i);
    bus.publish(kRowsChanged, -1);  // filtered out: does not count
  }
  EXPECT_FALSE(sub.ended());
  // Counting starts at 0, so the value 64 is the 65th accepted event: it finds the queue full and
  // triggers the cut-off instead of being queued.
  bus.publish(kWatchChanged, 64);
  bus.publish(kWatchChanged, 65);  // offered to a cut-off subscriber: skipped
  // The 64 queued events can still be read, then the stream ends.
  std::vector<int64_t> got;
  while (auto ev = sub.next(Context::background())) got.push_back(ev->payload().as_int64());
  // The loop above has no timeout, so it can only finish because a closed and drained stream
  // returns nothing.
  EXPECT_EQ(got, range(0, 64));
  EXPECT_TRUE(sub.ended());
  // Other subscribers are not affected.
  Subscription other = bus.subscribe();
  bus.publish(kWatchChanged, 7);
  EXPECT_EQ(drain(other), std::vector<int64_t>{7});
}

TEST(Bus, StrictFilterThatRejectsEverythingNeverFills) {
  Bus bus;
  Subscription sub = bus.stream([](const Event&) { return false; });
  for (int i = 0; i < 1000; ++i) bus.publish(kRowsChanged);
  EXPECT_FALSE(sub.ended());
  EXPECT_FALSE(sub.try_next().has_value());
}

TEST(Bus, CancelRemovesAndClosesOnce) {
  Bus bus;
  {
    Subscription strict = bus.stream([](const Event&) { return true; });
    Subscription lossy = bus.subscribe();
    EXPECT_EQ(bus.subscriber_count(), 2u);
    // Reaches both queues before the cancels, so the reads below can tell a kept event (1) from a
    // late one (2).
    bus.publish(kRowsChanged, 1);
    strict.cancel();
    strict.cancel();  // twice is harmless
    lossy.cancel();
    EXPECT_EQ(bus.subscriber_count(), 0u);
    bus.publish(kRowsChanged, 2);
    // The lossy queue stays open with what it held and receives nothing more.
    EXPECT_EQ(drain(lossy), std::vector<int64_t>{1});
    EXPECT_FALSE(lossy.ended());
    // Cancelling leaves a lossy queue open, so without the timeout this call would wait forever.
    EXPECT_FALSE(lossy.next(Context::background(), 10ms).has_value());
    // The strict one drains and ends.
    EXPECT_EQ(drain(strict), std::vector<int64_t>{1});
    EXPECT_TRUE(strict.ended());
  }
  {
    // Destroying the handle unsubscribes.
    Subscription sub = bus.subscribe();
    // The move hands over the one registration: the count stays 1, and the emptied handle has
    // nothing to remove when it is destroyed.
    Subscription moved = std::move(sub);
    EXPECT_EQ(bus.subscriber_count(), 1u);
  }
  EXPECT_EQ(bus.subscriber_count(), 0u);
}

TEST(Bus, SubscriberWaitsAndWakesOnPublishOrContext) {
  Bus bus;
  Subscription sub = bus.subscribe();
  // May publish before or after next starts waiting; both orders pass, since the subscription
  // already queues events.
  std::jthread publisher([&] { bus.publish(kActivityStarted, 42, Audience{.user_id = 3}); });
  auto ev = sub.next(Context::background());
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, kActivityStarted);
  EXPECT_EQ(ev->payload().as_int64(), 42);
  ASSERT_TRUE(ev->to.has_value());
  EXPECT_EQ(ev->to->user_id, 3);
  publisher.join();

  CancelSource cs(Context::background());
  std::jthread canceller([&] { cs.cancel(); });
  EXPECT_FALSE(sub.next(cs.context()).has_value());
}

TEST(Bus, OneSubscriberSeesOnePublishersOrder) {
  Bus bus;
  Subscription a = bus.stream([](const Event&) { return true; });
  std::jthread t([&] {
    for (int64_t i = 0; i < 50; ++i) bus.publish(kRowsChanged, i);
  });
  // Joining first puts all 50 events in the queue before the drain; 50 is below the limit of 64,
  // so the strict stream is not cut off.
  t.join();
  EXPECT_EQ(drain(a), range(0, 50));
}

TEST(Bus, ConcurrentPublishersAndSubscribers) {
  Bus bus;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  std::atomic<int64_t> received{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      while (!stop.load()) bus.publish(kRowsChanged, 1);
    });
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      while (!stop.load()) {
        // Destroyed at the end of each round, so subscriptions come and go while the publishers
        // are running.
        Subscription s = bus.stream([](const Event&) { return true; });
        while (auto ev = s.try_next()) received.fetch_add(1);
      }
    });
  Subscription watcher = bus.subscribe();
  // Must not be an ASSERT: returning early would leave stop false, and the jthread destructors
  // would join threads that never finish.
  EXPECT_TRUE(watcher.next(Context::background(), 10s).has_value());
  stop.store(true);
  // Destroying the jthreads joins them, so the loop subscriptions are gone and only watcher is
  // counted.
  threads.clear();
  EXPECT_EQ(bus.subscriber_count(), 1u);
}

TEST(Event, ForAudience) {
  struct Case {
    const char* name;
    std::optional<Audience> to;
    int64_t viewer;
    bool admin;
    bool admin_allowed;
    bool want;
  };
  // Private outranks anywhere, and anywhere helps admins only: viewer 8, who is not one, is still
  // refused.
  static const Case kCases[] = {
      {"no audience, plain person", std::nullopt, 9, false, false, true},
      {"no audience, admin", std::nullopt, 1, true, false, true},
      {"the person", Audience{.user_id = 7}, 7, false, false, true},
      {"the person, private", Audience{.user_id = 7, .private_ = true}, 7, false, false, true},
      {"the admin person, private", Audience{.user_id = 7, .private_ = true}, 7, true, false, true},
      {"other admin, private", Audience{.user_id = 7, .private_ = true}, 1, true, true, false},
      {"other admin, private, anywhere", Audience{.user_id = 7, .private_ = true, .anywhere = true},
       1, true, true, false},
      {"admin, admin work allowed", Audience{.user_id = 7}, 1, true, true, true},
      {"admin, admin work not allowed", Audience{.user_id = 7}, 1, true, false, false},
      {"admin, not allowed, anywhere", Audience{.user_id = 7, .anywhere = true}, 1, true, false,
       true},
      {"other person", Audience{.user_id = 7}, 8, false, true, false},
      {"other person, anywhere", Audience{.user_id = 7, .anywhere = true}, 8, false, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Event ev{std::string(kActivityUpdated), nullptr, c.to};
    EXPECT_EQ(ev.For(c.viewer, c.admin, c.admin_allowed), c.want);
  }
}

TEST(Event, PayloadIsSharedNotCopied) {
  Bus bus;
  Subscription a = bus.subscribe();
  Subscription b = bus.subscribe();
  bus.publish(kLibraryChanged, json::object{{"folder", "x"}});
  auto ea = a.try_next();
  auto eb = b.try_next();
  ASSERT_TRUE(ea && eb);
  // Compares addresses, so two equal copies of the JSON would fail.
  EXPECT_EQ(ea->data.get(), eb->data.get());
  EXPECT_EQ(ea->payload().at("folder").as_string(), "x");
}

// The option gives file_id the key "fileId"; title keeps its own name.
struct Play {
  int64_t file_id = 0;
  std::string title;

  static constexpr json::FieldOption json_options[] = {
      {"file_id", 0, "fileId"},
  };
};
BOOST_DESCRIBE_STRUCT(Play, (), (file_id, title))

TEST(Event, RecordPayloadIsEncoded) {
  Bus bus;
  Subscription sub = bus.subscribe();
  bus.publish(kActivityStarted, Play{12, "Dune"}, Audience{.user_id = 4, .private_ = true});
  auto ev = sub.try_next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(json::serialize(ev->payload()), R"({"fileId":12,"title":"Dune"})");
  EXPECT_EQ(ev->to, (Audience{.user_id = 4, .private_ = true}));
}

}  // namespace
}  // namespace vc::events
