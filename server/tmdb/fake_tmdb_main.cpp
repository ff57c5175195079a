// vellumcast-fake-tmdb [--port N]: the fake TMDB service as a program, for
// trying the server by hand without TMDB. Serves the built-in fixtures on
// 127.0.0.1, prints its base URL as the first line of its output and runs
// until SIGTERM or SIGINT. Its pictures are under the same address with
// "/t/p" in place of the final "/3" (tmdb.image_base_url).
#include <signal.h>

#include <cstdio>
#include <string_view>

#include "base/text.h"
#include "tmdb/fake_tmdb.h"

namespace {

constexpr std::string_view kUsage = "usage: vellumcast-fake-tmdb [--port N]\n";

int usage_error(std::string_view message) {
  std::fprintf(stderr, "vellumcast-fake-tmdb: %.*s\n%.*s", static_cast<int>(message.size()),
               message.data(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string_view value;
    if (arg == "--port" && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.starts_with("--port=")) {
      value = arg.substr(7);
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    } else {
      return usage_error(vc::quote(arg) + " is not an option");
    }
    const auto n = vc::parse_int(value);
    if (!n || *n < 0 || *n > 65535) return usage_error("the port is a number from 0 to 65535");
    port = static_cast<uint16_t>(*n);
  }

  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto fake = vc::tmdb::FakeTmdb::listen(port);
  if (!fake) {
    std::fprintf(stderr, "vellumcast-fake-tmdb: %s\n", fake.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", (*fake)->base_url().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*fake)->stop();
  return 0;
}
