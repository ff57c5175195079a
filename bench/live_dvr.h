// The recorder over a live TV service and its sessions on a fake tuner, as
// the benchmarks of shared captures build it: a migrated database, live TV
// for everyone, recording on into a TV library, and channel 5.1's ids.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "dvr/service.h"
#include "livetv/service.h"
#include "livetv/sessions.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/fake_tuner.h"

namespace vc::bench {

// Starts empty; build_live_dvr() fills it and must succeed before the members are used. The parts
// hold references and pointers to one another, so the struct can be neither copied nor moved.
struct LiveDvr {
  vc::testing::TempDir dir;
  std::unique_ptr<tuner::FakeTuner> fake;
  std::unique_ptr<db::Pool> pool;
  std::unique_ptr<db::Queries> q;
  std::unique_ptr<settings::Store> store;
  std::unique_ptr<livetv::Service> live;
  std::unique_ptr<livetv::Sessions> sessions;
  std::unique_ptr<dvr::Service> dvr;
  vc::testing::FakeClock clock{Time::from_civil(2026, 3, 5, 18, 0)};
  std::string source_id, channel_id;  // channel 5.1

  LiveDvr() = default;
  LiveDvr(const LiveDvr&) = delete;
  LiveDvr& operator=(const LiveDvr&) = delete;
  ~LiveDvr() {
    // The recorder goes first because it was given pointers to sessions and clock. The clock is
    // declared after dvr, so by member order alone it would be destroyed before the recorder. Both
    // steps also cope with a build that stopped half-way.
    dvr.reset();
    if (sessions) sessions->close();
  }

  Status build_live_dvr(const Context& ctx, tuner::FakeTunerOptions tuner) {
    using namespace std::chrono_literals;
    fake = TRY(tuner::FakeTuner::start(std::move(tuner)));
    pool = TRY(db::open_busy(dir.file("vellumcast.db"), 5s));
    TRY(db::migrate(ctx, *pool));
    q = std::make_unique<db::Queries>(*pool);
    store = std::make_unique<settings::Store>(*q);
    auto transport = tuner::make_transport({.connect_to = tuner::connect_to(fake->connect_to())});
    live = std::make_unique<livetv::Service>(
        *q, *store, [transport](std::string_view a) { return tuner::Client::New(a, transport); },
        clock);
    source_id = TRY(live->add(ctx, fake->address(), "Den")).id;
    TRY(live->set_access(ctx, "everyone"));
    // channel_id stays empty if the given tuner options offer no channel 5.1.
    for (const auto& c : TRY(live->channels(ctx, true)))
      if (c.number == "5.1") channel_id = c.id;
    // The worker publishes no playlist; it just holds the session until its context ends.
    sessions = std::make_unique<livetv::Sessions>(
        *live, *q, livetv::SessionOptions{},
        [](livetv::Sessions&, const std::shared_ptr<livetv::LiveSession>& s) { s->ctx().wait(); },
        clock);
    const std::string tv = dir.file("TV");
    // The folder is made before the library and the recorder's settings name it.
    std::filesystem::create_directories(tv);
    const auto lib = TRY(q->create_library(ctx, "tv", "TV", tv));
    // Free and total space are both reported as 1 PiB (2^50 bytes), so the recorder's view of
    // space does not depend on the machine.
    dvr = TRY(dvr::Service::create(
        *q, *store, *live,
        {.clock = &clock,
         .free_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 50; },
         .total_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 50; },
         .sessions = sessions.get()}));
    // The library id and the path have to name the same folder; both come from the library created
    // above.
    dvr::Settings s;
    s.enabled = true;
    s.access = "everyone";
    s.tv_library_id = lib.id;
    s.tv_path = tv;
    s.pad_before = 0;
    s.pad_after = 0;
    TRY(dvr->set_settings(ctx, s));
    return ok();
  }
};

}  // namespace vc::bench
