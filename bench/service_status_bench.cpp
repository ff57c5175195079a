// The server as the system service, seen from outside: the real server
// installed and started under the stand-in service manager, then
// - BM_ServiceStatusCommand: the whole `vellumcast-tray -service status`
//   command, from its start to the JSON on its output (goal: at most 100 ms;
//   the installer and support run it and wait for it);
// - BM_ServiceWatcherRefresh: one check of the tray's service watcher (the
//   manager's state, the machine's listening sockets and the server's local
//   status), which runs every 3 s for as long as the tray does (goal: at
//   most 20 ms).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/io.h"
#include "base/time.h"
#include "ffexec/ffexec.h"
#include "httpx/httpx.h"
#include "service/control.h"
#include "service/status.h"
#include "testing/testing.h"
#include "tray/watcher.h"

namespace {

using namespace vc;

// A port on 127.0.0.1 that was free a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

struct Installed {
  testing::TempDir dir;
  std::string root = dir.path() + "/sys";
  std::unique_ptr<service::Service> svc;
  std::string error;

  Installed() {
    std::filesystem::create_directories(root);
    svc = std::make_unique<service::Service>(service::System::fake(VC_FAKE_SYSTEMD, root),
                                             system_clock());
    std::FILE* quiet = std::fopen("/dev/null", "w");
    service::Options o{
        .executable = VC_SERVER_BIN, .data_dir = dir.path() + "/data", .port = free_port()};
    o.out = quiet;
    if (auto st = service::run("install", o, *svc); !st)
      error = "install: " + st.error().message();
    else if (auto started = service::run("start", o, *svc); !started)
      error = "start: " + started.error().message();
    std::fclose(quiet);
    if (!error.empty()) return;
    // Running once the server answers its own status: what both measures
    // read.
    Result<service::StatusReport> q = fail(Error::internal("not asked"));
    const bool answers = testing::eventually([&] {
      q = service::query_status(*svc);
      return q && q->listening && service::server_info(static_cast<uint16_t>(q->port));
    });
    if (!answers)
      error = "the service's server never answered: " +
              (q ? service::status_json(*q) : q.error().message()) +
              io::read_file(root + "/run/fake-systemd/output.log").value_or("");
  }
  ~Installed() {
    if (svc) (void)svc->stop();
  }
};

Installed& installed() {
  static Installed shared;
  return shared;
}

void BM_ServiceStatusCommand(benchmark::State& state) {
  auto& f = installed();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  // The command finds the stand-in manager as the installer's tests do; set
  // only while it runs, so that nothing else in this program sees it.
  ::setenv("VELLUMCAST_SYSTEM_ROOT", f.root.c_str(), 1);
  for (auto _ : state) {
    ffexec::Cmd cmd(Context{}, VC_TRAY_BIN, {"-service", "status"});
    auto got = cmd.output();
    if (!got.status || got.out.find("\"state\": \"running\"") == std::string::npos) {
      state.SkipWithError(("status: " + got.out).c_str());
      break;
    }
  }
  ::unsetenv("VELLUMCAST_SYSTEM_ROOT");
}
BENCHMARK(BM_ServiceStatusCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServiceWatcherRefresh(benchmark::State& state) {
  auto& f = installed();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  httpx::Client client(tray::status_client_options());
  tray::Watcher watcher(tray::service_ops(*f.svc, client));
  for (auto _ : state) {
    watcher.refresh();
    const auto snap = watcher.snapshot();
    if (snap.state != tray::State::Running || !snap.status) {
      state.SkipWithError(("the watcher saw " + tray::label(snap) + " " + snap.error).c_str());
      break;
    }
  }
}
BENCHMARK(BM_ServiceWatcherRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
