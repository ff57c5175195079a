#include "livetv/service.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "db/catalogue_test_db.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/errors.h"
#include "tuner/fake_tuner.h"

namespace vc::livetv {
namespace {

// One recorded hook call. The defaulted equality lets a test compare a whole vector of these, so a
// wrong order fails as surely as a wrong value.
struct Notice {
  std::string source, channel, reason;
  friend bool operator==(const Notice&, const Notice&) = default;
};
// Found by gtest when a comparison fails, so the message shows the three fields and not raw bytes.
std::ostream& operator<<(std::ostream& o, const Notice& n) {
  return o << "{" << n.source << "," << n.channel << "," << n.reason << "}";
}

std::string entry(std::string_view number, std::string_view name, std::string_view host,
                  std::string_view extra = "") {
  return fmt::format(R"({{"GuideNumber":"{}","GuideName":"{}","URL":"http://{}:5004/auto/v{}"{}}})",
                     number, name, host, number, extra);
}

// The service over a migrated database and a fake tuner at 192.168.77.2
// (a second one at 192.168.77.3 for moves), every change hook recorded.
class LiveServiceTest : public db::testing::MigratedDb {
 protected:
  void SetUp() override {
    MigratedDb::SetUp();
    store_ = std::make_unique<settings::Store>(*q_);
    auto entries = one_.connect_to();
    tuner::FakeTunerOptions o;
    o.address = "192.168.77.3";
    o.device_id = "5678ABCD";
    two_ = std::move(*tuner::FakeTuner::start(o));
    // Both fakes' entries go into one list, so a single transport can reach either of the made-up
    // addresses.
    for (auto& e : two_->connect_to()) entries.push_back(e);
    auto transport = tuner::make_transport({.connect_to = tuner::connect_to(entries)});
    svc_ = std::make_unique<Service>(
        *q_, *store_, [transport](std::string_view a) { return tuner::Client::New(a, transport); },
        clock_);
    // The views are copied into strings because the notices are read long after the hook has
    // returned.
    svc_->set_change_hook([this](std::string_view s, std::string_view c, std::string_view r) {
      notices_.push_back({std::string(s), std::string(c), std::string(r)});
    });
    // The prefix tells a listener's notice from the hook's in the shared vector, which makes their
    // relative order testable.
    svc_->listen([this](std::string_view s, std::string_view c, std::string_view r) {
      notices_.push_back({"listener:" + std::string(s), std::string(c), std::string(r)});
    });
    svc_->on_lineup([this](const Context& ctx) {
      ++lineups_;
      // The callback must be handed a context that is still live, since work started from it would
      // otherwise end at once.
      EXPECT_FALSE(ctx.done());
    });
  }

  // A failed add is reported without ending the test and yields an empty Source, so later checks
  // in the caller may fail as a consequence.
  Source add(std::string_view name = "") {
    auto s = svc_->add(ctx_, "192.168.77.2", name);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s.value_or(Source{});
  }

  // Searches the full list by default, so protected and unavailable channels are found too. A
  // missing number records a failure and returns an empty Channel.
  Channel channel(std::string_view number, bool all = true) {
    auto all_channels = svc_->channels(ctx_, all);
    EXPECT_TRUE(all_channels.has_value());
    for (auto& c : all_channels.value_or(std::vector<Channel>{}))
      if (c.number == number) return c;
    ADD_FAILURE() << "no channel " << number;
    return {};
  }

  vc::testing::FakeClock clock_;
  std::unique_ptr<settings::Store> store_;
  tuner::FakeTuner one_;
  std::unique_ptr<tuner::FakeTuner> two_;
  // Declared after the clock, the store and the tuners it works with, so it is destroyed before
  // them.
  std::unique_ptr<Service> svc_;
  std::vector<Notice> notices_;
  int lineups_ = 0;
};

TEST_F(LiveServiceTest, AddImportsTheLineupOnce) {
  EXPECT_FALSE(svc_->setup_complete(ctx_));
  // The outer spaces are trimmed before the name is stored.
  Source s = add("  Den  ");
  EXPECT_EQ(s.name, "Den");
  EXPECT_EQ(s.address, "http://192.168.77.2");
  EXPECT_EQ(s.device.id, "1234ABCD");
  EXPECT_EQ(s.device.tuners, 2);
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.refreshed_at.empty());
  EXPECT_EQ(s.id.size(), 32u);
  EXPECT_TRUE(svc_->setup_complete(ctx_));
  // An add reports through the lineup callback alone; neither the change hook nor the listener
  // hears of it.
  EXPECT_EQ(lineups_, 1);
  EXPECT_TRUE(notices_.empty());

