// The recorder over a migrated database, a fake tuner at 192.168.77.2
// (its built-in lineup: 5.1, 7.1 and the protected 9.1), a TV library in a
// temporary folder, recording turned on for everyone, a fake clock and a
// bus subscription.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>

#include "db/catalogue_test_db.h"
#include "dvr/service.h"
#include "events/events.h"
#include "livetv/service.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/fake_tuner.h"

namespace vc::dvr::testing {

// A test gets a ready service with sharing open to everyone and no events pending. Members are
// destroyed in reverse order of declaration, so svc_ goes before the bus, the clock, the live
// service and the store it was given; keep it below them.
class DvrTest : public db::testing::MigratedDb {
 protected:
  // SetUp reads this hook and the next one, so a derived fixture overrides them instead of
  // changing the tuner after it has started.
  virtual int tuners() const { return 2; }
  // Further options of the fake tuner.
  virtual void tuner_options(tuner::FakeTunerOptions&) const {}

  // Each step uses what the one before it made: the database, the settings store, the tuner, the
  // live service, the lineup, then the library. A failed ASSERT leaves the rest unbuilt, and gtest
  // then skips the test body.
  void SetUp() override {
    MigratedDb::SetUp();
    store_ = std::make_unique<settings::Store>(*q_);
    tuner::FakeTunerOptions o;
    o.tuners = tuners();
    // Runs after the count is set, so an override may change that too.
    tuner_options(o);
    fake_ = std::move(*tuner::FakeTuner::start(o));
    auto transport = tuner::make_transport({.connect_to = tuner::connect_to(fake_->connect_to())});
    // The factory captures transport by copy, because it outlives this function.
    live_ = std::make_unique<livetv::Service>(
        *q_, *store_, [transport](std::string_view a) { return tuner::Client::New(a, transport); },
        clock_);
    auto src = live_->add(ctx_, "192.168.77.2", "Den");
    ASSERT_TRUE(src.has_value()) << src.error().message();
    source_id_ = src->id;
    ASSERT_TRUE(live_->set_access(ctx_, "everyone").has_value());
    const auto lineup = live_->channels(ctx_, true);
    ASSERT_TRUE(lineup.has_value());
    // Lets tests name a channel by its number, such as "5.1".
    for (const auto& c : *lineup) channel_ids_[c.number] = c.id;
    tv_dir_ = (std::filesystem::path(folder_.path()) / "TV").string();
    std::filesystem::create_directories(tv_dir_);
    auto lib = q_->create_library(ctx_, "tv", "TV", tv_dir_);
    ASSERT_TRUE(lib.has_value()) << lib.error().message();
    tv_library_ = lib->id;
    sub_ = bus_.subscribe();
    // Disk space is answered by fixed numbers, so no test depends on how full the host's disk is.
    auto svc = Service::create(
        *q_, *store_, *live_,
        {.clock = &clock_,
         .free_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 63; },
         .total_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{4} << 40; },
         .bus = &bus_});
    ASSERT_TRUE(svc.has_value());
    svc_ = std::move(*svc);
    Settings s;
    s.enabled = true;
    s.access = "everyone";
    s.tv_library_id = tv_library_;
    s.tv_path = tv_dir_;
    s.pad_before = 0;
    s.pad_after = 0;
    auto st = svc_->set_settings(ctx_, s);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    alice_ = owner(person("alice"), "alice");
    bob_ = owner(person("bob"), "bob");
    // Discards the events that setup itself caused, so the first drain() in a test counts only
    // that test's changes.
    drain();
  }

  static Owner owner(int64_t id, std::string name, bool admin = false) {
    return Owner{.user_id = id, .name = std::move(name), .admin = admin};
  }

  // A listing on the channel with that number, start minutes from the clock.
  db::LiveTvProgramme listing(std::string id, std::string_view number, int64_t start_minutes,
                              int64_t length_minutes = 30) {
    // Only builds the row; save() or listed() stores it. With the clock at 18:00, a start of 10
    // and a length of 30 give 18:10 to 18:40, and a negative start gives a programme that has
    // already begun. A number outside the lineup makes at() throw.
    db::LiveTvProgramme p;
    p.id = std::move(id);
    p.channel_id = channel_ids_.at(std::string(number));
    p.start_at = clock_.now().unix() + start_minutes * 60;
    p.end_at = p.start_at + length_minutes * 60;
    p.title = "Show " + p.id;
    p.categories = "[]";
    p.is_new = 1;
    return p;
  }
  void save(const db::LiveTvProgramme& p) {
    auto st = q_->insert_programme(ctx_, p);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  db::LiveTvProgramme listed(std::string id, std::string_view number, int64_t start_minutes,
                             int64_t length_minutes = 30) {
    auto p = listing(std::move(id), number, start_minutes, length_minutes);
    save(p);
    return p;
  }

  // A refusal fails the test without ending it and returns an empty Recording.
  Recording once(const Owner& o, std::string_view programme) {
    auto r =
        svc_->create_recording(ctx_, o, {.programme_id = std::string(programme), .scope = "once"});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(Recording{});
  }

  // Reads the row from the database, not through the service, so it shows what was really
  // persisted. A missing row is a test failure and gives an empty Record.
  Record stored(std::string_view id) {
    auto row = q_->get_dvr_recording(ctx_, id);
    EXPECT_TRUE(row.has_value()) << id;
    if (!row) return {};
    auto r = read_record(*row);
    EXPECT_TRUE(r.has_value());
    return r.value_or(Record{});
  }
  std::string state(std::string_view id) { return stored(id).rec.state; }

  // Change events seen since the last call.
  int drain() {
    // Events of other types are taken off the queue too, but not counted.
    int n = 0;
    while (auto e = sub_.try_next())
      if (e->type == events::kLiveRecordingsChanged) ++n;
    return n;
  }

  // The condition is pasted into the SQL as it stands; the default "1" matches all rows.
  int64_t count(std::string_view where = "1") {
    return *q_->query_one<int64_t>(
        ctx_, fmt::format("SELECT count(*) FROM live_tv_recordings WHERE {}", where));
  }

  vc::testing::FakeClock clock_{Time::from_civil(2026, 3, 5, 18, 0)};
  vc::testing::TempDir folder_;
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<tuner::FakeTuner> fake_;
  std::unique_ptr<livetv::Service> live_;
  std::string source_id_;
  std::map<std::string, std::string> channel_ids_;
  std::string tv_dir_;
  int64_t tv_library_ = 0;
  events::Bus bus_;
  events::Subscription sub_;
  std::unique_ptr<Service> svc_;
  Owner alice_, bob_;
};

}  // namespace vc::dvr::testing
