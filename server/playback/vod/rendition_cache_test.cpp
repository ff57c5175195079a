/*
 * Tests for a cache that lets callers of one name share one production, for the key that names a
 * rendition, and for the leases that keep a producing session alive. The cache tests put callers
 * on their own threads, hold a production at a gate, and poll the cache's counters until the
 * wanted state is reached before the next step. Time moves only when a test advances the fake
 * clock. The key tests alter a copy of a base spec or its source file and look at the key or the
 * error. The last tests go through a session manager, where stops and leases together decide when
 * a session's context ends.
 */
#include "playback/vod/rendition_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "base/io.h"
#include "base/json.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/manager_test_peer.h"
#include "playback/sessions/temp_storage.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

using namespace std::chrono_literals;

// A door a producer waits at until the test opens it or its context ends.
class Gate {
 public:
  // The flag is set under the mutex, so a waiter that has just found it false cannot miss the
  // notification before it sleeps. The gate never closes again: a later wait returns true at once.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened, false when ctx ended first.
  bool wait(const Context& ctx) {
    // A context that ends does not touch cv_, so this callback wakes the waiter. It is registered
    // before mu_ is taken because it locks mu_ itself and would block if it ran on this thread
    // with the lock held.
    auto wake = ctx.on_done([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || ctx.done(); });
    // When the gate opened and the context ended together, the open gate wins and the producer
    // still returns its bytes.
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits for a state another thread reaches without telling anyone.
template <class Pred>
void await(Pred pred) {
  // ASSERT_TRUE returns from this helper only, so a test goes on after a failed wait with the
  // failure recorded. It also needs a function that returns void.
  ASSERT_TRUE(testing::eventually(pred)) << "state never reached";
}

// Accepts whatever was produced, for the tests that are not about validation.
Status any_bytes(std::string_view) {
  return ok();
}

// Counts the productions that really start, which is how the tests tell a shared or cached value
// from a new one. The producers keep a pointer to this object, so it must outlive them, and the
// counter is atomic because they may run on other threads.
struct Counting {
  std::atomic<int> calls{0};
  RenditionProducer make(std::string bytes) {
    // The bytes are captured by value, so each call of the producer returns the same content.
    return [this, bytes](const Context&) -> Result<std::string> {
      ++calls;
      return bytes;
    };
  }
  // Produces once the gate opens; the production's cancellation is noted.
  RenditionProducer gated(Gate& gate, std::string bytes, std::atomic<bool>* cancelled = nullptr) {
    // The gate is held by reference and the flag by pointer, so both must live until the
    // production has ended.
    return [this, &gate, bytes, cancelled](const Context& ctx) -> Result<std::string> {
      // Counted before the wait: a count of 1 with the gate still closed means a production has
      // started and not finished.
      ++calls;
      if (!gate.wait(ctx)) {
        if (cancelled) *cancelled = true;
        return fail(*ctx.err());
      }
      return bytes;
    };
  }
};

// The clock is declared before the cache that is built on it, so it is constructed first and
// destroyed last.
struct CacheFixture {
  testing::FakeClock clock;
  RenditionCache cache;
  Context parent;
  explicit CacheFixture(RenditionLimits limits = {}) : cache(limits, clock) {}
  // The two contexts differ: ctx belongs to this one caller and can be cancelled by a test, while
  // parent is shared by the calls of the fixture and is left alone.
  Result<Rendition> get(const std::string& name, RenditionProducer p, const Context& ctx = {}) {
    return cache.get(ctx, parent, name, std::move(p), any_bytes);
  }
};

TEST(RenditionCache, CallersOfOneNameShareOneProductionAndItsBytes) {
  CacheFixture f;
  Counting made;
  Gate gate;
  auto first = std::async(std::launch::async,
                          [&] { return f.get("k/segment/3", made.gated(gate, "fragment")); });
  // The second caller may start only once the first is counted. Otherwise "other" could be the
  // production that runs, and the gate would hold nothing.
  await([&] { return f.cache.counts().followers == 1; });
  auto second =
      std::async(std::launch::async, [&] { return f.get("k/segment/3", made.make("other")); });
  // Both callers must be waiting before the gate opens, or the second could be served from the
  // finished entry and the test would not cover joining a running production.
  await([&] { return f.cache.counts().followers == 2; });
  gate.open();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(made.calls.load(), 1);
  EXPECT_EQ(a->bytes(), "fragment");
  EXPECT_EQ(a->shared_bytes().get(), b->shared_bytes().get());  // no copy handed out
  // Each rendition handed out is one pin, even though both share the same bytes.
  EXPECT_EQ(f.cache.counts().pins, 2);
  a->release();
  a->release();  // a second release does nothing
  EXPECT_EQ(f.cache.counts().pins, 1);
  b->release();

  // With no pins left the entry still stays, so this call gets the first bytes and its own
  // producer is not run.
  auto later = f.get("k/segment/3", made.make("other"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->bytes(), "fragment");
  EXPECT_EQ(made.calls.load(), 1);
  // "fragment" is 8 bytes, counted once although three callers received it.
  EXPECT_EQ(f.cache.counts().bytes, 8);
}

TEST(RenditionCache, TheLastCallerLeavingCancelsTheProduction) {
  CacheFixture f;
  Counting made;
  Gate gate;
  std::atomic<bool> cancelled{false};
  // Each caller has a context of its own. A starts the production, yet A leaving must not end it
  // while B waits.
  CancelSource a_ctx{Context{}}, b_ctx{Context{}};
  auto a = std::async(std::launch::async, [&] {
    return f.get("n", made.gated(gate, "x", &cancelled), a_ctx.context());
  });
  await([&] { return f.cache.counts().followers == 1; });
  auto b =
      std::async(std::launch::async, [&] { return f.get("n", made.make("y"), b_ctx.context()); });
  await([&] { return f.cache.counts().followers == 2; });

  a_ctx.cancel();
  auto a_got = a.get();
  ASSERT_FALSE(a_got);
  EXPECT_TRUE(a_got.error().is(kCanceled));
  EXPECT_EQ(f.cache.counts().flights, 1);  // B still waits: the production goes on
  EXPECT_FALSE(cancelled.load());

  b_ctx.cancel();
  EXPECT_FALSE(b.get());
  // B can have its answer before the producer has noticed the cancellation on its own thread, so
  // both the flag and the flight count are polled.
  await([&] { return cancelled.load() && f.cache.counts().flights == 0; });
  EXPECT_EQ(f.cache.counts().entries, 0);

  // A cancelled production leaves neither an entry nor a remembered failure. The count reaches 2
  // from the gated producer and this one: B's producer never ran, because B joined A's production.
  auto again = f.get("n", made.make("made again"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes(), "made again");
  EXPECT_EQ(made.calls.load(), 2);
}

TEST(RenditionCache, AValueOverTheEntryLimitIsNeverCachedAndTellsTheCallerToMakeItItself) {
  CacheFixture f;
  CancelSource gone{Context{}};
  // Cancelled up front, to stand for a caller or a session that has already ended.
  gone.cancel();
  struct Case {
    int64_t size;
    // The limit is inclusive: a value of exactly the limit is kept and one byte more is refused.
    bool kept;
  } cases[] = {{kRenditionEntryLimit, true}, {kRenditionEntryLimit + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Counting made;
    std::string name = "k/segment/" + std::to_string(c.size);
    auto got = f.get(name, made.make(std::string(static_cast<size_t>(c.size), 'v')));
    if (c.kept) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(f.cache.counts().bytes, c.size);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "playback temporary storage unavailable: rendition exceeds cache entry limit");
    EXPECT_TRUE(got.error().is(kErrStorageUnavailable));
    // The answer is yes only while both contexts are live. The next two checks end one of them at
    // a time, and either is enough to turn it into no.
    EXPECT_TRUE(serve_uncached(got.error(), Context{}, Context{}));
    EXPECT_FALSE(serve_uncached(got.error(), gone.context(), Context{}));  // nobody to serve
    EXPECT_FALSE(serve_uncached(got.error(), Context{}, gone.context()));
    EXPECT_FALSE(f.get(name, made.make(std::string(static_cast<size_t>(c.size), 'v'))));
    EXPECT_EQ(made.calls.load(), 2);  // every try produces again
  }
  // With both contexts live, an ordinary error still gives no: the kind of error counts, not just
  // that the cache failed.
  EXPECT_FALSE(serve_uncached(Error::internal("disk on fire"), Context{}, Context{}));
}

TEST(RenditionCache, FailedProductionsReachEveryWaiterAndAreNotKept) {
  CacheFixture f;
  // Each case pairs a producer with a validator, so that exactly one step fails: the producer, the
  // check for empty bytes, or the validator.
  struct Case {
    const char* name;
    RenditionProducer producer;
    RenditionValidator validator;
    std::string message;
  } cases[] = {
      {"producer error",
       [](const Context&) -> Result<std::string> { return fail(Error::internal("ffmpeg died")); },
       any_bytes, "ffmpeg died"},
      {"no bytes", [](const Context&) -> Result<std::string> { return std::string(); }, any_bytes,
       "rendition producer returned no media"},
      {"refused", [](const Context&) -> Result<std::string> { return std::string("junk"); },
       [](std::string_view) -> Status {
         // "junk" is not empty, so it gets past the check for missing media and it is this
         // validator that refuses it.
         return fail(Error::invalid("rendition segment has no media fragment"));
       },
       "rendition segment has no media fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the cache directly, because the fixture's get always passes the validator that accepts
    // anything.
    auto got = f.cache.get(Context{}, Context{}, c.name, c.producer, c.validator);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(f.cache.counts().entries, 0);
  }
  Counting unused;
  // An empty name is refused with an error that covers all three required arguments, so the text
  // alone does not tell which one was missing.
  auto missing = f.cache.get(Context{}, Context{}, "", unused.make("x"), any_bytes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "rendition cache needs a key, producer and validator");
}

TEST(RenditionCache, TheThirtyThirdUserIsTurnedAway) {
  CacheFixture f;
  Counting made;
  // Keeping the renditions here keeps their pins. All 31 are on one name, so the limit counts
  // users and not entries.
  std::vector<Rendition> pins;
  for (int i = 0; i < 31; ++i) {
    auto r = f.get("held", made.make("bytes"));
    ASSERT_TRUE(r) << i;
    pins.push_back(std::move(*r));
  }
  Gate gate;
  auto waiting =
      std::async(std::launch::async, [&] { return f.get("slow", made.gated(gate, "s")); });
  await([&] { return f.cache.counts().followers == 1; });  // 31 pins and 1 waiter

  // "held" is already cached and would need no production, so the refusal comes from the 32 users
  // alone.
  auto turned = f.get("held", made.make("bytes"));
  ASSERT_FALSE(turned);
  EXPECT_EQ(turned.error().message(), "rendition cache busy");
  EXPECT_TRUE(turned.error().is(ErrorKind::Busy));

  gate.open();
  ASSERT_TRUE(waiting.get());  // now a 32nd pin, held until this statement ends
  // The temporary from the line above is gone, which leaves 31 pins. Dropping one makes 30, so the
  // next call is well within the limit.
  pins.pop_back();
  EXPECT_TRUE(f.get("held", made.make("bytes")));
}

TEST(RenditionCache, ProductionsAtOnceAreBounded) {
  // Only the flight limit is set by name; the other limits keep their defaults.
  CacheFixture f(RenditionLimits{.max_flights = 1});
  Counting made;
  Gate gate;
  auto running = std::async(std::launch::async, [&] { return f.get("a", made.gated(gate, "a")); });
  await([&] { return f.cache.counts().flights == 1; });
  // The gate is still closed, so this call must fail at once. If it queued behind "a" instead, the
  // test would hang here.
  auto other = f.get("b", made.make("b"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "rendition cache busy");
  gate.open();
  EXPECT_TRUE(running.get());
  // The finished production gave its place back, and the earlier refusal of "b" left nothing that
  // blocks a new try.
  EXPECT_TRUE(f.get("b", made.make("b")));
}

TEST(RenditionCache, HandedOutValuesStayFreshForTheirTimeToLive) {
  CacheFixture f;
  Counting made;
  // Returns an empty rendition on failure because ASSERT cannot be used in a function that returns
  // a value. Callers release the result at once unless they want it pinned.
  auto hand_out = [&](const std::string& name) {
    auto r = f.get(name, made.make(name + " bytes"));
    EXPECT_TRUE(r);
    return r ? std::move(*r) : Rendition{};
  };
  hand_out("a").release();
  f.clock.advance(4min);
  hand_out("a").release();
  f.clock.advance(4min);  // 8 min since made, 4 since last handed out
  hand_out("a").release();
  EXPECT_EQ(made.calls.load(), 1);
  // Five minutes since the last hand-out is stale while four was not, so the time to live lies
  // above 4 and at most at 5 minutes, and its end is inclusive.
  f.clock.advance(5min);
  hand_out("a").release();
  EXPECT_EQ(made.calls.load(), 2);  // stale: made again

  // This pin is held across the next 6 minutes, longer than the time to live.
  Rendition pinned = hand_out("b");
  f.clock.advance(6min);
  hand_out("b").release();  // stale but pinned: handed out as it is
  // Two productions of "a" and one of "b". The pinned value was not replaced although its time had
  // passed.
  EXPECT_EQ(made.calls.load(), 3);

  pinned.release();
  f.cache.sweep(f.clock.now());  // "b" was handed out just now
  // The entry left is "b". "a" was last handed out 6 minutes ago and is gone by now.
  EXPECT_EQ(f.cache.counts().entries, 1);
  f.clock.advance(5min);
  f.cache.sweep(f.clock.now());
  EXPECT_EQ(f.cache.counts().entries, 0);
  // The byte total must fall with the entries, or room would be lost for good.
  EXPECT_EQ(f.cache.counts().bytes, 0);
}

TEST(RenditionCache, RoomIsMadeFromTheLeastRecentlyUsedUnpinnedValues) {
  // Room for two values of 4 bytes but not three: 4 + 4 = 8 fits, 12 does not.
  CacheFixture f(RenditionLimits{.max_bytes = 10});
  Counting made;
  for (const char* name : {"a", "b"}) {
    // The rendition is a temporary, so its pin ends with this statement. Advancing the clock then
    // gives "a" an older last use than "b".
    ASSERT_TRUE(f.get(name, made.make("1234")));
    f.clock.advance(1s);
  }
  auto c = f.get("c", made.make("5678"));  // "a" goes
  ASSERT_TRUE(c);
  // Getting "1234" and not "other" shows that "b" stayed when room was made for "c". The three
  // productions are "a", "b" and "c".
  auto b = f.get("b", made.make("other"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes(), "1234");
  EXPECT_EQ(made.calls.load(), 3);
  EXPECT_EQ(f.cache.counts().bytes, 8);

  // Everything held is pinned: nothing can go, and the new value is dropped.
  auto d = f.get("d", made.make("9999"));
  // The 8 bytes held by "b" and "c" plus 4 new ones exceed 10, and both b and c are still in scope
  // here, so neither can be evicted.
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "rendition cache busy");
  EXPECT_EQ(f.cache.counts().entries, 2);
}

TEST(RenditionCache, PreparationReportsWhenAndHowLongAValueWasMade) {
  CacheFixture f;
  // Taken before the call, because the producer itself moves the clock by 2 seconds. The expected
  // time is thus the end of the production, not its start.
  Time made_at = f.clock.now().add(2s);
  auto r = f.get("a", [&](const Context&) -> Result<std::string> {
    f.clock.advance(2s);
    return std::string("bytes");
  });
  ASSERT_TRUE(r);
  auto p = f.cache.preparation("a");
  EXPECT_EQ(p.production, Duration(2s));
  EXPECT_EQ(p.produced_at, made_at);
  // A name that was never produced reports a zero duration instead of an error.
  EXPECT_EQ(f.cache.preparation("b").production, Duration(0));
}

TEST(RenditionCache, ClosingEndsProductionsAndRefusesLaterCalls) {
  CacheFixture f;
  Counting made;
  // This gate is never opened, so cancellation is the only way out for the producer.
  Gate never;
  std::atomic<bool> cancelled{false};
  auto waiting = std::async(std::launch::async,
                            [&] { return f.get("a", made.gated(never, "a", &cancelled)); });
  await([&] { return f.cache.counts().followers == 1; });
  f.cache.close();
  auto got = waiting.get();
  ASSERT_FALSE(got);
  // By the time the waiter has its answer, the production has already noted its cancellation, so
  // nothing is polled here.
  EXPECT_TRUE(cancelled.load());
  auto after = f.get("a", made.make("a"));
  ASSERT_FALSE(after);
  // After closing, a call is refused before its producer runs, which is why the count stays at 1.
  EXPECT_TRUE(after.error().is(kErrSessionStopped));
  EXPECT_EQ(made.calls.load(), 1);
}

// ---- the rendition key ----

class RenditionKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key needs a real file, since its contract includes the size and modification time.
    // "matroska" gives a size of 8 bytes.
    ASSERT_TRUE(io::write_file_atomic(dir_.file("movie.mkv"), "matroska"));
    auto vod = std::make_shared<VodOptions>();
    vod->duration_ms = 5'400'000;
    vod->keyframes = {0, 2'002'000, 4'004'000};
    vod->frame_rate = 23.976;
    // The options sit behind a shared pointer, so copies of base_ point at the same object.
    base_.vod = vod;
    base_.file_id = 42;
    base_.path = dir_.file("movie.mkv");
    base_.mode = Mode::Transcode;
    base_.video = VideoPlan{.codec = "h264", .height = 720, .encoder = "libx264"};
    base_.audio = AudioPlan{.index = 1, .codec = "aac", .channels = 2};
    base_.caps = std::make_shared<const hwdevice::Capabilities>(
        hwdevice::Capabilities{.ffmpeg = "ffmpeg",
                               .encoder = "libx264",
                               .hwaccel = "software",
                               .detected = Time::from_unix(1'700'000'000)});
  }
  // A failure is recorded by the EXPECT and then returned as an empty string, so the test can go
  // on to its comparison.
  std::string key(const Spec& s) {
    auto k = rendition_key(s);
    EXPECT_TRUE(k) << k.error().message();
    return k ? *k : "";
  }

  testing::TempDir dir_;
  Spec base_;
};

TEST_F(RenditionKey, TheContractListsItsFieldsInItsOwnOrder) {
  auto text = rendition_contract(base_);
  ASSERT_TRUE(text) << text.error().message();
  auto v = json::parse(*text).value();
  std::vector<std::string> keys;
  // Members are collected in the order they appear in the parsed object, so the comparison below
  // covers their order as well as their names.
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  const std::vector<std::string> want = {
      "version",       "fileId",         "path",          "size",
      "modifiedNs",    "mode",           "video",         "keepDv",
      "stripDv",       "deinterlace",    "audio",         "audioFilter",
      "maxBitrate",    "burnIn",         "burnInImage",   "burnInSub",
      "burnInFile",    "burnInTimingMs", "burnInSize",    "burnInModifiedNs",
      "durationMs",    "keyframes",      "frameRate",     "constantFrameRate",
      "bandwidth",     "videoRange",     "codecs",        "supplementalCodecs",
      "separateAudio", "audioChannels",  "audioLanguage", "subtitles",
      "iframes",       "capabilities"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(v.at("version").as_int64(), 2);
  EXPECT_EQ(v.at("size").as_int64(), 8);
  // The base spec has no subtitles, and that is written as null, not as an empty list.
  EXPECT_TRUE(v.at("subtitles").is_null());
  // The time is written in nanoseconds: 1,700,000,000 seconds times 1,000,000,000.
  EXPECT_EQ(v.at("capabilities").at("detected").as_int64(), 1'700'000'000'000'000'000);
  EXPECT_EQ(key(base_).size(), 64u);
  EXPECT_EQ(key(base_), key(base_));
}

TEST_F(RenditionKey, EveryInputThatChangesTheBytesChangesTheKey) {
  const std::string before = key(base_);
  struct Case {
    const char* name;
    std::function<void(Spec&)> change;
  } cases[] = {
      {"source size",
       [&](Spec&) { ASSERT_TRUE(io::write_file_atomic(dir_.file("movie.mkv"), "matroska!")); }},
      {"source modification time",
       [&](Spec& s) {
         // The first entry is the access time, which UTIME_OMIT leaves alone. The second sets the
         // modification time to a whole second plus 5 nanoseconds.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 5}};
         ASSERT_EQ(::utimensat(AT_FDCWD, s.path.c_str(), times, 0), 0);
       }},
      {"detection time",
       [](Spec& s) {
         // The capabilities are shared and const, so the case changes a copy and points the spec
         // at that.
         hwdevice::Capabilities c = *s.caps;
         c.detected = c.detected.add(1s);
         s.caps = std::make_shared<const hwdevice::Capabilities>(c);
       }},
      {"bit rate", [](Spec& s) { s.max_bitrate = 4'000'000; }},
      {"video height", [](Spec& s) { s.video.height = 1080; }},
      {"separate audio",
       [](Spec& s) {
         // The options are copied before the change. Writing through s.vod would change base_ too,
         // and with it the later cases.
         auto o = std::make_shared<VodOptions>(*s.vod);
         o->separate_audio = true;
         s.vod = o;
       }},
      {"a subtitle rendition",
       [](Spec& s) {
         auto o = std::make_shared<VodOptions>(*s.vod);
         o->subtitles.push_back({.id = "s3", .name = "English", .language = "en"});
         s.vod = o;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(io::write_file_atomic(dir_.file("movie.mkv"), "matroska"));
    Spec s = base_;
    c.change(s);
    EXPECT_NE(key(s), before);
  }
}

TEST_F(RenditionKey, OnlyFiniteRegularFilesHaveOne) {
  std::filesystem::create_directory(dir_.file("folder"));
  struct Case {
    const char* name;
    std::function<void(Spec&)> change;
    std::string message;
  } cases[] = {
      {"a directory", [&](Spec& s) { s.path = dir_.file("folder"); },
       "rendition source is not a regular file"},
      {"a burn-in directory", [&](Spec& s) { s.burn_in_file = dir_.file("folder"); },
       "burn-in source is not a regular file"},
      {"a growing input",
       [](Spec& s) {
         // Having this function set is enough to rule the spec out. It fails with its own text, so
         // a call to it could not be mistaken for the expected refusal.
         s.growing = [](const Context&, int64_t) -> Result<GrowingInput> {
           return fail(Error::internal("unused"));
         };
       },
       "rendition cache requires a finite file"},
      {"no VOD options", [](Spec& s) { s.vod.reset(); }, "rendition cache requires a finite file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec s = base_;
    c.change(s);
    auto k = rendition_key(s);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), c.message);
  }
  // A missing file is tested by the kind of its error instead of its text, so it stands outside
  // the table.
  Spec missing = base_;
  missing.path = dir_.file("gone.mkv");
  auto k = rendition_key(missing);
  ASSERT_FALSE(k);
  EXPECT_TRUE(k.error().is(ErrorKind::NotFound));
}

// ---- through the manager ----

struct ManagerFixture {
  // The directory and the clock are declared before the manager that uses them, so both are still
  // there while it is destroyed.
  testing::TempDir dir;
  testing::FakeClock clock;  // the removal tasks' retries pass at once
  std::unique_ptr<Manager> m =
      std::make_unique<Manager>("ffmpeg", dir.path(), 1min, 2, testing::LogRecorder::make().first,
                                hwdevice::Capabilities{}, ManagerOptions{.clock = &clock});
  std::vector<std::shared_ptr<Session>> added;
  std::shared_ptr<Session> add() {
    added.push_back(ManagerTestPeer::add(*m, {}));
    return added.back();
  }
  // This body runs before the members are destroyed, so the sessions are marked done while the
  // manager still exists. Removal tasks waiting for that would otherwise hold up its end.
  ~ManagerFixture() {
    for (auto& s : added) s->done.close();  // lets the removal tasks end
  }
};

TEST(RenditionLease, AStoppedSessionLivesUntilItsLastLeaseEnds) {
  ManagerFixture f;
  auto s = f.add();
  // Kept from before the stop, so the test can watch the session's own context after the manager
  // no longer finds the session by its id.
  Context sctx = ManagerTestPeer::context(*s);
  auto first = f.m->lease_rendition(s->id);
  auto second = f.m->lease_rendition(s->id);
  ASSERT_TRUE(first && second);

  f.m->stop(s->id);
  EXPECT_FALSE(sctx.done());  // retiring: still producing for others
  // A retiring session is already hidden from lookups and takes no new leases, although its
  // context is still live.
  EXPECT_FALSE(f.m->get(s->id));
  auto refused = f.m->lease_rendition(s->id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kErrSessionStopped));

  (*first)();
  (*first)();  // works once
  // Had the repeated call ended a second lease, the count would be at zero and the context done
  // here.
  EXPECT_FALSE(sctx.done());
  (*second)();
  EXPECT_TRUE(sctx.done());

  auto plain = f.add();
  f.m->stop(plain->id);  // no lease: stopped at once
  EXPECT_TRUE(ManagerTestPeer::context(*plain).done());
  // An id that the manager does not know gets no lease either.
  EXPECT_FALSE(f.m->lease_rendition("0123456789abcdef"));
}

TEST(SharedRendition, TwoSessionsShareOneProductionThatOutlivesItsStoppedProducer) {
  ManagerFixture f;
  auto a = f.add();
  auto b = f.add();
  CancelSource a_viewer{Context{}}, b_viewer{Context{}};
  Counting made;
  Gate gate;
  const std::string name = "key/init/hash/segment/4";
  auto a_got = std::async(std::launch::async, [&] {
    return shared_rendition(Context{}, *f.m, *a, a_viewer.context(), name,
                            made.gated(gate, "segment four"), any_bytes);
  });
  // The production runs on the cache's task and leases A only once it
  // starts: until then a stop would end A at once.
  await([&] { return f.m->renditions().counts().followers == 1 && made.calls.load() == 1; });
  auto b_got = std::async(std::launch::async, [&] {
    return shared_rendition(Context{}, *f.m, *b, b_viewer.context(), name, made.make("b's own"),
                            any_bytes);
  });
  // B must have joined before A is stopped, since the test is about a production that goes on for
  // somebody else.
  await([&] { return f.m->renditions().counts().followers == 2; });

  // A's viewer stops A while it produces for B.
  a_viewer.cancel();
  f.m->stop(a->id);
  auto a_result = a_got.get();
  ASSERT_FALSE(a_result);
  // A's caller hears that its session stopped, not that its request was cancelled.
  EXPECT_TRUE(a_result.error().is(kErrSessionStopped));
  // The production holds a lease on A, so the stop only retires it and the producer can still
  // finish for B.
  EXPECT_FALSE(ManagerTestPeer::context(*a).done());

  gate.open();
  auto b_result = b_got.get();
  ASSERT_TRUE(b_result) << b_result.error().message();
  EXPECT_EQ(b_result->bytes(), "segment four");
  EXPECT_EQ(made.calls.load(), 1);
  await([&] { return ManagerTestPeer::context(*a).done(); });  // its lease ended
}

TEST(SharedRendition, WhenTheProducingSessionIsGoneTheNextCallerMakesIt) {
  ManagerFixture f;
  auto a = f.add();
  auto b = f.add();
  CancelSource a_viewer{Context{}}, b_viewer{Context{}};
  Counting made;
  // No production has leased A, so this stop ends it at once, while a_viewer stays live.
  f.m->stop(a->id);  // its viewer has not noticed yet
  auto a_result = shared_rendition(Context{}, *f.m, *a, a_viewer.context(), "n",
                                   made.make("from a"), any_bytes);
  ASSERT_FALSE(a_result);
  EXPECT_TRUE(a_result.error().is(kErrSessionStopped));
  EXPECT_TRUE(serve_uncached(a_result.error(), Context{}, a_viewer.context()));
  // The stopped session is noticed before its producer is called.
  EXPECT_EQ(made.calls.load(), 0);

  // The failure for A was not kept under "n", so B asks for the same name and makes the value
  // itself.
  auto b_result = shared_rendition(Context{}, *f.m, *b, b_viewer.context(), "n",
                                   made.make("from b"), any_bytes);
  ASSERT_TRUE(b_result) << b_result.error().message();
  EXPECT_EQ(b_result->bytes(), "from b");

  // "n" is cached by now and B is still running, yet a viewer that has gone gets an error and not
  // the cached value.
  b_viewer.cancel();
  auto gone =
      shared_rendition(Context{}, *f.m, *b, b_viewer.context(), "n", made.make("x"), any_bytes);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(kErrSessionStopped));
  // The same kind of error as for A above, but here the viewer's context has ended, so nobody is
  // left to serve.
  EXPECT_FALSE(serve_uncached(gone.error(), Context{}, b_viewer.context()));
}

}  // namespace
}  // namespace vc::playback
