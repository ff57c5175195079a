#include "cmd/server/test_server.h"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "api/testing_frame.h"
#include "cmd/server/api_records.h"
#include "cmd/server/phases.h"
#include "config/config.h"
#include "testing/testing.h"

namespace vc::cmd::testing {

namespace {

// A test program without its server cannot test anything: it says why and
// stops.
void must(const Status& st, const char* phase) {
  if (st) return;
  fmt::print(stderr, "the tests' server: {} failed: {}\n", phase, st.error().message());
  std::abort();
}

// SIGTERM and SIGINT blocked in this thread while it lives, so that the
// threads it starts inherit the block: a test's own stop signal
// (StopSignals) then reaches the thread that waits for it instead of a
// server's worker, which would end the program.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, &before_);
  }
  ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t before_{};
};

// Set when the registry below has gone at the program's end: a server that
// goes after it (one held by a static made before the first server, as a
// benchmark's map of fixtures) stops on the spot instead.
constinit std::atomic<bool> leaving_gone{false};

// Fixtures' servers on their way out, each on a thread of its own; the
// ones that have gone are joined as the next arrives, the rest when the
// program ends.
class Leaving {
 public:
  void add(std::unique_ptr<api::testing::TestServer::Phases> phases) {
    std::lock_guard l(mu_);
    std::erase_if(going_, [](Going& g) {
      if (!g.gone->load()) return false;
      g.thread.join();
      return true;
    });
    auto gone = std::make_shared<std::atomic<bool>>(false);
    const StopSignalsBlocked blocked;
    going_.push_back({std::thread([p = std::move(phases), gone]() mutable {
                        p.reset();
                        gone->store(true);
                      }),
                      gone});
  }
  ~Leaving() {
    for (Going& g : going_) g.thread.join();
    leaving_gone = true;
  }

 private:
  struct Going {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> gone;
  };
  std::mutex mu_;
  std::list<Going> going_;
};

Leaving& leaving() {
  static Leaving l;
  return l;
}

}  // namespace

Services& services_of(api::testing::TestServer& server) {
  return server.phases().s;
}

Services& test_services() {
  static api::testing::TestServer run;
  return services_of(run);
}

api::ServiceSet whole_set() {
  return service_set(test_services());
}

}  // namespace vc::cmd::testing

namespace vc::api::testing {

TestServer::Phases::Phases(TestServerOptions options)
    : data_dir(options.data_dir.empty() ? dir.path() : options.data_dir) {
  const std::map<std::string, std::string, std::less<>> vars{{"VELLUMCAST_DATA_DIR", data_dir},
                                                             {"VELLUMCAST_HOST", "127.0.0.1"}};
  const cmd::testing::StopSignalsBlocked blocked;
  cmd::testing::must(cmd::configure(s, config::map_env(vars)), "configure");
  cmd::testing::must(cmd::open_storage(s, root.context(), cleanups, ""), "open_storage");
  cmd::testing::must(cmd::build_services(s, root.context()), "build_services");
  // The scanner's task is left to the teardown: its watcher notices the
  // stop only at its next poll.
  if (!options.workers) cmd::stop_workers(s, s.shutdown.budget, &s.scanner_task);
}

TestServer::TestServer(TestServerOptions options)
    : phases_(std::make_unique<Phases>(options)), workers_(options.workers) {
  // Made now, so that it outlives every fixture's server.
  if (!workers_) cmd::testing::leaving();
}

TestServer::~TestServer() {
  if (!workers_ && !cmd::testing::leaving_gone) cmd::testing::leaving().add(std::move(phases_));
}

Deps TestServer::set() {
  return cmd::service_set(phases_->s);
}

db::Pool& TestServer::pool() {
  return *phases_->s.pool;
}

db::Queries& TestServer::queries() {
  return *phases_->s.queries;
}

const std::string& TestServer::data_dir() const {
  return phases_->data_dir;
}

Deps version_only(std::string version) {
  // serve's own set of a server that built nothing, so every member holds
  // the stand-in serve would give; without the facts of a configuration
  // read (cast, cookies, hardware, folders), which such a frame has none of.
  Deps d = cmd::service_set(cmd::Services{});
  d.version = version;
  d.updates = updates_off(std::move(version));
  d.adaptive_hls = false;
  d.host.clear();
  d.log.reset();
  d.default_hw_device.reset();
  d.default_hw_accel.clear();
  d.remote_admin_config.reset();
  d.tmdb_key_from_config = false;
  d.cast = {};
  d.hsts = false;
  d.data_dir.clear();
  d.config_file.clear();
  return d;
}

Deps whole_server() {
  return cmd::testing::whole_set();
}

}  // namespace vc::api::testing
