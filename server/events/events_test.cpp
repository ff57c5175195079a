#include "events/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vc::events {
namespace {

using namespace std::chrono_literals;

std::vector<int64_t> drain(Subscription& sub) {
  std::vector<int64_t> got;
  while (auto ev = sub.try_next()) got.push_back(ev->data().as_int64());
  return got;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(Bus, LossyKeepsTheFirst64AndResumesAfterReading) {
  Bus bus;
  Subscription sub = bus.Subscribe();
  for (int64_t i = 0; i < 100; ++i) bus.Publish(kLibraryChanged, i);
  EXPECT_EQ(drain(sub), range(0, 64));
  bus.Publish(kLibraryChanged, 500);
  EXPECT_EQ(drain(sub), std::vector<int64_t>{500});
  EXPECT_FALSE(sub.ended());
}

TEST(Bus, StrictIsCutOffOnThe65thAcceptedEvent) {
  Bus bus;
  Subscription sub = bus.Stream([](const Event& ev) { return ev.Type == kWatchChanged; });
  for (int64_t i = 0; i < 64; ++i) {
    bus.Publish(kWatchChanged, i);
    bus.Publish(kRowsChanged, -1);  // filtered out: does not count
  }
  EXPECT_FALSE(sub.ended());
  bus.Publish(kWatchChanged, 64);
  bus.Publish(kWatchChanged, 65);  // offered to a cut-off subscriber: skipped
  // The 64 queued events can still be read, then the stream ends.
  std::vector<int64_t> got;
  while (auto ev = sub.next(Context::background())) got.push_back(ev->data().as_int64());
  EXPECT_EQ(got, range(0, 64));
  EXPECT_TRUE(sub.ended());
  // Other subscribers are not affected.
  Subscription other = bus.Subscribe();
  bus.Publish(kWatchChanged, 7);
  EXPECT_EQ(drain(other), std::vector<int64_t>{7});
}

TEST(Bus, StrictFilterThatRejectsEverythingNeverFills) {
  Bus bus;
  Subscription sub = bus.Stream([](const Event&) { return false; });
  for (int i = 0; i < 1000; ++i) bus.Publish(kRowsChanged);
  EXPECT_FALSE(sub.ended());
  EXPECT_FALSE(sub.try_next().has_value());
}

TEST(Bus, CancelRemovesAndClosesOnce) {
  Bus bus;
  {
    Subscription strict = bus.Stream([](const Event&) { return true; });
    Subscription lossy = bus.Subscribe();
    EXPECT_EQ(bus.subscriber_count(), 2u);
    bus.Publish(kRowsChanged, 1);
    strict.cancel();
    strict.cancel();  // twice is harmless
    lossy.cancel();
    EXPECT_EQ(bus.subscriber_count(), 0u);
    bus.Publish(kRowsChanged, 2);
    // The lossy queue stays open with what it held and receives nothing more.
    EXPECT_EQ(drain(lossy), std::vector<int64_t>{1});
    EXPECT_FALSE(lossy.ended());
    EXPECT_FALSE(lossy.next(Context::background(), 10ms).has_value());
    // The strict one drains and ends.
    EXPECT_EQ(drain(strict), std::vector<int64_t>{1});
    EXPECT_TRUE(strict.ended());
  }
  {
    // Destroying the handle unsubscribes.
    Subscription sub = bus.Subscribe();
    Subscription moved = std::move(sub);
    EXPECT_EQ(bus.subscriber_count(), 1u);
  }
  EXPECT_EQ(bus.subscriber_count(), 0u);
}

TEST(Bus, SubscriberWaitsAndWakesOnPublishOrContext) {
  Bus bus;
  Subscription sub = bus.Subscribe();
  std::jthread publisher([&] { bus.Publish(kActivityStarted, 42, Audience{.UserID = 3}); });
  auto ev = sub.next(Context::background());
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Type, kActivityStarted);
  EXPECT_EQ(ev->data().as_int64(), 42);
  ASSERT_TRUE(ev->To.has_value());
  EXPECT_EQ(ev->To->UserID, 3);
  publisher.join();

  CancelSource cs(Context::background());
  std::jthread canceller([&] { cs.cancel(); });
  EXPECT_FALSE(sub.next(cs.context()).has_value());
}

TEST(Bus, OneSubscriberSeesOnePublishersOrder) {
  Bus bus;
  Subscription a = bus.Stream([](const Event&) { return true; });
  std::jthread t([&] {
    for (int64_t i = 0; i < 50; ++i) bus.Publish(kRowsChanged, i);
  });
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
      while (!stop.load()) bus.Publish(kRowsChanged, 1);
    });
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      while (!stop.load()) {
        Subscription s = bus.Stream([](const Event&) { return true; });
        while (auto ev = s.try_next()) received.fetch_add(1);
      }
    });
  Subscription watcher = bus.Subscribe();
  EXPECT_TRUE(watcher.next(Context::background(), 10s).has_value());
  stop.store(true);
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
  static const Case kCases[] = {
      {"no audience, plain person", std::nullopt, 9, false, false, true},
      {"no audience, admin", std::nullopt, 1, true, false, true},
      {"the person", Audience{.UserID = 7}, 7, false, false, true},
      {"the person, private", Audience{.UserID = 7, .Private = true}, 7, false, false, true},
      {"the admin person, private", Audience{.UserID = 7, .Private = true}, 7, true, false, true},
      {"other admin, private", Audience{.UserID = 7, .Private = true}, 1, true, true, false},
      {"other admin, private, anywhere", Audience{.UserID = 7, .Private = true, .Anywhere = true},
       1, true, true, false},
      {"admin, admin work allowed", Audience{.UserID = 7}, 1, true, true, true},
      {"admin, admin work not allowed", Audience{.UserID = 7}, 1, true, false, false},
      {"admin, not allowed, anywhere", Audience{.UserID = 7, .Anywhere = true}, 1, true, false,
       true},
      {"other person", Audience{.UserID = 7}, 8, false, true, false},
      {"other person, anywhere", Audience{.UserID = 7, .Anywhere = true}, 8, false, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Event ev{std::string(kActivityUpdated), nullptr, c.to};
    EXPECT_EQ(ev.For(c.viewer, c.admin, c.admin_allowed), c.want);
  }
}

TEST(Event, PayloadIsSharedNotCopied) {
  Bus bus;
  Subscription a = bus.Subscribe();
  Subscription b = bus.Subscribe();
  bus.Publish(kLibraryChanged, json::object{{"folder", "x"}});
  auto ea = a.try_next();
  auto eb = b.try_next();
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(ea->Data.get(), eb->Data.get());
  EXPECT_EQ(ea->data().at("folder").as_string(), "x");
}

struct Play {
  int64_t fileId = 0;
  std::string title;
};
BOOST_DESCRIBE_STRUCT(Play, (), (fileId, title))

TEST(Event, RecordPayloadIsEncoded) {
  Bus bus;
  Subscription sub = bus.Subscribe();
  bus.Publish(kActivityStarted, Play{12, "Dune"}, Audience{.UserID = 4, .Private = true});
  auto ev = sub.try_next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(json::serialize(ev->data()), R"({"fileId":12,"title":"Dune"})");
  EXPECT_EQ(ev->To, (Audience{.UserID = 4, .Private = true}));
}

}  // namespace
}  // namespace vc::events
