// serve, phase by phase: configuration, storage, services, areas, then the
// listeners and the shutdown plan (serve.cpp). Each phase fills its part of
// the services record in the fixed start-up order; tests run the first four
// to check what the real server builds.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/server/services.h"
#include "config/config.h"

namespace vc::cmd {

// Clean-ups registered during start-up, run in reverse order when their
// owner (serve) goes away on any path.
class Cleanups {
 public:
  void add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  ~Cleanups() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> fns_;
};

// Configuration: the configuration loaded, the process logger (feeding the
// play-log keeper), the data and transcode folders made, what a crashed
// backup left removed.
Status configure(Services& s, const config::Env& env);

// Storage: the database opened (its close and the workers' stop
// registered, the workers' first), checked writable, migrated and
// optimised; the query object and the catalogue snapshots; the libraries
// of the configuration; the drive map in service mode; the share sign-ins.
Status open_storage(Services& s, const Context& root, Cleanups& cleanups,
                    const std::string& service_account);

// Services: every long-lived service in the start-up order, each worker
// started as soon as its service exists: the bus and settings, the
// catalogue (Plex sync, the integrations and the lists among it), playback
// and activity, sign-in, the network services (live TV, the DVR, ad
// detection, the programme guide), the AI features and web push.
Status build_services(Services& s, const Context& root);

// The services serve always builds that s lacks, by name; empty when it is
// whole. Discovery (network.discovery) and the segment detector
// (scan.detect_segments) are the configuration's to switch off and are
// not listed.
std::vector<std::string_view> missing_services(const Services& s);

// Areas: the API's frame from the service set (cmd/server/api_records.h),
// refused when Services lacks a service the server always runs; the
// summary lines; the web client behind every other path.
Status build_areas(Services& s);

// Stops every worker and joins it within the budget, silently: used when
// serve returns before its orderly shutdown, so that the database still
// closes only after the workers that use it have ended. unjoined, when
// given, is asked to stop but not waited for (the tests' servers leave the
// scanner's task, whose watcher notices only at its next poll, to their
// teardown).
void stop_workers(Services& s, Duration budget, const Worker* unjoined = nullptr);

}  // namespace vc::cmd