  auto all = *svc_->channels(ctx_, true);
  // The fake's own lineup holds 5.1, 7.1 and 9.1, of which 9.1 is the protected one.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(channel("9.1").reason, "protected_channel");
  EXPECT_FALSE(channel("9.1").available);
  // The viewer's list leaves the protected channel out.
  EXPECT_EQ(svc_->channels(ctx_, false)->size(), 2u);

  // The same device at any address or name is refused; nothing changes.
  auto again = svc_->add(ctx_, "192.168.77.2", "Other");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(kErrAlreadyConfigured));
  EXPECT_EQ(svc_->sources(ctx_)->size(), 1u);
  EXPECT_EQ(lineups_, 1);

  // Without a name the tuner's own is taken.
  auto second = svc_->add(ctx_, "192.168.77.3", "");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->name, "Fake Tuner");
}

TEST_F(LiveServiceTest, AChannelThatLeavesKeepsItsIdAndSwitch) {
  add();
  const Channel five = channel("5.1");
  // Switched off while still present, so the checks below can tell whether the choice survives
  // both the absence and the return.
  ASSERT_TRUE(svc_->enable_channel(ctx_, five.id, false));
  const std::string source = svc_->sources(ctx_)->at(0).id;

  // This lineup drops 5.1 and 9.1 and gives the others out of order, so one refresh covers both
  // missing channels and sorting.
  one_.set_lineup_body("[" + entry("7.1", "Fake Seven", "192.168.77.2") + "," +
                       entry("7.10", "Ten", "192.168.77.2") + "," +
                       entry("7.2", "Two", "192.168.77.2") + "," +
                       entry("7", "Seven", "192.168.77.2") + "]");
  ASSERT_TRUE(svc_->refresh(ctx_, source));
  Channel gone = channel("5.1");
  EXPECT_EQ(gone.id, five.id);
  EXPECT_FALSE(gone.available);
  EXPECT_EQ(gone.reason, "unavailable");
  EXPECT_FALSE(gone.enabled);
  std::vector<std::string> order;
  const auto listed = *svc_->channels(ctx_, true);
  for (const auto& c : listed) order.push_back(c.number);
  // Numbers sort part by part, not as text: 7 comes before 7.1, and 7.10 after 7.2 because 10 is
  // greater than 2. The absent 5.1 and 9.1 stay listed.
  EXPECT_EQ(order, (std::vector<std::string>{"5.1", "7", "7.1", "7.2", "7.10", "9.1"}));

  // Clearing the override brings back the fake's own lineup, and 5.1 with it.
  one_.set_lineup_body(std::nullopt);
  ASSERT_TRUE(svc_->refresh(ctx_, source));
  Channel back = channel("5.1");
  EXPECT_EQ(back.id, five.id);
  EXPECT_TRUE(back.available);
  EXPECT_FALSE(back.enabled);
  // One call for the add and one for each of the two successful refreshes.
  EXPECT_EQ(lineups_, 3);
}

TEST_F(LiveServiceTest, AFailedRefreshRecordsItsErrorAndKeepsTheRest) {
  const Source before = add();
  const auto channels_before = *svc_->channels(ctx_, true);
  one_.stop();
  auto r = svc_->refresh(ctx_, before.id);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(tuner::kErrNoResponse));
  const Source after = svc_->sources(ctx_)->at(0);
  EXPECT_EQ(after.last_error, "the tuner did not respond");
  // The time of the last good refresh stays beside the new error, so a failure does not make old
  // data look fresh.
  EXPECT_EQ(after.refreshed_at, before.refreshed_at);
  EXPECT_EQ(after.device, before.device);
  const auto channels_after = *svc_->channels(ctx_, true);
  // Fatal on purpose: the loop below indexes both vectors with the same counter.
  ASSERT_EQ(channels_after.size(), channels_before.size());
  for (size_t i = 0; i < channels_after.size(); ++i) {
    EXPECT_EQ(channels_after[i].id, channels_before[i].id);
    EXPECT_EQ(channels_after[i].available, channels_before[i].available);
  }
  // Still the one call from the add: a failed refresh does not run the lineup callback.
  EXPECT_EQ(lineups_, 1);
  EXPECT_TRUE(svc_->refresh(ctx_, "missing").error().is(db::kNoRows));
}

