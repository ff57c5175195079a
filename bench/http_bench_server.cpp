// A tiny server for bench/http_bench.sh: answers every request with a small
// JSON body through the real HTTP layer, and stops on SIGINT or SIGTERM.
//   vc_http_bench_server [port [io-threads [min-workers]]]
// (prints "listening <port>" once ready)
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "http/server.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vc::http::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = argc > 1 ? static_cast<uint16_t>(std::atoi(argv[1])) : 0;
  if (argc > 2) opts.io_threads = std::atoi(argv[2]);
  if (argc > 3) opts.min_workers = std::atoi(argv[3]);
  auto server = vc::http::Server::create(opts, [](vc::http::Request&, vc::http::ResponseWriter& w) {
    w.headers().set("Content-Type", "application/json");
    (void)w.write(R"({"status":"ok","version":"bench","items":[1,2,3]})");
  });
  if (!server) {
    std::fprintf(stderr, "error: %s\n", server.error().what());
    return 1;
  }
  std::printf("listening %u\n", (*server)->port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  auto st = (*server)->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return st ? 0 : 1;
}
