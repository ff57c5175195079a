// vellumcast-fake-opensubtitles [--port N]: the fake OpenSubtitles service
// as a program, for trying the server by hand without the real service.
// Serves a few built-in subtitles on 127.0.0.1 (account vellum / secret),
// prints its base URL (opensubtitles.base_url) as the first line of its
// output and runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <string_view>

#include "base/text.h"
#include "opensubtitles/fake_opensubtitles.h"

namespace {

constexpr std::string_view kUsage = "usage: vellumcast-fake-opensubtitles [--port N]\n";

int usage_error(std::string_view message) {
  std::fprintf(stderr, "vellumcast-fake-opensubtitles: %.*s\n%.*s",
               static_cast<int>(message.size()), message.data(), static_cast<int>(kUsage.size()),
               kUsage.data());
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

  auto fake = vc::opensubtitles::FakeOpenSubtitles::listen(port);
  if (!fake) {
    std::fprintf(stderr, "vellumcast-fake-opensubtitles: %s\n", fake.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", (*fake)->base_url().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*fake)->stop();
  return 0;
}