TEST_F(LiveServiceTest, UpdateChecksTheDeviceAtANewAddress) {
  const Source s = add();
  // Another tuner answers at the new address: nothing changes.
  auto moved = svc_->update(ctx_, s.id, "192.168.77.3", "Den", true);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(), "a different tuner is at this address; check its device ID");
  EXPECT_EQ(svc_->sources(ctx_)->at(0).address, "http://192.168.77.2");
  // The same address in other letter case is not contacted.
  one_.stop();
  // With the tuner stopped, contacting it would make the update fail; the equal request count
  // below shows that no attempt was made.
  const size_t seen = one_.request_count();
  auto renamed = svc_->update(ctx_, s.id, "HTTP://192.168.77.2", " Lounge ", true);
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  EXPECT_EQ(renamed->name, "Lounge");
  EXPECT_EQ(one_.request_count(), seen);
  EXPECT_TRUE(notices_.empty());

  struct Case {
    std::string_view name, address;
    const Sentinel* want;
  };
  // A name of 129 characters is refused with the same error as a blank one.
  const std::string long_name(129, 'n');
  const Case cases[] = {{"  ", "192.168.77.2", &kErrSourceName},
                        {long_name, "192.168.77.2", &kErrSourceName},
                        {"Den", " 192.168.77.2", &tuner::kErrAddress},
                        {"Den", "203.0.113.5", &tuner::kErrAddress}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = svc_->update(ctx_, s.id, c.address, c.name, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
  }
  EXPECT_TRUE(svc_->update(ctx_, "missing", "192.168.77.2", "Den", true).error().is(db::kNoRows));
}

TEST_F(LiveServiceTest, ChangesAreAnnouncedToTheHookThenTheListeners) {
  const Source s = add();
  const Channel seven = channel("7.1");
  ASSERT_TRUE(svc_->update(ctx_, s.id, "192.168.77.2", "Den", false));  // disabled
  ASSERT_TRUE(svc_->update(ctx_, s.id, "192.168.77.2", "Den", true));   // enabled: quiet
  ASSERT_TRUE(svc_->enable_channel(ctx_, seven.id, false));
  ASSERT_TRUE(svc_->enable_channel(ctx_, seven.id, true));  // shown: quiet
  ASSERT_TRUE(svc_->set_access(ctx_, "everyone"));
  // Removing an unknown source succeeds and is announced like a real removal.
  ASSERT_TRUE(svc_->remove(ctx_, "unknown"));
  ASSERT_TRUE(svc_->remove(ctx_, s.id));
  // Five of the changes are announced, each to the hook and then to the listener, which makes ten
  // notices. An empty field means no restriction: an access change names neither source nor
  // channel and so concerns every session.
  EXPECT_EQ(notices_, (std::vector<Notice>{
                          {s.id, "", "source_changed"},
                          {"listener:" + s.id, "", "source_changed"},
                          {"", seven.id, "channel_disabled"},
                          {"listener:", seven.id, "channel_disabled"},
                          {"", "", "access_changed"},
                          {"listener:", "", "access_changed"},
                          {"unknown", "", "source_removed"},
                          {"listener:unknown", "", "source_removed"},
                          {s.id, "", "source_removed"},
                          {"listener:" + s.id, "", "source_removed"},
                      }));
  // The source took its channels with it, so the old channel ID no longer finds a row.
  EXPECT_TRUE(svc_->channels(ctx_, true)->empty());
  EXPECT_TRUE(svc_->enable_channel(ctx_, seven.id, true).error().is(db::kNoRows));
  EXPECT_TRUE(svc_->set_access(ctx_, "maybe").error().is(kErrAccessValue));
  // The flag stays once set.
  EXPECT_TRUE(svc_->setup_complete(ctx_));
}

TEST_F(LiveServiceTest, AccessRule) {
  const access::Viewer none;
  EXPECT_EQ(svc_->access(ctx_), "admins");
  // The second argument says whether the caller is an admin; the default rule admits on that
  // alone.
  EXPECT_TRUE(svc_->allowed(ctx_, true, none));
  EXPECT_FALSE(svc_->allowed(ctx_, false, none));
  // Written straight to the store to get past the check in set_access. A stored value that is not
  // understood reads as "none", which closes access.
  ASSERT_TRUE(store_->set(ctx_, "livetv.access", "maybe"));
  EXPECT_EQ(svc_->access(ctx_), "none");
  ASSERT_TRUE(svc_->set_access(ctx_, "everyone"));
  EXPECT_TRUE(svc_->allowed(ctx_, false, none));
  ASSERT_TRUE(svc_->set_access(ctx_, "none"));
  // With "none" even an admin is refused.
  EXPECT_FALSE(svc_->allowed(ctx_, true, none));
}

TEST_F(LiveServiceTest, GuideAuthSkipsTunersThatAreOff) {
  add();
  ASSERT_TRUE(svc_->add(ctx_, "192.168.77.3", "Loft"));
  // One answering tuner is enough for the secret, yet the list still names both devices, so the ID
  // of the silent one must come from what was stored.
  two_->stop();
  auto one_off = svc_->guide_auth(ctx_);
  ASSERT_TRUE(one_off.has_value()) << one_off.error().message();
  EXPECT_EQ(one_off->secret.reveal(), "fake-device-auth");
  EXPECT_EQ(one_off->device_ids, (std::vector<std::string>{"1234ABCD", "5678ABCD"}));
  one_.stop();
  auto both_off = svc_->guide_auth(ctx_);
  ASSERT_FALSE(both_off.has_value());
  EXPECT_TRUE(failed_with(both_off.error(), tuner::kErrNoResponse));
  // When no tuner answers, the failures are joined with a newline, one for each tuner.
  EXPECT_EQ(both_off.error().message(), "the tuner did not respond\nthe tuner did not respond");
}

TEST_F(LiveServiceTest, OpenTunerChecksTheChannelAndTheDevice) {
  Source s = add();
  const Channel five = channel("5.1"), nine = channel("9.1");
  {
    // The inner scope owns the stream; leaving it destroys the reader, which must give the tuner
    // back.
    auto stream = svc_->open_tuner(ctx_, s.id, five.id);
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    std::string buf(188, '\0');
    auto n = (*stream)->read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_GT(*n, 0u);
    EXPECT_EQ(one_.streams_open(), 1);
  }
  // The fake notices the closed connection on its own time, so the count is polled.
  EXPECT_TRUE(vc::testing::eventually([&] { return one_.streams_open() == 0; }));
  // Counts stream requests alone, because checking the device may send requests of other kinds.
  auto stream_requests = [&] {
    int n = 0;
    for (const auto& r : one_.requests())
      if (r.path.starts_with("/auto/")) ++n;
    return n;
  };
  const int before = stream_requests();
  EXPECT_TRUE(svc_->open_tuner(ctx_, s.id, nine.id).error().is(kErrAccessOff));  // protected
  EXPECT_FALSE(svc_->open_tuner(ctx_, "nope", five.id).has_value());
  ASSERT_TRUE(svc_->enable_channel(ctx_, five.id, false));
  EXPECT_TRUE(svc_->open_tuner(ctx_, s.id, five.id).error().is(kErrAccessOff));
  // Switched on again so that the next refusal can only come from the changed device ID.
  ASSERT_TRUE(svc_->enable_channel(ctx_, five.id, true));
  // Another device answering at the stored address: refused before any stream.
  one_.set_device_id("FFFF0000");
  EXPECT_TRUE(svc_->open_tuner(ctx_, s.id, five.id).error().is(tuner::kErrDifferentDevice));
  // None of the four refused opens above got as far as asking for a stream.
  EXPECT_EQ(stream_requests(), before);
}

// A stream whose reads block until its context ends, or answer at once.
class StandInStream final : public io::Reader {
 public:
  StandInStream(Context ctx, bool blocks) : ctx_(std::move(ctx)), blocks_(blocks) {}
  Result<size_t> read(std::span<char> buf) override {
    // Gives four bytes, or fewer when the buffer is smaller, without touching the context.
    if (!blocks_) return std::min<size_t>(buf.size(), 4);
    // Returns only once the context ends, so without a watchdog this read would hang.
    ctx_.wait();
    return fail(Error(kCanceled));
  }

 private:
  Context ctx_;
  bool blocks_;
};

TEST(WatchedReader, ABlockedReadIsCutAndAnswersAreNot) {
  for (bool blocks : {true, false}) {
    SCOPED_TRACE(blocks ? "blocked" : "answering");
    auto watch = std::make_unique<CancelSource>(Context::background());
    // Taken before the source is moved into the reader, so the test can still see afterwards
    // whether it was cancelled.
    const Context watched = watch->context();
    WatchedReader r(std::make_unique<StandInStream>(watched, blocks), std::move(watch),
                    std::chrono::milliseconds(50));
    std::string buf(16, '\0');
    auto n = r.read(buf);
    // The blocked read fails and leaves the context cancelled; the answering one returns its bytes
    // and the context stays live.
    EXPECT_EQ(n.has_value(), !blocks);
    EXPECT_EQ(watched.done(), blocks);
  }
}

}  // namespace
}  // namespace vc::livetv
